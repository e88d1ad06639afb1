// The atomic writer with a fixed temporary sibling: the target is replaced whole, the sibling is
// gone afterwards, a failure names the system's error in its bare form and leaves the old file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using velora_tools::AtomicWriteOptions;
using velora_tools::write_file_atomic;

TEST(AtomicFileTemp, FixedSiblingReplacesWholeAndFailsBare) {
  velora_testing::TempHome home;
  const auto target = home.path() / "index.json";
  const auto temp = home.path() / "index.json.tmp";
  velora_testing::spit(temp, "stale half of an earlier write");
  AtomicWriteOptions options;
  options.temp_path = temp;
  options.bare_os_error = true;
  bool seen_before_rename = false;
  options.before_rename = [&] {
    seen_before_rename = true;
    EXPECT_EQ(velora_testing::slurp(temp), "[\"a\"]");  // synced whole before it is renamed
  };
  ASSERT_TRUE(write_file_atomic(target, "[\"a\"]", options));
  EXPECT_TRUE(seen_before_rename);
  EXPECT_EQ(velora_testing::slurp(target), "[\"a\"]");
  EXPECT_FALSE(fs::exists(temp));

  // The temporary sibling cannot be made (its name is taken by a folder): the target stays.
  fs::create_directory(temp);
  options.before_rename = nullptr;
  auto failed = write_file_atomic(target, "new", options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(velora_testing::slurp(target), "[\"a\"]");
}

}  // namespace

namespace {

// A writer killed between its synced temporary and the rename leaves that temporary behind, in a
// user's folder as in the data root; the start-up sweep of the ledger removes it, and only it.
TEST(AtomicFileTemp, WhatAKilledWriterLeftIsGoneAfterTheNextStart) {
  velora_testing::TempHome home;
  const fs::path documents = home.path() / "Documents";
  fs::create_directories(documents);
  velora_testing::spit(documents / ".report.pdf.tmp-1-2-3", "the user's own file");
  const std::vector<fs::path> targets = {documents / "report.pdf", home.path() / ".velora" / "settings.json"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    fs::create_directories(target.parent_path());
    velora_testing::spit(target, "old");
    const auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::directory_iterator(target.parent_path())) out.insert(e.path().filename().string());
      return out;
    };
    const auto before = names();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AtomicWriteOptions options;
      options.before_rename = [] { ::raise(SIGKILL); };
      (void)write_file_atomic(target, std::string(1 << 20, 'x'), options);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(velora_testing::slurp(target), "old");
    auto left = names();
    std::erase_if(left, [&](const auto& n) { return before.count(n) > 0; });
    ASSERT_EQ(left.size(), 1u) << "the killed write left no temporary to sweep";
    velora_tools::sweep_recorded_temporaries();
    EXPECT_EQ(names(), before);
  }
}

}  // namespace
