#pragma once
// What a tool changed in a file: the version in the backup store against the current file,
// as a line diff grouped into hunks, or a short verdict for folders, binary, huge or absent files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_tools::backup {

inline constexpr std::uint64_t kPreviewMaxBytes = 2'097'152;
inline constexpr std::size_t kPreviewMaxLines = 600;
inline constexpr std::size_t kPreviewMaxLineChars = 400;

struct Side {
  enum class Kind { missing, binary, text };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;  // binary: the item's size
  std::string text;        // text: the whole content
};

// One side of the comparison: missing, binary (over 2 MiB or not UTF-8) or text.
// Error "Не удалось прочитать {}: {}" when the item exists, is small enough and cannot be read.
std::expected<Side, std::string> read_side(const std::optional<std::filesystem::path>& path);

// The "text" result: {"added", "hunks", "removed", "truncated"}.
nlohmann::json text_diff(std::string_view old_text, std::string_view new_text);

// args: {"path": required string, "backup_id": optional string}. The IPC command of the main
// window calls this on the blocking pool.
std::expected<nlohmann::json, std::string> change_preview(const nlohmann::json& args);

}  // namespace velora_tools::backup
