// Workbook opening, read_xlsx pages and ranges, the table model and xlsx_inspect, on workbooks
// written with libxlsxwriter, and the refusals for damaged, locked and missing input.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xlsxwriter.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;
using json = nlohmann::json;

namespace {

class XlsxToolsTest : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
  fs::path path(const std::string& name) const { return home.path() / name; }
};

Grid grid_of(std::vector<Row> rows, std::uint32_t start_row = 0, std::uint32_t start_col = 0) {
  Grid g;
  g.sheet = "S";
  g.rows = std::move(rows);
  g.start_row = start_row;
  g.start_col = start_col;
  return g;
}

Cell t(const char* s) { return Cell::text(s); }
Cell n(double x) { return Cell::number(x); }

// A compound document holding only an "EncryptedPackage" stream: how an encrypted xlsx looks.
std::string encrypted_package_bytes() {
  std::string f(512 * 3, '\0');
  auto put16 = [&](std::size_t at, std::uint16_t v) { f[at] = static_cast<char>(v & 0xFF); f[at + 1] = static_cast<char>(v >> 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF); };
  const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), magic, 8);
  put16(0x18, 0x3E);
  put16(0x1A, 3);
  put16(0x1C, 0xFFFE);
  put16(0x1E, 9);
  put16(0x20, 6);
  put32(0x2C, 1);
  put32(0x30, 1);
  put32(0x38, 4096);
  put32(0x3C, 0xFFFFFFFE);
  put32(0x44, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(0x4C + 4 * i, 0xFFFFFFFF);
  put32(0x4C, 0);
  for (int i = 0; i < 128; ++i) put32(512 + 4 * i, 0xFFFFFFFF);
  put32(512, 0xFFFFFFFD);
  put32(516, 0xFFFFFFFE);
  auto entry = [&](std::size_t at, const std::u16string& name, std::uint8_t type) {
    for (std::size_t i = 0; i < name.size(); ++i) put16(at + 2 * i, name[i]);
    put16(at + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
    f[at + 0x42] = static_cast<char>(type);
    put32(at + 0x44, 0xFFFFFFFF);
    put32(at + 0x48, 0xFFFFFFFF);
    put32(at + 0x4C, 0xFFFFFFFF);
    put32(at + 0x74, 0xFFFFFFFE);
  };
  entry(1024, u"Root Entry", 5);
  entry(1024 + 128, u"EncryptedPackage", 2);
  return f;
}

TEST_F(XlsxToolsTest, SheetsPagesRangesAndFormulas) {
  const fs::path file = path("book.xlsx");
  {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* totals = workbook_add_worksheet(wb, "Итоги");
    worksheet_write_string(totals, 0, 0, "пусто", nullptr);
    lxw_worksheet* data = workbook_add_worksheet(wb, "Данные");
    // Used range B3:D452: 450 rows of three columns, a formula in every D cell (450 + 150 more below).
    for (int r = 0; r < 450; ++r) {
      worksheet_write_string(data, static_cast<lxw_row_t>(r + 2), 1, ("r" + std::to_string(r + 3)).c_str(), nullptr);
      worksheet_write_number(data, static_cast<lxw_row_t>(r + 2), 2, r + 3, nullptr);
      worksheet_write_formula_num(data, static_cast<lxw_row_t>(r + 2), 3, ("=C" + std::to_string(r + 3) + "*2").c_str(),
                                  nullptr, 2.0 * (r + 3));
    }
    for (int r = 0; r < 150; ++r)
      worksheet_write_formula_num(data, static_cast<lxw_row_t>(r + 2), 4, "=1+1", nullptr, 2);
    workbook_add_worksheet(wb, "Пустой");
    workbook_close(wb);
  }
  auto all = read_xlsx(json{{"path", file.string()}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ((*all)["sheet_names"], json({"Итоги", "Данные", "Пустой"}));
  EXPECT_EQ((*all)["sheets"].begin().key(), "Данные");  // byte order, not workbook order
  const auto& first = (*all)["sheets"]["Данные"];
  EXPECT_EQ(first["returned"], 200);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["start_cell"], "B3");
  EXPECT_EQ(first["row_numbers"][0], 3);
  EXPECT_EQ(first["rows"][0], json({"r3", 3, 6, 2}));
  EXPECT_EQ(first["rows"][199], json({"r202", 202, 404, nullptr}));
  EXPECT_FALSE(first.contains("formulas"));
  EXPECT_EQ((*all)["sheets"]["Пустой"], json::parse(R"({"offset":0,"returned":0,"row_numbers":[],"rows":[],
            "start_cell":"A1","total_rows":0,"truncated":false})"));

  auto paged = read_xlsx(json{{"path", file.string()}, {"sheet", "  данные "}, {"offset", 400}, {"formulas", true}});
  ASSERT_TRUE(paged.has_value()) << paged.error();
  const auto& page = (*paged)["sheets"]["Данные"];
  EXPECT_EQ((*paged)["sheets"].size(), 1u);
  EXPECT_EQ((*paged)["sheet_names"].size(), 3u);
  EXPECT_EQ(page["returned"], 50);
  EXPECT_EQ(page["truncated"], false);
  EXPECT_EQ(page["start_cell"], "B3");
  EXPECT_EQ(page["formulas"].size(), 501u);  // 500 and "_truncated"
  EXPECT_EQ(page["formulas"]["_truncated"], true);
  EXPECT_EQ(page["formulas"]["D3"], "=C3*2");
  EXPECT_EQ(page["formulas"]["E3"], "=1+1");

  struct RangeCase {
    const char* range;
    const char* start_cell;
    std::size_t rows;
    json first_row;
  } ranges[] = {
      {"A1:C5", "B3", 3, json({"r3", 3})},
      {"$d$4 : c3", "C3", 2, json({3, 6})},
      {"A1:A2", "B1", 0, nullptr},
      {"A1:A10", "B3", 8, json::array()},
      {"B1000:C1001", "B1", 0, nullptr},
  };
  for (const auto& c : ranges) {
    auto r = read_xlsx(json{{"path", file.string()}, {"sheet", "Данные"}, {"range", c.range}});
    ASSERT_TRUE(r.has_value()) << c.range;
    const auto& p = (*r)["sheets"]["Данные"];
    EXPECT_EQ(p["start_cell"], c.start_cell) << c.range;
    EXPECT_EQ(p["total_rows"], c.rows) << c.range;
    if (!c.first_row.is_null()) {
      EXPECT_EQ(p["rows"][0], c.first_row) << c.range;
    }
  }
  for (const char* bad : {"", "B2", "A1:B2:C3", "A1:"}) {
    EXPECT_EQ(read_xlsx(json{{"path", file.string()}, {"range", bad}}).error(),
              std::string("Диапазон «") + bad + "» не распознан: нужен вид A1:D50");
  }
  EXPECT_EQ(read_xlsx(json{{"path", file.string()}, {"sheet", "Отчёт"}}).error(),
            "Лист «Отчёт» не найден; есть: Итоги, Данные, Пустой");
}

// A shift table as spreadsheet programs write it: a time of day is a fraction of a day formatted with
// hours and minutes alone, and reads as the time, in every form of that format and from a formula;
// beside it a date reads as the date and a date-time as both, as before. An elapsed time ([h]:mm) is
// a duration and stays its number, and a time-only format over a whole day and more keeps its date.
TEST_F(XlsxToolsTest, TimesOfDayReadAsTimesBesideDatesAndDateTimes) {
  const fs::path file = path("смены.xlsx");
  struct Column {
    const char* header;
    const char* format;  // nullptr: the built-in h:mm (number format 20)
    double value;
    json read;
  };
  const Column columns[] = {
      {"Начало", "hh:mm", 13.75 / 24, "13:45:00"},
      {"Конец", "hh:mm:ss", (22 * 3600 + 5 * 60 + 30) / 86400.0, "22:05:30"},
      {"Встроенный", nullptr, 9.5 / 24, "09:30:00"},
      {"С AM/PM", "h:mm AM/PM", 0.75, "18:00:00"},
      {"Полночь", "hh:mm", 0, "00:00:00"},
      {"Минуты", "mm:ss", 90 / 86400.0, "00:01:30"},
      {"Дата", "dd.mm.yyyy", 46266, "2026-09-01"},
      {"Дата и время", "dd.mm.yyyy hh:mm", 46266 + 9.5 / 24, "2026-09-01T09:30:00"},
      {"Месяц", "mm.yyyy", 46266, "2026-09-01"},
      {"Часов", "[h]:mm", 0.375, 0.375},
      {"Больше суток", "hh:mm", 1.5, "1900-01-01T12:00:00"},
  };
  {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Смены");
    lxw_col_t c = 0;
    for (const auto& column : columns) {
      lxw_format* format = workbook_add_format(wb);
      if (column.format) format_set_num_format(format, column.format);
      else format_set_num_format_index(format, 20);
      worksheet_write_string(ws, 0, c, column.header, nullptr);
      worksheet_write_number(ws, 1, c, column.value, format);
      ++c;
    }
    lxw_format* time = workbook_add_format(wb);
    format_set_num_format(time, "hh:mm");
    worksheet_write_string(ws, 0, c, "Обед", nullptr);
    worksheet_write_formula(ws, 1, c, "=A2-1/24", time);  // stored as 0, the book marked to be computed
    workbook_close(wb);
  }
  json expected = json::array();
  for (const auto& column : columns) expected.push_back(column.read);
  expected.push_back("12:45:00");

  auto read = read_xlsx(json{{"path", file.string()}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["sheets"]["Смены"]["rows"][1], expected) << read->dump();
  auto rows = table_query(json{{"path", file.string()}});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  json queried = (*rows)["rows"][0];
  queried.erase(0);  // the row number
  EXPECT_EQ(queried, expected) << rows->dump();
}

TEST_F(XlsxToolsTest, BadInputGetsClearTexts) {
  const fs::path good = path("good.xlsx");
  {
    lxw_workbook* wb = workbook_new(good.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    for (int r = 0; r < 2000; ++r) worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, "строка текста", nullptr);
    workbook_close(wb);
  }
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  const fs::path truncated = path("truncated.xlsx");
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto r = read_xlsx(json{{"path", truncated.string()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Не удалось открыть книгу " + truncated.string() + ": ", 0), 0u) << r.error();

  const fs::path locked = path("locked.xlsx");
  std::ofstream(locked, std::ios::binary) << encrypted_package_bytes();
  EXPECT_EQ(read_xlsx(json{{"path", locked.string()}}).error(),
            "Не удалось открыть книгу " + locked.string() +
                ": книга защищена паролем — откройте её в табличной программе, снимите пароль и сохраните заново");

  // Garbage under every workbook extension, and a header-only compound file: an error, no crash.
  for (const char* name : {"junk.xlsx", "junk.xls", "junk.ods", "junk.xlsb", "junk.bin"}) {
    std::ofstream(path(name), std::ios::binary) << "PK\x03\x04 not really a workbook";
    auto j = xlsx_inspect(json{{"path", path(name).string()}});
    ASSERT_FALSE(j.has_value()) << name;
    EXPECT_EQ(j.error().rfind("Не удалось открыть книгу ", 0), 0u) << j.error();
  }
  std::ofstream(path("short.xls"), std::ios::binary) << encrypted_package_bytes().substr(0, 600);
  EXPECT_FALSE(read_xlsx(json{{"path", path("short.xls").string()}}).has_value());

  EXPECT_EQ(read_xlsx(json{{"path", path("missing.xlsx").string()}}).error(),
            "Файл не найден: " + path("missing.xlsx").string());
  EXPECT_EQ(xlsx_inspect(json{{"path", home.path().string()}}).error(), "Файл не найден: " + home.path().string());
  // A pipe under a workbook's name is said to be one, and nothing waits on it.
  ASSERT_EQ(::mkfifo(path("канал.xlsx").c_str(), 0600), 0);
  EXPECT_EQ(read_xlsx(json{{"path", path("канал.xlsx").string()}}).error(),
            path("канал.xlsx").string() + " — не файл, а канал или устройство; такие не читаю");
  EXPECT_EQ(read_xlsx(json{{"path", "  "}}).error(), "Нужен строковый аргумент path, пришло: пустая строка");
}

TEST_F(XlsxToolsTest, CsvIsOneSheetNamedCsv) {
  EXPECT_TRUE(is_csv("Report.CSV"));
  EXPECT_TRUE(is_csv("data.Tsv"));
  EXPECT_FALSE(is_csv("data.csv.bak"));
  EXPECT_FALSE(is_csv(".csv"));
  EXPECT_FALSE(is_csv("csv"));
  const fs::path p = path("data.tsv");
  std::ofstream(p, std::ios::binary) << "a;b;c\n1;2;3;4;5\n  ;x;y;z\n";
  auto r = read_xlsx(json{{"path", p.string()}, {"sheet", "Лист1"}, {"formulas", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["sheet_names"], json({"CSV"}));
  EXPECT_EQ((*r)["sheets"]["CSV"]["rows"], json::parse(R"([["a","b","c"],["1","2","3","4","5"],[null,"x","y","z"]])"));
  EXPECT_FALSE((*r)["sheets"]["CSV"].contains("formulas"));
  auto i = xlsx_inspect(json{{"path", p.string()}});
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ((*i)["format"], "csv");
  const auto& s = (*i)["sheets"][0];
  EXPECT_EQ(s["name"], "CSV");
  EXPECT_EQ(s["formulas"], 0);
  EXPECT_EQ(s["columns"], 5);
  EXPECT_EQ(s["column_info"][3]["header"], "D");
  EXPECT_FALSE(s.contains("merged_cells"));
  EXPECT_FALSE(s.contains("hidden_rows"));
}

TEST(TableModel, HeaderDetectionAndNames) {
  // A title, a blank row, then the header above numeric data.
  auto table = build_table(grid_of({{t("Отчёт за март"), Cell(), Cell(), Cell()},
                                    {Cell(), Cell(), Cell(), Cell()},
                                    {t("Дата"), t("Сумма"), t("сумма"), t(" ")},
                                    {t("01.03.2024"), n(10), n(1), n(2)},
                                    {t("02.03.2024"), n(20), n(2), n(3)}},
                                   2, 1),
                           std::nullopt);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->header_row, 5u);
  EXPECT_EQ(table->first_data_row, 6u);
  EXPECT_EQ(table->headers, (std::vector<std::string>{"Дата", "Сумма", "сумма (2)", "E"}));
  EXPECT_EQ(table->rows.size(), 2u);

  auto numeric_header = build_table(grid_of({{t("2024"), t("2025"), t("Итого")}, {n(1), n(2), n(3)}}), std::nullopt);
  EXPECT_EQ(numeric_header->header_row, 1u);  // fails the 60 % test, falls back to the first row
  auto spaced = build_table(grid_of({{t(" Дата\nоплаты "), t("дата оплаты"), t("c"), Cell()}, {n(1), n(2), n(3), n(4)}},
                                    0, 0),
                            std::nullopt);
  EXPECT_EQ(spaced->headers, (std::vector<std::string>{"Дата оплаты", "дата оплаты (2)", "c", "D"}));
  auto empty = build_table(grid_of({}), std::nullopt);
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_EQ(empty->header_row, 1u);
  EXPECT_EQ(build_table(grid_of({}), 5u).error(), "header_row=5 вне данных листа: данные занимают строки 1–0");
  EXPECT_EQ(build_table(grid_of({{t("a")}}, 2), 2u).error(), "header_row=2 вне данных листа: данные занимают строки 3–3");
  EXPECT_EQ(normalize_header("  Дата   ОПЛАТЫ "), "дата оплаты");
}

TEST(TableModel, ColumnTypes) {
  auto kind = [](std::vector<Cell> cells) {
    std::vector<const Cell*> ptrs;
    for (auto& c : cells) ptrs.push_back(&c);
    return column_type(ptrs);
  };
  std::vector<Cell> eight_two(8, n(1));
  eight_two.push_back(t("a"));
  eight_two.push_back(t("b"));
  EXPECT_EQ(kind(eight_two), "number");
  std::vector<Cell> seven_three(7, n(1));
  for (int i = 0; i < 3; ++i) seven_three.push_back(t("x"));
  EXPECT_EQ(kind(seven_three), "mixed");
  EXPECT_EQ(kind({Cell(), Cell()}), "empty");
  std::vector<Cell> sparse(90, Cell());
  for (int i = 0; i < 10; ++i) sparse.push_back(n(i));
  EXPECT_EQ(kind(sparse), "number");
  EXPECT_EQ(kind({t("1 234,5"), t("0012"), t("7707083893")}), "number_text");
  EXPECT_EQ(kind({t("05.03.2024"), t("2024-03-05")}), "date_text");
  EXPECT_EQ(kind({Cell::boolean(true)}), "bool");
}

TEST(Inspection, DuplicateRows) {
  std::vector<Row> rows = {{t("Имя"), t("Сумма")}};
  for (int r = 2; r <= 12; ++r) rows.push_back({Cell(), Cell()});
  rows[5 - 1] = {t("Иванов"), n(0.1234561)};
  rows[9 - 1] = {t("Иванов"), n(0.1234564)};
  rows[12 - 1] = {t("Иванов"), n(0.1234561)};
  rows[6 - 1] = {t("иванов"), n(0.1234561)};
  rows[7 - 1] = {t("Иванов"), t("0.123456")};
  auto table = build_table(grid_of(std::move(rows)), 1u);
  auto [pairs, count] = duplicate_rows(*table);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(pairs, json::parse(R"([{"row":9,"same_as":5},{"row":12,"same_as":5}])"));

  std::vector<Row> many = {{t("a"), t("b")}};
  for (int i = 0; i < 26; ++i) {
    many.push_back({t("x"), n(1)});
    many.push_back({Cell(), Cell()});
  }
  auto big = build_table(grid_of(std::move(many)), 1u);
  auto described = describe_table(*big, 0, {}, nullptr);
  EXPECT_EQ(described["duplicate_rows"].size(), 20u);
  EXPECT_EQ(described["duplicate_rows_count"], 25);
}

TEST_F(XlsxToolsTest, InspectHiddenColumnsRowsAndEmptySheets) {
  const fs::path file = path("REPORT.XLSX");
  {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист");
    worksheet_write_string(ws, 0, 0, "Имя", nullptr);
    worksheet_write_string(ws, 0, 1, "Город", nullptr);
    for (int r = 1; r <= 70; ++r) {
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, ("n" + std::to_string(r)).c_str(), nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), 1, "Москва", nullptr);
    }
    lxw_row_col_options hidden = {1, 0, 0};
    for (int r = 10; r < 70; ++r) worksheet_set_row_opt(ws, static_cast<lxw_row_t>(r), LXW_DEF_ROW_HEIGHT, nullptr, &hidden);
    worksheet_set_column_opt(ws, 1, 3, LXW_DEF_COL_WIDTH, nullptr, &hidden);
    for (int m = 0; m < 40; ++m) worksheet_merge_range(ws, static_cast<lxw_row_t>(100 + m), 0, static_cast<lxw_row_t>(100 + m), 1, "м", nullptr);
    workbook_add_worksheet(wb, "Пустой");
    lxw_worksheet* header_only = workbook_add_worksheet(wb, "Шапка");
    worksheet_write_string(header_only, 0, 0, "Имя", nullptr);
    worksheet_write_string(header_only, 0, 1, "Город", nullptr);
    workbook_close(wb);
  }
  auto r = xlsx_inspect(json{{"path", file.string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& s = (*r)["sheets"][0];
  EXPECT_EQ(s["hidden_rows"].size(), 50u);
  EXPECT_EQ(s["hidden_rows"][0], 11);
  EXPECT_EQ(s["hidden_rows_count"], 60);
  EXPECT_EQ(s["hidden_columns"], json({"B", "C", "D"}));
  EXPECT_EQ(s["merged_cells"].size(), 30u);
  EXPECT_EQ(s["merged_cells"][0], "A101:B101");
  const auto& empty = (*r)["sheets"][1];
  EXPECT_EQ(empty, json::parse(R"({"column_info":[],"columns":0,"first_data_row":2,"formulas":0,"header_row":1,
            "is_empty":true,"name":"Пустой","rows":0,"start_cell":"A1"})"));
  const auto& header = (*r)["sheets"][2];
  EXPECT_EQ(header["is_empty"], false);
  EXPECT_EQ(header["rows"], 0);
  EXPECT_EQ(header["column_info"][0], json::parse(R"({"header":"Имя","letter":"A","non_empty":0,"sample":[],"type":"empty"})"));
}

}  // namespace
