// The starter workspace and the demo script, with the texts a user sees.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "velora_lib/demo_script.hpp"
#include "velora_lib/onboarding.hpp"
#include "velora_tools/args.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using velora_testing::spit;

TEST(StarterWorkspace, CreatedWhenMissingAndLeftAlone) {
  velora_testing::TempHome home;
  auto made = velora_lib::onboarding::setup_starter_workspace();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, (home.path() / "velora").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "velora"));
  EXPECT_TRUE(fs::is_empty(home.path() / "velora"));
  spit(home.path() / "velora" / "mine.txt", "kept");
  EXPECT_EQ(velora_lib::onboarding::setup_starter_workspace().value().path, made->path);
  EXPECT_EQ(velora_testing::slurp(home.path() / "velora" / "mine.txt"), "kept");
}

// The path comes in the shown form, which every path command takes back to this very folder: a home
// named outside UTF-8, and one whose name literally holds a byte's escape, beside an ordinary one.
TEST(StarterWorkspace, NamedInTheShownForm) {
  for (const auto& [home_name, shown_name] : std::vector<std::pair<std::string, std::string>>{
           {"юля", "юля"}, {"a\\xE9", "a\\x5CxE9"}, {"a\xE9", "a\\xE9"}, {"plain", "plain"}}) {
    velora_testing::TempHome temp;
    const fs::path home = temp.path() / home_name;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto made = velora_lib::onboarding::setup_starter_workspace();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, (temp.path() / shown_name / "velora").string());
    EXPECT_TRUE(fs::is_directory(velora_tools::args::unescape_path(made->path)));
  }
}

TEST(StarterWorkspace, AFileInTheWayFails) {
  velora_testing::TempHome home;
  spit(home.path() / "velora", "a file");
  auto r = velora_lib::onboarding::setup_starter_workspace();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Не удалось создать рабочую папку " + (home.path() / "velora").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
}

struct ScriptEnv {
  ~ScriptEnv() { ::unsetenv("VELORA_DEMO_SCRIPT_PATH"); }
  void set(const fs::path& p) { ::setenv("VELORA_DEMO_SCRIPT_PATH", p.c_str(), 1); }
};

TEST(DemoScript, SourcesAndTheirTexts) {
  velora_testing::TempHome home;
  ScriptEnv env;
  ::unsetenv("VELORA_DEMO_SCRIPT_PATH");
  EXPECT_EQ(velora_lib::demo_script::demo_script_read().value(), std::nullopt);

  const auto dir = home.path() / "demo";
  spit(dir / "00_TASK.txt", "\n  Сделай отчёт\n  по продажам  \n\n");
  fs::create_directory_symlink(dir, home.path() / "demo-link");
  for (const auto& p : {dir, home.path() / "demo-link"}) {
    env.set(p);
    auto r = velora_lib::demo_script::demo_script_read();
    ASSERT_TRUE(r && *r) << p;
    EXPECT_EQ((*r)->items, std::vector<std::string>{"Сделай отчёт\n  по продажам"});
  }

  const auto json = home.path() / "script.json";
  spit(json, R"({"items":["  first ", "", "   ", "second"], "other": 1})");
  env.set(json);
  auto two = velora_lib::demo_script::demo_script_read();
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(velora_lib::demo_script::to_json(**two), nlohmann::json({{"items", {"first", "second"}}}));

  struct Case {
    std::string file;
    std::string content;
    std::string prefix;
  };
  const std::string blank_dir = (home.path() / "blank").string();
  spit(home.path() / "blank" / "00_TASK.txt", " \n\t ");
  const Case cases[] = {
      {"empty.json", R"({"items":[]})", "В " + (home.path() / "empty.json").string() + " пустой список items"},
      {"blanks.json", R"({"items":[" ", ""]})", "В " + (home.path() / "blanks.json").string() + " пустой список items"},
      {"noitems.json", R"({"tasks":["a"]})", "Плохой JSON в " + (home.path() / "noitems.json").string() + ": "},
      {"number.json", R"({"items":["a", 1]})", "Плохой JSON в " + (home.path() / "number.json").string() + ": "},
      {"trailing.json", R"({"items":["a"]} x)", "Плохой JSON в " + (home.path() / "trailing.json").string() + ": "},
      {"text.json", "not json", "Плохой JSON в " + (home.path() / "text.json").string() + ": "},
  };
  for (const auto& c : cases) {
    spit(home.path() / c.file, c.content);
    env.set(home.path() / c.file);
    auto r = velora_lib::demo_script::demo_script_read();
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  env.set(blank_dir);
  EXPECT_EQ(velora_lib::demo_script::demo_script_read().error(), (home.path() / "blank" / "00_TASK.txt").string() + " пустой");
  env.set(home.path() / "missing.json");
  EXPECT_EQ(velora_lib::demo_script::demo_script_read().error(),
            "Не удалось прочитать " + (home.path() / "missing.json").string() + ": No such file or directory (os error 2)");
  env.set(home.path() / "emptydir");
  fs::create_directories(home.path() / "emptydir");
  EXPECT_EQ(velora_lib::demo_script::demo_script_read().error(),
            "Не удалось прочитать " + (home.path() / "emptydir" / "00_TASK.txt").string() +
                ": No such file or directory (os error 2)");
}

}  // namespace
