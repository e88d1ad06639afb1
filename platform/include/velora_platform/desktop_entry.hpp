#pragma once
// Freedesktop integration without GTK: the XDG autostart entry (start at login) and the desktop
// entry that makes the `velora` URL scheme open this program.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velora_platform::desktop {

// $XDG_CONFIG_HOME or ~/.config; $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path config_home();
std::filesystem::path data_home();

// The program's own configuration folder: config_home() joined with the application identifier
// "app.velora.desktop" (the folder the panel's preferences use too). Nothing is created.
std::expected<std::filesystem::path, std::string> app_config_dir();

// The resources shipped beside the executable: the folder `resources` next to it (the build tree
// is laid out as an install). Nothing is created or examined.
std::expected<std::filesystem::path, std::string> resource_dir();

// Quote one Exec argument per the desktop-entry rules.
std::string exec_quote(const std::string& arg);

// The running executable (/proc/self/exe), or empty.
std::filesystem::path current_executable();

struct Autostart {
  std::string file_name;              // "velora.desktop"
  std::string name;                   // shown by session managers
  std::filesystem::path executable;
  std::vector<std::string> args;      // {"--autostart"}
};

std::filesystem::path autostart_path(const Autostart& a);
std::expected<void, std::string> enable_autostart(const Autostart& a);
std::expected<void, std::string> disable_autostart(const Autostart& a);
bool autostart_enabled(const Autostart& a);

struct SchemeHandler {
  std::string file_name;              // "velora.desktop"
  std::string name;                   // "VELORA"
  std::filesystem::path executable;
  std::vector<std::string> schemes;   // {"velora"}
};

// Writes the desktop entry (only when its text changed) and makes it the default handler of each
// scheme in mimeapps.list, keeping every other line of that file.
std::expected<void, std::string> register_scheme_handler(const SchemeHandler& h);

// Whether a launch argument is a deep link of one of the schemes ("velora:..." , any case of the scheme).
bool is_deep_link(const std::string& arg, const std::vector<std::string>& schemes);

}  // namespace velora_platform::desktop
