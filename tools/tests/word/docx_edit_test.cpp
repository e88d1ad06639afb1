// Run-aware rewriting and docx_edit: replacements across runs, form filling, deletes, inserts,
// appends, the backup of the old file and untouched package entries.

#include <functional>
#include <random>
#include <sstream>

#include <pugixml.hpp>

#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_testing::slurp;

std::string run(const std::string& rpr, const std::string& text, bool preserve = false) {
  return "<w:r><w:rPr>" + rpr + "</w:rPr><w:t" + (preserve ? " xml:space=\"preserve\"" : "") + ">" + text + "</w:t></w:r>";
}

TEST(DocxRewrite, ReplacementAcrossThreeRunsKeepsEveryRunsFormatting) {
  const std::string p = "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + run("<w:b/>", "Дог") + run("<w:i/>", "ов") +
                        run("<w:u w:val=\"single\"/>", "ор №1") + "</w:p>";
  const std::string untouched = "<w:p><w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>Итог</w:t></w:r></w:p>";
  dt::EditPlan plan;
  plan.replacements.push_back({"Договор", "Контракт", false});
  auto out = dt::rewrite_document(document(p + untouched), plan);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->replacements_made, 1u);
  // The first run the match covers takes the new word; the others give up what the match covered,
  // and the number after it stays in its own run.
  EXPECT_EQ(out->xml, document("<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" +
                               run("<w:b/>", "Контракт", true) + run("<w:i/>", "", true) +
                               run("<w:u w:val=\"single\"/>", " №1", true) + "</w:p>" + untouched));
}

TEST(DocxRewrite, ANoBreakHyphenIsFoundAndReplacedWithTheTextAroundIt) {
  const std::string hyphenated =
      "<w:p><w:r><w:t>ООО</w:t></w:r><w:r><w:noBreakHyphen/><w:t>Ромашка</w:t></w:r><w:r><w:t>, ИНН</w:t></w:r></w:p>";
  struct Case {
    std::string find, replace, text;
  };
  for (const auto& c : std::vector<Case>{{"ООО\u2011Ромашка", "ООО «Лютик»", "ООО «Лютик», ИНН"},
                                         {"\u2011Ромашка", "-Лютик", "ООО-Лютик, ИНН"},
                                         {"\u2011", "", "ОООРомашка, ИНН"}}) {
    dt::EditPlan plan;
    plan.replacements.push_back({c.find, c.replace, false});
    auto out = dt::rewrite_document(document(hyphenated), plan);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->replacements_made, 1u) << c.find;
    auto body = dt::parse_blocks(out->xml);
    ASSERT_TRUE(body) << body.error() << out->xml;
    EXPECT_EQ(std::get<dt::Paragraph>(body->blocks.at(0)).text, c.text) << out->xml;
    ASSERT_TRUE(out->still_found);
    EXPECT_EQ(out->still_found->at(0), false) << c.find;
  }
}

// What a replacement meets is the text readers show: not what a tracked move took away, not a
// field nested in another field's code, and a text box once, though both its copies (Word's drawing
// and its VML fallback) are rewritten alike.
TEST(DocxRewrite, ReplacementsMeetTheTextReadersShow) {
  const auto field = [](const std::string& code, const std::string& result) {
    return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + code + "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
           result + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  };
  const auto code = [](const std::string& text) { return "<w:r><w:instrText xml:space=\"preserve\">" + text + "</w:instrText></w:r>"; };
  const auto box = [](const std::string& paragraphs) {
    return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>" + paragraphs +
           "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>" + paragraphs +
           "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
  };
  struct Case {
    const char* what;
    std::string body;
    dt::Replacement replacement;
    std::uint64_t made;
    std::string text;          // the result as parse_blocks reads it, paragraphs one a line
    std::string left_in_xml;   // still in the XML, where no reader shows it ("" for none)
  };
  const std::string moved = "<w:p><w:moveFrom w:id=\"1\" w:author=\"А\">" + run("", "Поставщик") + "</w:moveFrom></w:p>" +
                            "<w:p><w:moveTo w:id=\"2\" w:author=\"А\">" + run("", "Поставщик") + "</w:moveTo></w:p>";
  const std::string merge = "<w:p>" + field(code(" IF ") + field(code(" MERGEFIELD Долг "), run("", "5000")) +
                                                code(" &gt; 0 \"есть долг\" \"нет долга\" "),
                                            run("", "есть долг")) +
                            "</w:p>";
  for (const auto& c : std::vector<Case>{
           {"a tracked move", moved, {"Поставщик", "Продавец", false}, 1, "\nПродавец", "Поставщик"},
           {"a field nested in a field's code", merge, {"5000", "0", false}, 0, "есть долг", "5000"},
           {"the outer field's result", merge, {"есть долг", "нет долга", false}, 1, "нет долга", "5000"},
           {"a text box and its fallback", "<w:p>" + run("", "До ") + box(para("Поставщик")) + run("", "после") + "</w:p>",
            {"Поставщик", "Продавец", false}, 1, "До после\nПродавец", ""},
           {"an ordinary paragraph", para("Поставщик"), {"Поставщик", "Продавец", false}, 1, "Продавец", ""}}) {
    SCOPED_TRACE(c.what);
    dt::EditPlan plan;
    plan.replacements = {c.replacement};
    auto out = dt::rewrite_document(document(c.body), plan);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->replacements_made, c.made);
    EXPECT_EQ(out->replaced_by, std::vector<std::uint64_t>{c.made});
    auto body = dt::parse_blocks(out->xml);
    ASSERT_TRUE(body) << body.error();
    std::string text;
    for (const auto& block : body->blocks) text += (text.empty() && &block == &body->blocks.front() ? "" : "\n") + std::get<dt::Paragraph>(block).text;
    EXPECT_EQ(text, c.text) << out->xml;
    EXPECT_EQ(out->xml.find(c.replacement.find) != std::string::npos, !c.left_in_xml.empty()) << out->xml;
    ASSERT_TRUE(out->still_found);
    EXPECT_EQ(out->still_found->at(0), false);
  }
}

