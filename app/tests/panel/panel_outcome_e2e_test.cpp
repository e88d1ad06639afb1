// What the floating panel says of finished tasks, in the real program on a desktop with openbox and
// xcompmgr against the fake backend's scripted model. The tasks are typed into the main window's
// composer; the panel follows them because the run turns on the panel preference (no screen of this
// build offers it). A task whose only action, reading a contract that is not there, failed is shown
// in the panel as «Не выполнена» under the amber «!», in its dialog and in its task row, with no
// green check drawn; a task whose write went through is «Выполнена» with its check. The whole screen is
// shot at each end into test-artifacts/panel-outcome/ and read on the panel's own pixels.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Picture;
using velora_testing::shell_driver::Driver;
using json = nlohmann::json;
using namespace std::chrono_literals;

class PanelOutcomeE2E : public velora_testing::AppTest<> {
 protected:
  PanelOutcomeE2E()
      : AppTest(AppOptions{.suite = "panel-outcome",
                           .window_manager = true,
                           .compositor = true,
                           .tools = {"import"},
                           .language = "ru"}) {}

  std::filesystem::path docs() const { return app.home() / "Документы"; }

  void on_main() const { ASSERT_TRUE(app.switch_to_page("index.html")); }
  // A window is listed to WebDriver only while it is shown.
  void on_panel() const {
    ASSERT_TRUE(Driver::wait_for([&] { return app.switch_to_page("panel.html"); }, 10s));
  }

