// Loading packages, reading the body into blocks, and the description read_docx answers.

#include <zip.h>

#include <fmt/format.h>

#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_testing::spit;

TEST(DocxBlocks, RunsTabsBreaksTablesAndTrackedChanges) {
  const std::string xml = document(
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
      "<w:r><w:t>Дого</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>вор</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\"> № 1 </w:t><w:br/></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t xml:space=\"preserve\"> d </w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:t>e</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:ins><w:r><w:t>new</w:t></w:r></w:ins><w:del><w:r><w:delText>old</w:delText><w:t>gone</w:t></w:r><w:del/></w:del>"
      "<w:r><w:t>&amp; &lt;x&gt;</w:t></w:r><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>");
  auto body = dt::parse_blocks(xml);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->blocks.size(), 3u);
  const auto& first = std::get<dt::Paragraph>(body->blocks[0]);
  EXPECT_EQ(first.style, std::optional<std::string>("Heading1"));
  // Tab stops of the properties are not text; the run's tab is.
  EXPECT_EQ(first.text, "Договор\t № 1 \n");
  const auto& table = std::get<dt::Table>(body->blocks[1]);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"c", "d \ninner\ne"}));
  EXPECT_EQ(std::get<dt::Paragraph>(body->blocks[2]).text, "new& <x>");
  EXPECT_EQ(body->insertions, 1u);
  EXPECT_EQ(body->deletions, 1u);

  auto broken = dt::parse_blocks(document("<w:p><w:r></w:p>"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("XML документа повреждён: ", 0), 0u) << broken.error();
}

// Characters Word writes as elements of a run, not as text.
TEST(DocxBlocks, NoBreakHyphensSoftHyphensAndSymbolsReadAsWordShowsThem) {
  struct Case {
    std::string runs, text;
  };
  for (const auto& c : std::vector<Case>{
           {"<w:r><w:t>ООО</w:t></w:r><w:r><w:noBreakHyphen/><w:t>Ромашка</w:t></w:r>", "ООО\u2011Ромашка"},
           {"<w:r><w:t>пере</w:t><w:softHyphen/><w:t>нос</w:t></w:r>", "перенос"},
           {"<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B1\"/><w:t>5</w:t></w:r>", "±5"},
           {"<w:r><w:sym w:font=\"Symbol\" w:char=\"F061\"/></w:r>", "α"},
           {"<w:r><w:sym w:font=\"Times New Roman\" w:char=\"2014\"/></w:r>", "—"},
           {"<w:r><w:t>x</w:t><w:sym w:font=\"Wingdings\" w:char=\"F0FC\"/></w:r>", "x"},
           {"<w:del><w:r><w:noBreakHyphen/></w:r></w:del><w:r><w:t>y</w:t></w:r>", "y"}}) {
    auto body = dt::parse_blocks(document("<w:p>" + c.runs + "</w:p>"));
    ASSERT_TRUE(body) << body.error();
    ASSERT_EQ(body->blocks.size(), 1u) << c.runs;
    EXPECT_EQ(std::get<dt::Paragraph>(body->blocks[0]).text, c.text) << c.runs;
  }
}

