#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "velora_testing/small_volume.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

using namespace velora_tools::trace;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The record text of a line, after "{time} pid={pid} [{thread}] ".
std::string text_of(const std::string& line) {
  auto pos = line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    test_hooks::reset();
    test_hooks::set_clock(nullptr);
  }
  void TearDown() override {
    test_hooks::set_clock(nullptr);
    test_hooks::reset();
  }
  fs::path log() const { return home.data_root() / "logs" / "native-trace.log"; }
  velora_testing::TempHome home;
};

TEST_F(Trace, LineFormatNotesAndThreadLabels) {
  line("первая строка");
  note("ipc", "готово");
  std::thread([] {
    set_thread_label("blocking-1");
    line("from worker");
  }).join();
  auto lines = read_lines(log());
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format(R"(^\d{2}:\d{2}:\d{2}\.\d{3} pid=(\d+) \[([^\]]+)\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"(ThreadId\(\d+\))"))) << m[2];
  EXPECT_EQ(m[3].str(), "первая строка");
  EXPECT_EQ(text_of(lines[1]), "-- ipc: готово");
  ASSERT_TRUE(std::regex_match(lines[2], m, format));
  EXPECT_EQ(m[2].str(), "blocking-1");
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(Trace, RotatesOnlyAboveEightMiB) {
  line("start");
  fs::resize_file(log(), kRotateAbove);
  line("appended");
  EXPECT_FALSE(fs::exists(log().string() + ".old"));
  EXPECT_EQ(text_of(read_lines(log()).back()), "appended");
  fs::resize_file(log(), kRotateAbove + 1);
  line("fresh");
  ASSERT_TRUE(fs::exists(home.data_root() / "logs" / "native-trace.log.old"));
  EXPECT_EQ(fs::file_size(home.data_root() / "logs" / "native-trace.log.old"), kRotateAbove + 1);
  auto lines = read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), "fresh");
}

TEST_F(Trace, NestedCallsStepsAndClosingLines) {
  step("dropped: no open call");
  {
    auto outer = begin("outer");
    step("outer-1");
    {
      auto inner = begin("inner");
      step("inner-1");
    }
    step("outer-2");
  }
  auto lines = read_lines(log());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text_of(lines[0]), ">> outer");
  EXPECT_EQ(text_of(lines[1]), ">> inner");
  EXPECT_TRUE(std::regex_match(text_of(lines[2]), std::regex(R"(<< inner \d+ ms \(last step: inner-1\))"))) << lines[2];
  EXPECT_TRUE(std::regex_match(text_of(lines[3]), std::regex(R"(<< outer \d+ ms \(last step: outer-2\))"))) << lines[3];
}

TEST_F(Trace, DetachedCallEndsOnAnyThreadWithoutTouchingItsCalls) {
  auto detached = std::make_optional(begin_detached("answered elsewhere"));
  {
    auto outer = begin("outer");
    step("outer-1");
    // Ended on another thread while this thread has a call open: this thread's call stays current.
    std::thread([&] {
      auto own = begin("own");
      detached.reset();
      step("own-1");
    }).join();
    step("outer-2");
  }
  std::vector<std::string> texts;
  for (const auto& l : read_lines(log())) texts.push_back(std::regex_replace(text_of(l), std::regex(R"( \d+ ms)"), ""));
  EXPECT_EQ(texts, (std::vector<std::string>{">> answered elsewhere", ">> outer", ">> own",
                                             "<< answered elsewhere (last step: entered)", "<< own (last step: own-1)",
                                             "<< outer (last step: outer-2)"}));
}

