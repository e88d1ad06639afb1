// The tool-call bridge under load, headless, with the process's own run time and router: tool
// calls whose modules ignore the cancel are cancelled; each is answered at once, and other
// asynchronous commands keep answering while those modules run on.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "velora_lib/backend.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

using namespace velora_lib;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Answer {
  bool ok;
  json value;
};

std::future<Answer> invoke(const std::string& cmd, json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto f = promise->get_future();
  ipc::router().invoke({cmd, std::move(args), "main", "main",
                        ipc::Responder(cmd, [promise](bool ok, json v) { promise->set_value({ok, std::move(v)}); }), {}});
  return f;
}

TEST(ToolBridgeLoad, AbandonedModulesNeverStallOtherCommands) {
  velora_testing::TempHome home;
  velora_tools::trace::test_hooks::reset();
  auto& states = state::app();
  states.manage(std::make_shared<velora_tools::cancel::CancelState>());
  backend::CredentialStore memory{
      [](const std::string&) -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; },
      [](const std::string&, const std::string&) -> std::expected<void, std::string> { return {}; },
      [](const std::string&) -> std::expected<void, std::string> { return {}; }};
  states.manage(backend::BackendState::with_settings("device", "1.6.7", "http://127.0.0.1:9", "test/refresh-token", memory));
  commands::register_all(ipc::router());
  // The chat store is not in this build: a stand-in store command.
  ipc::router().handle("chat_store_load", [](const ipc::Call&) -> ipc::Result { return json::array(); });

  // A module that ignores the cancel and runs until the test lets it go.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  tool_router::table().add(tool_router::Module{
      "stubborn", tool_router::Stage::Shell, tool_router::names({"stubborn_tool"}), [&](const tool_router::ToolCall&) {
        std::unique_lock l(m);
        ++running;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        --running;
        cv.notify_all();
        return tool_router::wrap::data(json{{"late", true}});
      }});

  constexpr int kCalls = 40;  // more than the blocking pool's 16 threads
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(invoke("execute_tool", {{"request", {{"name", "stubborn_tool"}, {"call_id", "load-" + std::to_string(i)}}}}));
  }
  {
    // Every module runs at once: no router waits for a free command thread.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return running == kCalls; })) << running << " of " << kCalls << " running";
  }
  for (int i = 0; i < kCalls; ++i) {
    auto cancelled = invoke("cancel_tool", {{"callId", "load-" + std::to_string(i)}});
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    // The cancel itself answers the call: it is ready as soon as cancel_tool returns.
    ASSERT_EQ(calls[i].wait_for(0s), std::future_status::ready) << i;
    auto a = calls[i].get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value["error"], tool_router::kAbandonedText);
  }
  // Forty modules still hold their threads; other asynchronous commands answer all the same.
  for (int round = 0; round < 20; ++round) {
    auto info = invoke("backend_info", json::object());
    auto store = invoke("chat_store_load", json::object());
    ASSERT_EQ(info.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(store.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(info.get().ok);
    EXPECT_EQ(store.get().value, json::array());
  }
  {
    std::unique_lock l(m);
    EXPECT_EQ(running, kCalls) << "the modules were never stopped";
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return running == 0; }));
  }
  // Give the routers a moment to release their guards before the registry goes with the process.
  auto cancels = states.get<velora_tools::cancel::CancelState>();
  for (int i = 0; i < 200 && cancels->entry_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancels->entry_count(), 0u);
}

}  // namespace
