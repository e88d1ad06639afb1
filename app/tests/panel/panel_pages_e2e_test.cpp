// The floating panel's, its menu's and the overlay's pages in the real program on a desktop with
// openbox and xcompmgr, driven through WebDriver switched between the program's windows: the boot
// card at start and gone once the main window is chosen; the capsule shown from the main page; a
// click opening the input; a typed command sent with Enter reaching the main page as an intent,
// a task in a new chat and the receipt back in the panel, which shows the task as sent to the main
// window and never as thinking once the answer is there; a right click opening the menu window
// with its six items, "Скрыть до перезапуска" hiding the panel; the overlay's pointer drawn where
// move_agent_cursor put it. Screenshots of the whole screen are kept under
// test-artifacts/panel-pages/ and checked on the panel's own region (a WebDriver screenshot of a
// transparent page is black wherever the page is transparent).

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "velora_testing/app_test.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Picture;
using velora_testing::run_ok;
using velora_testing::shell_driver::Driver;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class PanelPagesE2E : public ::testing::Test {
 protected:
  std::unique_ptr<AppSession> app;

  void SetUp() override {
    app = std::make_unique<AppSession>(AppOptions{.suite = "panel-pages",
                                                  .window_manager = true,
                                                  .compositor = true,
                                                  .tools = {"xdotool", "import"},
                                                  .language = "ru"});
    app->backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
    // The start signs in as a guest and reads the account's state before it decides where to show
    // itself: with the backend slow to answer, the boot card stands long enough to be seen.
    app->backend().set_delay("/me", 8000ms);
    VELORA_E2E_REQUIRE_STARTED(app->start());
  }
  void TearDown() override { app.reset(); }

  void on_main() { ASSERT_TRUE(app->switch_to_page("index.html")); }
  // A window is listed to WebDriver only while it is shown, and its page may still be loading.
  void on_page(const std::string& page) {
    ASSERT_TRUE(Driver::wait_for([&] { return app->switch_to_page(page); }, 10s)) << page;
  }

  json launch() {
    on_main();
    return app->ipc("launch_probe")["value"];
  }
  json panel_rect() {
    on_main();
    return app->ipc("panel_probe_rect")["value"];
  }

  // The whole screen, kept; the panel's own region (its window's rectangle) must not be flat. A
  // window just shown reaches the screen through the compositor on a loaded machine's own time
  // (and a popup fades in): the screen is taken again until it shows, for a while.
  void panel_shot(const std::string& name, const json& rect) {
    app->settle();
    double spread = 0;
    Driver::wait_for([&] {
      auto path = app->screen_shot(name);
      if (path.empty()) return false;
      Picture pic(path);
      spread = pic.spread(rect["x"].get<int>(), rect["y"].get<int>(), rect["w"].get<int>(), rect["h"].get<int>());
      return spread > 6.0;
    }, 10s);
    EXPECT_GT(spread, 6.0) << name << " " << rect.dump();
  }
};

