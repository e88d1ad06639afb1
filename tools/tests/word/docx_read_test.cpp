// Loading packages, reading the body into blocks, and the description read_docx answers.

#include <zip.h>

#include <fmt/format.h>

#include <set>

#include "velora_tools/documents.hpp"
#include "word/body_walk.hpp"
#include "word/text.hpp"
#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_testing::spit;

// A body's paragraph texts outside tables, in order, and the rows of its (last) table.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> texts_of(const dt::Body& body) {
  std::vector<std::string> paragraphs;
  std::vector<std::vector<std::string>> rows;
  for (const auto& block : body.blocks) {
    if (const auto* p = std::get_if<dt::Paragraph>(&block)) paragraphs.push_back(p->text);
    else rows = std::get<dt::Table>(block).rows;
  }
  return {paragraphs, rows};
}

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
    const auto [paragraphs, rows] = texts_of(*body);
    EXPECT_EQ(paragraphs, c.paragraphs);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(body->insertions, c.insertions);
    EXPECT_EQ(body->deletions, c.deletions);
  }
}

// The main document's root as Word and LibreOffice write it, with the namespaces of drawings.
std::string office_document(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + kNs +
         "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:o=\"urn:schemas-microsoft-com:office:office\" xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "xmlns:w10=\"urn:schemas-microsoft-com:office:word\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:wp14=\"http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" mc:Ignorable=\"w14 wp14\"><w:body>" +
         body + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
}

std::string text_run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

