#include "velora_lib/app_process.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "velora_lib/config.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib {

namespace {

std::atomic<velora_platform::Shell*> g_running_shell{nullptr};

// ---- exit after the main page's chat save ----
// The page's own last-chance save runs on unload, which an ending process does not wait for: a
// change made just before "exit" would be lost. So the exit paths first ask the main page to write
// its pending chat save, and go when it answers or after 2 s.

constexpr const char* kFlushChatsEvent = "velora://flush-chats";
constexpr auto kChatFlushLimit = std::chrono::seconds(2);

std::atomic<bool> g_exit_pending{false};
// Touched on the main thread only.
std::optional<int> g_exit_code;
std::optional<std::string> g_restart_program;

void end_loop(velora_platform::Shell& s) {
  if (g_restart_program) {
    s.restart(std::exchange(g_restart_program, std::nullopt));
  } else {
    s.exit(g_exit_code);
  }
}

void finish_pending_exit() {
  velora_platform::Shell::post([] {
    if (!g_exit_pending.exchange(false)) return;
    velora_tools::trace::note("app", "exit after the chat save");
    if (auto* s = shell::current()) end_loop(*s);
  });
}

std::atomic<bool>& autostart_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

namespace shell {

velora_platform::Shell* current() { return g_running_shell.load(); }

void set_current(velora_platform::Shell* shell) { g_running_shell.store(shell); }

void exit_after_chat_flush(std::optional<int> code, std::optional<std::string> restart_program) {
  velora_platform::Shell::post([code, restart_program] {
    auto* s = current();
    if (!s) return;
    if (g_exit_pending.exchange(true)) return;  // an exit is already on its way
    g_exit_code = code;
    g_restart_program = restart_program;
    bool has_main = false;
    for (const auto& label : s->window_labels()) has_main = has_main || label == "main";
    if (!has_main) {
      g_exit_pending.store(false);
      end_loop(*s);
      return;
    }
    s->emit(std::string("main"), kFlushChatsEvent, nullptr);
    std::thread([] {
      velora_tools::trace::set_thread_label("exit-flush");
      std::this_thread::sleep_for(kChatFlushLimit);
      finish_pending_exit();
    }).detach();
  });
}

void chats_flushed() { finish_pending_exit(); }

velora_platform::desktop::Autostart autostart_entry() {
  return {"velora.desktop", config::kProductName, velora_platform::desktop::current_executable(), {"--autostart"}};
}

}  // namespace shell

namespace commands {

void set_launched_by_autostart(bool value) { autostart_flag().store(value); }
bool launched_by_autostart() { return autostart_flag().load(); }

}  // namespace commands

}  // namespace velora_lib
