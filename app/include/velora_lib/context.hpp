#pragma once
// The desktop context of a user turn: the last window of another application the user had in
// front, and whether it is still open. A background thread watches the front window through the
// desktop's window list; the pages ask for a snapshot when a turn begins, read the last record, or
// listen to "context://foreground".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/computer.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/state.hpp"

namespace velora_lib::context {

inline constexpr const char* kForegroundEvent = "context://foreground";

struct ForegroundWindow {
  std::string app_name;
  std::optional<std::string> window_title;
  std::uint32_t window_id = 0;
  bool still_open = true;

  bool operator==(const ForegroundWindow&) const = default;
  // {"appName", "windowTitle"? (left out when there is none), "windowId", "stillOpen"}; text that
  // is not valid UTF-8 is repaired, never thrown on.
  nlohmann::json to_json() const;
};

// The managed state: the last record, empty at start and never cleared.
class ContextTracker {
 public:
  std::optional<ForegroundWindow> current() const;

  // One poll of the loop: takes the front window of `list` (nullopt: the list could not be read)
  // and, every fourth poll, checks that the recorded window still exists with `recheck`. Returns
  // the record to announce when it changed.
  using WindowList = std::expected<std::vector<computer::WindowInfo>, std::string>;
  std::optional<ForegroundWindow> poll(const WindowList& list, const std::function<WindowList()>& recheck);

 private:
  mutable std::mutex mutex_;
  std::optional<ForegroundWindow> record_;
  std::uint64_t polls_ = 0;
};

// The window the tracker takes from a list: the first on-screen window of layer 0, unless it is
// one of this process's own or a web-view host's (nullopt then, or when there is none).
std::optional<computer::WindowInfo> front_window(const std::vector<computer::WindowInfo>& list, std::int32_t own_pid);

// Where the tracker gets its windows and sends its events (tests give their own).
struct Sources {
  std::function<ContextTracker::WindowList()> windows;
  std::function<bool(std::uint32_t)> window_exists;
  std::function<void(const ForegroundWindow&)> announce;
  std::chrono::milliseconds interval{800};
};
Sources desktop_sources();

// Starts the "context-tracker" thread over the registry's ContextTracker; it runs until the
// process ends.
void start(state::Registry& app, Sources sources = desktop_sources());

struct DesktopContextSnapshot {
  std::string captured_at;
  std::string trigger;
  std::optional<ForegroundWindow> foreground;
  nlohmann::ordered_json to_json() const;
};

// "wake_word" only for exactly that text; anything else is "submit".
std::string trigger_of(const std::string& text);
// UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string format_captured_at(std::chrono::system_clock::time_point at);
DesktopContextSnapshot context_snapshot(state::Registry& app, const std::string& trigger,
                                        const std::function<bool(std::uint32_t)>& window_exists = computer::window_exists);

// context_snapshot and context_current.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::context
