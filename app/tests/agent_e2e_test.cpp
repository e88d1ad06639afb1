// The agent loop in the real program under Xvfb: tasks run through the main page's automation entry
// against the in-process fake backend, with scripted model replies matched by call id, and change
// real files through execute_tool. A build whose shell does not run tools yet skips with the reason.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;
using velora_testing::AppOptions;
using velora_testing::AppSession;

namespace {

class AgentE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppSession> app;
  static inline velora_testing::FakeBackend* backend = nullptr;
  static inline Driver* driver = nullptr;
  static inline std::string skip_reason;
  static inline double next_id = 4.5e12;

  // This recorder keeps a copy of the answers to the test's own calls (ids from 4e12, a band the
  // page's own numbering never reaches) and passes every answer on, so a running task hears back.
  static bool wait_page() {
    if (!Driver::wait_for([] { return driver->webdriver("GET", "/url") == "velora-app://localhost/index.html"; }, 30s)) return false;
    if (!Driver::wait_for([] { return driver->script("return typeof window.__VELORA_IPC__") == "object"; }, 30s)) return false;
    driver->script(R"JS(
      const ipc = window.__VELORA_IPC__;
      const T = window.__E2E__ = {answers: {}, events: []};
      const resolve = ipc.resolve, event = ipc.event;
      ipc.resolve = function (id, ok, value) {
        if (id >= 4e12 && id < 5e12) T.answers[id] = {ok: ok, value: value};
        return resolve.call(this, id, ok, value);
      };
      ipc.event = function (name, payload) {
        T.events.push({name: name, payload: payload});
        return event.call(this, name, payload);
      };
      return 1;
    )JS");
    return true;
  }

  static json ipc(const std::string& cmd, const json& args) {
    return driver->ipc({{"id", next_id++}, {"cmd", cmd}, {"args", args}});
  }

  // Why tools cannot run in this build, or empty when execute_tool answers.
  static std::string tools_missing() {
    auto probe = ipc("execute_tool", {{"request",
                                       {{"name", "file_info"},
                                        {"args", {{"path", app->home().string()}}},
                                        {"call_id", "e2e-probe"},
                                        {"task_id", nullptr},
                                        {"workspace_guard", nullptr},
                                        {"browser_session_id", nullptr}}}});
    const std::string text = probe.dump();
    if (text.find("not available in this build") != std::string::npos || text.find("not found") != std::string::npos) {
      return "execute_tool is not available in this build: " + text;
    }
    return {};
  }

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(AppOptions{.suite = "agent"});
    backend = &app->backend();
    skip_reason = app->start({}, false);
    if (!skip_reason.empty()) return;
    driver = &app->driver();
    if (!wait_page()) {
      skip_reason = "the main page did not load";
      return;
    }
    if (driver->script("return typeof window.__VELORA_E2E__") != "object") {
      skip_reason = "the automation entry is missing";
      return;
    }
    backend->add_account("agent@velora.test", "secret-password");
    auto signed_in = ipc("auth_login", {{"email", "agent@velora.test"}, {"password", "secret-password"}, {"expectGuestUpgrade", false}});
    if (signed_in["ok"] != true) skip_reason = "sign-in failed: " + signed_in.dump();
  }

  static void TearDownTestSuite() { app.reset(); }

  void SetUp() override {
    VELORA_E2E_REQUIRE_STARTED(skip_reason);
    backend->clear_requests();
  }

#define REQUIRE_TOOLS() \
  if (auto why = tools_missing(); !why.empty()) GTEST_SKIP() << why

  static json run_task(const json& request) {
    return driver->script("const done = arguments[arguments.length - 1];"
                          "window.__VELORA_E2E__.runTask(" + request.dump() + ").then(done, (e) => done({error: String(e)}));",
                          true);
  }

  static std::vector<json> model_bodies() {
    std::vector<json> out;
    for (const auto& r : backend->requests("/v1/chat/completions")) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
};

