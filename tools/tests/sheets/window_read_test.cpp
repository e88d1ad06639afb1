// read_xlsx answers a sheet not read before from a read that builds only the page's rows and counts
// the rest; that answer must be exactly the whole read's, for every page, range and kind of sheet,
// and sheets the quick count refuses (odd or broken XML, rows out of order) are read whole.

#include <xlsxwriter.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"
#include "sheets/saved_books.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools;
using namespace velora_tools::xlsx_tools;

constexpr std::size_t kLimit = 256u * 1024 * 1024;

class WindowRead : public ::testing::Test {
 protected:
  void TearDown() override {
    set_window_read_threshold(1u << 20);
    set_sheet_cache_limit(kLimit);
  }

  fs::path at(const std::string& name) const { return home.path() / name; }

  static void forget_everything() {
    set_sheet_cache_limit(0);
    set_sheet_cache_limit(kLimit);
  }

  // The answer of a first read (window) and of a whole read, as text; whether the first one was
  // answered from a window read (it then keeps only a small mark, not the sheet).
  struct Both {
    std::string window, whole;
    bool windowed = false;
  };
  static Both both(const json& args) {
    auto text = [](const std::expected<json, std::string>& r) { return r ? r->dump() : "error: " + r.error(); };
    Both out;
    forget_everything();
    set_window_read_threshold(0);
    out.window = text(read_xlsx(args));
    out.windowed = sheet_cache_stats().entries > 0 && sheet_cache_stats().bytes < 4096;
    forget_everything();
    set_window_read_threshold(UINT64_MAX);
    out.whole = text(read_xlsx(args));
    return out;
  }

  // The pages, ranges and formula reads every fixture is compared on.
  static std::vector<json> cases(const std::string& path, const json& sheet) {
    std::vector<json> out;
    for (json extra : {json::object(), json{{"limit", 5}}, json{{"offset", 3}, {"limit", 2}},
                       json{{"offset", 150}, {"limit", 40}}, json{{"offset", 100000}}, json{{"limit", 0}},
                       json{{"range", "B2:D9"}}, json{{"range", "C40:AZ60"}, {"offset", 2}, {"limit", 5}},
                       json{{"range", "A5000:B6000"}}, json{{"formulas", true}, {"limit", 3}}}) {
      extra["path"] = path;
      if (!sheet.is_null()) extra["sheet"] = sheet;
      out.push_back(std::move(extra));
    }
    return out;
  }

  void expect_same(const std::string& path, const json& sheet, bool windowed) {
    for (const json& args : cases(path, sheet)) {
      const Both b = both(args);
      EXPECT_EQ(b.window, b.whole) << args.dump();
      if (windowed) { EXPECT_TRUE(b.windowed) << args.dump(); }
    }
  }

