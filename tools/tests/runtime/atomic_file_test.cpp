// The atomic writer with a fixed temporary sibling: the target is replaced whole, the sibling is
// gone afterwards, a failure names the system's error in its bare form and leaves the old file.

#include <gtest/gtest.h>

#include <filesystem>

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
