#pragma once
// A temporary HOME with a fixed clock and time zone for the backup store's suites.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/backup.hpp"

namespace backup_test {

namespace fs = std::filesystem;
namespace backup = velora_tools::backup;

// 2023-11-14 22:13:20 UTC, 2023-11-15 01:13:20 in the fixed zone UTC+3.
inline constexpr std::int64_t kNow = 1'700'000'000;

using velora_testing::slurp;
using velora_testing::spit;

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    backup::set_clock([this] { return now; });
  }
  void TearDown() override { backup::set_clock({}); }

  fs::path store() const { return home.data_root() / "backups"; }
  fs::path files() const { return store() / "files"; }
  fs::path journal() const { return store() / "journal.jsonl"; }
  fs::path user(std::string_view rel) const { return home.path() / "work" / fs::path(std::string(rel)); }
  fs::path make(std::string_view rel, std::string_view content) const {
    fs::path p = user(rel);
    spit(p, content);
    return p;
  }
  std::size_t journal_lines() const {
    std::string text = slurp(journal());
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  velora_testing::TempHome home;
  std::int64_t now = kNow;
};

}  // namespace backup_test
