#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/flavor.hpp"
#include "velora_tools/guarded.hpp"
#include "velora_tools/video_project.hpp"

using namespace velora_tools;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(ArgumentReaders, MessagesDescribeWhatArrived) {
  const json args = {{"blank", "   "}, {"n", 5},           {"f", 2.5},          {"s", "5"},
                     {"t", true},      {"z", nullptr},     {"arr", {1, 2, 3}},
                     {"obj", {{"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}}}};
  struct {
    const char* name;
    const char* shape;
  } cases[] = {{"missing", "ничего"}, {"blank", "пустая строка"},  {"n", "число 5"},
               {"f", "число 2.5"},    {"t", "логическое true"},   {"z", "null"},
               {"arr", "массив из 3 элементов"}, {"obj", "объект с ключами {a, b, c, d}"}};
  for (const auto& c : cases) {
    auto r = args::string_arg(args, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), std::string("Нужен строковый аргумент ") + c.name + ", пришло: " + c.shape);
  }
  EXPECT_EQ(args::number_arg(args, "s").error(), "Нужен числовой аргумент s, пришло: строка");
  EXPECT_EQ(args::number_arg(args, "n").value(), 5.0);
  EXPECT_EQ(args::number_arg(json::array(), "n").error(), "Нужен числовой аргумент n, пришло: ничего");
  EXPECT_EQ(args::string_arg(json{{"path", " a "}}, "path").value(), " a ");
  EXPECT_EQ(args::optional_number(args, "f"), 2.5);
  EXPECT_FALSE(args::optional_number(args, "s"));
  EXPECT_FALSE(args::optional_number(json("x"), "f"));
}

TEST(CopyPathFor, TakesTheFirstFreeMarkedName) {
  velora_testing::TempHome home;
  auto dir = home.path();
  EXPECT_EQ(args::copy_path_for(dir / "notes"), dir / "notes (ВЕЛОРА)");
  EXPECT_EQ(args::copy_path_for(dir / "a.tar.gz"), dir / "a.tar (ВЕЛОРА).gz");
  std::ofstream(dir / "report (ВЕЛОРА).xlsx") << "x";
  EXPECT_EQ(args::copy_path_for(dir / "report.xlsx"), dir / "report (ВЕЛОРА 2).xlsx");
  EXPECT_EQ(args::copy_path_for(dir / "report (ВЕЛОРА 2).xlsx"), dir / "report (ВЕЛОРА 3).xlsx");
  EXPECT_EQ(args::copy_path_for(dir / "report (ВЕЛОРА).xlsx"), dir / "report (ВЕЛОРА 2).xlsx");
  EXPECT_EQ(args::copy_path_for(dir / "r (ВЕЛОРА +4).txt"), dir / "r (ВЕЛОРА 5).txt");
  EXPECT_EQ(args::copy_path_for(dir / "r (ВЕЛОРА x).txt"), dir / "r (ВЕЛОРА x) (ВЕЛОРА).txt");
  for (int n = 1; n <= 99; ++n) {
    std::ofstream(dir / (n == 1 ? std::string("full (ВЕЛОРА).txt") : "full (ВЕЛОРА " + std::to_string(n) + ").txt"));
  }
  auto stamped = args::copy_path_for(dir / "full.txt").filename().string();
  EXPECT_TRUE(stamped.starts_with("full (ВЕЛОРА 1")) << stamped;
  EXPECT_GT(stamped.size(), std::string("full (ВЕЛОРА 100).txt").size());
}

TEST(AbsoluteAndParents, JoinsAndCreates) {
  velora_testing::TempHome home;
  EXPECT_EQ(args::absolute("/x/../y").value(), fs::path("/x/../y"));
  EXPECT_EQ(args::absolute("rel/x").value(), fs::current_path() / "rel/x");
  auto target = home.path() / "a" / "b" / "c.txt";
  ASSERT_TRUE(args::ensure_parent(target));
  EXPECT_TRUE(fs::is_directory(home.path() / "a" / "b"));
  EXPECT_TRUE(args::ensure_parent("c.txt"));
  std::ofstream(home.path() / "file") << "x";
  EXPECT_FALSE(args::ensure_parent(home.path() / "file" / "sub" / "x"));
}

// A name that is not UTF-8 is shown escaped and read back to its own bytes; an ordinary name is
// shown as it is; a backslash that would read as an escape is escaped itself, so no two names
// share a shown form.
TEST(ShownPaths, EscapeWhatIsNotUtf8AndReadItBack) {
  struct Case {
    std::string native, shown;
  };
  const std::vector<Case> cases = {
      {"/d/отчёт.txt", "/d/отчёт.txt"},
      {"/d/a\\b\\xZZ.txt", "/d/a\\b\\xZZ.txt"},
      {"/d/\xFF\xFE" "отчёт" "\xA0.txt", "/d/\\xFF\\xFEотчёт\\xA0.txt"},
      {"/d/\\xFF.txt", "/d/\\x5CxFF.txt"},
      {"/d/\\x5C.txt", "/d/\\x5Cx5C.txt"},
      {"/\xD0/\xC3\x28", "/\\xD0/\\xC3("},
      {"/d/\\\xFF", "/d/\\\\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(args::shown_path(c.native), c.shown);
    EXPECT_EQ(args::path_needs_escape(c.native), c.native != c.shown);
    EXPECT_EQ(args::unescape_path(c.shown), c.native);
    EXPECT_EQ(args::absolute(c.shown).value(), fs::path(c.native));
  }
  // Escapes of ASCII bytes other than the backslash are taken as written.
  EXPECT_EQ(args::unescape_path("/d/\\x41\\x2F"), "/d/\\x41\\x2F");
}

TEST(DataRoot, NamesAndCreation) {
  velora_testing::TempHome home;
  for (const char* bad : {"../x", "a/b", "", "..", ".", "имя"}) EXPECT_FALSE(app_data_file(bad)) << bad;
  auto id = app_data_file("device-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, home.path() / ".velora" / "device-id");
  EXPECT_TRUE(fs::is_directory(home.path() / ".velora"));
  EXPECT_FALSE(fs::exists(*id));
  auto logs = app_subdir("logs");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(fs::is_directory(*logs));
}

TEST(DataRoot, UnusableHomeGivesNothing) {
  velora_testing::TempHome home;
  std::ofstream(home.path() / "plain") << "x";
  ::setenv("HOME", (home.path() / "plain").c_str(), 1);
  EXPECT_FALSE(app_data_file("device-id"));
  EXPECT_FALSE(app_subdir("logs"));
}

TEST(VideoProject, LooksUpToSixFoldersAbove) {
  velora_testing::TempHome home;
  auto project = home.path() / "proj";
  fs::create_directories(project / "1/2/3/4/5/6/7");
  std::ofstream(project / "velora-video.json") << "{}";
  EXPECT_TRUE(video_project::is_inside_project(project / "1/2/clip.mp4"));
  EXPECT_TRUE(video_project::is_inside_project(project / "1/2/3/4/5/clip.mp4"));
  EXPECT_FALSE(video_project::is_inside_project(project / "1/2/3/4/5/6/clip.mp4"));
  EXPECT_FALSE(video_project::is_inside_project(project));  // its own folder is not examined
  EXPECT_TRUE(video_project::is_inside_project(project / "clip.mp4"));
}

TEST(Guarded, TurnsThrownFailuresIntoText) {
  auto fails = guarded([]() -> int { throw std::runtime_error("повреждённая таблица 7"); });
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error(), "повреждённая таблица 7");
  auto odd = guarded([]() -> int { throw 42; });
  EXPECT_EQ(odd.error(), "внутренняя ошибка");
  auto own = guarded([]() -> std::expected<int, std::string> { return std::unexpected("своя ошибка"); });
  EXPECT_EQ(own.error(), "своя ошибка");
  auto fine = guarded([] { return 3; });
  EXPECT_EQ(fine.value(), 3);
  auto nothing = guarded([] {});
  EXPECT_TRUE(nothing);
  EXPECT_EQ(flavor::current(), 0);
  EXPECT_FALSE(flavor::is_stand());
}

TEST(AtomicFile, ReplacesWholeAndKeepsMode) {
  velora_testing::TempHome home;
  // A folder of its own: the writer's ledger of writes in flight lives in the data root under HOME.
  fs::create_directories(home.path() / "work");
  auto f = home.path() / "work" / "state.json";
  ASSERT_TRUE(write_file_atomic(f, "one"));
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(f, "two", false));
  std::ifstream in(f);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home.path() / "work")) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary sibling left behind
  auto missing = write_file_atomic(home.path() / "no" / "x", "y");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
