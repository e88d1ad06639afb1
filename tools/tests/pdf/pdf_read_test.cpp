// read_pdf: page texts against pdftotext, the character budget, blank and scanned pages, and the
// refusals for files that are not readable PDFs.

#include <string>

#include "pdf/document.hpp"
#include "pdf/text.hpp"
#include "pdf/text_util.hpp"
#include "pdf_fixture.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/pdf.hpp"

namespace {

using namespace pdf_test;
namespace pdf = velora_tools::pdf_tools;

// About 900 characters of words on nine lines.
std::string long_text(int seed) {
  std::string text;
  for (int line = 0; line < 9; ++line) {
    if (line) text += '\n';
    for (int w = 0; w < 14; ++w) text += fmt::format("w{:02}x{:01}y ", seed % 100, (line + w) % 10);
  }
  return text;
}

class ReadPdf : public PdfTest {
 protected:
  json read(const fs::path& file, json extra = json::object()) {
    extra["path"] = file.string();
    auto r = pdf::read_pdf(extra);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json());
  }
};

TEST_F(ReadPdf, ChosenPagesInTheirOrderMatchPdftotext) {
  const fs::path file =
      write("three.pdf", make_pdf(text_pages({"Alpha page one", "Beta page two\nsecond line", "Gamma page three"})));
  const auto peer = pdftotext_pages(file);
  ASSERT_EQ(peer.size(), 3u);

  const json all = read(file);
  ASSERT_EQ(all["pages"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string text = all["pages"][i]["text"];
    std::string squeezed;
    for (char c : text) squeezed += c == '\n' ? ' ' : c;
    EXPECT_EQ(squeezed, peer[i]) << "page " << i + 1;
    EXPECT_EQ(all["pages"][i]["characters"], text.size());
  }

  const json some = read(file, {{"pages", "3,1-2"}});
  EXPECT_EQ(some["pages"][0]["number"], 3);
  EXPECT_EQ(some["pages"][1]["number"], 1);
  EXPECT_EQ(some["pages"][2]["number"], 2);
  EXPECT_EQ(some["text"], "Gamma page three\n\nAlpha page one\n\nBeta page two\nsecond line");
  EXPECT_EQ(some["characters"], some["text"].get<std::string>().size());
  EXPECT_EQ(some["page_count"], 3);
  EXPECT_EQ(some["pages_requested"], 3);
  EXPECT_EQ(some["path"], file.string());
  EXPECT_EQ(some["scanned"], false);
  EXPECT_EQ(some["truncated"], false);
  EXPECT_TRUE(some["note"].is_null());
  // Keys in alphabetical order, as every native answer.
  EXPECT_EQ(some.dump().substr(0, 14), R"({"characters":)");

  EXPECT_EQ(read(file, {{"pages", "1,1,1"}})["pages_requested"], 1);
  EXPECT_EQ(read(file, {{"pages", "2-9"}})["pages_requested"], 2);
  EXPECT_EQ(pdf::read_pdf({{"path", file.string()}, {"pages", "0"}}).error(),
            "Страницы «0»: номера начинаются с 1, начало не больше конца");
  EXPECT_EQ(pdf::read_pdf({{"path", file.string()}, {"pages", "4"}}).error(), "Страницы «4»: в документе всего 3");
}

TEST_F(ReadPdf, CharacterBudgetIsClampedAndStopsAtAWholePage) {
  std::vector<Page> pages;
  for (int i = 0; i < 70; ++i) pages.push_back(Page{long_text(i)});
  const fs::path file = write("long.pdf", make_pdf(pages));

  struct Case {
    json max_chars;
    std::size_t records;
    bool truncated;
  };
  // Each page holds about 900 characters: 1000 fits one page, 60000 sixty-odd, 400000 all 70.
  const Case cases[] = {{5, 1, true},         {1000, 1, true},       {10000000, 70, false},
                        {2.5, 66, true},      {-1, 66, true},        {"90", 66, true},
                        {nullptr, 66, true}};
  for (const auto& c : cases) {
    json args = {{"max_chars", c.max_chars}};
    if (c.max_chars.is_null()) args = json::object();
    const json r = read(file, args);
    if (c.records == 66) {
      // The default: whatever fits into 60000 characters, never more.
      EXPECT_GT(r["pages"].size(), 60u) << c.max_chars;
      EXPECT_LT(r["pages"].size(), 70u) << c.max_chars;
      EXPECT_LE(r["characters"].get<std::size_t>(), 60000u + 2 * 70);
    } else {
      EXPECT_EQ(r["pages"].size(), c.records) << c.max_chars;
    }
    EXPECT_EQ(r["truncated"], c.truncated) << c.max_chars;
  }

  // A first page longer than the budget: nothing but the flag.
  const fs::path big = write("big.pdf", make_pdf({Page{long_text(1) + "\n" + long_text(2)}}));
  const json r = read(big, {{"max_chars", 1000}});
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["pages"].size(), 0u);
  EXPECT_EQ(r["characters"], 0);
  EXPECT_EQ(r["truncated"], true);
}

