// The foreground context tracker: headless over stand-in window lists (which window is taken,
// when an event goes out, the closed check every fourth poll, the snapshot's form), then on a
// real Xvfb with openbox over the desktop's own window list.

#include "velora_lib/context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace velora_lib;
using namespace velora_lib::context;
using computer::WindowInfo;
using nlohmann::json;

namespace {

WindowInfo win(std::uint32_t id, std::string app, std::optional<std::string> title, std::int32_t pid = 4242,
               std::int32_t layer = 0, bool on_screen = true) {
  WindowInfo w;
  w.window_id = id;
  w.app = std::move(app);
  w.title = std::move(title);
  w.pid = pid;
  w.layer = layer;
  w.on_screen = on_screen;
  return w;
}

const std::int32_t kOwn = static_cast<std::int32_t>(::getpid());

TEST(ContextFront, WhichWindowIsTaken) {
  struct Case {
    std::vector<WindowInfo> list;
    std::optional<std::uint32_t> taken;
  };
  std::vector<Case> cases = {
      {{win(1, "firefox", "Почта")}, 1},
      {{}, std::nullopt},
      // Panels, kept-above and hidden windows are passed over for the first normal one.
      {{win(1, "panel", "p", 9, 2), win(2, "x", "h", 9, 0, false), win(3, "libreoffice-calc", "Книга")}, 3},
      // Our own window in front, a blank name or a web-view host: no window this poll.
      {{win(1, "velora", "VELORA", kOwn), win(2, "firefox", "Почта")}, std::nullopt},
      {{win(1, "  ", "t"), win(2, "firefox", "Почта")}, std::nullopt},
      {{win(1, " MSEdgeWebView2 ", "t"), win(2, "firefox", "Почта")}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto w = front_window(cases[i].list, kOwn);
    EXPECT_EQ(w ? std::optional<std::uint32_t>(w->window_id) : std::nullopt, cases[i].taken) << "case " << i;
  }
}

// A sequence of polls over stand-in lists: the events that go out and the record after each.
TEST(ContextTracker, EventsOverPolls) {
  ContextTracker tracker;
  using List = ContextTracker::WindowList;
  std::vector<WindowInfo> recheck_list;
  bool recheck_fails = false;
  int rechecks = 0;
  auto recheck = [&]() -> List {
    ++rechecks;
    if (recheck_fails) return std::unexpected(std::string("no list"));
    return recheck_list;
  };
  auto poll = [&](List list) { return tracker.poll(list, recheck); };
  const List ours = std::vector<WindowInfo>{win(9, "velora", "VELORA", kOwn)};
  const List unreadable = std::unexpected(std::string("no list"));

  EXPECT_FALSE(tracker.current());
  // 1: a window in front is announced once, however long it stays.
  auto e = poll(std::vector<WindowInfo>{win(1, "firefox", "Почта")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_json(), json({{"appName", "firefox"}, {"windowTitle", "Почта"}, {"windowId", 1}, {"stillOpen", true}}));
  EXPECT_FALSE(poll(std::vector<WindowInfo>{win(1, "firefox", "Почта")}));  // 2
  // 3: a new title of the same window is a new event with the same id.
  e = poll(std::vector<WindowInfo>{win(1, "firefox", "Почта — входящие")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->window_id, 1u);
  // 4: VELORA in front; the fourth poll checks the recorded window, which is still there.
  recheck_list = {win(9, "velora", "VELORA", kOwn), win(1, "firefox", "Почта — входящие", 4242, 0, false)};
  EXPECT_FALSE(poll(ours));
  EXPECT_EQ(rechecks, 1);
  // 5..7: no check between the fourth polls, and the record stays as it was.
  EXPECT_FALSE(poll(ours));
  EXPECT_FALSE(poll(unreadable));
  EXPECT_FALSE(poll(ours));
  EXPECT_EQ(rechecks, 1);
  EXPECT_EQ(tracker.current()->window_title, "Почта — входящие");
  // 8: the window has gone: one event with stillOpen false.
  recheck_list = {win(9, "velora", "VELORA", kOwn)};
  e = poll(ours);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->still_open);
  EXPECT_EQ(e->window_id, 1u);
  // 9..12: once closed, no more checks and no more events; the record is never cleared.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(poll(ours));
  EXPECT_EQ(rechecks, 2);
  ASSERT_TRUE(tracker.current());
  EXPECT_FALSE(tracker.current()->still_open);
  // 13: the same window back in front is announced open again.
  e = poll(std::vector<WindowInfo>{win(1, "firefox", "Почта — входящие")});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->still_open);
  // 14, 15, then 16: a list that cannot be read at the check counts as the window gone.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(poll(ours));
  recheck_fails = true;
  e = poll(ours);  // 16
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->still_open);
}

TEST(ContextRecord, RepairsTextAndLeavesOutAMissingTitle) {
  ForegroundWindow broken{std::string("caf\xe9"), std::string("\xd0\x9f\xff\xfe"), 7, true};
  json j;
  ASSERT_NO_THROW(j = broken.to_json());
  EXPECT_EQ(j["appName"], "caf\xef\xbf\xbd");
  EXPECT_TRUE(json::parse(j.dump()).is_object());
  ForegroundWindow untitled{"xterm", std::nullopt, 3, false};
  EXPECT_EQ(untitled.to_json(), json({{"appName", "xterm"}, {"windowId", 3}, {"stillOpen", false}}));
}

TEST(ContextSnapshot, TriggerTimeAndLiveCheck) {
  for (auto [given, expect] : std::vector<std::pair<std::string, std::string>>{
           {"wake_word", "wake_word"}, {"submit", "submit"}, {"WAKE_WORD", "submit"}, {"wake_word ", "submit"}, {"", "submit"}})
    EXPECT_EQ(trigger_of(given), expect) << given;

  using namespace std::chrono;
  EXPECT_EQ(format_captured_at(sys_days(year(2024) / 2 / 29) + hours(23) + minutes(5) + seconds(9) + milliseconds(7) +
                               microseconds(999)),
            "2024-02-29T23:05:09.007Z");
  EXPECT_EQ(format_captured_at(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_captured_at(system_clock::time_point{} - seconds(5)), "1970-01-01T00:00:00.000Z");

  state::Registry app;
  app.manage(std::make_shared<ContextTracker>());
  auto none = context_snapshot(app, "wake_word", [](std::uint32_t) { return true; }).to_json();
  EXPECT_EQ(none.dump().substr(0, 15), R"({"capturedAt":")");
  EXPECT_TRUE(std::regex_match(none["capturedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(none["trigger"], "wake_word");
  EXPECT_EQ(none["platform"], "linux");
  EXPECT_TRUE(none["foreground"].is_null());
  EXPECT_EQ(none["omittedByUser"], false);

  auto tracker = app.get<ContextTracker>();
  tracker->poll(std::vector<WindowInfo>{win(5, "xterm", std::nullopt)}, [] { return ContextTracker::WindowList{}; });
  auto gone = context_snapshot(app, "submit", [](std::uint32_t) { return false; }).to_json();
  EXPECT_EQ(gone["foreground"].dump(), R"({"appName":"xterm","windowId":5,"stillOpen":false})");
  auto there = context_snapshot(app, "submit", [](std::uint32_t id) { return id == 5; }).to_json();
  EXPECT_EQ(there["foreground"]["stillOpen"], true);
  // The stored record itself is untouched by the live check.
  EXPECT_TRUE(tracker->current()->still_open);
}

// The two commands as the page calls them.
TEST(ContextCommands, CurrentAndSnapshot) {
  state::Registry states;
  auto tracker = std::make_shared<ContextTracker>();
  states.manage(tracker);
  ipc::Router router{states, [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); }};
  register_commands(router);
  auto invoke = [&](const std::string& cmd, json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto f = promise->get_future();
    router.invoke({cmd, std::move(args), "main", "main",
                   ipc::Responder(cmd, [promise](bool ok, json v) { promise->set_value({ok, std::move(v)}); }), {}});
    return f.get();
  };
  EXPECT_EQ(invoke("context_current", json::object()), std::pair(true, json(nullptr)));
  tracker->poll(std::vector<WindowInfo>{win(0xffffffffu, "firefox", "Почта")},
                [] { return ContextTracker::WindowList{}; });
  auto current = invoke("context_current", json::object());
  EXPECT_EQ(current.second,
            json({{"appName", "firefox"}, {"windowTitle", "Почта"}, {"windowId", 0xffffffffu}, {"stillOpen", true}}));
  auto snap = invoke("context_snapshot", {{"trigger", "wake_word"}});
  ASSERT_TRUE(snap.first) << snap.second;
  EXPECT_EQ(snap.second["trigger"], "wake_word");
  // No window has that id on any display: the live check finds it gone.
  EXPECT_EQ(snap.second["foreground"]["stillOpen"], false);
  EXPECT_FALSE(invoke("context_snapshot", json::object()).first);
}

// ---- on a real X server ----

struct Events {
  std::mutex mutex;
  std::vector<ForegroundWindow> seen;
  void add(const ForegroundWindow& w) {
    std::lock_guard lock(mutex);
    seen.push_back(w);
  }
  std::optional<ForegroundWindow> wait_for(const std::function<bool(const ForegroundWindow&)>& match,
                                           std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex);
        for (const auto& w : seen)
          if (match(w)) return w;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST(ContextOnX, FrontWindowAndItsClosing) {
  velora_testing::XSession session;
  ASSERT_TRUE(session.ok());
  // The tracker thread runs until the process ends, so what it uses must outlive the test.
  static auto* registry = new state::Registry();
  auto& app = *registry;
  app.manage(std::make_shared<ContextTracker>());
  auto events = std::make_shared<Events>();
  Sources sources = desktop_sources();
  sources.announce = [events](const ForegroundWindow& w) { events->add(w); };
  start(app, sources);

  velora_testing::Child term({VELORA_BINARY_DIR "/testing/x_probe/x-probe", "--geometry", "300x200+50+50", "--class",
                              "Probeterm", "--title", "Заметки — проверка"},
                             true);
  auto open = events->wait_for(
      [](const ForegroundWindow& w) {
        return w.app_name == "Probeterm" && w.still_open && w.window_title == "Заметки — проверка";
      },
      std::chrono::seconds(3));
  ASSERT_TRUE(open) << "no event for the window with its title";

  // Our own window in front: no event, and the record stays the other program's.
  {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window own = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 400, 300, 0, 0, 0);
    long pid = ::getpid();
    XChangeProperty(dpy, own, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("velora"), const_cast<char*>("Velora")};
    XSetClassHint(dpy, own, &hint);
    XMapRaised(dpy, own);
    XFlush(dpy);
    std::size_t before = 0;
    {
      std::lock_guard lock(events->mutex);
      before = events->seen.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto front = velora_platform::x11::managed_windows();
    ASSERT_TRUE(front && !front->empty());
    EXPECT_EQ(front->front().window_id, own) << "our window is not in front";
    {
      std::lock_guard lock(events->mutex);
      EXPECT_EQ(events->seen.size(), before);
    }
    EXPECT_EQ(app.get<ContextTracker>()->current(), open);
    XDestroyWindow(dpy, own);
    XCloseDisplay(dpy);
  }

  term.stop();
  auto closed = events->wait_for(
      [&](const ForegroundWindow& w) { return w.window_id == open->window_id && !w.still_open; },
      std::chrono::seconds(5));
  ASSERT_TRUE(closed) << "closing was not noticed";
  EXPECT_EQ(app.get<ContextTracker>()->current()->window_id, open->window_id);
}

}  // namespace
