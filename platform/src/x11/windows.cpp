// The window list, focusing and monitors.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "velora_platform/x11.hpp"
#include "x11/connection.hpp"

namespace velora_platform::x11 {

using internal::Connection;

namespace {

constexpr const char* kNoList = "Не удалось получить список окон";

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::string process_name(std::int32_t pid) {
  if (pid <= 0) return {};
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// WM_NAME in whatever encoding the client chose: Latin-1 STRING, or COMPOUND_TEXT (what
// clients of the old toolkits write for any title outside Latin-1, Cyrillic among them), or
// UTF8_STRING. Xlib's own conversion reads all of them without the process's locale.
std::optional<std::string> legacy_title(Connection& c, Window w) {
  XTextProperty prop{};
  if (!c.answered(XGetTextProperty(c.get(), w, &prop, XA_WM_NAME)) || !prop.value) {
    if (prop.value) XFree(prop.value);
    return std::nullopt;
  }
  std::optional<std::string> out;
  char** list = nullptr;
  int count = 0;
  // A positive answer counts characters replaced by the default string; the rest still reads.
  if (prop.format == 8 && Xutf8TextPropertyToTextList(c.get(), &prop, &list, &count) >= 0 && list) {
    if (count > 0 && list[0]) out = std::string(list[0]);
    XFreeStringList(list);
  } else if (prop.format == 8 && prop.encoding == XA_STRING) {
    out = latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(prop.value), prop.nitems));
  }
  XFree(prop.value);
  c.take_error();
  return out;
}

struct Atoms {
  Atom utf8, net_wm_name, net_wm_pid, wm_state, type, type_desktop, type_dock, type_normal, type_dialog, state,
      state_above, state_hidden;
  explicit Atoms(Connection& c)
      : utf8(c.atom("UTF8_STRING")),
        net_wm_name(c.atom("_NET_WM_NAME")),
        net_wm_pid(c.atom("_NET_WM_PID")),
        wm_state(c.atom("WM_STATE")),
        type(c.atom("_NET_WM_WINDOW_TYPE")),
        type_desktop(c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")),
        type_dock(c.atom("_NET_WM_WINDOW_TYPE_DOCK")),
        type_normal(c.atom("_NET_WM_WINDOW_TYPE_NORMAL")),
        type_dialog(c.atom("_NET_WM_WINDOW_TYPE_DIALOG")),
        state(c.atom("_NET_WM_STATE")),
        state_above(c.atom("_NET_WM_STATE_ABOVE")),
        state_hidden(c.atom("_NET_WM_STATE_HIDDEN")) {}
};

// One window's record; nothing for a window that vanished, a desktop element or a window the
// bare-tree listing should not show.
std::optional<WindowInfo> describe(Connection& c, const Atoms& a, Window w, bool managed) {
  XWindowAttributes attrs;
  if (!c.answered(XGetWindowAttributes(c.get(), w, &attrs))) return std::nullopt;
  if (attrs.c_class == InputOnly) return std::nullopt;

  WindowInfo info;
  info.window_id = static_cast<std::uint32_t>(w);

  auto types = internal::long_property(c, w, a.type, XA_ATOM);
  Atom type = types && !types->empty() ? (*types)[0] : None;
  if (type == a.type_desktop) return std::nullopt;
  auto states = internal::long_property(c, w, a.state, XA_ATOM);
  auto has_state = [&](Atom s) { return states && std::find(states->begin(), states->end(), s) != states->end(); };

  auto cls = internal::byte_property(c, w, XA_WM_CLASS, XA_STRING);
  if (!managed && attrs.map_state != IsViewable && !cls) return std::nullopt;  // toolkit internals

  if (auto pid = internal::long_property(c, w, a.net_wm_pid, XA_CARDINAL); pid && !pid->empty())
    info.pid = static_cast<std::int32_t>((*pid)[0]);
  if (cls) {
    // WM_CLASS holds the instance name, a NUL, the class name, a NUL.
    auto first_nul = cls->find('\0');
    if (first_nul != std::string::npos) {
      std::string klass = cls->substr(first_nul + 1);
      if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      info.app = latin1_to_utf8(klass);
    }
  }
  if (info.app.empty()) info.app = process_name(info.pid);
  if (info.app.empty()) info.app = kUnknownApp;

  if (auto name = internal::byte_property(c, w, a.net_wm_name, a.utf8); name && !name->empty()) {
    info.title = *name;
  } else if (auto legacy = legacy_title(c, w); legacy && !legacy->empty()) {
    info.title = *legacy;
  }

  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &rx, &ry, &child);
  if (c.take_error() != 0) return std::nullopt;
  info.bounds = Rect{static_cast<double>(rx), static_cast<double>(ry), static_cast<double>(attrs.width),
                     static_cast<double>(attrs.height)};
  info.on_screen = attrs.map_state == IsViewable && !has_state(a.state_hidden);

