// Cells that hold a formula but no stored result (formulas create_xlsx does not compute itself, books
// whose results xlsx_edit dropped, OpenDocument files from writers that do not compute) are cells of their sheet:
// they count toward its used range and its rows in every read path (the whole read, the first page of
// a large sheet built from its rows alone and the count of the rows past it, later pages) and read as
// no value, with the formula shown when asked for, never as 0.

#include <xlsxwriter.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"
#include "sheets/saved_books.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;
using velora_tools::documents::create_xlsx;

constexpr std::size_t kCacheLimit = 256u * 1024 * 1024;

class FormulaCells : public ::testing::Test {
 protected:
  void TearDown() override {
    set_window_read_threshold(1u << 20);
    set_sheet_cache_limit(kCacheLimit);
  }

  fs::path at(const std::string& name) const { return home.path() / name; }

  static void forget_everything() {
    set_sheet_cache_limit(0);
    set_sheet_cache_limit(kCacheLimit);
  }

  // read_xlsx's answer for `args` from the first read of the file (the page built from its rows alone
  // when `window`, else the whole sheet); whether the window read answered it.
  static json first_read(const json& args, bool window, bool* windowed = nullptr) {
    forget_everything();
    set_window_read_threshold(window ? 0 : UINT64_MAX);
    auto answer = read_xlsx(args);
    if (windowed) *windowed = sheet_cache_stats().entries > 0 && sheet_cache_stats().bytes < 4096;
    set_window_read_threshold(1u << 20);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }

  // Every read path of one sheet answers `expected` (its rows, numbers, first cell, count and
  // formulas); the first page of one row counts the rest exactly as the whole read does.
  void expect_sheet(const fs::path& file, const std::string& sheet, const json& expected) {
    const json all{{"path", file.string()}, {"sheet", sheet}, {"formulas", true}};
    for (const bool window : {true, false}) {
      SCOPED_TRACE(window ? "page built from its rows" : "whole read");
      const json page = first_read(all, window)["sheets"][sheet];
      for (const char* key : {"rows", "row_numbers", "start_cell", "total_rows", "formulas"})
        EXPECT_EQ(page[key], expected[key]) << key << ": " << page.dump();
      json one = all;
      one["limit"] = 1;
      const json first = first_read(one, window)["sheets"][sheet];
      EXPECT_EQ(first["total_rows"], expected["total_rows"]) << first.dump();
      EXPECT_EQ(first["start_cell"], expected["start_cell"]) << first.dump();
      EXPECT_EQ(first["rows"], json::array({expected["rows"][0]})) << first.dump();
    }
  }

  fs::path created(const std::string& name, const json& sheets) const {
    const fs::path file = at(name);
    auto made = create_xlsx({{"path", file.string()}, {"sheets", sheets}});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return file;
  }

  velora_testing::TempHome home;
};

TEST_F(FormulaCells, BooksFromCreateXlsxKeepEveryFormulaRow) {
  struct Case {
    const char* name;
    json sheet;     // create_xlsx's sheet
    json expected;  // read_xlsx's page of it
  };
  const std::vector<Case> cases = {
      {"a last row of formulas only",
       {{"name", "Итоги"}, {"headers", {"Имя", "Сумма"}}, {"rows", json::parse(R"j([["a",1],["b",2],["=COUNTA(A2:A3)","=PRODUCT(B2:B3)"]])j")}},
       json::parse(R"j({"rows":[["Имя","Сумма"],["a",1],["b",2],[null,null]],"row_numbers":[1,2,3,4],"start_cell":"A1",
                       "total_rows":4,"formulas":{"A4":"=COUNTA(A2:A3)","B4":"=PRODUCT(B2:B3)"}})j")},
      {"a formula in the first column of a row",
       {{"name", "Сдвиг"}, {"rows", json::parse(R"j([[null,"a",1],["=PRODUCT(C3,2)","b",2]])j")}},
       json::parse(R"j({"rows":[[null,"a",1],[null,"b",2]],"row_numbers":[2,3],"start_cell":"A2","total_rows":2,
                       "formulas":{"A3":"=PRODUCT(C3,2)"}})j")},
      {"a sheet of formulas only",
       {{"name", "Формулы"}, {"rows", json::parse(R"j([["=TODAY()","=PI()"],["=A2+B2"]])j")}},
       json::parse(R"j({"rows":[[null,null],[null,null]],"row_numbers":[2,3],"start_cell":"A2","total_rows":2,
                       "formulas":{"A2":"=TODAY()","B2":"=PI()","A3":"=A2+B2"}})j")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_sheet(created(std::string(c.name) + ".xlsx", json::array({c.sheet})), c.sheet["name"], c.expected);
  }

  // The tools over the table take the row as one without values: no 0 counted, no error.
  const fs::path book = at(std::string(cases[0].name) + ".xlsx");
  auto query = table_query({{"path", book.string()},
                            {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "count"}}}}});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ((*query)["rows"], json::parse("[[3,2]]")) << query->dump();
  auto rows = table_query({{"path", book.string()}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["rows"], json::parse(R"j([[2,"a",1],[3,"b",2],[4,null,null]])j")) << rows->dump();
  auto inspected = xlsx_inspect({{"path", book.string()}});
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["sheets"][0]["rows"], 3) << inspected->dump();
  EXPECT_EQ((*inspected)["sheets"][0]["formulas"], 2) << inspected->dump();
  EXPECT_EQ((*inspected)["sheets"][0]["column_info"][1]["type"], "number") << inspected->dump();
}

