#pragma once
// The start-up side of the window shell: the setup hook, the tray and the second-instance hand-over.
// The running shell itself, the exit and start at login are in app_process.hpp.

#include <expected>
#include <string>
#include <vector>

#include "velora_platform/shell.hpp"

namespace velora_lib::setup {

inline constexpr const char* kTrayId = "velora-tray";

// Runs once on the main thread when the event loop is ready.
std::expected<void, std::string> setup();
// The two tray items in the current interface language.
std::vector<velora_platform::TrayItem> tray_menu();
// Re-labels the tray after a language change; nothing when there is no tray.
void refresh_tray();

}  // namespace velora_lib::setup

namespace velora_lib {
// A second launch handed over its arguments (program path first) and working folder.
void second_instance(const std::vector<std::string>& args, const std::string& cwd);
}  // namespace velora_lib
