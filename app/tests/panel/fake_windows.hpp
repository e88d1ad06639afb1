#pragma once
// A window system in memory: monitors, windows with physical frames, a window manager that may
// keep every frame a few pixels off, a virtual clock, and a record of every request and event.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velora_lib/panel.hpp"

namespace velora_test {

using velora_lib::panel::platform::Monitor;
using velora_lib::panel::platform::PopupSpec;

struct FakeWindow {
  int x = 0, y = 0, w = 300, h = 200;
  bool visible = false, minimized = false, on_top = false, focused = false;
  std::string title;
  PopupSpec spec;
};

struct Event {
  std::string label, name;
  nlohmann::json payload;
};

class FakeWindows : public velora_lib::panel::platform::WindowSystem {
 public:
  std::recursive_mutex mu;
  std::vector<Monitor> mons{{"eDP-1", 0, 0, 1440, 900, 1}};
  int primary = 0;
  std::map<std::string, FakeWindow> wins;
  std::vector<Event> events;
  int position_requests = 0;
  int wm_offset = 0;  // the window manager keeps every position this far off
  bool composite = true;
  std::optional<std::filesystem::path> dir;
  double clock = 0;
  std::vector<double> sleeps;
  int exit_code = -1;

  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  bool exists(const std::string& label) override {
    std::lock_guard l(mu);
    return wins.count(label) != 0;
  }
  std::expected<void, std::string> build(const PopupSpec& spec) override {
    std::lock_guard l(mu);
    FakeWindow w;
    w.spec = spec;
    w.title = spec.title;
    wins[spec.label] = w;
    return {};
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::unexpected("нет окна");
    int cx = it->second.x + it->second.w / 2, cy = it->second.y + it->second.h / 2;
    for (const auto& m : mons)
      if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return m;
    return std::optional<Monitor>();
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
    std::lock_guard l(mu);
    if (mons.empty()) return std::optional<Monitor>();
    return mons[primary];
  }
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    std::lock_guard l(mu);
    return mons;
  }
  std::expected<std::pair<int, int>, std::string> outer_position(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::unexpected("нет окна");
    return std::pair{it->second.x, it->second.y};
  }
  std::expected<std::pair<int, int>, std::string> outer_size(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::unexpected("нет окна");
    return std::pair{it->second.w, it->second.h};
  }
  bool set_size(const std::string& label, std::uint32_t w, std::uint32_t h) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return false;
    it->second.w = static_cast<int>(std::min<std::uint32_t>(w, 100000));
    it->second.h = static_cast<int>(std::min<std::uint32_t>(h, 100000));
    return true;
  }
  bool set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    std::lock_guard l(mu);
    ++position_requests;
    auto it = wins.find(label);
    if (it == wins.end()) return false;
    it->second.x = x + wm_offset;
    it->second.y = y + wm_offset;
    return true;
  }
  std::expected<void, std::string> show(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::unexpected("нет окна");
    it->second.visible = true;
    return {};
  }
  bool hide(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return false;
    it->second.visible = false;
    return true;
  }
  bool set_always_on_top(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return false;
    it->second.on_top = true;
    return true;
  }
  std::optional<bool> visible(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::nullopt;
    return it->second.visible;
  }
  std::optional<bool> minimized(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::nullopt;
    return it->second.minimized;
  }
  bool unminimize(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return false;
    it->second.minimized = false;
    return true;
  }
  std::expected<void, std::string> focus(const std::string& label) override {
    std::lock_guard l(mu);
    auto it = wins.find(label);
    if (it == wins.end()) return std::unexpected("нет окна");
    it->second.focused = true;
    return {};
  }
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard l(mu);
    events.push_back({label, event, payload});
  }
  void set_title(const std::string& label, const std::string& title) override {
    std::lock_guard l(mu);
    wins[label].title = title;
  }
  bool composited() override { return composite; }
  void exit(int code) override { exit_code = code; }
  std::optional<std::filesystem::path> config_dir() override { return dir; }
  void sleep_ms(double ms) override {
    std::lock_guard l(mu);
    sleeps.push_back(ms);
    clock += ms;
  }
  double now_ms() override {
    std::lock_guard l(mu);
    return clock;
  }
};

}  // namespace velora_test
