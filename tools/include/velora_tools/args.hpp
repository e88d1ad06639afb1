#pragma once
// Readers through which every native tool takes its JSON arguments, so a wrong argument always
// gives the same Russian message naming the argument and describing what arrived.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_tools::args {

// A JSON string that is not blank after trimming; handed back untrimmed.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view name);

// Any JSON number, as a double; a numeric string is refused.
std::expected<double, std::string> number_arg(const nlohmann::json& args, std::string_view name);

// A JSON number, or nothing for everything else. Never fails.
std::optional<double> optional_number(const nlohmann::json& args, std::string_view name);

// The Russian description of what arrived ("ничего" for nullptr, "строка", "число 5", ...).
std::string shape_of(const nlohmann::json* value);

// The member `name` of a JSON object, or null when the value is no object or has no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

inline constexpr std::string_view kNulInPathText = "Путь содержит нулевой символ (\\u0000) — такой путь не принимается";
// An absolute path unchanged; a relative one joined to the current folder (not normalised). A path with a
// NUL character in it is refused with kNulInPathText. A path in the shown form of shown_path() is
// taken back to the bytes it stands for.
std::expected<std::filesystem::path, std::string> absolute(std::string_view path);

// A path or file name as the tools show it, so that the text leads back to the same file through
// any tool's path argument: valid UTF-8 unchanged; a byte that belongs to no UTF-8 sequence (a
// name written in an old code page) as "\xHH" (two upper-case hex digits, 80 to FF), and a
// backslash that would read as such an escape as "\x5C".
std::string shown_path(std::string_view native);
// Whether shown_path writes anything other than the bytes themselves.
bool path_needs_escape(std::string_view native);
// The bytes a path in the shown form stands for: "\x" and two hex digits whose value is 5C or
// from 80 to FF become that byte; everything else is taken as written.
std::string unescape_path(std::string_view text);
// Whether one of those escapes begins at `at` of a shown text (it is then 4 characters long).
bool escape_at(std::string_view text, std::size_t at);

// Creates every missing folder above the path.
std::expected<void, std::string> ensure_parent(const std::filesystem::path& path);

// The first free "name (ВЕЛОРА n).ext" in the same folder. Never fails.
std::filesystem::path copy_path_for(const std::filesystem::path& path);

}  // namespace velora_tools::args
