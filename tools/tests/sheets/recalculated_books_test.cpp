// Books that ask to be calculated on load (<calcPr fullCalcOnLoad="1"/>): writers that store 0 as
// every formula's result ask so, and so does xlsx_edit once it has dropped the stored results. In
// such a book a formula's stored result is not its value: read_xlsx, table_query, xlsx_inspect and
// the content search give the value computed from the book's cells, and a formula that is not
// computed here reads as null with a note naming its cell or column, never as 0 or a silent gap.
// A book without the flag reads its stored values as before. The values expected are those
// the office suite shows for the same books, run headless with recalculation on load.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;

constexpr const char* kFlag = R"(<calcPr calcId="124519" fullCalcOnLoad="1"/>)";
constexpr const char* kNoFlag = R"(<calcPr calcId="191029"/>)";

std::string text_cell(const std::string& ref, const std::string& text) {
  return fmt::format(R"(<c r="{}" t="inlineStr"><is><t>{}</t></is></c>)", ref, text);
}
std::string number_cell(const std::string& ref, double v) { return fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, v); }
// A formula as such writers store it: its result 0 (or `stored`, or none at all).
std::string formula_cell(const std::string& ref, const std::string& formula, const char* stored = "0", int style = 0) {
  return fmt::format(R"(<c r="{}"{}><f>{}</f>{}</c>)", ref, style ? fmt::format(R"( s="{}")", style) : "", formula,
                     stored ? fmt::format("<v>{}</v>", stored) : "");
}

// A formula's text in the sheet's XML.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

struct SheetXml {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // the cells of rows 1, 2, ...
};

// A workbook as a writer that does not compute writes it: inline strings, a date style (1), the
// calculation settings given.
void write_book(const fs::path& path, const std::vector<SheetXml>& sheets, const std::string& calc,
                const std::string& defined_names = "") {
  std::string overrides, listed, rels;
  std::vector<velora_tools::zip::NewEntry> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    overrides += fmt::format(R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)", i + 1);
    listed += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
    std::string data;
    for (std::size_t r = 0; r < sheets[i].rows.size(); ++r) {
      data += fmt::format(R"(<row r="{}">)", r + 1);
      for (const auto& c : sheets[i].rows[r]) data += c;
      data += "</row>";
    }
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                       R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                           data + "</sheetData></worksheet>"});
  }
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  entries.insert(entries.begin(),
                 {{"[Content_Types].xml",
                   R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)" +
                       overrides + "</Types>"},
                  {"_rels/.rels",
                   R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
                  {"xl/workbook.xml",
                   R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
                       listed + "</sheets>" + defined_names + calc + "</workbook>"},
                  {"xl/_rels/workbook.xml.rels",
                   R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + rels +
                       "</Relationships>"},
                  {"xl/styles.xml",
                   R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>)"}});
  ASSERT_TRUE(velora_tools::zip::write(path, entries));
}

// An invoice: quantities times prices (one of them rounded) and a total under them.
SheetXml invoice(const char* stored, bool true_values = false) {
  SheetXml s{"Счёт", {{text_cell("A1", "Товар"), text_cell("B1", "Цена"), text_cell("C1", "Кол-во"), text_cell("D1", "Сумма")}}};
  const struct {
    const char* name;
    double price, count;
    const char* formula;
    const char* value;  // the office suite's result
  } lines[] = {{"Бумага", 350.5, 12, "B2*C2", "4206"},
               {"Ручки", 27.9, 150, "ROUND(B3*C3,2)", "4185"},
               {"Папки", 119, 35, "B4*C4", "4165"},
               {"Скрепки", 48.25, 20, "B5*C5", "965"}};
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const std::string r = std::to_string(i + 2);
    s.rows.push_back({text_cell("A" + r, lines[i].name), number_cell("B" + r, lines[i].price),
                      number_cell("C" + r, lines[i].count), formula_cell("D" + r, lines[i].formula, true_values ? lines[i].value : stored)});
  }
  s.rows.push_back({text_cell("A6", "Итого"), formula_cell("D6", "SUM(D2:D5)", true_values ? "13521" : stored)});
  return s;
}

const json kInvoiceRows = json::parse(R"([["Товар","Цена","Кол-во","Сумма"],["Бумага",350.5,12,4206],
    ["Ручки",27.9,150,4185],["Папки",119,35,4165],["Скрепки",48.25,20,965],["Итого",null,null,13521]])");