// A text box as Word writes one in a run of the paragraph it is anchored in: a DrawingML shape in
// mc:Choice and its VML copy in mc:Fallback, each holding the box's paragraphs.
std::string word_box(const std::string& paragraphs) {
  return "<w:r><w:rPr><w:noProof/></w:rPr><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
         "<wp:anchor distT=\"45720\" distB=\"45720\" distL=\"114300\" distR=\"114300\" simplePos=\"0\" "
         "relativeHeight=\"251659264\" behindDoc=\"0\" locked=\"0\" layoutInCell=\"1\" allowOverlap=\"1\">"
         "<wp:simplePos x=\"0\" y=\"0\"/><wp:positionH relativeFrom=\"column\"><wp:posOffset>0</wp:posOffset></wp:positionH>"
         "<wp:positionV relativeFrom=\"paragraph\"><wp:posOffset>0</wp:posOffset></wp:positionV>"
         "<wp:extent cx=\"2360930\" cy=\"1404620\"/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/>"
         "<wp:wrapSquare wrapText=\"bothSides\"/><wp:docPr id=\"217\" name=\"Надпись 2\"/><wp:cNvGraphicFramePr/>"
         "<a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData "
         "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp><wps:cNvSpPr txBox=\"1\">"
         "<a:spLocks noChangeArrowheads=\"1\"/></wps:cNvSpPr><wps:spPr bwMode=\"auto\"><a:xfrm><a:off x=\"0\" y=\"0\"/>"
         "<a:ext cx=\"2360930\" cy=\"1404620\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></wps:spPr>"
         "<wps:txbx><w:txbxContent>" + paragraphs + "</w:txbxContent></wps:txbx><wps:bodyPr rot=\"0\" vert=\"horz\" "
         "wrap=\"square\" lIns=\"91440\" tIns=\"45720\" rIns=\"91440\" bIns=\"45720\" anchor=\"t\" anchorCtr=\"0\">"
         "<a:spAutoFit/></wps:bodyPr></wps:wsp></a:graphicData></a:graphic><wp14:sizeRelH relativeFrom=\"margin\">"
         "<wp14:pctWidth>40000</wp14:pctWidth></wp14:sizeRelH></wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict>"
         "<v:shapetype id=\"_x0000_t202\" coordsize=\"21600,21600\" o:spt=\"202\" path=\"m,l,21600r21600,l21600,xe\">"
         "<v:stroke joinstyle=\"miter\"/><v:path gradientshapeok=\"t\" o:connecttype=\"rect\"/></v:shapetype>"
         "<v:shape id=\"Надпись 2\" o:spid=\"_x0000_s1026\" type=\"#_x0000_t202\" style=\"position:absolute;"
         "margin-left:0;margin-top:0;width:185.9pt;height:110.6pt;z-index:251659264\"><v:textbox "
         "style=\"mso-fit-shape-to-text:t\"><w:txbxContent>" + paragraphs + "</w:txbxContent></v:textbox>"
         "<w10:wrap type=\"square\"/></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

// A frame or a shape with text as LibreOffice's docx export writes it: the DrawingML shape and a VML
// rectangle or oval beside it, each with the paragraphs.
std::string libreoffice_box(const std::string& paragraphs, bool shape) {
  const std::string vml = shape ? "v:oval" : "v:rect";
  return std::string("<w:r><w:rPr></w:rPr><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:inline distT=\"0\" "
                     "distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"1800225\" cy=\"720090\"/><wp:effectExtent l=\"0\" "
                     "t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"1\" name=\"") +
         (shape ? "Shape1" : "Рамка1") +
         "\"></wp:docPr><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData "
         "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp><wps:cNvSpPr" +
         (shape ? "" : " txBox=\"1\"") +
         "/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1800225\" cy=\"720090\"/></a:xfrm><a:prstGeom prst=\"" +
         (shape ? "ellipse" : "rect") + "\"/></wps:spPr><wps:txbx><w:txbxContent>" + paragraphs +
         "</w:txbxContent></wps:txbx><wps:bodyPr anchor=\"t\" lIns=\"53975\" tIns=\"53975\" rIns=\"53975\" bIns=\"53975\">"
         "<a:noAutofit/></wps:bodyPr></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice>"
         "<mc:Fallback><w:pict><" + vml + " strokecolor=\"#000000\" style=\"position:absolute;width:141.75pt;height:56.7pt\">"
         "<v:textbox inset=\"0.06in,0.06in,0.06in,0.06in\"><w:txbxContent>" + paragraphs +
         "</w:txbxContent></v:textbox><w10:wrap type=\"square\"/></" + vml + "></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

std::string lo_paragraph(const std::string& text, const std::string& style) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/><w:bidi w:val=\"0\"/><w:jc w:val=\"left\"/><w:rPr></w:rPr></w:pPr>"
         "<w:r><w:rPr></w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
}

std::string field_char(const std::string& type) { return "<w:r><w:fldChar w:fldCharType=\"" + type + "\"/></w:r>"; }
std::string field_code(const std::string& code) {
  return "<w:r><w:instrText xml:space=\"preserve\">" + code + "</w:instrText></w:r>";
}
// A field as Word writes it: its code between the begin and separate marks, its result after.
std::string field(const std::string& code, const std::string& result) {
  return field_char("begin") + code + field_char("separate") + result + field_char("end");
}

struct ShownCase {
  const char* what;
  std::string body;
  std::vector<std::string> paragraphs;  // outside tables, in order
  std::vector<std::vector<std::string>> rows;  // of the one table, when there is one
  std::uint64_t insertions = 0, deletions = 0, moves = 0;
};

// Documents as Word and LibreOffice write them, each read as those programs show it (the outer
// texts as LibreOffice's text export gives them, the boxes' texts as the document's own XML holds
// them), beside the ordinary document of the same kind.
std::vector<ShownCase> shown_cases() {
  const std::string bank = "<w:p><w:pPr><w:pStyle w:val=\"a3\"/></w:pPr>" + text_run("р/с 40702810000000000001") +
                           "</w:p><w:p><w:pPr><w:pStyle w:val=\"a3\"/></w:pPr>" + text_run("БИК 043601001") + "</w:p>";
  const std::string moved = "<w:moveFrom w:id=\"3\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\">" +
                            text_run("Перенесённый абзац.") + "</w:moveFrom>";
  return {
      {"a text box as Word writes it",
       "<w:p>" + text_run("Поставщик: ") + word_box(bank) + text_run("ООО «Пример», г. Самара.") + "</w:p>",
       {"Поставщик: ООО «Пример», г. Самара.", "р/с 40702810000000000001", "БИК 043601001"}, {}},
      {"a frame as LibreOffice exports it",
       "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + text_run("Поставщик: ") + "<w:r><w:rPr></w:rPr></w:r>" +
           text_run(" ООО «Пример», г. Самара.") +
           libreoffice_box(lo_paragraph("р/с 40702810000000000001", "FrameContents") + lo_paragraph("БИК 043601001", "FrameContents"),
                           false) +
           "</w:p>",
       {"Поставщик:  ООО «Пример», г. Самара.", "р/с 40702810000000000001", "БИК 043601001"}, {}},
      {"a shape as LibreOffice exports it",
       "<w:p>" + text_run("Подпись: ") + libreoffice_box(lo_paragraph("М.П.", "Normal"), true) +
           text_run(" главный бухгалтер.") + "</w:p>" + para("Конец."),
       {"Подпись:  главный бухгалтер.", "М.П.", "Конец."}, {}},
      {"a text box in a table cell",
       "<w:tbl><w:tr><w:tc><w:p>" + text_run("Подпись: ") + word_box(para("М.П.")) + text_run("главный бухгалтер") +
           "</w:p></w:tc><w:tc>" + para("Иванов") + "</w:tc></w:tr></w:tbl>",
       {}, {{"Подпись: главный бухгалтер\nМ.П.", "Иванов"}}},
      {"two boxes and a table in one",
       "<w:p>" + text_run("А ") + word_box(para("первая")) + text_run("Б ") +
           word_box(para("вторая") + "<w:tbl><w:tr><w:tc>" + para("ячейка") + "</w:tc></w:tr></w:tbl>") + text_run("В") + "</w:p>",
       {"А Б В", "первая", "вторая"}, {{"ячейка"}}},
      {"a box without its paragraph's text", "<w:p>" + word_box(para("только рамка")) + "</w:p>", {"", "только рамка"}, {}},
      {"an ordinary document", para("Поставщик: ООО «Пример»") + para("БИК 043601001"),
       {"Поставщик: ООО «Пример»", "БИК 043601001"}, {}},
      // A paragraph dragged under tracking: its text moved away from the second place reads as deleted.
      {"a tracked move",
       para("Первый абзац.") +
           "<w:p><w:pPr><w:rPr><w:moveFrom w:id=\"1\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\"/></w:rPr></w:pPr>"
           "<w:moveFromRangeStart w:id=\"2\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\" w:name=\"move1\"/>" +
           moved + "<w:moveFromRangeEnd w:id=\"2\"/></w:p>" + para("Второй абзац.") +
           "<w:p><w:pPr><w:rPr><w:moveTo w:id=\"4\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\"/></w:rPr></w:pPr>"
           "<w:moveToRangeStart w:id=\"5\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\" w:name=\"move1\"/>"
           "<w:moveTo w:id=\"6\" w:author=\"А\" w:date=\"2024-01-01T00:00:00Z\">" +
           text_run("Перенесённый абзац.") + "</w:moveTo><w:moveToRangeEnd w:id=\"5\"/></w:p>",
       {"Первый абзац.", "", "Второй абзац.", "Перенесённый абзац."}, {}, 0, 0, 1},
      {"a tracked insertion and deletion",
       "<w:p>" + text_run("Было ") + "<w:del w:id=\"1\" w:author=\"А\"><w:r><w:delText>удалено</w:delText></w:r></w:del>" +
           "<w:ins w:id=\"2\" w:author=\"А\">" + text_run("вставлено") + "</w:ins></w:p>",
       {"Было вставлено"}, {}, 1, 1, 0},
      // Mail-merge templates nest fields in an IF's code; only the outermost field's result shows.
      {"nested fields",
       "<w:p>" + text_run("Статус: ") +
           field(field_code(" IF ") + field(field_code(" MERGEFIELD Долг "), text_run("5000")) +
                     field_code(" &gt; 0 \"есть долг\" \"нет долга\" "),
                 text_run("есть долг")) +
           text_run(".") + "</w:p><w:p>" +
           field(field_code(" IF ") + field(field_code(" MERGEFIELD Пол "), text_run("ж")) +
                     field_code(" = \"м\" \"Уважаемый\" \"Уважаемая\" "),
                 text_run("Уважаемая")) +
           text_run(" Анна!") + "</w:p>",
       {"Статус: есть долг.", "Уважаемая Анна!"}, {}},
      {"one merge field", "<w:p>" + text_run("Клиент: ") + field(field_code(" MERGEFIELD Клиент "), text_run("ООО «Ромашка»")) + "</w:p>",
       {"Клиент: ООО «Ромашка»"}, {}},
  };
}

TEST(DocxBlocks, TextBoxesMovesAndNestedFieldsReadAsTheirProgramsShowThem) {
  for (const auto& c : shown_cases()) {
    SCOPED_TRACE(c.what);
    auto body = dt::parse_blocks(office_document(c.body));
    ASSERT_TRUE(body) << body.error();
    const auto [paragraphs, rows] = texts_of(*body);
    EXPECT_EQ(paragraphs, c.paragraphs);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(body->insertions, c.insertions);
    EXPECT_EQ(body->deletions, c.deletions);
    EXPECT_EQ(body->moves, c.moves);
  }
}

// Boxes are read after their paragraph, so they are held until it ends; one too large to hold, or
// nested deeper than boxes go, is read where it stands, the paragraph around it ended before it and
// going on after it: every text is read once, none is lost.
TEST(DocxBlocks, BoxesTooLargeOrTooDeepToHoldLoseNoText) {
  const std::string big(5u << 20, 'x');
  std::string nested = para("самая внутренняя");
  for (int level = 12; level >= 1; --level) nested = "<w:p>" + text_run("уровень " + std::to_string(level) + " ") + word_box(nested) + "</w:p>";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> paragraphs;
  };
  std::vector<std::string> deep;
  for (int level = 1; level <= 12; ++level) deep.push_back("уровень " + std::to_string(level) + " ");
  deep.push_back("самая внутренняя");
  for (const auto& c : std::vector<Case>{
           {"a box of five megabytes",
            "<w:p>" + text_run("до ") + word_box(para("рамка") + para(big)) + text_run("после") + "</w:p>" + para("конец"),
            {"до ", "рамка", big, "после", "конец"}},
           {"boxes twelve deep", nested, deep}}) {
    SCOPED_TRACE(c.what);
    auto body = dt::parse_blocks(office_document(c.body));
    ASSERT_TRUE(body) << body.error();
    std::vector<std::string> paragraphs;
    for (const auto& block : body->blocks) paragraphs.push_back(std::get<dt::Paragraph>(block).text);
    // Every text once (a paragraph ended before a box and read on after it may leave an empty rest).
    std::multiset<std::string> got(paragraphs.begin(), paragraphs.end()), want(c.paragraphs.begin(), c.paragraphs.end());
    got.erase("");
    EXPECT_EQ(got, want);
    if (std::string(c.what) == "a box of five megabytes") {
      EXPECT_EQ(paragraphs, c.paragraphs);
    }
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

// What read_docx, docx_compare and the content search read of documents with boxes, moves and
// nested fields: each text once, the box's paragraphs after the one they stand in.
TEST_F(DocxReadTest, BoxesMovesAndFieldsReadOnceInTheDescriptionTheComparisonAndTheSearch) {
  const auto cases = shown_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = make_docx(at("shown.docx"), office_document(c.body));
    auto d = dt::read_docx({{"path", path.string()}});
    ASSERT_TRUE(d) << d.error();
    std::string text;
    for (const auto& p : c.paragraphs) text += p + "\n";
    for (const auto& row : c.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) text += (i ? " | " : "") + row[i];
      text += "\n";
    }
    if (c.rows.empty() || c.paragraphs.empty()) {
      EXPECT_EQ((*d)["text"], velora_tools::docx_tools::text::trimmed(text));
      auto searched = velora_tools::documents::docx_text(path);
      ASSERT_TRUE(searched) << searched.error();
      EXPECT_EQ(*searched, text);
    }
    ASSERT_EQ((*d)["paragraphs"].size(), c.paragraphs.size());
    for (std::size_t i = 0; i < c.paragraphs.size(); ++i) EXPECT_EQ((*d)["paragraphs"][i]["text"], c.paragraphs[i]);
    EXPECT_EQ((*d)["tracked_changes"], json({{"deletions", c.deletions}, {"insertions", c.insertions}, {"moves", c.moves}}));
  }

  // A word changed in the paragraph around a box is a change of that paragraph; the box's lines are
  // unchanged, once each.
  const auto& boxed = cases.front();
  const auto from = make_docx(at("from.docx"), office_document(boxed.body));
  std::string edited = boxed.body;
  edited.replace(edited.find("Самара"), std::string("Самара").size(), "Тольятти");
  const auto to = make_docx(at("to.docx"), office_document(edited));
  auto compared = dt::docx_compare({{"from", from.string()}, {"to", to.string()}});
  ASSERT_TRUE(compared) << compared.error();
  EXPECT_EQ((*compared)["identical"], false);
  EXPECT_EQ((*compared)["summary"], json({{"added", 0}, {"changed", 1}, {"removed", 0}, {"unchanged", 2}}));
  EXPECT_EQ((*compared)["changes"],
            json::parse(R"([{"kind":"changed","index_from":0,"index_to":0,"old":"Поставщик: ООО «Пример», г. Самара.",)"
                        R"("new":"Поставщик: ООО «Пример», г. Тольятти."}])"));
  auto same = dt::docx_compare({{"from", from.string()}, {"to", from.string()}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["summary"], json({{"added", 0}, {"changed", 0}, {"removed", 0}, {"unchanged", 3}}));
}

// Footnotes and endnotes as Word writes them: each part opens with the separator lines Word draws
// above the notes, which are no notes, then the notes, each beginning with its own mark. Their
// texts follow the body, numbered in order, and are counted; the body's paragraphs, the blanks
// offered to fill, the content search and the comparison read the body alone. A document without
// notes reads as before.
TEST_F(DocxReadTest, FootnotesAndEndnotesFollowTheBodyAndAreCounted) {
  const auto notes_part = [](const std::string& kind, const std::string& note) {
    const std::string ref = kind == "footnote" ? "FootnoteReference" : "EndnoteReference";
    const std::string style = kind == "footnote" ? "FootnoteText" : "EndnoteText";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:") + kind + "s xmlns:w=\"" + kNs +
           "\"><w:" + kind + " w:type=\"separator\" w:id=\"-1\"><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:r>"
           "<w:separator/></w:r></w:p></w:" + kind + "><w:" + kind + " w:type=\"continuationSeparator\" w:id=\"0\"><w:p>"
           "<w:r><w:continuationSeparator/></w:r></w:p></w:" + kind + "><w:" + kind + " w:id=\"1\"><w:p><w:pPr><w:pStyle w:val=\"" +
           style + "\"/></w:pPr><w:r><w:rPr><w:rStyle w:val=\"" + ref + "\"/></w:rPr><w:" + kind + "Ref/></w:r><w:r>"
           "<w:t xml:space=\"preserve\"> " + note + "</w:t></w:r></w:p></w:" + kind + "></w:" + kind + "s>";
  };
  const auto referenced = [](const std::string& kind, const std::string& before, const std::string& after) {
    return "<w:p><w:r><w:t>" + before + "</w:t></w:r><w:r><w:rPr><w:rStyle w:val=\"" +
           (kind == "footnote" ? "FootnoteReference" : "EndnoteReference") + "\"/></w:rPr><w:" + kind +
           "Reference w:id=\"1\"/></w:r><w:r><w:t xml:space=\"preserve\">" + after + "</w:t></w:r></w:p>";
  };
  const std::string body = "Поставка товара в срок.\nЦена — по счёту [дата].";
  struct Case {
    const char* what;
    std::string document_xml;
    std::vector<velora_tools::zip::NewEntry> parts;
    std::string text;
    int footnotes, endnotes;
  };
  const std::vector<Case> cases{
      {"a footnote and an endnote",
       document(referenced("footnote", "Поставка товара", " в срок.") + referenced("endnote", "Цена", " — по счёту [дата].")),
       {{"word/footnotes.xml", notes_part("footnote", "Основание: ст. 506 ГК РФ, [пункт].")},
        {"word/endnotes.xml", notes_part("endnote", "Ставка НДС — 20 %.")}},
       body + "\n\nСноски:\n[1] Основание: ст. 506 ГК РФ, [пункт].\n\nКонцевые сноски:\n[1] Ставка НДС — 20 %.", 1, 1},
      {"no notes", document(para("Поставка товара в срок.") + para("Цена — по счёту [дата].")), {}, body, 0, 0},
  };
  const auto plain = make_docx(at("plain.docx"), document(para("Поставка товара в срок.") + para("Цена — по счёту [дата].")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = make_docx(at("notes.docx"), c.document_xml, c.parts);
    auto d = dt::read_docx({{"path", path.string()}});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)["text"], c.text);
    EXPECT_EQ((*d)["footnotes"], c.footnotes);
    EXPECT_EQ((*d)["endnotes"], c.endnotes);
    EXPECT_EQ((*d)["characters"], velora_tools::docx_tools::walk::chars_in(c.text));
    EXPECT_EQ((*d)["paragraphs_total"], 2);
    EXPECT_EQ((*d)["placeholders"], json::array({"[дата]"}));
    auto searched = velora_tools::documents::docx_text(path);
    ASSERT_TRUE(searched) << searched.error();
    EXPECT_EQ(*searched, body + "\n");
    auto compared = dt::docx_compare({{"from", path.string()}, {"to", plain.string()}});
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_EQ((*compared)["identical"], true);
  }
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
