// x-probe [--title T] [--class C] [--geometry WxH+X+Y] [--color RRGGBB]
//
// Opens one window filled with a colour and logs, one JSON object a line on standard output:
//   {"type":"ready","window":ID}                               after the window is mapped
//   {"type":"motion","x":..,"y":..}                            root coordinates
//   {"type":"press"|"release","button":N,"x":..,"y":..}
//   {"type":"key","keysym":N,"text":"…"}                       key presses, text in UTF-8
// Commands on standard input, one a line:
//   recreate          destroy the window and open a new one with the same title and class
//   paint RRGGBB      fill with another colour
//   static            clicks change nothing (the default)
//   toggle-on-click   every click swaps the colour with its inverse
//   quit

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Display* dpy;
Window win;
std::string title = "x-probe", klass = "XProbe";
int gx = 100, gy = 100;
unsigned gw = 200, gh = 150;
unsigned long color = 0x3366cc;
bool toggle = false;

std::string utf8(unsigned long cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string text_of(KeySym sym) {
  if (sym == XK_Return) return "\n";
  if (sym == XK_Tab) return "\t";
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return utf8(sym);
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) return utf8(sym - 0x01000000);
  return "";
}

void paint() {
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, color);
  XFillRectangle(dpy, win, gc, 0, 0, 4096, 4096);
  XFreeGC(dpy, gc);
  XFlush(dpy);
}

void open_window() {
  XSetWindowAttributes a{};
  a.background_pixel = color;
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                 StructureNotifyMask;
  win = XCreateWindow(dpy, DefaultRootWindow(dpy), gx, gy, gw, gh, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel | CWEventMask, &a);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = gx;
  hints.y = gy;
  hints.width = static_cast<int>(gw);
  hints.height = static_cast<int>(gh);
  XSetWMNormalHints(dpy, win, &hints);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  std::string cls = std::string("x-probe") + '\0' + klass + '\0';  // instance, class
  XChangeProperty(dpy, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
  long pid = getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, win);
  XSync(dpy, False);
  std::printf("{\"type\":\"ready\",\"window\":%lu}\n", win);
  std::fflush(stdout);
}

bool command(const std::string& line) {
  if (line == "quit") return false;
  if (line == "recreate") {
    XDestroyWindow(dpy, win);
    XSync(dpy, False);
    open_window();
  } else if (line.rfind("paint ", 0) == 0) {
    color = std::strtoul(line.c_str() + 6, nullptr, 16);
    paint();
  } else if (line == "static") {
    toggle = false;
  } else if (line == "toggle-on-click") {
    toggle = true;
  }
  std::printf("{\"type\":\"ack\",\"command\":%s}\n", json_text(line).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--title") title = v;
    else if (k == "--class") klass = v;
    else if (k == "--color") color = std::strtoul(v.c_str(), nullptr, 16);
    else if (k == "--geometry") std::sscanf(v.c_str(), "%ux%u+%d+%d", &gw, &gh, &gx, &gy);
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  open_window();
  std::string pending;
  for (;;) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      switch (e.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          break;
        case Expose:
          if (e.xexpose.count == 0) paint();
          break;
        case MotionNotify:
          std::printf("{\"type\":\"motion\",\"x\":%d,\"y\":%d}\n", e.xmotion.x_root, e.xmotion.y_root);
          break;
        case ButtonPress:
        case ButtonRelease:
          std::printf("{\"type\":\"%s\",\"button\":%u,\"x\":%d,\"y\":%d}\n",
                      e.type == ButtonPress ? "press" : "release", e.xbutton.button, e.xbutton.x_root,
                      e.xbutton.y_root);
          if (e.type == ButtonPress && toggle && e.xbutton.button <= 3) {
            color ^= 0xFFFFFF;
            paint();
          }
          break;
        case KeyPress: {
          char buf[32];
          KeySym sym = NoSymbol;
          XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          std::printf("{\"type\":\"key\",\"keysym\":%lu,\"keycode\":%u,\"state\":%u,\"text\":%s}\n", sym,
                      e.xkey.keycode, e.xkey.state, json_text(text_of(sym)).c_str());
          break;
        }
        default:
          break;
      }
      std::fflush(stdout);
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, 200) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!command(line)) {
          XCloseDisplay(dpy);
          return 0;
        }
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
