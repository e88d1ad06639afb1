// Chats survive the program: tasks submitted through the main page's submit path against the
// in-process fake backend are written to ~/.velora/chats and come back at the next start on the
// same HOME, a task cut short by SIGKILL comes back failed with the interruption record, a change
// made just before the tray's "exit" reaches the store, tasks that finished while another chat
// kept changing survive a SIGKILL, and 2,000 stored chats survive two starts, every one of them
// reachable from the chat list.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "velora_testing/app_test.hpp"
#include "velora_testing/chat_fixtures.hpp"

using namespace velora_testing::shell_driver;
using velora_testing::AppOptions;
using velora_testing::AppSession;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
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

class ChatsE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppSession> app;
  Driver* driver = nullptr;
  velora_testing::FakeBackend* backend = nullptr;

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(AppOptions{.suite = "chats"});
    // Accounts have taken the terms already, so a start lands in the chats, not in the first-run frames.
    app->backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
    app->backend().add_account("chats@velora.test", "secret-password");
  }
  static void TearDownTestSuite() { app.reset(); }

  std::filesystem::path chats_dir() const { return app->data_root() / "chats"; }

  // A fresh start of the program on the suite's HOME; an empty text when the page is up.
  std::string start() {
    if (auto why = app->start(); !why.empty()) return why;
    driver = &app->driver();
    backend = &app->backend();
    if (!Driver::wait_for([&] { return driver->script("return typeof (window.__VELORA_E2E__ || {}).submit") == "function"; }, 20s)) {
      return "the submit entry is missing";
    }
    driver->script("localStorage.setItem('velora-computer-consent-decision-v1', 'deferred'); return 1;");
    return {};
  }

  json ipc(const std::string& cmd, const json& args) { return app->ipc(cmd, args); }

  // Signed in behind the page's back, then started again: chats belong to the account the page
  // knows, so the page must start with this account for the chats below to be its own.
  void sign_in() {
    auto r = ipc("auth_login", {{"email", "chats@velora.test"}, {"password", "secret-password"}, {"expectGuestUpgrade", false}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(start(), "");
  }

  json submit(const std::string& text, bool signed_in) {
    return driver->script("const done = arguments[arguments.length - 1];"
                          "window.__VELORA_E2E__.submit(" + json({{"text", text}, {"signedIn", signed_in}}).dump() +
                              ").then(done, (e) => done({error: String(e)}));",
                          true);
  }

  // Into the given chat, signed in.
  json submit_to(const std::string& text, const std::string& chat_id) {
    return driver->script("const done = arguments[arguments.length - 1];"
                          "window.__VELORA_E2E__.submit(" + json({{"text", text}, {"chatId", chat_id}, {"signedIn", true}}).dump() +
                              ").then(done, (e) => done({error: String(e)}));",
                          true);
  }

  json chats() { return driver->script("return window.__VELORA_E2E__.chats().chats"); }

  static json find_chat(const json& list, const std::string& id) {
    for (const auto& c : list) if (c["id"] == id) return c;
    return nullptr;
  }

  static json last_task(const json& chat) {
    json task = nullptr;
    if (chat.is_object()) for (const auto& m : chat["messages"]) if (m.contains("task")) task = m["task"];
    return task;
  }

  // The program's own process (found by the suite's HOME: another suite may run the same
  // executable at the same time).
  static pid_t program_pid() { return app->program_pid(); }

  void SetUp() override {
    VELORA_E2E_REQUIRE_STARTED(start());
  }
};

TEST_F(ChatsE2E, CompletedTaskComesBackAfterRestart) {
  sign_in();
  const std::string answer = "Всё сохранено в истории задач.";
  backend->push_chat_text(answer, "-1");
  auto accepted = submit("Проверь, что история переживает перезапуск", true);
  ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
  const std::string chat_id = accepted["chatId"];
  ASSERT_TRUE(Driver::wait_for([&] { return last_task(find_chat(chats(), chat_id))["status"] == "completed"; }, 60s))
      << chats().dump().substr(0, 3000);
  json before = find_chat(chats(), chat_id);
  const std::string title = before["title"];
  EXPECT_FALSE(title.empty());
  // The debounced save reaches the store about a second after the last change.
  const auto file = chats_dir() / (chat_id + ".json");
  ASSERT_TRUE(Driver::wait_for([&] { return read_file(file).find(answer) != std::string::npos; }, 10s));
  // The index is saved beside the chat, a moment later on a loaded machine.
  EXPECT_TRUE(Driver::wait_for([&] { return read_file(chats_dir() / "index.json").find(chat_id) != std::string::npos; }, 5s))
      << read_file(chats_dir() / "index.json");

  ASSERT_EQ(start(), "");
  json after = find_chat(chats(), chat_id);
  ASSERT_TRUE(after.is_object()) << chats().dump().substr(0, 2000);
  EXPECT_EQ(after["title"], title);
  EXPECT_EQ(last_task(after)["status"], "completed");
  EXPECT_EQ(last_task(after)["summary"], answer);
  EXPECT_EQ(driver->script("return window.__VELORA_E2E__.chats().activeChatId"), chat_id);
  ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return document.body.innerText.includes(" + json(answer).dump() + ")") == true; }, 10s));

  // The reloaded chat as a person sees it, kept as an artifact.
  // A loaded machine may need a moment to draw the reloaded page.
  std::size_t colours = 0;
  Driver::wait_for([&] {
    app->settle();
    velora_testing::Picture pic(app->page_shot("chats-reloaded"));
    colours = pic.ok() ? pic.colours(4) : 0;
    return colours > 8;
  }, 10s);
  EXPECT_GT(colours, 8u);
}

TEST_F(ChatsE2E, KilledDuringTaskReadsAsInterrupted) {
  sign_in();
  // The model's answer is held: the task stays live until the program is killed.
  backend->set_hold("/v1/chat/completions", true);
  auto accepted = submit("Задача, которую оборвёт SIGKILL", true);
  ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
  const std::string chat_id = accepted["chatId"];
  const auto file = chats_dir() / (chat_id + ".json");
  ASSERT_TRUE(Driver::wait_for([&] {
    auto stored = json::parse(read_file(file), nullptr, false);
    auto status = last_task(stored)["status"];
    return status.is_string() && status != "completed" && status != "failed" && status != "stopped";
  }, 20s)) << read_file(file).substr(0, 2000);
  pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  backend->set_hold("/v1/chat/completions", false);

  ASSERT_EQ(start(), "");
  auto task = last_task(find_chat(chats(), chat_id));
  ASSERT_TRUE(task.is_object()) << chats().dump().substr(0, 2000);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_TRUE(task["interruptedAt"].is_string());
  // The texts follow the interface language of the start that repaired the task.
  const bool ru = task["summary"] == "Выполнение прервано закрытием приложения. Можно повторить задачу и посмотреть сделанные изменения.";
  if (!ru) {
    EXPECT_EQ(task["summary"], "The run was interrupted when the app was closed. You can repeat the task and review the changes made.");
  }
  EXPECT_EQ(task["logs"].back()["kind"], "error");
  EXPECT_EQ(task["logs"].back()["title"], ru ? "Выполнение прервано закрытием приложения" : "The run was interrupted when the app was closed");
  EXPECT_EQ(task["events"].back()["kind"], "task_failed");
  EXPECT_EQ(task["events"].back()["label"], ru ? "Прервано закрытием приложения" : "Interrupted when the app was closed");
}

// The program was killed after a new chat was written and before the list naming it was; another
// chat's file was damaged meanwhile. The next start shows the new chat and tells the user, in the
// banner above the chat, that one chat could not be read and was set aside.
TEST_F(ChatsE2E, AnUnlistedNewChatComesBackAndASetAsideOneIsTold) {
  sign_in();
  backend->push_chat_text("Готово.", "-1");
  auto accepted = submit("Чат, который уже есть в списке", true);
  ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
  const std::string chat_id = accepted["chatId"];
  const auto file = chats_dir() / (chat_id + ".json");
  ASSERT_TRUE(Driver::wait_for([&] { return read_file(chats_dir() / "index.json").find(chat_id) != std::string::npos; }, 20s));
  ASSERT_TRUE(Driver::wait_for([&] { return read_file(file).find("Готово.") != std::string::npos; }, 10s));
  pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(velora_testing::process_ends_within(pid, 10s));

  // The new chat: a copy of the listed one under an id of its own, written after the index.
  json fresh = json::parse(read_file(file));
  fresh["id"] = "fresh-after-index";
  fresh["title"] = "Чат, записанный после списка";
  fresh["updatedAt"] = "2100-01-01T00:00:00.000Z";
  std::ofstream(chats_dir() / "fresh-after-index.json", std::ios::binary) << fresh.dump();
  // A listed chat whose file no longer reads as text.
  std::ofstream(chats_dir() / "damaged.json", std::ios::binary) << "{\"id\":\"damaged\",\"title\":\"\xff\xfe\"}";
  json index = json::parse(read_file(chats_dir() / "index.json"));
  index.push_back("damaged");
  std::ofstream(chats_dir() / "index.json", std::ios::binary) << index.dump();
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (chats_dir() / "index.json").c_str(), old_times, 0), 0);

  ASSERT_EQ(start(), "");
  EXPECT_TRUE(find_chat(chats(), "fresh-after-index").is_object()) << chats().dump().substr(0, 2000);
  EXPECT_TRUE(find_chat(chats(), chat_id).is_object());
  EXPECT_TRUE(std::filesystem::exists(chats_dir() / "removed" / "damaged.json"));
  const std::string banner = ".status-banner[data-kind=\"chats_set_aside\"]";
  ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return !!document.querySelector('" + banner + "')") == true; }, 10s));
  const json text = driver->script("return document.querySelector('" + banner + "').innerText");
  EXPECT_TRUE(text.get<std::string>().find("Не удалось прочитать 1 чат") != std::string::npos ||
              text.get<std::string>().find("1 chat couldn't be read") != std::string::npos)
      << text.dump();
  // The phone tip of a first start would cover the banner's beginning in the picture.
  driver->script("const close = document.querySelector('.remote-hint-close'); if (close) close.click(); return 1;");
  app->settle();
  app->screen_shot("chats-set-aside");
  // Hidden by the user, it stays hidden.
  driver->script("document.querySelector('" + banner + " button').click(); return 1;");
  EXPECT_TRUE(Driver::wait_for([&] { return driver->script("return !document.querySelector('" + banner + "')") == true; }, 5s));
}

