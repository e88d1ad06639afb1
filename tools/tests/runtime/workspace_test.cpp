#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/workspace.hpp"

using namespace velora_tools::workspace;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WorkspaceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(home.path());
    fs::create_directories(root / "work" / "docs");
    fs::create_directories(root / "outside");
    std::ofstream(root / "work" / "a.txt") << "a";
  }
  std::string p(const fs::path& rel) const { return (root / rel).string(); }
  velora_testing::TempHome home;
  fs::path root;
};

TEST_F(WorkspaceGuard, AllowedFolderLines) {
  const std::string work = p("work");
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", p("work/a.txt")}}, work + "\r\n"));
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", p("work/a.txt")}}, p("missing") + "\n" + work));

  auto trailing_blank = confine_args_to_workspace(json::object(), work + " ");
  ASSERT_FALSE(trailing_blank);
  EXPECT_EQ(trailing_blank.error(), "Рабочая папка недоступна: " + work +
                                        " : No such file or directory. Действие требует подтверждения пользователя.");

  auto root_line = confine_args_to_workspace(json{{"expression", "1+1"}}, "/");
  ASSERT_FALSE(root_line);
  EXPECT_EQ(root_line.error(),
            "Рабочая папка недоступна: / ведёт в корень диска. Действие требует подтверждения пользователя.");

  for (const char* empty : {"", "\n\r\n"}) {
    auto r = confine_args_to_workspace(json::object(), empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Рабочая папка недоступна: корень не передан. Действие требует подтверждения пользователя.");
  }
  // A tool without path arguments passes when one folder resolves.
  EXPECT_TRUE(confine_args_to_workspace(json{{"expression", "2*2"}}, work));
}

TEST_F(WorkspaceGuard, PathArgumentsAreResolvedAndHeldAgainstTheFolders) {
  const std::string work = p("work");
  // A new file in a new subfolder: the missing tail stays.
  EXPECT_TRUE(confine_args_to_workspace(json{{"output", p("work/new/sub/x.txt")}}, work));
  // ".." in the existing part is resolved by the file system.
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", p("work/docs/../a.txt")}}, work));

  auto dotdot_missing = confine_args_to_workspace(json{{"path", p("work/new/../x.txt")}}, work);
  ASSERT_FALSE(dotdot_missing);
  EXPECT_EQ(dotdot_missing.error(), "Не удалось разрешить путь " + p("work/new/../x.txt"));

  auto relative = confine_args_to_workspace(json{{"path", "docs/a.txt"}}, work);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Ожидался абсолютный путь, получен docs/a.txt");

  auto outside = confine_args_to_workspace(json{{"paths", json::array({p("work/a.txt"), p("outside/b")})}}, work);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Путь " + p("outside/b") +
                                 " указывает за пределы папок, где можно действовать без вопроса (" + work +
                                 "; настоящий путь — " + p("outside/b") +
                                 "). Действие требует подтверждения пользователя.");

  // /a/bc is not inside /a/b.
  fs::create_directories(root / "workshop");
  EXPECT_FALSE(confine_args_to_workspace(json{{"to", p("workshop/x")}}, work));
  // A folder contains itself.
  EXPECT_TRUE(confine_args_to_workspace(json{{"cwd", work}}, work));

  // Every examined key, and the ones that are not examined.
  for (const char* key : {"path", "from", "to", "destination", "output", "cwd"}) {
    EXPECT_FALSE(confine_args_to_workspace(json{{key, p("outside")}}, work)) << key;
  }
  EXPECT_FALSE(confine_args_to_workspace(json{{"attachments", json::array({p("outside")})}}, work));
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", 5}, {"paths", json::array({1, 2})}, {"file", p("outside")}}, work));
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", json{{"nested", p("outside")}}}}, work));
  EXPECT_TRUE(confine_args_to_workspace(json::array({p("outside")}), work));
}