// Pages are read one at a time, only those asked for and only until the budget is spent; every
// key of the answer is what the whole document's texts, taken in one pass, give.
TEST_F(ReadPdf, PagesReadOneByOneAnswerAsTheWholeDocumentsTexts) {
  std::vector<Page> content;
  for (int i = 1; i <= 12; ++i) content.push_back(i == 4 || i == 9 ? Page{"", true} : Page{long_text(i)});
  const fs::path file = write("twelve.pdf", make_pdf(content));
  const auto whole = pdf::page_texts(file);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->size(), 12u);

  const std::string scan_note =
      "Текстового слоя нет: это скан. Прочитай нужные страницы вызовом read_pdf с ocr: true и pages (в длинном "
      "документе — сначала оглавление; до 10 страниц за вызов): изображения страниц уйдут в модель зрения, и она их "
      "распознает. Пока страницы не распознаны, их содержимое неизвестно — не выдумывай его.";
  const auto blank_note = [](const std::string& spec) {
    return fmt::format("У страниц {0} нет текстового слоя — это сканы или пустые страницы. Если там нужен текст, "
                       "прочитай их read_pdf с ocr: true и pages: \"{0}\" — изображения страниц уйдут в модель "
                       "зрения. Не выдумывай их содержимое.",
                       spec);
  };
  struct Case {
    json args;
    std::vector<int> walked;  // pages whose texts make up the answer, in order
    std::size_t requested;
    bool truncated, scanned;
    std::string note;  // empty: null
  };
  const Case cases[] = {
      {json::object(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12, false, false, blank_note("4,9")},
      {{{"pages", "1-3"}}, {1, 2, 3}, 3, false, false, ""},
      {{{"pages", "9,4-6,2"}}, {9, 4, 5, 6, 2}, 5, false, false, blank_note("9,4")},
      {{{"pages", "8-20"}}, {8, 9, 10, 11, 12}, 5, false, false, blank_note("9")},
      {{{"max_chars", 2000}}, {1, 2}, 12, true, false, ""},
      {{{"pages", "4,9"}}, {4, 9}, 2, false, true, scan_note},
      {{{"pages", "12,1"}, {"max_chars", 1000}}, {12}, 2, true, false, ""},
  };
  for (const auto& c : cases) {
    const json r = read(file, c.args);
    ASSERT_EQ(r["pages"].size(), c.walked.size()) << c.args << r;
    std::string joined;
    for (std::size_t i = 0; i < c.walked.size(); ++i) {
      const std::string text(pdf::trim((*whole)[c.walked[i] - 1]));
      EXPECT_EQ(r["pages"][i]["number"], c.walked[i]) << c.args;
      EXPECT_EQ(r["pages"][i]["text"], text) << c.args;
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
    EXPECT_EQ(r["text"], joined) << c.args;
    EXPECT_EQ(r["characters"], pdf::char_count(joined)) << c.args;
    EXPECT_EQ(r["page_count"], 12) << c.args;
    EXPECT_EQ(r["pages_requested"], c.requested) << c.args;
    EXPECT_EQ(r["truncated"], c.truncated) << c.args;
    EXPECT_EQ(r["scanned"], c.scanned) << c.args;
    EXPECT_EQ(r["note"], c.note.empty() ? json(nullptr) : json(c.note)) << c.args;
  }
}

TEST_F(ReadPdf, BlankAndScannedPages) {
  // A blank page between two with text keeps its two line feeds.
  const fs::path middle = write("middle.pdf", make_pdf({Page{"One"}, Page{""}, Page{"Three"}}));
  json r = read(middle);
  EXPECT_EQ(r["text"], "One\n\n\n\nThree");
  EXPECT_EQ(r["scanned"], false);
  EXPECT_EQ(r["note"],
            "У страниц 2 нет текстового слоя — это сканы или пустые страницы. Если там нужен текст, прочитай их "
            "read_pdf с ocr: true и pages: \"2\" — изображения страниц уйдут в модель зрения. Не выдумывай их "
            "содержимое.");

  const fs::path first = write("first.pdf", make_pdf({Page{"", true}, Page{"Two"}}));
  EXPECT_EQ(read(first)["text"], "Two");

  // Every page a picture: a scan.
  const fs::path scan = write("scan.pdf", make_pdf({Page{"", true}, Page{"", true}, Page{"", true}}));
  r = read(scan);
  EXPECT_EQ(r["scanned"], true);
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["pages"].size(), 3u);
  EXPECT_EQ(r["note"],
            "Текстового слоя нет: это скан. Прочитай нужные страницы вызовом read_pdf с ocr: true и pages (в длинном "
            "документе — сначала оглавление; до 10 страниц за вызов): изображения страниц уйдут в модель зрения, и "
            "она их распознает. Пока страницы не распознаны, их содержимое неизвестно — не выдумывай его.");
  // Scanned looks only at the pages asked for.
  const fs::path mixed = write("mixed.pdf", make_pdf({Page{"Cover"}, Page{"", true}, Page{"", true}, Page{"Tail"}}));
  EXPECT_EQ(read(mixed, {{"pages", "2-3"}})["scanned"], true);
  r = read(mixed);
  EXPECT_EQ(r["scanned"], false);
  EXPECT_NE(r["note"].get<std::string>().find("pages: \"2-3\""), std::string::npos) << r["note"];

  // The OCR's view of the same file: blank texts for the scanned pages.
  auto layer = pdf::page_texts_or_blank(mixed, json::object(), 10);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  EXPECT_EQ(layer->page_count, 4u);
  EXPECT_EQ(layer->selected, (pdf::PageList{1, 2, 3, 4}));
  ASSERT_EQ(layer->texts.size(), 4u);
  EXPECT_EQ(layer->texts[0].substr(0, 6), "Cover\n");
  EXPECT_EQ(layer->texts[1], "");
  EXPECT_EQ(layer->texts[2], "");
  EXPECT_EQ(layer->texts[3].substr(0, 5), "Tail\n");
}

