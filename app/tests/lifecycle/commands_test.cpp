// The page's lifecycle and update commands through the real router: arguments are checked before
// a body runs (nothing is logged for a rejected call), and each command answers as the page expects.

#include <gtest/gtest.h>

#include <fstream>

#include "velora_lib/auto_update.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_lib;
using nlohmann::json;

namespace {

struct Fixture {
  velora_testing::TempHome home;
  state::Registry states;
  ipc::Router router{states, {}};  // no spawner: every command runs on the calling thread
  std::shared_ptr<lifecycle::LifecycleState> lc = lifecycle::LifecycleState::create();
  std::shared_ptr<auto_update::AutoUpdateState> au =
      std::make_shared<auto_update::AutoUpdateState>(auto_update::Platform{});

  Fixture() {
    states.manage(lc);
    states.manage(au);
    lifecycle::register_commands(router);
  }

  // {ok, value} of one call.
  std::pair<bool, json> call(const std::string& command, const json& payload = json::object()) {
    std::pair<bool, json> out{false, nullptr};
    bool answered = false;
    ipc::Invocation inv{command, payload, "main", "main",
                        ipc::Responder(command, [&](bool ok, json value) {
                          out = {ok, std::move(value)};
                          answered = true;
                        }),
                        {}};
    EXPECT_TRUE(router.invoke(std::move(inv)));
    EXPECT_TRUE(answered) << command;
    return out;
  }

  std::size_t journal_events(const std::string& name) const {
    std::ifstream in(home.data_root() / "logs" / "lifecycle.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += json::parse(line)["event"] == name;
    return n;
  }
};

TEST(LifecycleCommands, ArgumentsAreCheckedBeforeTheBody) {
  Fixture f;
  for (const json& calls : {json(-1), json(1.5), json("3"), json(4294967296ll), json(nullptr)}) {
    auto [ok, value] = f.call("lifecycle_task_progress", {{"taskId", "t"}, {"calls", calls}, {"stage", "read_file"}});
    EXPECT_FALSE(ok) << calls.dump();
  }
  EXPECT_EQ(f.journal_events("task_progress"), 0u);
  EXPECT_TRUE(f.call("lifecycle_task_progress", {{"taskId", "t"}, {"calls", 4294967295ll}, {"stage", "s"}}).first);
  EXPECT_EQ(f.journal_events("task_progress"), 1u);
  EXPECT_FALSE(f.call("trace_note", {{"scope", "ui"}}).first);
  EXPECT_FALSE(f.call("lifecycle_exit_intent", {{"reason", "x"}, {"detail", 5}}).first);
  EXPECT_FALSE(f.call("auto_update_set_exit_policy", {{"allowed", "yes"}}).first);
}

TEST(LifecycleCommands, AnswersAsThePageReadsThem) {
  Fixture f;
  EXPECT_EQ(f.call("lifecycle_ui_ready"), (std::pair<bool, json>{true, nullptr}));
  EXPECT_EQ(f.call("lifecycle_task_started", {{"taskId", std::string(300, 'i')}}).second, nullptr);
  EXPECT_EQ(f.call("lifecycle_live_tasks").second, json::array({std::string(240, 'i')}));
  EXPECT_EQ(f.call("lifecycle_task_finished", {{"taskId", std::string(300, 'i')}, {"status", "completed"}}).second, nullptr);
  EXPECT_EQ(f.call("lifecycle_live_tasks").second, json::array());

  EXPECT_EQ(f.call("lifecycle_exit_intent", {{"reason", "updater_install"}}), (std::pair<bool, json>{true, nullptr}));
  auto m = lifecycle::read_marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->expected_exit, "updater_install");
  EXPECT_FALSE(m->expected_exit_detail);

  EXPECT_EQ(f.call("lifecycle_previous_exit"), (std::pair<bool, json>{true, nullptr}));
  EXPECT_EQ(f.call("auto_update_take_outcome"), (std::pair<bool, json>{true, nullptr}));

  f.call("auto_update_set_exit_policy", {{"allowed", true}});
  f.call("auto_update_set_exit_policy", {{"allowed", false}});
  EXPECT_FALSE(f.au->allowed_by_ui.load());

  EXPECT_EQ(f.call("auto_update_install_now", {{"reason", "Manual"}}),
            (std::pair<bool, json>{false, "unknown install reason: Manual"}));
  EXPECT_EQ(f.call("auto_update_install_now", {{"reason", "manual"}}), (std::pair<bool, json>{false, "update_not_staged"}));
}

}  // namespace