TEST_F(ChatsE2E, ChangeRightBeforeTrayExitReachesTheStore) {
  // The tray menu is served over D-Bus; its "exit" item is clicked the way a tray host would.
  if (!on_path("gdbus")) GTEST_SKIP() << "gdbus is not installed";
  const std::string dest = "app.velora.desktop";
  std::string layout;
  std::string menu_path;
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
  const std::string item = m[1];

  const std::string text = "Изменение за мгновение до выхода";
  auto accepted = submit(text, false);
  ASSERT_EQ(accepted["status"], "accepted") << accepted.dump();
  const std::string chat_id = accepted["chatId"];
  std::this_thread::sleep_for(200ms);
  pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  run_capture("gdbus call --session --dest " + dest + " --object-path " + menu_path +
              " --method com.canonical.dbusmenu.Event " + item + " clicked '<0>' 0 2>&1");
  ASSERT_TRUE(velora_testing::process_ends_within(pid, 10s));

  ASSERT_EQ(start(), "");
  auto chat = find_chat(chats(), chat_id);
  ASSERT_TRUE(chat.is_object()) << chats().dump().substr(0, 2000);
  bool found = false;
  for (const auto& m : chat["messages"]) found = found || m["content"] == text;
  EXPECT_TRUE(found) << chat.dump().substr(0, 2000);
}