  // A workbook of `rows` data rows with gaps, hidden rows, a merged title, a formula column, one far
  // cell below and to the right of the data, and formatted empty rows after it; saved with its
  // results, or as its writer leaves it, to be calculated on load (its formulas' values then need
  // the whole book: such a sheet is read whole).
  void write_book(const fs::path& file, bool constant_memory, bool calculated_on_load = false) const {
    lxw_workbook_options options{constant_memory ? LXW_TRUE : LXW_FALSE, nullptr, LXW_FALSE};
    lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
    worksheet_merge_range(ws, 0, 1, 0, 4, "Отчёт", nullptr);
    lxw_row_col_options hidden{1, 0, 0};
    for (int r = 1; r < 400; ++r) {
      const auto row = static_cast<lxw_row_t>(r);
      if (r >= 20 && r < 25) worksheet_set_row_opt(ws, row, LXW_DEF_ROW_HEIGHT, nullptr, &hidden);
      if (r % 53 == 7) continue;
      worksheet_write_string(ws, row, 1, ("имя " + std::to_string(r % 40)).c_str(), nullptr);
      if (r % 5) worksheet_write_number(ws, row, 2, r * 1.5, nullptr);
      lxw_datetime dt{2024, 1 + r % 12, 1 + r % 28, 0, 0, 0};
      worksheet_write_datetime(ws, row, 3, &dt, date);
      worksheet_write_boolean(ws, row, 4, r % 3 == 0, nullptr);
      worksheet_write_formula_num(ws, row, 5, ("=C" + std::to_string(r + 1) + "*2").c_str(), nullptr, r * 3.0);
    }
    worksheet_write_string(ws, 420, 11, "дальняя", nullptr);
    for (int r = 430; r < 440; ++r) worksheet_set_row(ws, static_cast<lxw_row_t>(r), 20, bold);
    lxw_worksheet* offset = workbook_add_worksheet(wb, "Со сдвигом");
    for (int r = 4; r < 300; ++r)
      for (int c = 2; c < 6; ++c) worksheet_write_number(offset, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), r * 10 + c, nullptr);
    workbook_add_worksheet(wb, "Пусто");
    workbook_close(wb);
    if (!calculated_on_load) sheets_test::drop_calculation_on_load(file);
  }

  // The same workbook with its first sheet's XML changed by `edit`.
  fs::path with_sheet(const std::string& name, const std::function<void(std::string&)>& edit) const {
    const fs::path source = at("plain.xlsx");
    if (!fs::exists(source)) write_book(source, false);
    auto package = zip::Package::open(source);
    EXPECT_TRUE(package);
    auto xml = package->read("xl/worksheets/sheet1.xml");
    EXPECT_TRUE(xml);
    std::string text = *xml;
    edit(text);
    const fs::path target = at(name);
    EXPECT_TRUE(zip::rewrite(source, target, {{"xl/worksheets/sheet1.xml", text}}));
    return target;
  }

  // Inserts `what` before the first occurrence of `before` found after the row `after_row`.
  static void insert_after_row(std::string& xml, int after_row, std::string_view before, const std::string& what) {
    const std::size_t row = xml.find("<row r=\"" + std::to_string(after_row) + "\"");
    ASSERT_NE(row, std::string::npos);
    const std::size_t at = xml.find(before, row);
    ASSERT_NE(at, std::string::npos);
    xml.insert(at, what);
  }

  velora_testing::TempHome home;
};

TEST_F(WindowRead, WellFormedSheetsAnswerAsTheWholeRead) {
  write_book(at("shared.xlsx"), false);
  write_book(at("inline.xlsx"), true);  // strings written inline, not shared
  for (const char* book : {"shared.xlsx", "inline.xlsx"}) {
    SCOPED_TRACE(book);
    const std::string path = at(book).string();
    expect_same(path, "Данные", true);
    expect_same(path, "Со сдвигом", true);
    expect_same(path, "Пусто", true);
    expect_same(path, nullptr, false);  // every sheet of the book in one call
  }
  // Calculated on load: the sheet of formulas is read whole, the others still from their page's rows.
  write_book(at("calculated.xlsx"), false, true);
  const std::string calculated = at("calculated.xlsx").string();
  expect_same(calculated, "Данные", false);
  for (const json& args : cases(calculated, "Данные")) EXPECT_FALSE(both(args).windowed) << args.dump();
  expect_same(calculated, "Со сдвигом", true);
}

TEST_F(WindowRead, OddButValidMarkupIsCountedTheSame) {
  // Namespace prefixes, single quotes, white space inside tags, entities, cells without a
  // reference, values that hold no value, a shared index past the table: all after the first page.
  const fs::path odd = with_sheet("odd.xlsx", [](std::string& xml) {
    insert_after_row(xml, 300, "</sheetData>",
                     "<row r='450' spans = \"1:9\"\r\n><c r=\"H450\" t='s'><v>99999</v></c><c r=\"I450\"><v></v></c>"
                     "<c r=\"J450\" t=\"str\"><v>a &amp; b</v></c></row>"
                     "<row r=\"451\"><c><v>1</v></c><c t=\"b\"><v>1</v></c><c r=\"M451\" t=\"inlineStr\"/></row>"
                     "<row><c r=\"B452\" t=\"s\"><v> 1</v></c><c r=\"Q452\" t=\"s\"><v>4294967296</v></c></row>");
  });
  expect_same(odd.string(), "Данные", true);
}

