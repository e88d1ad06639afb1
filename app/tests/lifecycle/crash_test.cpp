// The crash hook in real child processes that fail: each failure leaves exactly one "panic" line
// in the journal, the handler that was there before still runs (its text on standard error), and
// the child still ends with its own signal or status. Also the stall watch over a main loop that
// stops taking pings for a while.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>

#include "velora_lib/lifecycle.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace lc = velora_lib::lifecycle;
using nlohmann::json;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<json> panics(const std::filesystem::path& journal) {
  std::vector<json> out;
  std::ifstream in(journal, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);  // a torn line fails the test here
    if (j["event"] == "panic") out.push_back(j);
  }
  return out;
}

void previous_segv_handler(int sig) {
  const char text[] = "previous handler ran\n";
  (void)!::write(2, text, sizeof(text) - 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Outcome {
  int status = 0;
  std::string stderr_text;
  std::vector<json> panics;
};

// Runs `body` in a forked child with the hook installed and stderr captured.
Outcome run_child(const velora_testing::TempHome& home, const std::function<void()>& body, bool with_session = false,
                  bool previous_handler = false) {
  const auto err = home.path() / "stderr.txt";
  std::filesystem::remove(home.data_root() / "logs" / "lifecycle.jsonl");
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::prctl(PR_SET_NAME, "crash-helper", 0, 0, 0);
    velora_tools::trace::set_thread_label("crash-helper");
    if (previous_handler) ::signal(SIGSEGV, previous_segv_handler);
    lc::install_panic_hook();
    lc::install_panic_hook();  // a second call installs nothing more
    if (with_session) lc::set_active_session("11111111-2222-4333-8444-555555555555");
    // An error must not reach the test framework in the child: it would catch it there.
    [&]() noexcept { body(); }();
    ::_exit(0);
  }
  Outcome o;
  ::waitpid(pid, &o.status, 0);
  o.stderr_text = read_file(err);
  o.panics = panics(home.data_root() / "logs" / "lifecycle.jsonl");
  return o;
}

TEST(CrashHook, EachFailureLeavesOnePanicLineAndEndsAsBefore) {
  velora_testing::TempHome home;
  struct Case {
    const char* name;
    std::function<void()> body;
    bool session;
    bool previous;
    int signal;  // 0: exits with status 0
    std::string message_prefix;
    std::string stderr_has;
  };
  const std::vector<Case> cases = {
      {"uncaught exception", [] { throw std::runtime_error(std::string(1000, 'e')); }, false, false, SIGABRT,
       std::string(240, 'e'), "terminate called after throwing an instance of 'std::runtime_error'"},
      {"non-text payload", [] { throw 42; }, true, false, SIGABRT, "non-string panic payload", "terminate called"},
      {"caught panic",
       [] {
         try {
           lc::panic("разбор документа не удался");
         } catch (const lc::Panic&) {
         }
       },
       false, false, 0, "разбор документа не удался", "panicked at"},
      {"uncaught panic", [] { lc::panic("never caught"); }, false, false, SIGABRT, "never caught", "panicked at"},
      {"abort", [] { std::abort(); }, true, false, SIGABRT, "fatal signal SIGABRT", ""},
      {"segmentation fault",
       [] {
         volatile std::uintptr_t address = 8;
         *reinterpret_cast<volatile int*>(address) = 1;
       },
       false, true, SIGSEGV, "fatal signal SIGSEGV", "previous handler ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_child(home, c.body, c.session, c.previous);
    if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
      EXPECT_EQ(WTERMSIG(o.status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(o.status));
      EXPECT_EQ(WEXITSTATUS(o.status), 0);
    }
    ASSERT_EQ(o.panics.size(), 1u);
    const auto& p = o.panics[0];
    EXPECT_TRUE(p["message"].get<std::string>().starts_with(c.message_prefix)) << p.dump();
    EXPECT_LE(p["message"].get<std::string>().size(), 240u * 2);
    if (c.session) {
      EXPECT_EQ(p["session_id"], "11111111-2222-4333-8444-555555555555");
    } else {
      EXPECT_TRUE(p["session_id"].is_null());
    }
    EXPECT_EQ(p["thread"], "crash-helper");
    EXPECT_GT(p["pid"].get<int>(), 0);
    EXPECT_TRUE(p["at"].is_string() && p["at"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(p["backtrace"].get<std::string>().empty());
    EXPECT_TRUE(p["location"].is_string());
    if (!c.stderr_has.empty()) {
      EXPECT_NE(o.stderr_text.find(c.stderr_has), std::string::npos) << o.stderr_text;
    }
  }
  // The panic's place in the source is its location.
  auto o = run_child(home, [] { try { lc::panic("x"); } catch (...) {} });
  ASSERT_EQ(o.panics.size(), 1u);
  EXPECT_NE(o.panics[0]["location"].get<std::string>().find("crash_test.cpp:"), std::string::npos);
}

// ---- the stall watch, on a clock of its own ----

TEST(StallWatch, ReportsABlockedLoopThenItsRecovery) {
  using Clock = velora_lib::trace::StallWatch::Clock;
  Clock::time_point now{};
  const Clock::time_point start = now;
  std::deque<std::function<void()>> loop;
  std::vector<std::string> lines;
  int ticks = 0;
  // The main loop runs its pings right away except between seconds 3 and 8, when it is blocked;
  // then it catches up.
  auto pump = [&] {
    const auto t = now - start;
    if (t >= std::chrono::seconds(3) && t < std::chrono::seconds(8)) return;
    while (!loop.empty()) {
      loop.front()();
      loop.pop_front();
    }
  };
  velora_lib::trace::StallWatch w;
  w.now = [&] { return now; };
  w.sleep = [&](std::chrono::milliseconds d) {
    now += d;
    pump();
  };
  w.post = [&](std::function<void()> fn) {
    if (++ticks > 14) return false;  // the loop is gone: the watch ends
    loop.push_back(std::move(fn));
    pump();
    return true;
  };
  w.line = [&](std::string text) { lines.push_back(std::move(text)); };
  velora_lib::trace::run_stall_watch(w);

  std::vector<std::string> stalls, recoveries;
  for (const auto& l : lines) (l.starts_with("!!") ? stalls : recoveries).push_back(l);
  ASSERT_GE(stalls.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(stalls[0], "!! main thread has not pumped for 3000 ms");
  EXPECT_EQ(stalls[1], "!! main thread has not pumped for 4000 ms");
  ASSERT_EQ(recoveries.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(recoveries[0].starts_with("-- main thread is pumping again (lag ")) << recoveries[0];
  EXPECT_EQ(ticks, 16) << "one retry after a failed post, then the watch ends";
}

TEST(StallWatch, ALagOfExactlyTwoSecondsIsNoStall) {
  using Clock = velora_lib::trace::StallWatch::Clock;
  Clock::time_point now{};
  std::vector<std::string> lines;
  int ticks = 0;
  velora_lib::trace::StallWatch w;
  w.now = [&] { return now; };
  w.sleep = [&](std::chrono::milliseconds d) { now += d; };
  std::function<void()> pending;
  // Each ping runs one tick late, and the first one never: the lag stays at 2000 ms.
  w.post = [&](std::function<void()> fn) {
    if (++ticks > 6) return false;
    if (pending && ticks > 2) pending();
    pending = std::move(fn);
    return true;
  };
  w.line = [&](std::string text) { lines.push_back(std::move(text)); };
  velora_lib::trace::run_stall_watch(w);
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("!!")) << l;
}

}  // namespace
