#pragma once
// The computer-use tool: mouse, keyboard, windows, displays and screenshots, carried out on the
// X11 desktop layer of velora_platform (velora_platform::x11).
//
// Entry points for the tool router:
//   computer::handles(name)          -> true for the 13 tool names
//   computer::execute(name, args)    -> Answer (value, saved path) or an error text; a saved path
//                                       (take_screenshot only) becomes one artifact of kind "image"
// For the foreground-context tracker: computer::windows() and computer::window_exists(id).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_platform/x11.hpp"

namespace velora_lib::computer {

// The desktop records, shared with the platform layer.
using velora_platform::x11::Capture;
using velora_platform::x11::DisplayInfo;
using velora_platform::x11::Rect;
using velora_platform::x11::rect_json;
using velora_platform::x11::WindowInfo;

// The action's JSON value and, for take_screenshot only, the saved picture's path (the router's
// wrap::optional_image takes this pair as it is).
using Answer = std::pair<nlohmann::json, std::optional<std::string>>;

bool handles(std::string_view name);
std::expected<Answer, std::string> execute(std::string_view name, const nlohmann::json& args);

// ---- input actions ----

struct BeforeCapture {
  std::uint32_t window_id = 0;
  Capture capture;
};

std::optional<BeforeCapture> before_action();
// {"active_window", "cursor", "window_changed"?, "note"?}
nlohmann::json observe(const std::optional<BeforeCapture>& before);
std::expected<int, std::string> button_arg(const nlohmann::json& args);
std::vector<std::string> split_keys(const nlohmann::json& keys);

// ---- windows ----

// The desktop's windows, unfiltered (for the context tracker).
std::expected<std::vector<WindowInfo>, std::string> windows();
// The same list, after remembering every window in the seen-windows registry.
std::expected<std::vector<WindowInfo>, std::string> windows_seen();

struct Located {
  WindowInfo window;
  std::optional<std::string> note;  // set when a re-created window was found under a new id
};
std::expected<Located, std::string> window_by_id(std::uint32_t id, const std::vector<WindowInfo>& list);
bool window_exists(std::uint32_t id);

std::expected<nlohmann::json, std::string> list_windows(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> focus_window(const nlohmann::json& args);

// ---- screens ----

struct Target {
  Capture capture;
  std::string kind;  // "window", "display" or "region"
  nlohmann::json context;
};

struct Rendered {
  std::vector<std::uint8_t> png;
  double origin_x = 0, origin_y = 0;
  double width_points = 0, height_points = 0;
  double point_scale = 1;
  std::uint32_t width = 0, height = 0;

  nlohmann::json metadata_json(std::string_view kind, const nlohmann::json& context) const;
};

std::expected<Target, std::string> capture_target(const nlohmann::json& args);
// The take_screenshot action: capture, render with "max_width", save under screenshots/.
std::expected<Answer, std::string> take_screenshot(const nlohmann::json& args);
std::expected<Rendered, std::string> render(const Capture& capture, std::optional<double> max_width);
std::expected<DisplayInfo, std::string> display_at(const std::vector<DisplayInfo>& displays, double x, double y);
std::expected<Rect, std::string> window_region(const Rect& window, const Rect& region);

// The scaling step of `render`: box averaging with integer sums, never enlarging. The pixel
// count must be checked by the caller.
struct Scaled {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};
Scaled scale_down(const Capture& capture, std::uint32_t target_width);

// Test hook: forgets every remembered window.
namespace test_hooks {
void clear_seen_windows();
}

}  // namespace velora_lib::computer