// A change through xlsx_edit drops every stored result and marks the book to be calculated on load;
// the rows of formulas stay rows of the sheet, and read as their values computed again.
TEST_F(FormulaCells, RowsOfFormulasStayAfterAnEditDropsTheirResults) {
  const fs::path source = at("stored.xlsx");
  lxw_workbook* wb = workbook_new(source.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");
  worksheet_write_number(ws, 0, 0, 10, nullptr);
  worksheet_write_number(ws, 1, 0, 20, nullptr);
  worksheet_write_formula_num(ws, 2, 0, "=SUM(A1:A2)", nullptr, 30);
  worksheet_write_formula_num(ws, 3, 1, "=A3*2", nullptr, 60);
  workbook_close(wb);
  expect_sheet(source, "Лист1", json::parse(R"j({"rows":[[10,null],[20,null],[30,null],[null,60]],"row_numbers":[1,2,3,4],
      "start_cell":"A1","total_rows":4,"formulas":{"A3":"=SUM(A1:A2)","B4":"=A3*2"}})j"));

  const fs::path edited = at("edited.xlsx");
  auto change = xlsx_edit({{"path", source.string()}, {"output", edited.string()},
                           {"operations", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", 11}}}}});
  ASSERT_TRUE(change) << change.error();
  expect_sheet(edited, "Лист1", json::parse(R"j({"rows":[[11,null],[20,null],[31,null],[null,62]],"row_numbers":[1,2,3,4],
      "start_cell":"A1","total_rows":4,"formulas":{"A3":"=SUM(A1:A2)","B4":"=A3*2"}})j"));
}

// A book over 1 MiB whose formulas have no results and that does not ask to be calculated on load:
// its first page is built from the page's rows and the rest only counted; the rows of formulas
// inside the page, past it and at the very end are rows of the sheet in that read, in the whole read
// and in the pages after it. As create_xlsx leaves it, asking to be calculated, the book is read
// whole, and the formulas not computed are named.
TEST_F(FormulaCells, TheFirstPageOfALargeSheetCountsFormulaRowsPastIt) {
  constexpr int kRows = 40'000;
  const auto formula_row = [](int i) { return i == 5 || i == 30'000 || i == kRows - 1; };
  json rows = json::array();
  std::uint64_t mix = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kRows; ++i) {
    const int line = i + 2;  // the sheet row, under the header
    if (formula_row(i)) {
      rows.push_back({"=VALUE(A" + std::to_string(line - 1) + ")", nullptr, "=PRODUCT(C2:C" + std::to_string(line - 1) + ")"});
      continue;
    }
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    rows.push_back({i, "р" + std::to_string(mix >> 20), static_cast<double>(mix >> 40) / 1000.0});
  }
  const fs::path book = created("large.xlsx", json::array({{{"name", "Данные"}, {"headers", {"N", "Код", "Сумма"}}, {"rows", rows}}}));
  ASSERT_GE(fs::file_size(book), 1u << 20) << "the book must be large enough for the first-page read";
  const json null_row = json::array({nullptr, nullptr, nullptr});
  const std::size_t total = kRows + 1;
  {
    const json calculated = first_read({{"path", book.string()}, {"sheet", "Данные"}}, true)["sheets"]["Данные"];
    EXPECT_EQ(calculated["total_rows"], total);
    EXPECT_EQ(calculated["rows"][6], null_row);
    EXPECT_EQ(calculated["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек A7, C7, A30002, C30002, "
                                  "A40001, C40001 здесь не вычислены, их значения — null.");
  }
  sheets_test::drop_calculation_on_load(book);

  // The first read of the default size: the window read, by itself.
  forget_everything();
  auto first = read_xlsx({{"path", book.string()}, {"sheet", "Данные"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(sheet_cache_stats().entries > 0 && sheet_cache_stats().bytes < 4096) << "not answered from the page's rows";
  const json& page = (*first)["sheets"]["Данные"];
  EXPECT_EQ(page["total_rows"], total);
  EXPECT_EQ(page["rows"][6], null_row);
  EXPECT_EQ(page["row_numbers"][6], 7);
  EXPECT_EQ(page["rows"][7][0], 6);

  // The same first pages through the window read and the whole read, and the pages after.
  struct Page {
    std::uint64_t offset;
    std::size_t null_at;  // index of the formula row in the page
  };
  for (const Page p : {Page{0, 6}, Page{29'990, 11}, Page{total - 3, 2}}) {
    SCOPED_TRACE(p.offset);
    const json args{{"path", book.string()}, {"sheet", "Данные"}, {"offset", p.offset}, {"limit", 20}};
    const json window = first_read(args, true)["sheets"]["Данные"];
    const json whole = first_read(args, false)["sheets"]["Данные"];
    EXPECT_EQ(window, whole);
    EXPECT_EQ(whole["total_rows"], total);
    ASSERT_GT(whole["rows"].size(), p.null_at);
    EXPECT_EQ(whole["rows"][p.null_at], null_row);
  }
  // Paging on after the first read reads the sheet whole, and finds the last row.
  auto last = read_xlsx({{"path", book.string()}, {"sheet", "Данные"}, {"offset", total - 1}, {"formulas", true}});
  ASSERT_TRUE(last) << last.error();
  const json& end = (*last)["sheets"]["Данные"];
  EXPECT_EQ(end["rows"], json::array({null_row}));
  EXPECT_EQ(end["row_numbers"], json::array({kRows + 1}));
  EXPECT_EQ(end["formulas"]["A40001"], "=VALUE(A40000)");
}

// An OpenDocument cell with a formula and no stored value, as writers that do not compute leave it.
TEST_F(FormulaCells, OpenDocumentFormulasWithoutAValue) {
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:body><office:spreadsheet><table:table table:name=\"Итоги\">"
      "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Имя</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>Сумма</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>a</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"float\" office:value=\"1\"><text:p>1</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell table:formula=\"of:=COUNTA([.A2])\"/>"
      "<table:table-cell table:formula=\"of:=SUM([.B2])\" office:value-type=\"float\"/></table:table-row>"
      "</table:table><table:table table:name=\"Формулы\"><table:table-row table:number-rows-repeated=\"2\">"
      "<table:table-cell table:number-columns-repeated=\"2\"/><table:table-cell table:formula=\"of:=1+1\"/>"
      "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>";
  const fs::path book = at("formulas.ods");
  ASSERT_TRUE(velora_tools::zip::write(book, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                              {"content.xml", content}}));
  expect_sheet(book, "Итоги", json::parse(R"j({"rows":[["Имя","Сумма"],["a",1],[null,null]],"row_numbers":[1,2,3],
      "start_cell":"A1","total_rows":3,"formulas":{"A3":"=COUNTA(A2)","B3":"=SUM(B2)"}})j"));
  expect_sheet(book, "Формулы", json::parse(R"j({"rows":[[null],[null]],"row_numbers":[1,2],"start_cell":"C1",
      "total_rows":2,"formulas":{"C1":"=1+1","C2":"=1+1"}})j"));
}

}  // namespace
