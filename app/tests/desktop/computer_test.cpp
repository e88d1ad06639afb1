// The computer-use tool against a real Xvfb with openbox: its actions, observations, window
// lookup and screenshots; the scaling rules on synthetic captures.

#include "velora_lib/computer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"
#include "velora_tools/trace.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace computer = velora_lib::computer;
using nlohmann::json;
using velora_testing::Child;
using velora_testing::XSession;
using velora_testing::XSessionOptions;

namespace {

const std::string kProbe = VELORA_BINARY_DIR "/testing/x_probe/x-probe";
constexpr const char* kNoXTest =
    "Нет расширения XTest у X-сервера — без него нажатия мыши и клавиатуры не доходят до приложений. Включите XTest в "
    "X-сервере (Xorg — без Option \"XTEST\" \"Disable\" в разделе Extensions; Xvfb, Xephyr и VNC-сервер — без ключа "
    "-extension XTEST) и перезапустите приложение.";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Probe {
  Child child;
  std::uint32_t window = 0;
  explicit Probe(std::vector<std::string> extra) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = Child(argv, true);
    if (auto l = child.line(std::chrono::milliseconds(5000))) window = json::parse(*l).value("window", 0u);
    wait_mapped();
  }
  void wait_mapped() {
    for (int i = 0; i < 100; ++i) {
      auto out = velora_testing::run_output({"xwininfo", "-id", std::to_string(window)});
      if (out && out->find("IsViewable") != std::string::npos) break;
      sleep_ms(50);
    }
    sleep_ms(150);
    child.drain(std::chrono::milliseconds(100));
  }
  void command(const std::string& c) {
    child.send(c);
    for (int i = 0; i < 20; ++i) {
      auto l = child.line();
      if (!l) return;
      auto j = json::parse(*l);
      if (j["type"] == "ready") window = j["window"];
      if (j["type"] == "ack") return;
    }
  }
};

computer::WindowInfo info_of(std::uint32_t id) {
  auto list = computer::windows();
  for (auto& w : *list)
    if (w.window_id == id) return w;
  ADD_FAILURE() << "window " << id << " not listed";
  return {};
}

class Computer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new XSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session_ && session_->ok());
    computer::test_hooks::clear_seen_windows();
  }
  static XSession* session_;
  velora_testing::TempHome home_;
};
XSession* Computer::session_ = nullptr;

TEST_F(Computer, ObservationTellsWhetherTheActiveWindowChanged) {
  Probe p({"--geometry", "200x150+300+200", "--class", "Observed", "--title", "Наблюдение"});
  auto w = info_of(p.window);
  json at = {{"x", w.bounds.x + 50}, {"y", w.bounds.y + 50}};

  // A window that ignores the click: unchanged, with the note.
  auto t0 = std::chrono::steady_clock::now();
  auto still = computer::execute("mouse_click", at);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(still) << still.error();
  const auto& obs = still->first["observation"];
  EXPECT_EQ(obs["active_window"]["window_id"], p.window);
  EXPECT_EQ(obs["active_window"]["title"], "Наблюдение");
  EXPECT_EQ(obs["cursor"], (json{{"x", at["x"]}, {"y", at["y"]}}));
  EXPECT_EQ(obs["window_changed"], false);
  EXPECT_NE(obs["note"].get<std::string>().find("не изменилось ни на пиксель"), std::string::npos);
  EXPECT_GE(waited, std::chrono::milliseconds(420));
  EXPECT_EQ(still->first["button"], "left");
  EXPECT_EQ(still->first["clicks"], 1);

  // A window that repaints on a click: changed, no note.
  p.command("toggle-on-click");
  auto changed = computer::execute("mouse_click", json{{"x", at["x"]}, {"y", at["y"]}, {"button", 5}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->first["observation"]["window_changed"], true);
  EXPECT_FALSE(changed->first["observation"].contains("note"));
  EXPECT_EQ(changed->first["button"], "left");
  p.command("static");
  auto twice = computer::execute("mouse_double_click", at);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->first["clicks"], 2);
  EXPECT_EQ(twice->first["observation"]["window_changed"], false);

  // A click that brings another window to the front makes no comparison.
  Probe other({"--geometry", "200x150+700+200", "--class", "Other"});
  auto front = info_of(other.window);
  ASSERT_EQ(computer::execute("get_active_window", json::object())->first["active_window"]["window_id"], other.window);
  auto switched = computer::execute("mouse_click", at);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->first["observation"]["active_window"]["window_id"], p.window);
  EXPECT_FALSE(switched->first["observation"].contains("window_changed"));
  (void)front;

  // A move makes no comparison at all.
  auto moved = computer::execute("mouse_move", at);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->first["observation"].contains("window_changed"));
  EXPECT_EQ(moved->first["moved_to"], at);
}

