#pragma once
// Small helpers shared by the spreadsheet tools: Unicode text and the bounds of a sheet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_tools::xlsx_tools {

// The largest sheet a workbook may hold: cells past it are not the sheet's.
inline constexpr std::uint32_t kSheetRows = 1'048'576;
inline constexpr std::uint32_t kSheetCols = 16'384;

}  // namespace velora_tools::xlsx_tools

namespace velora_tools::xlsx_tools::detail {

// Full Unicode lower-case mapping (root locale).
std::string unicode_lower(std::string_view text);
// Splits at runs of Unicode white space, drops empty pieces, joins with one space.
std::string collapse_whitespace(std::string_view text);
// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);
// Bytes that are not valid UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view bytes);
// A path in the listing's shown form (args::shown_path), for answers and messages.
std::string path_text(const std::string& native);

// The workbook named by the argument "path": absolute, an existing regular file, and its text for messages.
struct InputFile {
  std::filesystem::path path;
  std::string shown;
};
std::expected<InputFile, std::string> input_file(const nlohmann::json& args);

}  // namespace velora_tools::xlsx_tools::detail