TEST_F(WindowRead, WhatTheQuickCountRefusesIsReadWhole) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
  };
  const std::vector<Case> cases = {
      {"row out of order", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"3\"><c r=\"Z3\"><v>5</v></c></row>"); }},
      {"comment", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<!-- x --><row r=\"500\"><c r=\"Z500\"><v>5</v></c></row>"); }},
      {"character reference", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\" t=\"s\"><v>&#49;</v></c></row>"); }},
      {"CDATA", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\"><v><![CDATA[7]]></v></c></row>"); }},
      {"default attributes", [](std::string& x) {
         x.insert(x.find("<worksheet"), "<!DOCTYPE worksheet [<!ATTLIST row r CDATA \"700\">]>");
       }},
      {"mismatched tag", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\"><v>5</v></row></c>"); }},
      {"repeated attribute", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\" r=\"500\"></row>"); }},
      {"unknown entity", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\" t=\"str\"><v>&nbsp;</v></c></row>"); }},
      {"bad UTF-8", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\" t=\"str\"><v>\xC3\x28</v></c></row>"); }},
      {"control character", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\" t=\"str\"><v>\x01</v></c></row>"); }},
      {"CDATA end in text", [](std::string& x) { insert_after_row(x, 300, "</sheetData>", "<row r=\"500\"><c r=\"Z500\" t=\"str\"><v>a]]>b</v></c></row>"); }},
      {"junk after the document", [](std::string& x) { x += "<extra/>"; }},
      {"text after the document", [](std::string& x) { x += "\n  junk"; }},
      {"cut short", [](std::string& x) { x.resize(x.rfind("</sheetData>")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path book = with_sheet("case.xlsx", c.edit);
    for (const json& args : {json{{"path", book.string()}, {"sheet", "Данные"}},
                             json{{"path", book.string()}, {"sheet", "Данные"}, {"limit", 3}}}) {
      const Both b = both(args);
      EXPECT_EQ(b.window, b.whole);
    }
    fs::remove(book);
  }
}

// The page after a window read reads the sheet whole and keeps it; a rewritten file is read again.
TEST_F(WindowRead, TheNextPageReadsTheSheetWholeAndKeepsIt) {
  const fs::path book = at("paged.xlsx");
  write_book(book, false);
  forget_everything();
  set_window_read_threshold(0);
  const json first{{"path", book.string()}, {"sheet", "Данные"}, {"limit", 10}};
  ASSERT_TRUE(read_xlsx(first));
  EXPECT_LT(sheet_cache_stats().bytes, 4096u);
  auto second = read_xlsx({{"path", book.string()}, {"sheet", "Данные"}, {"limit", 10}, {"offset", 10}});
  ASSERT_TRUE(second);
  EXPECT_GT(sheet_cache_stats().bytes, 4096u);
  EXPECT_EQ(second->at("sheets").at("Данные").at("row_numbers").front(), 11);

  // The same path rewritten with other values: the window read happens again, on the new file.
  lxw_workbook* wb = workbook_new(at("other.xlsx").c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
  for (int r = 0; r < 50; ++r) worksheet_write_number(ws, static_cast<lxw_row_t>(r), 0, r + 1000, nullptr);
  workbook_close(wb);
  fs::rename(at("other.xlsx"), book);
  auto again = read_xlsx(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("sheets").at("Данные").at("rows").front(), json::array({1000}));
  EXPECT_EQ(again->at("sheets").at("Данные").at("total_rows"), 50);
}

}  // namespace
