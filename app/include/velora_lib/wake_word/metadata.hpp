#pragma once
// The model's metadata file: the feature parameters it was trained with (which must equal the
// built-in extractor's) and how it is run (stride, votes, cooldown, calibrated threshold).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::wake_word::metadata {

struct FeatureConfig {
  std::uint64_t sample_rate = 0;
  std::uint64_t window_samples = 0;
  std::uint64_t n_fft = 0;
  std::uint64_t win_length = 0;
  std::uint64_t hop_length = 0;
  std::uint64_t n_mels = 0;
  double f_min = 0;
  double f_max = 0;
  bool center = false;
  std::string mel_scale;
  std::string mel_norm;
  float log_floor = 0;
};

struct RuntimeConfig {
  std::uint64_t stride_ms = 0;
  std::uint64_t votes_required = 0;
  std::uint64_t vote_window = 0;
  std::uint64_t cooldown_ms = 0;
  float default_threshold = 0;
};
// The page's form: {"strideMs", "votesRequired", "voteWindow", "cooldownMs", "defaultThreshold"}.
nlohmann::ordered_json to_json(const RuntimeConfig& config);

struct WakeWordMetadata {
  FeatureConfig features;
  RuntimeConfig runtime;

  // Reads, parses and checks; every failed check is reported in one message.
  static std::expected<WakeWordMetadata, std::string> load(const std::filesystem::path& path);
  // Parsing alone (strict types, every listed key required); the reader's error text.
  static std::expected<WakeWordMetadata, std::string> parse(const std::string& text);
};

// Adds "{key}: в metadata {found}, в сборке {required}" when the two texts differ.
void expect(std::vector<std::string>& messages, const std::string& key, const std::string& found,
            const std::string& required);
// The checks in their fixed order; empty when the metadata fits this build.
std::vector<std::string> check(const WakeWordMetadata& metadata);

// The threshold a score must exceed: the override as it is, else the calibrated threshold moved
// by 0.04 in log-odds per step of sensitivity away from 50 (32-bit arithmetic throughout).
float effective_threshold(float default_threshold, std::uint8_t sensitivity, std::optional<float> threshold_override);

}  // namespace velora_lib::wake_word::metadata
