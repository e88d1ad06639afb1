#pragma once
// One whole-program session for the end-to-end suites: a private session bus and X server (with
// openbox and xcompmgr when asked), the fake backend in this process, an isolated HOME with an
// unlocked keyring, the program launched by WebKitWebDriver, and screenshots kept in the suite's
// artifact folder. The program's own process is found by this suite's HOME: suites run at the same
// time with the same executable, so "the newest velora" may be another suite's.
//
// Restarts keep the bus, the X server, the desktop, HOME and the backend; only the program and
// its WebDriver session are replaced.

#include <dirent.h>
#include <signal.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_backend/fake_backend.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

namespace velora_testing {

using namespace std::chrono_literals;

struct AppOptions {
  // The artifact folder's name (test-artifacts/<suite>/).
  std::string suite;
  bool window_manager = false;  // openbox: urgency, keep-above, focus
  bool compositor = false;      // xcompmgr: transparent windows (needs the window manager)
  bool backend = true;          // the fake backend in this process, VELORA_BACKEND_URL pointed at it
  bool keyring = true;          // an unlocked login keyring, so a sign-in is stored
  // Tools the suite drives besides the usual ones; a missing one is a reason to skip.
  std::vector<std::string> tools;
  // The desktop's language ("ru", "en"; LANGUAGE and LANG), which the interface follows until the
  // user picks one; empty: as the test runs.
  std::string language;
};

// A decoded PNG with the measures the suites check screens with.
class Picture {
 public:
  explicit Picture(const std::filesystem::path& png) : pix_(gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {}
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() {
    if (pix_) g_object_unref(pix_);
  }
  bool ok() const { return pix_ != nullptr; }
  int width() const { return pix_ ? gdk_pixbuf_get_width(pix_) : 0; }
  int height() const { return pix_ ? gdk_pixbuf_get_height(pix_) : 0; }

  // Standard deviation of the grey level over a rectangle (the whole picture by default): 0 for
  // a blank or one-colour area.
  double spread(int x = 0, int y = 0, int w = -1, int h = -1) const {
    double sum = 0, sq = 0;
    long count = 0;
    each(x, y, w, h, [&](double grey) {
      sum += grey;
      sq += grey * grey;
      ++count;
    });
    if (count == 0) return 0;
    const double mean = sum / count;
    return std::sqrt(std::max(0.0, sq / count - mean * mean));
  }
  double mean(int x = 0, int y = 0, int w = -1, int h = -1) const {
    double sum = 0;
    long count = 0;
    each(x, y, w, h, [&](double grey) {
      sum += grey;
      ++count;
    });
    return count ? sum / count : 0;
  }
  // How many colours a grid of every step-th pixel holds.
  std::size_t colours(int step = 4) const {
    std::set<std::uint32_t> seen;
    for (int y = 0; y < height(); y += step) {
      for (int x = 0; x < width(); x += step) {
        auto [r, g, b] = at(x, y);
        seen.insert(static_cast<std::uint32_t>((r << 16) | (g << 8) | b));
      }
    }
    return seen.size();
  }
  // The pixel's {r, g, b}.
  std::array<int, 3> at(int x, int y) const {
    if (!pix_ || x < 0 || y < 0 || x >= width() || y >= height()) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_read_pixels(pix_) + y * gdk_pixbuf_get_rowstride(pix_) + x * gdk_pixbuf_get_n_channels(pix_);
    return {p[0], p[1], p[2]};
  }

 private:
  template <class F>
  void each(int x, int y, int w, int h, F&& f) const {
    if (!pix_) return;
    const int W = width(), H = height();
    if (w < 0) w = W - x;
    if (h < 0) h = H - y;
    const int x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(W, x + w), y1 = std::min(H, y + h);
    const int n = gdk_pixbuf_get_n_channels(pix_), stride = gdk_pixbuf_get_rowstride(pix_);
    const guchar* px = gdk_pixbuf_read_pixels(pix_);
    for (int j = y0; j < y1; ++j) {
      for (int i = x0; i < x1; ++i) {
        const guchar* p = px + j * stride + i * n;
        f((p[0] + p[1] + p[2]) / 3.0);
      }
    }
  }
  GdkPixbuf* pix_ = nullptr;
};

class AppSession {
 public:
  using json = nlohmann::json;
  static constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