TEST(DocxRewrite, MatchingRules) {
  struct Case {
    std::string name;
    std::string body;
    dt::Replacement r;
    std::uint64_t count;
    std::string text;  // the paragraphs' texts afterwards, one line each
    std::uint64_t same = 0;  // matches that held the replacement's very text
  };
  const std::vector<Case> cases = {
      {"twice here, once there", para("a x a") + para("a"), {"a", "bb", false}, 3, "bb x bb\nbb"},
      {"ignore case keeps other capitals", para("ООО «Ромашка» И ООО"), {"ооо", "АО", true}, 2, "АО «Ромашка» И АО"},
      {"four underscores only", para("Имя ____ подпись __________ ___"), {"____", "Пётр", false}, 1,
       "Имя Пётр подпись __________ ___"},
      {"underscores as text with ignore case", para("__________"), {"____", "X", true}, 2, "XX__"},
      {"ignore case beside a letter that lowers to two", para("İzmir: ООО и ооо"), {"ооо", "АО", true}, 2, "İzmir: АО и АО"},
      {"ignore case never splits that letter", para("İZMİR и Izmir"), {"izmir", "Измир", true}, 1, "İZMİR и Измир"},
      {"ampersand matched as a character", para("A &amp; B"), {"A & B", "<C & D>", false}, 1, "<C & D>"},
      {"characters XML cannot hold left out", para("{{x}}"), {"{{x}}", "a\x01" "b\x0c\xEF\xBF\xBE" "c\tz", false}, 1, "abc\tz"},
      {"across a tab", "<w:p><w:r><w:t>Итог:</w:t><w:tab/></w:r><w:r><w:t>5</w:t></w:r></w:p>", {"Итог:5", "Сумма 7", false}, 1,
       "Сумма 7\t"},
      {"nothing found", para("abc"), {"zzz", "y", false}, 0, "abc"},
      // A text replaced by itself moves nothing between its runs: the paragraph stays as it was read.
      {"a text replaced by itself across runs", "<w:p>" + run("<w:b/>", "Дог") + run("<w:i/>", "овор №1") + "</w:p>",
       {"Договор", "Договор", false}, 0, "Договор №1", 1},
      {"its own case where the case is ignored", para("ООО и ооо"), {"ооо", "ооо", true}, 1, "ооо и ооо", 1},
  };
  for (const auto& c : cases) {
    dt::EditPlan plan;
    plan.replacements.push_back(c.r);
    auto out = dt::rewrite_document(document(c.body), plan);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->replacements_made, c.count) << c.name;
    EXPECT_EQ(out->same_by, std::vector<std::uint64_t>{c.same}) << c.name;
    auto body = dt::parse_blocks(out->xml);
    ASSERT_TRUE(body) << c.name;
    std::string texts;
    for (const auto& b : body->blocks) texts += (texts.empty() ? "" : "\n") + std::get<dt::Paragraph>(b).text;
    EXPECT_EQ(texts, c.text) << c.name;
    if (c.count == 0) {
      EXPECT_EQ(out->xml, document(c.body)) << c.name;
    }
  }
  // Text after a paragraph held inside a text element (no document Word writes, but XML allows it)
  // stands in no text element of its own: it is replaced where it stands all the same.
  dt::EditPlan odd;
  odd.replacements.push_back({"cd", "ZZ", false});
  auto held = dt::rewrite_document(document("<w:p><w:r><w:t>ab<w:p><w:r><w:t>x</w:t></w:r></w:p>cd</w:t></w:r></w:p>"), odd);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->replacements_made, 1u);
  EXPECT_NE(held->xml.find("</w:p>ZZ</w:t>"), std::string::npos) << held->xml;
  // The same for new paragraphs (insert_after, append_*, create_docx).
  EXPECT_EQ(dt::xml_escape("a\x01<b\x1F\xEF\xBF\xBF\r\n"), "a&lt;b\r\n");
}

TEST(DocxRewrite, DeletesInsertsAndTables) {
  const std::string body = para("keep") + para("remove me") + "<w:tbl><w:tr><w:tc>" + para("remove me too") +
                           "</w:tc></w:tr></w:tbl>" + para("Anchor one") + para("anchor two");
  dt::EditPlan plan;
  plan.replacements.push_back({"Anchor", "Якорь", false});
  plan.deletes.push_back("REMOVE");
  plan.inserts.emplace_back("anchor", dt::paragraph_xml("new", std::nullopt, false));
  plan.inserts.emplace_back("remove", dt::paragraph_xml("never after a deleted one", std::nullopt, false));
  auto out = dt::rewrite_document(document(body), plan);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->paragraphs_deleted, 1u);
  // after the kept table cell's paragraph, and after both anchors (the first one is replaced, but anchors
  // are looked for in the text before replacements)
  EXPECT_EQ(out->paragraphs_inserted, 3u);
  EXPECT_EQ(out->replacements_made, 1u);
  auto read = dt::describe({{}, out->xml, {}, 0}, "/x.docx");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "keep\nremove me too\nnever after a deleted one\nЯкорь one\nnew\nanchor two\nnew");
  EXPECT_NE(out->xml.find(para("keep")), std::string::npos);
}

// Boxes inside boxes: a paragraph deleted by its own text takes the boxes it holds, and the count
// says every paragraph readers showed that went; one whose text is in a box only keeps its own.
TEST(DocxRewrite, DeletedBoxParagraphsAreCountedWithTheBoxesTheyHold) {
  const auto box = [](const std::string& paragraphs) {
    return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>" + paragraphs +
           "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>" + paragraphs +
           "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
  };
  const std::string body = "<w:p>" + run("", "якорь ") + box("<w:p>" + run("", "рамка ") + box(para("вложенная")) + "</w:p>") +
                           "</w:p>" + para("обычный");
  struct Case {
    const char* contains;
    std::uint64_t deleted;
    std::string text;  // what is left, paragraphs one a line
  };
  for (const auto& c : std::vector<Case>{{"обычный", 1, "якорь \nрамка \nвложенная"},
                                         {"вложенная", 1, "якорь \nрамка \nобычный"},
                                         {"рамка", 2, "якорь \nобычный"},
                                         {"якорь", 3, "обычный"}}) {
    SCOPED_TRACE(c.contains);
    dt::EditPlan plan;
    plan.deletes.push_back(c.contains);
    auto out = dt::rewrite_document(document(body), plan);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->paragraphs_deleted, c.deleted);
    auto read = dt::parse_blocks(out->xml);
    ASSERT_TRUE(read) << read.error();
    std::string text;
    for (const auto& b : read->blocks) text += (text.empty() ? "" : "\n") + std::get<dt::Paragraph>(b).text;
    EXPECT_EQ(text, c.text) << out->xml;
    EXPECT_EQ(out->xml.find(c.contains), std::string::npos) << out->xml;
  }
}

