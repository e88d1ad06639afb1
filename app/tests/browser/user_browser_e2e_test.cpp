// The user's browser in the real program under Xvfb: its bridge listens from start-up; a relay
// stand-in on the socket says hello and answers, and the page's bridge commands, the agent's
// browser_open with where="user" and the end-of-task command all reach it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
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

// Two launches at the same moment (a double click on the launcher, autostart and a click): one
// stays, and it listens for the extension, whichever of them was first to reach the bridge. The
// launch that loses the race is stood in for by this test holding the bridge's lock while the
// program starts, then letting it go as a quitting launch would.
TEST(UserBrowserE2E, TheLaunchThatStaysListensForTheExtension) {
  using velora_testing::shell_driver::Driver;
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "user-browser-starts", .backend = false, .keyring = false});
  const auto socket = app.data_root() / "bridge" / "bridge.sock";
  std::filesystem::create_directories(socket.parent_path());
  const int held = ::open((socket.parent_path() / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  VELORA_E2E_REQUIRE_STARTED(app.start_plain());
  ASSERT_TRUE(Driver::wait_for([&] { return app.traced("-- app: started"); }, 30s)) << app.native_trace();
  EXPECT_FALSE(bridge_testing::Peer(socket).ok());
  ::close(held);
  EXPECT_TRUE(Driver::wait_for([&] { return bridge_testing::Peer(socket).ok(); }, 10s)) << "the staying program never listened";
  app.stop_program();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::array<pid_t, 2> launches = {velora_testing::shell_driver::spawn({VELORA_EXECUTABLE}),
                                     velora_testing::shell_driver::spawn({VELORA_EXECUTABLE})};
    ASSERT_GT(launches[0], 0);
    ASSERT_GT(launches[1], 0);
    int quit = -1;
    ASSERT_TRUE(Driver::wait_for(
        [&] {
          for (int i = 0; i < 2; ++i)
            if (::waitpid(launches[i], nullptr, WNOHANG) == launches[i]) quit = i;
          return quit >= 0;
        },
        30s))
        << "neither launch handed over to the other";
    launches[quit] = -1;
    pid_t& stays = launches[1 - quit];
    EXPECT_TRUE(Driver::wait_for([&] { return bridge_testing::Peer(socket).ok(); }, 20s))
        << "the program that stayed does not listen";
    velora_testing::shell_driver::stop(stays);
  }
}

}  // namespace
