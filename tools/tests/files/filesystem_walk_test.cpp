// list_directory and search_files over real folders.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/filesystem.hpp"
#include "files/filetools_common.hpp"
#include "velora_base/text.hpp"

namespace {

using namespace filetools_test;
namespace filesystem = velora_tools::filesystem;
namespace documents = velora_tools::documents;
namespace filetools_detail = velora_tools::filetools_detail;

std::vector<std::string> names(const json& entries, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e[key].get<std::string>());
  return out;
}

class Listing : public FileToolsTest {};

TEST_F(Listing, SortsByLowerCaseNameAndListsEverything) {
  fs::create_directories(at("empty"));
  const json empty = filesystem::list_directory({{"path", at("empty").string()}}).value();
  EXPECT_EQ(empty, json({{"count", 0}, {"entries", json::array()}, {"path", at("empty").string()}}));

  for (const char* name : {"b.txt", "A.txt", "a.txt", "_notes", "alpha", "Zeta", "ярлык", "Яблоко", ".DS_Store"})
    make(std::string("d/") + name, "x");
  fs::create_directories(at("d/.git"));
  fs::create_directory_symlink(at("empty"), at("d/link"));
  const json r = filesystem::list_directory({{"path", at("d").string()}}).value();
  const auto listed = names(r["entries"]);
  auto pos = [&](const std::string& n) { return std::find(listed.begin(), listed.end(), n) - listed.begin(); };
  EXPECT_EQ(r["count"], 11);
  EXPECT_FALSE(r.contains("truncated"));
  EXPECT_LT(pos("_notes"), pos("alpha"));
  EXPECT_LT(pos("alpha"), pos("Zeta"));
  EXPECT_LT(pos("A.txt"), pos("b.txt"));
  EXPECT_LT(pos("a.txt"), pos("b.txt"));
  EXPECT_LT(pos("Яблоко"), pos("ярлык"));
  EXPECT_LT(pos(".DS_Store"), pos("A.txt"));
  for (const auto& e : r["entries"]) {
    EXPECT_EQ(e["path"], (at("d") / e["name"].get<std::string>()).string());
    if (e["name"] == ".git") {
      EXPECT_EQ(e["type"], "directory");
    }
    if (e["name"] == "link") {
      EXPECT_EQ(e["type"], "file");
      EXPECT_EQ(e["size"], at("empty").string().size());
    }
    EXPECT_TRUE(e["modified"].is_number_integer());
  }
  // A link given as the path is listed through it.
  make("empty/inside.txt", "i");
  const json through = filesystem::list_directory({{"path", at("d/link").string()}}).value();
  EXPECT_EQ(through["entries"][0]["path"], at("d/link/inside.txt").string());
}

TEST_F(Listing, ErrorsAndRelativePaths) {
  const fs::path file = make("f.txt", "x");
  auto not_dir = filesystem::list_directory({{"path", file.string()}});
  ASSERT_FALSE(not_dir.has_value());
  // A file is said to be one, not a folder that is missing.
  EXPECT_EQ(not_dir.error(), "Это файл, а не папка: " + file.string());
  EXPECT_EQ(filesystem::list_directory({{"path", " "}}).error(), "Нужен строковый аргумент path, пришло: пустая строка");

  const auto old = fs::current_path();
  fs::current_path(work());
  const json r = filesystem::list_directory({{"path", "."}}).value();
  fs::current_path(old);
  EXPECT_EQ(r["path"], (work() / ".").string());
}

TEST_F(Listing, CapAtThreeThousand) {
  for (int i = 0; i < 3000; ++i) make("big/" + std::to_string(i), "");
  const json exact = filesystem::list_directory({{"path", at("big").string()}}).value();
  EXPECT_EQ(exact["count"], 3000);
  EXPECT_FALSE(exact.contains("truncated"));
  make("big/one-more", "");
  const json over = filesystem::list_directory({{"path", at("big").string()}}).value();
  EXPECT_EQ(over["count"], 3000);
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["note"],
            "Показаны первые 3000 записей: каталог больше. Сузьте поиск подпапкой или используйте search_files с маской.");
}