// The pass works out where appended content goes and which replaced texts are still in the result
// without reading the result; on documents of every odd nesting (text boxes, tables in paragraphs,
// cells outside tables, revisions, moves, alternative content, fields left open or closed twice,
// breaks in properties) it must agree with reading it.
TEST(DocxRewrite, OnePassAgreesWithReadingTheResult) {
  std::mt19937 rng(20261217);
  const char* words[] = {"Поставщик", "постав", "щик", "а", " ", "x", "Удалить", "якорь", "&amp;", "\t"};
  std::function<std::string(int)> gen = [&](int depth) {
    std::string out;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
      const std::string w = words[rng() % 10];
      switch (rng() % (depth > 4 ? 4 : 17)) {
        case 0: out += "<w:t>" + w + "</w:t>"; break;
        case 1: out += "<w:t xml:space=\"preserve\">" + w + "</w:t>"; break;
        case 2: out += "<w:tab/>"; break;
        case 3: out += "<w:br/>"; break;
        case 4: out += "<w:p>" + gen(depth + 1) + "</w:p>"; break;
        case 5: out += "<w:r>" + gen(depth + 1) + "</w:r>"; break;
        case 6: out += "<w:tbl><w:tr><w:tc>" + gen(depth + 1) + "</w:tc><w:tc>" + gen(depth + 1) + "</w:tc></w:tr></w:tbl>"; break;
        case 7: out += "<w:del><w:r><w:t>" + w + "</w:t></w:r>" + gen(depth + 1) + "</w:del>"; break;
        case 8: out += "<w:pPr><w:tab/>" + gen(depth + 1) + "</w:pPr>"; break;
        case 9: out += "<w:t><![CDATA[" + w + "]]></w:t>"; break;
        case 10: out += "<w:txbxContent>" + gen(depth + 1) + "</w:txbxContent>"; break;
        case 11: out += "<w:p/>"; break;
        case 12: out += "<w:tc>" + gen(depth + 1) + "</w:tc>"; break;
        case 13:
          out += "<mc:AlternateContent><mc:Choice>" + gen(depth + 1) + "</mc:Choice><mc:Fallback>" + gen(depth + 1) +
                 "</mc:Fallback></mc:AlternateContent>";
          break;
        case 14: out += "<w:moveFrom><w:r><w:t>" + w + "</w:t></w:r>" + gen(depth + 1) + "</w:moveFrom>"; break;
        case 15: {
          const char* types[] = {"begin", "separate", "end"};
          out += std::string("<w:r><w:fldChar w:fldCharType=\"") + types[rng() % 3] + "\"/></w:r>";
          break;
        }
        default: out += depth > 0 ? "<w:sectPr/>" : "<w:p/>"; break;  // the body's own: only the last, below
      }
    }
    return out;
  };
  std::vector<dt::EditPlan> plans(4);
  plans[0].replacements = {{"Поставщик", "Продавец", false}, {"щик", "щик щик", false}};
  plans[1].replacements = {{"постав", "", true}, {"x\nа", "q", false}, {"а\t", "b", false}};
  plans[1].appended = dt::paragraph_xml("Поставщик в конце", std::nullopt, false);
  plans[2].replacements = {{"щик", "Щ", false}, {"&", "<", false}};
  plans[2].deletes = {"удалить"};
  plans[2].inserts = {{"якорь", dt::paragraph_xml("Поставщик ещё", std::nullopt, false)}};
  plans[2].appended = dt::table_xml({{"щик", "x"}}, true);
  plans[3].replacements = {{"Поставщик", "ПоставщикX", false}, {"щик", "щик", false}};
  plans[3].inserts = {{"якорь", dt::paragraph_xml("x", std::nullopt, false)}};
  plans[3].appended = dt::paragraph_xml("щик", std::nullopt, false);
  int settled = 0;
  for (int i = 0; i < 500; ++i) {
    const bool sect = rng() % 2;
    const std::string in = document(gen(0) + (sect ? "<w:sectPr/>" : ""));
    for (const auto& plan : plans) {
      auto out = dt::rewrite_document(in, plan);
      ASSERT_TRUE(out) << out.error();
      std::string read = out->xml;
      if (!plan.appended.empty() && out->appended) {
        dt::EditPlan without = plan;
        without.appended.clear();
        std::string expected = dt::rewrite_document(in, without)->xml;
        const std::size_t at = sect ? expected.rfind("<w:sectPr/></w:body>") : expected.rfind("</w:body>");
        expected.insert(at, std::string(dt::table_gap(std::string_view(expected).substr(0, at), plan.appended)) + plan.appended);
        ASSERT_EQ(out->xml, expected) << in;
      }
      if (!out->still_found) continue;
      ++settled;
      std::vector<bool> seen(plan.replacements.size(), false);
      if (auto body = dt::parse_blocks(read)) {
        for (std::size_t k = 0; k < seen.size(); ++k)
          for (const auto& block : body->blocks) {
            if (const auto* p = std::get_if<dt::Paragraph>(&block)) seen[k] = seen[k] || p->text.find(plan.replacements[k].find) != std::string::npos;
            else
              for (const auto& row : std::get<dt::Table>(block).rows)
                for (const auto& cell : row) seen[k] = seen[k] || cell.find(plan.replacements[k].find) != std::string::npos;
          }
      }
      ASSERT_EQ(*out->still_found, seen) << in;
    }
  }
  EXPECT_GT(settled, 1500);  // the odd documents aside, the pass settles it
}

// A find text met in the result only inside what replaced it was replaced everywhere: the pass
// tells it from one the edit left in the document (a signature line another length than the fill
// key, an occurrence the edit never reached), in paragraphs and in table cells alike.
TEST(DocxRewrite, AFindTextMetOnlyInItsReplacementIsNotLeft) {
  const std::string cell = "<w:tbl><w:tr><w:tc>" + para("Партнёры") + "</w:tc><w:tc>" + para("x") + "</w:tc></w:tr></w:tbl>";
  struct Case {
    std::string name, body;
    std::vector<dt::Replacement> replacements;
    std::vector<bool> in_result, left;
  };
  const std::vector<Case> cases{
      {"the replacement begins with the text", para("Партнёры") + para("Наши Партнёры и их Партнёры") + cell,
       {{"Партнёры", "Партнёры-1", false}}, {true}, {false}},
      {"the replacement ends with it", para("Партнёры") + cell, {{"Партнёры", "Наши Партнёры", false}}, {true}, {false}},
      {"the same text", para("Партнёры") + cell, {{"Партнёры", "Партнёры", false}}, {true}, {false}},
      {"found across two runs", "<w:p>" + run("<w:b/>", "Парт") + run("<w:i/>", "нёры") + "</w:p>",
       {{"Партнёры", "Партнёры-1", false}}, {true}, {false}},
      {"a later replacement writes an earlier one's text", para("Поставщик"),
       {{"Поставщик", "Продавец", false}, {"Продавец", "Продавец и Поставщик", false}}, {true, true}, {false, false}},
      {"made of the document's text and a replacement's", para("aab"), {{"ab", "b", false}}, {true}, {false}},
      {"joined where a text was removed", para("ПоставПоставщикщик"), {{"Поставщик", "", false}}, {true}, {false}},
      // What the edit left is still there.
      {"a longer signature line", para("Подпись __________") + cell, {{"____", "Иванов", false}}, {true}, {true}},
      {"beside a line of the key's length, a longer one", para("____ и ______"), {{"____", "Иванов", false}}, {true},
       {true}},
      {"written and left", para("Партнёры") + para("Партнёры-1"), {{"Партнёры-1", "Партнёры-2", false}, {"Партнёры", "Партнёры", false}},
       {false, true}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dt::EditPlan plan;
    plan.replacements = c.replacements;
    auto out = dt::rewrite_document(document(c.body), plan);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->still_found);
    EXPECT_EQ(*out->still_found, c.in_result);
    EXPECT_EQ(out->left, c.left);
  }
}

