#pragma once
// Drives the real program the way a user would: a private session bus, an X server (Xvfb) and
// WebKitWebDriver, which starts the program with automation allowed (VELORA_E2E) and talks to its
// main window. Used by the end-to-end suite and the shell benchmarks.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "velora_testing/ports.hpp"
#include "velora_testing/x_session.hpp"

extern char** environ;

namespace velora_testing::shell_driver {

using nlohmann::json;
using namespace std::chrono_literals;

inline bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

inline pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  return pid;
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Waits for a child; nullopt when it ran past the limit.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out += c;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return out;
}

// The peers and one WebDriver session on the program. The caller owns HOME (a TempHome).
class Driver {
 public:
  // Empty when everything started; otherwise why not (a missing tool is a reason to skip).
  std::string start(const std::string& executable, const std::vector<std::string>& args = {}) {
    if (auto e = start_peers(); !e.empty()) return e;
    return start_session(executable, args);
  }

  // The session bus and the X server only (DISPLAY and DBUS_SESSION_BUS_ADDRESS are set).
  std::string start_peers() {
    for (const char* tool : {"Xvfb", "WebKitWebDriver", "dbus-daemon"}) {
      if (!on_path(tool)) return std::string(tool) + " is not installed";
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("VELORA_E2E", "1", 1);
    // The suites' microphone is WebKit's mock one (a tone), unless a test has set "0" to meet the
    // machine as it is, with no microphone.
    ::setenv("VELORA_E2E_MOCK_MICROPHONE", "1", 0);
    // The web process sandbox needs namespaces a CI container does not give (test runs only).
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, p[1]);
    ::close(p[1]);
    std::string address = read_line(p[0], 10s);
    ::close(p[0]);
    if (address.empty()) return "no session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (::pipe(p) != 0) return "pipe failed";
    // -noreset: without it the server resets whenever its last client leaves, and a peer that
    // connects meanwhile (openbox while xprop polls for it) is turned away.
    xvfb_ = spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, p[1]);
    ::close(p[1]);
    std::string display = read_line(p[0], 20s);
    ::close(p[0]);
    if (display.empty()) return "Xvfb did not start";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return {};
  }

  // A window manager (openbox) on the X server, and a compositor (xcompmgr -n) when asked: what
  // keep-above, frame extents and transparent windows need to behave as on a user's desktop.
  std::string start_desktop(bool compositor) {
    for (const char* tool : {"openbox", "xcompmgr"}) {
      if (!on_path(tool)) return std::string(tool) + " is not installed";
    }
    wm_ = spawn({"openbox", "--sm-disable"});
    if (!wait_for_window_manager()) return "openbox did not start";
    if (compositor) {
      compositor_ = spawn({"xcompmgr", "-n"});
      std::this_thread::sleep_for(300ms);
    }
    return {};
  }

  void stop_compositor() { stop(compositor_); }

  std::string start_session(const std::string& executable, const std::vector<std::string>& args = {}) {
    // A driver that finds its port taken ends at once, and the /status, the session and every
    // command would then go to the driver of the suite that took it: two suites driving one program,
    // both stuck. Ours is ready when it holds the listening socket itself.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      stop(driver_);
      port_ = free_port();
      driver_ = spawn({"WebKitWebDriver", fmt::format("--port={}", port_)});
      if (driver_ <= 0) return "WebDriver did not start";
      bool ended = false;
      wait_for([&] {
        listening = listens_on(driver_, static_cast<std::uint16_t>(port_));
        ended = !listening && ::waitpid(driver_, nullptr, WNOHANG) == driver_;
        return listening || ended;
      }, 20s);
      if (ended) driver_ = -1;
    }
    if (!listening) return "WebDriver did not listen on its port";
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(90, 0);
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", executable}, {"args", args}}}}}}}};
    launched_at_ms_ = std::chrono::duration<double, std::milli>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = cli.Post("/session", caps.dump(), "application/json");
    if (!r) return "WebDriver did not answer";
    if (r->status != 200) return "WebDriver refused the session: " + r->body;
    session_ = json::parse(r->body)["value"]["sessionId"].get<std::string>();
    // Asynchronous scripts end by their own limits (ipc's below); the driver's default of 30 s
    // would cut a stretched one short.
    webdriver("POST", "/timeouts", {{"script", 600000}});
    return {};
  }

  // Ends the WebDriver session and the program it launched; the bus, the X server and the desktop
  // stay, so the next start_session is a restart of the program alone.
  void end_session() {
    if (!session_.empty()) {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(20, 0);
      cli.Delete("/session/" + session_);
      session_.clear();
    }
    stop(driver_);
  }

  ~Driver() {
    end_session();
    stop(compositor_);
    stop(wm_);
    stop(xvfb_);
    stop(dbus_);
  }

  json webdriver(const std::string& method, const std::string& path, const json& body = json::object(),
                 int timeout_seconds = 120) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(timeout_seconds, 0);
    std::string url = "/session/" + session_ + path;
    auto r = method == "GET"      ? cli.Get(url)
             : method == "DELETE" ? cli.Delete(url)
                                  : cli.Post(url, body.dump(), "application/json");
    if (!r) return json{{"error", "no answer"}};
    auto doc = json::parse(r->body, nullptr, false);
    if (doc.is_discarded()) return json{{"error", r->body}};
    return doc["value"];
  }

  json script(const std::string& js, bool async = false) const {
    return webdriver("POST", async ? "/execute/async" : "/execute/sync", {{"script", js}, {"args", json::array()}});
  }

  // WebDriver's screenshot of the page (base64 PNG text; an error record when none came). Our
  // windows are drawn without compositing on a machine without a GPU, and then WebKit takes the
  // screenshot at the page's next paint: a still page would never answer. A dot of 1 px at 1 %
  // opacity in the top left corner changes at every frame for about two seconds, then goes.
  json screenshot(int timeout_seconds = 120) const {
    script(R"JS(
      const dot = document.createElement('div');
      dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;background:#000;opacity:0.01';
      document.documentElement.appendChild(dot);
      let frames = 0;
      const tick = () => {
        if (++frames > 120) return dot.remove();
        dot.style.opacity = frames % 2 ? '0.02' : '0.01';
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return 1;
    )JS");
    return webdriver("GET", "/screenshot", json::object(), timeout_seconds);
  }

  // Waits for the main page and installs a recorder of answers with ids >= 4e12 and of events,
  // which passes everything on to the page's own IPC receiver. The page numbers its own calls from a
  // random start below 2^40 (about 1.1e12), so tests number theirs from 4e12: the two never meet and
  // the page's own calls keep getting their answers.
  bool wait_page(std::chrono::milliseconds limit) const {
    if (!wait_for([&] { return webdriver("GET", "/url") == "velora-app://localhost/index.html"; }, limit)) return false;
    if (!wait_for([&] { return script("return typeof window.__VELORA_IPC__") == "object"; }, limit)) return false;
    script(R"JS(
      const ipc = window.__VELORA_IPC__;
      const T = window.__E2E__ = {answers: {}, events: []};
      const resolve = ipc.resolve, event = ipc.event;
      ipc.resolve = function (id, ok, value) {
        if (id >= 4e12) { T.answers[id] = {ok: ok, value: value}; return; }
        return resolve.call(this, id, ok, value);
      };
      ipc.event = function (name, payload) {
        T.events.push({name: name, payload: payload});
        return event.call(this, name, payload);
      };
    )JS");
    return true;
  }

  // Posts one message as the page's own IPC client would and waits for its answer (the limit is
  // stretched as every wait is).
  json ipc(const json& message, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    std::string js = R"JS(
      const done = arguments[arguments.length - 1];
      const limit = )JS" + std::to_string(scaled(limit).count()) + R"JS(;
      const msg = )JS" + message.dump() + R"JS(;
      const T = window.__E2E__;
      window.webkit.messageHandlers.velora.postMessage(msg);
      const started = Date.now();
      const poll = setInterval(() => {
        const a = T.answers[msg.id];
        if (a || Date.now() - started > limit) { clearInterval(poll); done(a || {timeout: true}); }
      }, 10);
    )JS";
    return script(js, true);
  }

  // Every wait is for a condition and ends as soon as it holds, so its limit only matters when
  // the program is slow or broken. The limits in the suites are what a quiet desktop needs; a
  // loaded CI machine (or 2 cores) needs several times that, so they are stretched
  // (VELORA_WAIT_SCALE, 3 by default).
  static std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    static const double scale = [] {
      const char* env = std::getenv("VELORA_WAIT_SCALE");
      double v = env ? std::atof(env) : 3.0;
      return v >= 1.0 ? v : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * scale));
  }

  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // Wall-clock time (ms since the epoch) just before the session asked WebDriver to launch the program.
  double launched_at_ms() const { return launched_at_ms_; }

 private:
  pid_t dbus_ = -1, xvfb_ = -1, driver_ = -1, wm_ = -1, compositor_ = -1;
  int port_ = 0;
  std::string session_;
  double launched_at_ms_ = 0;
};

// An unlocked login keyring under `home`, where the program keeps its session: "" when it runs,
// else why not.
inline std::string start_keyring(const std::filesystem::path& home) {
  if (!on_path("gnome-keyring-daemon")) return "gnome-keyring-daemon is not installed";
  auto keyrings = home / ".local" / "share" / "keyrings";
  std::filesystem::create_directories(keyrings);
  if (!std::filesystem::exists(keyrings / "login.keyring")) {
    std::ofstream(keyrings / "login.keyring")
        << "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n";
    std::ofstream(keyrings / "default") << "login";
  }
  pid_t daemon = spawn({"sh", "-c", "printf '' | gnome-keyring-daemon --unlock --components=secrets"});
  if (daemon <= 0 || wait_exit(daemon, 20s) != std::optional<int>(0)) return "the keyring did not start";
  return {};
}

}  // namespace velora_testing::shell_driver
