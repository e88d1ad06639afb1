// The X11 desktop layer against a real Xvfb: input checked by what x-probe receives, windows by
// openbox and xprop, captures by known colours and by ImageMagick's own grab of the root.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_platform/x11.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x11 = velora_platform::x11;
using nlohmann::json;
using velora_testing::Child;
using velora_testing::XSession;
using velora_testing::XSessionOptions;

namespace {

const std::string kProbe = VELORA_BINARY_DIR "/testing/x_probe/x-probe";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Probe {
  Child child;
  std::uint32_t window = 0;

  explicit Probe(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = Child(argv, true);
    auto l = child.line(std::chrono::milliseconds(20000));
    if (l) window = json::parse(*l).value("window", 0u);
    wait_mapped();
  }

  // Until the window manager has placed and mapped the window (or a bare server has mapped it).
  void wait_mapped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = velora_testing::run_output({"xwininfo", "-id", std::to_string(window)});
      if (out && out->find("IsViewable") != std::string::npos) break;
      sleep_ms(50);
    }
    sleep_ms(150);
    child.drain(std::chrono::milliseconds(100));
  }

  std::vector<json> events(int quiet_ms = 300) {
    std::vector<json> out;
    for (auto& l : child.drain(std::chrono::milliseconds(quiet_ms))) out.push_back(json::parse(l));
    return out;
  }
};

std::vector<json> only(const std::vector<json>& events, std::initializer_list<const char*> types) {
  std::vector<json> out;
  for (const auto& e : events)
    for (const char* t : types)
      if (e["type"] == t) out.push_back(e);
  return out;
}

std::string typed_text(const std::vector<json>& events) {
  std::string s;
  for (const auto& e : events)
    if (e["type"] == "key") s += e["text"].get<std::string>();
  return s;
}

std::optional<x11::WindowInfo> find_window(std::uint32_t id) {
  auto list = x11::windows();
  if (!list) return std::nullopt;
  for (auto& w : *list)
    if (w.window_id == id) return w;
  return std::nullopt;
}

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new XSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_ && session_->ok()) << "Xvfb did not start"; }
  static XSession* session_;
  velora_testing::TempHome home_;
};
XSession* X11Input::session_ = nullptr;

TEST_F(X11Input, ClicksDoubleClicksAndButtonsArriveAtExactRootPoints) {
  Probe p({"--geometry", "200x150+100+100"});
  ASSERT_NE(p.window, 0u);
  struct Case {
    int button;
    std::uint32_t count;
    int x_button;
    int pairs;
  };
  for (auto c : {Case{0, 1, 1, 1}, Case{0, 2, 1, 2}, Case{1, 1, 3, 1}, Case{2, 0, 2, 1}, Case{0, 3, 1, 3}}) {
    ASSERT_TRUE(x11::mouse_click(c.button, c.count, 150, 130));
    auto ev = only(p.events(), {"press", "release"});
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(2 * c.pairs)) << c.button << "/" << c.count;
    for (std::size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i]["type"], i % 2 == 0 ? "press" : "release");
      EXPECT_EQ(ev[i]["button"], c.x_button);
      EXPECT_EQ(ev[i]["x"], 150);
      EXPECT_EQ(ev[i]["y"], 130);
    }
  }
  auto pos = x11::cursor_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->first, 150);
  EXPECT_EQ(pos->second, 130);
}