TEST(DocxRewrite, DocumentTypeDeclarationRefused) {
  // An entity's content reads as if it stood at its reference: spliced by those places, the text
  // element's tag and the replaced text would land on the reference and break the document.
  const std::string xml = std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE w:document [<!ENTITY e \"<w:t>x</w:t>\">]>") +
                          "<w:document xmlns:w=\"" + kNs + "\"><w:body><w:p><w:r>&e;</w:r></w:p></w:body></w:document>";
  dt::EditPlan plan;
  plan.replacements.push_back({"x", "y", false});
  auto out = dt::rewrite_document(xml, plan);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "XML документа повреждён: объявление DOCTYPE (строка 2), которого в документах Word не бывает");
  // Reading such a document stays possible.
  auto body = dt::parse_blocks(xml);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(std::get<dt::Paragraph>(body->blocks.at(0)).text, "x");
}

class DocxEditTest : public WordTest {
 protected:
  fs::path backups() const { return home.data_root() / "backups"; }
};

TEST_F(DocxEditTest, FillSplitPlaceholderKeepsEveryOtherEntryByteForByte) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  const std::string header = std::string("<w:hdr xmlns:w=\"") + kNs + "\"><w:p><w:r><w:t>Шапка</w:t></w:r></w:p></w:hdr>";
  const std::string styles = std::string("<w:styles xmlns:w=\"") + kNs + "\"/>";
  const std::string body = "<w:p>" + run("<w:b/>", "{{") + run("<w:i/>", "ФИ") + run("", "О}}") + "</w:p>" +
                           para("Подпись __________ дата ____") +
                           "<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>" +
                           "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
  const auto path = make_docx(at("form.docx"), document(body),
                              {{"word/media/image1.png", png}, {"word/header1.xml", header}, {"word/footer1.xml", header},
                               {"word/styles.xml", styles}});
  auto before = velora_tools::zip::Package::open(path);
  ASSERT_TRUE(before);
  const auto before_entries = *before->entries();
  const std::string original = slurp(path);
  std::vector<std::string> before_data;
  for (const auto& e : before_entries) before_data.push_back(*before->read(e.name));

  auto r = dt::docx_edit({{"path", path.string()},
                          {"operations", json::array({{{"op", "fill"}, {"values", {{"{{ФИО}}", "Иванов И. И."}, {"____", nullptr}}}},
                                                      {{"op", "append_heading"}, {"text", "Итог"}, {"level", 7}},
                                                      {{"op", "append_table"}, {"rows", json::array({json::array({"a", 1})})}}})}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->backup_id);
  EXPECT_EQ(r->path, path.string());
  EXPECT_EQ(r->result["replacements_made"], 2);
  EXPECT_EQ(r->result["blocks_appended"], 2);
  // The four-underscore key still occurs inside the signature line it left alone.
  EXPECT_EQ(r->result["not_found"], json::array({"____"}));
  EXPECT_EQ(r->result["applied"], json::parse(R"(["fill: 2 полей","append_heading 3","append_table: 1 строк"])"));
  EXPECT_EQ(r->result["source"], path.string());

  auto after = velora_tools::zip::Package::open(path);
  ASSERT_TRUE(after);
  const auto after_entries = *after->entries();
  ASSERT_EQ(after_entries.size(), before_entries.size());
  for (std::size_t i = 0; i < after_entries.size(); ++i) {
    const auto& a = after_entries[i];
    const auto& b = before_entries[i];
    EXPECT_EQ(a.name, b.name);
    if (a.name == "word/document.xml") continue;
    EXPECT_EQ(a.crc, b.crc) << a.name;
    EXPECT_EQ(a.compressed_size, b.compressed_size) << a.name;
    EXPECT_EQ(a.method, b.method) << a.name;
    EXPECT_EQ(*after->read(a.name), before_data[i]) << a.name;
  }
  const std::string xml = *after->read("word/document.xml");
  // The whole value went into the first run with its bold; the whitespace-only run survived as it was.
  EXPECT_NE(xml.find(run("<w:b/>", "Иванов И. И.", true) + run("<w:i/>", "", true) + run("", "", true)), std::string::npos);
  EXPECT_NE(xml.find("<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>"), std::string::npos);
  // Appended content stands before the closing section properties.
  EXPECT_LT(xml.find("Heading3"), xml.find("<w:sectPr>"));
  EXPECT_LT(xml.find("<w:tbl>"), xml.find("<w:sectPr>"));
  auto read = dt::read_docx({{"path", path.string()}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["paragraphs"][1]["text"], "Подпись __________ дата ");
  EXPECT_EQ((*read)["paragraphs"][2]["text"], "   ");

  // The previous version is in the backup store, whole.
  bool found = false;
  for (auto it = fs::recursive_directory_iterator(backups()); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && slurp(it->path()) == original) found = true;
  EXPECT_TRUE(found);
}

// A fill or a replacement rewrites only the runs its match covers: the first of them takes the new
// text, the others give up their share, and every untouched word keeps its run, with its bold,
// italic and colour. Before, the paragraph's whole text moved into its first, plain run.
TEST_F(DocxEditTest, FillsAndReplacementsKeepTheFormattingOfEveryUntouchedWord) {
  const std::string bold = "<w:b/>", italic_red = "<w:i/><w:color w:val=\"FF0000\"/>", italic = "<w:i/>";
  const std::string body = "<w:p>" + run("", "Начало ", true) + run(bold, "ЖИРНОЕ") + run("", " и {{", true) +
                           run(italic_red, "по") + run(bold, "ле}}") + run("", " хвост ", true) + run(italic, "курсив") +
                           "</w:p>";
  using Runs = std::vector<std::pair<std::string, std::string>>;  // properties, text
  struct Case {
    std::string name;
    json op;
    Runs runs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fill", {{"op", "fill"}, {"values", {{"{{поле}}", "Значение"}}}},
       {{"", "Начало "}, {bold, "ЖИРНОЕ"}, {"", " и Значение"}, {italic_red, ""}, {bold, ""}, {"", " хвост "}, {italic, "курсив"}},
       "Начало ЖИРНОЕ и Значение хвост курсив"},
      {"within one run", {{"op", "replace"}, {"find", "ЖИРНОЕ"}, {"replace", "СМЕЛОЕ"}},
       {{"", "Начало "}, {bold, "СМЕЛОЕ"}, {"", " и {{"}, {italic_red, "по"}, {bold, "ле}}"}, {"", " хвост "}, {italic, "курсив"}},
       "Начало СМЕЛОЕ и {{поле}} хвост курсив"},
      {"across runs, ignoring case", {{"op", "replace"}, {"find", "ХВОСТ КУРСИВ"}, {"replace", "конец"}, {"ignore_case", true}},
       {{"", "Начало "}, {bold, "ЖИРНОЕ"}, {"", " и {{"}, {italic_red, "по"}, {bold, "ле}}"}, {"", " конец"}, {italic, ""}},
       "Начало ЖИРНОЕ и {{поле}} конец"},
      {"to nothing", {{"op", "replace"}, {"find", "ЖИРНОЕ и "}, {"replace", ""}},
       {{"", "Начало "}, {bold, ""}, {"", "{{"}, {italic_red, "по"}, {bold, "ле}}"}, {"", " хвост "}, {italic, "курсив"}},
       "Начало {{поле}} хвост курсив"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = make_docx(at(c.name + ".docx"), document(body));
    auto r = dt::docx_edit({{"path", path.string()}, {"operations", json::array({c.op})}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->result["replacements_made"], 1);
    EXPECT_EQ(r->result["not_found"], json::array());
    // The runs as the document holds them: each one's properties and text.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(velora_tools::zip::Package::open(path)->read("word/document.xml")->c_str()));
    Runs runs;
    for (auto run_node : doc.document_element().child("w:body").child("w:p").children("w:r")) {
      std::ostringstream rpr;
      for (auto p : run_node.child("w:rPr").children()) p.print(rpr, "", pugi::format_raw);
      runs.emplace_back(rpr.str(), run_node.child("w:t").text().get());
    }
    EXPECT_EQ(runs, c.runs);
    auto read = dt::read_docx({{"path", path.string()}});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["paragraphs"][0]["text"], c.text);
  }
}

TEST_F(DocxEditTest, NotFoundOutputAndOperationsCheckedBeforeWriting) {
  const auto path = make_docx(at("sign.docx"), document(para("Подпись __________")));
  const std::string original = slurp(path);

  auto bad = dt::docx_edit({{"path", path.string()},
                            {"operations", json::array({{{"op", "replace"}, {"find", "a"}},
                                                        {{"op", "append_paragraph"}, {"text", "x"}},
                                                        {{"op", "fill"}, {"values", json::object()}},
                                                        {{"op", "delete_paragraph"}, {"contains", "y"}},
                                                        {{"op", "Replace"}}})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Операция 5: «Replace» неизвестна: replace, fill, append_paragraph, append_heading, append_table, "
            "append_blocks, insert_after, delete_paragraph");
  EXPECT_EQ(slurp(path), original);
  EXPECT_FALSE(fs::exists(backups()) && !fs::is_empty(backups() / "files"));

  struct Case {
    json args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"path", at("none.docx").string()}, {"operations", json::array({{{"op", "fill"}}})}},
            "Документ не найден: " + at("none.docx").string()},
           {{{"path", path.string()}, {"operations", json::array()}}, "Нужен непустой массив operations"},
           {{{"path", path.string()}, {"operations", json::array({{{"x", 1}}})}}, "Операция 1: нет поля op"},
           {{{"path", path.string()}, {"operations", json::array({{{"op", "fill"}, {"values", 1}}})}},
            "fill: нужен объект values {плейсхолдер: значение}"},
           {{{"path", path.string()}, {"operations", json::array({{{"op", "append_table"}, {"rows", json::array({1})}}})}},
            "Каждая строка таблицы — массив ячеек"},
           {{{"path", path.string()}, {"operations", json::array({{{"op", "append_blocks"}, {"blocks", json::array()}}})}},
            "Операция 1: append_blocks нужен непустой массив blocks — как у create_docx — или source с путём к .md"},
           {{{"path", path.string()}, {"operations", json::array({{{"op", "append_blocks"}, {"blocks", json::array({{{"type", "Table"}}})}}})}},
            "Операция 1: Блок 1: тип «Table» неизвестен: heading, paragraph, bullets, numbered, table"},
       }) {
    auto r = dt::docx_edit(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(slurp(path), original);

  // A four-underscore key meeting only a signature line is reported, beside the key that filled it;
  // output to a new folder has no backup.
  const fs::path out = at("new/dir/out.docx");
  auto r = dt::docx_edit({{"path", path.string()}, {"output", out.string()},
                          {"operations", json::array({{{"op", "fill"}, {"values", {{"____", "x"}, {"__________", "Пётр"}}}}})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->backup_id);
  EXPECT_EQ(r->path, out.string());
  EXPECT_EQ(r->result["replacements_made"], 1);
  EXPECT_EQ(r->result["applied"], json::array({"fill: 1 полей"}));
  EXPECT_EQ(r->result["not_found"], json::array({"____"}));
  EXPECT_EQ(slurp(path), original);
  // Saving over the document ("output" blank) a fill that meets nothing: named, and nothing written.
  auto r2 = dt::docx_edit({{"path", path.string()}, {"output", "   "},
                           {"operations", json::array({{{"op", "fill"}, {"values", {{"____", "x"}}}}})}});
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_FALSE(r2->written);
  EXPECT_FALSE(r2->backup_id);
  EXPECT_EQ(r2->result["not_found"], json::array({"____"}));
  EXPECT_EQ(r2->result["replacements_made"], 0);
  EXPECT_EQ(slurp(path), original);
}

// An operation that met nothing is not reported as done: a text the document does not have is named
// in not_found and in a sentence, and when no operation changed anything the document stays as it
// was, nothing is written and no backup is made.
TEST_F(DocxEditTest, AnOperationThatChangedNothingIsNotReportedAsDone) {
  const std::string body = para("Поставщик обязуется") + "<w:tbl><w:tr><w:tc>" + para("В таблице") + "</w:tc></w:tr></w:tbl>";
  struct Case {
    const char* what;
    json ops;
    bool written;
    json applied, not_found;
    std::string note;  // "" for none
    std::uint64_t replacements = 0;
  };
  const std::vector<Case> cases{
      {"a heading the document does not have", json::parse(R"([{"op":"replace","find":"Раздел 99","replace":"Глава 99"}])"),
       false, json::array(), json::array({"Раздел 99"}),
       "Документ не изменён — ни одна операция ничего не изменила: replace «Раздел 99» → «Глава 99»: текста нет в "
       "документе. Ничего не записано, резервная копия не создана"},
      {"a present text and an absent one",
       json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"},{"op":"replace","find":"Раздел 99","replace":"Глава 99"}])"),
       true, json::array({"replace «Поставщик» → «Продавец»"}), json::array({"Раздел 99"}),
       "Эти операции ничего не изменили: replace «Раздел 99» → «Глава 99»: текста нет в документе", 1},
      {"anchors, deletes and fills that meet nothing",
       json::parse(R"([{"op":"insert_after","anchor_text":"Нет такого","text":"x"},{"op":"delete_paragraph","contains":"В таблице"},
                       {"op":"fill","values":{"{{ФИО}}":"Иванов","____":"x"}},{"op":"fill","values":{}}])"),
       false, json::array(), json::array({"____", "{{ФИО}}"}),
       "Документ не изменён — ни одна операция ничего не изменила: insert_after «Нет такого»: нет абзаца с этим текстом; "
       "delete_paragraph «В таблице»: нет абзаца вне таблиц с этим текстом; fill: ни одного из 2 полей нет в документе; "
       "fill: в values нет полей. Ничего не записано, резервная копия не создана"},
      {"a present text", json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"}])"), true,
       json::array({"replace «Поставщик» → «Продавец»"}), json::array(), "", 1},
      // A name "replaced" by itself changes no character: it is named, not applied, and written nowhere.
      {"a text replaced by itself", json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Поставщик"}])"), false,
       json::array(), json::array(),
       "Документ не изменён — ни одна операция ничего не изменила: replace «Поставщик» → «Поставщик»: замена совпадает с "
       "найденным текстом, менять нечего. Ничего не записано, резервная копия не создана"},
      {"a text replaced by itself beside a real replacement",
       json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Поставщик"},{"op":"replace","find":"обязуется","replace":"обязан"}])"),
       true, json::array({"replace «обязуется» → «обязан»"}), json::array(),
       "Эти операции ничего не изменили: replace «Поставщик» → «Поставщик»: замена совпадает с найденным текстом, менять нечего", 1},
      {"a form's fields filled with what they hold",
       json::parse(R"([{"op":"fill","values":{"Поставщик":"Поставщик","В таблице":"В таблице"}}])"), false, json::array(),
       json::array(),
       "Документ не изменён — ни одна операция ничего не изменила: fill: значения совпадают с текстом полей, менять нечего. "
       "Ничего не записано, резервная копия не создана"},
      {"a case-blind replacement that changes the case",
       json::parse(R"([{"op":"replace","find":"поставщик","replace":"поставщик","ignore_case":true}])"), true,
       json::array({"replace «поставщик» → «поставщик»"}), json::array(), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backups());
    const auto path = make_docx(at("contract.docx"), document(body));
    const std::string original = slurp(path);
    auto r = dt::docx_edit({{"path", path.string()}, {"operations", c.ops}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->written, c.written);
    EXPECT_EQ(r->backup_id.has_value(), c.written);
    EXPECT_EQ(r->result["applied"], c.applied);
    EXPECT_EQ(r->result["not_found"], c.not_found);
    EXPECT_EQ(r->result["replacements_made"], c.replacements);
    EXPECT_EQ(r->result.value("note", ""), c.note);
    EXPECT_EQ(slurp(path) == original, !c.written);
    EXPECT_EQ(fs::exists(backups() / "files") && !fs::is_empty(backups() / "files"), c.written);
  }
  // Nothing changed with an output named: the output is not made.
  const auto path = make_docx(at("contract.docx"), document(body));
  auto r = dt::docx_edit({{"path", path.string()}, {"output", at("copy/out.docx").string()},
                          {"operations", json::parse(R"([{"op":"replace","find":"Раздел 99","replace":"Глава 99"}])")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->written);
  EXPECT_FALSE(fs::exists(at("copy")));
}

// A replacement that holds the text it replaces: the text replaced everywhere is not reported as
// not found, also where it was in a table cell; one the edit left (a fill key meeting a longer
// line) still is, in the same call.
TEST_F(DocxEditTest, ATextReplacedEverywhereIsNotListedWhateverTheReplacementHolds) {
  const std::string body = para("Партнёры") + para("Список: Партнёры") +
                           "<w:tbl><w:tr><w:tc>" + para("Партнёры") + "</w:tc></w:tr></w:tbl>" + para("Подпись __________");
  for (const std::string& replacement : {std::string("Партнёры-1"), std::string("Наши Партнёры")}) {
    SCOPED_TRACE(replacement);
    const auto path = make_docx(at("partners.docx"), document(body));
    auto r = dt::docx_edit({{"path", path.string()},
                            {"operations", json::array({{{"op", "replace"}, {"find", "Партнёры"}, {"replace", replacement}},
                                                        {{"op", "fill"}, {"values", {{"____", "x"}}}}})}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->result["replacements_made"], 3);
    EXPECT_EQ(r->result["not_found"], json::array({"____"}));
    auto read = dt::read_docx({{"path", path.string()}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["text"], replacement + "\nСписок: " + replacement + "\n" + replacement + "\nПодпись __________");
  }
}

TEST_F(DocxEditTest, CompareLinesWithMyersDiff) {
  std::string old_body = para("Первый") + para("Второй") + "<w:tbl><w:tr><w:tc>" + para("a") + "</w:tc><w:tc>" +
                         para("b") + "</w:tc></w:tr></w:tbl>";
  std::string new_body = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">  Первый </w:t></w:r></w:p>" +
                         para("") + para("Второй изменён") + para("Новый") + "<w:tbl><w:tr><w:tc>" + para("a") +
                         "</w:tc><w:tc>" + para("c") + "</w:tc></w:tr></w:tbl>";
  const auto from = make_docx(at("v1.docx"), document(old_body));
  const auto to = make_docx(at("v2.docx"), document(new_body));
  auto same = dt::docx_compare({{"from", from.string()}, {"to", from.string()}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["identical"], true);
  EXPECT_EQ((*same)["summary"], json::parse(R"({"added":0,"changed":0,"removed":0,"unchanged":3})"));

  auto diff = dt::docx_compare({{"from", from.string()}, {"to", to.string()}});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ((*diff)["identical"], false);
  EXPECT_EQ((*diff)["summary"], json::parse(R"({"added":1,"changed":2,"removed":0,"unchanged":1})"));
  EXPECT_EQ((*diff)["changes"], json::parse(R"([
    {"kind":"changed","index_from":1,"index_to":1,"old":"Второй","new":"Второй изменён"},
    {"kind":"changed","index_from":2,"index_to":2,"old":"a | b","new":"Новый"},
    {"kind":"added","index_to":3,"new":"a | c"}])"));

  std::string many;
  for (int i = 0; i < 400; ++i) many += para("n" + std::to_string(i));
  const auto big = make_docx(at("v3.docx"), document(old_body + many));
  auto capped = dt::docx_compare({{"from", from.string()}, {"to", big.string()}});
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["changes"].size(), 300u);
  EXPECT_EQ((*capped)["summary"]["added"], 400);
  EXPECT_EQ((*capped)["changes_listed_all"], false);

  auto missing = dt::docx_compare({{"from", from.string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Нужен строковый аргумент to", 0), 0u);
}

TEST_F(DocxEditTest, ADeletedParagraphTakesItsPictureChartAndLinkOutOfThePackage) {
  const std::string r_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const auto picture = [](const std::string& id) {
    return "<w:r><w:drawing><a:blip xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" r:embed=\"" + id +
           "\"/></w:drawing></w:r>";
  };
  const std::string body =
      "<w:p><w:r><w:t>Открытый абзац</w:t></w:r>" + picture("rId5") + "</w:p>" +
      "<w:p><w:r><w:t>тайна77 абзац</w:t></w:r>" + picture("rId6") + picture("rId9") +
      "<w:r><w:object><c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"rId8\"/>"
      "</w:object></w:r><w:hyperlink r:id=\"rId7\"><w:r><w:t>ссылка</w:t></w:r></w:hyperlink></w:p>" +
      para("Конец");
  std::string document_xml = document(body);
  document_xml.insert(document_xml.find("><w:body>"), " xmlns:r=\"" + r_ns + "\"");
  const auto rel = [&](const char* id, const char* type, const char* target, bool external = false) {
    return std::string("<Relationship Id=\"") + id + "\" Type=\"" + r_ns + "/" + type + "\" Target=\"" + target + "\"" +
           (external ? " TargetMode=\"External\"" : "") + "/>";
  };
  const std::string rels_head = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const auto path = make_docx(
      at("secret.docx"), document_xml,
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/><Override "
        "PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/><Override "
        "PartName=\"/word/charts/chart1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.drawingml.chart+xml\"/></Types>"},
       {"word/_rels/document.xml.rels",
        rels_head + rel("rId1", "styles", "styles.xml") + rel("rId5", "image", "media/image1.png") +
            rel("rId6", "image", "media/image2.png") + rel("rId9", "image", "media/image1.png") +
            rel("rId7", "hyperlink", "https://example.com/тайна77", true) + rel("rId8", "chart", "charts/chart1.xml") +
            "</Relationships>"},
       {"word/styles.xml", std::string("<w:styles xmlns:w=\"") + kNs + "\"/>"},
       {"word/media/image1.png", "PNG открытая картинка"},
       {"word/media/image2.png", "PNG тайна77 картинка"},
       {"word/charts/chart1.xml", "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">"
                                  "<c:title>тайна77 диаграмма</c:title></c:chartSpace>"},
       {"word/charts/_rels/chart1.xml.rels", rels_head + rel("rId1", "package", "../embeddings/book1.xlsx") + "</Relationships>"},
       {"word/embeddings/book1.xlsx", "тайна77 данные диаграммы"}});
  const auto entries = [](const fs::path& p) {
    std::map<std::string, std::string> out;
    auto package = velora_tools::zip::Package::open(p);
    const auto listed = package->entries();
    for (const auto& e : *listed) out[e.name] = *package->read(e.name);
    return out;
  };

  // A replacement removes no picture: the relationships stay as they are.
  const fs::path replaced = at("replaced.docx");
  ASSERT_TRUE(dt::docx_edit({{"path", path.string()}, {"output", replaced.string()},
                             {"operations", json::array({{{"op", "replace"}, {"find", "Конец"}, {"replace", "Финал"}}})}}));
  auto kept = entries(path), now = entries(replaced);
  kept.erase("word/document.xml");
  now.erase("word/document.xml");
  EXPECT_EQ(now, kept);

  auto r = dt::docx_edit({{"path", path.string()},
                          {"operations", json::array({{{"op", "delete_paragraph"}, {"contains", "тайна77"}}})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result["paragraphs_deleted"], 1);
  const auto after = entries(path);
  for (const auto& [name, data] : after) EXPECT_EQ(data.find("тайна77"), std::string::npos) << name;
  std::vector<std::string> names;
  for (const auto& [name, data] : after) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/document.xml", "word/media/image1.png", "word/styles.xml"}));
  const std::string& rels = after.at("word/_rels/document.xml.rels");
  for (const char* id : {"\"rId1\"", "\"rId5\""}) EXPECT_NE(rels.find(id), std::string::npos) << id;
  for (const char* id : {"\"rId6\"", "\"rId7\"", "\"rId8\"", "\"rId9\""}) EXPECT_EQ(rels.find(id), std::string::npos) << id;
  EXPECT_EQ(after.at("[Content_Types].xml").find("chart1"), std::string::npos);
  EXPECT_NE(after.at("[Content_Types].xml").find("/word/document.xml"), std::string::npos);
  auto read = dt::read_docx({{"path", path.string()}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["text"], "Открытый абзац\nКонец");
}

// Paragraphs holding text boxes (the old shape form and a drawing with its fallback): every operation
// leaves a document.xml that parses, with each text box still holding a paragraph. A box's paragraph
// is deleted as the paragraph of its own that readers show, from both copies of the box, and the
// paragraph it stands in keeps its text; a paragraph deleted by its own text takes its boxes with it,
// and the count says every paragraph that went. Replacements and inserts act on the outer paragraph
// and its boxes as one.
TEST_F(DocxEditTest, ParagraphsWithTextBoxesAndTheBoxesParagraphs) {
  const std::string ns = std::string("xmlns:w=\"") + kNs +
                         "\" xmlns:v=\"urn:schemas-microsoft-com:vml\" "
                         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"";
  const auto box = [](const std::string& paras) { return "<w:txbxContent>" + paras + "</w:txbxContent>"; };
  const std::string vml = "<w:p><w:r><w:t xml:space=\"preserve\">до рамки </w:t></w:r><w:r><w:pict><v:shape><v:textbox>" +
                          box(para("в рамке Поставщик {{name}}") + para("вторая в рамке")) +
                          "</v:textbox></v:shape></w:pict></w:r><w:r><w:t>после рамки</w:t></w:r></w:p>";
  const std::string drawing =
      "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><a:graphic><a:graphicData>"
      "<wps:wsp><wps:txbx>" + box(para("надпись Поставщик")) +
      "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict>"
      "<v:shape><v:textbox>" + box(para("надпись Поставщик")) +
      "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>";
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + ns +
                          "><w:body>" + para("Вступление") + vml + drawing + para("Конец") +
                          "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
  const auto path = make_docx(at("boxes.docx"), xml);

  struct Case {
    std::string name;
    json ops;
    int deleted, inserted, replaced;
    std::string text;  // read back: the body's paragraphs as parse_blocks gives them, one a line
    std::vector<std::string> absent;  // nowhere in document.xml
  };
  const std::vector<Case> cases = {
      // The drawing's paragraph holds no text of its own: an empty line before its box's.
      {"delete the box's first paragraph", json::parse(R"([{"op":"delete_paragraph","contains":"в рамке поставщик"}])"), 1, 0, 0,
       "Вступление\nдо рамки после рамки\nвторая в рамке\n\nнадпись Поставщик\nКонец", {"{{name}}"}},
      {"delete the box's last paragraph", json::parse(R"([{"op":"delete_paragraph","contains":"ВТОРАЯ в рамке"}])"), 1, 0, 0,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик {{name}}\n\nнадпись Поставщик\nКонец", {"вторая"}},
      {"delete both of the box's paragraphs",
       json::parse(R"([{"op":"delete_paragraph","contains":"в рамке поставщик"},{"op":"delete_paragraph","contains":"вторая"}])"),
       2, 0, 0, "Вступление\nдо рамки после рамки\n\nнадпись Поставщик\nКонец", {"в рамке", "вторая"}},
      {"delete by the text after the box", json::parse(R"([{"op":"delete_paragraph","contains":"после рамки"}])"), 3, 0, 0,
       "Вступление\n\nнадпись Поставщик\nКонец", {"до рамки", "в рамке"}},
      // Both copies of the drawing's box lose the paragraph; the box stays, empty.
      {"delete the drawing's box paragraph", json::parse(R"([{"op":"delete_paragraph","contains":"надпись"}])"), 1, 0, 0,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик {{name}}\nвторая в рамке\n\nКонец", {"надпись"}},
      {"delete an ordinary paragraph", json::parse(R"([{"op":"delete_paragraph","contains":"конец"}])"), 1, 0, 0,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик {{name}}\nвторая в рамке\n\nнадпись Поставщик", {"Конец"}},
      {"insert after the paragraph, not inside the box",
       json::parse(R"([{"op":"insert_after","anchor_text":"в рамке","text":"Вставка"}])"), 0, 1, 0,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик {{name}}\nвторая в рамке\nВставка\n\nнадпись Поставщик\nКонец", {}},
      // The drawing's VML copy is rewritten too, so the two stay alike, and counted once.
      {"replace inside both boxes and beside one",
       json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"},{"op":"replace","find":"рамки","replace":"рамкой"}])"),
       0, 0, 4, "Вступление\nдо рамкой после рамкой\nв рамке Продавец {{name}}\nвторая в рамке\n\nнадпись Продавец\nКонец",
       {"Поставщик", "рамки"}},
      {"fill in a box", json::parse(R"([{"op":"fill","values":{"{{name}}":"Иван"}}])"), 0, 0, 1,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик Иван\nвторая в рамке\n\nнадпись Поставщик\nКонец", {"{{name}}"}},
      // The text before a box and after it is one text.
      {"replace across a box", json::parse(R"([{"op":"replace","find":"рамки после","replace":"и"}])"), 0, 0, 1,
       "Вступление\nдо и рамки\nв рамке Поставщик {{name}}\nвторая в рамке\n\nнадпись Поставщик\nКонец", {"после"}},
      {"appends",
       json::parse(R"([{"op":"append_paragraph","text":"П"},{"op":"append_heading","text":"З"},
                       {"op":"append_table","rows":[["a"]]},{"op":"append_blocks","blocks":[{"type":"paragraph","text":"Б"}]}])"),
       0, 0, 0,
       "Вступление\nдо рамки после рамки\nв рамке Поставщик {{name}}\nвторая в рамке\n\nнадпись Поставщик\nКонец\nП\nЗ\na\nБ", {}},
      {"all at once",
       json::parse(R"([{"op":"delete_paragraph","contains":"надпись"},{"op":"insert_after","anchor_text":"после","text":"Вставка"},
                       {"op":"replace","find":"Поставщик","replace":"Продавец"},{"op":"append_paragraph","text":"П"}])"),
       1, 1, 1, "Вступление\nдо рамки после рамки\nв рамке Продавец {{name}}\nвторая в рамке\nВставка\n\nКонец\nП", {"надпись"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = at("out/" + std::to_string(++n) + ".docx");
    auto r = dt::docx_edit({{"path", path.string()}, {"output", out.string()}, {"operations", c.ops}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->result["paragraphs_deleted"], c.deleted) << c.name;
    EXPECT_EQ(r->result["paragraphs_inserted"], c.inserted) << c.name;
    EXPECT_EQ(r->result["replacements_made"], c.replaced) << c.name;
    EXPECT_EQ(r->result["not_found"], json::array()) << c.name;

    auto package = velora_tools::zip::Package::open(out);
    ASSERT_TRUE(package) << c.name;
    const std::string result = *package->read("word/document.xml");
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(result.data(), result.size());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.description() << " at " << parsed.offset << "\n" << result;
    // The body holds blocks only, and every text box still holds a paragraph.
    const auto body = doc.child("w:document").child("w:body");
    std::string last;
    for (const auto& child : body.children()) {
      last = child.name();
      EXPECT_TRUE(last == "w:p" || last == "w:tbl" || last == "w:sectPr") << c.name << ": " << last;
    }
    EXPECT_EQ(last, "w:sectPr") << c.name;
    for (const auto& found : doc.select_nodes("//w:txbxContent"))
      EXPECT_TRUE(found.node().child("w:p")) << c.name;
    for (const auto& gone : c.absent) EXPECT_EQ(result.find(gone), std::string::npos) << c.name << ": " << gone;

    auto read = dt::parse_blocks(result);
    ASSERT_TRUE(read) << c.name;
    std::string texts;
    for (const auto& b : read->blocks) {
      if (const auto* p = std::get_if<dt::Paragraph>(&b)) texts += (texts.empty() ? "" : "\n") + p->text;
      else texts += (texts.empty() ? "" : "\n") + std::get<dt::Table>(b).rows.at(0).at(0);
    }
    EXPECT_EQ(texts, c.text) << c.name;
  }
  // A replacement beside a text box stays on its side of it.
  const fs::path beside = at("out/beside.docx");
  ASSERT_TRUE(dt::docx_edit({{"path", path.string()}, {"output", beside.string()},
                             {"operations", json::parse(R"([{"op":"replace","find":"после","replace":"за"}])")}}));
  const std::string moved = *velora_tools::zip::Package::open(beside)->read("word/document.xml");
  EXPECT_NE(moved.find("</w:pict></w:r><w:r><w:t xml:space=\"preserve\">за рамки</w:t>"), std::string::npos) << moved;
  EXPECT_NE(moved.find(">до рамки </w:t>"), std::string::npos) << moved;
}

}  // namespace