class RecalculatedBooks : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return home.path() / name; }
  static json sheet_page(const fs::path& book, const std::string& sheet, json extra = json::object()) {
    extra["path"] = book.string();
    extra["sheet"] = sheet;
    auto answer = read_xlsx(extra);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? (*answer)["sheets"][sheet] : json();
  }
  static json query(const fs::path& book, json args) {
    args["path"] = book.string();
    auto answer = table_query(args);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }
  static json inspect(const fs::path& book) {
    auto answer = xlsx_inspect({{"path", book.string()}});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }
  velora_testing::TempHome home;
};

// The products and the total of an invoice whose writer stored 0 for each (or nothing), beside the
// same invoice as the office suite saves it (true results, no flag), and one without the flag whose
// stored results are wrong: only the flag makes the stored results give way.
TEST_F(RecalculatedBooks, FormulaCellsReadAsTheirComputedValues) {
  struct Case {
    const char* name;
    SheetXml sheet;
    const char* calc;
    json rows;
  };
  json stale = kInvoiceRows;
  for (int r = 1; r <= 5; ++r) stale[r][3] = 1;
  const std::vector<Case> cases = {
      {"zeros stored, flagged", invoice("0"), kFlag, kInvoiceRows},
      {"no results stored, flagged", invoice(nullptr), kFlag, kInvoiceRows},
      {"flagged as true", invoice("0"), R"(<calcPr fullCalcOnLoad="true"/>)", kInvoiceRows},
      {"saved by the office suite", invoice(nullptr, true), kNoFlag, kInvoiceRows},
      {"stale results, no flag", invoice("1"), kNoFlag, stale},
      {"stale results, no calcPr at all", invoice("1"), "", stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path book = at(std::string(c.name) + ".xlsx");
    write_book(book, {c.sheet}, c.calc);
    const json page = sheet_page(book, "Счёт", {{"formulas", true}});
    EXPECT_EQ(page["rows"], c.rows) << page.dump();
    EXPECT_FALSE(page.contains("note")) << page.dump();
    EXPECT_EQ(page["formulas"]["D6"], "=SUM(D2:D5)");
    const json total = query(book, {{"where", {{{"column", "Товар"}, {"op", "ne"}, {"value", "Итого"}}}},
                                    {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "max"}}}}});
    EXPECT_EQ(total["rows"], json::array({json::array({c.rows[1][3].get<double>() + c.rows[2][3].get<double>() +
                                                           c.rows[3][3].get<double>() + c.rows[4][3].get<double>(),
                                                       std::max({c.rows[1][3].get<double>(), c.rows[2][3].get<double>(),
                                                                 c.rows[3][3].get<double>(), c.rows[4][3].get<double>()})})}))
        << total.dump();
    EXPECT_FALSE(total.contains("note")) << total.dump();
    const json column = inspect(book)["sheets"][0]["column_info"][3];
    EXPECT_EQ(column["sample"], json::array({c.rows[1][3], c.rows[2][3], c.rows[3][3]})) << column.dump();
    EXPECT_EQ(column["type"], "number");
  }
}

// Dates from a date formula (its cell formatted as a date), texts from IF, and a reference to another
// sheet, as the office suite computes them.
TEST_F(RecalculatedBooks, DatesTextsAndOtherSheets) {
  SheetXml sheet{"Лист1", {{text_cell("A1", "Товар"), text_cell("B1", "Цена"), text_cell("C1", "Кол-во"), text_cell("D1", "Дата"),
                           text_cell("E1", "Оплатить до"), text_cell("F1", "Крупный"), text_cell("G1", "С доставкой")}}};
  const std::pair<const char*, std::pair<double, double>> lines[] = {{"Бумага", {350.5, 12}}, {"Ручки", {27.9, 150}}};
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const std::string r = std::to_string(i + 2);
    sheet.rows.push_back({text_cell("A" + r, lines[i].first), number_cell("B" + r, lines[i].second.first),
                          number_cell("C" + r, lines[i].second.second),
                          fmt::format(R"(<c r="D{}" s="1"><v>{}</v></c>)", r, 45292 + 31 * i),
                          formula_cell("E" + r, "D" + r + "+10", "0", 1),
                          formula_cell("F" + r, "IF(B" + r + "*C" + r + R"(&gt;4200,"да","нет"))"),
                          formula_cell("G" + r, "B" + r + "*C" + r + "+'Доставка'!B1")});
  }
  const SheetXml delivery{"Доставка", {{text_cell("A1", "Стоимость"), number_cell("B1", 500)}}};
  const fs::path book = at("rich.xlsx");
  write_book(book, {sheet, delivery}, kFlag);
  EXPECT_EQ(sheet_page(book, "Лист1")["rows"], json::parse(R"([["Товар","Цена","Кол-во","Дата","Оплатить до","Крупный","С доставкой"],
      ["Бумага",350.5,12,"2024-01-01","2024-01-11","да",4706],["Ручки",27.9,150,"2024-02-01","2024-02-11","нет",4685]])"));
}