// Back-to-back tasks in one chat while a long task of many quick steps keeps another chat changing
// more often than once a second: each finished task and each request reaches the disk while the
// long task still runs, and a SIGKILL in the middle of it loses none of them.
TEST_F(ChatsE2E, FinishedTasksSurviveAKillWhileAnotherChatKeepsChanging) {
  sign_in();
  constexpr int kSteps = 120;
  for (int i = 0; i < kSteps; ++i) std::ofstream(app->home() / fmt::format("шаг-{:03}.txt", i)) << "строка " << i << "\n";
  // Each model answer takes a moment, so the long task's steps come a few times a second.
  backend->set_delay("/v1/chat/completions", 250ms);
  // The long task's answers are addressed to its own model calls: its first call waits until they are there.
  backend->set_hold("/v1/chat/completions", true);
  auto busy = submit("Прочитай все файлы шаг-*.txt по одному", true);
  ASSERT_EQ(busy["status"], "accepted") << busy.dump();
  const std::string busy_chat = busy["chatId"], busy_task = busy["taskId"];
  backend->push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", busy_task + "-1");
  for (int i = 0; i < kSteps; ++i) {
    backend->push_chat_tool_call("read_file", {{"path", (app->home() / fmt::format("шаг-{:03}.txt", i)).string()}},
                                 fmt::format("call_step_{}", i), fmt::format("{}-{}", busy_task, i + 2));
  }
  backend->push_chat_text("Прочитала все шаги.", fmt::format("{}-{}", busy_task, kSteps + 2));
  backend->set_hold("/v1/chat/completions", false);

  // A chat of its own for the short tasks, one after another.
  ASSERT_TRUE(Driver::wait_for([&] {
    driver->script("const b = document.querySelector(\".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task\"); if (b) b.click(); return 1;");
    return driver->script("return window.__VELORA_E2E__.chats().activeChatId") != busy_chat;
  }, 10s));
  const std::string chat_id = driver->script("return window.__VELORA_E2E__.chats().activeChatId");
  std::vector<std::pair<std::string, std::string>> finished;  // request, answer
  for (int i = 1; i <= 3; ++i) {
    const std::string request = fmt::format("Короткая задача номер {}", i), answer = fmt::format("Ответ на короткую задачу {}.", i);
    backend->push_chat_text(answer);
    // The queue lets go of the chat a moment after its task's record reads as ended.
    json accepted;
    ASSERT_TRUE(Driver::wait_for([&] { return (accepted = submit_to(request, chat_id))["status"] == "accepted"; }, 10s)) << accepted.dump();
    const std::string task_id = accepted["taskId"];
    ASSERT_TRUE(Driver::wait_for([&] {
      auto task = last_task(find_chat(chats(), chat_id));
      return task.is_object() && task["id"] == task_id && task["status"] == "completed";
    }, 30s)) << last_task(find_chat(chats(), chat_id)).dump().substr(0, 2000);
    finished.emplace_back(request, answer);
  }
  // The long task is still at it: what finished is on disk already, and so is its own progress.
  ASSERT_EQ(last_task(find_chat(chats(), busy_chat))["status"], "running");
  const auto stored = [&](const std::string& id) { return json::parse(read_file(chats_dir() / (id + ".json")), nullptr, false); };
  EXPECT_TRUE(Driver::wait_for([&] {
    auto task = last_task(stored(chat_id));
    return task.is_object() && task["summary"] == finished.back().second && task["status"] == "completed";
  }, 3s)) << read_file(chats_dir() / (chat_id + ".json")).substr(0, 2000);
  EXPECT_TRUE(Driver::wait_for([&] {
    auto task = last_task(stored(busy_chat));
    return task.is_object() && task["logs"].is_array() && task["logs"].size() > 10;
  }, 6s)) << read_file(chats_dir() / (busy_chat + ".json")).substr(0, 2000);
  ASSERT_EQ(last_task(find_chat(chats(), busy_chat))["status"], "running") << "the long task ended before the kill";
  pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(velora_testing::process_ends_within(pid, 10s));
  backend->set_delay("/v1/chat/completions", 0ms);

  ASSERT_EQ(start(), "");
  json chat = find_chat(chats(), chat_id);
  ASSERT_TRUE(chat.is_object()) << chats().dump().substr(0, 2000);
  std::vector<std::pair<std::string, std::string>> kept;
  std::string request;
  for (const auto& m : chat["messages"]) {
    if (m["role"] == "user") request = m["content"];
    if (m.contains("task") && m["task"]["status"] == "completed") kept.emplace_back(request, m["task"]["summary"]);
  }
  EXPECT_EQ(kept, finished);
  json long_task = last_task(find_chat(chats(), busy_chat));
  ASSERT_TRUE(long_task.is_object());
  EXPECT_EQ(long_task["status"], "failed");
  EXPECT_TRUE(long_task["interruptedAt"].is_string());
}

