// The task log and the change preview: sorted keys and two-space indent whatever the page's order,
// the id kinds (an unsafe one never leaves "logs"), two saves in one second, the bound on how many
// records and bytes stay, and the preview's argument object passed to the backup store.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "stores/task_logs.hpp"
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

std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// The ids of the records in "logs", from the files' content.
std::set<int> record_numbers(const fs::path& logs) {
  std::set<int> out;
  for (const auto& [name, text] : folder_files(logs))
    if (velora_lib::task_logs::is_record_name(name)) out.insert(nlohmann::json::parse(text)["n"].get<int>());
  return out;
}

// 1,500 saves keep the newest 1,000 records; records a run before left count too (the oldest of
// them go first), and the trace, the lifecycle journal, their old copies and other files stay as
// they were.
TEST(TaskLog, OnlyTheNewestThousandStay) {
  velora_testing::TempHome home;
  const fs::path logs = home.data_root() / "logs";
  const std::map<std::string, std::string> others = {
      {"native-trace.log", "trace\n"},           {"native-trace.log.old", "older trace\n"},
      {"lifecycle.jsonl", "{\"event\":\"x\"}\n"}, {"lifecycle.jsonl.old", "{}\n"},
      {"20240101-000000.json", "no id part"},   {"notes.json", "{}"}};
  for (const auto& [name, text] : others) velora_testing::spit(logs / name, text);
  // 300 records of an earlier run, a day old, the older the smaller their number.
  for (int n = 0; n < 300; ++n) {
    const fs::path file = logs / fmt::format("20240101-{:06}-old-{}.json", n, n);
    velora_testing::spit(file, nlohmann::json{{"n", -300 + n}}.dump());
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86400 + n, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  std::set<int> expected;
  for (int n = -300; n < 0; ++n) expected.insert(n);
  for (int n = 0; n < 1500; ++n) {
    auto saved = save_task_log({{"id", fmt::format("t-{}", n)}, {"n", n}});
    ASSERT_TRUE(saved) << saved.error();
    expected.insert(n);
    while (expected.size() > 1000) expected.erase(expected.begin());
    if (n % 250 == 0 || n >= 1495) { ASSERT_EQ(record_numbers(logs), expected) << "after save " << n; }
  }
  const auto left = folder_files(logs);
  for (const auto& [name, text] : others) EXPECT_EQ(left.at(name), text) << name;
  EXPECT_EQ(left.size(), 1000 + others.size());
}

// Past the size bound the oldest go until the rest fit; a record larger than the bound alone stays.
TEST(TaskLog, OnlyAsManyAsFitTheSizeBound) {
  velora_testing::TempHome home;
  const fs::path logs = home.data_root() / "logs";
  fs::create_directories(logs);
  const velora_lib::task_logs::Limits limits{.files = 1000, .bytes = 50 * 1024};
  const auto record = [](int n, std::size_t size) {
    std::string text = nlohmann::json{{"n", n}, {"pad", ""}}.dump();
    text.insert(text.size() - 2, std::string(size - text.size(), 'p'));
    return text;
  };
  for (int n = 0; n < 12; ++n) {
    auto saved = velora_lib::task_logs::save(logs, fmt::format("20250101-0000{:02}-t.json", n), record(n, 10 * 1024), limits);
    ASSERT_TRUE(saved) << saved.error();
  }
  EXPECT_EQ(record_numbers(logs), (std::set<int>{7, 8, 9, 10, 11}));
  ASSERT_TRUE(velora_lib::task_logs::save(logs, "20250101-000100-big.json", record(99, 80 * 1024), limits));
  EXPECT_EQ(record_numbers(logs), std::set<int>{99});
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
