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
#include <functional>
#include <optional>
#include <vector>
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

// What the desktop clipboard holds: its targets (MIME types), and the bytes of one of them.
struct ClipboardSource {
  std::function<std::optional<std::vector<std::string>>()> targets;
  std::function<std::optional<std::string>(const std::string& target)> read;
};
// The X clipboard through xclip, each read given a few seconds.
ClipboardSource x_clipboard();

// The composer's paste: files a file manager copied come back as their paths; a copied picture
// is saved as a pasted attachment ("vstavka.png" and its like) and its path returned; anything
// else gives an empty list. Fails only with the paste's own texts (empty, too large, not saved).
std::expected<nlohmann::json, std::string> clipboard_file_paths(const ClipboardSource& source = x_clipboard());

// "libreoffice" only: /usr/lib/libreoffice/program/soffice, else soffice on PATH.
std::optional<std::string> program_path(std::string_view name);

}  // namespace velora_lib::desktop_tools
