#pragma once
// One display connection for one call, with X protocol errors caught instead of ending the
// process. Internal to the X11 layer.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora_platform::x11::internal {

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int screen() const { return DefaultScreen(display_); }

  // Waits for the server to handle everything sent so far; answers the first X error code that
  // arrived since the last call (0 for none) and forgets it.
  int sync();
  // The error recorded so far without a round trip, forgotten.
  int take_error();
  // Whether a request that waits for its reply succeeded: its status, and no error recorded. The
  // error is taken either way, so a failed request's error is never read later as another's.
  bool answered(int status) {
    const int error = take_error();
    return status != 0 && error == 0;
  }

  Atom atom(const char* name) const;

 private:
  Display* display_ = nullptr;
  Display* outer_ = nullptr;  // the connection this thread had open before, if any
};

// Property readers; nothing when the property is missing or the window is gone.
std::optional<std::vector<unsigned long>> long_property(Connection& c, Window w, Atom property, Atom type);
std::optional<std::string> byte_property(Connection& c, Window w, Atom property, Atom type);

// The window's ancestor that is a child of the root (the window manager's frame, or itself).
std::optional<Window> top_level(Connection& c, Window w);

// The window manager's check window when an EWMH window manager runs.
std::optional<Window> wm_check(Connection& c);

}  // namespace velora_platform::x11::internal
