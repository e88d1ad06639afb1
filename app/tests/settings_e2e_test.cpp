// The settings window in the real program under Xvfb, against the fake backend: every section opens
// from the title-bar menu and renders, the connections section lists a mailbox connected on a private
// Dovecot, the about section says this build updates with the system, and English chosen in "general"
// retitles the section list once its texts are in, and Russian chosen again retitles it back. One
// program start; every step leaves a screenshot under test-artifacts/settings/ and is checked not to
// be a blank screen. A mailbox connected through the browser: with an opener that fails, the row says
// the browser did not open and shows the link to copy; with one that works, the consent link reaches
// it; either waiting row goes back to its start with «Отменить».

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velora_testing/app_test.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A private Dovecot whose test authority the program trusts (it inherits SSL_CERT_FILE), started
// before the program's session.
struct SettingsMail {
  velora_testing::mail::Dovecot dovecot;
  velora_testing::mail::TrustCa trust{dovecot.ca()};
};

class SettingsE2E : protected SettingsMail, public velora_testing::AppTest<> {
 protected:
  SettingsE2E() : AppTest(AppOptions{.suite = "settings", .language = "ru"}) {}

  // The title-bar menu's item with this label.
  void menu(const std::string& label) const {
    click(".titlebar-menu .titlebar-button");
    ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
    auto done = js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === " +
                   json(label).dump() + "); if (!b) return false; b.click(); return true;");
    ASSERT_EQ(done, true) << label;
  }
  std::string tabs() const {
    auto v = js("return [...document.querySelectorAll('.settings-tab')].map(t => t.textContent).join('|')");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Opens each section by its tab and shoots it; checks the pane shows it with no error, and that the
  // computer section's note says what its switch governs (`computer_note`).
  void every_section(const std::string& prefix, const std::string& computer_note) {
    const std::vector<std::string> ids = {"general", "computer", "voice", "connections", "billing", "about"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      click(".settings-tab[data-section=" + ids[i] + "]");
      ASSERT_TRUE(wait_js("document.querySelector('.settings-window').dataset.section === '" + ids[i] + "'")) << ids[i];
      EXPECT_EQ(js("return document.querySelector('.settings-tab[aria-selected=true]').dataset.section"), ids[i]);
      EXPECT_EQ(js("return document.querySelector('.settings-pane [role=alert], .status-banner.error')"), nullptr) << ids[i];
      if (ids[i] == "computer") {
        EXPECT_EQ(text_of(".settings-window .settings-row-note"), computer_note);
      }
      shot(prefix + "-" + std::to_string(i + 1) + "-" + ids[i]);
    }
  }
};

