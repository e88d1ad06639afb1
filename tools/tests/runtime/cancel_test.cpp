#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "velora_tools/cancel.hpp"

using namespace velora_tools::cancel;
using namespace std::chrono_literals;

namespace {

// Whether any process of the group still exists. The test process is a child subreaper, so the
// orphaned grandchildren are reparented to it and reaped here rather than lingering as zombies.
bool group_alive(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) == 0;
}

TEST(CancelState, CancelBeforeRegisterStartsTheCallCancelled) {
  CancelState state;
  state.cancel("call-1");
  EXPECT_EQ(state.entry_count(), 1u);
  auto guard = state.register_call("call-1");
  EXPECT_TRUE(guard->is_cancelled());
  EXPECT_TRUE(guard->wait_cancelled(0ms));
  EXPECT_FALSE(guard->attach_child(12345));  // cancelled: the caller kills its child itself
  guard.reset();
  EXPECT_EQ(state.entry_count(), 0u);
}

TEST(CancelState, CancelWakesAWaiterAndReleaseRemovesTheEntry) {
  CancelState state;
  auto guard = state.register_call("c");
  EXPECT_FALSE(guard->is_cancelled());
  EXPECT_FALSE(guard->wait_cancelled(20ms));
  std::thread canceller([copy = state] {
    std::this_thread::sleep_for(50ms);
    copy.cancel("c");  // a copy of the handle sees the same registry
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(guard->wait_cancelled(5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  EXPECT_TRUE(guard->is_cancelled());
  auto second = guard;  // shared between the waiting side and the worker
  guard.reset();
  EXPECT_EQ(state.entry_count(), 1u);
  second.reset();
  EXPECT_EQ(state.entry_count(), 0u);
  // A cancel after release makes an inactive entry nobody sees.
  state.cancel("c");
  EXPECT_EQ(state.entry_count(), 1u);
}

TEST(CancelState, CancelHookRunsOnceWithNoWaitingThread) {
  CancelState state;
  // Cancelled before the hook is set: it runs at once, on this thread.
  state.cancel("early");
  auto early = state.register_call("early");
  int early_runs = 0;
  early->on_cancelled([&] { ++early_runs; });
  EXPECT_EQ(early_runs, 1);

  auto guard = state.register_call("late");
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  guard->on_cancelled([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    // Runs outside the registry lock: the hook may use the registry.
    EXPECT_TRUE(guard->is_cancelled());
  });
  EXPECT_EQ(runs.load(), 0);
  std::thread canceller([&] {
    state.cancel("late");
    state.cancel("late");  // a second cancel has no hook left to run
  });
  auto canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, canceller_id);
  // The waiter's permit is still given: a blocking waiter of the same entry wakes too.
  EXPECT_TRUE(guard->wait_cancelled(0ms));

  // Never cancelled, or released first: the hook never runs and goes with the entry.
  auto quiet = state.register_call("quiet");
  quiet->on_cancelled([&] { ADD_FAILURE() << "hook of a released call ran"; });
  quiet.reset();
  state.cancel("quiet");
}

TEST(CancelState, StaleInactiveEntriesArePurgedActiveOnesNever) {
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  CancelState state([now] { return *now; });
  state.cancel("orphan");
  auto running = state.register_call("running");
  *now += 299s;
  state.cancel("other");
  EXPECT_EQ(state.entry_count(), 3u);
  *now += 1s;  // orphan is now 300 s old
  auto g = state.register_call("x");
  EXPECT_EQ(state.entry_count(), 3u);  // running, other, x
  *now += 600s;
  state.cancel("y");
  EXPECT_EQ(state.entry_count(), 3u);  // other purged; running and x active; y new
  EXPECT_FALSE(running->is_cancelled());
}

TEST(CancelState, DetachedChildIsNotSignalled) {
  CancelState state;
  auto guard = state.register_call("d");
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(guard->attach_child(child));
  guard->detach_child();
  state.cancel("d");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(KillTree, CancelKillsTheWholeShellProcessGroup) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  CancelState state;
  auto guard = state.register_call("tree");
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // A shell with a background grandchild and a foreground one.
    ::execl("/bin/sh", "sh", "-c", "sleep 60 & sleep 61; wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::setpgid(child, child);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(group_alive(child));
  ASSERT_TRUE(guard->attach_child(child));
  state.cancel("tree");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The grandchildren were reparented; give init a moment to reap them.
  for (int i = 0; i < 50 && group_alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(group_alive(child));
}

TEST(KillTree, IgnoresZeroAndNegativeIds) {
  // Would kill our own group (0) or every process we may signal (-1) if passed through.
  kill_tree(0);
  kill_tree(-1);
  SUCCEED();
}

}  // namespace
