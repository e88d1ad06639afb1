// Answers that must say what happened: a split of a PDF with no page, a folder moved into itself
// or given to copy_file, and the type list_directory gives a pipe and a link that leads nowhere;
// beside each, the ordinary call of the same kind.

#include <sys/stat.h>

#include <functional>

#include "files/filetools_fixture.hpp"
#include "pdf/pdf_fixture.hpp"
#include "velora_tools/dispatch.hpp"

namespace {

using namespace filetools_test;

class SmallAnswers : public FileToolsTest {
 protected:
  struct Answer {
    bool ok = false;
    std::string error;
    json data;
  };
  Answer call(const std::string& tool, const json& args) {
    auto r = velora_tools::dispatch::dispatch(tool, args, nullptr);
    if (!r) return {false, "unknown tool", nullptr};
    if (!*r) return {false, r->error(), nullptr};
    const auto& response = **r;
    return {response.ok, response.error.value_or(""), response.data ? json::parse(response.data->dump()) : json()};
  }
};

TEST_F(SmallAnswers, EveryAnswerSaysWhatWasDone) {
  make("pdf/empty.pdf", pdf_test::make_pdf({}));
  make("pdf/two.pdf", pdf_test::make_pdf(pdf_test::text_pages({"Первая", "Вторая"})));
  make("tree/sub/deep.txt", "deep");
  make("copy/a.txt", "a");
  make("kinds/plain.txt", "plain");
  fs::create_directories(at("kinds/folder"));
  fs::create_symlink(at("kinds/plain.txt"), at("kinds/link-to-file"));
  fs::create_symlink("self", at("kinds/self"));              // a link to itself
  fs::create_symlink("ping", at("kinds/pong"));              // two that lead to each other
  fs::create_symlink("pong", at("kinds/ping"));
  fs::create_symlink(at("kinds/missing"), at("kinds/gone"));  // a link whose target is gone
  ASSERT_EQ(::mkfifo(at("kinds/pipe").c_str(), 0644), 0);

  const auto type_of = [](const std::string& name, const std::string& type) {
    return [name, type](const json& data) {
      for (const auto& e : data["entries"]) {
        if (e["name"] != name) continue;
        EXPECT_EQ(e["type"], type) << name;
        return;
      }
      ADD_FAILURE() << name << " not listed";
    };
  };
  const json list_kinds = {{"path", at("kinds").string()}};

  struct Case {
    std::string what;
    std::string tool;
    json args;
    std::string said;                         // the refusal; empty: the call succeeds
    std::function<void(const json&)> then;   // what a success shows
  };
  const std::vector<Case> cases = {
      {"split of a PDF with no page", "pdf_pages", {{"operation", "split"}, {"path", at("pdf/empty.pdf").string()}},
       "В PDF " + at("pdf/empty.pdf").string() + " нет ни одной страницы — делить нечего", nullptr},
      {"split of two pages", "pdf_pages", {{"operation", "split"}, {"path", at("pdf/two.pdf").string()}}, "",
       [&](const json& data) {
         EXPECT_EQ(data["paths"], json({at("pdf/two_стр1.pdf").string(), at("pdf/two_стр2.pdf").string()}));
         EXPECT_EQ(data["source_pages"], 2);
       }},
      {"folder moved into itself", "move_file", {{"from", at("tree").string()}, {"to", at("tree/sub/tree").string()}},
       "Папку " + at("tree").string() + " нельзя переместить внутрь неё самой: " + at("tree/sub/tree").string() +
           " лежит в ней",
       nullptr},
      {"folder moved into a new folder inside it", "move_file",
       {{"from", at("tree").string()}, {"to", at("tree/new/tree").string()}},
       "Папку " + at("tree").string() + " нельзя переместить внутрь неё самой", nullptr},
      {"folder moved beside itself", "move_file", {{"from", at("tree").string()}, {"to", at("tree2").string()}}, "",
       [&](const json&) { EXPECT_EQ(slurp(at("tree2/sub/deep.txt")), "deep"); }},
      {"folder given to copy_file", "copy_file", {{"from", at("copy").string()}, {"to", at("copy2").string()}},
       at("copy").string() + " — папка, а copy_file копирует только файлы", nullptr},
      {"file copied", "copy_file", {{"from", at("copy/a.txt").string()}, {"to", at("copy/b.txt").string()}}, "",
       [&](const json&) { EXPECT_EQ(slurp(at("copy/b.txt")), "a"); }},
      {"a pipe", "list_directory", list_kinds, "", type_of("pipe", "other")},
      {"a link to itself", "list_directory", list_kinds, "", type_of("self", "broken_link")},
      {"links that lead to each other", "list_directory", list_kinds, "", type_of("ping", "broken_link")},
      {"a link whose target is gone", "list_directory", list_kinds, "", type_of("gone", "broken_link")},
      {"a file", "list_directory", list_kinds, "", type_of("plain.txt", "file")},
      {"a folder", "list_directory", list_kinds, "", type_of("folder", "directory")},
      {"a link to a file", "list_directory", list_kinds, "", type_of("link-to-file", "file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = call(c.tool, c.args);
    if (c.said.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      if (c.then) c.then(a.data);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(a.error.starts_with(c.said)) << a.error;
    }
  }
  // The refusals changed nothing: no part of the empty PDF, no folder made inside the one not moved.
  EXPECT_FALSE(fs::exists(at("pdf/empty_стр1.pdf")));
  EXPECT_FALSE(fs::exists(at("tree2/new")));
  EXPECT_FALSE(fs::exists(at("copy2")));
}

}  // namespace
