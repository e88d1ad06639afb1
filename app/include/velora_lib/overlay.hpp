#pragma once
// The control overlay: one transparent, click-through window over every monitor while the agent
// works the mouse and keyboard, and the agent's cursor forwarded in the window's coordinates.

#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "velora_lib/panel.hpp"

namespace velora_lib::overlay {

inline constexpr const char* kOverlayLabel = "control-overlay";

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
Rect display_rect(const panel::platform::Monitor& m);

struct Composed {
  nlohmann::ordered_json layout;  // mainLeft, mainTop, mainWidth, mainSafeTop
  double x = 0, y = 0, width = 0, height = 0;
  std::pair<double, double> origin;
};
// desktop: the union of every monitor; main: x, y and width of the primary one.
Composed compose(const Rect& desktop, const Rect& main, double safe_top);
Rect desktop_rect(const std::vector<Rect>& displays);

std::mutex& origin_mutex();
std::pair<double, double>& ORIGIN();  // guarded by origin_mutex()

std::expected<void, std::string> show(panel::platform::WindowSystem& ws);
void hide(panel::platform::WindowSystem& ws);
// The payload of "agent-cursor" for a point in screen coordinates.
nlohmann::json cursor_payload(double x, double y, const nlohmann::json& kind);
void move_agent_cursor(panel::platform::WindowSystem& ws, double x, double y, const nlohmann::json& kind);

}  // namespace velora_lib::overlay