TEST_F(Computer, ArgumentsAndRefusalsAnswerTheirTexts) {
  struct Case {
    const char* tool;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"mouse_click", {{"x", 1}, {"y", 1}, {"button", "Right"}}, "Неизвестная кнопка мыши: Right. Допустимы left, right, middle"},
      {"mouse_click", {{"y", 1}}, "Нужен числовой аргумент x, пришло: ничего"},
      {"mouse_scroll", {{"direction", "Up"}}, "Неизвестное направление прокрутки: Up. Допустимы up, down, left, right"},
      {"keyboard_hotkey", {{"keys", "cmd+c"}}, "Нужен массив keys, например [\"cmd\", \"c\"]"},
      {"keyboard_hotkey", {{"keys", json::array()}}, "Массив keys пуст"},
      {"keyboard_hotkey", {{"keys", {"  "}}}, "Массив keys пуст"},
      {"keyboard_press", {{"key", "enter"}, {"modifiers", {"hyper"}}},
       "Неизвестный модификатор: hyper. Допустимы cmd, ctrl, alt, shift, fn"},
      {"focus_window", {{"window_id", "12"}}, "Нужен строковый аргумент app, пришло: ничего"},
      {"focus_window", {{"app", "НЕТ ТАКОГО"}}, "Не найдено окно, подходящее под «нет такого»"},
      {"take_screenshot", {{"display", 5}}, "Дисплея 5 нет. Вызови get_screen_size"},
      {"take_screenshot", {{"window_id", 99}}, "Окно 99 не найдено. Вызови list_windows заново: id меняются"},
      {"drag_mouse", json::object(), "Неизвестный computer tool: drag_mouse"},
  };
  for (const auto& c : cases) {
    auto r = computer::execute(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(computer::execute("keyboard_type", json{{"text", "  "}}).error().rfind("Нужен строковый аргумент text", 0), 0u);
  EXPECT_TRUE(computer::handles("take_screenshot"));
  EXPECT_FALSE(computer::handles("Take_screenshot"));
}

TEST_F(Computer, KeysTypingAndScrollReportWhatWasPosted) {
  velora_tools::trace::test_hooks::reset();
  std::filesystem::create_directories(home_.data_root() / "logs");
  Probe p({"--geometry", "300x200+200+200", "--class", "Keys"});
  auto typed = computer::execute("keyboard_type", json{{"text", "Привет 😀"}, {"press_enter", true}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->first["typed_chars"], 8);
  EXPECT_EQ(typed->first["pressed_enter"], true);
  std::string got;
  for (auto& l : p.child.drain()) {
    auto j = json::parse(l);
    if (j["type"] == "key") got += j["text"].get<std::string>();
  }
  EXPECT_EQ(got, "Привет 😀\n");

  auto pressed = computer::execute("keyboard_press", json{{"key", " Enter "}, {"modifiers", {"Cmd", 3}}});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->first["pressed"], "enter");
  EXPECT_EQ(pressed->first["modifiers"], json({"cmd"}));
  EXPECT_FALSE(pressed->first["observation"].contains("window_changed"));

  auto hot = computer::execute("keyboard_hotkey", json{{"keys", {"cmd", " ", "C"}}});
  ASSERT_TRUE(hot);
  EXPECT_EQ(hot->first["pressed"], "c");
  EXPECT_EQ(hot->first["modifiers"], json({"cmd"}));

  auto scrolled = computer::execute("mouse_scroll", json{{"x", 300}});
  ASSERT_TRUE(scrolled);
  EXPECT_EQ(scrolled->first["scrolled"], (json{{"dx", 0.0}, {"dy", -5.0}}));

  // The typed text never reaches the trace log, only its length.
  std::ifstream in(home_.data_root() / "logs" / "native-trace.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("Привет"), std::string::npos);
  EXPECT_NE(all.find("computer keyboard_type {press_enter:true,text:<8 симв.>}"), std::string::npos) << all;
}

TEST_F(Computer, ListFocusAndFindARecreatedWindowAgain) {
  Probe report({"--geometry", "200x150+100+100", "--class", "Reports", "--title", "Отчёт"});
  Probe tiny({"--geometry", "30x30+500+100", "--class", "Tiny"});
  Child xterm({"xterm", "-geometry", "40x10+600+300", "-title", "terminal"}, false);
  for (int i = 0; i < 60; ++i) {
    auto l = computer::list_windows(json{{"app_contains", "xterm"}});
    if (l && (*l)["count"] == 1) break;
    sleep_ms(50);
  }

  auto all = computer::list_windows(json::object());
  ASSERT_TRUE(all);
  std::vector<std::string> apps;
  for (auto& w : (*all)["windows"]) apps.push_back(w["app"]);
  EXPECT_NE(std::find(apps.begin(), apps.end(), "Reports"), apps.end());
  EXPECT_NE(std::find(apps.begin(), apps.end(), "XTerm"), apps.end());
  EXPECT_EQ(std::find(apps.begin(), apps.end(), "Tiny"), apps.end());  // under 40×40
  auto with_system = computer::list_windows(json{{"include_system", true}});
  EXPECT_EQ((*with_system)["count"].get<int>(), (*all)["count"].get<int>() + 1);
  auto by_title = computer::list_windows(json{{"app_contains", "ОТЧЁТ"}});
  ASSERT_EQ((*by_title)["count"], 1);
  EXPECT_EQ((*by_title)["windows"][0]["window_id"], report.window);

  auto focused = computer::focus_window(json{{"app", "REPORTS"}});
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->at("active_window")["window_id"], report.window);
  auto root = velora_testing::run_output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  ASSERT_TRUE(root);
  EXPECT_NE(root->find(fmt::format("{:#x}", report.window)), std::string::npos);

  // The program re-creates its window: the old id leads to the new one, with a note.
  std::uint32_t old_id = report.window;
  report.command("recreate");
  report.wait_mapped();
  ASSERT_NE(report.window, old_id);
  auto again = computer::focus_window(json{{"window_id", old_id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("focused")["window_id"], report.window);
  EXPECT_EQ(again->at("note"), fmt::format("Окно {} пересоздано программой; это то же окно «Отчёт» (Reports), его новый "
                                           "id — {}. Дальше используй новый id",
                                           old_id, report.window));
  EXPECT_TRUE(computer::window_exists(report.window));
  EXPECT_FALSE(computer::window_exists(old_id));

  auto active = computer::execute("get_active_window", json::object());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->first["active_window"]["window_id"], report.window);
}

TEST_F(Computer, WindowLookupRulesOnAFixedList) {
  auto win = [](std::uint32_t id, std::string app, std::optional<std::string> title, int pid, bool on) {
    computer::WindowInfo w;
    w.window_id = id;
    w.app = std::move(app);
    w.title = std::move(title);
    w.pid = pid;
    w.on_screen = on;
    w.bounds = {0, 0, 100, 100};
    return w;
  };
  // Remember two windows through a real listing cannot be faked, so the registry learns them from
  // the seen list the way windows_seen would: by a listing of the live desktop first.
  Probe a({"--geometry", "100x100+100+100", "--class", "Twin", "--title", "Same"});
  auto seen = computer::windows_seen();
  ASSERT_TRUE(seen);
  auto listed = info_of(a.window);
  // Two re-created windows with the same title and pid: neither rule picks one.
  std::vector<computer::WindowInfo> twins = {win(900, "Twin", "Same", listed.pid, true),
                                             win(901, "Twin", "Same", listed.pid, true)};
  auto none = computer::window_by_id(a.window, twins);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("Окно {} не найдено. Вызови list_windows заново: id меняются", a.window));
  // One match by title, even with another pid.
  auto one = computer::window_by_id(a.window, {win(902, "Twin", "Same", 1, false)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->window.window_id, 902u);
  // A listed window, even off-screen, is found directly without a note.
  auto direct = computer::window_by_id(902, {win(902, "Twin", "Same", 1, false)});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->note);
}

TEST_F(Computer, ScreenshotsCarryMetadataPathAndFile) {
  Probe p({"--geometry", "200x150+300+200", "--class", "Shot", "--color", "00ff00"});
  auto size = computer::execute("get_screen_size", json::object());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first["main_display_index"], 0);
  EXPECT_EQ(size->first["displays"][0]["backing_scale"], 1.0);
  EXPECT_EQ(size->first["coordinate_space"], "points, global desktop, origin at top-left of the main display");

  auto shot = computer::execute("take_screenshot", json{{"max_width", 720}});
  ASSERT_TRUE(shot) << shot.error();
  const auto& v = shot->first;
  EXPECT_EQ(v["width"], 720);
  EXPECT_EQ(v["height"], 450);
  EXPECT_EQ(v["point_scale"], 2.0);
  EXPECT_EQ(v["captured"], "display");
  EXPECT_EQ(v["click_origin"], (json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(v["coordinates"],
            "click_x = click_origin.x + image_x * point_scale; click_y = click_origin.y + image_y * point_scale");
  ASSERT_TRUE(shot->second);
  std::filesystem::path file = *shot->second;
  EXPECT_EQ(v["path"], file.string());
  EXPECT_EQ(file.parent_path(), home_.data_root() / "screenshots");
  EXPECT_TRUE(file.filename().string().find("display-") != std::string::npos) << file;
  auto identify = velora_testing::run_output({"identify", "-format", "%w %h", file.string()});
  ASSERT_TRUE(identify);
  EXPECT_EQ(*identify, "720 450");

  auto w = info_of(p.window);
  auto region = computer::execute("take_screenshot",
                                  json{{"window_id", p.window}, {"region", {{"x", -10}, {"y", -10}, {"width", 50}, {"height", 50}}}});
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ(region->first["captured"], "region");
  EXPECT_EQ(region->first["context"]["region"]["screen"],
            computer::rect_json({w.bounds.x, w.bounds.y, 40, 40}));
  EXPECT_EQ(region->first["width"], 40);

  auto outside = computer::execute("take_screenshot",
                                   json{{"window_id", p.window}, {"region", {{"x", 200}, {"y", 0}, {"width", 50}, {"height", 50}}}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Область (200, 0) 50×50 лежит вне окна 200×150: вместе с window_id region считается от "
                             "левого верхнего угла окна");
}

// ---- scaling on synthetic captures ----

computer::Capture synthetic(std::uint32_t w, std::uint32_t h, double points_wide) {
  computer::Capture c;
  c.width = w;
  c.height = h;
  c.rect = {0, 0, points_wide, points_wide * h / w};
  c.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return c;
}

TEST(ComputerRender, ScalingFollowsTheWidthRules) {
  struct Case {
    std::optional<double> max_width;
    std::uint32_t width, height;
    double scale;
  };
  auto capture = synthetic(2880, 1800, 1440);
  for (auto c : {Case{std::nullopt, 1440, 900, 1.0}, Case{720.0, 720, 450, 2.0}, Case{100.0, 200, 125, 7.2},
                 Case{5000.0, 2880, 1800, 0.5}}) {
    auto r = computer::render(capture, c.max_width);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_DOUBLE_EQ(r->point_scale, c.scale);
  }
}

TEST(ComputerRender, BoxAverageUsesOverlappingColumnsAndIntegerSums) {
  computer::Capture c;
  c.width = 3;
  c.height = 1;
  c.rect = {0, 0, 3, 1};
  c.pixels = {10, 20, 30, 255, 21, 40, 60, 255, 100, 100, 100, 255};
  auto s = computer::scale_down(c, 2);
  ASSERT_EQ(s.width, 2u);
  ASSERT_EQ(s.height, 1u);
  EXPECT_EQ(s.pixels, (std::vector<std::uint8_t>{15, 30, 45, 255, 60, 70, 80, 255}));

  computer::Capture empty;
  EXPECT_EQ(computer::render(empty, std::nullopt).error(), "Пустой снимок экрана");
  computer::Capture shorter = c;
  shorter.pixels.resize(8);
  EXPECT_EQ(computer::render(shorter, std::nullopt).error(), "Снимок повреждён: 8 байт вместо 12");
}

TEST(ComputerRender, RegionsDisplaysAndRecordForms) {
  auto inside = computer::window_region({300, 200, 100, 100}, {-10, -10, 50, 50});
  ASSERT_TRUE(inside);
  EXPECT_EQ(computer::rect_json(*inside), computer::rect_json({300, 200, 40, 40}));
  EXPECT_EQ(computer::window_region({0, 0, 100, 100}, {12.5, 0, 200, 0}).error(),
            "Область (12.5, 0) 200×0 лежит вне окна 100×100: вместе с window_id region считается от левого верхнего угла "
            "окна");
  computer::DisplayInfo left{0, 1, {0, 0, 1440, 900}, 1440, 900, false};
  computer::DisplayInfo right{1, 2, {1440, 0, 1440, 900}, 2880, 1800, true};
  EXPECT_EQ(computer::display_at({left, right}, 1440, 10)->index, 1u);
  EXPECT_EQ(computer::display_at({left, right}, -5, 10)->index, 1u);  // nowhere: the main one
  EXPECT_EQ(computer::display_at({}, 0, 0).error(), "Дисплеи не найдены");
  EXPECT_EQ(right.to_json()["backing_scale"], 2.0);
  computer::DisplayInfo flat{0, 0, {0, 0, 0, 0}, 10, 10, true};
  EXPECT_EQ(flat.to_json()["backing_scale"], 1.0);
  computer::WindowInfo w;
  EXPECT_TRUE(w.to_json()["title"].is_null());
  EXPECT_EQ(velora_platform::x11::rect_debug({10, 20, 300, 200}), "Rect { x: 10.0, y: 20.0, width: 300.0, height: 200.0 }");
}

TEST(ComputerGtk, CyrillicAndEmojiReachAGtkEntryWithTheRussianGroupActive) {
  velora_testing::TempHome home;
  XSession session;
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(velora_testing::run_ok({"setxkbmap", "-layout", "us,ru"}));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  gtk_widget_show_all(window);
  auto pump = [](int ms, auto done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !done()) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      sleep_ms(5);
    }
  };
  pump(5000, [&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) && gtk_widget_has_focus(entry); });
  ASSERT_TRUE(gtk_widget_has_focus(entry));
  const std::string text = "Привет, мир! 😀 ёЁ";
  auto typed = std::async(std::launch::async, [&] { return velora_platform::x11::key_type(text); });
  pump(20000, [&] { return typed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  ASSERT_TRUE(typed.get());
  pump(500, [] { return false; });
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), text);
  gtk_widget_destroy(window);
  pump(100, [] { return false; });
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  XCloseDisplay(d);
}

TEST(ComputerNoXTest, InputNamesTheMissingExtensionBeforeReadingArguments) {
  velora_testing::TempHome home;
  XSession session(XSessionOptions{.window_manager = false, .extra_server_args = {"-extension", "XTEST"}});
  ASSERT_TRUE(session.ok());
  for (const char* tool : {"mouse_click", "mouse_move", "keyboard_type", "keyboard_hotkey", "mouse_scroll"}) {
    auto r = computer::execute(tool, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoXTest) << tool;
  }
  // Window and screen actions do not need input.
  EXPECT_TRUE(computer::execute("get_screen_size", json::object()));
}

}  // namespace