// A register a script wrote (every formula stored as 0, the book marked to be calculated on load),
// with one formula of each common kind of accounting books: each reads as the office suite shows it
// once it has calculated the book (its values are written here). A formula whose value the programs
// in common use give differently (a decimal joined to a text, a text of digits matched against
// numbers, a logical cell counted as 1, 0^0) reads as null and is named; so do the few where this
// suite follows the 1900 date system of the format's own program (a day 60 that never was) and its
// error kinds, which the office suite gives otherwise.
TEST_F(RecalculatedBooks, TheCommonFormulaKindsReadAsTheOfficeSuiteComputesThem) {
  SheetXml data{"Данные", {{text_cell("A1", "Товар"), text_cell("B1", "Категория"), text_cell("C1", "Сумма"), text_cell("D1", "Дата"),
                            text_cell("E1", "Кол-во"), text_cell("G1", "Порог"), text_cell("H1", "Скидка")}}};
  const struct {
    const char *item, *group;
    double sum, day, count;
  } lines[] = {{"Бумага", "Канцтовары", 1200.5, 46037, 10},
               {"Ручки", "Канцтовары", 350, 46081, 25},
               {"Стол", "Мебель", 15000, 46112, 1},
               {"Стул", "Мебель", 4500.25, 46387, 4},
               {"Кофе", "Продукты", 890, 45351, 3}};
  const double tiers[][2] = {{0, 0}, {1000, 0.05}, {5000, 0.1}, {10000, 0.15}};
  const std::string mixed[] = {text_cell("I2", "350"), number_cell("I3", 350), text_cell("I4", "abc"),
                               R"(<c r="I5" t="b"><v>1</v></c>)", text_cell("I6", "1200,5")};
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const std::string r = std::to_string(i + 2);
    std::vector<std::string> row = {text_cell("A" + r, lines[i].item), text_cell("B" + r, lines[i].group),
                                    number_cell("C" + r, lines[i].sum),
                                    fmt::format(R"(<c r="D{}" s="1"><v>{}</v></c>)", r, lines[i].day),
                                    number_cell("E" + r, lines[i].count)};
    if (i < std::size(tiers)) {
      row.push_back(number_cell("G" + r, tiers[i][0]));
      row.push_back(number_cell("H" + r, tiers[i][1]));
    }
    row.push_back(mixed[i]);
    data.rows.push_back(std::move(row));
  }
  struct Case {
    const char* formula;
    json value;         // null: not computed here
    bool dated = false;  // the cell formatted as a date
  };
  const std::vector<Case> cases = {
      // Conditional sums and counts: texts without regard to case, wildcards, comparisons, dates,
      // a sum range given by its corner, whole columns.
      {R"(SUMIF(Данные!B2:B6,"Мебель",Данные!C2:C6))", 19500.25},
      {R"(SUMIF(Данные!C2:C6,"<>350"))", 21590.75},
      {R"(SUMIF(Данные!B2:B6,"Мебель",Данные!C2))", 19500.25},
      {R"(SUMIF(Данные!B:B,"Мебель",Данные!C:C))", 19500.25},
      {R"(SUMIFS(Данные!C2:C6,Данные!B2:B6,"Канц*",Данные!E2:E6,">5"))", 1550.5},
      {R"(COUNTIF(Данные!C2:C6,">1000"))", 3},
      {R"(COUNTIF(Данные!A2:A6,"?у*"))", 2},
      {R"(COUNTIF(Данные!B2:B6,"канцтовары"))", 2},
      {R"(COUNTIF(Данные!C2:C6,1200.5))", 1},
      {R"(COUNTIF(Данные!C2:C6,"350"))", 1},
      {R"(COUNTIF(Данные!A2:A6,"<>"))", 5},
      {R"(COUNTIF(Данные!F:F,""))", 1048576},
      {R"(COUNTIF(Данные!D2:D6,">="&DATE(2026,3,1)))", 2},
      {R"(COUNTIFS(Данные!B2:B6,"<>Мебель",Данные!E2:E6,"<=10"))", 2},
      {R"(AVERAGEIF(Данные!B2:B6,"мебель",Данные!C2:C6))", 9750.125},
      {R"(AVERAGEIF(Данные!B2:B6,"нет",Данные!C2:C6))", "#Div0"},
      // Lookups, exact (with wildcards) and in sorted tiers.
      {R"(VLOOKUP("Стол",Данные!A2:E6,3,FALSE))", 15000},
      {R"(VLOOKUP("ст?л",Данные!A2:E6,2,0))", "Мебель"},
      {R"(VLOOKUP(4500,Данные!G2:H5,2))", 0.05},
      {R"(VLOOKUP(-1,Данные!G2:H5,2))", "#NA"},
      {R"(VLOOKUP("Нет",Данные!A2:C6,2,0))", "#NA"},
      {R"(HLOOKUP("Сумма",Данные!A1:E6,3,0))", 350},
      {R"(INDEX(Данные!A2:A6,MATCH(15000,Данные!C2:C6,0)))", "Стол"},
      {R"(INDEX(Данные!A1:E6,3,2))", "Канцтовары"},
      {R"(SUM(INDEX(Данные!A2:E6,0,3)))", 21940.75},
      {R"(MATCH(6000,Данные!G2:G5,1))", 3},
      {R"(MATCH("стул",Данные!A2:A6,0))", 4},
      {R"(CHOOSE(2,"один","два","три"))", "два"},
      // Logic.
      {R"(IFERROR(VLOOKUP("Нет",Данные!A2:C6,2,0),"не найдено"))", "не найдено"},
      {R"(IF(Данные!C2>1000,"крупно","мелко"))", "крупно"},
      {R"(AND(Данные!C2>1000,Данные!E2>=10))", true},
      {R"(OR(Данные!C3>1000,NOT(Данные!E3>30)))", true},
      {R"(AND(Данные!A2:A6))", "#Value"},
      // Texts.
      {R"(Данные!A2&" — "&Данные!B2)", "Бумага — Канцтовары"},
      {R"("Итого: "&SUM(Данные!E2:E6))", "Итого: 43"},
      {R"(CONCATENATE(Данные!A3,", ",Данные!E3," шт."))", "Ручки, 25 шт."},
      {R"(LEFT(Данные!B2,4))", "Канц"},
      {R"(LEFT(12345,2))", "12"},
      {R"(RIGHT(Данные!A2,3))", "ага"},
      {R"(MID(Данные!B4,2,3))", "ебе"},
      {R"(LEN(Данные!B2))", 10},
      {R"(UPPER(Данные!A5))", "СТУЛ"},
      {R"(LOWER("ООО «Ромашка»"))", "ооо «ромашка»"},
      {R"(TRIM("  два   пробела  "))", "два пробела"},
      {R"(SUBSTITUTE(Данные!B2,"товары","-"))", "Канц-"},
      {R"(SUBSTITUTE("a-b-c","-","+",2))", "a-b+c"},
      // Rounding and arithmetic.
      {R"(ROUND(Данные!C5/3,2))", 1500.08},
      {R"(ROUNDUP(Данные!C5/7,2))", 642.9},
      {R"(ROUNDUP(0.1*3,1))", 0.3},
      {R"(ROUNDDOWN(Данные!C5/7,2))", 642.89},
      {R"(INT(-Данные!C2))", -1201},
      {R"(TRUNC(-Данные!C2))", -1200},
      {R"(ABS(Данные!C2-Данные!C4))", 13799.5},
      {R"(MOD(Данные!C4,7))", 6},
      {R"(MOD(-7,3))", 2},
      {R"(MOD(10,0))", "#Div0"},
      {R"(POWER(1.1,2))", 1.21},
      {R"(SQRT(Данные!E4*16))", 4},
      {R"(1/0)", "#Div0"},
      // Sums of products, over ranges and whole columns, with conditions and dates in them.
      {R"(SUMPRODUCT(Данные!C2:C6,Данные!E2:E6))", 56426},
      {R"(SUMPRODUCT((Данные!B2:B6="Мебель")*Данные!C2:C6))", 19500.25},
      {R"(SUMPRODUCT(--(Данные!B:B="Мебель"),Данные!C:C))", 19500.25},
      {R"(SUMPRODUCT((Данные!F:F="")*1))", 1048576},
      {R"(SUMPRODUCT((YEAR(Данные!D2:D6)=2026)*Данные!C2:C6))", 21050.75},
      {R"(SUMPRODUCT(Данные!C2:C6,Данные!E2:E5))", "#Value"},
      {R"(SUM(Данные!C2:C6))", 21940.75},
      {R"(LARGE(Данные!C2:C6,2))", 4500.25},
      {R"(SMALL(Данные!C2:C6,1))", 350},
      {R"(MEDIAN(Данные!C2:C6))", 1200.5},
      {R"(MEDIAN(1,2,3,4))", 2.5},
      // Dates.
      {R"(YEAR(Данные!D2))", 2026},
      {R"(MONTH(Данные!D3))", 2},
      {R"(DAY(Данные!D6))", 29},
      {R"(DATE(2026,2,30))", "2026-03-02", true},
      {R"(DATE(2026,14,1))", "2027-02-01", true},
      {R"(EOMONTH(Данные!D2,1))", "2026-02-28", true},
      {R"(EOMONTH(DATE(2024,1,31),1))", "2024-02-29", true},
      {R"(EDATE(Данные!D4,-1))", "2026-02-28", true},
      {R"(WEEKDAY(Данные!D2))", 5},
      {R"(WEEKDAY(Данные!D2,2))", 4},
      {R"(WEEKDAY(Данные!D2,16))", 6},
      // As the 1900 date system counts (the office suite: 61, 28) and the format's error kinds.
      {R"(DATE(1900,2,29))", 60},
      {R"(DAY(60))", 29},
      {R"(SQRT(-1))", "#Num"},
      // The programs give these differently: not computed here.
      {R"("x"&1.5)", nullptr},
      {R"(CONCATENATE("a",1,TRUE))", nullptr},
      {R"(COUNTIF(Данные!I2:I6,350))", nullptr},
      {R"(COUNTIF(Данные!A2:A6,">Р"))", nullptr},
      {R"(VLOOKUP("350",Данные!C2:E6,3,0))", nullptr},
      {R"(SUMPRODUCT(Данные!I2:I6))", nullptr},
      {R"(POWER(0,0))", nullptr},
      {R"(DATE(126,1,1))", nullptr},
  };
  SheetXml formulas{"Формулы", {}};
  json expected = json::array();
  std::vector<std::string> uncomputed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string ref = "A" + std::to_string(i + 1);
    formulas.rows.push_back({formula_cell(ref, escaped(cases[i].formula), "0", cases[i].dated ? 1 : 0)});
    expected.push_back(json::array({cases[i].value}));
    if (cases[i].value.is_null()) uncomputed.push_back(ref);
  }
  const fs::path book = at("скрипт.xlsx");
  write_book(book, {formulas, data}, kFlag);
  const json page = sheet_page(book, "Формулы", {{"limit", 2000}});
  ASSERT_EQ(page["rows"].size(), cases.size()) << page.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(page["rows"][i], expected[i]) << cases[i].formula;
  std::string listed;
  for (const auto& ref : uncomputed) listed += (listed.empty() ? "" : ", ") + ref;
  EXPECT_EQ(page["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек " + listed +
                              " здесь не вычислены, их значения — null.");

  // The same book as the office suite saves it (its values stored, no mark) reads what it stores.
  for (std::size_t i = 0; i < cases.size(); ++i)
    formulas.rows[i] = {formula_cell("A" + std::to_string(i + 1), escaped(cases[i].formula), "7")};
  const fs::path saved = at("сохранена.xlsx");
  write_book(saved, {formulas, data}, kNoFlag);
  const json stored = sheet_page(saved, "Формулы", {{"limit", 2000}});
  EXPECT_EQ(stored["rows"][0], json::array({7}));
  EXPECT_EQ(stored["rows"][cases.size() - 1], json::array({7}));
  EXPECT_FALSE(stored.contains("note"));
}

