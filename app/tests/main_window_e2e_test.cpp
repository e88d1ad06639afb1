// The main window's start in the real program under Xvfb, against the fake backend: signing in
// with an e-mail code through the first-run frames, the guest account with no click, the offline
// start that signs in by itself once the backend is back, and English kept over a restart. Each
// scenario is its own program start; every step leaves a screenshot under
// test-artifacts/main-window/ and is checked not to be a blank screen.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::shell_driver::Driver;
using json = nlohmann::json;
using namespace std::chrono_literals;

class MainWindowE2E : public velora_testing::AppTest<> {
 protected:
  // A Russian desktop: the interface follows the system language until the user picks one.
  MainWindowE2E() : AppTest(AppOptions{.suite = "main-window", .tools = {"import"}, .language = "ru"}) {}

  // Starts (again) the program; an empty text when it runs, else why not (GTEST_SKIP for missing
  // tools). HOME, the keyring and the backend stay across starts.
  std::string launch(const std::vector<std::string>& args = {}) { return app.start(args); }

  std::string trace() const { return app.native_trace(); }
};

TEST_F(MainWindowE2E, EmailCodeThroughTheFirstRunFrames) {
  app.backend().set_config({{"signup", {{"guestEnabled", false}}}});
  auto reason = launch();
  if (AppSession::missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");

  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=email]')", 30s));
  EXPECT_EQ(text_of(".signin-heading"), "ВЕЛОРА");
  EXPECT_TRUE(wait_js("document.querySelector('input[name=email]')"));
  EXPECT_EQ(text_of(".signin-form button[type=submit]"), "Получить код");
  EXPECT_EQ(text_of(".signin-guest"), "");
  shot("1-1-signin");

  type_into("input[name=email]", "new@velora.test");
  click(".signin-form button[type=submit]");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-local-code')"));
  const auto code = app.backend().last_code("new@velora.test");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(text_of(".signin-local-code"), "Локальная сборка без почты: код " + *code);
  EXPECT_EQ(text_of(".signin-heading"), "Введите код из письма");
  shot("1-2-code");

  type_into("input[name=code]", *code);
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=intro]')", 20s)) << text_of("body");
  EXPECT_EQ(text_of(".first-run h1"), "Познакомьтесь с ВЕЛОРОЙ");
  EXPECT_NE(text_of(".first-run-consent").find("ред. 2026-01 · 2026-01"), std::string::npos);
  shot("1-3-intro");

  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=access]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Разрешить ВЕЛОРЕ управлять компьютером?");
  EXPECT_EQ(app.backend().count("/me/legal-acceptance"), 1u);
  shot("1-4-access");

  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .chat-greeting')"));
  EXPECT_EQ(text_of(".chat-greeting p"),
            "Привет, я ВЕЛОРА. Выполняю задачи на вашем компьютере: файлы, таблицы, документы, сайты.");
  EXPECT_EQ(js("return localStorage.getItem('velora-computer-consent')"), "granted");
  EXPECT_EQ(js("return localStorage.getItem('velora-last-account')"), "email");
  shot("1-5-workspace");
}

