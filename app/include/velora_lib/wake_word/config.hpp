#pragma once
// The wake-word settings (`wake-word.json` in the program's configuration folder) and the list of
// microphones the settings choose from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::wake_word::config {

struct WakeWordSettings {
  bool enabled = false;
  std::optional<std::string> device_id;
  std::uint8_t sensitivity = 50;
  bool log_inferences = false;
  std::optional<float> threshold_override;
  bool operator==(const WakeWordSettings&) const = default;
};

// Parses JSON text, refusing a key that occurs twice in one object and anything but whitespace
// after the value. The error is the reader's text.
std::expected<nlohmann::json, std::string> parse_strict(const std::string& text);

// The reader rules, for the file's object and for the command's argument alike: every key
// optional, unknown keys ignored, sensitivity an integer 0..255, the override any number.
std::expected<WakeWordSettings, std::string> from_json(const nlohmann::json& value);
std::expected<WakeWordSettings, std::string> parse_settings(const std::string& text);
// The file's exact form: two-space pretty print, keys in order, no newline at the end.
std::string write_settings(const WakeWordSettings& settings);
// The page's form (the same keys, compact).
nlohmann::ordered_json to_json(const WakeWordSettings& settings);

// Never fails: a missing, unreadable or malformed file gives the defaults, and is left alone.
WakeWordSettings load_settings(const std::filesystem::path& path);
// Creates the folder, then writes through the atomic writer, so a crash mid-write leaves the old
// file whole rather than a truncated one that would load as the defaults.
std::expected<void, std::string> save_settings(const std::filesystem::path& path, const WakeWordSettings& settings);

struct MicrophoneInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const MicrophoneInfo&) const = default;
};
nlohmann::ordered_json to_json(const MicrophoneInfo& info);  // {"id", "name", "isDefault"}

// The default first, then by name (byte order); equal names keep the given order.
void sort_microphones(std::vector<MicrophoneInfo>& list);

// The input devices of the process's audio facility (PortAudio over ALSA).
std::expected<std::vector<MicrophoneInfo>, std::string> microphones();

}  // namespace velora_lib::wake_word::config