  std::string active_chat() const {
    auto v = js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool send(const std::string& text) const {
    return app.wait_js("!document.querySelector('.composer-input').disabled", 30s) &&
           app.type(".composer-input", text + AppSession::kEnter);
  }
  bool new_chat() const {
    const auto before = active_chat();
    return app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task") &&
           Driver::wait_for([&] { return active_chat() != before && !active_chat().empty(); }, 10s);
  }
  // The main window has the task's answer, every word of it shown (it comes in word by word), and the
  // task is over (its rating question stands under it).
  bool finished(const std::string& answer) const {
    return app.wait_js("document.querySelector('.task-view') && document.querySelector('.task-view').innerText.includes(" +
                           json(answer).dump() + ") && !document.querySelector('.task-stop') && !!document.querySelector('.rating-bar')"
                           " && ![...document.querySelectorAll('.task-view .reveal-word')].some((w) => w.style.opacity !== '1')",
                       60s);
  }
  // One model reply per step: the file tools, the call, then the answer.
  void script(const std::string& tool, const json& args, const std::string& answer) const {
    auto& backend = app.backend();
    backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
    backend.push_chat_tool_call(tool, args, "call_2", "-2");
    backend.push_chat_text(answer, "-3");
  }

  // The panel's dialog as its page has it: the title, the icon and its class, the task rows of the
  // selector, whether a check mark or a ✓ is anywhere in it.
  json dialog() const {
    return js(
        "const root = document.querySelector('.panel-root'); if (!root) return null;"
        "const h = root.querySelector('.frame-header h1'), i = root.querySelector('.frame-header .frame-icon');"
        "return { title: h ? h.textContent : null, icon: i ? i.textContent : null, warn: !!(i && i.classList.contains('warn')),"
        " rows: [...root.querySelectorAll('.selector select option')].map((o) => o.textContent),"
        " checkMark: !!root.querySelector('.mark.check'), tick: root.innerText.includes('✓'),"
        " result: (root.querySelector('.result') || {}).innerText || '' };");
  }

  // The panel's window once it is the size of what its page shows, twice running, and where on the
  // screen the page draws its frame (less its rounded corners, where the window below shows
  // through) and the frame's icon.
  struct Layout {
    json frame, icon;
  };
  Layout settled_layout() {
    Layout out;
    json last;
    const bool settled = Driver::wait_for(
        [&] {
          if (!app.switch_to_page("panel.html")) return false;
          auto page = js(
              "const b = document.querySelector('.panel-content'), f = document.querySelector('.panel-root .frame'),"
              " i = document.querySelector('.panel-root .frame-icon');"
              "if (!b || !f || !i || document.fonts.status !== 'loaded') return null;"
              "const r = (e) => { const q = e.getBoundingClientRect();"
              " return {x: Math.round(q.left), y: Math.round(q.top), w: Math.round(q.width), h: Math.round(q.height)}; };"
              "return {w: Math.ceil(b.offsetWidth), h: Math.ceil(b.offsetHeight), frame: r(f), icon: r(i)};");
          if (!app.switch_to_page("index.html")) return false;
          auto rect = app.ipc("panel_probe_rect")["value"];
          const bool fits = page.is_object() && rect.is_object() && rect["w"] == page["w"] && rect["h"] == page["h"];
          const json now = fits ? json{{"rect", rect}, {"page", page}} : json();
          const bool steady = fits && now == last;
          last = now;
          if (!steady) return false;
          auto on_screen = [&](const json& r) {
            return json{{"x", rect["x"].get<int>() + r["x"].get<int>()}, {"y", rect["y"].get<int>() + r["y"].get<int>()},
                        {"w", r["w"]}, {"h", r["h"]}};
          };
          json frame = on_screen(page["frame"]);
          frame = {{"x", frame["x"].get<int>() + 18}, {"y", frame["y"].get<int>() + 18},
                   {"w", frame["w"].get<int>() - 36}, {"h", frame["h"].get<int>() - 36}};
          out = {frame, on_screen(page["icon"])};
          return true;
        },
        20s);
    EXPECT_TRUE(settled) << last.dump();
    return out;
  }

  // Pixels of a rectangle of the picture that `is` says are of a colour.
  template <class Is>
  static int count(const Picture& pic, const json& r, Is is) {
    int n = 0;
    for (int y = r["y"].get<int>(); y < r["y"].get<int>() + r["h"].get<int>(); ++y)
      for (int x = r["x"].get<int>(); x < r["x"].get<int>() + r["w"].get<int>(); ++x) {
        auto [red, green, blue] = pic.at(x, y);
        if (red >= 0 && is(red, green, blue)) ++n;
      }
    return n;
  }
  // The amber of the warning mark (#f0a020) and the green of the check (#2fb463), anti-aliased.
  static bool amber(int r, int g, int b) { return r > 200 && g > 120 && g < 200 && b < 100; }
  static bool green(int r, int g, int b) { return g > r + 60 && g > b + 40; }

  // The whole screen, taken again until the panel's frame has reached it (the compositor draws a
  // window just resized on a loaded machine's own time): `drawn` says when it has.
  std::filesystem::path screen_until(const std::string& name, const std::function<bool(const Picture&)>& drawn) const {
    app.settle();
    std::filesystem::path path;
    const bool ok = Driver::wait_for(
        [&] {
          path = app.screen_shot(name);
          if (path.empty()) return false;
          Picture pic(path);
          return pic.ok() && drawn(pic);
        },
        10s);
    EXPECT_TRUE(ok) << name;
    return path;
  }
};

TEST_F(PanelOutcomeE2E, AFailedTaskIsNotDoneInThePanelAndAWrittenFileIs) {
  VELORA_E2E_REQUIRE_STARTED(start_with_code("panel-outcome@velora.test"));
  // Full access, from the composer's menu: the file steps run without a card each.
  ASSERT_TRUE(app.click(".access-button"));
  ASSERT_TRUE(wait_js("document.querySelector('.access-menu')"));
  ASSERT_TRUE(app.click("//div[contains(@class,'access-menu')]//button[.//span[normalize-space(.)='Полный доступ']]"));
  ASSERT_TRUE(wait_js("localStorage.getItem('velora-permission-mode') === 'full'"));

  // The launch has handed the desktop to the main window (which hides the panel as it does so):
  // only then is the panel turned on, and it shows its capsule.
  ASSERT_TRUE(Driver::wait_for([&] { return app.traced("окно задач показано по решению страницы"); }, 30s))
      << app.ipc("launch_probe").dump();
  js("window.__VELORA_MAIN_E2E__.setPanelPreference(true); return 1;");
  ASSERT_TRUE(Driver::wait_for([&] { return app.ipc("launch_probe")["value"]["panel_visible"] == true; }, 10s))
      << app.ipc("launch_probe").dump();
  on_panel();
  ASSERT_TRUE(wait_js("document.querySelector('.capsule')")) << app.text();
  on_main();

  // 1: its only action, reading the contract, fails; the model answers all the same.
  std::filesystem::create_directories(docs());
  script("read_file", {{"path", (docs() / "договор.docx").string()}}, "Договора в Документах нет — пришлите его, пожалуйста.");
  ASSERT_TRUE(send("Прочитай договор из Документов"));
  ASSERT_TRUE(finished("Договора в Документах нет")) << text_of(".chat-column");
  EXPECT_EQ(text_of(".task-view .headline").rfind("Не выполнена · ", 0), 0u) << text_of(".task-view .headline");

  // The panel opens its dialog on the finished task: not done, the amber «!», no check anywhere.
  on_panel();
  ASSERT_TRUE(wait_js("document.querySelector('.panel-root .frame-header h1')?.textContent === 'Не выполнена'"))
      << app.text(".panel-root");
  auto failed = dialog();
  EXPECT_EQ(failed["icon"], "!") << failed.dump();
  EXPECT_EQ(failed["warn"], true) << failed.dump();
  EXPECT_EQ(failed["checkMark"], false) << failed.dump();
  EXPECT_EQ(failed["tick"], false) << failed.dump();
  EXPECT_NE(failed["result"].get<std::string>().find("Договора в Документах нет"), std::string::npos) << failed.dump();
  // Its row in the task selector says the same.
  bool row = false;
  for (const auto& r : failed["rows"]) row = row || r.get<std::string>().starts_with("Не выполнена · Прочитай договор");
  EXPECT_TRUE(row) << failed.dump();
  // On the screen: the mark is drawn amber, and no green in the panel's frame.
  auto layout = settled_layout();
  const auto failed_shot = screen_until("1-failed", [&](const Picture& pic) { return count(pic, layout.icon, amber) >= 5; });
  ASSERT_FALSE(failed_shot.empty());
  {
    Picture pic(failed_shot);
    EXPECT_GE(count(pic, layout.icon, amber), 5) << layout.icon.dump();
    EXPECT_EQ(count(pic, layout.frame, green), 0) << layout.frame.dump();
  }

  // 2: in a new chat, the write goes through.
  on_main();
  ASSERT_TRUE(new_chat());
  script("write_file", {{"path", (docs() / "новый.txt").string()}, {"content", "новое"}}, "Записала «новый.txt» в Документы.");
  ASSERT_TRUE(send("Запиши новый файл в Документы"));
  ASSERT_TRUE(finished("Записала «новый.txt» в Документы.")) << text_of(".chat-column");
  EXPECT_TRUE(std::filesystem::exists(docs() / "новый.txt"));

  // The panel follows it to the end: done, with its check and no warning; the failed one's row stays.
  on_panel();
  ASSERT_TRUE(wait_js("document.querySelector('.panel-root .frame-header h1')?.textContent === 'Выполнена'"))
      << app.text(".panel-root");
  auto done = dialog();
  EXPECT_EQ(done["icon"], "✓") << done.dump();
  EXPECT_EQ(done["warn"], false) << done.dump();
  EXPECT_NE(done["result"].get<std::string>().find("Записала «новый.txt» в Документы."), std::string::npos) << done.dump();
  bool done_row = false, failed_row = false;
  for (const auto& r : done["rows"]) {
    done_row = done_row || r.get<std::string>().starts_with("Выполнена · Запиши новый файл");
    failed_row = failed_row || r.get<std::string>().starts_with("Не выполнена · Прочитай договор");
  }
  EXPECT_TRUE(done_row) << done.dump();
  EXPECT_TRUE(failed_row) << done.dump();
  layout = settled_layout();
  const auto done_shot = screen_until("2-done", [&](const Picture& pic) {
    const json& i = layout.icon;
    return count(pic, i, amber) == 0 && pic.spread(i["x"], i["y"], i["w"], i["h"]) > 6.0;
  });
  ASSERT_FALSE(done_shot.empty());
  {
    Picture pic(done_shot);
    EXPECT_EQ(count(pic, layout.frame, amber), 0) << layout.frame.dump();
  }
}

}  // namespace
