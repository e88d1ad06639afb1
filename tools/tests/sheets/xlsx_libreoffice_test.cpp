// The spreadsheet readers against files made by LibreOffice: one source workbook (strings, dates,
// formulas, an error, merged cells, a hidden row, a second sheet) is saved by the office program as
// xlsx, xls and ods, plus password-protected copies, and a CSV written by csv_write is opened by it
// in the Russian locale. One office start makes every fixture.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include "sheets/sheets_libreoffice.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;
using velora_tools::sheets::CellDateTime;

namespace {

std::string dump(const Grid& g) {
  std::string out = "start " + std::to_string(g.start_row) + "," + std::to_string(g.start_col) + "\n";
  for (const auto& row : g.rows) {
    for (const auto& c : row) out += std::to_string(static_cast<int>(c.kind())) + ":" + c.display() + " | ";
    out += "\n";
  }
  return out;
}

Cell date(int y, int m, int d, std::uint32_t seconds = 0) {
  CellDateTime v;
  v.year = y;
  v.month = static_cast<std::uint8_t>(m);
  v.day = static_cast<std::uint8_t>(d);
  v.seconds = seconds;
  return Cell::date_time(v);
}

void write_source(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
  lxw_format* day = workbook_add_format(wb);
  format_set_num_format(day, "yyyy-mm-dd");
  lxw_format* stamp = workbook_add_format(wb);
  format_set_num_format(stamp, "dd.mm.yyyy hh:mm");
  lxw_format* text = workbook_add_format(wb);
  format_set_num_format(text, "@");
  const char* headers[] = {"Название", "Сумма", "Дата", "Формула", "Код", "Флаг"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  struct Line {
    const char* name;
    double sum;
    lxw_datetime when;
    const char* formula;
    const char* code;
    int flag;
  };
  const Line lines[] = {
      {"Альфа", 1234.5, {2024, 3, 5, 0, 0, 0}, "=B2*2", "007", 1},
      {"Бета", -12.25, {2023, 12, 31, 14, 30, 0}, "=B3*2", "7707083893", 0},
      {"Альфа", 0.1, {2024, 2, 29, 0, 0, 0}, "=1/0", "0012", 1},
      {"Скрытая", 5, {2020, 1, 1, 0, 0, 0}, "=B5*2", "1", 0},
  };
  for (int i = 0; i < 4; ++i) {
    const auto r = static_cast<lxw_row_t>(i + 1);
    worksheet_write_string(ws, r, 0, lines[i].name, nullptr);
    worksheet_write_number(ws, r, 1, lines[i].sum, nullptr);
    lxw_datetime when = lines[i].when;
    worksheet_write_datetime(ws, r, 2, &when, i == 1 ? stamp : day);
    worksheet_write_formula(ws, r, 3, lines[i].formula, nullptr);
    worksheet_write_string(ws, r, 4, lines[i].code, text);
    worksheet_write_boolean(ws, r, 5, lines[i].flag, nullptr);
  }
  lxw_row_col_options hidden = {1, 0, 0};
  worksheet_set_row_opt(ws, 4, LXW_DEF_ROW_HEIGHT, nullptr, &hidden);
  worksheet_merge_range(ws, 6, 0, 6, 1, "Итого", nullptr);
  worksheet_write_formula(ws, 6, 2, "=SUM(B2:B5)", nullptr);
  worksheet_write_string(ws, 6, 3, "строка\nперенос", nullptr);
  lxw_worksheet* totals = workbook_add_worksheet(wb, "Итоги");
  worksheet_write_string(totals, 0, 0, "Всего", nullptr);
  worksheet_write_formula(totals, 0, 1, "=SUM('Данные'!B2:B5)", nullptr);
  worksheet_write_string(totals, 1, 0, "Среднее", nullptr);
  worksheet_write_formula(totals, 1, 1, "=ROUND(AVERAGE('Данные'!B2:B5),2)", nullptr);
  // A row of one formula whose result is an empty text: still a row of the sheet.
  worksheet_write_formula(totals, 2, 1, "=IF(B1>0,\"\",1)", nullptr);
  workbook_close(wb);
}

// A first page read from a window (only the page's rows built) and the same page from a whole
// read of the sheet, each from its own copy of `file` so that neither finds the other's work kept.
void expect_window_answers_whole(const fs::path& file, const fs::path& scratch) {
  SCOPED_TRACE(file.filename().string());
  auto book = velora_tools::sheets::Workbook::open(file);
  ASSERT_TRUE(book.has_value()) << book.error();
  velora_tools::sheets::SheetExtent extent;
  // The window is really read (a reader that cannot falls back to the whole read, unseen).
  EXPECT_TRUE(book->read_window(
      book->sheet_names().front(), [](std::uint32_t first) { return std::pair{first, first + 1}; },
      [](std::uint32_t, std::uint32_t, velora_tools::sheets::Data&&) {}, extent));
  const std::vector<nlohmann::json> pages = {
      nlohmann::json::object(), {{"limit", 2}, {"offset", 1}}, {{"range", "B2:D9"}}, {{"offset", 5}, {"limit", 1}},
      {{"offset", 40}}, {{"range", "A20:C30"}}, {{"sheet", "Итоги"}}, {{"formulas", true}, {"limit", 3}}};
  static int copies = 0;
  for (const auto& page : pages) {
    nlohmann::json args = page;
    const fs::path fresh = scratch / (std::to_string(copies++) + "-" + file.filename().string());
    fs::copy_file(file, fresh);
    args["path"] = fresh.string();
    set_window_read_threshold(0);
    auto first = read_xlsx(args);
    set_window_read_threshold(UINT64_MAX);
    auto whole = read_xlsx(args);  // the sheet was seen once: now read whole
    set_window_read_threshold(1u << 20);
    ASSERT_TRUE(first.has_value() && whole.has_value()) << page;
    EXPECT_EQ(first->dump(), whole->dump()) << page;
  }
}

class LibreOfficeFixtures : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
};

}  // namespace

