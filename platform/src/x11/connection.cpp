#include "x11/connection.hpp"

#include <X11/Xatom.h>

#include <mutex>

namespace velora_platform::x11::internal {

namespace {

// Xlib has one error handler per process. Ours records errors of the connection the calling
// thread is working on and hands every other error (the window shell's own connection) to the
// handler that was installed before, so neither side ends the process on a vanished window.
thread_local Display* t_display = nullptr;
thread_local int t_error = 0;

std::mutex g_handler_mutex;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  if (d == t_display) {
    if (t_error == 0) t_error = e->error_code;
    return 0;
  }
  XErrorHandler prev;
  {
    std::lock_guard lock(g_handler_mutex);
    prev = g_previous;
  }
  return prev ? prev(d, e) : 0;
}

void install_handler() {
  std::lock_guard lock(g_handler_mutex);
  XErrorHandler old = XSetErrorHandler(on_x_error);
  if (old != on_x_error) g_previous = old;
}

}  // namespace

Connection::Connection() {
  install_handler();
  display_ = XOpenDisplay(nullptr);
  outer_ = t_display;
  if (display_) {
    t_display = display_;
    t_error = 0;
  }
}

Connection::~Connection() {
  if (!display_) return;
  XSync(display_, False);
  XCloseDisplay(display_);
  t_display = outer_;
  t_error = 0;
}

int Connection::sync() {
  XSync(display_, False);
  return take_error();
}

int Connection::take_error() {
  int e = t_error;
  t_error = 0;
  return e;
}

Atom Connection::atom(const char* name) const { return XInternAtom(display_, name, False); }

namespace {

struct Raw {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Raw() {
    if (data) XFree(data);
  }
};

bool read_raw(Connection& c, Window w, Atom property, Atom type, Raw& raw) {
  unsigned long after = 0;
  int rc = XGetWindowProperty(c.get(), w, property, 0, 1 << 24, False, type, &raw.type, &raw.format, &raw.count,
                              &after, &raw.data);
  if (c.take_error() != 0 || rc != Success || raw.type == None || !raw.data) return false;
  return type == AnyPropertyType || raw.type == type;
}

}  // namespace

std::optional<std::vector<unsigned long>> long_property(Connection& c, Window w, Atom property, Atom type) {
  Raw raw;
  if (!read_raw(c, w, property, type, raw) || raw.format != 32) return std::nullopt;
  // Format-32 data arrives as an array of C longs whatever the width of long.
  auto* p = reinterpret_cast<unsigned long*>(raw.data);
  return std::vector<unsigned long>(p, p + raw.count);
}

std::optional<std::string> byte_property(Connection& c, Window w, Atom property, Atom type) {
  Raw raw;
  if (!read_raw(c, w, property, type, raw) || raw.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<char*>(raw.data), raw.count);
}

std::optional<Window> top_level(Connection& c, Window w) {
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!c.answered(XQueryTree(c.get(), w, &root, &parent, &children, &n))) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return std::nullopt;
}

std::optional<Window> wm_check(Connection& c) {
  Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
  auto on_root = long_property(c, c.root(), check, XA_WINDOW);
  if (!on_root || on_root->empty() || (*on_root)[0] == None) return std::nullopt;
  Window w = (*on_root)[0];
  auto on_child = long_property(c, w, check, XA_WINDOW);
  if (!on_child || on_child->empty() || (*on_child)[0] != w) return std::nullopt;
  return w;
}

}  // namespace velora_platform::x11::internal
