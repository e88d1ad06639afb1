#pragma once
// The floating panel, its popup menu and their placement. Every window operation goes through
// `platform::WindowSystem`, implemented over the GTK shell for the program and by a fake in the
// headless suites. Coordinates are logical points of a monitor's whole frame unless named physical.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::panel {

inline constexpr const char* kPanelLabel = "floating-panel";
inline constexpr const char* kMenuLabel = "panel-menu";
inline constexpr const char* kMainLabel = "main";

namespace platform {

// One monitor as the window system reports it (physical pixels).
struct Monitor {
  std::string name;  // empty when the system gives none
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};

// What a popup window (panel, menu, overlay) is built with.
struct PopupSpec {
  std::string label;
  std::string page;
  std::string title;
  std::string init_script;   // empty: none
  bool click_through = false;  // the overlay: override-redirect, empty input shape
};

// The window system as the panel sees it. Every call may come from any thread except the GTK
// main thread while it is blocked; the GTK implementation hands the work to the main thread.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual std::expected<void, std::string> build(const PopupSpec& spec) = 0;
  // nullopt inside: the window is on no monitor.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(const std::string& label) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::expected<std::pair<int, int>, std::string> outer_position(const std::string& label) = 0;
  virtual std::expected<std::pair<int, int>, std::string> outer_size(const std::string& label) = 0;
  virtual bool set_size(const std::string& label, std::uint32_t width, std::uint32_t height) = 0;
  virtual bool set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  virtual std::expected<void, std::string> show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool set_always_on_top(const std::string& label) = 0;
  virtual std::optional<bool> visible(const std::string& label) = 0;
  virtual std::optional<bool> minimized(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus(const std::string& label) = 0;
  virtual void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  virtual bool composited() = 0;
  // The window's X window while it is mapped; nullopt otherwise (and in systems without one).
  virtual std::optional<std::uint32_t> x_window(const std::string&) { return std::nullopt; }
  virtual void exit(int code) = 0;
  // The shell's per-application configuration folder; nullopt when it cannot be named.
  virtual std::optional<std::filesystem::path> config_dir() = 0;
  // Time, so that fakes can run glides and settling without waiting.
  virtual void sleep_ms(double ms) = 0;
  virtual double now_ms() = 0;
};

// The process's window system: the GTK one unless a suite installed another.
WindowSystem& windows();
void install(WindowSystem* ws);  // nullptr restores the GTK one

// Screen capture cannot be refused on X11: the excluded windows are recorded, and the agent's own
// screenshots hide them while they are taken.
void set_capture_exclusion(WindowSystem& ws, const std::string& label, bool exclude);
std::vector<std::string> capture_excluded();
// The X windows of the excluded windows that are on the screen now.
std::vector<std::uint32_t> capture_excluded_windows(WindowSystem& ws);

// nearest(v × scale), saturated; NaN is 0.
std::int32_t physical_pos(double v, double scale);
std::uint32_t physical_size(double v, double scale);

void set_frame(WindowSystem& ws, const std::string& label, double scale, double x, double y, double width,
               double height);

}  // namespace platform

