// The note a failed dictation leaves under the chat's composer: a speech service that refuses the
// connection leaves «Не удалось начать запись · Сервис распознавания речи недоступен · Повторить»
// with «Скрыть» beside it, which puts it away; left standing, the next task of the chat puts it away.
// Nothing in it blames the backend, which answered, and with the suites' microphone nothing says the
// microphone is missing. On a machine without a microphone the same dictation names the microphone
// instead. In Russian and in English.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using json = nlohmann::json;
using namespace std::chrono_literals;

class DictationNoteE2E : public velora_testing::AppTest<> {
 protected:
  DictationNoteE2E() : AppTest(AppOptions{.suite = "dictation-note", .language = "ru"}) {}

  // A dictation that cannot reach its service: its failure note, naming the service, with the retry
  // and the hide.
  void fail_dictation(const std::string& failed, const std::string& cause, const std::string& retry, const std::string& hide) const {
    ASSERT_TRUE(wait_js("document.querySelector('.composer button.dictate')", 20s)) << app.text();
    click(".composer button.dictate");
    ASSERT_TRUE(wait_js("document.querySelector('.composer .dictation-status.tone-error')", 20s)) << text_of(".composer");
    const auto note = text_of(".composer .dictation-status");
    EXPECT_NE(note.find(failed), std::string::npos) << note;
    EXPECT_EQ(text_of(".composer .dictation-status .dictation-detail"), cause) << note;
    for (const char* blame : {"сервер", "server", "Микрофон не найден", "No microphone"}) EXPECT_EQ(note.find(blame), std::string::npos) << note;
    EXPECT_EQ(js("return [...document.querySelectorAll('.composer .dictation-status button')].map((b) => b.textContent).join('|')"),
              retry + "|" + hide);
  }
  void submit(const std::string& text) const {
    js("window.__VELORA_E2E__.submit(" + json({{"text", text}, {"signedIn", true}}).dump() + "); return 1;");
  }
};

TEST_F(DictationNoteE2E, AFailedDictationsNoteIsHiddenByItsButtonOrByTheNextTask) {
  // Nothing listens on port 9 of the loopback: the speech session is refused at once.
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"voice", {{"enabled", true}, {"sampleRateHertz", 16000}, {"proxyUrl", "wss://127.0.0.1:9/v1/stream"}}}}));
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 40s)) << app.text();

  fail_dictation("Не удалось начать запись", "Сервис распознавания речи недоступен", "Повторить", "Скрыть");
  shot("1-failed-ru");
  click(".composer .dictation-status .dictation-hide");
  ASSERT_TRUE(wait_js("!document.querySelector('.composer .dictation-status')", 5s)) << text_of(".composer");

  fail_dictation("Не удалось начать запись", "Сервис распознавания речи недоступен", "Повторить", "Скрыть");
  submit("Сверь остатки на складе");
  EXPECT_TRUE(wait_js("!document.querySelector('.composer .dictation-status')", 20s)) << text_of(".composer");
  ASSERT_TRUE(wait_js("document.querySelector('.rating-bar')", 40s)) << app.text();
  shot("2-after-task-ru");

  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  fail_dictation("Couldn't start recording", "The speech recognition service is unavailable", "Retry", "Hide");
  shot("3-failed-en");
  submit("Check the stock again");
  EXPECT_TRUE(wait_js("!document.querySelector('.composer .dictation-status')", 20s)) << text_of(".composer");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.rating-bar').length === 2", 40s)) << app.text();
  shot("4-after-task-en");
}

// The program of this test meets the machine's own devices, not the suites' mock microphone.
struct NoMockMicrophone {
  NoMockMicrophone() { ::setenv("VELORA_E2E_MOCK_MICROPHONE", "0", 1); }
  ~NoMockMicrophone() { ::setenv("VELORA_E2E_MOCK_MICROPHONE", "1", 1); }
};

// No microphone on the machine and the speech service refusing too: the dictation names what was met
// first, the microphone, and never the backend or the service.
TEST_F(DictationNoteE2E, WithoutAMicrophoneTheDictationNamesTheMicrophone) {
  std::string started;
  {
    NoMockMicrophone machine_as_it_is;
    started = start_signed_in({{"voice", {{"enabled", true}, {"sampleRateHertz", 16000}, {"proxyUrl", "wss://127.0.0.1:9/v1/stream"}}}});
  }
  VELORA_E2E_REQUIRE_STARTED(started);
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 40s)) << app.text();
  for (const auto& [language, missing] : {std::pair{"ru", "Микрофон не найден"}, std::pair{"en", "No microphone found"}}) {
    SCOPED_TRACE(language);
    if (language == std::string("en")) {
      js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
      ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
    }
    ASSERT_TRUE(wait_js("document.querySelector('.composer button.dictate')", 20s)) << app.text();
    click(".composer button.dictate");
    ASSERT_TRUE(wait_js("document.querySelector('.composer .dictation-status.tone-warning')", 20s)) << text_of(".composer");
    const auto note = text_of(".composer .dictation-status");
    EXPECT_NE(note.find(missing), std::string::npos) << note;
    for (const char* blame : {"сервер", "server", "распознавания", "recognition", "Не удалось начать запись", "Couldn't start"}) {
      EXPECT_EQ(note.find(blame), std::string::npos) << note;
    }
    shot(std::string("5-no-microphone-") + language);
    click(".composer .dictation-status .dictation-hide");
    ASSERT_TRUE(wait_js("!document.querySelector('.composer .dictation-status')", 5s)) << text_of(".composer");
  }
}

}  // namespace