TEST_F(X11Input, DragMovesInTwelveStepsToTheEndPoint) {
  Probe p({"--geometry", "300x200+100+100"});
  // Points inside the client area, wherever the window manager's frame put it.
  auto w = find_window(p.window);
  ASSERT_TRUE(w);
  const int x0 = static_cast<int>(w->bounds.x), y0 = static_cast<int>(w->bounds.y);
  ASSERT_TRUE(x11::mouse_drag(0, x0 + 10, y0 + 10, x0 + 130, y0 + 70));
  auto ev = only(p.events(), {"press", "release", "motion"});
  auto press = std::find_if(ev.begin(), ev.end(), [](const json& e) { return e["type"] == "press"; });
  ASSERT_NE(press, ev.end());
  EXPECT_EQ((*press)["x"], x0 + 10);
  EXPECT_EQ((*press)["y"], y0 + 10);
  std::vector<std::pair<int, int>> steps;
  for (auto it = press + 1; it != ev.end() && (*it)["type"] == "motion"; ++it) steps.emplace_back((*it)["x"], (*it)["y"]);
  ASSERT_EQ(steps.size(), 12u);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(steps[i - 1], std::make_pair(x0 + 10 + 10 * i, y0 + 10 + 5 * i));
  EXPECT_EQ(ev.back()["type"], "release");
  EXPECT_EQ(ev.back()["x"], x0 + 130);
  EXPECT_EQ(ev.back()["y"], y0 + 70);
}

TEST_F(X11Input, ScrollPostsOneWheelClickPerRoundedLine) {
  Probe p({"--geometry", "300x200+100+100"});
  struct Case {
    double dx, dy;
    int button, clicks;
  };
  for (auto c : {Case{0, 2.5, 4, 3}, Case{0, -2.5, 5, 3}, Case{1, 0, 6, 1}, Case{-2, 0, 7, 2}, Case{0, 0.4, 4, 0}, Case{0, 5000, 4, 1000}}) {
    ASSERT_TRUE(x11::mouse_scroll(std::make_pair(200.0, 150.0), c.dx, c.dy));
    auto presses = only(p.events(), {"press"});
    ASSERT_EQ(presses.size(), static_cast<std::size_t>(c.clicks)) << c.dx << "," << c.dy;
    for (auto& e : presses) {
      EXPECT_EQ(e["button"], c.button);
      EXPECT_EQ(e["x"], 200);
    }
  }
  EXPECT_EQ(x11::detail::wheel_lines(std::nan("")), 0);
  EXPECT_EQ(x11::detail::wheel_lines(-2.5), -3);
  EXPECT_EQ(x11::detail::wheel_lines(1e300), 2147483647);
}

TEST_F(X11Input, CyrillicAndEmojiArriveIntactWithTheRussianGroupActive) {
  ASSERT_TRUE(velora_testing::run_ok({"setxkbmap", "-layout", "us,ru"}));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  XkbStateRec state;
  XkbGetState(d, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.group, 1);

  Probe p({"--geometry", "300x200+100+100"});
  const std::string text = "Привет, мир! 😀 ёЁ abc XYZ\t~";
  ASSERT_TRUE(x11::key_type(text));
  EXPECT_EQ(typed_text(p.events(500)), text);
  ASSERT_TRUE(x11::key_type("a\r\nb\rc"));
  EXPECT_EQ(typed_text(p.events(500)), "a\nb\nc");

  // The bindings are gone again: no spare keycode keeps a keysym of ours.
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  for (int i = 0; i < (max - min + 1) * per; ++i) EXPECT_NE(syms[i], 0x01000000UL + 0x1F600) << i;
  XFree(syms);
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  XCloseDisplay(d);
  velora_testing::run_ok({"setxkbmap", "-layout", "us"});
}

