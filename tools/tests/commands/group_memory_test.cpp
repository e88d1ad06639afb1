// The runner's watch over the resident memory of a child's whole process group: several processes
// that each stay small but together pass the limit are stopped as one, a group within it runs to
// its end, and the time limit still ends a group that holds little.

#include <sys/prctl.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "velora_testing/process_group.hpp"
#include "velora_tools/child_process.hpp"

using namespace velora_tools::child_process;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Three children of a Python that each hold `megabytes` and then sleep `hold` seconds.
Command holding(int megabytes, int hold) {
  return Command{.program = "/usr/bin/python3",
                 .args = {"-c",
                          "import os, sys, time\nfor i in range(3):\n    if os.fork() == 0:\n        held = b'\\1' * (" +
                              std::to_string(megabytes) + " << 20)\n        time.sleep(" + std::to_string(hold) +
                              ")\n        os._exit(0)\nfor i in range(3):\n    os.wait()\n"}};
}

TEST(GroupMemory, TheGroupIsHeldToItsLimitTogetherAndTheTimeLimitStillHolds) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const struct {
    const char* name;
    Command command;
    std::chrono::seconds limit;
    End end;
    bool exceeded;
  } cases[] = {
      {"three of 60 MB past 150 MB", holding(60, 60), 120s, End::Abandoned, true},
      {"three of 5 MB", holding(5, 1), 120s, End::Exited, false},
      {"asleep past its time", Command{.program = "sleep", .args = {"60"}}, 1s, End::TimedOut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto r = run(c.command, Watch{.limit = c.limit, .resident_limit = 150u << 20});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->resident_exceeded, c.exceeded);
    EXPECT_LT(Clock::now() - started, 30s);
    if (c.exceeded) { EXPECT_GT(r->resident, 150u << 20); }
    if (c.end == End::Exited) { EXPECT_EQ(r->code(), 0); }
    EXPECT_TRUE(velora_testing::group_ends_within(r->pid, 10s, true));
  }
}

}  // namespace