TEST_F(AgentE2E, EditFileThenAnswer) {
  REQUIRE_TOOLS();
  auto docs = app->home() / "docs";
  std::filesystem::create_directories(docs);
  const auto report = docs / "report.txt";
  std::ofstream(report) << "старая строка\n";
  // Without triage the request rules pick no group for this wording, so the model asks for one.
  backend->push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend->push_chat_tool_call("edit_file",
                               {{"path", report.string()}, {"edits", json::array({{{"old", "старая"}, {"new", "новая"}}})}},
                               "call_edit", "-2");
  backend->push_chat_text("Исправила отчёт.", "-3");
  auto task = run_task({{"text", "Исправь отчёт прямо в файле " + report.string()}});
  ASSERT_EQ(task["status"], "completed") << task.dump().substr(0, 2000);
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "новая строка\n") << task.dump().substr(0, 6000);
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string id = task["id"];
  EXPECT_EQ(bodies[0]["call_id"], id + "-1");
  EXPECT_EQ(bodies[2]["call_id"], id + "-3");
  EXPECT_NE(bodies[2]["messages"].dump().find("call_edit"), std::string::npos);
  bool logged = false;
  for (const auto& e : std::filesystem::directory_iterator(app->data_root() / "logs")) {
    if (e.path().filename().string().find(id) != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

// What the backend counts for a task comes with every reply, the checker's too: its later total and
// its soft-limit mark reach the saved task.
TEST_F(AgentE2E, TheCheckersUsageRecordReachesTheSavedTask) {
  json answer = {{"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Итог: 3 файла."}}}, {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 5}}},
                 {"velora", {{"task_credits_used", 6}}}};
  backend->push_completion(answer, "-1");
  json verdict = answer;
  verdict["choices"][0]["message"]["content"] = R"({"verdict":"accepted","unmet":[],"overclaimed":[],"note_for_user":null})";
  verdict["velora"] = {{"task_credits_used", 50}, {"soft_limit_exceeded", true}};
  backend->push_completion(verdict, "-check-1");
  auto task = run_task({{"text", "Сколько файлов в отчёте?"}, {"checker", true}});
  ASSERT_EQ(task["status"], "completed") << task.dump().substr(0, 2000);
  ASSERT_TRUE(model_bodies().size() >= 2u);
  EXPECT_EQ(model_bodies().back()["call_id"], task["id"].get<std::string>() + "-check-1");
  json saved;
  for (const auto& e : std::filesystem::directory_iterator(app->data_root() / "logs")) {
    if (e.path().filename().string().find(task["id"].get<std::string>()) == std::string::npos) continue;
    std::ifstream in(e.path());
    saved = json::parse(in, nullptr, false);
  }
  ASSERT_TRUE(saved.is_object()) << "no saved task log";
  const json& record = saved.contains("task") ? saved["task"] : saved;
  EXPECT_EQ(record.value("creditsUsed", 0), 50) << record.dump().substr(0, 2000);
  int soft = 0;
  for (const auto& l : record.value("logs", json::array())) soft += l.value("titleKey", "") == "run.credits.softLimit";
  EXPECT_EQ(soft, 1) << record["logs"].dump().substr(0, 4000);
}

TEST_F(AgentE2E, StopDuringSleep) {
  REQUIRE_TOOLS();
  backend->push_chat_tool_call("enable_tools", {{"categories", json::array({"shell"})}}, "call_groups", "-1");
  // A duration no other suite uses: suites run side by side, and pgrep sees the whole machine.
  backend->push_chat_tool_call("run_command", {{"command", "sleep 613"}}, "call_sleep", "-2");
  driver->script("window.__e2eTask = window.__VELORA_E2E__.runTask({text: 'Подожди командой sleep 613'}); return 1;");
  ASSERT_TRUE(Driver::wait_for([] { return std::system("pgrep -f '^sleep 613$' >/dev/null") == 0; }, 20s));
  const auto stopped_at = std::chrono::steady_clock::now();
  driver->script("window.__VELORA_E2E__.stopTask(); return 1;");
  auto task = driver->script("const done = arguments[arguments.length - 1]; window.__e2eTask.then(done);", true);
  EXPECT_EQ(task["status"], "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  EXPECT_TRUE(Driver::wait_for([] { return std::system("pgrep -f '^sleep 613$' >/dev/null") != 0; }, 3s));
  // The page's tool client ends the call with the native side's own stopped answer, which comes
  // within its grace; the page's fallback text would mean the bridge never answered the cancel.
  std::string sleep_error;
  for (const auto& entry : task.value("toolCalls", json::array())) {
    if (entry.value("call", json::object()).value("name", "") == "run_command") {
      sleep_error = entry.value("result", json::object()).value("error", "");
    }
  }
  EXPECT_EQ(sleep_error, "Выполнение остановлено пользователем; ожидание результата прервано") << task.dump().substr(0, 3000);
}

TEST_F(AgentE2E, ArgumentsEndingInsideAString) {
  REQUIRE_TOOLS();
  backend->push_completion({{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                                    {"tool_calls", json::array({{{"id", "call_bad"}, {"type", "function"},
                                                                                                 {"function", {{"name", "read_file"}, {"arguments", "{\"path\": \"/tmp/a.txt\", \"note\": \"обрыв"}}}}})}}},
                                                       {"finish_reason", "tool_calls"}}})}},
                           "-1");
  backend->push_chat_text("Аргументы оборвались.", "-2");
  auto task = run_task({{"text", "Прочитай /tmp/a.txt"}});
  ASSERT_EQ(task["status"], "completed") << task.dump().substr(0, 2000);
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string sent = bodies[1]["messages"].dump();
  EXPECT_NE(sent.find("Невалидные аргументы tool"), std::string::npos);
  EXPECT_NE(sent.find("Место: «…"), std::string::npos);
}

