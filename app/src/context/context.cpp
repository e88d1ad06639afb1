#include "velora_lib/context.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/events.hpp"
#include "velora_platform/shell.hpp"
#include "velora_platform/x11.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::context {

using nlohmann::json;
namespace trace = velora_tools::trace;

namespace {

constexpr const char* kPlatform = "linux";

// Window names come from other programs: old WM_NAME in Latin-1 or a broken UTF8_STRING must
// not make serialising the record throw.
std::string repaired(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

std::string trimmed_lower(const std::string& text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), space);
  auto e = std::find_if_not(text.rbegin(), text.rend(), space).base();
  std::string out = b < e ? std::string(b, e) : std::string();
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

ForegroundWindow record_of(const computer::WindowInfo& w) {
  return ForegroundWindow{w.app, w.title, w.window_id, true};
}

}  // namespace

json ForegroundWindow::to_json() const {
  json out = json::object();
  out["appName"] = repaired(app_name);
  if (window_title) out["windowTitle"] = repaired(*window_title);
  out["windowId"] = window_id;
  out["stillOpen"] = still_open;
  return out;
}

std::optional<computer::WindowInfo> front_window(const std::vector<computer::WindowInfo>& list, std::int32_t own_pid) {
  auto it = std::find_if(list.begin(), list.end(),
                         [](const computer::WindowInfo& w) { return w.on_screen && w.layer == 0; });
  if (it == list.end()) return std::nullopt;
  // Only the very front window counts: VELORA's own window in front means the user is with us,
  // and the record keeps the last other application.
  if (it->pid == own_pid) return std::nullopt;
  std::string name = trimmed_lower(it->app);
  if (name.empty() || name == "msedgewebview2") return std::nullopt;
  return *it;
}

std::optional<ForegroundWindow> ContextTracker::current() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<ForegroundWindow> ContextTracker::poll(const WindowList& list,
                                                     const std::function<WindowList()>& recheck) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = ++polls_;
  }
  if (list) {
    if (auto w = front_window(*list, static_cast<std::int32_t>(::getpid()))) {
      ForegroundWindow fresh = record_of(*w);
      std::lock_guard lock(mutex_);
      if (record_ && record_->still_open && record_->window_id == fresh.window_id &&
          record_->app_name == fresh.app_name && record_->window_title == fresh.window_title)
        return std::nullopt;
      record_ = fresh;
      return fresh;
    }
  }
  if (n % 4 != 0) return std::nullopt;
  std::optional<ForegroundWindow> seen = current();
  if (!seen || !seen->still_open) return std::nullopt;
  // A list that cannot be read counts as proof that the window is gone.
  auto again = recheck();
  if (again && std::any_of(again->begin(), again->end(),
                           [&](const computer::WindowInfo& w) { return w.window_id == seen->window_id; }))
    return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!record_ || record_->window_id != seen->window_id || !record_->still_open) return std::nullopt;
  record_->still_open = false;
  return record_;
}

Sources desktop_sources() {
  Sources out;
  // Stacking order and focus mean something only under an EWMH window manager; without one the
  // tracker records nothing.
  out.windows = [] { return velora_platform::x11::managed_windows(); };
  out.window_exists = computer::window_exists;
  out.announce = [](const ForegroundWindow& record) {
    json payload = record.to_json();
    events::emit_all(kForegroundEvent, payload);
  };
  return out;
}

void start(state::Registry& app, Sources sources) {
  try {
    std::thread([&app, sources = std::move(sources)] {
      trace::set_thread_label("context-tracker");
      for (;;) {
        std::this_thread::sleep_for(sources.interval);
        auto tracker = app.try_get<ContextTracker>();
        if (!tracker) {
          trace::note("context", "tracker stopped: no ContextTracker state");
          return;
        }
        auto changed = tracker->poll(sources.windows(), sources.windows);
        if (changed && sources.announce) sources.announce(*changed);
      }
    }).detach();
  } catch (const std::system_error& e) {
    trace::note("context", fmt::format("tracker not started: {}", e.what()));
  }
}

std::string trigger_of(const std::string& text) { return text == "wake_word" ? "wake_word" : "submit"; }

std::string format_captured_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  if (since.count() < 0) since = system_clock::duration::zero();
  auto ms = duration_cast<milliseconds>(since);
  auto days = floor<std::chrono::days>(ms);
  year_month_day date{sys_days(days)};
  hh_mm_ss<milliseconds> time{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

nlohmann::ordered_json DesktopContextSnapshot::to_json() const {
  nlohmann::ordered_json out;
  out["capturedAt"] = captured_at;
  out["trigger"] = trigger;
  out["platform"] = kPlatform;
  if (foreground) {
    json f = foreground->to_json();
    nlohmann::ordered_json ordered;
    for (const char* key : {"appName", "windowTitle", "windowId", "stillOpen"})
      if (f.contains(key)) ordered[key] = f[key];
    out["foreground"] = ordered;
  } else {
    out["foreground"] = nullptr;
  }
  out["omittedByUser"] = false;
  return out;
}

DesktopContextSnapshot context_snapshot(state::Registry& app, const std::string& trigger,
                                        const std::function<bool(std::uint32_t)>& window_exists) {
  DesktopContextSnapshot snap;
  snap.trigger = trigger_of(trigger);
  snap.foreground = app.get<ContextTracker>()->current();
  if (snap.foreground && snap.foreground->still_open)
    snap.foreground->still_open = window_exists(snap.foreground->window_id);
  snap.captured_at = format_captured_at(std::chrono::system_clock::now());
  return snap;
}

void register_commands(ipc::Router& router) {
  router.handle(
      "context_snapshot",
      [](const ipc::Call& call) -> ipc::Result {
        return json(context_snapshot(call.states, call.args["trigger"].get<std::string>()).to_json());
      },
      {ipc::needs<ContextTracker>("tracker")});
  router.handle(
      "context_current",
      [](const ipc::Call& call) -> ipc::Result {
        auto record = call.states.get<ContextTracker>()->current();
        return record ? record->to_json() : json(nullptr);
      },
      {ipc::needs<ContextTracker>("tracker")});
}

}  // namespace velora_lib::context