TEST_F(SettingsE2E, EverySectionOpensAndEnglishRetitlesTheTabs) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"userBrowser", true}}}}));
  shot("0-workspace");

  auto connected = app.ipc("imap_connect", {{"provider", "custom"}, {"address", "user@example.test"},
                                            {"password", "secret"}, {"imapHost", "localhost"},
                                            {"imapPort", dovecot.port()}, {"smtpHost", "localhost"}},
                           60s);
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_EQ(connected["value"]["default"], true);
  // The agent reaches the mailbox just connected: one search from the main page through execute_tool.
  auto searched = app.ipc("execute_tool", {{"request",
                                            {{"name", "email_search"},
                                             {"args", {{"limit", 5}}},
                                             {"call_id", "e2e-mail"},
                                             {"task_id", nullptr},
                                             {"workspace_guard", nullptr},
                                             {"browser_session_id", nullptr}}}},
                          60s);
  ASSERT_EQ(searched["ok"], true) << searched.dump();
  EXPECT_EQ(searched["value"]["ok"], true) << searched.dump();
  EXPECT_EQ(searched["value"]["data"]["account"], "user@example.test") << searched.dump();
  EXPECT_EQ(searched["value"]["data"]["folder"], "INBOX");
  EXPECT_EQ(searched["value"]["data"]["truncated"], false);

  // From the menu: "Настройки" opens "general", "Подключения", "Тариф и баланс" and "О приложении" their own.
  menu("Подключения");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=connections]')"));
  // The phone remote is available now that the relay is built: its section sits before billing.
  EXPECT_EQ(tabs(), "Общие|Компьютер|Голос|Подключения|С телефона|Оплата и расход|О приложении");
  // The mail commands answer: the mailbox connected by its password (on the private Dovecot) is
  // listed as the default one, nothing is an error, and the password stays out of the registry.
  ASSERT_TRUE(wait_js("[...document.querySelectorAll('.settings-window .settings-connection')]"
                      ".some(e => e.textContent.includes('user@example.test'))"))
      << text_of(".settings-content");
  EXPECT_EQ(js("return document.querySelector('.settings-pane [role=alert], .status-banner.error')"), nullptr);
  std::ifstream registry(app.data_root() / "connections-e2e.json");
  std::stringstream registry_text;
  registry_text << registry.rdbuf();
  EXPECT_NE(registry_text.str().find("user@example.test"), std::string::npos);
  EXPECT_EQ(registry_text.str().find("secret"), std::string::npos);
  shot("0-connections");
  click(".settings-close");
  ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

  menu("О приложении");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=about]')"));
  EXPECT_EQ(text_of(".settings-updater .settings-row-note"), "Эта сборка обновляется вместе с системой.");
  EXPECT_EQ(js("return document.querySelector('.settings-updater button')"), nullptr);
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
  ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

  menu("Тариф и баланс");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window.billing')"));
  click(".settings-close");

  menu("Настройки");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general]')"));
  every_section("1-ru",
                "Переключатель касается экрана, мыши, клавиатуры, окон программ и открытия сайтов: пока он включён, ВЕЛОРА делает это, "
                "не спрашивая каждый раз. С файлами ВЕЛОРА работает и без него — по правилу, выбранному в «Доступ к компьютеру» у поля "
                "ввода задачи: «С вопросами» или «Полный доступ».");

  // The language picked in "general", as a user does; the page's language follows once its texts are in.
  auto pick_language = [&](const std::string& code) {
    click(".settings-tab[data-section=general]");
    if (!wait_js("document.querySelector('.settings-window select[name=language]')")) return false;
    js("const s = document.querySelector('.settings-window select[name=language]'); s.value = '" + code + "';"
       "s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
    return wait_js("document.documentElement.lang === '" + code + "'");
  };

  // English in "general": the tabs take their English titles at once.
  ASSERT_TRUE(pick_language("en"));
  EXPECT_EQ(tabs(), "General|Computer|Voice|Connections|From the phone|Billing and usage|About");
  EXPECT_EQ(js("return document.querySelector('.settings-window').getAttribute('aria-label')"), "Settings");
  every_section("2-en",
                "The switch covers the screen, the mouse, the keyboard, program windows and opening sites: while it is on, VELORA does "
                "these without asking each time. VELORA works with files without it too, under the rule chosen in “Computer access” by "
                "the task field: “With questions” or “Full access”.");

  // And back: Russian is always loaded, the whole window takes it again with no English left.
  ASSERT_TRUE(pick_language("ru"));
  EXPECT_EQ(tabs(), "Общие|Компьютер|Голос|Подключения|С телефона|Оплата и расход|О приложении");
  EXPECT_EQ(js("return document.querySelector('.settings-window').getAttribute('aria-label')"), "Настройки");
  shot("3-ru-general");
}

