#pragma once
// What the floating panel, its menu and the control overlay need of the window shell beyond the
// ordinary windows: monitors as GDK reports them, a window's monitor and outer frame in physical
// pixels, moving and sizing, keep-above, focus on request and the compositor question.
// Main thread only, like the rest of Shell.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora_platform/shell.hpp"

namespace velora_platform::panel_windows {

struct MonitorInfo {
  std::string name;  // the RandR output name ("DUMMY0", "screen"); may be empty
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  int scale = 1;
  bool primary = false;
};

std::vector<MonitorInfo> monitors();
std::optional<MonitorInfo> primary_monitor();
// The monitor the window lies on (its centre); nullopt when the window is unknown or off-screen.
std::optional<MonitorInfo> window_monitor(Shell& shell, const std::string& label);
std::optional<std::pair<int, int>> outer_position(Shell& shell, const std::string& label);
std::optional<std::pair<int, int>> outer_size(Shell& shell, const std::string& label);
bool set_position(Shell& shell, const std::string& label, int x, int y);
bool set_size(Shell& shell, const std::string& label, int width, int height);
bool set_keep_above(Shell& shell, const std::string& label);
// Focus on request for a window built not to take it.
bool activate(Shell& shell, const std::string& label);
bool is_composited();
// The X window of a mapped window; nullopt when it is unknown, hidden or not on X11.
std::optional<unsigned long> x_window(Shell& shell, const std::string& label);
// Maps a window without presenting it (popups never take the focus by being shown).
bool show_quietly(Shell& shell, const std::string& label);
// The caller runs the GTK main loop.
bool on_main_thread();
// The user's configuration folder as GLib names it; empty when it cannot.
std::string user_config_dir();

}  // namespace velora_platform::panel_windows
