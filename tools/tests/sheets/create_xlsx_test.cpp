// create_xlsx: workbooks we write are opened by LibreOffice headless (one start for the suite) in
// the settings it comes with, where it shows the results a file stores and computes only formulas
// stored without one; the first sheet is saved as CSV as shown, and again after a recalculation, and
// values, dates and formula results are compared there. The package itself is checked for the header
// style, filter and frozen row, and its texts are read back by Python's XML parser.
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "sheets/sheets_libreoffice.hpp"
#include "sheets/sheets_python.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/sheets/formula.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
using filetools_test::FileToolsTest;
using json = nlohmann::json;
using velora_tools::documents::create_xlsx;

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') rows.back().back() += '"', ++i;
      else if (c == '"') quoted = false;
      else rows.back().back() += c;
    } else if (c == '"') quoted = true;
    else if (c == ',') rows.back().emplace_back();
    else if (c == '\n') rows.emplace_back(1);
    else if (c != '\r') rows.back().back() += c;
  }
  while (!rows.empty() && rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

class CreateXlsxTest : public FileToolsTest {};

// A register as the agent writes it, its totals as formulas, and formulas of every kind create_xlsx
// computes itself on a sheet of their own; `value` is what our reader shows in the cell (null: left
// to a reader that computes; an error value is computed on reading, not stored), `office` what
// LibreOffice shows there.
struct FormulaCase {
  std::string formula;
  json value;
  std::string office;
};

const std::vector<FormulaCase>& formula_cases() {
  static const std::vector<FormulaCase> cases = {
      {"=СРЗНАЧ(Реестр!B2:B3)", 7.5, "7.5"},
      {"=МИН(Реестр!C2:C3)", 70, "70"},
      {"=MAX(Реестр!C2:C3)", 100, "100"},
      {"=СЧЁТ(Реестр!B2:D4)", 7, "7"},
      {"=СУММ(Реестр!D:D)", 2700, "2700"},
      {"=SUM(1,TRUE,Реестр!A2)", 2, "2"},
      {"=ОКРУГЛ(2,675;2)", 2.68, "2.68"},
      {"=ROUND(-1.5,0)", -2, "-2"},
      {"=ОКРУГЛ(1234,5;-2)", 1200, "1200"},
      {"=ЕСЛИ(Реестр!D2>500;\"крупно\";\"мелко\")", "крупно", "крупно"},
      {"=ЕСЛИ(Реестр!B4=0;0;1/Реестр!B4)", 0, "0"},
      {"=IF(1>0,\"<\"\"a\"\" & b>\")", "<\"a\" & b>", "<\"a\" & b>"},
      {"=Реестр!D2>Реестр!D3", true, "TRUE"},
      {"='Реестр'!A2=\"товар a\"", true, "TRUE"},
      {"=0,3-0,1-0,2", 0, "0"},
      {"=2^-1+10%=0,6", true, "TRUE"},
      {"=-2^2", 4, "4"},
      {"=ДЛСТР(Реестр!A2)", 7, "7"},
      {"=1/0", "#Div0", "#DIV/0!"},
      {"=A22*2", nullptr, "Err:522"},  // a circle of two cells
      {"=A21+1", nullptr, "Err:522"},
  };
  return cases;
}

json formula_book_sheets() {
  json cases = json::array();
  for (const auto& c : formula_cases()) cases.push_back({c.formula});
  return {{{"name", "Реестр"},
           {"headers", {"Наименование", "Кол-во", "Цена", "Сумма"}},
           {"rows", {{"Товар A", 10, 100, "=B2*C2"}, {"Товар B", 5, 70, "=B3*C3"}, {"Итого", nullptr, nullptr, "=СУММ(D2:D3)"}}}},
          {{"name", "Случаи"}, {"rows", cases}}};
}

// The register's totals read back as numbers in every reading tool, and each formula of the cases
// as the office computes it.
TEST_F(CreateXlsxTest, StoresTheResultsOfTheFormulasItCanCompute) {
  const fs::path book = at("register.xlsx");
  ASSERT_TRUE(create_xlsx({{"path", book.string()}, {"sheets", formula_book_sheets()}}));
  auto read = velora_tools::xlsx_tools::read_xlsx({{"path", book.string()}});
  ASSERT_TRUE(read) << read.error();
  const json& register_rows = (*read)["sheets"]["Реестр"]["rows"];
  EXPECT_EQ(register_rows, json::parse(R"j([["Наименование","Кол-во","Цена","Сумма"],["Товар A",10,100,1000],
                                             ["Товар B",5,70,350],["Итого",null,null,1350]])j"));
  const json& case_rows = (*read)["sheets"]["Случаи"]["rows"];
  ASSERT_EQ(case_rows.size(), formula_cases().size()) << read->dump();
  for (std::size_t i = 0; i < formula_cases().size(); ++i)
    EXPECT_EQ(case_rows[i][0], formula_cases()[i].value) << formula_cases()[i].formula;

  auto total = velora_tools::xlsx_tools::table_query(
      {{"path", book.string()},
       {"sheet", "Реестр"},
       {"where", {{{"column", "Наименование"}, {"op", "ne"}, {"value", "Итого"}}}},
       {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "count"}}}}});
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ((*total)["rows"], json::parse("[[1350,2]]")) << total->dump();
  auto inspected = velora_tools::xlsx_tools::xlsx_inspect({{"path", book.string()}});
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["sheets"][0]["column_info"][3]["type"], "number") << inspected->dump();
}

