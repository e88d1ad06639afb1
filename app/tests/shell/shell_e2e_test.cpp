// The real program under Xvfb, driven as a user would through WebKitWebDriver: it starts, the main
// window loads /index.html from the embedded table, a page calls commands and gets their answers,
// a native event reaches a named window, a second start hands its arguments to the first and exits,
// and a screenshot shows the page. A plain Xvfb has no tray host, so start-up without one is
// covered too.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;

namespace {

class ShellE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<velora_testing::AppSession> app;
  static inline Driver* driver = nullptr;
  static inline std::string skip_reason;

  static void SetUpTestSuite() {
    app = std::make_unique<velora_testing::AppSession>(
        velora_testing::AppOptions{.suite = "shell", .window_manager = true, .backend = false, .keyring = false});
    skip_reason = app->start({}, false);
    if (skip_reason.empty()) driver = &app->driver();
  }

  static void TearDownTestSuite() { app.reset(); }

  void SetUp() override { VELORA_E2E_REQUIRE_STARTED(skip_reason); }

  static json webdriver(const std::string& method, const std::string& path) { return driver->webdriver(method, path); }
  static json script(const std::string& js) { return driver->script(js); }
  static json ipc(const json& m) { return driver->ipc(m); }
  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return Driver::wait_for(cond, limit);
  }
};

