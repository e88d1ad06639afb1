// The panel's geometry, preferences, placement, menu and overlay against an in-memory window system.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "panel/fake_windows.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_lib/overlay.hpp"
#include "velora_lib/panel.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace panel = velora_lib::panel;
namespace overlay = velora_lib::overlay;
using nlohmann::json;
using panel::geometry::Rect;
using velora_test::FakeWindows;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velora_tools::trace::test_hooks::reset();
    panel::reset_for_tests();
    ws.dir = home.path() / ".config" / "app.velora.desktop";
    {
      std::lock_guard l(overlay::origin_mutex());
      overlay::ORIGIN() = {0, 0};
    }
  }
  void TearDown() override { panel::reset_for_tests(); }

  std::string trace_text() {
    auto p = velora_tools::trace::test_hooks::log_path();
    return p ? slurp(*p) : std::string();
  }
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
  }
  void write_prefs(const std::string& text) {
    std::filesystem::create_directories(*ws.dir);
    std::ofstream(*ws.dir / "panel.json", std::ios::binary) << text;
  }
  // A built, visible panel at a physical frame.
  void panel_at(int x, int y, int w, int h) {
    (void)panel::ensure_window(ws);
    auto& win = ws.wins[panel::kPanelLabel];
    win.x = x, win.y = y, win.w = w, win.h = h, win.visible = true;
  }
  Rect frame(const std::string& label) {
    auto& w = ws.wins[label];
    return {double(w.x), double(w.y), double(w.w), double(w.h)};
  }

  velora_testing::TempHome home;
  FakeWindows ws;
};

// ---- geometry ----