// A heavy user's 2,000 chats: none is set aside at a start, none is lost at the next, and every one
// is reached from the chat list through «Показать более ранние задачи».
TEST_F(ChatsE2E, TwoThousandChatsSurviveTwoStartsAllReachableFromTheList) {
  namespace fixtures = velora_testing::chat_fixtures;
  app->stop_program();
  std::vector<json> many;
  for (int i = 0; i < 2000; ++i) many.push_back(fixtures::chat(fmt::format("many-{:04}", i), fmt::format("Старая задача {:04}", i), 1, 5000000 - 60LL * i));
  // Beside the chats the suite's earlier tests left, which stay listed first.
  json index = json::parse(read_file(chats_dir() / "index.json"), nullptr, false);
  fixtures::write_store(app->data_root(), many);
  if (index.is_array()) {
    json ids = index;
    for (const auto& c : many) ids.push_back(c["id"]);
    std::ofstream(chats_dir() / "index.json", std::ios::binary) << ids.dump();
  }
  const auto stored_many = [&] {
    int n = 0;
    for (const auto& c : many) n += std::filesystem::exists(chats_dir() / (c["id"].get<std::string>() + ".json"));
    return n;
  };
  const auto named_in_index = [&] {
    const json listed = json::parse(read_file(chats_dir() / "index.json"), nullptr, false);
    std::set<std::string> in_index;
    if (listed.is_array()) for (const auto& id : listed) in_index.insert(id.get<std::string>());
    int named = 0;
    for (const auto& c : many) named += in_index.count(c["id"].get<std::string>());
    return named;
  };
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(start(), "") << "start " << run;
    // The newest hundred chats or so (a start reads a hundred, the record sections' among them).
    ASSERT_TRUE(Driver::wait_for([&] { return driver->script("return document.querySelectorAll('.task-item').length >= 90 && !!document.querySelector('.show-earlier')") == true; }, 20s))
        << driver->script("return document.querySelectorAll('.task-item').length").dump();
    EXPECT_LE(driver->script("return document.querySelectorAll('.task-item').length").get<int>(), 100);
    // The start's save names every chat, read or not, and sets none aside.
    driver->script("const done = arguments[arguments.length - 1]; window.__VELORA_E2E__.saveChats().then(() => done(1), () => done(0));", true);
    EXPECT_EQ(named_in_index(), 2000) << "start " << run;
    EXPECT_EQ(stored_many(), 2000) << "start " << run;
    EXPECT_FALSE(std::filesystem::exists(chats_dir() / "removed" / "many-0100.json")) << "start " << run;
    if (run == 1) {
      app->settle();
      app->page_shot("chats-2000-first-rows");
    }
  }
  // Each press draws a hundred more rows, reading older chats from the store as it goes.
  for (int press = 0; press < 40 && driver->script("return !!document.querySelector('.show-earlier')") == true; ++press) {
    const json before = driver->script("return document.querySelectorAll('.task-item').length");
    ASSERT_TRUE(Driver::wait_for([&] { return driver->script("const b = document.querySelector('.show-earlier'); return !!b && !b.disabled") == true; }, 20s));
    driver->script("document.querySelector('.show-earlier').click(); return 1;");
    ASSERT_TRUE(Driver::wait_for([&] {
      return driver->script("return document.querySelectorAll('.task-item').length") != before ||
             driver->script("return !document.querySelector('.show-earlier')") == true;
    }, 20s)) << "press " << press;
  }
  {
    const json titles = driver->script("return [...document.querySelectorAll('.task-item .task-title')].map(e => e.textContent)");
    std::set<std::string> shown;
    for (const auto& t : titles) shown.insert(t.get<std::string>());
    int reachable = 0;
    for (const auto& c : many) reachable += shown.count(c["title"].get<std::string>());
    EXPECT_EQ(reachable, 2000);
    // The oldest one opens from its row, and what was read stays where it was.
    ASSERT_TRUE(app->click("//button[contains(@class,'task-select')][.//span[normalize-space(.)='Старая задача 1999']]"));
    EXPECT_TRUE(Driver::wait_for([&] { return driver->script("return window.__VELORA_E2E__.chats().activeChatId") == "many-1999"; }, 10s));
    driver->script("const done = arguments[arguments.length - 1]; window.__VELORA_E2E__.saveChats().then(() => done(1), () => done(0));", true);
    EXPECT_EQ(named_in_index(), 2000);
    EXPECT_EQ(stored_many(), 2000);
  }
}

