// The first conversation of a new user in the real program under Xvfb, against the fake backend with
// the memory switched on and its scripted model: the greeting asks what the person does «или сразу
// напишите первую задачу». A first task typed there is run as a task (its plan, its answer) and is
// not kept in «Память» as who the person is; a reply about oneself, which the model keeps in the
// memory as who the person is and answers in words as the first-run note asks, is kept there as
// «О себе при знакомстве: «…»» from the introduction, on this computer and on the backend.
// Screenshots under test-artifacts/first-conversation-<case>/.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct FirstMessage {
  const char* name;
  const char* text;
  // Whether the model runs it as a task (a plan, then its answer) or keeps it as who the person is
  // and answers it in words.
  bool task;
  const char* answer;
};

void PrintTo(const FirstMessage& m, std::ostream* os) { *os << m.name; }

const FirstMessage kMessages[] = {
    {"task", "Составь таблицу расходов за март", true, "Составила таблицу расходов за март."},
    {"about", "Я бухгалтер в небольшой фирме, веду отчёты и сверки", false,
     "Понятно. Могу сверить выписку с 1С, собрать отчёт или проверить акты — с чего начнём?"},
};

class FirstConversationE2E : public velora_testing::AppTest<::testing::TestWithParam<FirstMessage>> {
 protected:
  FirstConversationE2E() : AppTest(AppOptions{.suite = std::string("first-conversation-") + GetParam().name, .language = "ru"}) {}

  // The memory's entries that came from the introduction, on the backend.
  json profile_entries() const {
    json out = json::array();
    for (const auto& r : live_records("/memory/v1", "entry")) {
      if (r["data"].is_object() && r["data"].value("source", json::object()).value("channel", "") == "profile") out.push_back(r["data"]);
    }
    return out;
  }
};

TEST_P(FirstConversationE2E, AFirstTaskIsRunAndNotKeptAsWhoThePersonIsAReplyAboutOneselfIs) {
  const auto& message = GetParam();
  app.backend().set_config({{"signup", {{"guestEnabled", false}}}, {"features", {{"memory", true}}}});
  VELORA_E2E_REQUIRE_STARTED(app.start());

  // A new user's way in, up to the greeting of the first conversation (not skipped).
  ASSERT_TRUE(wait_js("document.querySelector('input[name=email]')", 40s)) << app.text();
  type_into("input[name=email]", "new@velora.test");
  click(".signin-form button[type=submit]");
  ASSERT_TRUE(wait_js("document.querySelector('input[name=code]')"));
  type_into("input[name=code]", app.backend().last_code("new@velora.test").value_or(""));
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=intro]')", 20s)) << app.text();
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=access]')"));
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])') && document.querySelector('.onboarding-skip')", 20s))
      << app.text();
  EXPECT_NE(app.text().find("Или сразу напишите первую задачу"), std::string::npos) << app.text();

  if (message.task) {
    app.backend().push_chat_tool_call("set_plan", {{"steps", {"Собрать расходы за март", "Составить таблицу"}}}, "call_plan", "-1");
  } else {
    app.backend().push_chat_tool_call("memory", {{"command", "add"}, {"kind", "about"}, {"text", "Бухгалтер в небольшой фирме, ведёт отчёты и сверки"}},
                                      "call_about", "-1");
  }
  app.backend().push_chat_text(message.answer, "-2");
  ASSERT_TRUE(app.type(".composer-input", std::string(message.text) + AppSession::kEnter));
  ASSERT_TRUE(wait_js("document.querySelector('.rating-bar')", 60s)) << app.text();
  EXPECT_NE(app.text().find(message.answer), std::string::npos) << app.text();
  // The greeting stands before the person's message, and the conversation goes on as itself.
  EXPECT_NE(app.text().find("Чем вы занимаетесь?"), std::string::npos) << app.text();
  shot("1-answered");

  // The memory as the person sees it, freshly synchronised by its screen.
  ASSERT_TRUE(app.choose_from_menu("Память")) << app.text();
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=memory] .memory-screen')"));
  const std::string note = std::string("О себе при знакомстве: «") + message.text + "»";
  if (message.task) {
    // Nothing is waiting to come: the task's end has decided, and the page keeps no profile.
    EXPECT_EQ(js("return localStorage.getItem('velora-user-profile')"), nullptr);
    ASSERT_TRUE(wait_js("document.querySelector('.memory-screen .memory-empty') || document.querySelector('.memory-screen .memory-entry')"));
    EXPECT_EQ(text_of(".memory-screen").find("знакомств"), std::string::npos) << text_of(".memory-screen");
    EXPECT_EQ(text_of(".memory-screen").find(message.text), std::string::npos) << text_of(".memory-screen");
    EXPECT_TRUE(profile_entries().empty()) << profile_entries().dump();
  } else {
    ASSERT_TRUE(wait_js("[...document.querySelectorAll('.memory-entry .settings-row-title')].some(e => e.textContent === " + json(note).dump() + ")"))
        << text_of(".memory-screen");
    ASSERT_TRUE(wait_for([&] {
      const auto entries = profile_entries();
      return entries.size() == 1 && entries[0].value("text", "") == note && entries[0].value("kind", "") == "about";
    })) << profile_entries().dump();
  }
  shot("2-memory");
}

INSTANTIATE_TEST_SUITE_P(FirstMessages, FirstConversationE2E, ::testing::ValuesIn(kMessages), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