  if (!managed && attrs.override_redirect) {
    info.layer = kLayerPopup;
  } else if (type == a.type_dock) {
    info.layer = kLayerDock;
  } else if (type != None && type != a.type_normal && type != a.type_dialog) {
    info.layer = kLayerPopup;
  } else if (has_state(a.state_above)) {
    info.layer = kLayerAbove;
  } else {
    info.layer = kLayerNormal;
  }
  return info;
}

// Top-level windows, front to back.
std::optional<std::vector<Window>> stacking(Connection& c, bool& managed) {
  managed = false;
  if (internal::wm_check(c)) {
    auto list = internal::long_property(c, c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (list) {
      managed = true;
      std::vector<Window> out(list->rbegin(), list->rend());
      return out;
    }
  }
  // No window manager: the root's children, bottom to top.
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!c.answered(XQueryTree(c.get(), c.root(), &root_ret, &parent, &children, &n))) return std::nullopt;
  std::vector<Window> out(children, children + n);
  if (children) XFree(children);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

namespace {
std::expected<std::vector<WindowInfo>, std::string> listed(bool managed_only) {
  Connection c;
  if (!c) return std::unexpected(kNoList);
  bool managed = false;
  auto order = stacking(c, managed);
  if (!order || (managed_only && !managed)) return std::unexpected(kNoList);
  Atoms atoms(c);
  std::vector<WindowInfo> on, off;
  for (Window w : *order) {
    auto info = describe(c, atoms, w, managed);
    if (!info) continue;
    (info->on_screen ? on : off).push_back(std::move(*info));
  }
  on.insert(on.end(), std::make_move_iterator(off.begin()), std::make_move_iterator(off.end()));
  return on;
}
}  // namespace

std::expected<std::vector<WindowInfo>, std::string> windows() { return listed(false); }
std::expected<std::vector<WindowInfo>, std::string> managed_windows() { return listed(true); }

std::expected<std::optional<WindowInfo>, std::string> active_window() {
  auto list = windows();
  if (!list) return std::unexpected(list.error());
  for (auto& w : *list)
    if (w.on_screen && w.layer == kLayerNormal) return std::optional<WindowInfo>(std::move(w));
  return std::optional<WindowInfo>();
}

Outcome focus(const WindowInfo& window) {
  auto refused = [&] {
    return std::unexpected(fmt::format(
        "X-сервер отказался активировать «{}». Возможно, приложение свёрнуто или завершается", window.app));
  };
  Connection c;
  if (!c) return refused();
  Window w = window.window_id;
  XWindowAttributes attrs;
  if (!c.answered(XGetWindowAttributes(c.get(), w, &attrs))) return refused();
  if (internal::wm_check(c)) {
    // Source 2 (a pager) asks the window manager to obey rather than apply focus-stealing rules;
    // it also restores a minimised window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = 0;
    XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XMapRaised(c.get(), w);
    XSync(c.get(), False);
    XSetInputFocus(c.get(), w, RevertToParent, CurrentTime);
  }
  if (c.sync() != 0) return refused();
  return {};
}

std::expected<std::vector<DisplayInfo>, std::string> displays() {
  Connection c;
  if (!c) return std::unexpected("Не удалось получить список дисплеев (нет связи с X-сервером: проверьте переменную DISPLAY)");
  std::vector<DisplayInfo> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (XRRQueryExtension(c.get(), &ev, &err) && XRRQueryVersion(c.get(), &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(c.get(), c.root(), True, &n);
    if (int e = c.take_error(); e != 0) {
      if (monitors) XRRFreeMonitors(monitors);
      return std::unexpected(fmt::format("Не удалось получить список дисплеев (ошибка X-сервера {})", e));
    }
    bool any_primary = false;
    for (int i = 0; i < n; ++i) {
      const auto& m = monitors[i];
      DisplayInfo d;
      d.index = static_cast<std::uint64_t>(i);
      d.id = static_cast<std::uint32_t>(m.name);
      d.bounds = Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                      static_cast<double>(m.height)};
      d.pixel_width = static_cast<std::uint64_t>(std::max(m.width, 0));
      d.pixel_height = static_cast<std::uint64_t>(std::max(m.height, 0));
      d.main = m.primary != 0;
      any_primary = any_primary || d.main;
      out.push_back(d);
    }
    if (monitors) XRRFreeMonitors(monitors);
    // Without a primary monitor the first one holds the desktop's origin for the user.
    if (!any_primary && !out.empty()) out.front().main = true;
    return out;
  }
  // No RandR 1.5: the whole screen is one display.
  Screen* s = DefaultScreenOfDisplay(c.get());
  DisplayInfo d;
  d.bounds = Rect{0, 0, static_cast<double>(WidthOfScreen(s)), static_cast<double>(HeightOfScreen(s))};
  d.pixel_width = static_cast<std::uint64_t>(WidthOfScreen(s));
  d.pixel_height = static_cast<std::uint64_t>(HeightOfScreen(s));
  d.main = true;
  out.push_back(d);
  return out;
}

}  // namespace velora_platform::x11