TEST_F(CreateXlsxTest, LibreOfficeOpensTheWorkbookWithItsValuesDatesAndFormulaResults) {
  const fs::path book = at("out/deep/book.xlsx");
  const json args = {
      {"path", book.string()},
      {"sheets",
       {{{"name", "Данные"},
         {"headers", {"Дата", "Сумма", "Формула", "Флаг", "Прочее"}},
         {"rows",
          {{"2024-03-01", 1500, "=СУММ(B2:B3)", true, {1, 2}},
           {"2024-02-30", 10, "=SUM(B2;B3)", false, nullptr},
           {{"Сумма", 5}, {"Лишнее", 1}},
           "abc",
           {"=", "=  ", "=ЕСЛИ(B2>100;\"много\";\"мало\")", "=ОКРУГЛ(1,5;0)", "=TEXTJOIN(\"-\";1;\"a\";\"b\")"},
           {"1899-12-31", "2024-3-1", "2000-02-29", "1900-02-29", 0.5}}}},
        {{"rows", {{"no headers"}}}}}}};
  auto made = create_xlsx(args);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, book.string());
  EXPECT_FALSE(made->backup_id);

  // Package details: header style, filter over the table, frozen first row, future-function names.
  auto package = velora_tools::zip::Package::open(book);
  ASSERT_TRUE(package);
  const std::string styles = *package->read("xl/styles.xml");
  EXPECT_NE(styles.find("FF3647A8"), std::string::npos);
  EXPECT_NE(styles.find("FFFFFFFF"), std::string::npos);
  EXPECT_NE(styles.find("<b/>"), std::string::npos);
  EXPECT_NE(styles.find("dd.mm.yyyy"), std::string::npos);
  const std::string sheet1 = *package->read("xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet1.find("<autoFilter ref=\"A1:E7\""), std::string::npos);
  EXPECT_NE(sheet1.find("ySplit=\"1\""), std::string::npos);
  EXPECT_NE(sheet1.find("_xlfn.TEXTJOIN"), std::string::npos);
  const std::string sheet2 = *package->read("xl/worksheets/sheet2.xml");
  EXPECT_EQ(sheet2.find("autoFilter"), std::string::npos);
  EXPECT_EQ(sheet2.find("ySplit"), std::string::npos);
  const std::string workbook = *package->read("xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"Sheet2\""), std::string::npos);

  // Our own reader shows the result the book stores for a formula it computes, none for one it
  // leaves to the office (TEXTJOIN), and the formula when asked for.
  auto read = velora_tools::xlsx_tools::read_xlsx({{"path", book.string()}, {"sheet", "Данные"}, {"formulas", true}});
  ASSERT_TRUE(read) << read.error();
  const json& page = (*read)["sheets"]["Данные"];
  EXPECT_EQ(page["rows"][1][2], 1510) << page.dump();
  EXPECT_EQ(page["rows"][2][2], 1510) << page.dump();
  EXPECT_EQ(page["rows"][5][2], "много") << page.dump();
  EXPECT_EQ(page["rows"][5][3], 2) << page.dump();
  EXPECT_EQ(page["rows"][5][4], nullptr) << page.dump();
  EXPECT_EQ(page["formulas"]["C2"], "=SUM(B2:B3)") << page.dump();

  // The register and the cases of formulas, as the office shows them as installed (the stored
  // results) and after it computed them all (each sheet to a file named after it).
  const fs::path cases_book = at("register.xlsx");
  ASSERT_TRUE(create_xlsx({{"path", cases_book.string()}, {"sheets", formula_book_sheets()}}));

  const fs::path shown = at("lo/shown.csv"), csv = at("lo/book.csv"), done = at("lo/done");
  fs::create_directories(at("lo"));
  const std::string as_csv =
      "  Dim o(1) As New com.sun.star.beans.PropertyValue\n"
      "  o(0).Name = \"FilterName\" : o(0).Value = \"Text - txt - csv (StarCalc)\"\n"
      "  o(1).Name = \"FilterOptions\" : o(1).Value = \"44,34,76,1,,1033,false,true,true\"\n";
  const std::string basic =
      "  Dim a(0) As New com.sun.star.beans.PropertyValue\n"
      "  a(0).Name = \"Hidden\" : a(0).Value = True\n"
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + book.string() + "\"), \"_blank\", 0, a())\n" +
      as_csv + "  doc.storeToURL(ConvertToURL(\"" + shown.string() + "\"), o())\n"
      "  doc.calculateAll()\n"
      "  doc.storeToURL(ConvertToURL(\"" + csv.string() + "\"), o())\n"
      "  doc.close(True)\n"
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + cases_book.string() + "\"), \"_blank\", 0, a())\n"
      "  For pass = 0 To 1\n"
      "    If pass = 1 Then doc.calculateAll()\n"
      "    For sheet = 1 To 2\n"
      "      o(1).Value = \"44,34,76,1,,1033,false,true,true,false,false,\" & sheet\n"
      "      doc.storeToURL(ConvertToURL(\"" + at("lo").string() + "/\" & sheet & \"-\" & pass & \".csv\"), o())\n"
      "    Next sheet\n"
      "  Next pass\n"
      "  doc.close(True)\n"
      "  Marker(\"" + done.string() + "\", \"ok\")\n";
  const std::string failure =
      sheets_test::run_office_macro(at("lo"), basic, done, 180, sheets_test::OnLoad::as_installed);
  ASSERT_EQ(failure, "");
  const auto rows = parse_csv(sheets_test::read_text(csv));
  const std::vector<std::vector<std::string>> expected = {
      {"Дата", "Сумма", "Формула", "Флаг", "Прочее"},
      {"01.03.2024", "1500", "1510", "TRUE", "[1,2]"},
      {"2024-02-30", "10", "1510", "FALSE", ""},
      {"", "5", "", "", ""},
      {"abc", "", "", "", ""},
      {"=", "=  ", "много", "2", "a-b"},
      {"1899-12-31", "2024-3-1", "29.02.2000", "1900-02-29", "0.5"},
  };
  EXPECT_EQ(rows, expected);
  // Opened as it comes, the book already shows every formula's result.
  EXPECT_EQ(parse_csv(sheets_test::read_text(shown)), expected);

  for (const std::string pass : {"0", "1"}) {
    SCOPED_TRACE(pass == "0" ? "as stored" : "computed by the office");
    const auto register_rows = parse_csv(sheets_test::read_text(at("lo/1-" + pass + "-Реестр.csv")));
    ASSERT_EQ(register_rows.size(), 4u);
    EXPECT_EQ(register_rows[1][3], "1000");
    EXPECT_EQ(register_rows[2][3], "350");
    EXPECT_EQ(register_rows[3][3], "1350");
    const auto case_rows = parse_csv(sheets_test::read_text(at("lo/2-" + pass + "-Случаи.csv")));
    ASSERT_EQ(case_rows.size(), formula_cases().size() + 1);  // under the empty first row
    for (std::size_t i = 0; i < formula_cases().size(); ++i)
      EXPECT_EQ(case_rows[i + 1][0], formula_cases()[i].office) << formula_cases()[i].formula;
  }
}

