// Taking the program's own windows off the screen for the moment of a capture.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "velora_platform/x11.hpp"
#include "x11/connection.hpp"

namespace velora_platform::x11 {

namespace {

using namespace std::chrono_literals;

// What lies below is painted by the X server at once (backgrounds) and by its clients or the
// compositor after that. The capture waits for the first paint in the uncovered area, then for
// the painting to pause, never longer than the limit.
constexpr auto kFirstPaintLimit = 300ms;
constexpr auto kQuietPause = 40ms;
constexpr auto kWholeLimit = 600ms;

bool overlaps(const XRectangle& a, const XRectangle& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

struct HiddenFromCapture::State {
  // One window taken off the screen, to be put back as it was.
  struct Taken {
    Window top = 0;
    XRectangle area{};  // in root coordinates
    bool shaped = false;
    XRectangle* rects = nullptr;  // the shape it had, when it had one
    int count = 0;
    int ordering = Unsorted;
    std::optional<unsigned long> opacity;  // the window's own opacity, when it had one
  };

  internal::Connection c;
  std::vector<Taken> taken;
  Atom opacity_atom = None;
  Damage damage = 0;
  int damage_event = 0;

  // Damage reports for the root window cover the drawing of every window on the screen.
  void wait_for_paint() {
    Display* d = c.get();
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_paint;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != damage_event + XDamageNotify) continue;
        const auto& n = reinterpret_cast<const XDamageNotifyEvent&>(e);
        XRectangle r{static_cast<short>(n.area.x), static_cast<short>(n.area.y), n.area.width, n.area.height};
        for (const auto& t : taken)
          if (overlaps(r, t.area)) last_paint = std::chrono::steady_clock::now();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - start >= kWholeLimit) return;
      std::chrono::steady_clock::time_point until;
      if (last_paint) {
        if (now - *last_paint >= kQuietPause) return;
        until = *last_paint + kQuietPause;
      } else {
        if (now - start >= kFirstPaintLimit) return;
        until = start + kFirstPaintLimit;
      }
      until = std::min(until, start + kWholeLimit);
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
    }
  }
};

HiddenFromCapture::HiddenFromCapture(const std::vector<std::uint32_t>& windows) {
  if (windows.empty()) return;
  state_ = new State;
  auto& c = state_->c;
  int shape_event = 0, shape_error = 0;
  if (!c || !XShapeQueryExtension(c.get(), &shape_event, &shape_error)) return;
  Display* d = c.get();
  state_->opacity_atom = c.atom("_NET_WM_WINDOW_OPACITY");
  for (std::uint32_t id : windows) {
    XWindowAttributes attrs;
    if (!c.answered(XGetWindowAttributes(d, id, &attrs)) || attrs.map_state != IsViewable) continue;
    auto top = internal::top_level(c, id);
    if (!top) continue;
    XWindowAttributes top_attrs;
    if (!c.answered(XGetWindowAttributes(d, *top, &top_attrs))) continue;
    State::Taken t;
    t.top = *top;
    t.area = XRectangle{static_cast<short>(top_attrs.x), static_cast<short>(top_attrs.y),
                        static_cast<unsigned short>(top_attrs.width + 2 * top_attrs.border_width),
                        static_cast<unsigned short>(top_attrs.height + 2 * top_attrs.border_width)};
    Bool bounding = False, clip = False;
    int bx, by, cx, cy;
    unsigned bw, bh, cw, ch;
    if (!c.answered(XShapeQueryExtents(d, *top, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch))) continue;
    t.shaped = bounding;
    if (bounding) {
      t.rects = XShapeGetRectangles(d, *top, ShapeBounding, &t.count, &t.ordering);
      if (c.take_error() != 0) {
        if (t.rects) XFree(t.rects);
        continue;
      }
    }
    if (auto o = internal::long_property(c, *top, state_->opacity_atom, XA_CARDINAL); o && !o->empty())
      t.opacity = (*o)[0];
    state_->taken.push_back(t);
  }
  if (state_->taken.empty()) return;

  int damage_error = 0;
  if (XDamageQueryExtension(d, &state_->damage_event, &damage_error)) {
    state_->damage = XDamageCreate(d, c.root(), XDamageReportRawRectangles);
    if (c.sync() != 0) state_->damage = 0;
  }
  // A compositor paints windows from pixmaps of its own and may not look at shapes: it is told
  // through the opacity it honours on top-level windows.
  const unsigned long clear = 0;
  for (const auto& t : state_->taken) {
    XShapeCombineRectangles(d, t.top, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    XChangeProperty(d, t.top, state_->opacity_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&clear), 1);
  }
  c.sync();
  if (state_->damage) state_->wait_for_paint();
}

HiddenFromCapture::~HiddenFromCapture() {
  if (!state_) return;
  auto& c = state_->c;
  if (c) {
    Display* d = c.get();
    for (auto& t : state_->taken) {
      if (t.shaped) XShapeCombineRectangles(d, t.top, ShapeBounding, 0, 0, t.rects, t.count, ShapeSet, t.ordering);
      else XShapeCombineMask(d, t.top, ShapeBounding, 0, 0, None, ShapeSet);
      if (t.rects) XFree(t.rects);
      if (t.opacity) {
        unsigned long value = *t.opacity;
        XChangeProperty(d, t.top, state_->opacity_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
      } else {
        XDeleteProperty(d, t.top, state_->opacity_atom);
      }
    }
    if (state_->damage) XDamageDestroy(d, state_->damage);
    c.sync();
  }
  delete state_;
}

std::size_t HiddenFromCapture::hidden() const { return state_ ? state_->taken.size() : 0; }

}  // namespace velora_platform::x11