TEST_F(X11Input, KeyPressUsesRealModifierKeysAndRefusesUnknownNamesBeforePosting) {
  Probe p({"--geometry", "300x200+100+100"});
  ASSERT_TRUE(x11::key_press("c", {"cmd"}));
  ASSERT_TRUE(x11::key_press("enter", {}));
  ASSERT_TRUE(x11::key_press("f5", {"shift", "fn"}));
  // A PC keyboard has Insert and Pause (Break is the same key), so they are pressed, not refused.
  ASSERT_TRUE(x11::key_press("insert", {}));
  ASSERT_TRUE(x11::key_press("break", {}));
  auto keys = only(p.events(), {"key"});
  std::vector<json> main_keys;
  for (auto& k : keys)
    if (k["keysym"] == 0x63 || k["keysym"] == 0xff0d || k["keysym"] == 0xffc2 || k["keysym"] == 0xff63 ||
        k["keysym"] == 0xff13)
      main_keys.push_back(k);
  ASSERT_EQ(main_keys.size(), 5u);
  EXPECT_EQ(main_keys[3]["keysym"], 0xff63);
  EXPECT_EQ(main_keys[4]["keysym"], 0xff13);
  EXPECT_EQ(main_keys[0]["state"].get<unsigned>() & ControlMask, static_cast<unsigned>(ControlMask));
  EXPECT_EQ(main_keys[1]["state"].get<unsigned>() & (ControlMask | ShiftMask), 0u);
  EXPECT_EQ(main_keys[2]["state"].get<unsigned>() & ShiftMask, static_cast<unsigned>(ShiftMask));

  auto bad_key = x11::key_press("Enter", {});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Неизвестная клавиша: Enter. Примеры: enter, tab, escape, up, f5, a, 1");
  auto bad_mod = x11::key_press("enter", {"cmd", "hyper"});
  ASSERT_FALSE(bad_mod);
  EXPECT_EQ(bad_mod.error(), "Неизвестный модификатор: hyper. Допустимы cmd, ctrl, alt, shift, fn");
  EXPECT_TRUE(p.events().empty());
}

TEST_F(X11Input, WindowsComeFrontToBackWithClassTitlePidAndLayer) {
  Probe back({"--geometry", "200x150+100+100", "--title", "Отчёт", "--class", "Reports"});
  Probe front({"--geometry", "200x150+400+100", "--title", "Front", "--class", "FrontApp"});
  auto list = x11::windows();
  ASSERT_TRUE(list);
  auto pos = [&](std::uint32_t id) {
    return std::find_if(list->begin(), list->end(), [&](auto& w) { return w.window_id == id; }) - list->begin();
  };
  ASSERT_LT(pos(front.window), static_cast<long>(list->size()));
  ASSERT_LT(pos(back.window), static_cast<long>(list->size()));
  EXPECT_LT(pos(front.window), pos(back.window));
  auto w = (*list)[static_cast<std::size_t>(pos(back.window))];
  EXPECT_EQ(w.app, "Reports");
  EXPECT_EQ(w.title, "Отчёт");
  EXPECT_EQ(w.pid, back.child.pid());
  EXPECT_EQ(w.layer, 0);
  EXPECT_TRUE(w.on_screen);
  EXPECT_EQ(w.bounds.width, 200);
  EXPECT_EQ(w.bounds.height, 150);

  auto active = x11::active_window();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->window_id, front.window);

  // Focus through _NET_ACTIVE_WINDOW, checked the way any pager would see it.
  ASSERT_TRUE(x11::focus(w));
  sleep_ms(200);
  auto root = velora_testing::run_output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  ASSERT_TRUE(root);
  EXPECT_NE(root->find(fmt::format("{:#x}", back.window)), std::string::npos) << *root;
  active = x11::active_window();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->window_id, back.window);
}

