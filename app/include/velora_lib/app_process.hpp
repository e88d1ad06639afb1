#pragma once
// The running program as every module sees it: its shell, the exit that waits for the main page's
// chat save, and start at login. Set up by the start-up code; read from anywhere.

#include <optional>
#include <string>

#include "velora_platform/desktop_entry.hpp"
#include "velora_platform/shell.hpp"

namespace velora_lib::shell {

// The running shell (nullptr before the application is built and after it ended). Main thread only,
// except `velora_platform::Shell::post`.
velora_platform::Shell* current();
// Set by the start-up code around the shell's loop.
void set_current(velora_platform::Shell* shell);

// Ends the program with `code` once the main page has written its pending chat save, or after 2 s
// when it does not answer; right away when there is no main window. Any thread. No code: an exit
// request from outside (SIGTERM, SIGHUP). With `restart_program`, the program is started again
// from that path once the loop has ended.
void exit_after_chat_flush(std::optional<int> code,
                           std::optional<std::string> restart_program = std::nullopt);
// The main page has written its chat save: an exit waiting for it goes now. Any thread.
void chats_flushed();

// The start-at-login entry of this program ("--autostart").
velora_platform::desktop::Autostart autostart_entry();

}  // namespace velora_lib::shell

namespace velora_lib::commands {

// Whether this process was started at login (the "--autostart" argument); answered by
// `app_launched_by_autostart`. Set once by the setup hook.
void set_launched_by_autostart(bool value);
bool launched_by_autostart();

}  // namespace velora_lib::commands