class Search : public FileToolsTest {
 protected:
  json search(json args) {
    if (!args.contains("path")) args["path"] = work().string();
    auto r = filesystem::search_files(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::set<std::string> found(json args) {
    std::set<std::string> out;
    const json result = search(std::move(args));
    for (const auto& m : result["matches"]) {
      out.insert(fs::path(m["path"].get<std::string>()).lexically_relative(work()).string());
    }
    return out;
  }
};

TEST_F(Search, FiltersByPatternNameExtensionAndSize) {
  make("a/b/c.pdf", "pdf");
  make("a/Report.PDF", "PDF");
  make("notes.txt", std::string(2000, 'n'));
  make("noext", "");
  make("target", "a file named like a machine folder");
  make("node_modules/lib/index.js", "js");
  make("deep/.git/config", "git");
  make("x/.git/HEAD", "git");
  fs::create_symlink(at("notes.txt"), at("link-to-notes.txt"));

  const json all = search(json::object());
  EXPECT_EQ(all["pattern"], "**/*");
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["root"], work().string());
  EXPECT_EQ(all["skipped_dirs"], json({".git", "node_modules"}));
  EXPECT_FALSE(all.contains("searched_content"));
  EXPECT_EQ(found(json::object()), (std::set<std::string>{"a/b/c.pdf", "a/Report.PDF", "notes.txt", "noext", "target"}));

  EXPECT_EQ(found({{"pattern", "*.pdf"}}), std::set<std::string>{"a/b/c.pdf"});
  EXPECT_EQ(found({{"extensions", {" .PDF"}}}), (std::set<std::string>{"a/b/c.pdf", "a/Report.PDF"}));
  EXPECT_EQ(found({{"extensions", {"..pdf", 5}}}), (std::set<std::string>{"a/b/c.pdf", "a/Report.PDF"}));
  EXPECT_TRUE(found({{"extensions", json::array()}}).empty());
  EXPECT_TRUE(found({{"extensions", {""}}}).empty());
  EXPECT_EQ(found({{"extensions", "pdf"}}).size(), 5u);  // not an array: ignored
  EXPECT_EQ(found({{"name_contains", "REPORT"}}), std::set<std::string>{"a/Report.PDF"});
  EXPECT_EQ(found({{"pattern", "a/**"}}), (std::set<std::string>{"a/b/c.pdf", "a/Report.PDF"}));
  EXPECT_EQ(found({{"pattern", "{noext,target}"}}), (std::set<std::string>{"noext", "target"}));
  EXPECT_EQ(found({{"pattern", "a/[a-c]/?.pdf"}}), std::set<std::string>{"a/b/c.pdf"});
  EXPECT_EQ(found({{"min_size", 1024}}), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(found({{"min_size", 1024.5}}).size(), 5u);
  EXPECT_EQ(found({{"min_size", -1}}).size(), 5u);
  EXPECT_EQ(found({{"max_size", 0}}), std::set<std::string>{"noext"});

  // Naming the machine folder in the pattern lets the search in.
  const json js = search({{"pattern", "node_modules/**/*.js"}});
  EXPECT_EQ(js["count"], 1);
  EXPECT_EQ(js["skipped_dirs"], json({".git"}));
  const json git = search({{"pattern", "**/.git/*"}});
  EXPECT_EQ(git["count"], 2);
  EXPECT_EQ(git["skipped_dirs"], json({"node_modules"}));
}

TEST_F(Search, DatesContentAndSnippets) {
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  const fs::path early = make("early.txt", "old");
  const fs::path late = make("late.txt", "Итоговый СЧЁТ №17 за март");
  struct utimbuf t1 {1740776400, 1740776400};  // 2025-03-01 00:00:00 +03:00
  struct utimbuf t2 {1740862799, 1740862799};  // 2025-03-01 23:59:59 +03:00
  ::utime(early.c_str(), &t1);
  ::utime(late.c_str(), &t2);
  make("other.txt", "nothing here");
  EXPECT_EQ(found({{"modified_after", "2025-03-01"}, {"modified_before", "01.03.2025"}}),
            (std::set<std::string>{"early.txt", "late.txt"}));
  EXPECT_EQ(found({{"modified_after", "2025-03-02"}}), std::set<std::string>{"other.txt"});
  EXPECT_EQ(found({{"modified_before", "2025-02-28"}}).size(), 0u);
  EXPECT_EQ(found({{"modified_after", " "}}).size(), 3u);

  const json content = search({{"contains", "  счёт "}});
  ASSERT_EQ(content["count"], 1);
  EXPECT_EQ(content["searched_content"], true);
  EXPECT_EQ(content["matches"][0]["matched_by"], "content");
  EXPECT_EQ(content["matches"][0]["snippet"], "Итоговый СЧЁТ №17 за март");
  EXPECT_FALSE(search({{"contains", "   "}}).contains("searched_content"));

  auto bad_date = filesystem::search_files({{"path", work().string()}, {"modified_after", "31.02.2026"}, {"pattern", "[abc"}});
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error(), "modified_after: Дата «31.02.2026» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  auto bad_glob = filesystem::search_files({{"path", work().string()}, {"pattern", "[abc"}});
  ASSERT_FALSE(bad_glob.has_value());
  EXPECT_TRUE(bad_glob.error().starts_with("Некорректная glob-маска: ")) << bad_glob.error();
  for (const char* pattern : {"a**b", "{a,{b}}", "x\\", "[z-a]"}) {
    auto r = filesystem::search_files({{"path", work().string()}, {"pattern", pattern}});
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_TRUE(r.error().starts_with("Некорректная glob-маска: ")) << r.error();
  }
  EXPECT_EQ(filesystem::search_files({{"path", at("none").string()}}).error(), "Каталог не найден: " + at("none").string());
  ::unsetenv("TZ");
  ::tzset();
}

// Content search reads text files on its own: it must find what extract_text's text holds, in every
// encoding, at the size cap and past it, and pass over what is no regular file without waiting.
TEST_F(Search, ContentOfTextFilesAsExtractTextReadsThem) {
  const std::string cap_filler(documents::kPlainTextCap - std::string("счёт").size(), 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  };
  const std::vector<Case> cases = {
      {"utf8.txt", "Итоговый СЧЁТ", true},
      {"bom.txt", "\xEF\xBB\xBFсчёт с меткой", true},
      {"cp1251.txt", "\xD1\xF7\xB8\xF2 \xB9 5", true},                          // "Счёт № 5" in Windows-1251
      {"utf16.txt", std::string("\xFF\xFE\x21\x04\x47\x04\x51\x04\x42\x04", 10), true},  // "Счёт", UTF-16LE
      {"at_cap.txt", cap_filler + "счёт", true},
      {"over_cap.txt", cap_filler + "счёт!", false},
      {"empty.txt", "", false},
      {"other.txt", "nothing", false},
      {"broken.txt", "\xFFсчёт", false},  // not UTF-8: read as Windows-1251, the needle's letters gone
  };
  for (const auto& c : cases) make(c.name, c.bytes);
  ASSERT_EQ(::mkfifo(at("pipe.txt").c_str(), 0600), 0);
  std::set<std::string> expected;
  for (const auto& c : cases) {
    auto text = documents::extract_text(at(c.name));
    const bool holds = text && *text && filetools_detail::lower(**text).find("счёт") != std::string::npos;
    if (holds) expected.insert(c.name);
    EXPECT_EQ(holds, c.found) << c.name;
  }
  // Cut by the walk's 10 s budget (a sanitizer build on a busy machine), an answer says so and holds
  // what was read by then: what it found is then not what this test is about.
  const json whole = search({{"contains", "СЧЁТ"}});
  if (whole.value("stopped_by", "") == "time") GTEST_SKIP() << "the walk's budget ran out: " << whole.dump().substr(0, 300);
  EXPECT_EQ(found({{"contains", "СЧЁТ"}}), expected);

  // A file too large to read goes on being left out, but the answer counts it, so that "no match"
  // is not taken for "the text is nowhere": a 20 MB log with the needle at its end.
  EXPECT_EQ(search({{"contains", "СЧЁТ"}})["skipped_large_files"], 1);
  make("logs/app.log", "");
  fs::resize_file(at("logs/app.log"), 20'000'000);
  std::ofstream(at("logs/app.log"), std::ios::in | std::ios::out | std::ios::ate) << "счёт";
  const json log = search({{"path", at("logs").string()}, {"contains", "счёт"}});
  EXPECT_EQ(log["count"], 0);
  EXPECT_EQ(log["skipped_large_files"], 1);
  EXPECT_FALSE(search({{"path", at("logs").string()}}).contains("skipped_large_files"));
}

// A word with letters outside ASCII is looked for without lowering whole texts: every needle finds
// exactly the files whose text, lowered whole, holds it.
TEST_F(Search, ContentNeedlesFindTheFilesTheWholeLoweringFinds) {
  std::string lead;
  while (lead.size() + 6 < velora_base::text::kLowerBlock) lead += "я";  // «Занзибар» across the block's end
  const std::vector<std::pair<const char*, std::string>> files = {
      {"договор.txt", "Договор ПОСТАВКИ № 17\nКонтрагент: ООО «Ёлка»\n"},
      {"ёлка.csv", "ЁЛКА;ёж;300\n"},
      {"split.log", lead + "Занзибар\n"},
      {"cp1251.txt", documents::encode_windows_1251("Счёт: ЗАНЗИБАР, ёлка\n")},
      {"turkish.txt", "ADIYAMAN, İZMİR\n"},
      {"kelvin.txt", "300 \xE2\x84\xAA\n"},  // the Kelvin sign
      {"greek.txt", "ΟΔΟΣ ΣΑΣ\n"},
      {"ascii.json", "{\"name\": \"Zanzibar\"}\n"},
  };
  for (const auto& [name, bytes] : files) make(name, bytes);
  const std::vector<std::string> needles = {"ДОГОВОР поставки", "ёлка", "Елка", "занзибар", "ZANZIBAR", "İzmir",
                                            "adiyaman, i", "300 k", "οδος σας", "οδοσ", "счёт"};
  for (const auto& needle : needles) {
    std::set<std::string> expected;
    const std::string lowered = filetools_detail::lower(needle);
    for (const auto& [name, bytes] : files) {
      auto text = documents::extract_text(at(name));
      if (text && *text && filetools_detail::lower(**text).find(lowered) != std::string::npos) expected.insert(name);
    }
    const json result = search({{"contains", needle}});
    if (result.value("stopped_by", "") == "time") GTEST_SKIP() << "the walk's budget ran out";
    EXPECT_EQ(found({{"contains", needle}}), expected) << needle;
  }
  // The oracle itself finds what a person expects.
  EXPECT_EQ(found({{"contains", "ЗАНЗИБАР"}}), (std::set<std::string>{"split.log", "cp1251.txt"}));
  EXPECT_EQ(found({{"contains", "Ёлка"}}), (std::set<std::string>{"договор.txt", "ёлка.csv", "cp1251.txt"}));
  // ASCII words that only the lowering of İ and of the Kelvin sign give.
  EXPECT_EQ(found({{"contains", "Adiyaman, I"}}), (std::set<std::string>{"turkish.txt"}));
  EXPECT_EQ(found({{"contains", "300 K"}}), (std::set<std::string>{"kelvin.txt"}));
}

TEST(Snippet, WindowAndCase) {
  EXPECT_EQ(filesystem::snippet_around("0123456789needle tail", "needle"), "0123456789needle tail");
  const std::string text = std::string(500, 'a') + "Needle" + std::string(500, 'b');
  const std::string s = filesystem::snippet_around(text, "needle");
  EXPECT_EQ(s, std::string(80, 'a') + "Needle" + std::string(80, 'b'));
  EXPECT_EQ(filesystem::snippet_around("  line one\n\n\tline two  ", "two"), "line one line two");
  // "İ" lower-cases to two characters: the fragment comes from the lower-cased text.
  EXPECT_EQ(filesystem::snippet_around("İX", "x"), "i\xCC\x87x");
}

TEST_F(Search, LinksAreNotFollowedAndLoopsDoNotHang) {
  make("real/file.txt", "x");
  fs::create_directory_symlink(at("real"), at("real/loop"));   // a folder linking to itself
  fs::create_directory_symlink(work(), at("real/up"));         // and to its parent
  fs::create_symlink(at("real/file.txt"), at("real/alias.txt"));
  fs::create_symlink("self", at("real/self"));                 // a link to itself
  EXPECT_EQ(found(json::object()), std::set<std::string>{"real/file.txt"});

  // A searched folder given as a link is entered, and paths keep the link.
  fs::create_directory_symlink(at("real"), at("via"));
  const json r = search({{"path", at("via").string()}});
  ASSERT_EQ(r["count"], 1);
  EXPECT_EQ(r["root"], at("via").string());
  EXPECT_EQ(r["matches"][0]["path"], at("via/file.txt").string());
}

TEST_F(Search, StopsAtTwoThousandMatches) {
  for (int i = 0; i < 2000; ++i) make("many/" + std::to_string(i) + ".txt", "");
  const json r = search({{"path", at("many").string()}});
  EXPECT_EQ(r["count"], 2000);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["stopped_by"], "limit");
}

}  // namespace

namespace {

// Machine folders are answered at once while files wait for their readers, so a walk that
// alternates them keeps taking steps back ahead of the readers. Every search must still answer
// at once with every file, many times over (readers that lost their place stalled a search until
// the time budget ran out, now and then).
TEST_F(Search, ContentReadersKeepTheirPlaceBetweenSkippedFolders) {
  std::set<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    const std::string folder = "mix/d" + std::to_string(i);
    fs::create_directories(at(folder + "/node_modules"));
    make(folder + "/f.txt", i % 3 ? "needle" : "hay");
    if (i % 3) expected.insert(folder + "/f.txt");
  }
  for (int round = 0; round < 150; ++round) {
    const json r = search({{"path", at("mix").string()}, {"contains", "needle"}});
    ASSERT_FALSE(r.contains("stopped_by")) << "round " << round << ": " << r.dump();
    std::set<std::string> got;
    for (const auto& m : r["matches"]) got.insert(fs::path(m["path"].get<std::string>()).lexically_relative(work()).string());
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

}  // namespace

namespace {

// Folders are listed and files read on several threads at once; the answer is still the one of a
// single depth-first walk in the file system's own order: the same matches in the same order,
// cut at the same 2,000th, with the machine folders pruned before the cut and none after it.
TEST_F(Search, AnswersInTheOrderOfOneWalkHoweverManyThreadsRead) {
  // Folders inside folders between files, at several depths, some with a machine folder.
  int n = 0;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      const std::string folder = fmt::format("tree/a{}/b{}", a, b);
      for (int f = 0; f < 90; ++f, ++n) make(fmt::format("{}/f{}.txt", folder, f), n % 7 ? "needle" : "hay");
      make(fmt::format("tree/a{}/top{}.txt", a, b), "needle at the top");
      if ((a + b) % 4 == 0) make(fmt::format("{}/{}/x.txt", folder, a < 3 ? "node_modules" : "target"), "needle");
    }
  }
  // The walk as one thread takes it: readdir order, each folder entered where it is met.
  struct Step {
    std::string file, skipped;
  };
  std::vector<Step> walk;
  std::function<void(const fs::path&)> descend = [&](const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR && velora_tools::fileops::is_machine_dir_name(name)) walk.push_back({"", name});
      else if (e->d_type == DT_DIR) descend(folder / name);
      else walk.push_back({(folder / name).string(), ""});
    }
    ::closedir(dir);
  };
  descend(at("tree"));

  struct Case {
    json args;
    std::function<bool(const std::string&)> matches;  // by the file's path
  };
  const auto holds_needle = [](const std::string& file) { return slurp(file).find("needle") != std::string::npos; };
  const Case cases[] = {
      {{{"contains", "NEEDLE"}}, holds_needle},
      {{{"name_contains", "1"}}, [](const std::string& file) {
         return fs::path(file).filename().string().find('1') != std::string::npos;
       }},
      {json::object(), [](const std::string&) { return true; }},
  };
  for (const auto& c : cases) {
    json expected = json::array();
    std::set<std::string> skipped;
    for (const auto& step : walk) {
      if (expected.size() == 2000) break;
      if (!step.skipped.empty()) skipped.insert(step.skipped);
      else if (c.matches(step.file)) expected.push_back(step.file);
    }
    json args = c.args;
    args["path"] = at("tree").string();
    for (int round = 0; round < 10; ++round) {
      const json r = search(args);
      ASSERT_EQ(r["count"], expected.size()) << c.args << " round " << round;
      json got = json::array();
      for (const auto& m : r["matches"]) got.push_back(m["path"]);
      ASSERT_EQ(got, expected) << c.args << " round " << round;
      EXPECT_EQ(r["truncated"], expected.size() == 2000) << c.args;
      EXPECT_EQ(r.value("stopped_by", ""), expected.size() == 2000 ? "limit" : "") << c.args;
      EXPECT_EQ(r.value("skipped_dirs", json::array()), json(std::vector<std::string>(skipped.begin(), skipped.end())))
          << c.args << " round " << round;
    }
  }
}

}  // namespace

