// batch_rename: plans by template and by find-and-replace, collisions inside the plan and with
// existing files, and the apply call that plans afresh.
#include <sys/time.h>

#include <ctime>
#include <set>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/fileops.hpp"

namespace {

namespace fs = std::filesystem;
using filetools_test::FileToolsTest;
using filetools_test::slurp;
using json = nlohmann::json;
using velora_tools::fileops::batch_rename;

void set_local_mtime(const fs::path& p, int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ::utimes(p.c_str(), times);
}

std::vector<std::pair<std::string, std::string>> pairs(const json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list)
    out.emplace_back(fs::path(p["from"].get<std::string>()).filename().string(), fs::path(p["to"].get<std::string>()).filename().string());
  return out;
}

class BatchRenameTest : public FileToolsTest {};

TEST_F(BatchRenameTest, TemplatePlansThenApplies) {
  make("p/b.JPG", "b");
  make("p/a.png", "a");
  make("p/skip.txt", "t");
  set_local_mtime(at("p/b.JPG"), 2026, 9, 5);
  set_local_mtime(at("p/a.png"), 2026, 9, 5);
  const json args = {{"path", at("p").string()}, {"template", "{date}_{n:3}"}, {"start", 7},
                     {"extensions", {".JPG", " png "}}};
  auto plan = batch_rename(args);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["applied"], false);
  EXPECT_EQ(pairs((*plan)["planned"]), (std::vector<std::pair<std::string, std::string>>{
                                           {"a.png", "2026-09-05_007.png"}, {"b.JPG", "2026-09-05_008.JPG"}}));
  EXPECT_TRUE(fs::exists(at("p/a.png")));  // a plan changes nothing

  json apply = args;
  apply["apply"] = true;
  auto done = batch_rename(apply);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["planned"], (*plan)["planned"]);
  EXPECT_EQ((*done)["renamed_count"], 2);
  EXPECT_EQ(slurp(at("p/2026-09-05_007.png")), "a");
  EXPECT_TRUE(fs::exists(at("p/skip.txt")));
}