TEST_F(PanelPagesE2E, BootCapsuleInputIntentMenuAndOverlay) {
  // The boot card while the start is undecided; gone, with the panel hidden, once the main window
  // is chosen.
  // The automation shows the main window at once, over the boot card's spot: the card is checked
  // on its own page's picture, taken while it shows. The card fades in: a picture taken in its
  // first moments is still flat, and is taken again.
  std::filesystem::path boot_shot;
  bool card_seen = false;
  double boot_spread = 0;
  const bool boot_seen = Driver::wait_for([&] {
    if (!app->switch_to_page("panel.html") || app->js("return !!document.querySelector('.boot-card')") != true) return false;
    card_seen = true;
    boot_shot = app->page_shot("1-boot-page");
    if (boot_shot.empty()) return false;
    Picture boot(boot_shot);
    boot_spread = boot.ok() ? boot.spread() : 0;
    return boot_spread > 6.0;
  }, 12s);
  if (boot_seen) {
    EXPECT_GT(boot_spread, 6.0);
  } else if (card_seen) {
    // The card was up, and the launch was decided (the panel hidden) before a picture of it came.
    EXPECT_EQ(launch()["launch_decided"], true) << launch().dump();
    std::cerr << "note: the boot card was hidden before its picture was taken\n";
  } else {
    // On a loaded machine the panel's page may come up only after the launch watchdog decided
    // (12 s): the page then rightly shows no card. Or it asked while undecided and the decision came
    // between two looks at it, each slow on such a machine: then only the ask is seen, not the card.
    // A page that never asked is a missing boot card.
    std::string trace;
    Driver::wait_for([&] {
      std::ifstream in(app->data_root() / "logs" / "native-trace.log");
      trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return trace.find("панель спросила о заставке") != std::string::npos;
    }, 20s);
    const bool asked_late = trace.find("панель спросила о заставке: boot=false") != std::string::npos;
    const bool asked_early = trace.find("панель спросила о заставке: boot=true") != std::string::npos;
    ASSERT_TRUE(asked_late || asked_early) << "no boot card\n" << launch().dump();
    EXPECT_EQ(launch()["launch_decided"], true) << launch().dump();
    std::cerr << (asked_late ? "note: the panel's page came up after the launch was decided; no boot card to see\n"
                             : "note: the launch was decided between two looks at the boot card\n");
  }
  app->screen_shot("1-boot-screen");
  ASSERT_TRUE(Driver::wait_for([&] {
    auto l = launch();
    return l["launch_decided"] == true && l["panel_visible"] == false;
  }, 30s)) << launch().dump();
  app->backend().set_delay("/me", 0ms);
  on_page("panel.html");
  EXPECT_TRUE(app->wait_js("!document.querySelector('.boot-card')", 5s));

  // Shown from the main page: the capsule.
  on_main();
  ASSERT_TRUE(app->wait_js("document.querySelector('.desktop-shell')", 30s)) << app->text();
  ASSERT_EQ(app->ipc("panel_show")["ok"], true);
  EXPECT_EQ(launch()["panel_visible"], true);
  on_page("panel.html");
  ASSERT_TRUE(app->wait_js("document.querySelector('.capsule')", 10s)) << app->text();
  EXPECT_EQ(app->text(".capsule-label"), "Велора");
  auto rect = panel_rect();
  panel_shot("2-capsule", rect);

  // A click opens the input; a command sent with Enter reaches the main page, which starts a task
  // in a new chat and answers with a receipt: the panel's draft empties and it shows the dialog.
  const std::string command = "Сколько будет два плюс два?";
  app->backend().push_chat_text("Четыре.", "-1");
  on_page("panel.html");
  ASSERT_TRUE(app->click(".capsule"));
  ASSERT_TRUE(app->wait_js("document.querySelector('.panel-root textarea')", 5s)) << app->text();
  panel_shot("3-input", panel_rect());
  on_page("panel.html");
  ASSERT_TRUE(app->type(".panel-root textarea", command));
  ASSERT_TRUE(app->type(".panel-root textarea", AppSession::kEnter));
  on_main();
  json chat;
  ASSERT_TRUE(Driver::wait_for([&] {
    for (const auto& c : app->js("return window.__VELORA_E2E__.chats().chats")) {
      for (const auto& m : c["messages"]) {
        if (m["content"] == command) chat = c;
      }
    }
    return chat.is_object();
  }, 15s)) << app->js("return window.__VELORA_E2E__.chats().chats").dump().substr(0, 2000);
  on_page("panel.html");
  ASSERT_TRUE(app->wait_js("(() => { const f = document.querySelector('.panel-root textarea'); return !f || f.value === ''; })()", 8s))
      << app->text();
  EXPECT_EQ(app->text().find("Повторить отправку"), std::string::npos) << app->text();
  // The main window tells the panel nothing of the task (the panel preference is off): the panel
  // says where the task went, and does not think over it once the main window has the answer.
  ASSERT_TRUE(app->wait_js("document.querySelector('.panel-root h1')?.textContent === 'Отправлено — ответ в окне ВЕЛОРЫ'", 8s))
      << app->text();
  EXPECT_EQ(app->text(".panel-root blockquote"), command) << app->text();
  on_main();
  ASSERT_TRUE(app->wait_js("document.body.innerText.includes('Четыре.')", 30s)) << app->text();
  on_page("panel.html");
  for (const char* thinking : {"Думаю…", "Составляю план…", "Остановить"}) {
    EXPECT_EQ(app->text().find(thinking), std::string::npos) << thinking << " in " << app->text();
  }
  EXPECT_EQ(app->js("return document.querySelector('.panel-root .actions .primary')?.textContent"), "Развернуть в главное окно");
  panel_shot("4-dialog", panel_rect());

  // A right click on the panel opens the menu window with its six items; "Скрыть до перезапуска"
  // hides the panel.
  rect = panel_rect();
  const int cx = rect["x"].get<int>() + rect["w"].get<int>() / 2, cy = rect["y"].get<int>() + rect["h"].get<int>() / 2;
  ASSERT_TRUE(run_ok({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "3"}));
  on_main();
  ASSERT_TRUE(Driver::wait_for([&] { return app->ipc("panel_menu_probe")["value"]["visible"] == true; }, 5s));
  json menu = app->ipc("panel_menu_probe")["value"];
  on_page("panel-menu.html");
  ASSERT_TRUE(app->wait_js("document.querySelectorAll('.panel-menu .menu-item').length === 6", 5s)) << app->text();
  EXPECT_NE(app->text(".panel-menu").find("Скрыть до перезапуска"), std::string::npos) << app->text(".panel-menu");
  panel_shot("5-menu", {{"x", menu["x"]}, {"y", menu["y"]}, {"w", 200}, {"h", 150}});
  on_page("panel-menu.html");
  ASSERT_TRUE(app->click("//button[contains(@class,'menu-item')][.//*[normalize-space(.)='Скрыть до перезапуска']]"));
  EXPECT_TRUE(Driver::wait_for([&] { return launch()["panel_visible"] == false; }, 5s)) << launch().dump();

  // The overlay draws the agent's pointer where move_agent_cursor sent it.
  on_main();
  ASSERT_EQ(app->ipc("set_control_overlay", {{"active", true}})["ok"], true);
  // The pointer is an event to the overlay's page: it is sent once that page is up.
  on_page("overlay.html");
  ASSERT_TRUE(app->wait_js("document.readyState === 'complete' && document.getElementById('agent-cursor')", 10s));
  on_main();
  ASSERT_EQ(app->ipc("move_agent_cursor", {{"x", 420}, {"y", 260}, {"kind", "move"}})["ok"], true);
  on_page("overlay.html");
  ASSERT_TRUE(app->wait_js("document.getElementById('agent-cursor').classList.contains('visible')", 5s));
  EXPECT_EQ(app->js("return document.getElementById('agent-cursor').style.left"), "420px");
  EXPECT_EQ(app->js("return document.getElementById('agent-cursor').style.top"), "260px");
  app->settle();
  app->screen_shot("6-overlay-screen");
  // The overlay's page as WebDriver draws it (transparent areas black): the pointer's 24 × 24 px
  // below and right of the point are lit, the same square far from it is not. The pointer glides
  // and fades in: its picture is taken again until it has arrived, for a while.
  on_page("overlay.html");
  double at = 0, far = 0, spread = 0;
  Driver::wait_for([&] {
    Picture page(app->page_shot("6-overlay-page"));
    if (!page.ok()) return false;
    at = page.mean(420, 260, 24, 24);
    far = page.mean(700, 520, 24, 24);
    spread = page.spread(412, 252, 40, 40);
    return at > far + 20 && spread > 20.0;
  }, 10s);
  EXPECT_GT(at, far + 20) << at;
  EXPECT_GT(spread, 20.0);
  on_main();
  EXPECT_EQ(app->ipc("set_control_overlay", {{"active", false}})["ok"], true);
}

}  // namespace

