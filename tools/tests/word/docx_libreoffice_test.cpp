// LibreOffice opens what the Word tools write: one office start converts every document of the
// suite to plain text and saves each again as .docx, so the office's own packages are read back too
// (among them a frame and a shape with text, which the office writes as text boxes).

#include <sys/wait.h>

#include <fstream>

#include "sheets/sheets_libreoffice.hpp"
#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_testing::slurp;

bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

class DocxLibreOfficeTest : public ::testing::Test {
 protected:
  static inline velora_testing::TempHome* home = nullptr;
  static inline std::string failure;
  static fs::path dir() { return home->path() / "lo"; }
  static fs::path doc(const std::string& name) { return dir() / (name + ".docx"); }
  // What the office opens: the documents we wrote, and one the office writes itself.
  static fs::path source(const std::string& name) { return name == "boxes" ? dir() / "boxes.fodt" : doc(name); }
  static fs::path text_of(const std::string& name) { return dir() / (name + ".txt"); }
  static fs::path office_copy(const std::string& name) { return dir() / (name + ".lo.docx"); }
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> n = {"created", "markdown", "edited", "tables", "partners", "boxes"};
    return n;
  }

  static void SetUpTestSuite() {
    home = new velora_testing::TempHome();
    fs::create_directories(dir());
    auto created = dt::create_docx(
        {{"path", doc("created").string()},
         {"title", "Договор поставки"},
         {"paragraphs", json::array({"Москва, 2026 & «кавычки» <теги>"})},
         {"blocks", json::parse(R"([
            {"type":"heading","level":1,"text":"Предмет договора"},
            {"type":"paragraph","text":"Жирный абзац","bold":true},
            {"type":"bullets","items":["Первый пункт","Второй пункт"]},
            {"type":"numbered","items":["Шаг"]},
            {"type":"heading","level":2,"text":"Цены"},
            {"type":"table","rows":[["Товар","Цена"],["Стол",1500]]}])")}});
    if (!created) failure = "create_docx: " + created.error();
    velora_testing::spit(dir() / "doc.md", "# Отчёт\n\nАбзац **один**\n\n- пункт\n\n| A | B |\n|---|---|\n| 1 | 2 |\n");
    auto md = dt::create_docx({{"path", doc("markdown").string()}, {"source", (dir() / "doc.md").string()}});
    if (!md) failure = "create_docx markdown: " + md.error();

    const std::string split = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Заказчик: {{</w:t></w:r><w:r><w:rPr><w:i/></w:rPr>"
                              "<w:t>ФИ</w:t></w:r><w:r><w:t>О}}</w:t></w:r></w:p>";
    make_docx(doc("edited"), document(split + para("Лишний абзац") + para("После него") +
                                      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>"));
    auto edited = dt::docx_edit({{"path", doc("edited").string()},
                                 {"operations", json::parse(R"([
                                    {"op":"fill","values":{"{{ФИО}}":"Иванов Иван"}},
                                    {"op":"delete_paragraph","contains":"лишний"},
                                    {"op":"insert_after","anchor_text":"После него","text":"Вставка"},
                                    {"op":"append_table","rows":[["Итого","100"]]}])")}});
    if (!edited) failure = "docx_edit: " + edited.error();
    // Tables one right after another: two blocks of one document, and one appended after them.
    auto tables = dt::create_docx({{"path", doc("tables").string()},
                                   {"blocks", json::parse(R"([{"type":"table","rows":[["A1"]]},
                                                             {"type":"table","rows":[["B1"]]}])")}});
    if (!tables) failure = "create_docx tables: " + tables.error();
    auto appended = dt::docx_edit({{"path", doc("tables").string()},
                                   {"operations", json::parse(R"([{"op":"append_table","rows":[["C1"]]}])")}});
    if (!appended) failure = "docx_edit tables: " + appended.error();
    // A replacement that holds the text it replaces, in paragraphs and a table cell.
    make_docx(doc("partners"), document(para("Партнёры") + "<w:tbl><w:tr><w:tc>" + para("Партнёры") +
                                        "</w:tc></w:tr></w:tbl>" + para("Наши Партнёры")));
    auto partners = dt::docx_edit({{"path", doc("partners").string()},
                                   {"operations", json::parse(R"([{"op":"replace","find":"Партнёры","replace":"Партнёры-1"}])")}});
    if (!partners) failure = "docx_edit partners: " + partners.error();
    else if (partners->result["not_found"] != json::array()) failure = "docx_edit partners: " + partners->result.dump();
    // A frame and a shape holding text, each anchored in a paragraph as a character of it.
    velora_testing::spit(
        dir() / "boxes.fodt",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
        "<text:p>Вступление.</text:p><text:p>Поставщик: <draw:frame draw:name=\"Рамка1\" text:anchor-type=\"as-char\" "
        "svg:width=\"5cm\" svg:height=\"2cm\"><draw:text-box><text:p>р/с 40702810000000000001</text:p>"
        "<text:p>БИК 043601001</text:p></draw:text-box></draw:frame> ООО «Пример», г. Самара.</text:p>"
        "<text:p>Подпись: <draw:custom-shape text:anchor-type=\"as-char\" svg:width=\"2cm\" svg:height=\"2cm\">"
        "<text:p>М.П.</text:p><draw:enhanced-geometry draw:type=\"ellipse\"/></draw:custom-shape> главный бухгалтер."
        "</text:p><text:p>Конец.</text:p></office:text></office:body></office:document>");
    if (!failure.empty() || !have_soffice()) return;

    std::string basic =
        "  On Error GoTo Failed\n"
        "  Dim h(0) As New com.sun.star.beans.PropertyValue\n"
        "  h(0).Name = \"Hidden\" : h(0).Value = True\n"
        "  Dim t(1) As New com.sun.star.beans.PropertyValue\n"
        "  t(0).Name = \"FilterName\" : t(0).Value = \"Text (encoded)\"\n"
        "  t(1).Name = \"FilterOptions\" : t(1).Value = \"UTF8,LF\"\n";
    for (const auto& n : names()) {
      basic += "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + source(n).string() + "\"), \"_blank\", 0, h())\n"
               "  doc.storeToURL(ConvertToURL(\"" + text_of(n).string() + "\"), t())\n"
               "  SaveAs(doc, \"" + office_copy(n).string() + "\", \"MS Word 2007 XML\")\n"
               "  doc.close(True)\n";
    }
    basic += "  Marker(\"" + (dir() / "done").string() + "\", \"ok\")\n"
             "  Exit Sub\n"
             "Failed:\n"
             "  Marker(\"" + (dir() / "done").string() + "\", \"failed \" & Err & \" \" & Error$)\n";
    failure = sheets_test::run_office_macro(dir(), basic, dir() / "done");
  }
  static void TearDownTestSuite() {
    delete home;
    home = nullptr;
  }
  void SetUp() override {
    if (failure.empty() && !have_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
    ASSERT_EQ(failure, "");
  }

  // The office's text export, one paragraph or table cell per line, blank lines dropped.
  static std::vector<std::string> lines_of(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(slurp(text_of(name)));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
};

// One test case, so that ctest (which runs every case in its own process) starts the office once.
TEST_F(DocxLibreOfficeTest, EveryDocumentWeWriteOpensAndTheOfficeCopiesReadBack) {
  {
  SCOPED_TRACE("created");
  EXPECT_EQ(lines_of("created"), (std::vector<std::string>{"Договор поставки", "Москва, 2026 & «кавычки» <теги>",
                                                          "Предмет договора", "Жирный абзац", "•\tПервый пункт",
                                                          "•\tВторой пункт", "1.\tШаг", "Цены", "Товар", "Цена", "Стол",
                                                          "1500"}));
  // Saved again by the office: the headings, the table and the bold run are still there for read_docx.
  auto read = dt::read_docx({{"path", office_copy("created").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["headings"],
            json::parse(R"([{"level":0,"text":"Договор поставки"},{"level":1,"text":"Предмет договора"},{"level":2,"text":"Цены"}])"));
  EXPECT_EQ((*read)["tables"][0]["rows"], json::parse(R"([["Товар","Цена"],["Стол","1500"]])"));
  EXPECT_NE(std::string((*read)["text"]).find("Москва, 2026 & «кавычки» <теги>"), std::string::npos);
  auto zip = velora_tools::zip::Package::open(office_copy("created"));
  ASSERT_TRUE(zip);
  const std::string xml = *zip->read("word/document.xml");
  const auto bold_text = xml.find("Жирный абзац");
  ASSERT_NE(bold_text, std::string::npos);
  const auto run_start = xml.rfind("<w:r>", bold_text);
  EXPECT_NE(xml.substr(run_start, bold_text - run_start).find("<w:b/>"), std::string::npos);
  }
  {
  SCOPED_TRACE("markdown");
  EXPECT_EQ(lines_of("markdown"), (std::vector<std::string>{"Отчёт", "Абзац один", "•\tпункт", "A", "B", "1", "2"}));
  auto compare = dt::docx_compare({{"from", doc("markdown").string()}, {"to", office_copy("markdown").string()}});
  ASSERT_TRUE(compare) << compare.error();
  EXPECT_EQ((*compare)["identical"], true) << compare->dump();
  }
  {
  SCOPED_TRACE("edited");
  EXPECT_EQ(lines_of("edited"),
            (std::vector<std::string>{"Заказчик: Иванов Иван", "После него", "Вставка", "Итого", "100"}));
  }
  {
  SCOPED_TRACE("partners");
  EXPECT_EQ(lines_of("partners"), (std::vector<std::string>{"Партнёры-1", "Партнёры-1", "Наши Партнёры-1"}));
  }
  {
  SCOPED_TRACE("boxes");
  // The office's text leaves the boxes out; its .docx holds each box twice (a drawing and its VML
  // copy), read once, after the paragraph it stands in, whose text goes on as the office shows it.
  EXPECT_EQ(lines_of("boxes"), (std::vector<std::string>{"Вступление.", "Поставщик:  ООО «Пример», г. Самара.",
                                                        "Подпись:  главный бухгалтер.", "Конец."}));
  const std::string written = *velora_tools::zip::Package::open(office_copy("boxes"))->read("word/document.xml");
  EXPECT_NE(written.find("mc:Fallback"), std::string::npos);
  auto read = dt::read_docx({{"path", office_copy("boxes").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "Вступление.\nПоставщик:  ООО «Пример», г. Самара.\nр/с 40702810000000000001\nБИК 043601001\n"
                             "Подпись:  главный бухгалтер.\nМ.П.\nКонец.");
  }
  SCOPED_TRACE("tables");
  auto read = dt::read_docx({{"path", office_copy("tables").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["tables"].size(), 3u) << (*read)["tables"].dump();
}

}  // namespace
