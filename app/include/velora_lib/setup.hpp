#pragma once
// The window shell as the rest of the application sees it: the running shell, the main window,
// the tray, the second-instance hand-over and start at login.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velora_platform/desktop_entry.hpp"
#include "velora_platform/shell.hpp"

namespace velora_lib::shell {

// The running shell (nullptr before the application is built and after it ended). Main thread only,
// except `velora_platform::Shell::post`.
velora_platform::Shell* current();

// Ends the program with `code` once the main page has written its pending chat save, or after 2 s
// when it does not answer; right away when there is no main window. Any thread. No code: an exit
// request from outside (SIGTERM, SIGHUP). With `restart_program`, the program is started again
// from that path once the loop has ended.
void exit_after_chat_flush(std::optional<int> code,
                           std::optional<std::string> restart_program = std::nullopt);

// The start-at-login entry of this program ("--autostart").
velora_platform::desktop::Autostart autostart_entry();

}  // namespace velora_lib::shell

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