// Text boxes put paragraphs, often empty ones, inside a paragraph; a paragraph mark's own revision is
// an empty w:ins or w:del in its run properties.
TEST(DocxBlocks, EmptyNestedParagraphsKeepTheOuterTextAndParagraphMarksCountNoChange) {
  const std::string r_outer = "<w:r><w:t>outer</w:t></w:r>", r_rest = "<w:r><w:t>-rest</w:t></w:r>";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> paragraphs;
    std::vector<std::vector<std::string>> rows;  // of the one table, when there is one
    unsigned insertions = 0, deletions = 0;
  };
  const std::vector<Case> cases = {
      {"an empty paragraph inside", "<w:p>" + r_outer + "<w:r><w:pict><w:p/></w:pict></w:r>" + r_rest + "</w:p>",
       {"outer-rest"}, {}},
      {"an empty paragraph inside a cell's paragraph",
       "<w:tbl><w:tr><w:tc><w:p>" + r_outer + "<w:p/>" + r_rest + "</w:p></w:tc></w:tr></w:tbl>", {}, {{"outer-rest"}}},
      {"an inserted paragraph with text",
       "<w:p><w:pPr><w:rPr><w:ins w:id=\"1\" w:author=\"a\"/></w:rPr></w:pPr><w:ins w:id=\"2\" w:author=\"a\">"
       "<w:r><w:t>added</w:t></w:r></w:ins></w:p>",
       {"added"}, {}, 1, 0},
      {"a deleted paragraph mark",
       "<w:p><w:pPr><w:rPr><w:del w:id=\"3\" w:author=\"a\"/></w:rPr></w:pPr><w:r><w:t>kept</w:t></w:r></w:p>",
       {"kept"}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = dt::parse_blocks(document(c.body));
    ASSERT_TRUE(body) << body.error();
    std::vector<std::string> paragraphs;
    std::vector<std::vector<std::string>> rows;
    for (const auto& block : body->blocks) {
      if (const auto* p = std::get_if<dt::Paragraph>(&block)) paragraphs.push_back(p->text);
      else rows = std::get<dt::Table>(block).rows;
    }
    EXPECT_EQ(paragraphs, c.paragraphs);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(body->insertions, c.insertions);
    EXPECT_EQ(body->deletions, c.deletions);
  }
}

TEST(DocxPlaceholders, BlanksBracketsAndBraces) {
  const auto found = dt::find_placeholders(
      "Имя ____ дата __ подпись ________ [ФИО] {{client_name}} <ДАТА> [1] [ 2 ] <b> </ДАТА> {{ }} ____\n"
      "[незакрыто\n] <" + std::string(45, 'x') + ">");
  EXPECT_EQ(found, (std::vector<std::string>{"____", "________", "[ФИО]", "{{client_name}}", "<ДАТА>"}));
}

TEST(DocxHeadings, NamesIdsAndLevels) {
  const std::map<std::string, std::string> styles = {{"a1", "heading 2"}, {"t", "Title"}, {"z", "Заголовок3"},
                                                     {"x", "Heading"}, {"y", "heading 300"}, {"w", "heading 2 extra"}};
  EXPECT_EQ(dt::heading_level("a1", styles), 2u);
  EXPECT_EQ(dt::heading_level("t", styles), 0u);
  EXPECT_EQ(dt::heading_level("z", styles), 3u);
  EXPECT_EQ(dt::heading_level("Heading1", styles), 1u);
  EXPECT_EQ(dt::heading_level("4", styles), 4u);
  EXPECT_FALSE(dt::heading_level("x", styles));
  EXPECT_FALSE(dt::heading_level("y", styles));
  EXPECT_FALSE(dt::heading_level("w", styles));
}

class DocxReadTest : public WordTest {};