// Run in order: each step builds on the program state the previous one left.
TEST_F(ShellE2E, ProgramEndToEnd) {
  // 1. The main window loads /index.html from the embedded table, with the profile global set.
  ASSERT_TRUE(driver->wait_page(30s)) << webdriver("GET", "/url").dump();
  EXPECT_EQ(script("return window.__VELORA_PROFILE__"), "desktop");
  EXPECT_EQ(script("return document.title"), "VELORA");

  // 2. A screenshot of the main window shows the page.
  std::this_thread::sleep_for(500ms);
  auto shot = driver->screenshot();
  ASSERT_TRUE(shot.is_string()) << shot.dump().substr(0, 300);
  gsize len = 0;
  guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &len);
  if (const char* keep = std::getenv("VELORA_E2E_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(len));
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png, len, nullptr));
  gdk_pixbuf_loader_close(loader, nullptr);
  g_free(png);
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pix, nullptr);
  int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  EXPECT_GE(w, 800);
  EXPECT_GE(h, 600);
  std::set<std::uint32_t> colours;
  int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      const guchar* p = px + y * stride + x * n;
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  // A rendered page (text, a side bar), not an empty or uniform surface.
  EXPECT_GT(colours.size(), 8u);
  g_object_unref(loader);

  // 3. Commands answer: a shell command, an application command, and the refusals.
  auto version = ipc({{"id", 4e12 + 1}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
  EXPECT_EQ(version, json({{"ok", true}, {"value", "1.6.7"}}));
  auto locale = ipc({{"id", 4e12 + 2}, {"cmd", "system_locale"}, {"args", json::object()}});
  EXPECT_EQ(locale["ok"], true) << locale.dump();
  auto unknown = ipc({{"id", 4e12 + 3}, {"cmd", "System_locale"}, {"args", json::object()}});
  EXPECT_EQ(unknown, json({{"ok", false}, {"value", "Command System_locale not found"}}));
  auto missing = ipc({{"id", 4e12 + 4}, {"cmd", "set_ui_locale"}, {"args", json::object()}});
  EXPECT_EQ(missing, json({{"ok", false}, {"value", "command set_ui_locale missing required key locale"}}));
  auto forbidden = ipc({{"id", 4e12 + 5}, {"cmd", "plugin:process|exit"}, {"args", json::object()}});
  EXPECT_EQ(forbidden, json({{"ok", false}, {"value", "Command plugin:process|exit not allowed by ACL"}}));
  auto liar = ipc({{"id", 4e12 + 6}, {"cmd", "system_locale"}, {"label", "floating-panel"}});
  EXPECT_EQ(liar["ok"], false);
  // A message that is no command at all leaves the program standing.
  script("window.webkit.messageHandlers.velora.postMessage('not json at all'); return 1;");

  // 4. Events: a page emit reaches the named window; closing main is refused natively, the window
  // hides and the native event "main://hidden" reaches it.
  auto emitted = ipc({{"id", 4e12 + 7}, {"emit", "velora://e2e"}, {"target", "main"}, {"payload", {{"n", 7}}}});
  EXPECT_EQ(emitted["ok"], true);
  auto close = ipc({{"id", 4e12 + 8}, {"cmd", "plugin:window|close"}, {"args", json::object()}});
  EXPECT_EQ(close["ok"], true) << close.dump();
  // This desktop has no tray host, so the window goes to the task bar instead of hiding: a
  // hidden window would leave a running program nobody can reach.
  // (Without a window manager the X server keeps it mapped, so the program's own word is read.)
  ASSERT_TRUE(wait_for([] { return app->native_trace().find("close: no tray host, the main window is minimised") != std::string::npos; }, 10s))
      << app->native_trace();
  // The panel's word that it is ready, sent to this window, can come first: the emit is looked for among them.
  const json sent = {{"name", "velora://e2e"}, {"payload", {{"n", 7}}}};
  auto events = script("return window.__E2E__.events");
  EXPECT_NE(std::find(events.begin(), events.end(), sent), events.end()) << events.dump();

  // 5. A second start hands its arguments to the first and exits; the first shows its main window.
  pid_t second = spawn({VELORA_EXECUTABLE, "--from-second-start"});
  ASSERT_GT(second, 0);
  auto code = wait_exit(second, 20s);
  ASSERT_TRUE(code.has_value()) << "the second start did not exit";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(wait_for(
      [] { return ipc({{"id", 4e12 + 10 + std::rand() % 1000}, {"cmd", "plugin:window|is_visible"}})["value"] == true; },
      10s));
  const std::string log = app->native_trace();
  EXPECT_NE(log.find("second instance: показываю окно задач"), std::string::npos);
  EXPECT_NE(log.find("ipc refused from main"), std::string::npos);

  // A second start with a deep link of the application's scheme also brings the main window back.
  // (Minimised, as a close leaves it on a desktop without a tray host; openbox honours it.)
  ASSERT_EQ(ipc({{"id", 4e12 + 2000}, {"cmd", "plugin:window|minimize"}})["ok"], true);
  ASSERT_TRUE(wait_for(
      [] { return ipc({{"id", 4e12 + 2001 + std::rand() % 1000}, {"cmd", "plugin:window|is_minimized"}})["value"] == true; },
      10s));
  // Shell characters in the link are data: it reaches the page as it was given.
  const std::string link = "velora://oauth/callback?state=s&code=c;$(touch${IFS}/tmp/velora-pwned)`id`";
  pid_t linked = spawn({VELORA_EXECUTABLE, "  " + link + " "});
  ASSERT_GT(linked, 0);
  EXPECT_EQ(wait_exit(linked, 20s), std::optional<int>(0));
  EXPECT_TRUE(wait_for(
      [] { return ipc({{"id", 4e12 + 3000 + std::rand() % 1000}, {"cmd", "plugin:window|is_minimized"}})["value"] == false; },
      10s));
  // The first instance announces the OAuth return link to its pages and keeps it for one taking.
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : script("return window.__E2E__.events")) {
          if (e["name"] == "oauth-callback" && e["payload"] == link) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(ipc({{"id", 4e12 + 4000}, {"cmd", "oauth_pending_callback"}})["value"], link);
  EXPECT_EQ(ipc({{"id", 4e12 + 4001}, {"cmd", "oauth_pending_callback"}})["value"], nullptr);
  // No connection was started here: completing it is refused as stale.
  auto stale = ipc({{"id", 4e12 + 4002}, {"cmd", "oauth_complete"}, {"args", {{"code", "c"}, {"state", "s"}}}});
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(stale["value"], "Подключение устарело: нажмите «Подключить» ещё раз");
  EXPECT_FALSE(std::filesystem::exists("/tmp/velora-pwned"));

  // The page's policy holds: a remote script and an inline script without the nonce are refused.
  // The first document comes with the window's load, the policy inside it; a reload asks the
  // application's scheme for it again, the policy a header of the answer.
  auto policy_holds = [] {
    auto policy = driver->script(R"JS(
      const done = arguments[arguments.length - 1];
      const seen = [];
      document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
      const remote = document.createElement("script");
      remote.src = "https://example.invalid/x.js";
      document.head.appendChild(remote);
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true;";
      document.head.appendChild(inline);
      setTimeout(() => done({seen: seen, inlineRan: window.__inlineRan === true}), 500);
    )JS", true);
    EXPECT_EQ(policy["inlineRan"], false) << policy.dump();
    EXPECT_GE(policy["seen"].size(), 2u) << policy.dump();
  };
  policy_holds();
  script("window.__beforeReload = true; location.reload(); return 1;");
  ASSERT_TRUE(wait_for([] { return script("return window.__beforeReload === undefined && document.readyState === 'complete'") == true; }, 30s));
  ASSERT_TRUE(driver->wait_page(30s));
  EXPECT_EQ(script("return window.__VELORA_PROFILE__"), "desktop");
  EXPECT_EQ(script("return location.href"), "velora-app://localhost/index.html");
  policy_holds();

}

// A start at login stays in the tray: the native side shows no window, and the launch watchdog
// leaves it so once its 12 s are up. The start also removes the update no-relaunch marker beside
// the executable. The program is launched as the desktop does it, without WebDriver, which would
// show the window it drives.
TEST(ShellStart, AutostartStaysInTheTray) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "shell-autostart", .backend = false, .keyring = false});
  auto marker = std::filesystem::path(VELORA_EXECUTABLE).parent_path() / "update-no-relaunch";
  std::ofstream(marker) << "x";
  VELORA_E2E_REQUIRE_STARTED(app.start_plain({"--autostart"}));
  ASSERT_TRUE(Driver::wait_for([&] { return app.native_trace().find("автозапуск") != std::string::npos; }, 20s)) << app.native_trace();
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(Driver::wait_for([&] { return app.native_trace().find("watchdog:") != std::string::npos; }, 40s)) << app.native_trace();
  EXPECT_TRUE(app.plain_running()) << "the program ended";
  std::string log = app.native_trace();
  EXPECT_NE(log.find("автозапуск: окно не показываю, жду в трее"), std::string::npos);
  EXPECT_NE(log.find("watchdog: запуск решён, окна не трогаю"), std::string::npos) << log;
  EXPECT_EQ(log.find("watchdog: запуск не решён"), std::string::npos) << log;
}

