// Hostile page trees: a chain of nested nodes deep enough to overflow the stack of a recursive walk,
// a tree that comes back to itself, a page object that does not parse, and a /Count that lies. The
// files are generated here, object by object; what the tools write is judged by qpdf --check.

#include <fstream>
#include <set>


#include "pdf_fixture.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/pdf.hpp"

namespace {

using namespace pdf_test;
namespace pdf = velora_tools::pdf_tools;

// Two text pages under a tree of `depth` levels of /Pages nodes (one kid each down to the last,
// which holds both pages). Objects: 1 catalog, 2 font, 3..2+depth the nodes, then page and content
// pairs. `page_body` replaces the first page's object text; `count` every node's /Count.
struct Tree {
  int depth = 1;
  std::string page_body;
  std::string count;
  bool loop = false;  // the deepest node lists the root among its kids
};

std::string make_tree(const Tree& t) {
  const int first_node = 3, last_node = 2 + t.depth;
  const int page1 = last_node + 1, page2 = last_node + 3;
  std::vector<std::string> body(page2 + 2);
  body[1] = "<< /Type /Catalog /Pages 3 0 R >>";
  body[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string count = t.count.empty() ? "2" : t.count;
  for (int n = first_node; n <= last_node; ++n) {
    const std::string parent = n == first_node ? "" : fmt::format(" /Parent {} 0 R", n - 1);
    std::string kids = n == last_node ? fmt::format("{} 0 R {} 0 R", page1, page2) : fmt::format("{} 0 R", n + 1);
    if (n == last_node && t.loop) kids += fmt::format(" {} 0 R", first_node);
    body[n] = fmt::format("<< /Type /Pages{} /Kids [{}] /Count {} >>", parent, kids, count);
  }
  const char* texts[] = {"Alpha page", "Beta page"};
  for (int i = 0; i < 2; ++i) {
    const int page = i == 0 ? page1 : page2;
    const std::string content = fmt::format("BT /F1 12 Tf 20 700 Td ({}) Tj ET", texts[i]);
    body[page] = fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 2 0 R "
                             ">> >> /Contents {} 0 R >>",
                             last_node, page + 1);
    body[page + 1] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  }
  if (!t.page_body.empty()) body[page1] = t.page_body;
  return velora_testing::pdf_from_objects(body);
}

class PdfHostile : public PdfTest {
 protected:
  std::string refusal(const json& args) {
    auto r = pdf::pdf_pages(args);
    EXPECT_FALSE(r.has_value()) << args;
    return r ? std::string() : r.error();
  }
  // Nothing but the sources stands in the work folder.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work())) out.insert(fs::relative(e.path(), work()).string());
    return out;
  }
};

