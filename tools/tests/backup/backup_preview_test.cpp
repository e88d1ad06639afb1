// The change preview: the stored version against the current file, and the line diff under it.

#include <random>

#include "backup/backup_detail.hpp"
#include "backup/backup_fixture.hpp"
#include "velora_tools/change_preview.hpp"

using namespace backup_test;
using nlohmann::json;

namespace {

std::string numbered(int count, int changed_a = 0, int changed_b = 0) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += (i == changed_a || i == changed_b) ? "changed " + std::to_string(i) : "line " + std::to_string(i);
    text += "\n";
  }
  return text;
}

std::size_t line_objects(const json& result) {
  std::size_t n = 0;
  for (const auto& h : result.at("hunks")) n += h.at("lines").size();
  return n;
}

json line(const char* t, const std::string& s) { return json{{"s", s}, {"t", t}}; }

}  // namespace

TEST(TextDiff, NewFileOfThreeLines) {
  const json expected = {{"added", 3},
                         {"hunks", json::array({json{{"lines", json::array({line("+", "a"), line("+", "b"), line("+", "c")})},
                                                     {"new_start", 1},
                                                     {"old_start", 1}}})},
                         {"kind", "text"},
                         {"removed", 0},
                         {"truncated", false}};
  EXPECT_EQ(backup::text_diff("", "a\nb\nc").dump(), expected.dump());
}

TEST(TextDiff, LineEndsAreCompared) {
  auto identical = backup::text_diff("x\ny\n", "x\ny\n");
  EXPECT_EQ(identical.dump(), json({{"added", 0}, {"hunks", json::array()}, {"kind", "text"}, {"removed", 0},
                                    {"truncated", false}}).dump());

  auto lost_newline = backup::text_diff("a\nb\n", "a\nb");
  ASSERT_EQ(lost_newline["hunks"].size(), 1u);
  EXPECT_EQ(lost_newline["hunks"][0]["lines"], json::array({line(" ", "a"), line("-", "b"), line("+", "b")}));
  EXPECT_EQ(lost_newline["hunks"][0]["old_start"], 1);

  auto crlf = backup::text_diff("one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree\n");
  EXPECT_EQ(crlf["added"], 3);
  EXPECT_EQ(crlf["removed"], 3);
  EXPECT_EQ(crlf["hunks"][0]["lines"], json::array({line("-", "one"), line("-", "two"), line("-", "three"),
                                                    line("+", "one"), line("+", "two"), line("+", "three")}));

  // A lone "\r" ends a line too.
  auto lone_cr = backup::text_diff("a\rb\r", "a\rc\r");
  EXPECT_EQ(lone_cr["hunks"][0]["lines"], json::array({line(" ", "a"), line("-", "b"), line("+", "c")}));
}

TEST(TextDiff, HunksMergeWithinSixUnchangedLines) {
  auto near = backup::text_diff(numbered(30), numbered(30, 10, 17));
  ASSERT_EQ(near["hunks"].size(), 1u);
  EXPECT_EQ(near["hunks"][0]["old_start"], 7);
  EXPECT_EQ(near["hunks"][0]["new_start"], 7);
  EXPECT_EQ(near["hunks"][0]["lines"].size(), 16u);
  EXPECT_EQ(near["hunks"][0]["lines"][0], line(" ", "line 7"));
  EXPECT_EQ(near["hunks"][0]["lines"][15], line(" ", "line 20"));

  auto apart = backup::text_diff(numbered(30), numbered(30, 10, 18));
  ASSERT_EQ(apart["hunks"].size(), 2u);
  EXPECT_EQ(apart["hunks"][1]["old_start"], 15);
  EXPECT_EQ(apart["added"], 2);
  EXPECT_EQ(apart["removed"], 2);

  // Insertions shift the new side's numbering.
  auto shifted = backup::text_diff(numbered(20), "new 0\nnew 00\n" + numbered(20, 15));
  ASSERT_EQ(shifted["hunks"].size(), 2u);
  EXPECT_EQ(shifted["hunks"][1]["old_start"], 12);
  EXPECT_EQ(shifted["hunks"][1]["new_start"], 14);
}