// A long chat opens on its newest messages, drawing a few screens of them; the search's hit on an
// early message opens the part around it, in view and marked, and scrolling up draws earlier ones.
TEST_F(ChatsE2E, ALongChatOpensOnItsNewestMessagesAndTheSearchJumpsIntoIt) {
  namespace fixtures = velora_testing::chat_fixtures;
  app->stop_program();
  json index = json::parse(read_file(chats_dir() / "index.json"), nullptr, false);
  fixtures::write_store(app->data_root(), {fixtures::chat("long-history", "Длинная история", 300, 9000000)});
  if (index.is_array()) {
    index.push_back("long-history");
    std::ofstream(chats_dir() / "index.json", std::ios::binary) << index.dump();
  }
  ASSERT_EQ(start(), "");
  // The newest chat opens by itself; from another one, through its row.
  ASSERT_TRUE(Driver::wait_for([&] {
    if (driver->script("return window.__VELORA_E2E__.chats().activeChatId") == "long-history") return true;
    app->click("//button[contains(@class,'task-select')][.//span[normalize-space(.)='Длинная история']]");
    return false;
  }, 20s)) << app->text("body").substr(0, 1500);
  ASSERT_TRUE(app->wait_js("document.querySelector('[data-message-id=\"long-history-299-a\"]')", 20s)) << app->text(".message-list").substr(0, 500);
  const auto drawn = [&] { return driver->script("return document.querySelectorAll('.message-list [data-message-id]').length").get<int>(); };
  EXPECT_LT(drawn(), 100);
  const auto first_drawn = [&] { return std::stoi(driver->script("return document.querySelector('.message-content').dataset.firstMessage").get<std::string>()); };
  const int opened_at = first_drawn();
  EXPECT_GT(opened_at, 400);
  // Scrolled to the top of what is drawn: earlier messages are drawn above.
  ASSERT_TRUE(Driver::wait_for([&] {
    driver->script("const l = document.querySelector('.message-list'); l.dispatchEvent(new WheelEvent('wheel', {deltaY: -120, bubbles: true}));"
                   " l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); return 1;");
    return first_drawn() < opened_at;
  }, 10s));

  ASSERT_TRUE(app->type(".composer-input", std::string(AppSession::kControl) + "k" + AppSession::kNull));
  ASSERT_TRUE(app->wait_js("document.querySelector('.search-dialog input')", 10s)) << app->text();
  ASSERT_TRUE(app->type(".search-dialog input", "«7»"));
  ASSERT_TRUE(app->wait_js("document.querySelectorAll('.search-hit').length === 2", 10s)) << app->text(".search-dialog");
  ASSERT_TRUE(app->type(".search-dialog input", AppSession::kEnter));
  // The answer of the 8th exchange, the newest hit, is drawn, in view and marked.
  ASSERT_TRUE(app->wait_js("(() => { const m = document.querySelector('.search-target[data-message-id=\"long-history-7-a\"]');"
                           " if (!m) return false; const v = document.querySelector('.message-list').getBoundingClientRect(), r = m.getBoundingClientRect();"
                           " return r.top >= v.top && r.top < v.bottom; })()", 10s))
      << app->text(".message-list").substr(0, 500);
  EXPECT_LT(drawn(), 100);
  app->settle();
  app->page_shot("long-chat-jumped");
}

}  // namespace