TEST_F(DocxReadTest, DescribesStylesCommentsAndLimits) {
  std::string body = para("\tЗаголовок", "H") + para("", "H");
  for (int i = 0; i < 450; ++i) body += para("п" + std::to_string(i), i % 2 ? "Missing" : "");
  for (int t = 0; t < 25; ++t) {
    body += "<w:tbl>";
    for (int r = 0; r < (t == 0 ? 300 : 1); ++r) body += "<w:tr><w:tc>" + para("x") + "</w:tc><w:tc>" + para("y") + "</w:tc></w:tr>";
    body += "</w:tbl>";
  }
  const std::string styles =
      std::string("<w:styles xmlns:w=\"") + kNs + "\"><w:style w:styleId=\"H\"><w:name w:val=\"heading 2\"/></w:style>" +
      "<w:style w:styleId=\"Broken\"><w:name w:val=\"x\"/></w:style><w:style";  // damaged after the styles we need
  const std::string comments = std::string("<w:comments xmlns:w=\"") + kNs + "\"><w:comment w:id=\"1\"/><w:comment w:id=\"2\"/><w:comment w:id=\"3\"/></w:comments>";
  const auto path = make_docx(at("a.docx"), document(body), {{"word/styles.xml", styles}, {"word/comments.xml", comments}});

  auto d = dt::read_docx({{"path", path.string()}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["comments"], 3);
  EXPECT_EQ((*d)["paragraphs_total"], 452);
  ASSERT_EQ((*d)["paragraphs"].size(), 400u);
  EXPECT_EQ((*d)["paragraphs"][0]["style"], "heading 2");
  EXPECT_EQ((*d)["paragraphs"][0]["text"], "\tЗаголовок");
  EXPECT_EQ((*d)["paragraphs"][2]["style"], nullptr);
  EXPECT_EQ((*d)["paragraphs"][3]["style"], "Missing");
  EXPECT_EQ((*d)["paragraphs"][399]["index"], 399);
  EXPECT_EQ((*d)["headings"], json::parse(R"([{"level":2,"text":"Заголовок"}])"));
  EXPECT_EQ((*d)["tables_total"], 25);
  ASSERT_EQ((*d)["tables"].size(), 20u);
  EXPECT_EQ((*d)["tables"][0]["rows_total"], 300);
  EXPECT_EQ((*d)["tables"][0]["rows"].size(), 200u);
  const std::string text = (*d)["text"];
  EXPECT_EQ(text.rfind("Заголовок\n\nп0\n", 0), 0u);
  EXPECT_NE(text.find("\nx | y\n"), std::string::npos);
  EXPECT_EQ(text.back(), 'y');
  EXPECT_EQ((*d)["words"], 1 + 450 + 324 * 3);
}

TEST_F(DocxReadTest, ALongDocumentIsCountedWholeWhereItsTextIsCut) {
  const auto words = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i ? " слово" : "слово";
    return out;
  };
  struct Case {
    std::string name;
    int paragraphs, words_each;
    std::uint64_t characters, words;
    std::string mark;  // the end of the text; the text itself is cut past 100,000 characters
  };
  for (const auto& c : std::vector<Case>{
           {"many", 1200, 20, 143'999, 24'000,
            "\n… [текст обрезан: показаны первые 100000 символов из 143999; продолжение — read_docx с offset 100000]"},
           {"one", 1, 2000, 11'999, 2'000, "слово слово"}}) {
    std::string body;
    for (int i = 0; i < c.paragraphs; ++i) body += para(words(c.words_each));
    auto d = dt::read_docx({{"path", make_docx(at(c.name + ".docx"), document(body)).string()}});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)["characters"], c.characters) << c.name;
    EXPECT_EQ((*d)["words"], c.words) << c.name;
    EXPECT_TRUE(std::string((*d)["text"]).ends_with(c.mark)) << c.name;
  }
}

