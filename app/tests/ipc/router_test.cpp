// The invoke handler and the front door, headless: command lookup, the access-list check before any
// handler, argument reading in table order, state checks, answers exactly once, bad messages.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/acl.hpp"
#include "velora_lib/ipc.hpp"

using namespace velora_lib;
using nlohmann::json;

namespace {

struct Answer {
  std::string webview;
  double id;
  bool ok;
  json value;
};

const acl::AccessList& builtin_acl() {
  static const acl::AccessList list = [] {
    auto l = acl::AccessList::resolve(*acl::builtin_manifests(), *acl::builtin_capabilities());
    return *l;
  }();
  return list;
}

struct BackendLike {};

// A front door over a real router and the real access list, recording every answer and trace.
struct Fixture {
  state::Registry states;
  std::vector<std::function<void()>> queued;  // async tasks, run by the test
  ipc::Router router{states, [this](std::function<void()> fn) { queued.push_back(std::move(fn)); }};
  std::mutex mutex;
  std::vector<Answer> answers;
  std::vector<std::string> traces;
  std::vector<std::tuple<std::optional<std::string>, std::string, json>> emits;
  std::map<std::string, int> calls;
  std::unique_ptr<ipc::FrontDoor> door;

  Fixture() {
    std::map<std::string, ipc::PluginHandler> plugins;
    plugins["plugin:app|version"] = [](const ipc::Caller&, const json&) -> ipc::Result { return json("1.6.7"); };
    door = std::make_unique<ipc::FrontDoor>(
        router, builtin_acl(), plugins,
        ipc::FrontDoorHooks{
            [this](const std::string& w, double id, bool ok, const json& v) {
              std::lock_guard l(mutex);
              answers.push_back({w, id, ok, v});
            },
            [this](const std::optional<std::string>& t, const std::string& e, const json& p) {
              emits.emplace_back(t, e, p);
            },
            {},
            [this](const std::string& m) { traces.push_back(m); }});
  }

  void count_handler(const char* name) {
    router.handle(name, [this, n = std::string(name)](const ipc::Call& call) -> ipc::Result {
      std::lock_guard l(mutex);
      ++calls[n];
      return call.args;
    });
  }

  void send(const std::string& window, const json& msg) { send_text(window, msg.dump()); }
  void send_text(const std::string& window, const std::string& text, bool local = true) {
    door->on_message(ipc::Caller{window, window, local}, text);
  }
  void drain() {
    auto q = std::move(queued);
    queued.clear();
    for (auto& f : q) f();
  }
};

json call(double id, const std::string& cmd, json args = json::object()) {
  return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace

TEST(Router, NamesThatAreNotCommands) {
  Fixture f;
  f.count_handler("system_locale");
  for (const char* name : {"no_such_command", "System_locale", "system_locale ", "SYSTEM_LOCALE", "x"}) {
    f.send("main", call(1, name));
  }
  ASSERT_EQ(f.answers.size(), 5u);
  for (const auto& a : f.answers) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("Command ", 0), 0u);
    EXPECT_NE(a.value.get<std::string>().find(" not found"), std::string::npos);
  }
  EXPECT_EQ(f.answers[2].value, "Command system_locale  not found");
  EXPECT_TRUE(f.calls.empty());
  // The invoke handler alone: false for a non-command, nothing answered.
  bool answered = false;
  EXPECT_FALSE(f.router.invoke({"System_locale", json::object(), "main", "main",
                                ipc::Responder("System_locale", [&](bool, json) { answered = true; }),
                                {}}));
}