  explicit AppSession(AppOptions o) : opt_(std::move(o)) {
    home_ = std::make_unique<TempHome>();
    if (!opt_.language.empty()) {
      ::setenv("LANGUAGE", opt_.language.c_str(), 1);
      ::setenv("LANG", opt_.language == "ru" ? "ru_RU.UTF-8" : "en_US.UTF-8", 1);
    }
    if (opt_.backend) {
      backend_ = std::make_unique<FakeBackend>();
      ::setenv("VELORA_BACKEND_URL", backend_->base_url().c_str(), 1);
    }
  }
  ~AppSession() {
    if (plain_ > 0) shell_driver::stop(plain_);
    if (driver_) driver_->end_session();
    // An exit signal the program got, with its sender, goes to the test's output: a program gone
    // in the middle of a test is otherwise seen only as a WebDriver session that is no more.
    {
      std::istringstream trace(native_trace());
      for (std::string line; std::getline(trace, line);) {
        if (line.find("-- app: сигнал ") != std::string::npos) std::fprintf(stderr, "program trace: %s\n", line.c_str());
      }
    }
    // The program's own trace beside the screenshots: what a failed run on CI left behind.
    std::error_code ec;
    std::filesystem::copy_file(data_root() / "logs" / "native-trace.log", artifacts() / "native-trace.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    desktop_.clear();
    driver_.reset();
    if (own_bus_) g_object_unref(own_bus_);
    backend_.reset();
    if (opt_.backend) ::unsetenv("VELORA_BACKEND_URL");
    if (!opt_.language.empty()) ::unsetenv("LANGUAGE");
    home_.reset();
  }
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  static bool missing_tool(const std::string& why) { return why.find("not installed") != std::string::npos; }

  // Starts the peers once, then (again) the program: "" when its main page is up, else why not.
  std::string start(const std::vector<std::string>& args = {}, bool wait_page = true) {
    if (!peers_) {
      if (auto why = start_peers(); !why.empty()) return why;
      peers_ = true;
    } else {
      stop_program();
    }
    if (auto why = driver_->start_session(executable(), args); !why.empty()) return why;
    if (wait_page && !driver_->wait_page(60s)) return "the main page did not load";
    return {};
  }

  // start(), then waits for a signed-in workspace past the boot curtain: "" when it is there, else
  // why not (a missing tool's reason comes back as start() gives it, for GTEST_SKIP).
  std::string start_signed_in(const std::vector<std::string>& args = {}) {
    if (auto why = start(args); !why.empty()) return why;
    if (!wait_js("document.querySelector('.desktop-shell') && window.__VELORA_MAIN_E2E__ && "
                 "window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'",
                 30s))
      return "the workspace did not sign in: " + text_content("body");
    if (!wait_js("!document.querySelector('.boot-curtain')")) return "the boot curtain stayed";
    return "";
  }

  // Chooses the title bar's menu item titled `label` (its shortcut aside); the menu button may still
  // be settling after sign-in, so the menu is opened again until it holds the item.
  bool choose_from_menu(const std::string& label) const {
    if (!wait_js("document.querySelector('.titlebar-menu .titlebar-button')")) return false;
    return shell_driver::Driver::wait_for(
        [&] {
          if (!js("return !!document.querySelector('.titlebar-menu-list')").get<bool>()) click(".titlebar-menu .titlebar-button");
          return js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')]"
                    ".find(e => (e.querySelector('.menu-item-title') || e).textContent.trim() === " + json(label).dump() +
                    "); if (!b) return false; b.click(); return true;") == true;
        },
        20s);
  }

  // Opens a record section from the title bar's menu by its item's label and waits for its frame.
  bool open_section(const std::string& label, const std::string& section) const {
    return choose_from_menu(label) && wait_js("document.querySelector('.section-frame[data-section=" + section + "]')");
  }