TEST_F(LibreOfficeFixtures, EveryReaderGivesTheSameGridAndTheOfficeReadsOurCsv) {
  const fs::path work = home.path() / "work";
  const fs::path out = work / "out";
  fs::create_directories(out);
  const fs::path source = work / "source.xlsx";
  write_source(source);

  // A CSV for a Russian-locale spreadsheet program, written by our own tool.
  const fs::path csv = work / "written.csv";
  auto written = csv_write(nlohmann::json{
      {"path", csv.string()},
      {"headers", {"Имя", "Сумма", "Текст", "Пусто", "Флаг", "Многострочный", "Целое"}},
      {"rows", nlohmann::json::array({nlohmann::json::array({"Иван", 1.5, "a;b", nullptr, true, "строка\nперенос", 42}),
                                      nlohmann::json::array({"Пётр \"младший\"", -1234.25, "x", "", false, "y", 7})})}});
  ASSERT_TRUE(written.has_value()) << written.error();

  const std::string basic =
      "  On Error Goto Failed\n"
      "  Dim h(0) As New com.sun.star.beans.PropertyValue\n"
      "  h(0).Name = \"Hidden\" : h(0).Value = True\n"
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + source.string() + "\"), \"_blank\", 0, h())\n"
      "  doc.calculateAll()\n"
      "  SaveAs(doc, \"" + (out / "fixture.xlsx").string() + "\", \"Calc MS Excel 2007 XML\")\n"
      "  SaveAs(doc, \"" + (out / "fixture.xls").string() + "\", \"MS Excel 97\")\n"
      "  SaveAs(doc, \"" + (out / "fixture.ods").string() + "\", \"calc8\")\n"
      "  SaveWithPassword(doc, \"" + (out / "protected.xls").string() + "\", \"MS Excel 97\", \"secret\")\n"
      "  doc.close(True)\n"
      "  Dim c(2) As New com.sun.star.beans.PropertyValue\n"
      "  c(0).Name = \"FilterName\" : c(0).Value = \"Text - txt - csv (StarCalc)\"\n"
      "  c(1).Name = \"FilterOptions\" : c(1).Value = \"59,34,76,1,,1049,false,true\"\n"
      "  c(2).Name = \"Hidden\" : c(2).Value = True\n"
      "  csv = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + csv.string() + "\"), \"_blank\", 0, c())\n"
      "  SaveAs(csv, \"" + (out / "from_csv.ods").string() + "\", \"calc8\")\n"
      "  csv.close(True)\n"
      "  Marker(\"" + (out / "done").string() + "\", \"ok\")\n"
      "  StarDesktop.terminate()\n"
      "  Exit Sub\n"
      "Failed:\n"
      "  Marker(\"" + (out / "done").string() + "\", \"error \" & Err & \": \" & Error$ & \" line \" & Erl)\n"
      "  StarDesktop.terminate()\n";
  const std::string failure = sheets_test::run_office_macro(work, basic, out / "done");
  ASSERT_EQ(failure, "");

  // Every reader: the same grid.
  std::vector<Grid> grids;
  for (const char* name : {"fixture.xlsx", "fixture.xls", "fixture.ods"}) {
    SCOPED_TRACE(name);
    auto grid = load_grid(out / name, std::string("данные"));
    ASSERT_TRUE(grid.has_value()) << grid.error();
    grids.push_back(std::move(*grid));
  }
  for (std::size_t k = 1; k < grids.size(); ++k) {
    EXPECT_EQ(grids[k].start_row, grids[0].start_row);
    EXPECT_EQ(grids[k].start_col, grids[0].start_col);
    EXPECT_EQ(grids[k].rows, grids[0].rows) << "xlsx:\n" << dump(grids[0]) << "other (" << k << "):\n" << dump(grids[k]);
  }
  // The values themselves: strings from the shared table, dates, a formula error, text that only
  // looks like a number, the merged cell's value in its first cell only.
  const Grid& g = grids[0];
  ASSERT_EQ(g.rows.size(), 7u);
  EXPECT_EQ(g.rows[1], (Row{Cell::text("Альфа"), Cell::number(1234.5), date(2024, 3, 5), Cell::number(2469),
                            Cell::text("007"), Cell::boolean(true)}));
  EXPECT_EQ(g.rows[2][2], date(2023, 12, 31, 14 * 3600 + 30 * 60));
  EXPECT_EQ(g.rows[2][4], Cell::text("7707083893"));
  EXPECT_EQ(g.rows[3][3], Cell::error("Div0"));
  EXPECT_EQ(g.rows[3][2], date(2024, 2, 29));
  EXPECT_EQ(g.rows[5], Row(6));
  EXPECT_EQ(g.rows[6][0], Cell::text("Итого"));
  EXPECT_EQ(g.rows[6][1], Cell());
  EXPECT_EQ(g.rows[6][2], Cell::number(1227.35));
  EXPECT_EQ(g.rows[6][3], Cell::text("строка\nперенос"));

  // The first page of a sheet read the first time is built from its rows alone, in every format,
  // and answers exactly what a whole read answers.
  for (const char* name : {"fixture.xlsx", "fixture.xls", "fixture.ods"}) expect_window_answers_whole(out / name, work);

  // Formulas: every reader gives the same texts (the BIFF ones decompiled from tokens).
  std::vector<nlohmann::json> formulas;
  for (const char* name : {"fixture.xlsx", "fixture.xls", "fixture.ods"}) {
    SCOPED_TRACE(name);
    auto answer = read_xlsx(nlohmann::json{{"path", (out / name).string()}, {"formulas", true}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["sheet_names"], nlohmann::json({"Данные", "Итоги"}));
    auto data = (*answer)["sheets"]["Данные"]["formulas"];
    data.erase("F2"), data.erase("F3"), data.erase("F4"), data.erase("F5");  // the office writes TRUE() its own way
    EXPECT_EQ(data, nlohmann::json({{"C7", "=SUM(B2:B5)"}, {"D2", "=B2*2"}, {"D3", "=B3*2"}, {"D4", "=1/0"},
                                    {"D5", "=B5*2"}}));
    EXPECT_EQ((*answer)["sheets"]["Итоги"]["formulas"],
              nlohmann::json({{"B1", "=SUM(Данные!B2:B5)"}, {"B2", "=ROUND(AVERAGE(Данные!B2:B5),2)"}, {"B3", "=IF(B1>0,\"\",1)"}}));
    EXPECT_EQ((*answer)["sheets"]["Итоги"]["rows"],
              nlohmann::json::parse(R"([["Всего",1227.35],["Среднее",306.84],[null,null]])"));
    EXPECT_EQ((*answer)["sheets"]["Итоги"]["total_rows"], 3);
  }

  // Inspection: merged cells and hidden rows come only from Office Open XML workbooks.
  auto inspected = xlsx_inspect(nlohmann::json{{"path", (out / "fixture.xlsx").string()}});
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  const auto& sheet = (*inspected)["sheets"][0];
  EXPECT_EQ(sheet["merged_cells"], nlohmann::json({"A7:B7"}));
  EXPECT_EQ(sheet["hidden_rows"], nlohmann::json({5}));
  EXPECT_EQ(sheet["hidden_rows_count"], 1);
  EXPECT_EQ(sheet["formulas"], 9);
  EXPECT_EQ(sheet["column_info"][4]["type"], "number_text");
  EXPECT_EQ(sheet["column_info"][2]["type"], "date");
  EXPECT_EQ(sheet["column_info"][0]["sample"], nlohmann::json({"Альфа", "Бета", "Альфа"}));
  for (const char* name : {"fixture.xls", "fixture.ods"}) {
    auto other = xlsx_inspect(nlohmann::json{{"path", (out / name).string()}});
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ((*other)["format"], "xlsx");
    EXPECT_FALSE((*other)["sheets"][0].contains("merged_cells"));
    EXPECT_FALSE((*other)["sheets"][0].contains("hidden_rows"));
    EXPECT_EQ((*other)["sheets"][0]["column_info"], sheet["column_info"]);
  }

  // A password-protected workbook is refused with a clear reason.
  auto locked = read_xlsx(nlohmann::json{{"path", (out / "protected.xls").string()}});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "Не удалось открыть книгу " + (out / "protected.xls").string() +
                                ": книга защищена паролем — откройте её в табличной программе, снимите пароль и "
                                "сохраните заново");

  // The CSV we wrote opens in the office program (Russian locale) with the same values: the
  // decimal comma gives numbers, quoting keeps the semicolon, the quote and the line break.
  auto from_csv = load_grid(out / "from_csv.ods", std::nullopt);
  ASSERT_TRUE(from_csv.has_value()) << from_csv.error();
  ASSERT_EQ(from_csv->rows.size(), 3u);
  EXPECT_EQ(from_csv->rows[1], (Row{Cell::text("Иван"), Cell::number(1.5), Cell::text("a;b"), Cell(), Cell::text("TRUE"),
                                    Cell::text("строка\nперенос"), Cell::number(42)}));
  EXPECT_EQ(from_csv->rows[2][0], Cell::text("Пётр \"младший\""));
  EXPECT_EQ(from_csv->rows[2][1], Cell::number(-1234.25));
}
