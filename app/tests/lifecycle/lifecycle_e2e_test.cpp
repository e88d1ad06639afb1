// The run record as a user meets it, with the real program: a logout's SIGTERM right after a
// task's answer keeps the chat, Ctrl+C in its terminal exits as cleanly, a kill -9 is judged at the
// next start, and a quit from the tray leaves a clean exit with its reason.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;
using velora_testing::AppOptions;
using velora_testing::AppSession;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<json> journal(const std::filesystem::path& root) {
  std::vector<json> out;
  std::ifstream in(root / "logs" / "lifecycle.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
    ::pclose(f);
  }
  return out;
}

class LifecycleE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppSession> app;
  Driver* driver = nullptr;

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(AppOptions{.suite = "lifecycle"});
    app->backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
    app->backend().add_account("life@velora.test", "secret-password");
  }
  static void TearDownTestSuite() { app.reset(); }

  std::string start() {
    if (auto why = app->start(); !why.empty()) return why;
    driver = &app->driver();
    if (!Driver::wait_for([&] { return driver->script("return typeof (window.__VELORA_E2E__ || {}).submit") == "function"; }, 20s)) {
      return "the submit entry is missing";
    }
    driver->script("localStorage.setItem('velora-computer-consent-decision-v1', 'deferred'); return 1;");
    return {};
  }

  json marker() { return json::parse(read_file(app->data_root() / "live-process.json"), nullptr, false); }

  // The program's current session id, once its marker is written.
  std::string session() {
    std::string id;
    Driver::wait_for([&] {
      auto m = marker();
      if (m.is_object() && m["pid"] == app->program_pid()) id = m["session_id"];
      return !id.empty();
    }, 20s);
    return id;
  }

  static json find_chat(const json& list, const std::string& id) {
    for (const auto& c : list) if (c["id"] == id) return c;
    return nullptr;
  }
  static json last_task(const json& chat) {
    json task = nullptr;
    if (chat.is_object()) for (const auto& m : chat["messages"]) if (m.contains("task")) task = m["task"];
    return task;
  }
  json chats() { return driver->script("return window.__VELORA_E2E__.chats().chats"); }

  void wait_gone(pid_t pid) { ASSERT_TRUE(velora_testing::process_ends_within(pid, 15s)); }

  void SetUp() override {
    VELORA_E2E_REQUIRE_STARTED(start());
  }
};