TEST(TextDiff, BudgetOfLinesAndCharacters) {
  std::string added;
  for (int i = 0; i < 1000; ++i) added += "row " + std::to_string(i) + "\n";
  auto big = backup::text_diff("", added);
  EXPECT_EQ(big["added"], 1000);
  EXPECT_EQ(line_objects(big), 600u);
  EXPECT_EQ(big["truncated"], true);

  // The budget spans hunks: the cut falls inside the second hunk, which is kept partial.
  std::string old_text, new_text;
  for (int i = 0; i < 1200; ++i) {
    old_text += "same " + std::to_string(i) + "\n";
    new_text += (i < 200 || (i >= 600 && i < 900)) ? "other " + std::to_string(i) + "\n" : "same " + std::to_string(i) + "\n";
  }
  auto split = backup::text_diff(old_text, new_text);
  ASSERT_EQ(split["hunks"].size(), 2u);
  EXPECT_EQ(line_objects(split), 600u);
  EXPECT_EQ(split["removed"], 500);
  EXPECT_EQ(split["hunks"][0]["lines"].size(), 403u);
  EXPECT_EQ(split["truncated"], true);

  const std::string long_line(1000, 'x');
  auto wide = backup::text_diff("", long_line + "\r\n");
  EXPECT_EQ(wide["hunks"][0]["lines"][0]["s"], std::string(400, 'x') + "…");
  std::string cyrillic;
  for (int i = 0; i < 401; ++i) cyrillic += "ы";
  auto wide_ru = backup::text_diff("", cyrillic);
  EXPECT_EQ(wide_ru["hunks"][0]["lines"][0]["s"], cyrillic.substr(0, 800) + "…");
}

namespace {

// What is left unmarked on both sides must be one and the same sequence: a common subsequence.
std::size_t checked_common_length(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                  const std::vector<char>& removed, const std::vector<char>& added) {
  std::vector<std::uint32_t> kept_a, kept_b;
  for (std::size_t i = 0; i < a.size(); ++i) if (!removed[i]) kept_a.push_back(a[i]);
  for (std::size_t j = 0; j < b.size(); ++j) if (!added[j]) kept_b.push_back(b[j]);
  EXPECT_EQ(kept_a, kept_b);
  return kept_a.size();
}

std::size_t lcs_length(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
    std::swap(row, prev);
  }
  return prev[b.size()];
}

std::vector<std::uint32_t> random_sequence(std::mt19937& rng, std::size_t n, std::uint32_t alphabet) {
  std::vector<std::uint32_t> v(n);
  for (auto& x : v) x = rng() % alphabet;
  return v;
}

}  // namespace

TEST(LineDiff, ShortestEditScriptOnRandomInputs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto a = random_sequence(rng, rng() % 60, 1 + rng() % 6);
    auto b = random_sequence(rng, rng() % 60, 1 + rng() % 6);
    std::vector<char> removed, added;
    velora_tools::backup::detail::diff_sequences(a, b, removed, added);
    EXPECT_EQ(checked_common_length(a, b, removed, added), lcs_length(a, b)) << "round " << round;
  }
}

