#pragma once
// The desktop layer over X11: synthetic input (XTest), the window list (EWMH, or the bare window
// tree without a window manager), focusing, monitors (RandR 1.5) and captures (XShm, or a
// window's own pixmap through XComposite when a compositor runs).
//
// Stateless: every operation opens its own display connection and closes it before it returns,
// so any thread may call any operation at any time. Positions are desktop points; on X11 a point
// is a pixel of the root window (the backing scale is always 1). X protocol errors (a window
// closing mid-call) are caught by our own error handler and become the operation's error text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_platform::x11 {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
// {"x", "y", "width", "height"}
nlohmann::json rect_json(const Rect& r);
// "Rect { x: 10.0, y: 20.0, width: 300.0, height: 200.0 }"
std::string rect_debug(const Rect& r);

struct DisplayInfo {
  std::uint64_t index = 0;
  std::uint32_t id = 0;  // the RandR monitor's name atom
  Rect bounds;
  std::uint64_t pixel_width = 0, pixel_height = 0;
  bool main = false;
  // {"index", "id", "is_main", "bounds", "pixel_width", "pixel_height", "backing_scale"}
  nlohmann::json to_json() const;
};

struct WindowInfo {
  std::uint32_t window_id = 0;
  std::string app;
  std::optional<std::string> title;
  std::int32_t pid = 0;
  Rect bounds;
  std::int32_t layer = 0;
  bool on_screen = false;
  // {"window_id", "app", "title" (null when absent), "pid", "bounds", "layer", "on_screen"}
  nlohmann::json to_json() const;
};

struct Capture {
  std::vector<std::uint8_t> pixels;  // RGBA, top row first, alpha 255
  std::uint32_t width = 0, height = 0;
  Rect rect;
};

using Outcome = std::expected<void, std::string>;

// Layers we give windows: ordinary application windows (normal and dialog types that are not
// kept above) are 0; everything else sorts above them.
inline constexpr std::int32_t kLayerNormal = 0;
inline constexpr std::int32_t kLayerAbove = 3;
inline constexpr std::int32_t kLayerDock = 20;
inline constexpr std::int32_t kLayerPopup = 25;

inline constexpr const char* kUnknownApp = "Неизвестное приложение";

// A display with the XTEST extension; otherwise the text that says which of them is missing.
Outcome input_ready();

Outcome mouse_move(double x, double y);
// button: 0 left, 1 right, 2 middle. count 0 behaves as 1.
Outcome mouse_click(int button, std::uint32_t count, double x, double y);
Outcome mouse_drag(int button, double from_x, double from_y, double to_x, double to_y);
// Positive vertical scrolls up, positive horizontal scrolls left; one wheel click per rounded line.
Outcome mouse_scroll(std::optional<std::pair<double, double>> at, double horizontal, double vertical);
// Types every character through a spare keycode bound to its keysym, whatever the layout.
Outcome key_type(const std::string& text);
// key: a name of the key table (exact); modifiers: cmd/ctrl/alt/shift/fn and their aliases.
Outcome key_press(const std::string& key, const std::vector<std::string>& modifiers);
std::expected<std::pair<double, double>, std::string> cursor_position();

// On-screen windows front to back, then the off-screen ones.
std::expected<std::vector<WindowInfo>, std::string> windows();
// The same list, only while an EWMH window manager keeps its client list; without one (a bare
// X server, where stacking and focus mean nothing) the list's error text.
std::expected<std::vector<WindowInfo>, std::string> managed_windows();
// The first on-screen window of layer 0.
std::expected<std::optional<WindowInfo>, std::string> active_window();
Outcome focus(const WindowInfo& window);

std::expected<std::vector<DisplayInfo>, std::string> displays();
std::expected<Capture, std::string> capture_window(const WindowInfo& window);
std::expected<Capture, std::string> capture_display(const DisplayInfo& display, std::optional<Rect> region);

// Windows left out of the captures taken while an object of this class lives (the program's own
// panel, menu and overlay, when the user asked for them to stay out of the agent's pictures).
// X11 cannot keep a window out of a capture, so they are taken off the screen for the moment:
// each one's top-level window gets an empty shape, which neither the window manager nor the
// toolkit sees as a change of state (no unmap, no focus move, no new placement), the uncovered
// screen is waited for until what lies below has been painted again, and the shapes are put back
// as they were when the object ends. Windows not mapped are left alone; missing extensions make
// it do nothing. Create and end it on one thread.
class HiddenFromCapture {
 public:
  explicit HiddenFromCapture(const std::vector<std::uint32_t>& windows);
  ~HiddenFromCapture();
  HiddenFromCapture(const HiddenFromCapture&) = delete;
  HiddenFromCapture& operator=(const HiddenFromCapture&) = delete;
  // How many windows were taken off the screen.
  std::size_t hidden() const;

 private:
  struct State;
  State* state_ = nullptr;
};

// Pieces exposed for tests.
namespace detail {
// The keysym typed for one code point (Return and Tab for "\n" and "\t").
unsigned long keysym_for(char32_t code_point);
// Rounds halves away from zero and clamps to 32 bits; NaN gives 0.
std::int32_t wheel_lines(double amount);
}  // namespace detail

}  // namespace velora_platform::x11