// Titles written only into WM_NAME, in each encoding clients use there, without _NET_WM_NAME:
// an xterm in a UTF-8 locale writes a Cyrillic title as COMPOUND_TEXT, older toolkits write
// Latin-1 STRING, a few write UTF8_STRING.
TEST_F(X11Input, TitlesOnlyInTheOldPropertyAreListedWhateverTheirEncoding) {
  Child term({"env", "LC_ALL=C.UTF-8", "xterm", "-T", "Отчёт за квартал", "-class", "TermCT", "-geometry",
              "40x10+100+100"},
             false);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  struct Case {
    std::string title;
    XICCEncodingStyle style;
    std::string app;
    std::string encoding;
  };
  const std::vector<Case> cases = {{"Счёт №5 ёЁ", XCompoundTextStyle, "CtApp", "COMPOUND_TEXT"},
                                   {"Café crème", XStringStyle, "Latin1App", "STRING"},
                                   {"Заметки", XUTF8StringStyle, "Utf8App", "UTF8_STRING"}};
  std::vector<Window> made;
  for (const auto& c : cases) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 300, 200, 120, 0, 0, 0xffffff);
    char* list[] = {const_cast<char*>(c.title.c_str())};
    XTextProperty prop{};
    ASSERT_EQ(Xutf8TextListToTextProperty(d, list, 1, c.style, &prop), Success) << c.app;
    char* encoding = XGetAtomName(d, prop.encoding);
    EXPECT_EQ(std::string(encoding), c.encoding);
    XFree(encoding);
    XSetWMName(d, w, &prop);
    XFree(prop.value);
    XClassHint hint{const_cast<char*>("probe"), const_cast<char*>(c.app.c_str())};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    made.push_back(w);
  }
  XSync(d, False);

  auto titled = [](const std::string& app) -> std::optional<x11::WindowInfo> {
    for (int i = 0; i < 200; ++i) {
      if (auto list = x11::windows())
        for (auto& w : *list)
          if (w.app == app && w.on_screen) return w;
      sleep_ms(50);
    }
    return std::nullopt;
  };
  auto xterm = titled("TermCT");
  ASSERT_TRUE(xterm) << "xterm did not come up";
  auto net_name = velora_testing::run_output({"xprop", "-id", std::to_string(xterm->window_id), "_NET_WM_NAME"});
  ASSERT_TRUE(net_name);
  EXPECT_NE(net_name->find("not found"), std::string::npos) << *net_name;
  EXPECT_EQ(xterm->title, "Отчёт за квартал");
  for (const auto& c : cases) {
    auto w = titled(c.app);
    ASSERT_TRUE(w) << c.app;
    EXPECT_EQ(w->title, c.title) << c.encoding;
  }
  for (Window w : made) XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST_F(X11Input, AVanishedWindowGivesTextsNotACrash) {
  auto p = std::make_unique<Probe>(std::vector<std::string>{"--geometry", "200x150+100+100", "--class", "Gone"});
  auto w = find_window(p->window);
  ASSERT_TRUE(w);
  p.reset();
  sleep_ms(200);
  auto f = x11::focus(*w);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "X-сервер отказался активировать «Gone». Возможно, приложение свёрнуто или завершается");
  auto c = x11::capture_window(*w);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Не удалось снять окно «Gone»");
  x11::WindowInfo empty = *w;
  empty.bounds.width = 0.5;
  EXPECT_EQ(x11::capture_window(empty).error(), "Окно «Gone» свёрнуто или не имеет размера");
}

TEST_F(X11Input, OneMainDisplayOfScaleOne) {
  auto ds = x11::displays();
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_TRUE((*ds)[0].main);
  EXPECT_EQ((*ds)[0].bounds.width, 1440);
  EXPECT_EQ((*ds)[0].to_json()["backing_scale"], 1.0);
  auto region = x11::capture_display((*ds)[0], x11::Rect{-50, -50, 100, 100});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->width, 50u);
  EXPECT_EQ(x11::rect_json(region->rect), x11::rect_json(x11::Rect{0, 0, 50, 50}));
  auto outside = x11::capture_display((*ds)[0], x11::Rect{-200, 0, 100, 100});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Область Rect { x: -200.0, y: 0.0, width: 100.0, height: 100.0 } не пересекается с дисплеем 0");
}

// Sessions of their own: no window manager, two monitors, no XTEST, a compositor.

std::array<std::uint8_t, 3> pixel(const x11::Capture& c, std::uint32_t x, std::uint32_t y) {
  std::size_t i = (static_cast<std::size_t>(y) * c.width + x) * 4;
  return {c.pixels[i], c.pixels[i + 1], c.pixels[i + 2]};
}

