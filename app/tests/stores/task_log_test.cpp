// The task log and the change preview: sorted keys and two-space indent whatever the page's order,
// the id kinds (an unsafe one never leaves "logs"), two saves in one second, and the preview's
// argument object passed to the backup store.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "velora_lib/commands.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using velora_lib::commands::file_change_preview;
using velora_lib::commands::save_task_log;
using velora_testing::slurp;

TEST(TaskLog, SortedIndentedAndNamedByTheId) {
  velora_testing::TempHome home;
  const auto task = nlohmann::json::parse(R"({"zeta":[1,{"b":2,"a":[]}],"id":"t-1","alpha":{},"Ю":"я"})");
  auto path = save_task_log(task);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex("^\\d{8}-\\d{6}-t-1\\.json$")));
  EXPECT_EQ(fs::path(*path).parent_path(), home.data_root() / "logs");
  EXPECT_EQ(slurp(*path),
            "{\n  \"alpha\": {},\n  \"id\": \"t-1\",\n  \"zeta\": [\n    1,\n    {\n      \"a\": [],\n      \"b\": 2\n"
            "    }\n  ],\n  \"Ю\": \"я\"\n}");

  struct Case {
    nlohmann::json task;
    std::string suffix;
  };
  const Case cases[] = {
      {{{"x", 1}}, "-task.json"},
      {{{"id", 42}}, "-task.json"},
      {{{"id", ""}}, "-.json"},
      {{{"id", "../.."}}, "-task.json"},
      {{{"id", "a/b"}}, "-task.json"},
      {{{"id", ".."}}, "-task.json"},
      {{{"id", "."}}, "-task.json"},
      {{{"id", std::string("n\0l", 3)}}, "-task.json"},
      {{{"id", "задача 7"}}, "-задача 7.json"},
      {nlohmann::json::array({1, 2}), "-task.json"},
  };
  for (const auto& c : cases) {
    auto p = save_task_log(c.task);
    ASSERT_TRUE(p) << c.task.dump();
    const std::string name = fs::path(*p).filename().string();
    EXPECT_EQ(name.substr(15), c.suffix) << c.task.dump();
    EXPECT_EQ(fs::path(*p).parent_path(), home.data_root() / "logs");
  }
  std::set<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().parent_path() != home.data_root() / "logs") outside.insert(e.path().filename().string());
  }
  // Besides the logs only the writer's ledger of writes in flight, empty once they are done.
  EXPECT_EQ(outside, (std::set<std::string>{".velora", "logs", "writes-in-flight"}));
  EXPECT_TRUE(fs::is_empty(home.data_root() / "writes-in-flight"));
}

TEST(TaskLog, TwoSavesInOneSecondKeepTheLater) {
  velora_testing::TempHome home;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto first = save_task_log({{"id", "same"}, {"n", 1}});
    auto second = save_task_log({{"id", "same"}, {"n", 2}});
    ASSERT_TRUE(first && second);
    if (*first != *second) continue;  // the clock ticked between them
    EXPECT_EQ(slurp(*second), "{\n  \"id\": \"same\",\n  \"n\": 2\n}");
    return;
  }
  FAIL() << "no two saves landed in one second";
}

TEST(ChangePreview, BackupIdOnlyWhenGiven) {
  velora_testing::TempHome home;
  velora_testing::spit(home.path() / "a.txt", "hello\n");
  auto without = file_change_preview((home.path() / "a.txt").string(), std::nullopt);
  ASSERT_TRUE(without) << without.error();
  EXPECT_TRUE(without->is_object());
  auto with = file_change_preview((home.path() / "a.txt").string(), std::string("nope-0"));
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "Резервная копия nope-0 не найдена");
}

}  // namespace