// The desktop's handler of links, first on PATH: it writes down what it was given and ends with the
// code the test sets, as xdg-open ends without a browser (3) or once it handed the link over (0).
struct StubOpener {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velora-opener-" + std::to_string(::getpid()));
  std::string old_path = std::getenv("PATH");
  StubOpener() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\nexit $(cat \"$0.code\")\n";
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    ends_with(0);
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  ~StubOpener() {
    ::setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void ends_with(int code) const {
    std::ofstream(dir / "xdg-open.code", std::ios::trunc) << code << "\n";
    std::error_code ec;
    std::filesystem::remove(dir / "xdg-open.argv", ec);
  }
  std::string given() const {
    std::ifstream in(dir / "xdg-open.argv");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SettingsE2E, AMailboxConnectionSaysWhenNoBrowserOpenedAndCanBeCancelled) {
  const StubOpener opener;
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  menu("Подключения");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=connections] button[data-provider=yandex]')"));
  const std::string row = "document.querySelector('.settings-provider[data-provider=yandex]')";
  const std::string waiting = "document.querySelector('.settings-provider.waiting[data-provider=yandex]')";
  const auto cancel = [&] {
    ASSERT_TRUE(app.click("//div[contains(@class,'waiting')]//button[normalize-space(.)='Отменить']"));
    ASSERT_TRUE(wait_js("!" + waiting + " && !" + row + ".disabled && " + row + ".textContent.includes('Почта и Яндекс 360')"))
        << text_of(".settings-content");
  };

  // No browser: the opener fails, the row says so and holds the consent link the opener was given.
  opener.ends_with(3);
  click("button[data-provider=yandex]");
  ASSERT_TRUE(wait_js(waiting + " && " + waiting + ".textContent.includes('Браузер не открылся')", 60s)) << text_of(".settings-content");
  const auto link = js("return " + waiting + ".querySelector('input').value");
  ASSERT_TRUE(link.is_string()) << link.dump();
  EXPECT_TRUE(link.get<std::string>().starts_with("https://consent.example.test/authorize")) << link.dump();
  EXPECT_EQ(opener.given(), link.get<std::string>() + "\n");
  EXPECT_NE(text_of(".settings-provider.waiting").find("Скопируйте ссылку и откройте её в браузере"), std::string::npos);
  // The link goes to the clipboard, as the person pastes it into a browser.
  ASSERT_TRUE(app.click("//div[contains(@class,'waiting')]//button[normalize-space(.)='Скопировать']"));
  ASSERT_TRUE(wait_js(waiting + ".querySelector('.consent-link-copy').textContent !== 'Скопировать'"));
  EXPECT_EQ(text_of(".consent-link-copy"), "Скопировано");
  const auto pasted = app.ipc("execute_tool", {{"request",
                                                {{"name", "clipboard_read"},
                                                 {"args", json::object()},
                                                 {"call_id", "e2e-clipboard"},
                                                 {"task_id", nullptr},
                                                 {"workspace_guard", nullptr},
                                                 {"browser_session_id", nullptr}}}},
                              30s);
  EXPECT_NE(pasted.dump().find(link.get<std::string>()), std::string::npos) << pasted.dump();
  shot("4-connect-no-browser");
  cancel();
  shot("5-connect-cancelled");

  // A browser that opens: the consent link reaches it, and the waiting row can be cancelled too.
  opener.ends_with(0);
  click("button[data-provider=yandex]");
  ASSERT_TRUE(wait_js(waiting + " && " + waiting + ".textContent.includes('Разрешите доступ в браузере')", 60s))
      << text_of(".settings-content");
  EXPECT_TRUE(velora_testing::mail::wait_for([&] { return opener.given().starts_with("https://consent.example.test/authorize"); }))
      << opener.given();
  EXPECT_EQ(text_of(".settings-provider.waiting").find("Браузер не открылся"), std::string::npos);
  shot("6-connect-waiting");
  cancel();

  // The same in English.
  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  opener.ends_with(3);
  click("button[data-provider=yandex]");
  ASSERT_TRUE(wait_js(waiting + " && " + waiting + ".textContent.includes(\"The browser didn't open\")", 60s)) << text_of(".settings-content");
  shot("7-connect-no-browser-en");
  ASSERT_TRUE(app.click("//div[contains(@class,'waiting')]//button[normalize-space(.)='Cancel']"));
  ASSERT_TRUE(wait_js("!" + waiting));
}

}  // namespace