TEST(X11Bare, WithoutAWindowManagerTheTreeListsWindowsAndCapturesShowQuadrants) {
  velora_testing::TempHome home;
  XSession session(XSessionOptions{.window_manager = false});
  ASSERT_TRUE(session.ok());
  Probe red({"--geometry", "720x450+0+0", "--color", "ff0000", "--class", "Red"});
  Probe green({"--geometry", "720x450+720+0", "--color", "00ff00", "--class", "Green"});
  Probe blue({"--geometry", "720x450+0+450", "--color", "0000ff", "--class", "Blue"});
  Probe white({"--geometry", "720x450+720+450", "--color", "ffffff", "--class", "White"});
  auto w = find_window(green.window);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->app, "Green");
  EXPECT_EQ(w->bounds.x, 720);
  EXPECT_TRUE(w->on_screen);
  ASSERT_TRUE(x11::focus(*w));

  auto ds = x11::displays();
  ASSERT_TRUE(ds && !ds->empty());
  auto cap = x11::capture_display((*ds)[0], std::nullopt);
  ASSERT_TRUE(cap);
  ASSERT_EQ(cap->width, 1440u);
  ASSERT_EQ(cap->height, 900u);
  EXPECT_EQ(pixel(*cap, 360, 225), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(*cap, 1080, 225), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(pixel(*cap, 360, 675), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(pixel(*cap, 1080, 675), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(cap->pixels[3], 255);

  // The same grab as ImageMagick's.
  auto rgb = velora_testing::run_output({"import", "-window", "root", "-depth", "8", "rgb:-"});
  ASSERT_TRUE(rgb);
  ASSERT_EQ(rgb->size(), 1440u * 900u * 3u);
  std::size_t diff = 0;
  for (std::size_t i = 0; i < 1440u * 900u; ++i)
    for (int ch = 0; ch < 3; ++ch)
      diff += static_cast<std::uint8_t>((*rgb)[i * 3 + ch]) != cap->pixels[i * 4 + ch];
  EXPECT_EQ(diff, 0u);
}

TEST(X11Bare, TwoMonitorsSetOnOneScreenAreTwoDisplays) {
  velora_testing::TempHome home;
  XSession session(XSessionOptions{.screen = "2880x900x24", .window_manager = false});
  ASSERT_TRUE(session.ok());
  // The first monitor takes over the output, the second is a monitor without one.
  ASSERT_TRUE(velora_testing::run_ok({"xrandr", "--setmonitor", "left", "1440/380x900/240+0+0", "screen"}));
  ASSERT_TRUE(velora_testing::run_ok({"xrandr", "--setmonitor", "right", "1440/380x900/240+1440+0", "none"}));
  auto ds = x11::displays();
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->size(), 2u);
  std::vector<double> xs = {(*ds)[0].bounds.x, (*ds)[1].bounds.x};
  std::sort(xs.begin(), xs.end());
  EXPECT_EQ(xs, (std::vector<double>{0, 1440}));
  EXPECT_EQ(std::count_if(ds->begin(), ds->end(), [](auto& d) { return d.main; }), 1);
  for (auto& d : *ds) EXPECT_EQ(d.bounds.width, 1440);
}

TEST(X11Bare, WithoutXTestInputSaysWhatIsMissingAndHowToGetIt) {
  velora_testing::TempHome home;
  XSession session(XSessionOptions{.window_manager = false, .extra_server_args = {"-extension", "XTEST"}});
  ASSERT_TRUE(session.ok());
  auto r = x11::input_ready();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Нет расширения XTest у X-сервера — без него нажатия мыши и клавиатуры не доходят до приложений. Включите "
            "XTest в X-сервере (Xorg — без Option \"XTEST\" \"Disable\" в разделе Extensions; Xvfb, Xephyr и "
            "VNC-сервер — без ключа -extension XTEST) и перезапустите приложение.");
  auto click = x11::mouse_click(0, 1, 10, 10);
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error(), r.error());
}

