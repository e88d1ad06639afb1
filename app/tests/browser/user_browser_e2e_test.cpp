// The user's browser in the real program under Xvfb: its bridge listens from start-up; a relay
// stand-in on the socket says hello and answers, and the page's bridge commands, the agent's
// browser_open with where="user" and the end-of-task command all reach it.

#include <gtest/gtest.h>

#include <thread>

#include "bridge_peer.hpp"
#include "velora_testing/app_test.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json request(const std::string& name, json args) {
  return {{"request",
           {{"name", name},
            {"args", std::move(args)},
            {"call_id", "e2e-" + name},
            {"task_id", "task-1"},
            {"workspace_guard", nullptr},
            {"browser_session_id", "chat-1"}}}};
}

TEST(UserBrowserE2E, TheRunningProgramServesTheExtension) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "user-browser", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start());
  const auto socket = app.data_root() / "bridge" / "bridge.sock";

  json status = app.ipc("bridge_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["connected"], false);
  EXPECT_EQ(status["value"]["channel"], socket.string());
  EXPECT_EQ(app.ipc("bridge_tabs")["value"], "Браузер не подключён. Установите расширение VELORA и откройте браузер.");

  bridge_testing::Peer relay(socket);
  ASSERT_TRUE(relay.ok());
  relay.send_line(R"({"event":"hello","browser":"yandex"})");
  ASSERT_TRUE(bridge_testing::eventually([&] {
    return app.ipc("bridge_status")["value"]["extension"].value("browser", "") == "yandex";
  }));

  // The relay stand-in answers whatever comes, in its own thread, and keeps what it was asked.
  std::vector<json> asked;
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      auto line = relay.read_line(100ms);
      if (!line) continue;
      json req = json::parse(*line);
      {
        std::lock_guard lock(mutex);
        asked.push_back(req);
      }
      json data = req["action"] == "list_tabs"
                      ? json{{"tabs", {{{"tab_id", 3}, {"index", 0}, {"url", "https://mail.example/"}, {"title", "Почта"},
                                        {"active", true}, {"agent", false}}}}}
                      : json{{"tab_id", 41}};
      relay.send_line(json({{"id", req["id"]}, {"ok", true}, {"data", data}}).dump());
    }
  });

  json tabs = app.ipc("bridge_tabs");
  EXPECT_EQ(tabs["value"]["tabs"][0]["title"], "Почта") << tabs.dump();

  json opened = app.ipc("execute_tool", request("browser_open", {{"url", "https://example.org/"}, {"where", "user"}}), 30s);
  EXPECT_EQ(opened["value"]["ok"], true) << opened.dump();
  EXPECT_EQ(opened["value"]["data"]["surface"], "user") << opened.dump();
  json connected = app.ipc("execute_tool", request("connect_browser", json::object()), 30s);
  EXPECT_EQ(connected["value"]["data"], json({{"browser", "yandex"}, {"connected", true}})) << connected.dump();

  json finished = app.ipc("user_browser_finish", {{"chatId", "chat-1"}, {"taskId", "task-1"}});
  EXPECT_EQ(finished, json({{"ok", true}, {"value", 41}}));
  stop = true;
  answering.join();
  std::lock_guard lock(mutex);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1]["action"], "open_agent_tab");
  EXPECT_EQ(asked[1]["args"], json({{"tab_id", nullptr}, {"url", "https://example.org/"}}));
}

}  // namespace