// Characters XML cannot carry, and the format's own escape written as text, read back whole by
// Python's XML parser and by our reader, in headers and cells alike: before, one U+FFFE made the
// shared strings unreadable to every reader and a NUL cut the rest of its text off.
TEST_F(CreateXlsxTest, EveryCharacterOfATextReadsBack) {
  const std::vector<std::string> texts = {
      "не\uFFFEсимвол", std::string("ноль\0байт", 17), "конец\uFFFF", "одинокий\xED\xA0\x80",
      "_x0041_ как есть", "упр\x01\x1F", "возврат\rкаретки", "таб\tи\nстрока"};
  json header = json::array(), row = json::array();
  for (const auto& t : texts) header.push_back(t), row.push_back(t);
  const fs::path book = at("texts.xlsx");
  auto made = create_xlsx({{"path", book.string()}, {"sheets", {{{"name", "Тексты"}, {"headers", header}, {"rows", {row}}}}}});
  ASSERT_TRUE(made) << made.error();

  const json read_back = sheets_test::python_cell_texts(book);
  ASSERT_TRUE(read_back.contains("shared")) << read_back.dump();
  json expected = json::array();
  for (const auto& t : texts) expected.push_back(sheets_test::code_points(t));
  EXPECT_EQ(read_back["shared"], expected);

  auto ours = velora_tools::xlsx_tools::read_xlsx({{"path", book.string()}});
  ASSERT_TRUE(ours) << ours.error();
  const json& rows = (*ours)["sheets"]["Тексты"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << ours->dump();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A lone surrogate is no character of UTF-8: it reads as the replacement character.
    const std::string want = i == 3 ? std::string("одинокий\uFFFD") : texts[i];
    EXPECT_EQ(rows[0][i], want) << i;
    EXPECT_EQ(rows[1][i], want) << i;
  }
}