TEST_F(BatchRenameTest, TemplatePlaceholders) {
  struct Case {
    std::string tmpl, file, expected;
  };
  const std::vector<Case> cases = {
      {"IMG_{n:4}.{ext}", "x.jpg", "IMG_0001.jpg"}, {"IMG_{n:4}", "x.jpg", "IMG_0001.jpg"},
      {"{original}", "report.pdf", "report.pdf.pdf"}, {"{name}_{ext:3}", "r.pdf", "r_pdf.pdf"},
      {"{n:0}-{n}-{n:x}-{n:-2}", "f", "1-1-1-1"},     {"{Name}{}{foo}", "f", "{Name}{}{foo}"},
      {"{parent}-{n", "f", "c-{n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(at("c"));
    make("c/" + c.file, "x");
    auto r = batch_rename({{"path", at("c").string()}, {"template", c.tmpl}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["planned"].size(), 1u) << c.tmpl << (*r).dump();
    EXPECT_EQ(pairs((*r)["planned"])[0].second, c.expected) << c.tmpl;
  }
}

TEST_F(BatchRenameTest, CollisionsAreReportedPerItemAndNeverApplied) {
  make("k/a.txt", "a");
  make("k/b.txt", "b");      // existing name for a.txt -> b.txt
  make("k/Photo1.txt", "1");
  make("k/photo1 .txt", "2");  // not touched by the find
  auto r = batch_rename({{"path", at("k").string()}, {"find", "a.txt"}, {"replace", "b.txt"}, {"apply", true}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["skipped"].size(), 1u);
  EXPECT_EQ((*r)["skipped"][0]["reason"], "файл с таким именем уже есть — ничего не перезаписываю");
  EXPECT_EQ(slurp(at("k/a.txt")), "a");
  EXPECT_EQ(slurp(at("k/b.txt")), "b");

  // Both would become doc.txt: the first in processing order is planned, the other reported.
  make("two/a.txt", "x");
  make("two/B.txt", "y");
  r = batch_rename({{"path", at("two").string()}, {"template", "doc"}, {"apply", true}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["skipped"].size(), 1u);
  EXPECT_EQ((*r)["skipped"][0]["reason"], "такое имя уже получает другой файл в этом же плане");
  EXPECT_EQ((*r)["renamed_count"], 1);
  EXPECT_EQ(slurp(at("two/doc.txt")), "x");
  EXPECT_EQ(slurp(at("two/B.txt")), "y");

  // Exact case: only the lower-case spelling changes; the other is unchanged.
  make("e/IMG_01.JPG", "1");
  make("e/img_02.jpg", "2");
  r = batch_rename({{"path", at("e").string()}, {"find", "img"}, {"replace", "photo"}, {"ignore_case", false}});
  EXPECT_EQ(pairs((*r)["planned"]), (std::vector<std::pair<std::string, std::string>>{{"img_02.jpg", "photo_02.jpg"}}));
  EXPECT_EQ((*r)["unchanged"], 1);
  r = batch_rename({{"path", at("e").string()}, {"find", "IMG"}, {"replace", "photo"}});
  EXPECT_EQ((*r)["planned"].size(), 2u);

  // Bad produced names.
  r = batch_rename({{"path", at("e").string()}, {"find", "_0"}, {"replace", ":"}});
  EXPECT_EQ((*r)["skipped"][0]["reason"], "недопустимые символы в имени");
  EXPECT_EQ(fs::path((*r)["skipped"][0]["to"].get<std::string>()).filename(), "IMG:1.JPG");
  r = batch_rename({{"path", at("e").string()}, {"find", ".jpg"}, {"replace", "."}});
  EXPECT_EQ((*r)["skipped"][0]["reason"], "имя не может заканчиваться точкой или пробелом");
}

// Names as other machines write them: Windows-1251 and IBM866 Cyrillic, a stray byte, a name that
// literally holds an escape's text beside the file whose byte that escape stands for, and UTF-8.
TEST_F(BatchRenameTest, NamesOutsideTheRuleStayByteForByteAndTheRestKeepTheirUntouchedBytes) {
  const std::vector<std::string> names = {
      "report_\xCE\xF2\xF7\xB8\xF2.txt",  // report_Отчёт in Windows-1251
      "\x8E\xE2\xE7\xA5\xE2.doc",         // Отчет in IBM866
      "stray\xFF.txt",
      "lit\\xC0.txt",                     // the text \xC0 itself
      "lit\xC0.txt",                      // the byte it stands for
      "отчёт.txt",
      "report.txt",
  };
  using Names = std::set<std::string>;
  const auto renamed = [&](std::initializer_list<std::pair<std::string, std::string>> changes) {
    Names out(names.begin(), names.end());
    for (const auto& [from, to] : changes) {
      out.erase(from);
      out.insert(to);
    }
    return out;
  };
  struct Case {
    const char* what;
    json args;
    Names after;
  };
  const std::vector<Case> cases = {
      {"a find that matches no name", {{"find", "zzz"}, {"replace", "y"}}, renamed({})},
      {"the ASCII part of a code-page name",
       {{"find", "report"}, {"replace", "итог"}},
       renamed({{names[0], "итог_\xCE\xF2\xF7\xB8\xF2.txt"}, {"report.txt", "итог.txt"}})},
      {"an escape in find names the byte, not the text", {{"find", "\\xC0"}, {"replace", "A"}}, renamed({{names[4], "litA.txt"}})},
      {"an escape in lower case, matching exactly", {{"find", "\\xc0"}, {"replace", "B"}, {"ignore_case", false}},
       renamed({{names[4], "litB.txt"}})},
      {"the extension of every .txt; a backslash in a name is never written",
       {{"find", ".TXT"}, {"replace", ".md"}},
       renamed({{names[0], "report_\xCE\xF2\xF7\xB8\xF2.md"},
                {"stray\xFF.txt", "stray\xFF.md"},
                {names[4], "lit\xC0.md"},
                {"отчёт.txt", "отчёт.md"},
                {"report.txt", "report.md"}})},
      {"a template over the code-page name", {{"template", "{name}-{n}"}, {"extensions", {"doc"}}},
       renamed({{names[1], "\x8E\xE2\xE7\xA5\xE2-1.doc"}})},
      {"an escape in a template gives its byte", {{"template", "\\xC1{n}"}, {"extensions", {"doc"}}},
       renamed({{names[1], "\xC1" "1.doc"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(at("names"));
    for (const auto& n : names) make("names/" + n, n);
    json args = c.args;
    args["path"] = at("names").string();
    args["apply"] = true;
    auto r = batch_rename(args);
    ASSERT_TRUE(r) << r.error();
    Names now;
    for (const auto& e : fs::directory_iterator(at("names"))) now.insert(e.path().filename().native());
    EXPECT_EQ(now, c.after);
    // Each file kept its content; the plan names it in the listing's form, which leads back to it.
    for (const auto& pair : (*r)["renamed"]) {
      const fs::path to(velora_tools::args::unescape_path(pair["to"].get<std::string>()));
      const fs::path from(velora_tools::args::unescape_path(pair["from"].get<std::string>()));
      EXPECT_EQ(slurp(to), from.filename().native()) << pair.dump();
      EXPECT_EQ(pair["to"], velora_tools::args::shown_path(to.native()));
    }
    EXPECT_EQ((*r)["planned_count"], (*r)["renamed"].size());
    const std::size_t selected = c.args.contains("extensions") ? 1 : names.size();
    EXPECT_EQ((*r)["unchanged"].get<std::size_t>() + (*r)["planned_count"].get<std::size_t>() + (*r)["skipped"].size(), selected);
  }
}

TEST_F(BatchRenameTest, CallErrors) {
  make("q/a.txt", "a");
  const std::string need = "Нужен find (что заменить в имени) или template (шаблон нового имени)";
  EXPECT_EQ(batch_rename({{"path", at("q").string()}, {"replace", "x"}}).error(), need);
  EXPECT_EQ(batch_rename({{"path", at("q").string()}, {"find", ""}, {"template", "  "}}).error(), need);
  EXPECT_EQ(batch_rename({{"path", at("none").string()}, {"find", "a"}}).error(), "Каталог не найден: " + at("none").string());
  for (int i = 0; i < 2001; ++i) make("big/" + std::to_string(i) + ".txt", "");
  EXPECT_EQ(batch_rename({{"path", at("big").string()}, {"find", "1"}}).error(),
            "В папке больше 2000 файлов — сузьте выбор расширениями или подпапкой");
  EXPECT_TRUE(batch_rename({{"path", at("big").string()}, {"find", "1"}, {"extensions", {"jpg"}}}));
  // The dispatcher reaches it.
  auto d = velora_tools::dispatch::dispatch("batch_rename", {{"path", at("q").string()}, {"find", "a"}}, nullptr);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->data->at("planned_count"), 1);
}

}  // namespace