TEST_F(PdfHostile, ADeepOrLoopingPageTreeIsRefusedByEveryPageOperation) {
  struct Case {
    const char* name;
    Tree tree;
    std::string reason;
  };
  // 50,000 levels overflowed an 8 MB stack inside the library; 300 is past the bound, 200 within it.
  const Case cases[] = {
      {"chain.pdf", Tree{.depth = 50'000}, "дерево страниц глубже 256 уровней"},
      {"over.pdf", Tree{.depth = 300}, "дерево страниц глубже 256 уровней"},
      {"loop.pdf", Tree{.depth = 3, .loop = true}, "дерево страниц замкнуто в кольцо"},
  };
  const fs::path good = write("good.pdf", make_tree(Tree{}));
  for (const auto& c : cases) {
    const fs::path file = write(c.name, make_tree(c.tree));
    const std::string expected = "PDF не открыт: " + file.string() + ": " + c.reason;
    const json calls[] = {
        {{"operation", "info"}, {"path", file.string()}},
        {{"operation", "extract"}, {"path", file.string()}, {"pages", "1"}},
        {{"operation", "delete"}, {"path", file.string()}, {"pages", "1"}},
        {{"operation", "split"}, {"path", file.string()}, {"destination", at("parts").string()}},
        {{"operation", "rotate"}, {"path", file.string()}, {"angle", 90}},
        {{"operation", "merge"}, {"paths", {good.string(), file.string()}}, {"destination", at("m.pdf").string()}},
    };
    for (const auto& args : calls) EXPECT_EQ(refusal(args), expected) << c.name << " " << args["operation"];
    // Reading asks the text extractor first, which walks a tree without recursion and steps out
    // of a ring: the two pages are read, and none is made up.
    auto read = pdf::read_pdf({{"path", file.string()}});
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ((*read)["page_count"], 2) << c.name;
    EXPECT_EQ((*read)["text"], "Alpha page\n\nBeta page") << c.name;
    // So does the text layer that the recognition of scans reads.
    auto layer = pdf::page_texts_or_blank(file, json::object(), 10);
    ASSERT_TRUE(layer) << c.name << ": " << layer.error();
    EXPECT_EQ(layer->page_count, 2u) << c.name;
    ASSERT_EQ(layer->texts.size(), 2u) << c.name;
    EXPECT_TRUE(layer->texts[0].starts_with("Alpha page") && layer->texts[1].starts_with("Beta page")) << c.name;
  }
  EXPECT_EQ(files(), (std::set<std::string>{"good.pdf", "chain.pdf", "over.pdf", "loop.pdf"}));
}

TEST_F(PdfHostile, ATreeWithinTheBoundWorksAndWritesCheckedFiles) {
  const fs::path file = write("deep.pdf", make_tree(Tree{.depth = 200}));
  auto out = pdf::pdf_pages({{"operation", "extract"}, {"path", file.string()}, {"pages", "2"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(passes_qpdf_check(at("deep_выбранные.pdf")));
  EXPECT_EQ(pdftotext_pages(at("deep_выбранные.pdf")), (std::vector<std::string>{"Beta page"}));
}

TEST_F(PdfHostile, APageThatDoesNotParseIsNeverWrittenAsAnEmptyPage) {
  // The first page's object is a bare number: the library lists it in the page map as it is.
  const fs::path file = write("broken.pdf", make_tree(Tree{.page_body = "12345"}));
  const fs::path good = write("good.pdf", make_tree(Tree{}));
  const std::string expected = "PDF не открыт: " + file.string() + ": страница 1 — не словарь";
  const json calls[] = {
      {{"operation", "extract"}, {"path", file.string()}, {"pages", "1-2"}},
      {{"operation", "delete"}, {"path", file.string()}, {"pages", "2"}},
      {{"operation", "split"}, {"path", file.string()}},
      {{"operation", "merge"}, {"paths", {good.string(), file.string()}}, {"destination", at("m.pdf").string()}},
  };
  for (const auto& args : calls) EXPECT_EQ(refusal(args), expected) << args["operation"];
  EXPECT_EQ(files(), (std::set<std::string>{"broken.pdf", "good.pdf"}));

  // The page that does parse can still be taken out, and the result is a sound file.
  auto out = pdf::pdf_pages({{"operation", "extract"}, {"path", file.string()}, {"pages", "2"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(passes_qpdf_check(at("broken_выбранные.pdf")));
  EXPECT_EQ(pdftotext_pages(at("broken_выбранные.pdf")), (std::vector<std::string>{"Beta page"}));
}

TEST_F(PdfHostile, ACountThatLiesDoesNotHideThePages) {
  // "3" promises a page the tree does not hold: reading every page comes to it and takes the
  // tree's word instead.
  for (const std::string count : {"2147483647", "0", "-5", "3"}) {
    const fs::path file = write("lying.pdf", make_tree(Tree{.depth = 2, .count = count}));
    auto read = pdf::read_pdf({{"path", file.string()}});
    ASSERT_TRUE(read) << count << ": " << read.error();
    EXPECT_EQ((*read)["page_count"], 2) << count;
    EXPECT_NE((*read)["text"].get<std::string>().find("Beta page"), std::string::npos) << count << " " << *read;
    auto info = pdf::pdf_pages({{"operation", "info"}, {"path", file.string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->result["pages"], 2) << count;
  }
}

// A page of a few hundred kilobytes of Flate content that shows millions of one-glyph strings, four
// thousand at a time over the same spot; a plain page after it. The extractor kept a record for
// every glyph: 8 million of them took it to 700 MB, the 5 MB file of this kind to 22 GB.
std::string glyph_bomb(int blocks) {
  return velora_testing::pdf_with_packed_first_page("BT /F1 10 Tf 20 750 Td ", velora_testing::stacked_glyphs(), blocks);
}

TEST_F(PdfHostile, APageShowingMillionsOfGlyphsIsNotReadAndTheRestOfTheDocumentIs) {
  struct Case {
    const char* name;
    int blocks;
  } cases[] = {{"пять миллионов.pdf", 1250}, {"восемь миллионов.pdf", 2000}};
  for (const auto& c : cases) {
    const fs::path file = write(fmt::format("bombs/{}", c.name), glyph_bomb(c.blocks));
    ASSERT_LT(fs::file_size(file), 256u * 1024) << c.name;
    velora_testing::PeakFromNow peak;
    auto r = pdf::read_pdf(json{{"path", file.string()}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const json& a = *r;
    EXPECT_EQ(a["note"], "Страница 1 слишком тяжела для чтения текста: её содержимое выводит больше 4000000 знаков, "
                         "текст этой страницы не прочитан.")
        << c.name;
    EXPECT_EQ(a["scanned"], false) << c.name;
    EXPECT_EQ(a["page_count"], 2) << c.name;
    EXPECT_EQ(a["pages"][0]["characters"], 0) << c.name;
    EXPECT_EQ(a["pages"][1]["text"], "Second page reads") << c.name;
    EXPECT_EQ(a["characters"], 17) << c.name;
    EXPECT_LT(peak.rise_kib() / 1024, 256) << c.name;
  }
  // The content search reads the same pages: the plain one is found, the heavy one costs nothing.
  write("bombs/обычный.pdf", glyph_bomb(1));
  velora_testing::PeakFromNow peak;
  auto found = velora_tools::filesystem::search_files(json{{"path", at("bombs").string()}, {"contains", "second page reads"}});
  ASSERT_TRUE(found) << found.error();
  std::set<std::string> names;
  for (const auto& m : (*found)["matches"]) names.insert(fs::path(m["path"].get<std::string>()).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"обычный.pdf", "пять миллионов.pdf", "восемь миллионов.pdf"})) << found->dump();
  EXPECT_LT(peak.rise_kib() / 1024, 256);
}

}  // namespace