// The extremes of a double come back as numbers, not as texts.
TEST_F(CreateXlsxTest, TheLargestDoublesReadBackAsNumbers) {
  const fs::path book = at("extremes.xlsx");
  const double largest = std::numeric_limits<double>::max();
  const json row = {largest, -largest, 1.7976931348623155e308, 1e300, std::numeric_limits<double>::denorm_min()};
  ASSERT_TRUE(create_xlsx({{"path", book.string()}, {"sheets", {{{"rows", {row}}}}}}));
  auto read = velora_tools::xlsx_tools::read_xlsx({{"path", book.string()}});
  ASSERT_TRUE(read) << read.error();
  const json cells = (*read)["sheets"]["Sheet1"]["rows"][0];
  ASSERT_EQ(cells.size(), row.size()) << read->dump();
  for (const auto& cell : cells) EXPECT_TRUE(cell.is_number()) << read->dump();
  EXPECT_EQ(cells[0].get<double>(), largest);
  EXPECT_EQ(cells[1].get<double>(), -largest);
  EXPECT_EQ(cells[3].get<double>(), 1e300);
}

// A number is written as the shortest text that reads back as the same double, as the user typed it.
TEST_F(CreateXlsxTest, NumbersAreWrittenInTheirShortestExactText) {
  const fs::path book = at("exact.xlsx");
  const std::vector<std::pair<double, std::string>> cases = {
      {89.9, "89.9"}, {0.1 + 0.2, "0.30000000000000004"}, {1500, "1500"}, {-0.07, "-0.07"},
      {123456.78, "123456.78"}, {1e21, "1E+21"}, {5e-324, "5e-324"}};
  json first = json::array(), second = json::array();
  for (const auto& [value, text] : cases) first.push_back(value);
  second.push_back("текст");
  second.push_back(89.9);
  ASSERT_TRUE(create_xlsx(
      {{"path", book.string()},
       {"sheets", {{{"name", "Пусто"}, {"rows", {{"a"}}}}, {{"name", "Числа"}, {"headers", {"x"}}, {"rows", {first, second}}}}}}));
  auto package = velora_tools::zip::Package::open(book);
  ASSERT_TRUE(package) << package.error();
  const auto xml = package->read("xl/worksheets/sheet2.xml");
  ASSERT_TRUE(xml) << xml.error();
  for (const auto& [value, text] : cases) EXPECT_NE(xml->find("<v>" + text + "</v>"), std::string::npos) << text << "\n" << *xml;
  EXPECT_EQ(xml->find("89.90000000000001"), std::string::npos);

  auto read = velora_tools::xlsx_tools::read_xlsx({{"path", book.string()}, {"sheet", "Числа"}});
  ASSERT_TRUE(read) << read.error();
  const json rows = (*read)["sheets"]["Числа"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << read->dump();
  EXPECT_EQ(rows[1][0], 89.9) << read->dump();
  EXPECT_EQ(rows[2][1], 89.9) << read->dump();
}

TEST_F(CreateXlsxTest, ErrorsBackupsAndNames) {
  const fs::path book = at("b.xlsx");
  EXPECT_EQ(create_xlsx({{"path", book.string()}}).error(), "Нужен массив sheets");
  EXPECT_EQ(create_xlsx({{"path", book.string()}, {"sheets", json::object()}}).error(), "Нужен массив sheets");
  EXPECT_EQ(create_xlsx({{"path", book.string()}, {"sheets", json::array()}}).error(), "Нужен хотя бы один лист");

  // A bad sheet name fails with the writer's text; the parent folders exist, no file, no backup.
  const fs::path nested = at("new/dir/x.xlsx");
  auto bad = create_xlsx({{"path", nested.string()}, {"sheets", {{{"name", "a/b"}}}}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_TRUE(fs::is_directory(at("new/dir")));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(create_xlsx({{"path", nested.string()}, {"sheets", {json::object(), {{"name", "Sheet1"}}}}}));
  EXPECT_FALSE(fs::exists(nested));
  // Names a spreadsheet program would repair or rename: refused, nothing written.
  for (const json& sheets : {json{{{"name", ""}}}, json{{{"name", "Data"}}, {{"name", "data"}}},
                             json{{{"name", "Реестр"}}, {{"name", "реестр"}}}, json{{{"name", "ÉTÉ"}}, {{"name", "été"}}}}) {
    auto refused = create_xlsx({{"path", nested.string()}, {"sheets", sheets}});
    ASSERT_FALSE(refused) << sheets.dump();
    EXPECT_EQ(refused.error(), sheets[0]["name"] == "" ? "Worksheet name cannot be empty." : "Worksheet name is already in use.");
    EXPECT_FALSE(fs::exists(nested));
  }

  ASSERT_TRUE(create_xlsx({{"path", book.string()}, {"sheets", {json::object(), 5}}}));
  auto again = velora_tools::dispatch::dispatch("create_xlsx", {{"path", book.string()}, {"sheets", {json::object()}}}, nullptr);
  ASSERT_TRUE(again && *again);
  const auto answer = (*again)->to_json();
  EXPECT_TRUE(answer["data"].contains("backup_id"));
  EXPECT_EQ(answer["artifacts"][0]["kind"], "xlsx");
}

TEST(FuturePrefixes, OnlyCallsOfNewerFunctionsOutsideTexts) {
  using velora_tools::xlsx_tools::with_file_prefixes;
  EXPECT_EQ(with_file_prefixes("XLOOKUP(A1,B:B,C:C)"), "_xlfn.XLOOKUP(A1,B:B,C:C)");
  EXPECT_EQ(with_file_prefixes("IF(IFS(A1>1,1),\"IFS(x)\",CONCAT(A1))"), "IF(_xlfn.IFS(A1>1,1),\"IFS(x)\",_xlfn.CONCAT(A1))");
  EXPECT_EQ(with_file_prefixes("_xlfn.IFS(A1,1)+SUM(IFS1)"), "_xlfn.IFS(A1,1)+SUM(IFS1)");
}

}  // namespace
