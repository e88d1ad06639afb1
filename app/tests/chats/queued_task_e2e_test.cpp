// A task that waits for a free place in the queue is stopped from its own row: two chats hold the
// queue's places with model answers that do not come, a third chat's task waits under "Ждёт
// свободное место", and the stop button beside that headline ends it before it began while the two
// running tasks go on. Walked in Russian on the light theme and in English on the dark one, with
// the row shot in both themes of each language.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::shell_driver::Driver;
using json = nlohmann::json;
using namespace std::chrono_literals;

class QueuedTaskE2E : public velora_testing::AppTest<> {
 protected:
  QueuedTaskE2E() : AppTest(AppOptions{.suite = "queued-task", .language = "ru"}) {}

  std::string active_chat() const {
    auto v = js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool new_chat() const {
    const auto before = active_chat();
    return app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task") &&
           wait_for([&] { return active_chat() != before && !active_chat().empty(); }, 10s);
  }
  // Into the active chat, as the composer would send it; the chat's id.
  std::string submit(const std::string& text) const {
    const auto chat = active_chat();
    js("window.__VELORA_E2E__.submit(" + json({{"text", text}, {"signedIn", true}}).dump() + "); return 1;");
    return chat;
  }
  // The status of the last task of a chat, as the chat list holds it.
  std::string status_of(const std::string& chat) const {
    auto v = js("const c = window.__VELORA_E2E__.chats().chats.find((x) => x.id === " + json(chat).dump() +
                "); const t = c && [...c.messages].reverse().find((m) => m.task)?.task; return t ? t.status : '';");
    return v.is_string() ? v.get<std::string>() : "";
  }
  std::string summary_of(const std::string& chat) const {
    auto v = js("const c = window.__VELORA_E2E__.chats().chats.find((x) => x.id === " + json(chat).dump() +
                "); const t = c && [...c.messages].reverse().find((m) => m.task)?.task; return t ? (t.summary ?? '') : '';");
    return v.is_string() ? v.get<std::string>() : "";
  }
  static bool live(const std::string& status) {
    return !status.empty() && status != "completed" && status != "failed" && status != "stopped";
  }
  void theme(const char* name) const {
    js(std::string("document.documentElement.setAttribute('data-theme', '") + name + "'); return 1;");
  }

  // The active chat's task waits in the queue: its headline, and its own stop button beside it.
  // The row of the chat's last task, by its message's id: the chat's earlier rows are task views too.
  std::string row;
  void expect_queued_row(const std::string& chat, const std::string& headline, const std::string& stop) {
    ASSERT_TRUE(wait_for([&] { return status_of(chat) == "queued"; }, 20s)) << status_of(chat);
    ASSERT_TRUE(wait_js("document.querySelector('.task-view .disclosure-row')")) << text_of(".chat-column");
    auto id = js("const c = window.__VELORA_E2E__.chats().chats.find((x) => x.id === " + json(chat).dump() +
                 "); return [...c.messages].reverse().find((m) => m.task).id;");
    ASSERT_TRUE(id.is_string()) << id.dump();
    row = "[data-message-id='" + id.get<std::string>() + "']";
    EXPECT_NE(text_of(row + " .disclosure-row").find(headline), std::string::npos) << text_of(row);
    ASSERT_TRUE(wait_js("document.querySelector(" + json(row + " .disclosure-row .task-stop").dump() + ")", 5s)) << text_of(row);
    EXPECT_EQ(text_of(row + " .disclosure-row .task-stop"), stop);
  }
};

TEST_F(QueuedTaskE2E, AQueuedTaskStopsFromItsOwnRowAndNoOtherTaskDoes) {
  // No model answer comes while held: the first two tasks keep the queue's places.
  app.backend().set_hold("/v1/chat/completions", true);
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("typeof (window.__VELORA_E2E__ || {}).submit === 'function'"));
  const auto first = submit("Собери отчёт по продажам за март");
  ASSERT_TRUE(wait_for([&] { return live(status_of(first)) && status_of(first) != "queued"; }, 20s)) << status_of(first);
  ASSERT_TRUE(new_chat());
  const auto second = submit("Разбери папку «Загрузки»");
  ASSERT_TRUE(wait_for([&] { return live(status_of(second)) && status_of(second) != "queued"; }, 20s)) << status_of(second);
  ASSERT_TRUE(new_chat());
  const auto third = submit("Напиши письмо поставщику");

  theme("light");
  expect_queued_row(third, "Ждёт свободное место", "Остановить");
  shot("1-queued-ru-light");
  theme("dark");
  shot("2-queued-ru-dark");
  theme("light");
  ASSERT_TRUE(app.click(row + " .disclosure-row .task-stop"));
  ASSERT_TRUE(wait_for([&] { return status_of(third) == "stopped"; }, 10s)) << status_of(third);
  EXPECT_EQ(summary_of(third), "Задача остановлена до запуска");
  EXPECT_TRUE(wait_js("!document.querySelector('.task-view .disclosure-row .task-stop')", 5s)) << text_of(row);
  EXPECT_TRUE(live(status_of(first))) << status_of(first);
  EXPECT_TRUE(live(status_of(second))) << status_of(second);
  shot("3-stopped-ru-light");

  // In English, a new task of the same chat waits again and is stopped the same way.
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  ASSERT_TRUE(wait_js("!document.querySelector('.composer-input').disabled", 10s));
  submit("Write to the supplier");
  theme("dark");
  expect_queued_row(third, "Waiting for a free slot", "Stop");
  shot("4-queued-en-dark");
  theme("light");
  shot("5-queued-en-light");
  theme("dark");
  ASSERT_TRUE(app.click(row + " .disclosure-row .task-stop"));
  ASSERT_TRUE(wait_for([&] { return status_of(third) == "stopped"; }, 10s)) << status_of(third);
  EXPECT_EQ(summary_of(third), "The task was stopped before it started");
  EXPECT_TRUE(live(status_of(first))) << status_of(first);
  EXPECT_TRUE(live(status_of(second))) << status_of(second);
  shot("6-stopped-en-dark");

  // The two that held the places finish once their answers come.
  app.backend().set_hold("/v1/chat/completions", false);
  EXPECT_TRUE(wait_for([&] { return !live(status_of(first)) && !live(status_of(second)); }, 60s))
      << status_of(first) << " " << status_of(second);
}

}  // namespace