// The keys come from the one description the page's gate reads too: a Markdown "source" at the top
// or inside an operation is a path of the call whatever the tool, and so is every other listed key.
TEST_F(WorkspaceGuard, EveryDescribedPathArgumentIsConfinedTheSourceIncluded) {
  const std::string work = p("work"), outside = p("outside/secret.md"), inside = p("work/a.txt");
  const PathArguments& described = path_arguments();
  EXPECT_NE(std::find(described.keys.begin(), described.keys.end(), "source"), described.keys.end());
  const auto operations = std::find_if(described.items.begin(), described.items.end(),
                                       [](const auto& item) { return item.first == "operations"; });
  ASSERT_NE(operations, described.items.end());
  EXPECT_NE(std::find(operations->second.begin(), operations->second.end(), "source"), operations->second.end());
  for (const auto& key : described.keys) {
    EXPECT_FALSE(confine_args_to_workspace(json{{key, outside}}, work)) << key;
    EXPECT_TRUE(confine_args_to_workspace(json{{key, inside}}, work)) << key;
  }
  for (const auto& key : described.lists) {
    EXPECT_FALSE(confine_args_to_workspace(json{{key, json::array({inside, outside})}}, work)) << key;
    EXPECT_TRUE(confine_args_to_workspace(json{{key, json::array({inside})}}, work)) << key;
  }
  for (const auto& [list, keys] : described.items) {
    for (const auto& key : keys) {
      const json refused = {{list, json::array({json{{"op", "x"}}, json{{key, outside}}})}};
      auto r = confine_args_to_workspace(refused, work);
      ASSERT_FALSE(r) << list << "." << key;
      EXPECT_NE(r.error().find(outside), std::string::npos) << r.error();
      EXPECT_TRUE(confine_args_to_workspace(json{{list, json::array({json{{key, inside}}})}}, work)) << list << "." << key;
    }
  }
  // An operation's other texts are no paths.
  EXPECT_TRUE(confine_args_to_workspace(json{{"operations", json::array({json{{"text", outside}}})}}, work));
}

TEST_F(WorkspaceGuard, SymlinkInsideThatPointsOutsideIsRefusedWithItsTarget) {
  fs::create_directory_symlink(root / "outside", root / "work" / "link");
  auto r = confine_args_to_workspace(json{{"path", p("work/link/secret.txt")}}, p("work"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("настоящий путь — " + p("outside/secret.txt") + ")"), std::string::npos) << r.error();
  // A guard line that is itself a link counts as its target.
  fs::create_directory_symlink(root / "work", root / "worklink");
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", p("work/a.txt")}}, p("worklink")));
}

// A working folder whose name is not UTF-8, given in the shown form the listing names it by, beside a
// folder literally named with that escape's text: the line holds the folder its form stands for.
TEST_F(WorkspaceGuard, GuardLinesInTheShownFormHoldTheFolderTheyName) {
  fs::create_directories(root / "work\xC0");
  fs::create_directories(root / "work\\xC0");
  std::ofstream(root / "work\xC0" / "in.txt") << "byte";
  std::ofstream(root / "work\\xC0" / "in.txt") << "text";
  const std::string byte_line = p("work") + "\\xC0", literal_line = p("work") + "\\x5CxC0";
  const std::string in_byte = byte_line + "/in.txt", in_literal = literal_line + "/in.txt";
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", in_byte}}, byte_line));
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", in_literal}}, literal_line));
  auto held = allowed_folders(byte_line);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, std::vector<fs::path>{root / "work\xC0"});
  // Each folder's line refuses the other folder's file, and names both in the shown form.
  auto refused = confine_args_to_workspace(json{{"path", in_literal}}, byte_line);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Путь " + in_literal + " указывает за пределы папок, где можно действовать без вопроса (" +
                                 byte_line + "; настоящий путь — " + in_literal +
                                 "). Действие требует подтверждения пользователя.");
  EXPECT_FALSE(confine_args_to_workspace(json{{"path", in_byte}}, literal_line));
  // An ordinary guard still reads inside and refuses outside.
  EXPECT_TRUE(confine_args_to_workspace(json{{"path", p("work/a.txt")}}, p("work")));
  EXPECT_FALSE(confine_args_to_workspace(json{{"path", in_byte}}, p("work")));
}

TEST(ResolveRealPath, KeepsMissingTail) {
  velora_testing::TempHome home;
  auto real = fs::canonical(home.path());
  auto r = resolve_real_path((home.path() / "x" / "y.txt").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, real / "x" / "y.txt");
  EXPECT_EQ(resolve_real_path("/").value(), fs::path("/"));
}

}  // namespace