  // Starts the peers once, then (again) the program as the desktop would, without WebDriver (which
  // shows the window it drives): "" when it was launched, else why not.
  std::string start_plain(const std::vector<std::string>& args = {}) {
    if (!peers_) {
      if (auto why = start_peers(); !why.empty()) return why;
      peers_ = true;
    } else {
      stop_program();
    }
    std::vector<std::string> argv = {executable()};
    argv.insert(argv.end(), args.begin(), args.end());
    plain_ = shell_driver::spawn(argv);
    return plain_ > 0 ? "" : "the program did not start";
  }
  // The program start_plain launched has not ended.
  bool plain_running() {
    if (plain_ <= 0) return false;
    if (::waitpid(plain_, nullptr, WNOHANG) != plain_) return true;
    plain_ = -1;
    return false;
  }

  // Ends the program (its WebDriver session first, then whatever of it is left).
  void stop_program() {
    if (plain_ > 0) shell_driver::stop(plain_);
    if (!driver_) return;
    driver_->end_session();
    const pid_t pid = program_pid();
    if (pid > 0 && !process_ends_within(pid, 10s)) ::kill(pid, SIGKILL);
  }

  shell_driver::Driver& driver() const { return *driver_; }
  FakeBackend& backend() const { return *backend_; }
  const std::filesystem::path& home() const { return home_->path(); }
  std::filesystem::path data_root() const { return home_->data_root(); }

  // The program's main process: this build's executable running with this session's HOME.
  pid_t program_pid() const {
    std::error_code ec;
    const auto exe = std::filesystem::canonical(executable(), ec);
    const std::string own_home = "HOME=" + home_->path().string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(proc)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (std::filesystem::read_symlink("/proc/" + name + "/exe", link_ec) != exe || link_ec) continue;
      std::ifstream environ("/proc/" + name + "/environ", std::ios::binary);
      for (std::string entry; std::getline(environ, entry, '\0');) {
        if (entry == own_home) {
          found = static_cast<pid_t>(std::stol(name));
          break;
        }
      }
      if (found > 0) break;
    }
    ::closedir(proc);
    return found;
  }

