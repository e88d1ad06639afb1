#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/snapshots.hpp"

using namespace velora_tools::snapshots;
namespace fs = std::filesystem;

namespace {

void make_aged(const fs::path& p, long long age_seconds) {
  std::ofstream(p) << "img";
  timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  ::utimes(p.c_str(), times);
}

TEST(Screenshots, SweepDeletesOnlyItsOwnOldRegularFiles) {
  velora_testing::TempHome home;
  auto dir = home.path() / "shots";
  fs::create_directories(dir);
  const long long day = 86400;
  struct {
    const char* name;
    long long age;
    bool deleted;
  } cases[] = {
      {"20250101-120000-vision-1a2b3c.png", 15 * day, true},
      {"20250101-120001-vision-1a2b3c.png", 13 * day, false},
      {"SHOT-12345.PNG", 15 * day, true},
      {"shot-.png", 15 * day, false},
      {"shot-12a.png", 15 * day, false},
      {"20250101-120000-ui-shot-abcdef.jpg", 15 * day, true},
      {"20250101-120000-vision-abcdeg.png", 15 * day, false},
      {"20250101-120000--abcdef.png", 15 * day, false},
      {"20250101-120000-экран-abcdef.png", 15 * day, false},
      {"notes.png", 15 * day, false},
      {"20250101-120000-future-abcdef.png", -2 * day, false},
  };
  for (const auto& c : cases) make_aged(dir / c.name, c.age);
  fs::create_directory(dir / "20250101-120000-folder-abcdef.png");
  fs::last_write_time(dir / "20250101-120000-folder-abcdef.png", fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  make_aged(home.path() / "target.png", 30 * day);
  fs::create_symlink(home.path() / "target.png", dir / "20250101-120000-link-abcdef.png");

  test_hooks::reset_sweep();
  prune_screenshots_in(dir);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.deleted) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "20250101-120000-folder-abcdef.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "20250101-120000-link-abcdef.png"));
  EXPECT_TRUE(fs::exists(home.path() / "target.png"));
}

TEST(Screenshots, SweepRunsAtMostOnceInSixHours) {
  velora_testing::TempHome home;
  test_hooks::reset_sweep();
  auto first = screenshot_path("vision");
  ASSERT_TRUE(first);
  auto dir = home.data_root() / "screenshots";
  EXPECT_TRUE(fs::is_directory(dir));
  make_aged(dir / "20250101-120000-vision-aaaaaa.png", 20 * 86400);
  auto second = screenshot_path("vision");
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(dir / "20250101-120000-vision-aaaaaa.png"));  // no second sweep
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(fs::path(*first).filename().string(),
                               std::regex(R"(\d{8}-\d{6}-vision-[0-9a-f]{6}\.png)")))
      << *first;
  EXPECT_TRUE(is_screenshot_name(fs::path(*first).filename().string()));
  EXPECT_FALSE(fs::exists(*first));  // the caller writes the image
}

TEST(Screenshots, UnavailableDataRoot) {
  velora_testing::TempHome home;
  std::ofstream(home.path() / "plain") << "x";
  ::setenv("HOME", (home.path() / "plain").c_str(), 1);
  EXPECT_EQ(screenshot_path("x").error(), "Не удалось создать каталог для скриншотов");
  prune_screenshots();  // does nothing, never fails
}

}  // namespace