TEST_F(Trace, WatchdogReportsAtTwoFourAndEightSeconds) {
  auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  test_hooks::set_clock([now] { return Clock::time_point(Clock::duration(now->load())); });
  {
    auto call = begin("tool slow call=c1 task=t1");
    step("waiting for child");
    for (int s = 1; s <= 9; ++s) {
      now->fetch_add(std::chrono::duration_cast<Clock::duration>(1s).count());
      test_hooks::watchdog_tick();
    }
  }
  std::vector<std::string> texts;
  for (auto& l : read_lines(log())) texts.push_back(text_of(l));
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], "!! tool slow call=c1 task=t1 still running after 2s, inside: waiting for child");
  EXPECT_EQ(texts[2], "!! tool slow call=c1 task=t1 still running after 4s, inside: waiting for child");
  EXPECT_EQ(texts[3], "!! tool slow call=c1 task=t1 still running after 8s, inside: waiting for child");
  EXPECT_EQ(texts[4], "<< tool slow call=c1 task=t1 9000 ms (last step: waiting for child)");
}

TEST_F(Trace, ReportsOnlyTheFirstFailure) {
  std::ofstream(home.path() / "plain") << "x";
  ::setenv("HOME", (home.path() / "plain").c_str(), 1);
  ::testing::internal::CaptureStderr();
  line("lost 1");
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(log());  // a folder where the file should be: open fails
  line("lost 2");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[trace] трасса не ведётся: не удалось определить каталог логов приложения\n");
}

// A line the disk has no room for leaves nothing of itself: today its first part stayed, and the
// next line was glued to it.
TEST_F(Trace, ALineThatDoesNotFitLeavesNothing) {
  const fs::path logs = home.data_root() / "logs";
  auto seen = velora_testing::on_small_volume(logs, 1 << 20, [&] {
    json out;
    ::testing::internal::CaptureStderr();
    note("test", "before");
    const auto before = read_lines(log());
    if (!velora_testing::fill_volume(logs / "filler", 8192)) return std::string("{}");
    note("test", std::string(200 * 1024, 'x'));
    out["unchanged"] = read_lines(log()) == before;
    fs::remove(logs / "filler");
    note("test", "after");
    json texts = json::array();
    for (const auto& l : read_lines(log())) texts.push_back(text_of(l));
    out["texts"] = texts;
    out["stderr"] = ::testing::internal::GetCapturedStderr();
    return out.dump();
  });
  if (!seen && seen.error().starts_with("cannot mount")) GTEST_SKIP() << seen.error();
  ASSERT_TRUE(seen) << seen.error();
  const auto out = json::parse(*seen);
  ASSERT_TRUE(out.contains("texts")) << "the volume could not be filled";
  EXPECT_EQ(out["unchanged"], true);
  EXPECT_EQ(out["texts"], json({"-- test: before", "-- test: after"}));
  EXPECT_NE(out["stderr"].get<std::string>().find("No space left on device"), std::string::npos) << out["stderr"];
}

TEST(BriefArgs, HidesTextsExceptShownKeys) {
  EXPECT_EQ(brief_args(json{{"path", "/tmp/a \"b\".txt"}, {"content", "hello"}}),
            R"({content:<5 симв.>,path:"/tmp/a \"b\".txt"})");
  EXPECT_EQ(brief_args(json{{"paths", {"a", "bc"}}}), "{paths:[<1 симв.>,<2 симв.>]}");
  EXPECT_EQ(brief_args(json{{"window_id", 7}}), "{window_id:7}");
  EXPECT_EQ(brief_args(json("абв")), "<3 симв.>");
  EXPECT_EQ(brief_args(json(nullptr)), "null");
  EXPECT_EQ(brief_args(json{{"ids", {"x", "y"}}, {"ok", true}}), R"({ids:["x","y"],ok:true})");
  std::string long_path;
  for (int i = 0; i < 300; ++i) long_path += "я";
  auto cut = brief_args(json{{"path", long_path}});
  std::string expected = "{path:\"";
  for (int i = 0; i < 113; ++i) expected += "я";  // 7 + 113 = 120 characters
  EXPECT_EQ(cut, expected);
}

}  // namespace