// The launch watchdog counts its 12 s from setup: a launch whose pages do not run (here their web
// processes are held stopped) still gets its main window then, not a minute and a half later.
TEST(ShellStart, TheWatchdogShowsTheWindowTwelveSecondsAfterSetup) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "shell-watchdog", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start_plain());
  // The web processes of this program, stopped as they appear, until the watchdog has spoken.
  std::set<pid_t> held;
  pid_t program = -1;
  auto hold_pages = [&] {
    if (program <= 0) program = app.program_pid();
    if (program <= 0) return;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(e.path() / "status");
      std::string line, comm;
      long ppid = -1;
      while (std::getline(status, line)) {
        if (line.starts_with("Name:")) comm = line.substr(5);
        if (line.starts_with("PPid:")) ppid = std::stol(line.substr(5));
      }
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (ppid == program && comm.find("WebKitWebProces") != std::string::npos && held.insert(pid).second) ::kill(pid, SIGSTOP);
    }
  };
  const std::string fired = "watchdog: запуск не решён за 12 с, показываю главное окно";
  // Pages are held within milliseconds of their process starting, long before one could run.
  bool spoke = false;
  for (auto until = std::chrono::steady_clock::now() + Driver::scaled(120s); !spoke && std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < 20; ++i) {
      hold_pages();
      std::this_thread::sleep_for(5ms);
    }
    spoke = app.traced("watchdog:");
  }
  for (pid_t pid : held) ::kill(pid, SIGCONT);
  ASSERT_TRUE(spoke) << app.native_trace();
  ASSERT_FALSE(held.empty()) << "no page was held back";
  EXPECT_TRUE(app.traced(fired)) << app.native_trace();
  // The seconds between setup and the watchdog's word, from the trace's own clock.
  const std::string own = "pid=" + std::to_string(app.program_pid()) + " ";
  auto at = [&](const std::string& text) -> double {
    std::istringstream log(app.native_trace());
    for (std::string line; std::getline(log, line);) {
      if (line.find(own) == std::string::npos || line.find(text) == std::string::npos || line.size() < 12) continue;
      return std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 + std::stod(line.substr(6, 6));
    }
    return -1;
  };
  const double started = at("-- app: started"), watchdog = at(fired);
  ASSERT_GE(started, 0);
  ASSERT_GE(watchdog, 0);
  const double waited = std::fmod(watchdog - started + 86400, 86400);
  EXPECT_GE(waited, 11.9);
  EXPECT_LT(waited, 30) << app.native_trace();
  EXPECT_TRUE(Driver::wait_for([] { return !velora_testing::AppSession::window_id("VELORA").empty(); }, 20s));
}

}  // namespace
