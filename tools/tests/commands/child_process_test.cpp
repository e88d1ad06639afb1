// The supervised runner: big outputs, the kept end of standard error, time limits, signals,
// cancellation of the whole process group, a grandchild that holds the pipes open, and a child
// that ends with the program that started it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "velora_testing/process_group.hpp"

#include "velora_tools/child_process.hpp"
#include "velora_tools/system.hpp"

using namespace velora_tools::child_process;
using velora_tools::cancel::CancelState;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

std::string fmt_marker(pid_t pid, int n) { return "velora-orphan-" + std::to_string(pid) + "-" + std::to_string(n); }

// Whether the killed group is gone; the test process is a subreaper, so the group's grandchildren
// come back to it to be reaped.
bool group_ends(pid_t pgid) { return velora_testing::group_ends_within(pgid, std::chrono::seconds(10), true); }

// Whether the runner's watch over a group (the shell that ends it once the program is gone) has
// joined it: it is started just after the child, so a child quick to announce itself can do so
// first.
bool group_watched(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto stat = velora_testing::proc_stat(entry.path());
    if (!stat || stat->pgrp != pgid) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("kill -KILL 0") != std::string::npos) return true;
  }
  return false;
}

class ChildProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

TEST_F(ChildProcess, EndsAndWhatIsKept) {
  struct Case {
    const char* name;
    std::string script;
    Capture err;
    std::optional<int> code, signal;
    std::size_t err_size;
    std::string err_end;
  } cases[] = {
      // 1 MiB on standard error, far more than a pipe buffer: the run finishes and the end is kept.
      {"tail of a big stderr", "head -c 1048576 /dev/zero | tr '\\0' x >&2; printf END >&2", Capture{true, 1000, Keep::Tail},
       0, std::nullopt, 1000, "xxxEND"},
      {"head of a big stderr", "head -c 1048576 /dev/zero | tr '\\0' x >&2; printf END >&2", Capture{true, 1000, Keep::Head},
       0, std::nullopt, 1000, "xxxx"},
      {"exit code", "echo no >&2; exit 3", Capture{}, 3, std::nullopt, 3, "no\n"},
      {"killed by a signal", "kill -9 $$", Capture{}, std::nullopt, SIGKILL, 0, ""},
  };
  for (const auto& c : cases) {
    Command cmd = sh(c.script);
    cmd.err = c.err;
    auto r = run(cmd, Watch{.limit = 30s});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->end, End::Exited) << c.name;
    EXPECT_EQ(r->code(), c.code) << c.name;
    EXPECT_EQ(r->signal(), c.signal) << c.name;
    EXPECT_EQ(r->err.size(), c.err_size) << c.name;
    EXPECT_TRUE(r->err.ends_with(c.err_end)) << c.name << ": " << r->err.substr(r->err.size() > 20 ? r->err.size() - 20 : 0);
  }
}