// A document over 100,000 characters, of long paragraphs or of many short ones with blanks all
// through it: the mark at the end of the text names the document's own length and the offset to
// read on from, the pieces read at those offsets join into the whole text, and the blanks are
// found all over the document, as in a short one.
TEST_F(DocxReadTest, ALongDocumentIsReadWholeInPiecesAndItsBlanksAreFoundThroughout) {
  std::string long_paragraph;
  while (long_paragraph.size() < 24'000) long_paragraph += "Поставщик обязуется поставить товар в срок. ";
  struct Case {
    std::string name, body, whole;
    std::vector<std::string> placeholders;
  };
  std::vector<Case> cases;
  {
    Case c{"long paragraphs", "", "", {}};
    for (int i = 0; i < 7; ++i) {
      const std::string text = long_paragraph + "Итого по разделу " + std::to_string(i) + ".";
      c.body += para(text);
      c.whole += (i ? "\n" : "") + text;
    }
    c.body += "<w:tbl><w:tr><w:tc>" + para(long_paragraph) + para(" {{Подпись}} ") + "</w:tc><w:tc>" + para("[Дата]") +
              "</w:tc></w:tr></w:tbl>";
    c.whole += "\n" + long_paragraph + "\n {{Подпись}} | [Дата]";
    c.placeholders = {"{{Подпись}}", "[Дата]"};
    cases.push_back(c);
  }
  {
    Case c{"many short paragraphs", "", "", {}};
    for (int i = 0; i < 4000; ++i) {
      std::string text = "Пункт " + std::to_string(i) + ": условия поставки.";
      if (i == 10) text += " Покупатель: ________";
      std::string escaped = text;
      if (i == 2500) {
        text += " Представитель: {{ФИО представителя}}, <ДОЛЖНОСТЬ>";
        escaped += " Представитель: {{ФИО представителя}}, &lt;ДОЛЖНОСТЬ&gt;";
      }
      if (i == 3999) text += " Дата: [число] ____________", escaped = text;
      c.body += para(escaped);
      c.whole += (i ? "\n" : "") + text;
    }
    c.placeholders = {"________", "{{ФИО представителя}}", "<ДОЛЖНОСТЬ>", "[число]", "____________"};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = make_docx(at("long.docx"), document(c.body));
    std::uint64_t characters = 0;
    for (const unsigned char b : c.whole) characters += (b & 0xC0) != 0x80;
    ASSERT_GT(characters, 100'000u);
    std::string joined;
    std::uint64_t offset = 0;
    for (int call = 0; call < 10; ++call) {
      auto d = dt::read_docx({{"path", path.string()}, {"offset", offset}});
      ASSERT_TRUE(d) << (d ? std::string() : d.error());
      EXPECT_EQ((*d)["characters"], characters);
      EXPECT_EQ((*d)["placeholders"], json(c.placeholders));
      std::string piece = (*d)["text"];
      const auto mark = piece.find("\n… [текст обрезан: показаны ");
      if (mark == std::string::npos) {
        joined += piece;
        break;
      }
      const std::uint64_t next = offset + 100'000;
      const std::string where = offset == 0 ? fmt::format("первые 100000 символов из {}", characters)
                                            : fmt::format("символы с {} по {} из {}", offset, next, characters);
      EXPECT_EQ(piece.substr(mark), fmt::format("\n… [текст обрезан: показаны {}; продолжение — read_docx с offset {}]",
                                                where, next));
      joined += piece.substr(0, mark);
      offset = next;
    }
    EXPECT_EQ(joined, c.whole);
    // Past the end: nothing more to read.
    auto beyond = dt::read_docx({{"path", path.string()}, {"offset", characters + 5}});
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_EQ((*beyond)["text"], "");
  }
}

TEST_F(DocxReadTest, ATextBoxsEmptyParagraphLosesNoTextInTheDescriptionOrTheComparison) {
  const auto boxed = make_docx(at("boxed.docx"), document("<w:p><w:r><w:t>outer</w:t></w:r><w:r><w:pict><w:p/></w:pict>"
                                                          "</w:r><w:r><w:t>-rest</w:t></w:r></w:p>"));
  auto d = dt::read_docx({{"path", boxed.string()}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["text"], "outer-rest");
  EXPECT_EQ((*d)["paragraphs_total"], 1);
  auto same = dt::docx_compare({{"from", boxed.string()}, {"to", make_docx(at("plain.docx"), document(para("outer-rest"))).string()}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["identical"], true);
}

TEST_F(DocxReadTest, EmptyBodyAndBadInputKeepTheirTexts) {
  auto empty = dt::read_docx({{"path", make_docx(at("empty.docx"), document("")).string()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["text"], "");
  EXPECT_EQ((*empty)["characters"], 0);
  EXPECT_EQ((*empty)["words"], 0);
  EXPECT_EQ((*empty)["comments"], 0);

  spit(at("text.docx"), "just text, not a package");
  // What an encrypted Word document is on disk: a compound file, not a ZIP package.
  spit(at("encrypted.docx"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
  ASSERT_TRUE(velora_tools::zip::write(at("book.xlsx"), {{"xl/workbook.xml", "<workbook/>"}}));
  {
    // A package whose main document is stored under a password.
    int error = 0;
    zip_t* archive = zip_open(at("locked.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    const std::string xml = document(para("секрет"));
    zip_source_t* source = zip_source_buffer(archive, xml.data(), xml.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "word/document.xml", source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw"), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  struct Case {
    fs::path path;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {at("missing.docx"), "Документ не открыт: " + at("missing.docx").string() + ": "},
           {at("text.docx"), "Это не документ Word (не zip): "},
           {at("encrypted.docx"), "Это не документ Word (не zip): "},
           {work(), "Это не документ Word (не zip): "},
           {at("book.xlsx"), "В документе нет word/document.xml — это не документ Word"},
           {at("locked.docx"), "часть word/document.xml не читается: "}}) {
    auto r = dt::read_docx({{"path", c.path.string()}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(work()); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 5u);  // nothing written beside them

  auto no_path = dt::read_docx(json::object());
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().rfind("Нужен строковый аргумент path", 0), 0u);
}

}  // namespace