namespace {

// Dictation from the panel's composer with WebKit's mock microphone: a panel that was shown has the
// main page's snapshot, so its microphone button starts the capture instead of waiting forever. The
// speech service's address answers nothing (port 9), so the native side refuses the session: the
// panel stops, says so in the start-failure note, and stays on it rather than closing by itself.
void refused_dictation_ends_in_the_note(const std::string& language, const std::string& failed,
                                        const std::string& stopped) {
  AppSession app(AppOptions{.suite = "panel-voice-" + language, .window_manager = true, .compositor = true,
                            .tools = {"import"}, .language = language});
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  app.backend().set_config(
      {{"voice", {{"enabled", true}, {"sampleRateHertz", 16000}, {"proxyUrl", "wss://127.0.0.1:9/v1/stream"}}}});
  VELORA_E2E_REQUIRE_STARTED(app.start());
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell')", 30s)) << app.text();
  // The launch hands the desktop to the main window and hides the panel as it does so: a panel
  // shown before that decision is hidden again a moment later, its page out of sight. The shell
  // is drawn before the decision, so the panel is shown once the hand-over is traced.
  ASSERT_TRUE(Driver::wait_for([&] { return app.traced("окно задач показано по решению страницы"); }, 30s))
      << app.ipc("launch_probe").dump();
  ASSERT_EQ(app.ipc("panel_show")["ok"], true);
  ASSERT_TRUE(Driver::wait_for([&] { return app.switch_to_page("panel.html"); }, 10s));
  ASSERT_TRUE(app.wait_js("document.querySelector('.capsule')", 10s)) << app.text();
  // A panel on screen is in sight for its page at once: the microphone below is pressed with
  // nothing clicked before it (WebKit holds a microphone request back while the page is hidden).
  EXPECT_TRUE(app.wait_js("document.visibilityState === 'visible'", 3s))
      << "the panel's page counts as hidden; " << app.ipc("launch_probe").dump();
  // A click that lands while the window still settles is lost: clicked again until the input shows.
  ASSERT_TRUE(app.press_until(".capsule", "document.querySelector('.panel-root .composer button.mic')")) << app.text();
  EXPECT_EQ(app.js("return document.querySelector('.panel-root .composer button.mic').disabled"), false);
  // The input grows the window as it opens, and a click during that move can miss the button: it
  // is pressed again only while no voice view shows, so a started dictation is never pressed twice.
  // On a loaded machine the panel can also fold back to its capsule before the press (the window
  // that took the desktop at launch takes the focus a moment late): the capsule is pressed again
  // then, as a person would, before the microphone.
  const std::string mic = ".panel-root .composer button.mic";
  const std::string voice = "document.querySelector('.panel-root .voice-status')";
  ASSERT_TRUE(Driver::wait_for(
      [&] {
        if (app.js("return !!(" + voice + ")") == true) return true;
        if (app.js("return !!document.querySelector(" + json(mic).dump() + ")") != true) {
          app.press_until(".capsule", "document.querySelector(" + json(mic).dump() + ")", 10s);
        }
        app.click(mic);
        return app.wait_js(voice, 3s);
      },
      20s))
      << app.text(".panel-root");
  const std::string note = "document.querySelector('.panel-root .note.error')";
  EXPECT_TRUE(app.wait_js(note + " && " + note + ".innerText === " + json(failed).dump(), 20s))
      << app.text(".panel-root");
  // Past the panel's auto-close (1.5 s): still the voice view, stopped, with the note.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(app.js("return document.querySelector('.panel-root .voice-status').innerText.trim()"), stopped)
      << app.text(".panel-root");
  EXPECT_EQ(app.js("const n = " + note + "; return n ? n.innerText : null"), failed) << app.text(".panel-root");
  EXPECT_FALSE(app.screen_shot("1-panel-voice-refused").empty());
}

TEST(PanelVoiceE2E, ARefusedDictationEndsInTheStartFailureNote) {
  refused_dictation_ends_in_the_note("ru", "Не удалось начать запись", "Запись остановлена");
}

TEST(PanelVoiceE2E, ARefusedDictationEndsInTheStartFailureNoteInEnglish) {
  refused_dictation_ends_in_the_note("en", "Couldn't start recording", "Recording stopped");
}

}  // namespace
