// The floating panel, its menu and the control overlay of the real program on a test desktop:
// Xvfb with openbox and xcompmgr, driven through WebDriver from the main page, checked with the
// panel's own probes, xprop and screenshots of the root window (kept under test-artifacts/).

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "velora_testing/app_session.hpp"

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

std::unique_ptr<Shot> screenshot(const std::string& name) {
  auto path = app->artifacts() / (name + ".png");
  run("import -window root " + path.string() + " 2>/dev/null");
  auto s = std::make_unique<Shot>();
  s->pix = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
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
    if (AppSession::missing_tool(skip_reason)) GTEST_SKIP() << skip_reason;
    ASSERT_EQ(skip_reason, "");
  }
  json call(const std::string& cmd, const json& args = json::object()) { return app->ipc(cmd, args); }
  std::string trace() {
    std::ifstream in(app->data_root() / "logs" / "native-trace.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(PanelE2E, PanelMenuAndOverlayOnTheTestDesktop) {
  ASSERT_TRUE(driver->wait_page(30s));
  auto before = screenshot("0-desktop");
  ASSERT_TRUE(before->pix);

  // Boot: the capsule is centred on the 1400 × 1000 screen; the hand-over glides it home.
  EXPECT_EQ(call("panel_show_boot"), json({{"ok", true}, {"value", nullptr}}));
  auto boot = call("panel_probe_rect");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["x"], 564);
  EXPECT_EQ(boot["value"]["y"], 418);
  EXPECT_EQ(boot["value"]["w"], 272);
  EXPECT_EQ(boot["value"]["h"], 164);
  // The main page decides the launch itself at start; whichever call comes first ends it.
  auto first = call("panel_boot_done");
  EXPECT_TRUE(first["ok"] == true || first["value"] == "запуск уже решён главным окном") << first.dump();
  EXPECT_EQ(call("panel_resize", {{"width", 300}, {"height", 96}})["ok"], true);
  EXPECT_EQ(call("panel_boot_done"), json({{"ok", false}, {"value", "запуск уже решён главным окном"}}));

  // Shown: the default spot, kept above, never given the input focus by the window manager.
  EXPECT_EQ(call("panel_show")["ok"], true);
  auto rect = call("panel_probe_rect")["value"];
  EXPECT_EQ(rect["x"], 1088);
  EXPECT_EQ(rect["y"], 840);
  EXPECT_EQ(rect["w"], 300);
  EXPECT_EQ(rect["h"], 96);
  // The panel is the visible top-level of its size (titles are not safe to match in any locale).
  auto id = run("for w in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do "
                "xdotool getwindowgeometry $w | grep -q 'Geometry: 300x96' && echo $w && break; done");
  ASSERT_FALSE(id.empty());
  id.pop_back();
  auto props = run("xprop -id " + id + " _NET_WM_STATE WM_HINTS _NET_WM_WINDOW_TYPE");
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  // The capsule's page is drawn where the probe says (the desktop below was one flat colour); a
  // loaded machine may take a few seconds to paint it.
  auto shown = screenshot("1-panel");
  for (int i = 0; i < 20 && shown->mean(1088 + 100, 840 + 30, 100, 30) == before->mean(1088 + 100, 840 + 30, 100, 30); ++i) {
    std::this_thread::sleep_for(500ms);
    shown = screenshot("1-panel");
  }
  EXPECT_NE(shown->mean(1088 + 100, 840 + 30, 100, 30), before->mean(1088 + 100, 840 + 30, 100, 30));

  // A move by the window manager, then the end of the drag: snapped, glided and remembered.
  run("xdotool windowmove " + id + " 30 300");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call("panel_drag_done")["ok"], true);
  rect = call("panel_probe_rect")["value"];
  EXPECT_EQ(rect["x"], 12);
  EXPECT_EQ(rect["y"], 300);
  auto prefs = call("panel_get_prefs")["value"];
  ASSERT_EQ(prefs["positions"].size(), 1u) << prefs.dump();
  EXPECT_DOUBLE_EQ(prefs["positions"].begin().value()["x"].get<double>(), 12.0 / 1400);
  std::ifstream saved(app->home() / ".config" / "app.velora.desktop" / "panel.json");
  EXPECT_TRUE(saved.good());

  // The menu opens below and left of a capsule in the upper-left quarter. The panel page sizes its
  // window to what it shows, so the capsule's bottom is read from the window: its box ends 26 px
  // above the window's lower edge.
  const auto at_menu = call("panel_probe_rect")["value"];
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
  std::this_thread::sleep_for(300ms);
  screenshot("2-menu");
  EXPECT_EQ(call("panel_menu_close")["ok"], true);

  // The overlay covers the screen and lets a click through to the main page below.
  driver->script("window.__clicks = 0; document.addEventListener('mousedown', () => window.__clicks++); return 1;");
  auto main_rect = driver->webdriver("GET", "/window/rect");
  int cx = main_rect["x"].get<int>() + main_rect["width"].get<int>() / 2;
  int cy = main_rect["y"].get<int>() + main_rect["height"].get<int>() / 2;
  // The click is seen without the overlay first, so a miss below is the overlay's.
  run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
  ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return window.__clicks") == 1; }, 3s))
      << main_rect.dump();
  EXPECT_EQ(call("set_control_overlay", {{"active", true}}), json({{"ok", true}, {"value", nullptr}}));
  std::this_thread::sleep_for(500ms);
  auto overlay_shot = screenshot("3-overlay");
  run("xdotool mousemove " + std::to_string(cx + 5) + " " + std::to_string(cy) + " click 1");
  EXPECT_TRUE(Driver::wait_for([&] { return driver->script("return window.__clicks") == 2; }, 3s));
  EXPECT_EQ(call("move_agent_cursor", {{"x", 100}, {"y", 50}, {"kind", "click"}})["ok"], true);
  // Through the compositor the desktop shows: the screen is not painted over in black.
  EXPECT_GT(overlay_shot->mean(0, 0, 1400, 1000), 5);
  EXPECT_EQ(call("set_control_overlay", {{"active", false}})["ok"], true);

  // Without a compositor the overlay stays unmapped and the trace says why.
  app->stop_compositor();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(call("set_control_overlay", {{"active", true}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_NE(trace().find("нет композитора"), std::string::npos);
  screenshot("4-no-compositor");
}

}  // namespace