// A window kept out of the captures: while hidden, the screen under it is what lies below (the
// compositor's picture too, which it repaints on its own time); afterwards it is back where it
// was, mapped all along, and shows again.
void hidden_window_leaves_the_capture() {
  Probe below({"--geometry", "400x300+100+100", "--color", "ff0000", "--class", "Below"});
  Probe own({"--geometry", "200x150+200+180", "--color", "0000ff", "--class", "Own"});
  auto display = x11::displays();
  ASSERT_TRUE(display && !display->empty());
  auto w = find_window(own.window);
  ASSERT_TRUE(w);
  const x11::Rect area = w->bounds;
  auto centre = [&] {
    auto cap = x11::capture_display((*display)[0], area);
    EXPECT_TRUE(cap) << (cap ? "" : cap.error());
    return cap ? pixel(*cap, cap->width / 2, cap->height / 2) : std::array<std::uint8_t, 3>{};
  };
  auto until_blue = [&] {
    for (int i = 0; i < 100; ++i) {
      if (centre() == std::array<std::uint8_t, 3>{0, 0, 255}) return true;
      sleep_ms(50);
    }
    return false;
  };
  ASSERT_TRUE(until_blue());
  for (int round = 0; round < 3; ++round) {
    {
      x11::HiddenFromCapture hidden({own.window, 0x7ffffff0u});  // a window that does not exist is skipped
      EXPECT_EQ(hidden.hidden(), 1u);
      auto cap = x11::capture_display((*display)[0], area);
      ASSERT_TRUE(cap) << cap.error();
      std::size_t own_pixels = 0;
      for (std::uint32_t y = 0; y < cap->height; ++y)
        for (std::uint32_t x = 0; x < cap->width; ++x) own_pixels += pixel(*cap, x, y) == std::array<std::uint8_t, 3>{0, 0, 255};
      EXPECT_EQ(own_pixels, 0u) << "round " << round;
      EXPECT_EQ(pixel(*cap, cap->width / 2, cap->height / 2), (std::array<std::uint8_t, 3>{255, 0, 0}));
      auto still = find_window(own.window);
      ASSERT_TRUE(still);
      EXPECT_TRUE(still->on_screen);
    }
    EXPECT_TRUE(until_blue()) << "round " << round;
    auto back = find_window(own.window);
    ASSERT_TRUE(back);
    EXPECT_EQ(x11::rect_json(back->bounds), x11::rect_json(area));
  }
  // Nothing to hide: nothing happens.
  EXPECT_EQ(x11::HiddenFromCapture({}).hidden(), 0u);
}

TEST_F(X11Input, AWindowHiddenFromCaptureLeavesThePictureAndComesBack) { hidden_window_leaves_the_capture(); }

TEST(X11Composited, AWindowHiddenFromCaptureLeavesThePictureAndComesBack) {
  velora_testing::TempHome home;
  XSession session;
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.start_compositor());
  hidden_window_leaves_the_capture();
}

TEST(X11Composited, ACoveredWindowStillCapturesItsOwnPixels) {
  velora_testing::TempHome home;
  XSession session;
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.start_compositor());
  Probe under({"--geometry", "200x150+100+100", "--color", "ff0000", "--class", "Under"});
  Probe over({"--geometry", "200x150+150+120", "--color", "0000ff", "--class", "Over"});
  sleep_ms(300);
  auto w = find_window(under.window);
  ASSERT_TRUE(w);
  auto cap = x11::capture_window(*w);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_EQ(cap->width, 200u);
  for (auto [x, y] : {std::pair{10u, 10u}, std::pair{100u, 75u}, std::pair{190u, 140u}})
    EXPECT_EQ(pixel(*cap, x, y), (std::array<std::uint8_t, 3>{255, 0, 0})) << x << "," << y;
}

}  // namespace