// Needs no tool: the loop runs to its end with the window hidden, and the finishing commands this
// build lacks are treated as absent.
TEST_F(AgentE2E, HiddenWindowStillRunsTasks) {
  ASSERT_EQ(ipc("plugin:window|close", json::object())["ok"], true);
  backend->push_chat_text("Готово и без окна.", "-1");
  auto task = run_task({{"text", "Ответь одним словом"}});
  EXPECT_EQ(task["status"], "completed") << driver->script("return window.__VELORA_E2E__.last").dump().substr(0, 3000);
  EXPECT_EQ(task["summary"], "Готово и без окна.");
}

// Two tasks in one chat: the second's first model request carries the first task's tool call and
// result, read back from the chat's session log on disk.
TEST_F(AgentE2E, SecondTaskInAChatSeesTheFirstFromTheSessionLog) {
  REQUIRE_TOOLS();
  auto notes = app->home() / "notes";
  std::filesystem::create_directories(notes);
  std::ofstream(notes / "q.txt") << "квартальный итог 4815162\n";
  backend->push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend->push_chat_tool_call("read_file", {{"path", (notes / "q.txt").string()}}, "call_read_q", "-2");
  backend->push_chat_text("Прочитала q.txt.", "-3");
  auto first = run_task({{"text", "Прочитай заметку q.txt"}, {"chatId", "e2e-session-chat"}});
  ASSERT_EQ(first["status"], "completed") << first.dump().substr(0, 2000);
  const auto log = app->data_root() / "sessions" / "e2e-session-chat.jsonl";
  ASSERT_TRUE(Driver::wait_for([&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("\"kind\":\"turn\"") != std::string::npos;
  }, 10s));
  backend->clear_requests();
  backend->push_chat_text("Там был квартальный итог.", "-1");
  auto second = run_task({{"text", "А что там было?"}, {"chatId", "e2e-session-chat"}});
  ASSERT_EQ(second["status"], "completed") << second.dump().substr(0, 2000);
  auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string sent = bodies[0]["messages"].dump();
  EXPECT_NE(sent.find("call_read_q"), std::string::npos) << sent.substr(0, 3000);
  EXPECT_NE(sent.find("4815162"), std::string::npos);
}

// A status question while a command runs is answered from its own model call; the loop goes on, and
// an amendment typed mid-task reaches the next model request.
TEST_F(AgentE2E, StatusQuestionAndAmendmentDuringATask) {
  REQUIRE_TOOLS();
  backend->push_chat_tool_call("enable_tools", {{"categories", json::array({"shell"})}}, "call_groups", "-1");
  backend->push_chat_tool_call("run_command", {{"command", "sleep 3"}}, "call_sleep3", "-2");
  backend->push_chat_text("Подождала и учла уточнение.", "-3");
  backend->push_chat_text("Жду, пока закончится команда.", "-status-1");
  driver->script("window.__e2eTask = window.__VELORA_E2E__.runTask({text: 'Подожди три секунды командой sleep 3', chatId: 'e2e-steer'}); return 1;");
  ASSERT_TRUE(Driver::wait_for([] { return std::system("pgrep -f '^sleep 3$' >/dev/null") == 0; }, 20s));
  EXPECT_EQ(driver->script("return window.__VELORA_E2E__.amendTask({text: 'что делаешь?', chatId: 'e2e-steer'});"), "accepted");
  EXPECT_EQ(driver->script("return window.__VELORA_E2E__.amendTask({text: 'и напиши, сколько ждала', chatId: 'e2e-steer'});"), "accepted");
  auto task = driver->script("const done = arguments[arguments.length - 1]; window.__e2eTask.then(done);", true);
  ASSERT_EQ(task["status"], "completed") << task.dump().substr(0, 3000);
  bool status_answered = false;
  for (const auto& a : task["amendments"]) {
    if (a.value("kind", "") == "status" && a.value("reply", "") == "Жду, пока закончится команда.") status_answered = true;
  }
  EXPECT_TRUE(status_answered) << task["amendments"].dump();
  // The amendment reaches the model's next call as a user message; the status question never does
  // (the system rules quote such questions as examples, so only user messages are searched).
  std::string third;
  for (const auto& body : model_bodies()) {
    const std::string call = body.value("call_id", "");
    if (call.size() <= 2 || call.compare(call.size() - 2, 2, "-3") != 0) continue;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) third += m["content"].get<std::string>() + "\n";
    }
  }
  EXPECT_NE(third.find("и напиши, сколько ждала"), std::string::npos) << third;
  EXPECT_EQ(third.find("что делаешь?"), std::string::npos) << third;
}

}  // namespace
