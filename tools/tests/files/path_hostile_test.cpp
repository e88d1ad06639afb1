// Paths built to make a tool act on another item than the one named: a NUL inside the path, and a
// destination through a missing folder that resolves to the source itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/dispatch.hpp"

namespace fs = std::filesystem;
using velora_testing::slurp;
using velora_testing::spit;

namespace {

std::string run(const std::string& tool, const nlohmann::json& args) {
  auto result = velora_tools::dispatch::dispatch(tool, args, nullptr);
  if (!result) return "unknown tool";
  if (!*result) return result->error();
  return (*result)->ok ? std::string() : (*result)->error.value_or("?");
}

std::size_t stored_items() {
  auto store = velora_tools::backup::store_root();
  auto files = velora_tools::backup::files_dir(*store);
  std::size_t n = 0;
  for (const auto& item : fs::directory_iterator(*files)) n += !item.path().filename().string().starts_with(".");
  return n;
}

}  // namespace

TEST(HostilePaths, NulInAnyPathIsRefusedAndNothingIsTouched) {
  velora_testing::TempHome home;
  const fs::path docs = home.path() / "Documents";
  spit(docs / "report.txt", "keep");
  const std::string d = docs.string();
  using namespace std::string_literals;
  const std::string nul = "\0"s;
  struct Case {
    const char* tool;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"delete_file", {{"path", d + nul + "/../x"}}},
      {"write_file", {{"path", d + "/report.txt" + nul + ".ps1"}, {"content", "evil"}}},
      {"edit_file", {{"path", d + "/report.txt" + nul + ".x"}, {"edits", {{{"old", "keep"}, {"new", "x"}}}}}},
      {"read_file", {{"path", d + "/report.txt" + nul + ".x"}}},
      {"copy_file", {{"from", d + "/report.txt"}, {"to", d + "/r.txt" + nul + "x"}}},
      {"move_file", {{"from", d + "/report.txt" + nul + "x"}, {"to", d + "/moved.txt"}}},
      {"rename_file", {{"path", d + "/report.txt"}, {"new_name", "r.txt" + nul + ".ps1"}}},
      {"csv_write", {{"path", d + "/report.txt" + nul + ".csv"}, {"rows", {{"a"}}}}},
      {"restore_file_backup", {{"backup_id", "x"}, {"path", d + nul + "/y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(run(c.tool, c.args), velora_tools::args::kNulInPathText);
  }
  EXPECT_EQ(slurp(docs / "report.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(docs), fs::directory_iterator()), 1);
}

TEST(HostilePaths, MoveOrCopyOntoItselfThroughAMissingFolderIsRefusedBeforeAnyBackup) {
  velora_testing::TempHome home;
  const fs::path dir = home.path() / "work";
  spit(dir / "b.txt", "the only copy");
  for (const char* tool : {"move_file", "copy_file"}) {
    SCOPED_TRACE(tool);
    const std::string to = (dir / "missing" / ".." / "b.txt").string();
    EXPECT_NE(run(tool, {{"from", (dir / "b.txt").string()}, {"to", to}}), "");
    EXPECT_EQ(slurp(dir / "b.txt"), "the only copy");
    EXPECT_EQ(stored_items(), 0u);
  }
  // A real move through a made-up folder still works.
  EXPECT_EQ(run("move_file", {{"from", (dir / "b.txt").string()}, {"to", (dir / "new" / ".." / "c.txt").string()}}), "");
  EXPECT_EQ(slurp(dir / "c.txt"), "the only copy");
}