TEST(Router, MailConnectionCommandsAreTheMainWindowsAndTheirSecretsAreNeverTraced) {
  Fixture f;
  const std::vector<std::pair<std::string, json>> commands{
      {"connections_list", json::object()},
      {"connection_set_default", {{"id", "c_1"}}},
      {"connection_remove", {{"id", "c_1"}}},
      {"imap_connect", {{"provider", "custom"}, {"address", "a@b.c"}, {"password", "pw-SECRET-1"}}},
      {"oauth_begin", {{"provider", "yandex"}}},
      {"oauth_pending_callback", json::object()},
      {"oauth_complete", {{"code", "code-SECRET-2"}, {"state", "state-SECRET-3"}}},
  };
  for (const auto& [name, args] : commands) f.count_handler(name.c_str());
  double id = 1;
  for (const auto& window : {"floating-panel", "panel-menu", "control-overlay"}) {
    for (const auto& [name, args] : commands) f.send(window, call(id++, name, args));
  }
  // A malformed call from the main window is refused before its arguments are read.
  f.send_text("main", R"({"id": 99, "cmd": "imap_connect", "args": {"password": "pw-SECRET-4")");
  f.drain();
  ASSERT_GE(f.answers.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(f.answers[i].value, fmt::format("Command {} not allowed by ACL", commands[i % 7].first));
  }
  EXPECT_TRUE(f.calls.empty());
  for (const auto& t : f.traces) EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
  for (const auto& a : f.answers) EXPECT_EQ(a.value.dump().find("SECRET"), std::string::npos) << a.value.dump();
  // From the main window they reach their handlers.
  for (const auto& [name, args] : commands) f.send("main", call(id++, name, args));
  f.drain();
  for (const auto& [name, args] : commands) EXPECT_EQ(f.calls[name], 1) << name;
}

TEST(Router, AccessListRefusalNeverReachesTheHandler) {
  Fixture f;
  f.count_handler("execute_tool");
  f.count_handler("panel_show");
  f.count_handler("system_locale");
  f.send("floating-panel", call(1, "execute_tool", {{"request", json::object()}}));
  f.send("control-overlay", call(2, "panel_show"));
  f.send_text("main", call(3, "system_locale").dump(), /*local=*/false);  // a remote page in main
  f.send("control-overlay", call(4, "plugin:window|close"));
  f.drain();
  ASSERT_EQ(f.answers.size(), 4u);
  EXPECT_EQ(f.answers[0].value, "Command execute_tool not allowed by ACL");
  EXPECT_EQ(f.answers[1].value, "Command panel_show not allowed by ACL");
  EXPECT_EQ(f.answers[2].value, "Command system_locale not allowed by ACL");
  EXPECT_EQ(f.answers[3].value, "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.traces.size(), 4u);
  // Allowed: the overlay's one command, answered once.
  f.send("control-overlay", call(5, "system_locale"));
  ASSERT_EQ(f.answers.size(), 5u);
  EXPECT_TRUE(f.answers[4].ok);
  EXPECT_EQ(f.calls["system_locale"], 1);
}

TEST(Router, ArgumentReading) {
  Fixture f;
  for (const char* n : {"select_directory", "select_save_file", "auth_login", "imap_connect", "panel_menu_resize",
                        "chat_store_index", "remote_keep_awake", "api_request", "save_task_log"}) {
    f.count_handler(n);
  }
  struct Case {
    json msg;
    bool ok;
    json expect;  // the answered value (the read arguments for ok)
  } cases[] = {
      {call(1, "select_directory"), true, json{{"defaultPath", nullptr}, {"title", nullptr}}},
      {call(2, "select_save_file"), false, "command select_save_file missing required key defaultName"},
      {call(3, "auth_login", {{"email", "a@b"}, {"password", "p"}}), false,
       "command auth_login missing required key expectGuestUpgrade"},
      {call(4, "imap_connect", {{"provider", "p"}, {"address", "a"}, {"password", "x"}, {"imapPort", 70000}}), false,
       "invalid args `imapPort` for command `imap_connect`: invalid value: integer `70000`, expected u16"},
      {call(5, "imap_connect", {{"provider", "p"}, {"address", "a"}, {"password", "x"}, {"imapPort", nullptr}}), true,
       json{{"provider", "p"}, {"address", "a"}, {"password", "x"}, {"imapHost", nullptr}, {"imapPort", nullptr},
            {"smtpHost", nullptr}, {"smtpPort", nullptr}}},
      {call(6, "panel_menu_resize", {{"width", 1}, {"height", 2.5}, {"generation", -1}}), false,
       "invalid args `generation` for command `panel_menu_resize`: invalid value: integer `-1`, expected u64"},
      {call(7, "chat_store_index", {{"ids", {"a", 1}}}), false,
       "invalid args `ids` for command `chat_store_index`: invalid type: integer `1`, expected a string"},
      {call(8, "remote_keep_awake", {{"wanted", "yes"}}), false,
       "invalid args `wanted` for command `remote_keep_awake`: invalid type: string \"yes\", expected a boolean"},
      // Reading stops at the first failing argument, in the table's order.
      {call(9, "api_request", {{"method", 5}}), false,
       "invalid args `method` for command `api_request`: invalid type: integer `5`, expected a string"},
      // A required value of any JSON accepts null, but its key must be there.
      {call(10, "save_task_log", {{"task", nullptr}}), true, json{{"task", nullptr}}},
      {call(11, "save_task_log"), false, "command save_task_log missing required key task"},
      // camelCase keys only: the snake_case spelling is not the key.
      {call(12, "select_save_file", {{"default_name", "x"}}), false,
       "command select_save_file missing required key defaultName"},
  };
  for (const auto& c : cases) f.send("main", c.msg);
  f.drain();
  ASSERT_EQ(f.answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& a = *std::find_if(f.answers.begin(), f.answers.end(),
                                  [&](const Answer& x) { return x.id == cases[i].msg["id"].get<double>(); });
    EXPECT_EQ(a.ok, cases[i].ok) << cases[i].msg.dump();
    EXPECT_EQ(a.value, cases[i].expect) << cases[i].msg.dump();
  }
  EXPECT_EQ(f.calls["select_save_file"], 0);
  EXPECT_EQ(f.calls["auth_login"], 0);
}

TEST(Router, SyncAnswersAtOnceAsyncFromItsTask) {
  Fixture f;
  f.count_handler("system_locale");         // sync
  f.count_handler("select_save_file");      // async
  f.send("main", call(1, "system_locale"));
  EXPECT_EQ(f.answers.size(), 1u);  // before the handler returned
  f.send("main", call(2, "select_save_file"));  // even its argument error waits for the task
  EXPECT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.queued.size(), 1u);
  f.drain();
  ASSERT_EQ(f.answers.size(), 2u);
  EXPECT_EQ(f.answers[1].value, "command select_save_file missing required key defaultName");
}

