// find_duplicates over real trees: equal files under other names, equal sizes with other bytes,
// hard links, empty files, machine folders, links, name mode and the order of the groups.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/fileops.hpp"

namespace {

namespace fs = std::filesystem;
using filetools_test::FileToolsTest;
using json = nlohmann::json;
using velora_tools::fileops::find_duplicates;

std::set<std::string> names_of(const json& group, const fs::path& root) {
  std::set<std::string> out;
  for (const auto& f : group["files"]) out.insert(fs::path(f["path"].get<std::string>()).lexically_relative(root).string());
  return out;
}

class FindDuplicatesTest : public FileToolsTest {};

TEST_F(FindDuplicatesTest, ContentGroupsLargestWasteFirst) {
  const std::string big(1000, 'k'), big_other(1000, 'q');
  make("t/a.bin", big);
  make("t/sub/copy of a.bin", big);
  make("t/sub/same size.bin", big_other);  // equal size, other bytes
  for (int i = 0; i < 5; ++i) make("t/small" + std::to_string(i) + ".txt", std::string(100, 's'));
  make("t/empty1", "");
  make("t/empty2", "");
  fs::create_hard_link(at("t/a.bin"), at("t/hard.bin"));
  // Large files alike in their first block but not after it.
  std::string large(200'000, 'L'), large2 = large;
  large2.back() = 'M';
  make("t/large1", large);
  make("t/large2", large2);
  make("t/node_modules/hidden.bin", big);
  fs::create_symlink(at("t/a.bin"), at("t/link.bin"));

  auto r = find_duplicates({{"path", at("t").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["by"], "content");
  EXPECT_EQ((*r)["truncated"], false);
  ASSERT_EQ((*r)["duplicate_groups"], 2);
  const auto& groups = (*r)["groups"];
  // 1000 × 2 wasted before 100 × 4.
  EXPECT_EQ(groups[0]["size"], 1000);
  EXPECT_EQ(groups[0]["count"], 3);
  EXPECT_EQ(names_of(groups[0], at("t")), (std::set<std::string>{"a.bin", "sub/copy of a.bin", "hard.bin"}));
  EXPECT_EQ(groups[1]["count"], 5);
  EXPECT_EQ((*r)["duplicate_files"], 6);
  EXPECT_EQ((*r)["wasted_bytes"], 2000 + 400);
  EXPECT_EQ((*r)["scanned"], 11);
  EXPECT_TRUE(groups[0]["files"][0]["modified"].is_string());

  // Empty files count only with min_size 0: one more group, no waste.
  r = find_duplicates({{"path", at("t").string()}, {"min_size", 0}, {"recursive", false}});
  ASSERT_TRUE(r);
  bool empty_group = false;
  for (const auto& g : (*r)["groups"])
    if (g["size"] == 0) empty_group = names_of(g, at("t")) == std::set<std::string>{"empty1", "empty2"};
  EXPECT_TRUE(empty_group);
  EXPECT_EQ((*r)["wasted_bytes"], 1000 + 400);  // no subfolder: copy of a.bin not seen

  // A fractional or negative min_size counts as missing.
  EXPECT_EQ((*find_duplicates({{"path", at("t").string()}, {"min_size", -3}}))["duplicate_groups"], 2);
  EXPECT_EQ((*find_duplicates({{"path", at("t").string()}, {"min_size", 10.5}}))["duplicate_groups"], 2);
}

TEST_F(FindDuplicatesTest, NameModeAndArguments) {
  make("n/Report.PDF", "short");
  make("n/x/report.pdf", "a longer body");
  make("n/other.txt", "short");
  auto r = find_duplicates({{"path", at("n").string()}, {"by", "name"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["duplicate_groups"], 1);
  EXPECT_EQ((*r)["groups"][0]["size"], 13);
  EXPECT_EQ((*r)["wasted_bytes"], 13);

  EXPECT_EQ(find_duplicates({{"path", at("n").string()}, {"by", "Content"}}).error(),
            "by — content (по содержимому) или name (по имени)");
  EXPECT_TRUE(find_duplicates({{"path", at("n").string()}, {"by", 5}}));
  EXPECT_EQ(find_duplicates({{"path", at("none").string()}}).error(), "Каталог не найден: " + at("none").string());
  fs::create_directories(at("empty"));
  r = find_duplicates({{"path", at("empty").string()}});
  EXPECT_EQ(*r, (json{{"by", "content"}, {"duplicate_files", 0}, {"duplicate_groups", 0}, {"groups", json::array()},
                      {"groups_listed", 0}, {"root", at("empty").string()}, {"scanned", 0}, {"truncated", false},
                      {"wasted_bytes", 0}}));
}

TEST_F(FindDuplicatesTest, UnreadableFileIsDroppedAndSaysTruncated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  make("u/a", "same");
  make("u/b", "same");
  make("u/c", "same");
  fs::permissions(at("u/c"), fs::perms::none);
  auto r = find_duplicates({{"path", at("u").string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["groups"][0]["count"], 2);
}

}  // namespace