  // The program's own trace (every run of this HOME so far).
  std::string native_trace() const {
    std::ifstream in(data_root() / "logs" / "native-trace.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Whether the running program (not an earlier run of this HOME) traced a line holding `text`.
  bool traced(const std::string& text) const {
    const pid_t pid = program_pid();
    if (pid <= 0) return false;
    const std::string own = "pid=" + std::to_string(pid) + " ";
    std::istringstream log(native_trace());
    for (std::string line; std::getline(log, line);) {
      if (line.find(own) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // ---- the page ----------------------------------------------------------------------------------

  // One IPC call as the current page would make it (ids from 4e12: see Driver::wait_page).
  json ipc(const std::string& cmd, const json& args = json::object(),
           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return driver_->ipc({{"id", next_id_++}, {"cmd", cmd}, {"args", args}}, limit);
  }
  json js(const std::string& code) const { return driver_->script(code); }
  json js_async(const std::string& code) const { return driver_->script(code, true); }
  bool wait_js(const std::string& condition, std::chrono::milliseconds limit = 20s) const {
    return shell_driver::Driver::wait_for([&] { return js("return !!(" + condition + ")") == true; }, limit);
  }
  std::string text(const std::string& css = "body") const {
    auto v = js("const e = document.querySelector(" + json(css).dump() + "); return e ? e.innerText : null");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // All text under the first match, hidden parts included ("" without a match).
  std::string text_content(const std::string& css) const {
    auto v = js("const e = document.querySelector(" + json(css).dump() + "); return e ? e.textContent : null");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The WebDriver element id of the first match of a CSS selector (or of an XPath starting with
  // "/"), or "".
  std::string element(const std::string& selector) const {
    const bool xpath = selector.starts_with("/");
    auto found = driver_->webdriver("POST", "/element", {{"using", xpath ? "xpath" : "css selector"}, {"value", selector}});
    return found.is_object() && found.contains(kElement) ? found[kElement].get<std::string>() : "";
  }
  // A real click and real typing through WebDriver, so the page's own handlers run; false when the
  // element is missing or the driver refused. Keys: kEnter, kControl … kNull (W3C key codes).
  bool click(const std::string& selector) const {
    auto id = element(selector);
    return !id.empty() && driver_->webdriver("POST", "/element/" + id + "/click").is_null();
  }
  // Clicks `selector` until `shown` (a script condition) holds, clicking again only while it does
  // not: a click on a button that moves or is drawn anew is lost on a loaded machine. Only for
  // buttons a second press of which cannot undo the first.
  bool press_until(const std::string& selector, const std::string& shown,
                   std::chrono::milliseconds limit = 20s) const {
    return shell_driver::Driver::wait_for(
        [&] {
          if (js("return !!(" + shown + ")") == true) return true;
          click(selector);
          return wait_js(shown, 3s);
        },
        limit);
  }
  bool type(const std::string& selector, const std::string& text) const {
    auto id = element(selector);
    return !id.empty() && driver_->webdriver("POST", "/element/" + id + "/value", {{"text", text}}).is_null();
  }
  static constexpr const char* kNull = "\uE000";
  static constexpr const char* kEnter = "\uE007";
  static constexpr const char* kControl = "\uE009";
  // A right click on the element's centre (WebDriver pointer actions).
  bool context_click(const std::string& selector) const {
    return pointer(selector, {{{"type", "pointerDown"}, {"button", 2}}, {{"type", "pointerUp"}, {"button", 2}}}, true);
  }
  // The pointer moved onto the element's centre, as a person hovers it; it stays there until it is
  // moved again.
  bool hover(const std::string& selector) const { return pointer(selector, json::array(), false); }

  // Switches WebDriver to the window whose page is `page` ("index.html", "panel.html", …); false
  // when none is.
  bool switch_to_page(const std::string& page) const {
    auto handles = driver_->webdriver("GET", "/window/handles");
    if (!handles.is_array()) return false;
    for (const auto& h : handles) {
      driver_->webdriver("POST", "/window", {{"handle", h}});
      auto url = driver_->webdriver("GET", "/url");
      if (url.is_string() && url.get<std::string>().ends_with("/" + page)) return true;
    }
    return false;
  }

  // ---- the screen --------------------------------------------------------------------------------

  std::filesystem::path artifacts() const {
    std::filesystem::path base;
    if (const char* dir = std::getenv("VELORA_E2E_ARTIFACTS"); dir && *dir) base = dir;
#ifdef VELORA_BINARY_DIR
    else base = std::filesystem::path(VELORA_BINARY_DIR) / "test-artifacts";
#else
    else base = std::filesystem::temp_directory_path() / "velora-test-artifacts";
#endif
    auto dir = base / opt_.suite;
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Waits until the current page has drawn two more frames (at most a second: a hidden window
  // draws none), so a screenshot shows what its DOM holds even on a loaded machine.
  void settle() const {
    js_async("const done = arguments[arguments.length - 1]; setTimeout(() => done(0), 1000);"
             "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
  }

  // The current page as WebDriver draws it (transparent areas come out black), kept as <name>.png.
  std::filesystem::path page_shot(const std::string& name) const {
    auto path = artifacts() / (name + ".png");
    // A window hidden meanwhile never answers: give up on it after a while.
    auto shot = driver_->screenshot(20);
    if (!shot.is_string()) return {};
    gsize len = 0;
    guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &len);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(len));
    g_free(png);
    return path;
  }
  // The whole X screen as a person sees it, kept as <name>.png.
  std::filesystem::path screen_shot(const std::string& name) const {
    auto path = artifacts() / (name + ".png");
    if (!run_ok({"import", "-window", "root", path.string()})) return {};
    return path;
  }

  // The whole screen once the page has drawn, kept as <name>.png: "" when it shows something,
  // else what is wrong with it.
  std::string screen_check(const std::string& name) const {
    settle();
    // On a busy machine the window can reach the screen later than the page draws its frames, and
    // later still than this pause: the screen is taken again while it shows no window yet.
    std::this_thread::sleep_for(600ms);
    std::filesystem::path path;
    const bool drawn = shell_driver::Driver::wait_for(
        [&] {
          path = screen_shot(name);
          return !path.empty() && Picture(path).spread() > 8.0;
        },
        5s);
    if (path.empty()) return "import failed for " + name;
    if (!drawn) return name + " looks uniform";
    return "";
  }

  // ---- the desktop -------------------------------------------------------------------------------

  // Gives the program's window `width` × `height` and waits until the page is that wide. On a loaded
  // machine the window manager can drop a request that comes while it is still busy with the
  // window, so the request is made again while the page has not seen it; a second one of the same
  // size changes nothing.
  bool resize_window(int width, int height, std::chrono::milliseconds limit = 30s) const {
    const std::string wide = fmt::format("window.innerWidth === {}", width);
    return shell_driver::Driver::wait_for(
        [&] {
          const auto window = window_id("VELORA");
          if (window.empty()) return false;
          run_ok({"xdotool", "windowsize", "--sync", window, fmt::format("{}", width), fmt::format("{}", height)});
          return wait_js(wide, 3s);
        },
        limit);
  }

  // The X window id (0x…) of the program's visible top-level titled `title`, or "".
  // xdotool's search ignores case, and GTK names the program's tooltips and popups after the
  // program ("velora"), so each match's own name is compared as it is written.
  static std::string window_id(const std::string& title) {
    auto out = run_output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!out) return {};
    std::istringstream ids(*out);
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      auto name = run_output({"xdotool", "getwindowname", id});
      if (!name || name->substr(0, name->find('\n')) != title) continue;
      std::ostringstream hex;
      hex << "0x" << std::hex << std::stoul(id);
      return hex.str();
    }
    return {};
  }

 private:
  static std::string executable() {
#ifdef VELORA_EXECUTABLE
    return VELORA_EXECUTABLE;
#else
    return "velora";
#endif
  }

  // The pointer moved onto the element's centre, then `then` (WebDriver pointer actions); with
  // `release` the actions' state is let go afterwards.
  bool pointer(const std::string& selector, const json& then, bool release) const {
    auto id = element(selector);
    if (id.empty()) return false;
    json steps = json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElement, id}}}, {"x", 0}, {"y", 0}}});
    for (const auto& step : then) steps.push_back(step);
    json actions = {{"actions", {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}}};
    auto r = driver_->webdriver("POST", "/actions", actions);
    if (release) driver_->webdriver("DELETE", "/actions");
    return r.is_null();
  }

  std::string start_peers() {
    std::vector<std::string> tools = opt_.tools;
    if (opt_.window_manager) tools.insert(tools.end(), {"openbox", "xprop", "xwininfo"});
    if (opt_.compositor) tools.push_back("xcompmgr");
    for (const auto& tool : tools) {
      if (!shell_driver::on_path(tool.c_str())) return tool + " is not installed";
    }
    driver_ = std::make_unique<shell_driver::Driver>();
    if (auto why = driver_->start_peers(); !why.empty()) return why;
    // The suite's own process talks to this bus too (settings read by the libraries it links, the
    // keyring), and by default a process ends itself with SIGTERM when its bus goes away. The bus
    // ends with this session, while the suite goes on.
    // The connection is shared by the whole process only while somebody holds it: this session does.
    if (own_bus_) g_object_unref(own_bus_);
    own_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (own_bus_) g_dbus_connection_set_exit_on_close(own_bus_, FALSE);
    if (opt_.window_manager) {
      desktop_.emplace_back(std::vector<std::string>{"openbox", "--sm-disable"}, false);
      if (!wait_for_window_manager()) return "openbox did not start";
      if (opt_.compositor) {
        desktop_.emplace_back(std::vector<std::string>{"xcompmgr", "-n"}, false);
        std::this_thread::sleep_for(300ms);
      }
    }
    if (opt_.keyring) {
      if (auto why = shell_driver::start_keyring(home_->path()); !why.empty()) return why;
    }
    return {};
  }

 public:
  // Stops the compositor (a desktop without one); the window manager stays.
  void stop_compositor() {
    if (opt_.compositor && desktop_.size() > 1) desktop_.back().stop();
  }
  // Starts it again after stop_compositor; the program learns of it on its own time. One still
  // running is stopped first: a second compositor beside it finds the screen taken and gives up.
  void restart_compositor() {
    if (!opt_.compositor || desktop_.size() < 2) return;
    desktop_.back().stop();
    desktop_.back() = Child(std::vector<std::string>{"xcompmgr", "-n"}, false);
  }

 private:
  AppOptions opt_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<shell_driver::Driver> driver_;
  GDBusConnection* own_bus_ = nullptr;
  std::vector<Child> desktop_;
  bool peers_ = false;
  pid_t plain_ = -1;
  double next_id_ = 4.5e12;
};

}  // namespace velora_testing