namespace geometry {

struct NormalizedPosition {
  double x = 0, y = 0;
  bool operator==(const NormalizedPosition&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::pair<double, double> clamp_into(const Rect& r, double width, double height, double wanted_x, double wanted_y);

}  // namespace geometry

struct PanelPrefs {
  bool showInCapture = false;
  std::map<std::string, geometry::NormalizedPosition> positions;
  bool operator==(const PanelPrefs&) const = default;
};

nlohmann::ordered_json to_json(const PanelPrefs& prefs);
// A file's text to preferences; nullopt for anything that is not a valid record.
std::optional<PanelPrefs> parse_prefs(std::string_view text);

std::mutex& prefs_mutex();
std::optional<PanelPrefs>& PREFS();  // guarded by prefs_mutex()

std::optional<std::filesystem::path> prefs_path(platform::WindowSystem& ws);
PanelPrefs load_prefs(platform::WindowSystem& ws);
void save_prefs(platform::WindowSystem& ws, const PanelPrefs& prefs);

std::string monitor_key(const platform::Monitor& m);

struct WindowRect {
  std::string monitor_key;
  geometry::Rect monitor;
  double scale = 1;
  geometry::Rect window;
};
std::expected<WindowRect, std::string> window_rect(platform::WindowSystem& ws, const std::string& label);

// ---- the panel window ----
platform::PopupSpec popup_builder(const std::string& label, const std::string& page);
std::string window_title();
std::expected<bool, std::string> ensure_window(platform::WindowSystem& ws);  // created
bool panel_visible(platform::WindowSystem& ws);
void place_settled(platform::WindowSystem& ws, const std::string& label, double scale, double x, double y,
                   double width, double height);
void glide(platform::WindowSystem& ws, const std::string& label, bool ease_out, double scale, double from_x,
           double from_y, double to_x, double to_y, double duration_ms);

namespace animation {
double ease(bool ease_out, double t);
void morph_main_into_panel(platform::WindowSystem& ws);
}  // namespace animation

// ---- placement and launch ----
extern std::atomic<bool> BOOT_PLACEMENT;
extern std::atomic<bool> MAIN_SURFACE_SELECTED;
extern std::atomic<bool> NEEDS_HOME;
struct Anchor {
  bool right = false, bottom = false;
};
std::mutex& anchor_mutex();
std::optional<Anchor>& ANCHOR();  // guarded by anchor_mutex()
std::mutex& GEOMETRY();

// Back to the state at start (suites only).
void reset_for_tests();

std::pair<double, double> home_position(const PanelPrefs& prefs, const WindowRect& r, double width, double height);

std::expected<void, std::string> show(platform::WindowSystem& ws);
std::expected<void, std::string> show_boot(platform::WindowSystem& ws);
void place_boot(platform::WindowSystem& ws);
std::expected<void, std::string> resize_to_content(platform::WindowSystem& ws, double width, double height);
std::expected<void, std::string> drag_done(platform::WindowSystem& ws);

// ---- switching ----
std::expected<void, std::string> show_main_window(platform::WindowSystem& ws);
void reopen(platform::WindowSystem& ws);
// A second start without a deep link: the visible panel is pulsed, else the main window comes up.
void second_instance(platform::WindowSystem& ws);
// A language change: both popup windows get the new title.
void retitle(platform::WindowSystem& ws);

// ---- the menu ----
namespace menu {
extern std::atomic<std::uint64_t> GENERATION;
struct OpenedMenu {
  nlohmann::json state;
  geometry::Rect capsule;
  geometry::Rect monitor;
  double scale = 1;
  std::uint64_t generation = 0;
  bool above = false;
  bool pin_right = false;
};
struct MenuSides {
  bool above = false;
  bool pinRight = false;
};
std::mutex& opened_mutex();
std::optional<OpenedMenu>& OPENED();  // guarded by opened_mutex()

std::expected<MenuSides, std::string> open(platform::WindowSystem& ws, const nlohmann::json& state);
std::expected<void, std::string> place(platform::WindowSystem& ws, std::uint64_t generation, double width,
                                       double height);
void close(platform::WindowSystem& ws);
// Waits until every delayed hide that close() started has run: the window system they hold must
// outlive them.
void settle_closes();
void close_from_native(platform::WindowSystem& ws);
nlohmann::json payload(const OpenedMenu& m);
// The frame the menu window takes for a page of width × height (the card kept on the monitor).
geometry::Rect frame_for(const OpenedMenu& m, double width, double height);
}  // namespace menu

// ---- commands ----
std::expected<nlohmann::json, std::string> panel_popover_side(platform::WindowSystem& ws);
std::expected<nlohmann::json, std::string> panel_probe_rect(platform::WindowSystem& ws);
std::expected<nlohmann::json, std::string> panel_menu_probe(platform::WindowSystem& ws);
nlohmann::json launch_probe(platform::WindowSystem& ws);
std::expected<void, std::string> boot_done();
nlohmann::json launch_state();
void set_capture_visibility(platform::WindowSystem& ws, bool visible);
std::expected<void, std::string> hide(platform::WindowSystem& ws);

}  // namespace velora_lib::panel

namespace velora_lib::ipc {
class Router;
}

namespace velora_lib::panel {
// The panel, menu, overlay and probe commands.
void register_commands(ipc::Router& router);
}  // namespace velora_lib::panel