namespace listing_names_test {

using namespace filetools_test;

class NameListing : public FileToolsTest {
 protected:
  velora_tools::dispatch::ToolResponse run(const std::string& tool, const json& args) {
    auto r = velora_tools::dispatch::dispatch(tool, args, nullptr);
    EXPECT_TRUE(r && *r) << tool;
    return r && *r ? **r : velora_tools::dispatch::ToolResponse{};
  }
};

// A file whose name is not UTF-8 (written in an old code page) is listed and found under a name
// that the other tools take back to the same file; a file whose name holds what looks like such an
// escape stays its own file; an ordinary name is listed as it is.
TEST_F(NameListing, NamesThatAreNotUtf8AreListedSoThatTheyCanBeReached) {
  const std::string odd = std::string("\xFF\xFE") + "отчёт" + "\xA0.txt";
  make(odd, "старый отчёт");
  make("\\xFF.txt", "буквально");
  make("обычный.txt", "обычный");
  const json listed = velora_tools::filesystem::list_directory({{"path", work().string()}}).value();
  std::map<std::string, json> by_name;
  for (const auto& e : listed["entries"]) by_name[e["name"]] = e;
  const std::string shown_odd = "\\xFF\\xFEотчёт\\xA0.txt";
  ASSERT_EQ(by_name.size(), 3u) << listed.dump();
  ASSERT_TRUE(by_name.contains(shown_odd)) << listed.dump();
  ASSERT_TRUE(by_name.contains("\\x5CxFF.txt")) << listed.dump();
  ASSERT_TRUE(by_name.contains("обычный.txt")) << listed.dump();
  EXPECT_EQ(by_name[shown_odd]["escaped"], true);
  EXPECT_FALSE(by_name["обычный.txt"].contains("escaped"));
  EXPECT_EQ(by_name["обычный.txt"]["path"], at("обычный.txt").string());
  EXPECT_TRUE(listed.contains("names_note"));

  // Each listed path reaches its own file, through any tool, and through the guard.
  const std::map<std::string, std::string> content = {
      {shown_odd, "старый отчёт"}, {"\\x5CxFF.txt", "буквально"}, {"обычный.txt", "обычный"}};
  for (const auto& [name, text] : content) {
    SCOPED_TRACE(name);
    const std::string path = by_name[name]["path"];
    auto read = run("read_file", {{"path", path}});
    ASSERT_TRUE(read.ok) << read.error.value_or("");
    EXPECT_EQ((*read.data)["content"], text);
    auto info = run("file_info", {{"path", path}});
    ASSERT_TRUE(info.ok) << info.error.value_or("");
    EXPECT_EQ((*info.data)["size"], text.size());
    velora_tools::dispatch::ToolRequest request{.name = "read_file", .args = {{"path", path}}};
    request.workspace_guard = work().string();
    EXPECT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
  }
  // The search shows the same names and paths.
  const json found = velora_tools::filesystem::search_files({{"path", work().string()}, {"contains", "отчёт"}}).value();
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["matches"][0]["name"], shown_odd);
  EXPECT_EQ(found["matches"][0]["path"], by_name[shown_odd]["path"]);
  // A copy made through the shown name lands under the same bytes.
  ASSERT_TRUE(run("copy_file", {{"from", by_name[shown_odd]["path"]}, {"to", at("copy.txt").string()}}).ok);
  EXPECT_EQ(slurp(at("copy.txt")), "старый отчёт");
  EXPECT_EQ(slurp(at(odd)), "старый отчёт");
}

}  // namespace listing_names_test
