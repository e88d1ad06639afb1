// The control overlay window and the agent's cursor in its coordinates.

#include <algorithm>

#include <fmt/format.h>

#include "velora_lib/overlay.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::overlay {

namespace trace = velora_tools::trace;
namespace pp = panel::platform;
using nlohmann::json;

Rect display_rect(const pp::Monitor& m) {
  double s = m.scale > 0 ? m.scale : 1;
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}

Rect desktop_rect(const std::vector<Rect>& displays) {
  if (displays.empty()) return {};
  double x0 = displays[0].x, y0 = displays[0].y, x1 = x0 + displays[0].width, y1 = y0 + displays[0].height;
  for (const auto& d : displays) {
    x0 = std::min(x0, d.x);
    y0 = std::min(y0, d.y);
    x1 = std::max(x1, d.x + d.width);
    y1 = std::max(y1, d.y + d.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

Composed compose(const Rect& desktop, const Rect& main, double safe_top) {
  Composed c;
  c.layout["mainLeft"] = main.x - desktop.x;
  c.layout["mainTop"] = main.y - desktop.y;
  c.layout["mainWidth"] = main.width;
  c.layout["mainSafeTop"] = safe_top;
  c.x = desktop.x;
  c.y = desktop.y;
  c.width = desktop.width;
  c.height = desktop.height;
  c.origin = {desktop.x, desktop.y};
  return c;
}

std::mutex& origin_mutex() {
  static std::mutex m;
  return m;
}
std::pair<double, double>& ORIGIN() {
  static std::pair<double, double> o{0, 0};
  return o;
}

std::expected<void, std::string> show(pp::WindowSystem& ws) {
  // The overlay is a transparent window: without a compositor X11 paints its clear parts black,
  // which would blind the user and the agent's own screenshots alike.
  if (!ws.composited()) {
    trace::note("overlay", "нет композитора: прозрачное окно закрыло бы экран чёрным, оверлей не показываю");
    return {};
  }
  trace::step("overlay: measure the desktop");
  std::optional<Composed> layout;
  if (auto mons = ws.monitors(); mons && !mons->empty()) {
    std::vector<Rect> rects;
    for (const auto& m : *mons) rects.push_back(display_rect(m));
    pp::Monitor main = mons->front();
    if (auto p = ws.primary_monitor(); p && *p) main = **p;
    // X11 has no notch: the top of the main display is never covered.
    layout = compose(desktop_rect(rects), display_rect(main), 0);
  }
  trace::step("overlay: look for an existing window");
  if (ws.exists(kOverlayLabel)) {
    trace::step("overlay: reuse the window");
  } else {
    trace::step("overlay: build the window");
    pp::PopupSpec spec{kOverlayLabel, "overlay.html", "VELORA", "", true};
    if (layout) spec.init_script = "window.__overlayLayout = " + layout->layout.dump() + ";";
    if (auto b = ws.build(spec); !b) return std::unexpected(b.error());
  }
  if (!layout) {
    trace::step("overlay: no monitors, geometry left alone");
  } else {
    {
      std::lock_guard lock(origin_mutex());
      ORIGIN() = layout->origin;
    }
    // The overlay spans monitors of different scales; X11 positions it in physical pixels of
    // scale 1 here, which is what GDK's logical coordinates are on an unscaled desktop.
    pp::set_frame(ws, kOverlayLabel, 1, layout->x, layout->y, layout->width, layout->height);
    ws.emit(kOverlayLabel, "overlay-layout", json::parse(layout->layout.dump()));
  }
  // Click-through is part of how the window is built (empty input shape).
  trace::step("overlay: set_ignore_cursor_events");
  pp::set_capture_exclusion(ws, kOverlayLabel, true);
  trace::step("overlay: set_always_on_top");
  if (!ws.set_always_on_top(kOverlayLabel)) return std::unexpected("окно оверлея не поднялось наверх");
  trace::step("overlay: show");
  return ws.show(kOverlayLabel);
}

void hide(pp::WindowSystem& ws) {
  if (ws.exists(kOverlayLabel)) (void)ws.hide(kOverlayLabel);
}

json cursor_payload(double x, double y, const json& kind) {
  std::pair<double, double> o;
  {
    std::lock_guard lock(origin_mutex());
    o = ORIGIN();
  }
  return json{{"x", x - o.first}, {"y", y - o.second}, {"kind", kind.is_string() ? kind : json(nullptr)}};
}

void move_agent_cursor(pp::WindowSystem& ws, double x, double y, const json& kind) {
  if (!ws.exists(kOverlayLabel)) return;
  ws.emit(kOverlayLabel, "agent-cursor", cursor_payload(x, y, kind));
}

}  // namespace velora_lib::overlay
