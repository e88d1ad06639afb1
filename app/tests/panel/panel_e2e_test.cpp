// The floating panel, its menu and the control overlay of the real program on a test desktop:
// Xvfb with openbox and xcompmgr, driven through WebDriver from the main page, checked with the
// panel's own probes, xprop and screenshots of the root window (kept under test-artifacts/).

#include <cstdlib>

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;
using velora_testing::AppOptions;
using velora_testing::AppSession;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::unique_ptr<AppSession> app;

struct Shot {
  GdkPixbuf* pix = nullptr;
  ~Shot() {
    if (pix) g_object_unref(pix);
  }
  // Mean of the RGB values over a rectangle.
  double mean(int x, int y, int w, int h) const {
    int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    double sum = 0;
    long count = 0;
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i, ++count)
        for (int c = 0; c < 3; ++c) sum += px[j * stride + i * n + c];
    return count ? sum / (3.0 * count) : 0;
  }
};

// The whole screen as it is now; `import` fails now and then while windows map and unmap, and a
// picture that does not decode is taken again.
std::unique_ptr<Shot> screenshot(const std::string& name) {
  auto path = app->artifacts() / (name + ".png");
  auto s = std::make_unique<Shot>();
  for (int attempt = 0; attempt < 5 && !s->pix; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(200ms);
    std::filesystem::remove(path);
    run("import -window root " + path.string() + " 2>>" + (app->artifacts() / "import.err").string());
    s->pix = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }
  return s;
}

class PanelE2E : public ::testing::Test {
 protected:
  static inline Driver* driver = nullptr;
  static inline std::string skip_reason;

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(AppOptions{.suite = "panel",
                                                  .window_manager = true,
                                                  .compositor = true,
                                                  .backend = false,
                                                  .keyring = false,
                                                  .tools = {"xdotool", "import"}});
    skip_reason = app->start({}, false);
    if (skip_reason.empty()) driver = &app->driver();
  }
  static void TearDownTestSuite() { app.reset(); }
  void SetUp() override {
    VELORA_E2E_REQUIRE_STARTED(skip_reason);
  }
  json call(const std::string& cmd, const json& args = json::object()) { return app->ipc(cmd, args); }
  std::string trace() { return app->native_trace(); }

  // The program decides its launch by itself: the main page (signed out here: the main window),
  // or the watchdog when the page is not up within 12 s. Until both that decision and the main
  // window's taking over have landed, any call of the test's own races them.
  bool launch_settled() {
    if (!app->traced("launch: surface=")) return false;
    auto probe = call("launch_probe")["value"];
    return probe["launch_decided"] == true && probe["panel_visible"] == false;
  }

  // The panel page sizes its window to what it shows, on its own time (after it is shown it loads,
  // asks about the launch and lays out). Settled: the window is the size of the page's box.
  json settled_panel_rect() {
    json rect;
    json box;
    json last;
    // Settled means the window fits the page box with the page's fonts in, twice running: a font
    // that arrives late reflows the hint card and the window follows it.
    const bool settled = Driver::wait_for([&] {
      if (!app->switch_to_page("panel.html")) return false;
      box = app->js("const b = document.querySelector('.panel-content');"
                    "return b && document.querySelector('.capsule') && document.fonts.status === 'loaded' ?"
                    " [Math.ceil(b.offsetWidth), Math.ceil(b.offsetHeight)] : null");
      if (!app->switch_to_page("index.html")) return false;
      rect = call("panel_probe_rect")["value"];
      bool fits = box.is_array() && rect.is_object() && rect["w"] == box[0] && rect["h"] == box[1];
      bool steady = fits && rect == last;
      last = fits ? rect : json();
      return steady;
    }, 20s);
    EXPECT_TRUE(app->switch_to_page("index.html"));
    EXPECT_TRUE(settled) << "window " << rect.dump() << ", page box " << box.dump();
    return rect;
  }

  // The window manager's mapped client whose size is `geometry` ("300x96"), or "" (titles are not
  // safe to match in any locale).
  static std::string visible_window(const std::string& geometry) {
    auto id = run("for w in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do "
                  "xwininfo -id $w | grep -q 'Map State: IsViewable' && "
                  "xdotool getwindowgeometry $w | grep -q 'Geometry: " + geometry + "$' && echo $w && break; done");
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // The overlay is a popup of the X server's own (no window manager's client): a mapped window
  // over the whole screen.
  static bool overlay_mapped() {
    return !run("for w in $(xwininfo -root -children | awk '/ 1400x1000\\+0\\+0 /{print $1}'); do "
                "xwininfo -id $w | grep -q 'Map State: IsViewable' && echo $w; done").empty();
  }
};