TEST(PanelGeometry, ClampIntoKeepsTheMargin) {
  struct Case {
    double w, h, wx, wy, x, y;
  } cases[] = {
      {300, 96, 2000, -50, 1128, 12},  // past both edges
      {1500, 96, 500, 500, 12, 500},   // wider than the monitor: left margin
      {300, 96, 400, 300, 400, 300},   // inside: unchanged
      {300, 2000, 400, 300, 400, 12},  // taller than the monitor: top margin
  };
  for (const auto& c : cases) {
    auto [x, y] = panel::geometry::clamp_into({0, 0, 1440, 900}, c.w, c.h, c.wx, c.wy);
    EXPECT_EQ(x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(y, c.y) << c.w << "x" << c.h;
  }
}

TEST(PanelGeometry, MonitorKeysAndPhysicalRounding) {
  EXPECT_EQ(panel::monitor_key({"DUMMY0", 0, 0, 1920, 1080, 1}), "DUMMY0:1920x1080");
  EXPECT_EQ(panel::monitor_key({"", 0, 0, 2560, 1600, 2}), "unnamed:2560x1600");
  namespace pp = panel::platform;
  EXPECT_EQ(pp::physical_pos(100.5, 1), 101);
  EXPECT_EQ(pp::physical_pos(-100.5, 1), -101);  // halves away from zero
  EXPECT_EQ(pp::physical_pos(1e308, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(pp::physical_pos(-1e308, 1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(pp::physical_pos(std::nan(""), 2), 0);
  EXPECT_EQ(pp::physical_size(1e308, 1), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(pp::physical_size(-5, 1), 0u);
}

TEST_F(PanelTest, WindowRectOnAScaleTwoMonitor) {
  ws.mons = {{"eDP-1", 0, 0, 2880, 1800, 2}};
  panel_at(2000, 1500, 600, 192);
  auto r = panel::window_rect(ws, panel::kPanelLabel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->monitor_key, "eDP-1:2880x1800");
  EXPECT_EQ(r->monitor, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(r->scale, 2);
  EXPECT_EQ(r->window, (Rect{1000, 750, 300, 96}));
  // Off every monitor: the primary one; none at all: the fixed text.
  ws.wins[panel::kPanelLabel].x = 90000;
  EXPECT_EQ(panel::window_rect(ws, panel::kPanelLabel)->monitor_key, "eDP-1:2880x1800");
  ws.mons.clear();
  EXPECT_EQ(panel::window_rect(ws, panel::kPanelLabel).error(), "нет мониторов");
}

// ---- preferences ----

TEST_F(PanelTest, PrefsWithoutAFileAreDefaultsAndCreateNothing) {
  auto p = panel::load_prefs(ws);
  EXPECT_EQ(p, panel::PanelPrefs{});
  EXPECT_FALSE(std::filesystem::exists(*ws.dir / "panel.json"));
  EXPECT_EQ(panel::to_json(p).dump(), R"({"showInCapture":false,"positions":{}})");
}

TEST(PanelPrefsParse, FilesThatLoadAndFilesThatFallBack) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"positions only", R"({"positions":{"A:1x1":{"x":0.5,"y":0.25}}})", true},
      {"extra key", R"({"showInCapture":true,"theme":"dark"})", true},
      {"duplicate top key", R"({"showInCapture":true,"showInCapture":false})", false},
      {"duplicate inner key", R"({"positions":{"A:1x1":{"x":0.5,"x":0.1,"y":0}}})", false},
      {"missing y", R"({"positions":{"A:1x1":{"x":0.5}}})", false},
      {"showInCapture as text", R"({"showInCapture":"true"})", false},
      {"positions as list", R"({"positions":[]})", false},
      {"trailing text", R"({"showInCapture":true} junk)", false},
      {"not UTF-8", "{\"showInCapture\":true,\"positions\":{\"\xff\xfe:1x1\":{\"x\":0,\"y\":0}}}", false},
      {"not an object", "[1,2]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(panel::parse_prefs(c.text).has_value(), c.valid) << c.name;
  auto p = panel::parse_prefs(cases[0].text);
  EXPECT_FALSE(p->showInCapture);
  EXPECT_EQ(p->positions.at("A:1x1"), (panel::geometry::NormalizedPosition{0.5, 0.25}));
}

TEST_F(PanelTest, BadFilesGiveDefaultsAndAreLeftForTheNextSave) {
  for (std::string text : {std::string(R"({"showInCapture":true,"showInCapture":true})"),
                           std::string(2 << 20, ' ') + R"({"showInCapture":true})"}) {
    panel::reset_for_tests();
    write_prefs(text);
    EXPECT_EQ(panel::load_prefs(ws), panel::PanelPrefs{});
    EXPECT_EQ(slurp(*ws.dir / "panel.json"), text);
  }
  panel::PanelPrefs p;
  p.showInCapture = true;
  p.positions["DUMMY1:1024x768"] = {0.25, 0.75};
  panel::save_prefs(ws, p);
  EXPECT_EQ(slurp(*ws.dir / "panel.json"),
            "{\n  \"showInCapture\": true,\n  \"positions\": {\n    \"DUMMY1:1024x768\": {\n      \"x\": 0.25,\n"
            "      \"y\": 0.75\n    }\n  }\n}");
  // The cache answers from now on, even after the file changes under it.
  write_prefs("{}");
  EXPECT_EQ(panel::load_prefs(ws), p);
}

TEST_F(PanelTest, AFailedWriteStillUpdatesTheCache) {
  // A file where the folder should be: nothing can be written.
  std::filesystem::create_directories(ws.dir->parent_path());
  std::ofstream(*ws.dir) << "x";
  panel::PanelPrefs p;
  p.showInCapture = true;
  panel::save_prefs(ws, p);
  EXPECT_TRUE(panel::load_prefs(ws).showInCapture);
  ws.dir.reset();  // no configuration folder at all
  p.showInCapture = false;
  panel::save_prefs(ws, p);
  EXPECT_FALSE(panel::load_prefs(ws).showInCapture);
}

// ---- the window and its frames ----

TEST_F(PanelTest, EnsureWindowBuildsOnceWithCaptureExclusion) {
  EXPECT_FALSE(panel::panel_visible(ws));
  auto first = panel::ensure_window(ws);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(ws.wins[panel::kPanelLabel].visible);
  EXPECT_EQ(ws.wins[panel::kPanelLabel].spec.page, "panel.html");
  EXPECT_EQ(ws.wins[panel::kPanelLabel].title, "ВЕЛОРА");
  EXPECT_EQ(panel::platform::capture_excluded(), std::vector<std::string>{"floating-panel"});
  panel::platform::set_capture_exclusion(ws, panel::kPanelLabel, false);
  EXPECT_FALSE(*panel::ensure_window(ws));
  EXPECT_TRUE(panel::platform::capture_excluded().empty());  // the second call left it alone
}

TEST_F(PanelTest, SetFrameAsksForAtLeastOnePixel) {
  panel_at(0, 0, 50, 50);
  panel::platform::set_frame(ws, panel::kPanelLabel, 2, 10.25, 20, 0, -3);
  EXPECT_EQ(frame(panel::kPanelLabel), (Rect{21, 40, 1, 1}));
}

TEST_F(PanelTest, PlaceSettledNotes) {
  panel_at(0, 0, 10, 10);
  panel::place_settled(ws, panel::kPanelLabel, 1, 100, 50, 300, 96);
  EXPECT_EQ(ws.sleeps, std::vector<double>{40});
  EXPECT_EQ(count(trace_text(), "кадр"), 0);  // held at once: no note

  ws.wm_offset = 2;  // two pixels off still counts as settled
  ws.sleeps.clear();
  panel::place_settled(ws, panel::kPanelLabel, 1, 100, 50, 300, 96);
  EXPECT_EQ(ws.sleeps.size(), 1u);

  ws.wm_offset = 3;
  ws.sleeps.clear();
  panel::place_settled(ws, panel::kPanelLabel, 1, 100, 50, 300, 96);
  EXPECT_EQ(ws.sleeps, (std::vector<double>{40, 80, 80, 80, 80, 80}));
  auto text = trace_text();
  EXPECT_EQ(count(text, "кадр не принят"), 6);
  EXPECT_NE(text.find("кадр не принят (попытка 5): хотели 300x96 at 100,50, ОС держит 300x96 at 103,53"),
            std::string::npos);
  EXPECT_EQ(count(text, "кадр устоялся"), 0);
}

TEST(PanelAnimation, Easing) {
  EXPECT_DOUBLE_EQ(panel::animation::ease(true, 0.5), 0.875);
  EXPECT_DOUBLE_EQ(panel::animation::ease(false, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(panel::animation::ease(false, 0.25), 0.0625);
  EXPECT_DOUBLE_EQ(panel::animation::ease(true, 1), 1);
  EXPECT_DOUBLE_EQ(panel::animation::ease(true, 2), 1);  // clamped
  EXPECT_DOUBLE_EQ(panel::animation::ease(false, -1), 0);
}

TEST_F(PanelTest, GlideSteps) {
  panel_at(0, 0, 300, 96);
  struct Case {
    double to_x;
    int requests;
  } cases[] = {{1.5, 1}, {0.4, 0}, {2, 20}};  // 220 ms in 12 ms steps, the last at t = 1
  for (const auto& c : cases) {
    ws.position_requests = 0;
    panel::glide(ws, panel::kPanelLabel, true, 1, 0, 0, c.to_x, 0, 220);
    EXPECT_EQ(ws.position_requests, c.requests) << c.to_x;
  }
  ws.position_requests = 0;
  panel::glide(ws, panel::kPanelLabel, false, 1, 0, 0, 500, 300, 340);
  EXPECT_EQ(ws.position_requests, 30);
  EXPECT_EQ(frame(panel::kPanelLabel).x, 500);
  EXPECT_EQ(frame(panel::kPanelLabel).y, 300);
}

// ---- placement ----

TEST_F(PanelTest, ShowPlacesAtHome) {
  struct Case {
    std::optional<panel::geometry::NormalizedPosition> saved;
    Rect want;
  } cases[] = {
      {std::nullopt, {1128, 740, 300, 96}},
      {panel::geometry::NormalizedPosition{0.5, 0.5}, {720, 450, 300, 96}},
      {panel::geometry::NormalizedPosition{1, 1}, {1128, 792, 300, 96}},
  };
  for (const auto& c : cases) {
    panel::reset_for_tests();
    ws.wins.clear();
    ws.events.clear();
    panel::BOOT_PLACEMENT = false;
    panel::PanelPrefs p;
    if (c.saved) p.positions["eDP-1:1440x900"] = *c.saved;
    panel::save_prefs(ws, p);
    ASSERT_TRUE(panel::show(ws));
    EXPECT_EQ(frame(panel::kPanelLabel), c.want);
    EXPECT_TRUE(ws.wins[panel::kPanelLabel].visible);
    EXPECT_TRUE(ws.wins[panel::kPanelLabel].on_top);
    EXPECT_EQ(ws.events_named("panel://shown").size(), 1u);
  }
}

TEST_F(PanelTest, BootCapsuleAndHandOver) {
  ASSERT_TRUE(panel::show_boot(ws));
  EXPECT_EQ(frame(panel::kPanelLabel), (Rect{584, 368, 272, 164}));
  EXPECT_TRUE(ws.wins[panel::kPanelLabel].visible);
  EXPECT_NE(trace_text().find("заставка показана (created=true, 272x164 at 584,368, visible=Some(true))"),
            std::string::npos);
  // Showing while undecided leaves an existing capsule where it is and tells nobody.
  ws.wins[panel::kPanelLabel].x = 10;
  ASSERT_TRUE(panel::show(ws));
  EXPECT_EQ(frame(panel::kPanelLabel).x, 10);
  EXPECT_TRUE(ws.events_named("panel://shown").empty());
  ws.wins[panel::kPanelLabel].x = 584;

  EXPECT_EQ(panel::launch_state(), (json{{"boot", true}}));
  EXPECT_TRUE(panel::boot_done());
  EXPECT_EQ(panel::boot_done().error(), "запуск уже решён главным окном");
  EXPECT_TRUE(panel::show_boot(ws));  // decided: nothing happens
  // The first size report glides home at the new size.
  ws.position_requests = 0;
  ASSERT_TRUE(panel::resize_to_content(ws, 320, 110));
  EXPECT_EQ(frame(panel::kPanelLabel), (Rect{1108, 726, 320, 110}));
  EXPECT_GT(ws.position_requests, 25);
  ws.position_requests = 0;
  ASSERT_TRUE(panel::resize_to_content(ws, 320, 110));
  EXPECT_LT(ws.position_requests, 3);  // an ordinary resize does not glide again
}

TEST_F(PanelTest, MainWindowChosenFirst) {
  ws.build({panel::kMainLabel, "index.html", "", "", false});
  ws.wins[panel::kMainLabel].minimized = true;
  ASSERT_TRUE(panel::show_main_window(ws));
  EXPECT_TRUE(ws.wins[panel::kMainLabel].visible);
  EXPECT_FALSE(ws.wins[panel::kMainLabel].minimized);
  EXPECT_TRUE(ws.wins[panel::kMainLabel].focused);
  EXPECT_EQ(panel::boot_done().error(), "запуск уже решён главным окном");
  ASSERT_TRUE(panel::show_boot(ws));
  EXPECT_FALSE(ws.wins.count(panel::kPanelLabel));  // decided: no capsule built
  ws.wins.erase(panel::kMainLabel);
  panel::reset_for_tests();
  EXPECT_EQ(panel::show_main_window(ws).error(), "главное окно не найдено");
  EXPECT_FALSE(panel::BOOT_PLACEMENT.load());
}

TEST_F(PanelTest, ResizeFollowsTheContent) {
  panel::BOOT_PLACEMENT = false;
  struct Case {
    Rect start;
    double w, h;
    Rect want;
  } cases[] = {
      {{1128, 740, 300, 96}, 340, 200, {1088, 636, 340, 200}},  // lower right: right and bottom edges stay
      {{100, 100, 300, 96}, 340, 200, {100, 100, 340, 200}},    // upper left: grows right and down
      {{100, 100, 300, 96}, 120, 40, {100, 100, 120, 40}},      // the smallest size handled
      {{100, 100, 300, 96}, 100, 300, {100, 100, 300, 96}},     // transient: ignored
      {{100, 100, 300, 96}, 300, 39, {100, 100, 300, 96}},
      {{100, 100, 300, 96}, -5, 0, {100, 100, 300, 96}},
      {{100, 100, 300, 96}, std::nan(""), 90, {100, 100, 300, 96}},
      {{100, 100, 300, 96}, 1e308, 1e308, {12, 12, 100000, 100000}},  // saturated, clamped, no crash
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(panel::anchor_mutex());
      panel::ANCHOR().reset();
    }
    panel_at(int(c.start.x), int(c.start.y), int(c.start.width), int(c.start.height));
    ASSERT_TRUE(panel::resize_to_content(ws, c.w, c.h));
    EXPECT_EQ(frame(panel::kPanelLabel), c.want) << c.w << "x" << c.h;
  }
  EXPECT_NE(trace_text().find("resize 100x300 отброшен как переходный кадр"), std::string::npos);
  // The anchor chosen at the first change is kept while the panel grows and shrinks.
  {
    std::lock_guard l(panel::anchor_mutex());
    panel::ANCHOR().reset();
  }
  panel_at(1128, 740, 300, 96);
  ASSERT_TRUE(panel::resize_to_content(ws, 300, 400));
  ASSERT_TRUE(panel::resize_to_content(ws, 300, 96));
  EXPECT_EQ(frame(panel::kPanelLabel), (Rect{1128, 740, 300, 96}));
}

TEST_F(PanelTest, DragEndSnapsGlidesAndRemembersPerMonitor) {
  panel::BOOT_PLACEMENT = false;
  ws.mons = {{"DUMMY0", 0, 0, 1440, 900, 1}, {"DUMMY1", 1440, 0, 1024, 768, 1}};
  struct Case {
    int x, y;
    Rect want;
  } cases[] = {
      {32, 400, {12, 400, 300, 96}},     // 20 from the left margin: snaps
      {42, 400, {42, 400, 300, 96}},     // 30 away: stays
      {-50, 400, {12, 400, 300, 96}},    // off the edge: clamped
      {500, 780, {500, 792, 300, 96}},   // near the bottom: the 12 margin, not 64
      {1440 + 300, 300, {1740, 300, 300, 96}},
  };
  for (const auto& c : cases) {
    panel_at(c.x, c.y, 300, 96);
    ASSERT_TRUE(panel::drag_done(ws));
    EXPECT_EQ(frame(panel::kPanelLabel), c.want) << c.x;
  }
  auto p = panel::load_prefs(ws);
  ASSERT_TRUE(p.positions.count("DUMMY1:1024x768"));
  EXPECT_DOUBLE_EQ(p.positions["DUMMY1:1024x768"].x, 300.0 / 1024);
  EXPECT_DOUBLE_EQ(p.positions["DUMMY0:1440x900"].y, 792.0 / 900);
  EXPECT_NE(slurp(*ws.dir / "panel.json").find("DUMMY1:1024x768"), std::string::npos);
  // Both margins in reach, exactly midway: left (and top) win.
  ws.mons = {{"S", 0, 0, 340, 136, 1}};
  panel_at(20, 20, 300, 96);
  ASSERT_TRUE(panel::drag_done(ws));
  EXPECT_EQ(frame(panel::kPanelLabel), (Rect{12, 12, 300, 96}));
}

TEST_F(PanelTest, PopoverSideAndProbes) {
  EXPECT_EQ(*panel::panel_popover_side(ws), (json{{"pinRight", false}, {"side", "below"}}));
  EXPECT_EQ(panel::panel_probe_rect(ws).error(), "окно панели не найдено");
  EXPECT_EQ(*panel::panel_menu_probe(ws), (json{{"found", false}, {"visible", false}}));
  panel_at(1128, 740, 300, 96);
  EXPECT_EQ(*panel::panel_popover_side(ws), (json{{"pinRight", true}, {"side", "above"}}));
  panel_at(570, 402, 300, 96);  // exactly the monitor's centre
  EXPECT_EQ(*panel::panel_popover_side(ws), (json{{"pinRight", false}, {"side", "below"}}));
  auto r = *panel::panel_probe_rect(ws);
  EXPECT_EQ(r["x"], 570);
  EXPECT_EQ(r["monitor"]["width"], 1440);
  EXPECT_EQ(r["scale"], 1);
  auto l = panel::launch_probe(ws);
  EXPECT_EQ(l, (json{{"main_visible", false}, {"panel_visible", true}, {"panel_found", true},
                     {"panel_os_visible", nullptr}, {"launch_decided", false}}));
}

// ---- switching ----

TEST_F(PanelTest, ReopenAndSecondStart) {
  ws.build({panel::kMainLabel, "index.html", "", "", false});
  panel_at(100, 100, 300, 96);
  panel::reopen(ws);
  EXPECT_EQ(ws.events_named("panel://attention").size(), 1u);
  EXPECT_FALSE(ws.wins[panel::kMainLabel].visible);
  panel::second_instance(ws);
  EXPECT_EQ(ws.events_named("panel://attention").size(), 2u);
  EXPECT_NE(trace_text().find("second instance: капсула на экране, пульс"), std::string::npos) << trace_text();

  ws.wins[panel::kPanelLabel].visible = false;
  ws.wins[panel::kMainLabel].minimized = true;
  panel::reopen(ws);  // nothing restores it on X11 but us
  EXPECT_TRUE(ws.wins[panel::kMainLabel].visible);
  EXPECT_FALSE(ws.wins[panel::kMainLabel].minimized);
  EXPECT_NE(trace_text().find("reopen из Dock: показываю окно задач"), std::string::npos);

  panel::animation::morph_main_into_panel(ws);
  EXPECT_FALSE(ws.wins[panel::kMainLabel].visible);
  EXPECT_EQ(ws.events_named("main://hidden").size(), 1u);
  panel::second_instance(ws);
  EXPECT_TRUE(ws.wins[panel::kMainLabel].visible);
}

TEST_F(PanelTest, RetitleBothPopups) {
  panel_at(0, 0, 300, 96);
  velora_lib::i18n::CURRENT = 1;
  panel::retitle(ws);
  velora_lib::i18n::CURRENT = 0;
  EXPECT_EQ(ws.wins[panel::kPanelLabel].title, "VELORA");
  EXPECT_FALSE(ws.wins.count(panel::kMenuLabel));
}

// ---- the menu ----

TEST_F(PanelTest, MenuSidesAndFrames) {
  EXPECT_EQ(panel::menu::open(ws, json::object()).error(), "окно панели не найдено");
  struct Case {
    Rect panel;
    double w, h;
    bool above, pin_right;
    Rect frame;
  } cases[] = {
      {{1100, 780, 300, 96}, 260, 210, true, true, {1140, 580, 260, 210}},
      {{40, 60, 300, 96}, 260, 226, false, false, {40, 130, 260, 226}},
      {{40, 60, 300, 96}, 3000, 2000, false, false, {-4, 4, 3000, 2000}},  // card larger than the monitor
  };
  for (const auto& c : cases) {
    panel_at(int(c.panel.x), int(c.panel.y), int(c.panel.width), int(c.panel.height));
    auto sides = panel::menu::open(ws, json{{"micMuted", true}});
    ASSERT_TRUE(sides);
    EXPECT_EQ(sides->above, c.above);
    EXPECT_EQ(sides->pinRight, c.pin_right);
    auto g = panel::menu::GENERATION.load();
    ASSERT_TRUE(panel::menu::place(ws, g, c.w, c.h));
    EXPECT_EQ(frame(panel::kMenuLabel), c.frame);
    EXPECT_TRUE(ws.wins[panel::kMenuLabel].visible);
    auto probe = *panel::panel_menu_probe(ws);
    EXPECT_EQ(probe["inset"], c.above ? json({16, 10, 16, 8}) : json({16, 8, 16, 26}));
    EXPECT_EQ(probe["above"], c.above);
  }
}

TEST_F(PanelTest, MenuGenerationsAndClosing) {
  panel_at(40, 60, 300, 96);
  ASSERT_TRUE(panel::menu::open(ws, json{{"n", 1}}));
  EXPECT_EQ(panel::menu::GENERATION.load(), 1u);
  EXPECT_TRUE(ws.events_named("panel-menu://state").empty());  // a new page pulls instead
  ASSERT_TRUE(panel::menu::open(ws, json{{"n", 2}}));
  auto states = ws.events_named("panel-menu://state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload, (json{{"above", false}, {"generation", 2}, {"pinRight", false}, {"state", {{"n", 2}}}}));
  // A report of the first opening, or one too small, moves nothing.
  ws.wins[panel::kMenuLabel].x = 7;
  for (auto [g, w, h] : std::initializer_list<std::tuple<int, double, double>>{{1, 260, 226}, {2, 59, 300}, {2, 300, 39}}) {
    ASSERT_TRUE(panel::menu::place(ws, g, w, h));
    EXPECT_EQ(ws.wins[panel::kMenuLabel].x, 7);
  }
  ASSERT_TRUE(panel::menu::place(ws, 2, 60, 40));
  EXPECT_NE(ws.wins[panel::kMenuLabel].x, 7);

  // Closing from native code tells the panel page; a reopen within the hide delay keeps it shown.
  panel::menu::close_from_native(ws);
  EXPECT_EQ(ws.events_named("panel-menu://closed").size(), 1u);
  ASSERT_TRUE(panel::menu::open(ws, json{{"n", 3}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(ws.wins[panel::kMenuLabel].visible);
  panel::menu::close(ws);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(ws.wins[panel::kMenuLabel].visible);
  panel::menu::close_from_native(ws);  // nothing open: nothing sent
  EXPECT_EQ(ws.events_named("panel-menu://closed").size(), 1u);
  auto probe = *panel::panel_menu_probe(ws);
  EXPECT_EQ(probe["open"], false);
  EXPECT_EQ(probe["above"], nullptr);
  EXPECT_EQ(probe["inset"], json({16, 8, 16, 26}));
}

TEST_F(PanelTest, HideAndShowMainCloseTheMenu) {
  ws.build({panel::kMainLabel, "index.html", "", "", false});
  panel_at(40, 60, 300, 96);
  ASSERT_TRUE(panel::menu::open(ws, json::object()));
  ASSERT_TRUE(panel::hide(ws));
  EXPECT_FALSE(ws.wins[panel::kPanelLabel].visible);
  EXPECT_EQ(ws.events_named("panel-menu://closed").size(), 1u);
  ASSERT_TRUE(panel::menu::open(ws, json::object()));
  ASSERT_TRUE(panel::show_main_window(ws));
  EXPECT_EQ(ws.events_named("panel-menu://closed").size(), 2u);
}

TEST_F(PanelTest, CaptureVisibilityReachesBothPopups) {
  panel_at(40, 60, 300, 96);
  ASSERT_TRUE(panel::menu::open(ws, json::object()));
  EXPECT_EQ(panel::platform::capture_excluded().size(), 2u);
  panel::set_capture_visibility(ws, true);
  EXPECT_TRUE(panel::platform::capture_excluded().empty());
  EXPECT_TRUE(panel::load_prefs(ws).showInCapture);
}

// ---- the overlay ----

TEST(Overlay, ComposeAndDisplayRects) {
  struct Case {
    std::vector<velora_test::Monitor> mons;
    json layout;
    Rect window;
  } cases[] = {
      {{{"A", 0, 0, 1440, 900, 1}, {"B", 1440, -200, 1920, 1080, 1}},
       {{"mainLeft", 0}, {"mainTop", 200}, {"mainWidth", 1440}, {"mainSafeTop", 0}},
       {0, -200, 3360, 1100}},
      {{{"A", 0, 0, 1440, 900, 1}, {"B", -1280, 100, 1280, 1024, 1}},
       {{"mainLeft", 1280}, {"mainTop", 0}, {"mainWidth", 1440}, {"mainSafeTop", 0}},
       {-1280, 0, 2720, 1124}},
      {{{"A", 0, 0, 1440, 900, 1}, {"R", 2880, 0, 3840, 2160, 2}},
       {{"mainLeft", 0}, {"mainTop", 0}, {"mainWidth", 1440}, {"mainSafeTop", 0}},
       {0, 0, 3360, 1080}},
  };
  for (const auto& c : cases) {
    std::vector<overlay::Rect> rects;
    for (const auto& m : c.mons) rects.push_back(overlay::display_rect(m));
    auto composed = overlay::compose(overlay::desktop_rect(rects), overlay::display_rect(c.mons[0]), 0);
    EXPECT_EQ(json::parse(composed.layout.dump()), c.layout);
    EXPECT_EQ((Rect{composed.x, composed.y, composed.width, composed.height}), c.window);
  }
}

TEST_F(PanelTest, OverlayShowCursorAndNoCompositor) {
  overlay::move_agent_cursor(ws, 100, 50, "click");
  EXPECT_TRUE(ws.events.empty());  // no window yet
  EXPECT_EQ(overlay::cursor_payload(100, 50, nullptr), (json{{"x", 100}, {"y", 50}, {"kind", nullptr}}));

  ws.composite = false;
  ASSERT_TRUE(overlay::show(ws));
  EXPECT_FALSE(ws.wins.count(overlay::kOverlayLabel));
  EXPECT_NE(trace_text().find("нет композитора"), std::string::npos);

  ws.composite = true;
  ws.mons = {{"A", 0, 0, 1440, 900, 1}, {"B", 1440, -200, 1920, 1080, 1}};
  ASSERT_TRUE(overlay::show(ws));
  auto& w = ws.wins[overlay::kOverlayLabel];
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.spec.click_through);
  EXPECT_EQ(w.spec.init_script,
            R"(window.__overlayLayout = {"mainLeft":0.0,"mainTop":200.0,"mainWidth":1440.0,"mainSafeTop":0.0};)");
  EXPECT_EQ(frame(overlay::kOverlayLabel), (Rect{0, -200, 3360, 1100}));
  EXPECT_EQ(ws.events_named("overlay-layout").size(), 1u);
  overlay::move_agent_cursor(ws, 100, 50, "click");
  EXPECT_EQ(ws.events_named("agent-cursor").back().payload, (json{{"x", 100}, {"y", 250}, {"kind", "click"}}));
  overlay::hide(ws);
  EXPECT_FALSE(w.visible);
  ASSERT_TRUE(overlay::show(ws));  // reused: the first build's script stays
  EXPECT_EQ(ws.events_named("overlay-layout").size(), 2u);
  auto excluded = panel::platform::capture_excluded();
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), "control-overlay"), excluded.end());
}

}  // namespace