TEST_F(ChildProcess, TailKeepsWholeCharacters) {
  Command cmd = sh("printf 'ЖЖЖЖЖ' >&2");
  cmd.err = Capture{true, 5, Keep::Tail};
  // Ten bytes, five kept: the cut falls inside a character and the partial one is dropped.
  auto r = run(cmd, Watch{.limit = 10s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "ЖЖ");
}

TEST_F(ChildProcess, StartFailureAndEnvironment) {
  auto missing = run(Command{.program = "/nonexistent/program"}, Watch{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  Command env = sh("printf '%s' \"$VELORA_PROBE\"");
  env.env = {{"VELORA_PROBE", "да"}};
  auto r = run(env, Watch{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "да");

  // A PATH of the caller's both finds the program and is the one the child sees.
  auto dir = std::filesystem::temp_directory_path() / ("velora-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "velora-path-probe") << "#!/bin/sh\nprintf '%s' \"$PATH\"\n";
  std::filesystem::permissions(dir / "velora-path-probe", std::filesystem::perms::owner_all);
  auto own = run(Command{.program = "velora-path-probe", .env = {{"PATH", dir.string()}}}, Watch{});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->out, dir.string());
}

TEST_F(ChildProcess, TimeLimitAndAbandonKillTheGroup) {
  for (bool abandon : {false, true}) {
    auto started = Clock::now();
    Watch w{.limit = abandon ? 60s : 300ms};
    if (abandon) w.keep_going = [] { return false; };
    auto r = run(sh("sleep 30 & sleep 30; wait"), w);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, abandon ? End::Abandoned : End::TimedOut);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(group_ends(r->pid));
  }
}

TEST_F(ChildProcess, CancelKillsTheWholeGroupAtOnce) {
  CancelState state;
  auto guard = state.register_call("c1");
  const fs::path marker = fs::temp_directory_path() / ("velora-child-" + std::to_string(::getpid()));
  fs::remove(marker);
  std::optional<Result> result;
  std::thread runner([&] {
    auto r = run(sh("sleep 30 & sleep 30 & echo $$ > '" + marker.string() + "'; wait"),
                 Watch{.limit = 60s, .guard = guard});
    if (r) result = *r;
  });
  // The group is running once the marker holds its id.
  pid_t pid = 0;
  for (auto until = Clock::now() + 20s; Clock::now() < until && pid == 0; std::this_thread::sleep_for(5ms)) {
    std::ifstream in(marker);
    in >> pid;
  }
  ASSERT_GT(pid, 0);
  auto cancelled_at = Clock::now();
  state.cancel("c1");
  runner.join();
  auto took = Clock::now() - cancelled_at;
  fs::remove(marker);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pid, pid);
  EXPECT_EQ(result->end, End::Cancelled);
  EXPECT_LT(took, 10s);  // long before the group's 30 s
  EXPECT_TRUE(group_ends(pid));
}

TEST_F(ChildProcess, CancelledBeforeStartStillKills) {
  CancelState state;
  auto guard = state.register_call("c2");
  state.cancel("c2");
  auto r = run(sh("sleep 30"), Watch{.limit = 60s, .guard = guard});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, End::Cancelled);
  EXPECT_TRUE(group_ends(r->pid));
}

TEST_F(ChildProcess, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto started = Clock::now();
  // The grandchild leaves the group, so nothing kills it; the run ends after the drain wait.
  auto r = run(sh("setsid sleep 5 & echo $! >&2; echo done"), Watch{.limit = 30s});
  ASSERT_TRUE(r);
  // Not left behind the suite: the grandchild is ended once the run is over.
  if (const int grandchild = std::atoi(r->err.c_str()); grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r->code(), 0);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(Clock::now() - started, 3s);
}

TEST_F(ChildProcess, AChildThatEndsWithTheProgramRunsAsAnyOther) {
  const fs::path here = fs::temp_directory_path();
  struct Case {
    const char* name;
    Command command;
    std::optional<int> code;
    std::string out;
  } cases[] = {
      {"output and environment", sh("printf '%s' \"$VELORA_PROBE\"; echo oops >&2"), 0, "да"},
      {"exit code", sh("exit 3"), 3, ""},
      {"folder", Command{.program = "pwd", .cwd = here.string()}, 0, here.string() + "\n"},
  };
  for (auto& c : cases) {
    c.command.ends_with_program = true;
    c.command.env = {{"VELORA_PROBE", "да"}};
    auto r = run(c.command, Watch{.limit = 30s});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->end, End::Exited) << c.name;
    EXPECT_EQ(r->code(), c.code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
  }
  auto missing = run(Command{.program = "/nonexistent/program", .ends_with_program = true}, Watch{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  Command slow = sh("sleep 30 & sleep 30; wait");
  slow.ends_with_program = true;
  auto limited = run(slow, Watch{.limit = 300ms});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->end, End::TimedOut);
  EXPECT_TRUE(group_ends(limited->pid));
}

// A child held to an address space runs under that limit, its own and its children's, and is
// watched and killed with its group as any other.
TEST_F(ChildProcess, AChildHeldToAnAddressSpaceRunsUnderItAsAnyOther) {
  for (bool ends_with_program : {false, true}) {
    Command limited = sh("ulimit -v; sh -c 'ulimit -v'");
    limited.ends_with_program = ends_with_program;
    limited.address_space = 1ull << 30;
    auto r = run(limited, Watch{.limit = 30s});
    ASSERT_TRUE(r) << ends_with_program;
    EXPECT_EQ(r->end, End::Exited);
    EXPECT_EQ(r->out, "1048576\n1048576\n") << ends_with_program;
    Command slow = sh("sleep 30 & sleep 30; wait");
    slow.ends_with_program = ends_with_program;
    slow.address_space = 1ull << 30;
    auto stopped = run(slow, Watch{.limit = 300ms});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->end, End::TimedOut);
    EXPECT_TRUE(group_ends(stopped->pid)) << ends_with_program;
  }
}

// The "program" is a copy of this process made by fork, as the program copies itself to read a
// file's facts. Children that end with the program start from a thread that lasts as long as the
// program; the copy has none of this process's threads, so it must start its own. A child that
// starts children of its own (an office suite's launcher and its converter) takes its whole
// process group along.
TEST_F(ChildProcess, AProgramKilledTakesAlongTheChildrenMarkedToEndWithIt) {
  // The lasting thread runs here before any copy is made, as it does in a program that has
  // started such a child before, whatever ran in this process earlier.
  Command warm = sh("exit 0");
  warm.ends_with_program = true;
  ASSERT_TRUE(run(warm, Watch{.limit = 30s}));
  struct Case {
    const char* name;
    bool ends_with_program;
    // Writes the group's number to the file named by $1 once everything of it runs.
    std::string script;
  } cases[] = {
      {"one process", true, "echo $$ > \"$1\"; exec sleep 600"},
      {"a launcher and its child", true, "sleep 600 & echo $$ > \"$1\"; wait"},
      {"a launcher whose child starts its own", true, "sh -c 'sleep 600 & wait' & echo $$ > \"$1\"; wait"},
      {"not marked", false, "echo $$ > \"$1\"; exec sleep 600"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = fs::temp_directory_path() / fmt_marker(::getpid(), n++);
    fs::remove(marker);
    // The "program": a process of its own that runs a long child and is killed while it waits.
    const pid_t program = ::fork();
    if (program == 0) {
      Command command = sh(c.script);
      command.args.insert(command.args.end(), {"sh", marker.string()});
      command.ends_with_program = c.ends_with_program;
      (void)run(command, Watch{.limit = 900s});
      ::_exit(0);
    }
    pid_t child = 0;
    bool program_ended = false;
    auto end_program = [&] {
      if (program_ended) return;
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
      program_ended = true;
    };
    // Whatever fails below, neither the copy nor its children outlive the test.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      end_program();
      if (child > 0) ::kill(-child, SIGKILL);
      fs::remove(marker);
    });
    for (auto until = Clock::now() + 20s; Clock::now() < until && child == 0; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(marker);
      in >> child;
    }
    ASSERT_GT(child, 0) << "the copy of the program never started its child";
    if (c.ends_with_program) {
      bool watched = false;
      for (auto until = Clock::now() + 20s; Clock::now() < until && !(watched = group_watched(child));)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(watched) << "no watch joined the child's group";
    }
    end_program();
    if (c.ends_with_program) {
      EXPECT_TRUE(group_ends(child));
    } else {
      // Left to itself the orphan goes on; it is ended here.
      EXPECT_FALSE(velora_testing::group_ends_within(child, 300ms, true));
      ::kill(-child, SIGKILL);
      EXPECT_TRUE(group_ends(child));
    }
  }
}

// A run that is over leaves nothing of the runner's own in the child's group, whether the child
// ended well, failed or was stopped.
TEST_F(ChildProcess, AChildThatEndsWithTheProgramLeavesNothingOnceItsRunIsOver) {
  struct Case {
    const char* name;
    std::string script;
    End end;
  } cases[] = {
      {"ended well", "exit 0", End::Exited},
      {"failed", "exit 4", End::Exited},
      {"stopped at its limit", "sleep 30 & sleep 30; wait", End::TimedOut},
  };
  for (const auto& c : cases) {
    Command command = sh(c.script);
    command.ends_with_program = true;
    auto r = run(command, Watch{.limit = 500ms});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->end, c.end) << c.name;
    EXPECT_TRUE(group_ends(r->pid)) << c.name;
  }
}

TEST(PipeReaderTail, KeepsTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = velora_tools::system::PipeReader::spawn(fds[0], 4, Keep::Tail);
  std::thread writer([w = fds[1]] {
    std::string data(200000, 'a');
    data += "WXYZ";
    ::write(w, data.data(), data.size());
    ::close(w);
  });
  EXPECT_EQ(reader.take(5s), "WXYZ");
  writer.join();
}

}  // namespace
