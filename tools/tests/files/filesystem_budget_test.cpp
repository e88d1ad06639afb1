// Time bounds of list_directory and search_files against folders that block when read, the way
// cloud-storage folders filled on demand do. Reading a folder whose path contains a configured
// marker is made slow by wrapping opendir in this test program.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "files/filetools_fixture.hpp"
#include "velora_tools/filesystem.hpp"

namespace {

struct Stall {
  std::atomic<const char*> marker{nullptr};
  std::atomic<int> millis{0};
};
Stall& stall() {
  static Stall s;
  return s;
}

}  // namespace

namespace {

void stall_on(const char* name) {
  const char* marker = stall().marker.load();
  if (marker && std::strstr(name, marker)) std::this_thread::sleep_for(std::chrono::milliseconds(stall().millis.load()));
}

}  // namespace

extern "C" DIR* opendir(const char* name) {
  using Real = DIR* (*)(const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "opendir"));
  stall_on(name);
  return real(name);
}

// The walks open a folder through the one they started from and list it by its descriptor: the
// folder's name is the descriptor's.
extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  char name[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), name, sizeof name - 1) > 0) stall_on(name);
  return real(fd);
}

namespace {

using namespace filetools_test;
namespace filesystem = velora_tools::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Budget : public FileToolsTest {
 protected:
  void TearDown() override { stall().marker = nullptr; }
};

TEST_F(Budget, SlowListingIsAnsweredAsSoonAsItEnds) {
  make("quick-slow/a.txt", "a");
  stall().millis = 1000;
  stall().marker = "quick-slow";
  const auto start = Clock::now();
  const json r = filesystem::list_directory({{"path", at("quick-slow").string()}}).value();
  EXPECT_EQ(r["count"], 1);
  EXPECT_GE(seconds_since(start), 0.9);
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(Budget, WalksStopWithinTheirBudgetAndSaySo) {
  // A tree with machine folders and one folder that takes longer than the walk budget to open.
  for (int i = 0; i < 50; ++i) make("tree/node_modules/pkg/f" + std::to_string(i) + ".js", "x");
  make("tree/.git/HEAD", "ref");
  make("tree/src/main.txt", "main");
  for (int i = 0; i < 20; ++i) make("tree/slow-cloud/doc" + std::to_string(i) + ".txt", "d");
  stall().millis = 10'500;
  stall().marker = "slow-cloud";

  const auto start = Clock::now();
  auto listing = std::async(std::launch::async, [&] {
    return filesystem::list_directory({{"path", at("tree/slow-cloud").string()}});
  });
  const json search = filesystem::search_files({{"path", at("tree").string()}}).value();
  const double search_took = seconds_since(start);
  const json list = listing.get().value();

  EXPECT_EQ(search["truncated"], true);
  EXPECT_EQ(search["stopped_by"], "time");
  EXPECT_EQ(search["skipped_dirs"], json({".git", "node_modules"}));
  EXPECT_LT(search["count"].get<int>(), 22);
  EXPECT_GE(search_took, 10.0);
  EXPECT_LT(search_took, 20.0);  // well before the caller's wait of 30 s

  EXPECT_EQ(list["truncated"], true);
  EXPECT_EQ(list["count"], 0);
  EXPECT_NE(list["note"].get<std::string>().find("за 10 с"), std::string::npos) << list["note"];
}

TEST_F(Budget, BlockedFolderGivesTheTimeOutAnswer) {
  fs::create_directories(at("stalled"));
  stall().millis = 33'000;
  stall().marker = "stalled";
  const auto old = fs::current_path();
  fs::current_path(work());
  const auto start = Clock::now();
  auto search = std::async(std::launch::async, [] { return filesystem::search_files({{"path", "stalled"}}); });
  const json list = filesystem::list_directory({{"path", "stalled"}}).value();
  const double list_took = seconds_since(start);
  const json found = search.get().value();
  const double search_took = seconds_since(start);
  fs::current_path(old);

  EXPECT_EQ(list, json({{"count", 0},
                        {"entries", json::array()},
                        {"note",
                         "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, "
                         "Dropbox), когда файлы лежат в сети. Назовите подпапку конкретнее или дождитесь синхронизации."},
                        {"path", "stalled"},
                        {"truncated", true}}));
  EXPECT_NEAR(list_took, 20.0, 1.5);
  EXPECT_EQ(found["path"], "stalled");
  EXPECT_EQ(found["stopped_by"], "time");
  EXPECT_EQ(found["count"], 0);
  EXPECT_FALSE(found.contains("truncated"));
  EXPECT_NEAR(search_took, 30.0, 1.5);
}

TEST(WithDeadline, ErrorsArriveAndAbnormalEndsAnswerAtOnce) {
  auto error = filesystem::with_deadline(5, [] { return filesystem::ToolResult(std::unexpected(std::string("boom"))); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error(), "boom");
  const auto start = Clock::now();
  auto thrown = filesystem::with_deadline(5, []() -> filesystem::ToolResult { throw std::runtime_error("x"); });
  EXPECT_FALSE(thrown.has_value());
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(filesystem::list_directory({{"path", "/definitely/not/here"}}).error(), "Каталог не найден: /definitely/not/here");
}

}  // namespace