TEST_F(ReadPdf, UnreadableTextCountsAsNoText) {
  using pdf::readable_or_empty;
  EXPECT_EQ(readable_or_empty("\xEF\xBF\xBD \xEF\xBF\xBD\n"), "");            // replacement characters
  EXPECT_EQ(readable_or_empty("\xEE\x80\x81\xEE\x80\x82"), "");               // private use
  EXPECT_EQ(readable_or_empty(std::string("\x01\x02\x03 \t", 5)), "");         // control characters
  EXPECT_EQ(readable_or_empty("\xEF\xBF\xBD" "a"), "\xEF\xBF\xBD" "a");        // one real letter keeps it all
  EXPECT_EQ(readable_or_empty("—"), "—");
  EXPECT_EQ(readable_or_empty("Счёт 17"), "Счёт 17");
}

TEST_F(ReadPdf, MoreThanFourHundredPagesGiveFourHundredRecords) {
  std::vector<Page> pages;
  for (int i = 1; i <= 401; ++i) pages.push_back(Page{fmt::format("p{}", i)});
  const fs::path file = write("many.pdf", make_pdf(pages));
  const json r = read(file);
  EXPECT_EQ(r["page_count"], 401);
  EXPECT_EQ(r["pages"].size(), 400u);
  const std::string text = r["text"];
  EXPECT_TRUE(text.ends_with("p400\n\np401")) << text.substr(text.size() - 20);
}

TEST_F(ReadPdf, DocumentWithoutPages) {
  const fs::path empty = write("empty.pdf", make_pdf({}));
  for (const json& extra : {json::object(), json{{"pages", "1"}}}) {
    const json r = read(empty, extra);
    EXPECT_EQ(r["page_count"], 0);
    EXPECT_EQ(r["pages"].size(), 0u);
    EXPECT_EQ(r["scanned"], false);
    EXPECT_TRUE(r["note"].is_null());
    EXPECT_EQ(r["text"], "");
  }
}

TEST_F(ReadPdf, BadInputIsRefusedInWords) {
  const std::string good = make_pdf(text_pages({"Secret text", "More"}));
  const fs::path plain = write("plain.pdf", good);
  write("notes.pdf", "These are my notes, not a PDF at all.\n");
  write("cut.pdf", good.substr(0, 60));
  fs::create_directories(at("folder.pdf"));
  int status = -1;
  run("qpdf --encrypt user owner 256 -- " + quoted(plain) + " " + quoted(at("locked.pdf")), &status);
  ASSERT_EQ(status, 0);
  run("qpdf --encrypt '' owner 256 -- " + quoted(plain) + " " + quoted(at("owner-only.pdf")), &status);
  ASSERT_EQ(status, 0);

  const std::string not_pdf = "Текст из PDF не извлечён: PDF не открывается: файл повреждён, зашифрован паролем или это не PDF";
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "Нужен строковый аргумент path, пришло: ничего"},
      {{{"path", "  "}}, "Нужен строковый аргумент path, пришло: пустая строка"},
      {{{"path", at("missing.pdf").string()}}, "Файл не найден: " + at("missing.pdf").string()},
      {{{"path", at("folder.pdf").string()}}, "Файл не найден: " + at("folder.pdf").string()},
      {{{"path", at("notes.pdf").string()}}, not_pdf},
      {{{"path", at("cut.pdf").string()}}, not_pdf},
      {{{"path", at("locked.pdf").string()}}, "Текст из PDF не извлечён: PDF защищён паролем"},
  };
  for (const auto& c : cases) {
    auto r = pdf::read_pdf(c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  // A file with only an owner password opens without one.
  EXPECT_EQ(read(at("owner-only.pdf"))["text"], "Secret text\n\nMore");

  // Through the dispatcher the refusal is the call's error.
  auto answer = velora_tools::dispatch::dispatch("read_pdf", {{"path", at("notes.pdf").string()}}, nullptr);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), not_pdf);
}

TEST_F(ReadPdf, ObjectModelFallbackReadsThePagesItself) {
  const fs::path file = write("two.pdf", make_pdf(text_pages({"First page", "Second page"}), Shape{true}));
  auto doc = pdf::load_document(file);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto texts = pdf::object_model_page_texts(*doc);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("First page\n")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("Second page\n")) << texts[1];
}

}  // namespace