TEST(Router, BackendErrorsPassThroughAndStateChecks) {
  Fixture f;
  f.router.handle(
      "auth_guest",
      [](const ipc::Call&) -> ipc::Result {
        return std::unexpected(json{{"code", "network_unavailable"}, {"message", "Нет сети"}, {"status", 0}});
      },
      {ipc::needs<BackendLike>("state")});
  f.send("main", call(1, "auth_guest"));
  f.drain();
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_FALSE(f.answers[0].ok);
  EXPECT_EQ(f.answers[0].value,
            "state not managed for field `state` on command `auth_guest`. You must call `.manage()` before using this "
            "command");
  f.states.manage(std::make_shared<BackendLike>());
  f.send("main", call(2, "auth_guest"));
  f.drain();
  ASSERT_EQ(f.answers.size(), 2u);
  ASSERT_TRUE(f.answers[1].value.is_object());
  EXPECT_EQ(f.answers[1].value["code"], "network_unavailable");
  EXPECT_EQ(f.answers[1].value["status"], 0);
}

TEST(Router, AnswersExactlyOnce) {
  Fixture f;
  // A handler that throws, and a known command with no handler attached: one answer each.
  f.router.handle("system_locale", [](const ipc::Call&) -> ipc::Result { throw std::runtime_error("boom"); });
  f.send("main", call(1, "system_locale"));
  f.send("main", call(2, "wake_word_get_status"));
  ASSERT_EQ(f.answers.size(), 2u);
  EXPECT_FALSE(f.answers[0].ok);
  EXPECT_NE(f.answers[0].value.get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(f.answers[1].value, "command wake_word_get_status is not available in this build");

  int sinks = 0;
  {
    ipc::Responder r("x", [&](bool, json) { ++sinks; });
    auto copy = r;
    EXPECT_TRUE(copy.resolve(1));
    EXPECT_FALSE(r.reject("late"));
  }
  EXPECT_EQ(sinks, 1);
  json dropped;
  { ipc::Responder r("lost_cmd", [&](bool ok, json v) { dropped = json{ok, v}; }); }
  EXPECT_EQ(dropped, json({false, "command lost_cmd ended without an answer"}));
}

TEST(Router, OverlappingAsyncCallsRunSideBySide) {
  state::Registry states;
  ipc::Router router(states, [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
  std::promise<void> second_started;
  auto started = second_started.get_future().share();
  router.handle("execute_tool", [&](const ipc::Call& call) -> ipc::Result {
    if (call.args["request"]["call_id"] == "first") {
      // Finishes only once the second call is running: they must not be serialised.
      if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected(json("serial"));
      return json("first done");
    }
    second_started.set_value();
    return json("second done");
  });
  std::promise<json> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  router.invoke({"execute_tool", {{"request", {{"call_id", "first"}}}}, "main", "main",
                 ipc::Responder("execute_tool", [&](bool, json v) { a.set_value(v); }), {}});
  router.invoke({"execute_tool", {{"request", {{"call_id", "second"}}}}, "main", "main",
                 ipc::Responder("execute_tool", [&](bool, json v) { b.set_value(v); }), {}});
  EXPECT_EQ(fa.get(), "first done");
  EXPECT_EQ(fb.get(), "second done");
}

TEST(FrontDoor, BadMessagesAreRefusedAndTraced) {
  Fixture f;
  f.count_handler("system_locale");
  f.send_text("main", "{not json");
  f.send_text("main", "[1,2]");
  f.send_text("main", R"({"id": 3, "args": {}})");
  f.send_text("main", R"({"id": 4, "cmd": "system_locale", "label": "floating-panel"})");
  f.send_text("main", R"({"id": 5, "cmd": "system_locale", "args": [1]})");
  f.send_text("main", R"({"cmd": "system_locale"})");
  f.send_text("main", "");
  EXPECT_EQ(f.traces.size(), 7u);
  EXPECT_TRUE(f.calls.empty());
  // Only the messages with a usable id get an answer.
  ASSERT_EQ(f.answers.size(), 3u);
  for (const auto& a : f.answers) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("invalid IPC message: ", 0), 0u);
  }
  // The JSON text of a message is accepted like the object; a label equal to the caller's is fine.
  f.send_text("main", json(call(6, "system_locale").dump()).dump());
  f.send("main", json{{"id", 7}, {"cmd", "system_locale"}, {"label", "main"}});
  EXPECT_EQ(f.calls["system_locale"], 2);
}

TEST(FrontDoor, EmitsAndPluginCommands) {
  Fixture f;
  f.send("floating-panel", json{{"id", 1}, {"emit", "panel://ready"}, {"target", "main"}, {"payload", {{"a", 1}}}});
  f.send("control-overlay", json{{"emit", "velora://x"}, {"payload", nullptr}});
  f.send("main", call(2, "plugin:app|version"));
  f.send("control-overlay", call(3, "plugin:app|version"));
  f.send("main", call(4, "plugin:window|set_position"));
  ASSERT_EQ(f.emits.size(), 2u);
  EXPECT_EQ(std::get<0>(f.emits[0]), std::optional<std::string>("main"));
  EXPECT_EQ(std::get<1>(f.emits[0]), "panel://ready");
  EXPECT_EQ(std::get<0>(f.emits[1]), std::nullopt);
  ASSERT_EQ(f.answers.size(), 4u);
  EXPECT_TRUE(f.answers[0].ok);
  EXPECT_EQ(f.answers[1].value, "1.6.7");
  EXPECT_EQ(f.answers[2].value, "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(f.answers[3].value, "Command plugin:window|set_position not allowed by ACL");
}

TEST(CommandTable, Shape) {
  const auto& t = ipc::command_table();
  ASSERT_EQ(t.size(), 127u);
  std::size_t sync = 0, backend = 0;
  for (const auto& c : t) {
    sync += c.kind == ipc::Kind::Sync;
    backend += c.backend_error;
    EXPECT_GE(c.name.size(), 9u);
    EXPECT_LE(c.name.size(), 28u);
    EXPECT_EQ(ipc::find_command(c.name), &c);
  }
  // clipboard_file_paths reads the X clipboard, whose owner may be this very process: it runs off
  // the main thread. user_browser_finish waits for the browser's extension, so it does too.
  EXPECT_EQ(sync, 34u);
  EXPECT_EQ(backend, 13u);
  const auto* imap = ipc::find_command("imap_connect");
  ASSERT_NE(imap, nullptr);
  ASSERT_EQ(imap->args.size(), 7u);
  EXPECT_EQ(imap->args[4].key, "imapPort");
  EXPECT_EQ(imap->args[4].type, ipc::ArgType::U16);
  EXPECT_TRUE(imap->args[4].optional);
  EXPECT_EQ(ipc::find_command("auto_update_prepare")->args[0].type, ipc::ArgType::Channel);
}