TEST(LineDiff, BoundedSearchStillGivesAValidScript) {
  // Long sequences over a tiny alphabet: the cost bounds cut in and the script stays valid.
  std::mt19937 rng(11);
  auto a = random_sequence(rng, 20000, 4);
  auto b = random_sequence(rng, 25000, 4);
  for (std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{50'000}, std::uint64_t{0}}) {
    std::vector<char> removed, added;
    velora_tools::backup::detail::diff_sequences(a, b, removed, added, budget);
    EXPECT_GT(checked_common_length(a, b, removed, added), 0u) << budget;
  }
}

TEST_F(BackupFixture, PreviewWithoutBackupAndOfDeletedFile) {
  EXPECT_EQ(backup::change_preview({{"path", user("none.txt").string()}}).value(), json({{"kind", "missing"}}));

  const fs::path file = make("new.txt", "a\nb\nc\n");
  auto fresh = backup::change_preview({{"path", file.string()}, {"backup_id", "   "}});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["added"], 3);

  auto id = backup::delete_file({{"path", file.string()}});
  ASSERT_TRUE(id);
  auto gone = backup::change_preview({{"path", file.string()}, {"backup_id", id->at("backup_id")}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["added"], 0);
  EXPECT_EQ((*gone)["removed"], 3);
  ASSERT_EQ((*gone)["hunks"].size(), 1u);
  EXPECT_EQ((*gone)["hunks"][0]["lines"][0], line("-", "a"));

  auto unknown = backup::change_preview({{"path", file.string()}, {"backup_id", "20990101-000000-deadbeef-x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Резервная копия 20990101-000000-deadbeef-x не найдена");
}

TEST_F(BackupFixture, PreviewSizeBoundaryBinaryAndFolders) {
  const std::string at_limit(2'097'152, 'a');
  const fs::path file = make("big.txt", at_limit);
  auto id = backup::guard_overwrite(file, "write_file");
  ASSERT_TRUE(id && id->has_value());
  spit(file, at_limit.substr(0, 2'097'151) + "b");
  auto diffed = backup::change_preview({{"path", file.string()}, {"backup_id", **id}});
  ASSERT_TRUE(diffed) << diffed.error();
  EXPECT_EQ((*diffed)["kind"], "text");
  EXPECT_EQ((*diffed)["hunks"][0]["lines"][0]["s"], std::string(400, 'a') + "…");

  spit(file, at_limit + "a");
  auto over = backup::change_preview({{"path", file.string()}, {"backup_id", **id}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->dump(), json({{"kind", "binary"}, {"new_bytes", 2'097'153}, {"old_bytes", 2'097'152}}).dump());
  auto over_alone = backup::change_preview({{"path", file.string()}});
  EXPECT_EQ(over_alone->dump(), json({{"kind", "binary"}, {"new_bytes", 2'097'153}, {"old_bytes", nullptr}}).dump());

  // A text file that became a PNG image.
  const fs::path pic = make("pic.txt", "plain text\n");
  auto text_id = backup::guard_overwrite(pic, "convert_file");
  ASSERT_TRUE(text_id && text_id->has_value());
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  spit(pic, png);
  auto binary = backup::change_preview({{"path", pic.string()}, {"backup_id", **text_id}});
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->dump(), json({{"kind", "binary"}, {"new_bytes", 16}, {"old_bytes", 11}}).dump());

  make("dir/f.txt", "x");
  auto folder_id = backup::delete_file({{"path", user("dir").string()}});
  ASSERT_TRUE(folder_id);
  EXPECT_EQ(backup::change_preview({{"path", user("dir").string()}, {"backup_id", folder_id->at("backup_id")}}).value(),
            json({{"kind", "directory"}}));
  fs::create_directories(user("dir"));
  EXPECT_EQ(backup::change_preview({{"path", user("dir").string()}}).value(), json({{"kind", "directory"}}));

  // A stored file that cannot be read is an error, not an empty side.
  const fs::path odd = make("odd.txt", "x");
  auto odd_id = backup::guard_overwrite(odd, "write_file");
  ASSERT_TRUE(odd_id && odd_id->has_value());
  fs::remove(files() / **odd_id);
  fs::create_directories(files() / **odd_id);
  auto unreadable = backup::change_preview({{"path", odd.string()}, {"backup_id", **odd_id}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Не удалось прочитать " + (files() / **odd_id).string() + ": Is a directory");
}