TEST_F(MainWindowE2E, GuestWithoutAClickAndAStartAtLoginStaysInTheTray) {
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  auto reason = launch();
  if (AppSession::missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");

  // The root's automation entry is set up by its mount, just after the workspace is first in the page.
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell') && window.__VELORA_MAIN_E2E__", 30s)) << text_of("body");
  auto session = js("return window.__VELORA_MAIN_E2E__.session()");
  EXPECT_EQ(session["phase"], "signed_in") << session.dump();
  EXPECT_EQ(session["guest"], true) << session.dump();
  EXPECT_EQ(app.backend().count("/auth/guest"), 1u);
  EXPECT_EQ(text_of(".titlebar-product"), "ВЕЛОРА");
  shot("2-1-guest-workspace");
  ASSERT_TRUE(Driver::wait_for([&] { return trace().find("launch: surface=main phase=signed_in") != std::string::npos; }, 10s))
      << trace();

  // The same user started at login: the session is restored and no window shows.
  reason = launch({"--autostart"});
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__ && window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'", 30s));
  ASSERT_TRUE(Driver::wait_for([&] { return trace().find("launch: surface=tray phase=signed_in") != std::string::npos; }, 10s))
      << js("return window.__VELORA_MAIN_E2E__.session()").dump() << "\n" << text_of("body") << "\n" << trace().substr(trace().size() > 3000 ? trace().size() - 3000 : 0);
  EXPECT_EQ(app.backend().count("/auth/guest"), 1u) << "the stored guest session is reused";
  // WebDriver shows the window it drives, so the window itself cannot prove the tray here: the
  // page's own decision in the trace does, and the launch watchdog stays quiet.
  EXPECT_EQ(trace().find("watchdog: запуск не решён"), std::string::npos);
  shot("2-2-autostart-tray");
}

TEST_F(MainWindowE2E, OfflineStartSignsInByItselfOnceTheBackendIsBack) {
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  auto reason = launch();
  if (AppSession::missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell')", 30s)) << text_of("body");
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'"));

  // The backend goes away; the page starts again with the stored session.
  app.backend().set_offline(true);
  // The old page is marked, so the new one is known by the mark's absence.
  js("window.__oldPage = true; location.reload(); return 1;");
  ASSERT_TRUE(Driver::wait_for([&] { return js("return window.__oldPage === true") == false; }, 30s));
  ASSERT_TRUE(app.driver().wait_page(30s));
  ASSERT_TRUE(wait_js("document.querySelector('.status-banner.offline')", 30s))
      << js("return window.__VELORA_MAIN_E2E__.session()").dump() << "\n" << text_of("body") << "\n"
      << trace().substr(trace().size() > 4000 ? trace().size() - 4000 : 0);
  EXPECT_EQ(text_of(".status-banner-text"),
            "Не удаётся связаться с сервером ВЕЛОРЫ. Проверьте интернет или VPN — продолжу сама, как только связь появится.");
  EXPECT_EQ(js("return document.querySelector('.chat-column').dataset.composerLocked"), "true");
  EXPECT_EQ(js("return document.querySelector('.composer-input').disabled"), true);
  // The locked composer says why in its own field.
  EXPECT_EQ(js("return document.querySelector('.composer-input').placeholder"), "Нет связи с сервером — задачу отправить не получится");
  shot("3-1-offline");

  app.backend().set_offline(false);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__.session().phase === 'signed_in' && !document.querySelector('.status-banner.offline')", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 25s);
  EXPECT_EQ(js("return document.querySelector('.composer-input').disabled"), false);
  EXPECT_EQ(app.backend().count("/auth/guest"), 1u) << "the stored session came back, no new guest";
  shot("3-2-back-online");
}

TEST_F(MainWindowE2E, EnglishSurvivesARestart) {
  app.backend().set_config({{"signup", {{"guestEnabled", false}}}});
  auto reason = launch();
  if (AppSession::missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen')", 30s));
  EXPECT_EQ(text_of(".signin-lead"), "Помощница, которая делает задачи на вашем компьютере");
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_EQ(text_of(".signin-heading"), "VELORA");
  // Ended the way a logout ends it: its exit road lets the web view write its storage, where a
  // program killed at once would lose what the page wrote in its last second. WebKit's network
  // process writes it once the program has gone, so the next start waits for that process too:
  // started sooner, it could read the storage as it was before.
  {
    const pid_t pid = app.program_pid();
    ASSERT_GT(pid, 0);
    const pid_t network = velora_testing::child_named(pid, "WebKitNetworkPr");
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(velora_testing::process_ends_within(pid, 20s));
    if (network > 0) { EXPECT_TRUE(velora_testing::process_ends_within(network, 20s)); }
  }

  reason = launch();
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen')", 30s));
  EXPECT_EQ(js("return document.documentElement.lang"), "en");
  EXPECT_EQ(text_of(".signin-heading"), "VELORA");
  EXPECT_EQ(text_of(".signin-lead"), "An assistant that does tasks on your computer");
  EXPECT_EQ(text_of(".signin-form button[type=submit]"), "Get a code");
  shot("4-1-signin-english");

  // The first-run frames and the workspace in English too.
  type_into("input[name=email]", "en@velora.test");
  click(".signin-form button[type=submit]");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-local-code')"));
  type_into("input[name=code]", app.backend().last_code("en@velora.test").value_or(""));
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=intro]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Meet VELORA");
  shot("4-2-intro-english");
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=access]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Allow VELORA to control the computer?");
  shot("4-3-access-english");
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .chat-greeting')"));
  EXPECT_EQ(js("return /[а-яё]/i.test(document.querySelector('.desktop-shell').textContent)"), false);
  shot("4-4-workspace-english");
}

}  // namespace
