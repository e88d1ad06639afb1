#pragma once
// Small desktop tools: the clipboard (xclip), installed applications (XDG desktop entries), the
// default-application note, printing (lp), and where LibreOffice's program is.
//
// Entry points for the tool router (each takes the tool's JSON arguments):
//   "clipboard_read"  -> desktop_tools::clipboard_read
//   "clipboard_write" -> desktop_tools::clipboard_write
//   "installed_apps"  -> desktop_tools::installed_apps (never fails)
//   "default_app_for" -> desktop_tools::default_app_for
//   "print_file"      -> desktop_tools::print_file

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::desktop_tools {

inline constexpr std::size_t kClipboardLimit = 200000;  // characters
inline constexpr std::size_t kProgramsLimit = 300;

std::expected<nlohmann::json, std::string> clipboard_read(const nlohmann::json& args = nullptr);
std::expected<nlohmann::json, std::string> clipboard_write(const nlohmann::json& args);
nlohmann::json installed_apps(const nlohmann::json& args = nullptr);
std::expected<nlohmann::json, std::string> default_app_for(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> print_file(const nlohmann::json& args);

// "libreoffice" only: /usr/lib/libreoffice/program/soffice, else soffice on PATH.
std::optional<std::string> program_path(std::string_view name);

}  // namespace velora_lib::desktop_tools