TEST_F(PanelE2E, PanelMenuAndOverlayOnTheTestDesktop) {
  ASSERT_TRUE(driver->wait_page(30s));
  // The main page shows the boot capsule at start; a loaded machine may let the watchdog decide
  // before the page is up, or the main window be chosen between the capsule's window being made
  // and its placing (it then gives way unplaced). Either way no capsule was ever centred: a fresh
  // start gets another go.
  auto capsule_placed = [&] {
    if (call("launch_probe")["value"]["panel_found"] != true) return false;
    auto r = call("panel_probe_rect");
    return r["ok"] == true && r["value"]["w"] == 272 && r["value"]["h"] == 164;
  };
  for (int start = 1;; ++start) {
    ASSERT_TRUE(Driver::wait_for([&] { return launch_settled(); }, 40s))
        << call("launch_probe").dump() << "\n" << trace();
    if (Driver::wait_for(capsule_placed, 5s) || start == 3) break;
    std::cerr << "note: the launch was decided before the boot capsule was placed; starting again\n";
    ASSERT_EQ(app->start(), "");
  }
  auto before = screenshot("0-desktop");
  ASSERT_TRUE(before->pix);

  // Boot: the capsule the main page showed was centred on the 1400 × 1000 screen; the main window
  // took over since, and the launch is no longer the panel's to end.
  EXPECT_EQ(call("panel_show_boot"), json({{"ok", true}, {"value", nullptr}}));
  // The window system moves and resizes the window after the call has returned; a loaded machine
  // lets the probe see it before that.
  json boot;
  Driver::wait_for([&] {
    boot = call("panel_probe_rect");
    return boot["ok"] == true && boot["value"]["x"] == 564 && boot["value"]["y"] == 418 && boot["value"]["w"] == 272 &&
           boot["value"]["h"] == 164;
  }, 5s);
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["x"], 564);
  EXPECT_EQ(boot["value"]["y"], 418);
  EXPECT_EQ(boot["value"]["w"], 272);
  EXPECT_EQ(boot["value"]["h"], 164);
  EXPECT_EQ(call("panel_boot_done"), json({{"ok", false}, {"value", "запуск уже решён главным окном"}}));
  EXPECT_EQ(call("panel_resize", {{"width", 300}, {"height", 96}})["ok"], true);

  // Shown: the default spot (12 px from the right edge, 64 px above the bottom), kept above,
  // never given the input focus by the window manager. The page then fits the window to its
  // content, keeping the lower right corner where it was.
  EXPECT_EQ(call("panel_show")["ok"], true);
  auto rect = settled_panel_rect();
  EXPECT_EQ(rect["x"].get<int>() + rect["w"].get<int>(), 1400 - 12) << rect.dump();
  EXPECT_EQ(rect["y"].get<int>() + rect["h"].get<int>(), 1000 - 64) << rect.dump();
  const std::string size = std::to_string(rect["w"].get<int>()) + "x" + std::to_string(rect["h"].get<int>());
  auto id = visible_window(size);
  ASSERT_FALSE(id.empty()) << size;
  auto props = run("xprop -id " + id + " _NET_WM_STATE WM_HINTS _NET_WM_WINDOW_TYPE");
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  // The capsule's page is drawn where the probe says (the desktop below was one flat colour); a
  // loaded machine may take a few seconds to paint it.
  const int cx = rect["x"].get<int>() + rect["w"].get<int>() / 2, cy = rect["y"].get<int>() + rect["h"].get<int>() - 26 - 30;
  auto shown = screenshot("1-panel");
  for (int i = 0; i < 20 && shown->mean(cx - 50, cy, 100, 20) == before->mean(cx - 50, cy, 100, 20); ++i) {
    std::this_thread::sleep_for(500ms);
    shown = screenshot("1-panel");
  }
  EXPECT_NE(shown->mean(cx - 50, cy, 100, 20), before->mean(cx - 50, cy, 100, 20));

  // A move by the window manager, then the end of the drag: snapped, glided and remembered.
  run("xdotool windowmove " + id + " 30 300");
  EXPECT_TRUE(Driver::wait_for([&] {
    auto r = call("panel_probe_rect")["value"];
    return r["x"] == 30 && r["y"] == 300;
  }, 10s)) << call("panel_probe_rect").dump();
  EXPECT_EQ(call("panel_drag_done")["ok"], true);
  rect = call("panel_probe_rect")["value"];
  EXPECT_EQ(rect["x"], 12);
  EXPECT_EQ(rect["y"], 300);
  auto prefs = call("panel_get_prefs")["value"];
  ASSERT_EQ(prefs["positions"].size(), 1u) << prefs.dump();
  EXPECT_DOUBLE_EQ(prefs["positions"].begin().value()["x"].get<double>(), 12.0 / 1400);
  std::ifstream saved(app->home() / ".config" / "app.velora.desktop" / "panel.json");
  EXPECT_TRUE(saved.good());

  // The menu opens below and left of a capsule in the upper-left quarter. The capsule's bottom is
  // read from the window: its box ends 26 px above the window's lower edge.
  const auto at_menu = settled_panel_rect();
  EXPECT_EQ(at_menu["x"], 12);
  const int box_bottom = at_menu["y"].get<int>() + at_menu["h"].get<int>() - 26;
  auto sides = call("panel_menu_open", {{"state", {{"micMuted", false}}}});
  EXPECT_EQ(sides, json({{"ok", true}, {"value", {{"above", false}, {"pinRight", false}}}})) << sides.dump();
  auto pulled = call("panel_menu_pull")["value"];
  EXPECT_EQ(call("panel_menu_resize", {{"width", 260}, {"height", 226}, {"generation", pulled["generation"]}})["ok"],
            true);
  auto menu = call("panel_menu_probe")["value"];
  EXPECT_EQ(menu["visible"], true) << menu.dump();
  EXPECT_EQ(menu["x"], 12);          // capsule box x 28, card x 28, frame x 12
  EXPECT_EQ(menu["y"], box_bottom + 8 - 8);  // capsule box bottom, gap 8, top margin 8
  EXPECT_EQ(menu["inset"], json({16, 8, 16, 26}));
  screenshot("2-menu");
  EXPECT_EQ(call("panel_menu_close")["ok"], true);

  // The overlay covers the screen and lets a click through to the main page below.
  driver->script("window.__clicks = 0; document.addEventListener('mousedown', () => window.__clicks++); return 1;");
  auto main_rect = driver->webdriver("GET", "/window/rect");
  int mx = main_rect["x"].get<int>() + main_rect["width"].get<int>() / 2;
  // Above the middle: a disabled control there (the start screen's buttons without a server) takes
  // no mouse events at all, and the click would be lost for a reason that is not the overlay's.
  int my = main_rect["y"].get<int>() + main_rect["height"].get<int>() / 2 - 150;
  // The click is seen without the overlay first, so a miss below is the overlay's.
  run("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) + " click 1");
  ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return window.__clicks") == 1; }, 10s))
      << main_rect.dump();
  EXPECT_EQ(call("set_control_overlay", {{"active", true}}), json({{"ok", true}, {"value", nullptr}}));
  // The click below goes through the overlay only once it is mapped over the whole screen.
  ASSERT_TRUE(Driver::wait_for([&] { return overlay_mapped(); }, 10s));
  auto overlay_shot = screenshot("3-overlay");
  run("xdotool mousemove " + std::to_string(mx + 5) + " " + std::to_string(my) + " click 1");
  EXPECT_TRUE(Driver::wait_for([&] { return driver->script("return window.__clicks") == 2; }, 10s));
  EXPECT_EQ(call("move_agent_cursor", {{"x", 100}, {"y", 50}, {"kind", "click"}})["ok"], true);
  // Through the compositor the desktop shows: the screen is not painted over in black.
  EXPECT_GT(overlay_shot->mean(0, 0, 1400, 1000), 5);
  EXPECT_EQ(call("set_control_overlay", {{"active", false}})["ok"], true);

  // Without a compositor the overlay stays unmapped and the trace says why. The program learns
  // that the compositor is gone from the X server, on its own time: until it has, the overlay
  // still shows, and is taken down again.
  app->stop_compositor();
  bool refused = Driver::wait_for([&] {
    EXPECT_EQ(call("set_control_overlay", {{"active", true}}), json({{"ok", true}, {"value", nullptr}}));
    if (trace().find("нет композитора") != std::string::npos) return true;
    call("set_control_overlay", {{"active", false}});
    return false;
  }, 10s);
  EXPECT_TRUE(refused) << trace();
  EXPECT_FALSE(overlay_mapped());
  screenshot("4-no-compositor");
}