TEST_F(LifecycleE2E, SigtermRightAfterTheAnswerKeepsTheChat) {
  auto r = app->ipc("auth_login", {{"email", "life@velora.test"}, {"password", "secret-password"}, {"expectGuestUpgrade", false}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Chats belong to the account the page knows: the page starts again with this one.
  ASSERT_EQ(start(), "");
  const std::string answer = "Ответ, который переживёт выход из сеанса.";
  app->backend().push_chat_text(answer, "-1");
  auto accepted = driver->script("const done = arguments[arguments.length - 1];"
                                 "window.__VELORA_E2E__.submit(" +
                                     json({{"text", "Задача перед выходом из сеанса"}, {"signedIn", true}}).dump() +
                                     ").then(done, (e) => done({error: String(e)}));",
                                 true);
  ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
  const std::string chat_id = accepted["chatId"];
  ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return document.body.innerText.includes(" + json(answer).dump() + ")") == true; }, 60s));
  const std::string old_session = session();
  // What a logout sends, well inside the list's one-second save delay.
  std::this_thread::sleep_for(200ms);
  const pid_t pid = app->program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  wait_gone(pid);
  EXPECT_NE(read_file(app->data_root() / "chats" / (chat_id + ".json")).find(answer), std::string::npos);
  // The trace names who asked it to go.
  EXPECT_NE(app->native_trace().find("сигнал SIGTERM: выхожу после сохранения (прислал процесс " + std::to_string(::getpid()) + " «"),
            std::string::npos)
      << app->native_trace();
  // An exit request without a code, then a clean exit.
  auto m = marker();
  EXPECT_EQ(m["session_id"], old_session);
  EXPECT_EQ(m["exit_requested_event_seen"], true);
  EXPECT_EQ(m["clean_exit"], true);
  json request;
  for (const auto& l : journal(app->data_root())) {
    if (l["event"] == "shell_exit_requested" && l["session_id"] == old_session) request = l;
  }
  ASSERT_TRUE(request.is_object());
  EXPECT_TRUE(request["code"].is_null());

  ASSERT_EQ(start(), "");
  auto chat = find_chat(chats(), chat_id);
  ASSERT_TRUE(chat.is_object()) << chats().dump().substr(0, 2000);
  EXPECT_EQ(last_task(chat)["status"], "completed");
  EXPECT_EQ(last_task(chat)["summary"], answer);
  auto verdict = app->ipc("lifecycle_previous_exit");
  EXPECT_EQ(verdict["value"]["classification"], "clean_exit_without_intent") << verdict.dump();
}

// Ctrl+C in the terminal the program was started from (how the README says to stop it) is an exit
// like the tray's: the stores are saved and the next start finds a clean exit, not a crash.
TEST_F(LifecycleE2E, CtrlCInItsTerminalIsACleanExit) {
  const std::string old_session = session();
  ASSERT_FALSE(old_session.empty());
  const pid_t pid = app->program_pid();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  wait_gone(pid);
  EXPECT_NE(app->native_trace().find("сигнал SIGINT: выхожу после сохранения"), std::string::npos) << app->native_trace();
  auto m = marker();
  EXPECT_EQ(m["session_id"], old_session);
  EXPECT_EQ(m["clean_exit"], true);
  ASSERT_EQ(start(), "");
  auto verdict = app->ipc("lifecycle_previous_exit");
  EXPECT_EQ(verdict["value"]["classification"], "clean_exit_without_intent") << verdict.dump();
}

TEST_F(LifecycleE2E, KillNineIsJudgedAtTheNextStart) {
  const std::string old_session = session();
  ASSERT_FALSE(old_session.empty());
  const pid_t pid = app->program_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wait_gone(pid);

  ASSERT_EQ(start(), "");
  const std::string new_session = session();
  ASSERT_NE(new_session, old_session);
  std::vector<std::string> events;
  json verdict_line;
  for (const auto& l : journal(app->data_root())) {
    if (l["session_id"] != new_session) continue;
    events.push_back(l["event"]);
    if (l["event"] == "previous_session_verdict") verdict_line = l;
  }
  ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"previous_session_verdict", "process_start", "watchdog_unavailable"}));
  EXPECT_EQ(verdict_line["previous"]["session_id"], old_session);
  EXPECT_EQ(verdict_line["previous"]["classification"], "vanished_without_exit_record");
  EXPECT_EQ(verdict_line["previous"]["leftover_marker"], true);

  auto answer = app->ipc("lifecycle_previous_exit");
  ASSERT_TRUE(answer["value"].is_object()) << answer.dump();
  EXPECT_EQ(answer["value"], verdict_line["previous"]);
  // The page's own commands reach the record.
  app->ipc("lifecycle_task_started", {{"taskId", "e2e-task"}});
  EXPECT_EQ(app->ipc("lifecycle_live_tasks")["value"], json::array({"e2e-task"}));
  EXPECT_EQ(marker()["active_tasks"], json::array({"e2e-task"}));
  app->ipc("lifecycle_task_finished", {{"taskId", "e2e-task"}, {"status", "completed"}});
  EXPECT_EQ(app->ipc("lifecycle_live_tasks")["value"], json::array());
}

TEST_F(LifecycleE2E, TrayQuitLeavesACleanExitWithItsReason) {
  if (!on_path("gdbus")) GTEST_SKIP() << "gdbus is not installed";
  const std::string dest = "app.velora.desktop";
  std::string layout, menu_path;
  ASSERT_TRUE(Driver::wait_for([&] {
    for (const char* path : {"/org/ayatana/NotificationItem/velora_tray/Menu", "/org/ayatana/NotificationItem/velora-tray/Menu"}) {
      layout = run_capture("gdbus call --session --dest " + dest + " --object-path " + path +
                           " --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>&1");
      if (layout.find("label") != std::string::npos) {
        menu_path = path;
        return true;
      }
    }
    return false;
  }, 10s)) << layout;
  std::smatch m;
  std::regex quit_item(R"(\((\d+), \{[^}]*'label': <'(Выйти из ВЕЛОРЫ|Quit VELORA)'>)");
  ASSERT_TRUE(std::regex_search(layout, m, quit_item)) << layout;
  const std::string old_session = session();
  const pid_t pid = app->program_pid();
  run_capture("gdbus call --session --dest " + dest + " --object-path " + menu_path +
              " --method com.canonical.dbusmenu.Event " + std::string(m[1]) + " clicked '<0>' 0 2>&1");
  wait_gone(pid);
  auto mk = marker();
  EXPECT_EQ(mk["session_id"], old_session);
  EXPECT_EQ(mk["clean_exit"], true);
  EXPECT_EQ(mk["expected_exit"], "tray_menu");

  ASSERT_EQ(start(), "");
  auto verdict = app->ipc("lifecycle_previous_exit");
  EXPECT_EQ(verdict["value"]["classification"], "expected_exit") << verdict.dump();
  EXPECT_EQ(verdict["value"]["expected_exit"], "tray_menu");
}

}  // namespace
