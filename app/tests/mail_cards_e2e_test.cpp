// The mail cards in the real program under Xvfb on a Russian desktop, against the fake backend and a
// private Dovecot: the mailbox card offers its OAuth provider as a button and names the
// password-only ones, and the send card of a reply to all names every recipient the send will use
// before asking, in both interface languages. Screenshots under test-artifacts/mail_cards/.

#include <gtest/gtest.h>

#include "velora_lib/integrations/mail/imap.hpp"
#include "velora_testing/app_test.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

namespace imap = velora_lib::integrations::mail::imap;
using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A private Dovecot the program trusts, started before the program's session.
struct MailCardsMail {
  velora_testing::mail::Dovecot dovecot;
  velora_testing::mail::TrustCa trust{dovecot.ca()};
};

class MailCardsE2E : protected MailCardsMail, public velora_testing::AppTest<> {
 protected:
  MailCardsE2E()
      : AppTest(AppOptions{.suite = "mail_cards", .window_manager = true, .tools = {"import"}, .language = "ru"}) {}

  // The screen as a person sees it, and the page as WebDriver draws it (the screen can lag behind
  // the page on a loaded machine).
  void shot(const std::string& name) const {
    AppTest::shot(name);
    EXPECT_FALSE(app.page_shot(name + "-page").empty()) << name;
  }
  // The composer takes keys once the chat's last task is over: it waits for a running task while the
  // service does not switch steering on, and a card's answer shows before its task has ended.
  bool send(const std::string& text) {
    return app.wait_js("!document.querySelector('.composer-input').disabled", 30s) &&
           app.type(".composer-input", text + AppSession::kEnter);
  }
  static std::string button(const std::string& text, const std::string& within) {
    return "//" + within + "//button[normalize-space(.)='" + text + "']";
  }
  std::string card_text(const std::string& css) const { return app.text_content(css); }

  // A message to the user and two colleagues, with a third in copy, from their boss.
  void seed() {
    auto s = imap::Session::connect("localhost", dovecot.port(), 15s);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_TRUE(s->login("user@example.test", "secret"));
    const std::string message =
        "From: Начальник <boss@example.test>\r\nTo: user@example.test, Анна <anna@example.test>\r\n"
        "Cc: Борис <boris@example.test>\r\nSubject: Планёрка\r\nMessage-ID: <m1@example.test>\r\n"
        "Date: Mon, 7 Dec 2026 10:00:00 +0300\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nВсе будут?\r\n";
    ASSERT_TRUE(imap::append(*s, "INBOX", message, {}));
    s->logout();
  }

  // A task whose model answers: the mail tools, then `call`, then a closing text.
  void script(const std::string& tool, const json& args, const std::string& closing) {
    auto& backend = app.backend();
    backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"email"})}}, "call_groups", "-1");
    backend.push_chat_tool_call(tool, args, "call_mail", "-2");
    backend.push_chat_text(closing, "-3");
  }
};

TEST_F(MailCardsE2E, TheMailboxCardOffersItsProvidersAndTheSendCardNamesTheRecipients) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));

  // No mailbox yet: the card shows the OAuth provider's button and the password-only providers' sentence.
  script("email_connect", json::object(), "Хорошо, без почты.");
  ASSERT_TRUE(send("Разбери мою почту"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.connect-card')", 60s)) << app.text();
  const auto connect = card_text(".connect-card");
  EXPECT_NE(connect.find("Яндекс"), std::string::npos) << connect;
  EXPECT_NE(connect.find("подключаются паролем приложения"), std::string::npos) << connect;
  EXPECT_EQ(connect.find(" и и "), std::string::npos) << connect;
  EXPECT_EQ(app.js("return document.querySelectorAll('.connect-card button').length > 1"), true);
  shot("1-mailbox-card-ru");
  ASSERT_TRUE(app.click(button("Не надо", "section[contains(@class,'connect-card')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Хорошо, без почты.')", 60s)) << app.text();

  // A mailbox on Dovecot and a message in it; a reply to all is asked about with every recipient named.
  seed();
  auto connected = app.ipc("imap_connect", {{"provider", "custom"}, {"address", "user@example.test"},
                                            {"password", "secret"}, {"imapHost", "localhost"},
                                            {"imapPort", dovecot.port()}, {"smtpHost", "localhost"}},
                           60s);
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  script("email_send", {{"reply_to", "1"}, {"reply_all", true}, {"body", "Буду."}}, "Не отправила.");
  ASSERT_TRUE(send("Ответь всем на письмо о планёрке, что буду"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.permission-card')", 60s)) << app.text();
  const auto ask = card_text(".permission-card");
  for (const char* who : {"boss@example.test", "anna@example.test", "boris@example.test"}) {
    EXPECT_NE(ask.find(who), std::string::npos) << who << " missing from: " << ask;
  }
  EXPECT_EQ(ask.find("Уйдёт готовый черновик"), std::string::npos) << ask;
  shot("2-send-card-ru");
  ASSERT_TRUE(app.click(button("Не надо", "section[contains(@class,'permission-card')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Не отправила.')", 60s)) << app.text();

  // The same cards in English.
  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.lang === 'en'", 10s));
  script("email_send", {{"reply_to", "1"}, {"reply_all", true}, {"body", "Coming."}}, "Not sent.");
  ASSERT_TRUE(send("Reply to all that I am coming"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.permission-card')", 60s)) << app.text();
  const auto english = card_text(".permission-card");
  EXPECT_NE(english.find("The email will go to: boss@example.test, anna@example.test, boris@example.test"), std::string::npos)
      << english;
  shot("3-send-card-en");
  ASSERT_TRUE(app.click("//section[contains(@class,'permission-card')]//button[starts-with(normalize-space(.),'Don')]"));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Not sent.')", 60s)) << app.text();

  script("email_connect", json::object(), "Fine, no mail.");
  ASSERT_TRUE(send("Sort my mail"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.connect-card')", 60s)) << app.text();
  const auto connect_en = card_text(".connect-card");
  EXPECT_NE(connect_en.find("connect with an app password"), std::string::npos) << connect_en;
  shot("4-mailbox-card-en");
  ASSERT_TRUE(app.click(button("No thanks", "section[contains(@class,'connect-card')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Fine, no mail.')", 60s)) << app.text();
}

}  // namespace