// The agent's screenshots while the menu switch «Показывать Велору на снимках экрана ВЕЛОРЫ» is
// off: the panel, its menu and the control overlay are on the user's screen and not in the
// agent's picture; with the switch on, the panel is in it. On a desktop without a compositor
// (where the previous case left it) and with one.
TEST_F(PanelE2E, TheAgentsScreenshotsLeaveTheProgramsWindowsOutWhileTheSwitchSaysSo) {
  ASSERT_TRUE(driver->wait_page(30s));
  ASSERT_TRUE(Driver::wait_for([&] { return launch_settled(); }, 40s)) << call("launch_probe").dump();
  int shot_number = 0;
  // The agent's own screenshot of the whole screen, through the page's execute_tool.
  auto agent_shot = [&]() -> std::unique_ptr<Shot> {
    json request = {{"name", "take_screenshot"},
                    {"args", json::object()},
                    {"call_id", "shot-" + std::to_string(++shot_number)},
                    {"task_id", "capture"}};
    auto answer = app->ipc("execute_tool", {{"request", request}}, 60s);
    EXPECT_EQ(answer["value"]["ok"], true) << answer.dump();
    auto path = answer["value"]["data"]["path"];
    if (!path.is_string()) return nullptr;
    auto s = std::make_unique<Shot>();
    s->pix = gdk_pixbuf_new_from_file(path.get<std::string>().c_str(), nullptr);
    std::filesystem::copy_file(path.get<std::string>(), app->artifacts() / ("agent-" + std::to_string(shot_number) + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    if (!s->pix) return nullptr;
    return s;
  };
  // The share of the rectangle's pixels that differ between two pictures.
  auto differing = [](const Shot& a, const Shot& b, json r) {
    int n = gdk_pixbuf_get_n_channels(a.pix), stride = gdk_pixbuf_get_rowstride(a.pix);
    int nb = gdk_pixbuf_get_n_channels(b.pix), strideb = gdk_pixbuf_get_rowstride(b.pix);
    const guchar* pa = gdk_pixbuf_read_pixels(a.pix);
    const guchar* pb = gdk_pixbuf_read_pixels(b.pix);
    int x0 = r["x"], y0 = r["y"], w = r["w"], h = r["h"];
    long diff = 0, all = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x, ++all)
        for (int c = 0; c < 3; ++c)
          if (pa[y * stride + x * n + c] != pb[y * strideb + x * nb + c]) {
            ++diff;
            break;
          }
    return all ? double(diff) / double(all) : 0.0;
  };
  auto inset = [](json r, int dx, int top, int bottom) {
    return json{{"x", r["x"].get<int>() + dx}, {"y", r["y"].get<int>() + top}, {"w", r["w"].get<int>() - 2 * dx},
                {"h", r["h"].get<int>() - top - bottom}};
  };

  for (bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
    if (composited) {
      app->restart_compositor();
      // The overlay is shown only once the program sees a compositor.
      ASSERT_TRUE(Driver::wait_for([&] {
        call("set_control_overlay", {{"active", true}});
        if (overlay_mapped()) return true;
        call("set_control_overlay", {{"active", false}});
        return false;
      }, 20s));
      EXPECT_EQ(call("set_control_overlay", {{"active", false}})["ok"], true);
      ASSERT_TRUE(Driver::wait_for([&] { return !overlay_mapped(); }, 10s));
    }
    // The screen without the program's popups, as the agent sees it.
    EXPECT_EQ(call("panel_hide")["ok"], true);
    ASSERT_TRUE(Driver::wait_for([&] { return call("launch_probe")["value"]["panel_visible"] == false; }, 10s));
    // The main window under the panel may still be drawing its first frames (its composer reaches
    // into the panel's corner): the screen to compare with is one that has stopped changing.
    auto bare = agent_shot();
    ASSERT_TRUE(bare);
    const json screen = {{"x", 0}, {"y", 0}, {"w", gdk_pixbuf_get_width(bare->pix)}, {"h", gdk_pixbuf_get_height(bare->pix)}};
    ASSERT_TRUE(Driver::wait_for([&] {
      auto again = agent_shot();
      if (!again) return false;
      bool same = differing(*again, *bare, screen) == 0.0;
      bare = std::move(again);
      return same;
    }, 30s)) << "the screen under the panel never stopped changing";

    EXPECT_EQ(call("panel_set_capture_visibility", {{"visible", false}}), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call("panel_show")["ok"], true);
    auto rect = settled_panel_rect();
    const json capsule = inset(rect, 16, 10, 26);
    // The panel is on the user's screen: ImageMagick's grab of the root shows it.
    auto user = screenshot(std::string("capture-user-") + (composited ? "composited" : "plain"));
    for (int i = 0; i < 20 && differing(*user, *bare, capsule) < 0.3; ++i) {
      std::this_thread::sleep_for(250ms);
      user = screenshot(std::string("capture-user-") + (composited ? "composited" : "plain"));
    }
    EXPECT_GT(differing(*user, *bare, capsule), 0.3) << "the panel is not drawn on the screen";

    // Switch off: not a pixel of it in the agent's picture, and the user's panel is still there.
    auto off = agent_shot();
    ASSERT_TRUE(off);
    EXPECT_LT(differing(*off, *bare, rect), 0.01) << rect.dump();
    EXPECT_EQ(call("panel_probe_rect")["value"], rect);
    EXPECT_EQ(call("launch_probe")["value"]["panel_visible"], true);

    // The menu open beside it: left out too.
    // The menu page takes its state and sizes its window itself, as when the capsule opens it.
    auto sides = call("panel_menu_open", {{"state", {{"micMuted", false}, {"showInCapture", false}}}});
    ASSERT_EQ(sides["ok"], true) << sides.dump();
    // The window is shown, then the window manager puts it in its place: a probe read in between
    // gives the corner of the screen, where nothing is drawn. The menu is found drawn where the
    // probe says, both read again until they agree.
    json menu, menu_rect, card;
    std::unique_ptr<Shot> user_menu;
    EXPECT_TRUE(Driver::wait_for([&] {
      menu = call("panel_menu_probe")["value"];
      if (menu["visible"] != true) return false;
      menu_rect = {{"x", menu["x"]}, {"y", menu["y"]}, {"w", menu["w"]}, {"h", menu["h"]}};
      card = inset(menu_rect, 16, 8, 26);
      user_menu = screenshot(std::string("capture-menu-") + (composited ? "composited" : "plain"));
      return user_menu->pix && differing(*user_menu, *bare, card) > 0.3;
    }, 20s)) << "the menu is not drawn on the screen where the probe says " << menu.dump();
    ASSERT_EQ(menu["visible"], true) << menu.dump();
    auto with_menu = agent_shot();
    ASSERT_TRUE(with_menu);
    EXPECT_LT(differing(*with_menu, *bare, menu_rect), 0.01) << menu_rect.dump();
    EXPECT_LT(differing(*with_menu, *bare, rect), 0.01) << rect.dump();
    EXPECT_EQ(call("panel_menu_close")["ok"], true);

    // Switch on: the panel is in the agent's picture.
    EXPECT_EQ(call("panel_set_capture_visibility", {{"visible", true}}), json({{"ok", true}, {"value", nullptr}}));
    auto on = agent_shot();
    ASSERT_TRUE(on);
    EXPECT_GT(differing(*on, *bare, capsule), 0.3) << capsule.dump();
    EXPECT_EQ(call("panel_set_capture_visibility", {{"visible", false}})["ok"], true);
  }
}

}  // namespace