// Formulas a hostile file may hold: nested hundreds deep, a pattern made to cost the square of long
// texts. Each reads as null in bounded work, and none takes the stack; a formula nested less deep
// and a sum of thousands of terms beside them read their values.
TEST_F(RecalculatedBooks, HostileFormulasAreBoundedAndNamed) {
  std::string ifs = "1";
  for (int i = 0; i < 300; ++i) ifs = "IF(TRUE," + ifs + ",0)";
  std::string sum = "1";
  for (int i = 0; i < 4000; ++i) sum += "+1";
  SheetXml s{"Лист",
             {{text_cell("A1", std::string(20'000, 'a')), formula_cell("B1", "-(" + std::string(150, '-') + "1)"),
               formula_cell("C1", std::string(5000, '(') + "1" + std::string(5000, ')')), formula_cell("D1", ifs),
               formula_cell("E1", sum),
               formula_cell("F1", escaped(R"(COUNTIF(A1:A200,"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"))"))}}};
  for (int r = 2; r <= 200; ++r) s.rows.push_back({text_cell("A" + std::to_string(r), std::string(20'000, 'a'))});
  const fs::path book = at("hostile.xlsx");
  write_book(book, {s}, kFlag);
  const json page = sheet_page(book, "Лист", {{"range", "B1:F1"}});
  EXPECT_EQ(page["rows"], json::parse("[[-1,null,null,4001,null]]")) << page.dump();
  EXPECT_EQ(page["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек C1, D1, F1 здесь не вычислены, "
                          "их значения — null.");
}

// What the evaluator does not compute (a function it lacks, a defined name, a circle) reads as null,
// and every answer names it: the cells in read_xlsx, the column in table_query and xlsx_inspect,
// whose sums then say what they left out. The computed cells beside them keep their values, and a
// formula over an error value is that error, as the office suite shows it.
TEST_F(RecalculatedBooks, WhatIsNotComputedIsNullAndNamed) {
  SheetXml s = invoice("0");
  s.rows[0].push_back(text_cell("E1", "Код"));
  s.rows[1].push_back(formula_cell("E2", "INDIRECT(\"Коды!B1\")"));
  s.rows[2].back() = formula_cell("D3", "ROUND(B3*C3*Наценка,2)");  // a defined name
  s.rows[3].push_back(R"(<c r="E4" t="e"><v>#DIV/0!</v></c>)");
  s.rows[4].back() = formula_cell("D5", "B5*C5+E4");  // over an error value: that error
  s.rows[4].push_back(formula_cell("E5", "E5+1"));    // a circle
  const SheetXml codes{"Коды", {{text_cell("A1", "Бумага"), number_cell("B1", 7)}}};
  const fs::path book = at("partial.xlsx");
  write_book(book, {s, codes}, kFlag, R"(<definedNames><definedName name="Наценка">1.2</definedName></definedNames>)");
  const json page = sheet_page(book, "Счёт");
  EXPECT_EQ(page["rows"], json::parse(R"([["Товар","Цена","Кол-во","Сумма","Код"],["Бумага",350.5,12,4206,null],
      ["Ручки",27.9,150,null,null],["Папки",119,35,4165,"#Div0"],["Скрепки",48.25,20,"#Div0",null],["Итого",null,null,null,null]])"))
      << page.dump();
  EXPECT_EQ(page["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек E2, D3, E5, D6 здесь не "
                          "вычислены, их значения — null.");
  // A range read names the cells inside it only.
  EXPECT_EQ(sheet_page(book, "Счёт", {{"range", "D2:D3"}})["note"],
            "Книга просит пересчитать формулы при открытии: формула ячейки D3 здесь не вычислена, её значение — null.");
  EXPECT_FALSE(sheet_page(book, "Счёт", {{"range", "A1:C6"}}).contains("note"));

  const json total = query(book, {{"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}}}});
  EXPECT_EQ(total["rows"], json::parse("[[8371]]"));
  EXPECT_EQ(total["note"], "sum(Сумма) — без 1 из 3 значений колонки «Сумма»: значение «#Div0» не прочитано как число. "
                           "Книга просит пересчитать формулы при открытии: формулы колонок «Сумма» (ячейки D3, D6) "
                           "и «Код» (ячейки E2, E5) здесь не вычислены, их значения — null и в расчёты не вошли.");
  const json rows = query(book, {{"select", {"Сумма"}}, {"limit", 2}});
  EXPECT_EQ(rows["rows"], json::parse("[[2,4206],[3,null]]"));
  EXPECT_EQ(rows["note"], "Книга просит пересчитать формулы при открытии: формулы колонок «Сумма» (ячейки D3, D6) "
                          "и «Код» (ячейки E2, E5) здесь не вычислены, их значения — null и в расчёты не вошли.");
  const json sheet = inspect(book)["sheets"][0];
  EXPECT_EQ(sheet["note"], "Книга просит пересчитать формулы при открытии: формулы колонок «Сумма» (ячейки D3, D6) "
                           "и «Код» (ячейки E2, E5) здесь не вычислены, их значения — null.");
  EXPECT_EQ(sheet["column_info"][3]["non_empty"], 3);
  EXPECT_FALSE(inspect(book)["sheets"][1].contains("note"));

  // An array formula: its cell and every other cell of its range, whose zeros are no results either.
  SheetXml array = invoice("0");
  array.rows[0].push_back(text_cell("E1", "Массив"));
  array.rows[1].push_back(R"(<c r="E2"><f t="array" ref="E2:E3">B2:B3*C2:C3</f><v>0</v></c>)");
  array.rows[2].push_back(R"(<c r="E3"><v>0</v></c>)");
  const fs::path filled = at("array.xlsx");
  write_book(filled, {array}, kFlag);
  const json page_of_array = sheet_page(filled, "Счёт", {{"range", "D2:E4"}});
  EXPECT_EQ(page_of_array["rows"], json::parse("[[4206,null],[4185,null],[4165,null]]")) << page_of_array.dump();
  EXPECT_EQ(page_of_array["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек E2, E3 здесь не вычислены, их "
                          "значения — null.");
  auto text = velora_tools::documents::extract_text(filled);
  ASSERT_TRUE(text && *text) << (text ? "" : text.error());
  EXPECT_EQ(**text, "Товар Цена Кол-во Сумма Массив \nБумага 350.5 12 4206 \nРучки 27.9 150 4185 \nПапки 119 35 4165 \n"
                    "Скрепки 48.25 20 965 \nИтого 13521 \n");
}

// Array formulas whose ranges claim the whole sheet over and over: each cell is taken once (as no
// value, named once), however many ranges claim it.
TEST_F(RecalculatedBooks, OverlappingArrayRangesNameEachCellOnce) {
  SheetXml s{"Лист", {}};
  for (int r = 1; r <= 20; ++r) {
    const std::string n = std::to_string(r);
    s.rows.push_back({number_cell("A" + n, r), number_cell("B" + n, r), number_cell("C" + n, r), number_cell("D" + n, r),
                      fmt::format(R"(<c r="E{}"><f t="array" ref="A1:XFD1048576">SUM(A1:D20*2)</f><v>0</v></c>)", r)});
  }
  const fs::path book = at("claims.xlsx");
  write_book(book, {s}, kFlag);
  const json page = sheet_page(book, "Лист");
  EXPECT_EQ(page["total_rows"], 20);
  EXPECT_EQ(page["rows"][0], json::parse("[null,null,null,null,null]"));
  EXPECT_EQ(page["note"], "Книга просит пересчитать формулы при открытии: формулы 100 ячеек (A1, B1, C1, D1, E1, A2, B2, C2, "
                          "D2, E2, …) здесь не вычислены, их значения — null.");
}

// The notes' forms: one cell, a long list of cells, one column of many cells, many columns.
TEST_F(RecalculatedBooks, TheNotesNameCellsAndColumns) {
  SheetXml s{"Лист", {{text_cell("A1", "Имя"), text_cell("B1", "Итог"), text_cell("C1", "Код")}}};
  for (int r = 2; r <= 15; ++r) {
    const std::string n = std::to_string(r);
    s.rows.push_back({text_cell("A" + n, "и" + n), formula_cell("B" + n, "PRODUCT(A" + n + ")"),
                      r == 2 ? formula_cell("C2", "PI()") : number_cell("C" + n, r)});
  }
  const fs::path book = at("many.xlsx");
  write_book(book, {s}, kFlag);
  EXPECT_EQ(sheet_page(book, "Лист")["note"],
            "Книга просит пересчитать формулы при открытии: формулы 15 ячеек (B2, C2, B3, B4, B5, B6, B7, B8, B9, B10, …) "
            "здесь не вычислены, их значения — null.");
  EXPECT_EQ(query(book, {{"aggregate", {{{"column", "Код"}, {"fn", "sum"}}}}})["note"],
            "Книга просит пересчитать формулы при открытии: формулы колонок «Итог» (14 ячеек: B2, B3, B4, B5, B6, …) "
            "и «Код» (ячейка C2) здесь не вычислены, их значения — null и в расчёты не вошли.");
  EXPECT_EQ(query(book, {{"where", {{{"column", "Имя"}, {"value", "и2"}}}}, {"select", {"Код"}}})["rows"],
            json::parse("[[2,null]]"));
  const fs::path one = at("one.xlsx");
  write_book(one, {{"Лист", {{text_cell("A1", "Имя"), text_cell("B1", "Итог")}, {text_cell("A2", "а"), formula_cell("B2", "PI()")}}}}, kFlag);
  EXPECT_EQ(inspect(one)["sheets"][0]["note"],
            "Книга просит пересчитать формулы при открытии: формула колонки «Итог» (ячейка B2) здесь не вычислена, её "
            "значение — null.");
  EXPECT_EQ(query(one, {{"aggregate", {{{"column", "Итог"}, {"fn", "sum"}}}}})["note"],
            "Книга просит пересчитать формулы при открытии: формула колонки «Итог» (ячейка B2) здесь не вычислена, её "
            "значение — null и в расчёты не вошло.");
}

// The program's own class: xlsx_edit sets a formula in the invoice of an outside writer and drops
// every stored result, marking the book to be calculated on load. Every formula then reads as
// the office suite computes it, the edited one included.
TEST_F(RecalculatedBooks, ABookXlsxEditChangedReadsItsComputedValues) {
  const fs::path source = at("счёт.xlsx"), edited = at("счёт 2.xlsx");
  write_book(source, {invoice("0")}, kFlag);
  auto change = xlsx_edit({{"path", source.string()}, {"output", edited.string()},
                           {"operations", {{{"op", "set_cell"}, {"cell", "D5"}, {"formula", "=ROUND(B5*C5*1.2,2)"}}}}});
  ASSERT_TRUE(change) << change.error();
  auto stored = velora_tools::zip::Package::open(edited);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->read("xl/worksheets/sheet1.xml")->find("<v>0</v>"), std::string::npos) << "the results stay dropped";
  json rows = kInvoiceRows;
  rows[4][3] = 1158;
  rows[5][3] = 13714;
  const json page = sheet_page(edited, "Счёт");
  EXPECT_EQ(page["rows"], rows) << page.dump();
  EXPECT_FALSE(page.contains("note"));
  const json total = query(edited, {{"where", {{{"column", "Товар"}, {"op", "ne"}, {"value", "Итого"}}}},
                                    {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}}}});
  EXPECT_EQ(total["rows"], json::parse("[[13714]]"));
  EXPECT_FALSE(total.contains("note"));
}

// The content search finds a book's totals by what they are, not by the zeros stored for them.
TEST_F(RecalculatedBooks, TheContentSearchReadsTheComputedValues) {
  const fs::path flagged = at("flagged.xlsx"), saved = at("saved.xlsx");
  write_book(flagged, {invoice("0")}, kFlag);
  write_book(saved, {invoice("1")}, kNoFlag);
  auto text = velora_tools::documents::extract_text(flagged);
  ASSERT_TRUE(text && *text) << (text ? "" : text.error());
  EXPECT_EQ(**text, "Товар Цена Кол-во Сумма \nБумага 350.5 12 4206 \nРучки 27.9 150 4185 \nПапки 119 35 4165 \n"
                    "Скрепки 48.25 20 965 \nИтого 13521 \n");
  auto plain = velora_tools::documents::extract_text(saved);
  ASSERT_TRUE(plain && *plain) << (plain ? "" : plain.error());
  EXPECT_EQ(**plain, "Товар Цена Кол-во Сумма \nБумага 350.5 12 1 \nРучки 27.9 150 1 \nПапки 119 35 1 \n"
                     "Скрепки 48.25 20 1 \nИтого 1 \n");
}

}  // namespace
