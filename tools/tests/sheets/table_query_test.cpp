// table_query over a real register workbook: the filter operators (numbers written the Russian
// way, dates, empty cells), column references, sorting, distinct rows, paging, grouping by month
// with exact totals, and duplicate rows.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/sheets/query.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;
using json = nlohmann::json;

namespace {

// Клиент | Сумма | Дата | Статус
struct Line {
  const char* client;
  const char* amount;  // nullptr: empty; leading '#': a number cell
  const char* date;    // nullptr: empty; leading '@': a date cell yyyy-mm-dd; else text
  const char* status;
};

const Line kLines[] = {
    {"ООО Ромашка", "#1500", "@2024-03-05", "оплачен"},          // row 2
    {"ооо ромашка ", "2 000,50", "15.03.2024", "оплачен"},       // row 3
    {"Петров", "#999", "@2024-05-01", nullptr},                  // row 4
    {"ЗАО Сигма-ООО", "нет данных", "не указано", "ждёт"},      // row 5
    {"Иванов", nullptr, "2024-03-31", "ждёт"},                   // row 6
    {"Иванов", "#0.1", "@2024-05-20", "оплачен"},                // row 7
    {"Петров", "#0.2", "не указано", "оплачен"},                 // row 8
    {"Сидоров", "#0.3", "@2024-04-01", "оплачен"},               // row 9
};

class TableQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = home.path() / "реестр.xlsx";
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Реестр");
    lxw_format* day = workbook_add_format(wb);
    format_set_num_format(day, "dd.mm.yyyy");
    const char* headers[] = {"Клиент", "Сумма", "Дата", "Статус"};
    for (int c = 0; c < 4; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
    lxw_row_t r = 1;
    for (const auto& l : kLines) {
      worksheet_write_string(ws, r, 0, l.client, nullptr);
      if (l.amount && l.amount[0] == '#') worksheet_write_number(ws, r, 1, std::stod(l.amount + 1), nullptr);
      else if (l.amount) worksheet_write_string(ws, r, 1, l.amount, nullptr);
      if (l.date && l.date[0] == '@') {
        lxw_datetime d{std::stoi(std::string(l.date + 1, 4)), std::stoi(std::string(l.date + 6, 2)),
                       std::stoi(std::string(l.date + 9, 2)), 13, 45, 0};
        worksheet_write_datetime(ws, r, 2, &d, day);
      } else if (l.date) {
        worksheet_write_string(ws, r, 2, l.date, nullptr);
      }
      if (l.status) worksheet_write_string(ws, r, 3, l.status, nullptr);
      ++r;
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }

  json query(json args) {
    args["path"] = file.string();
    auto out = table_query(args);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? *out : json();
  }
  std::string failure(json args) {
    args["path"] = file.string();
    auto out = table_query(args);
    EXPECT_FALSE(out.has_value());
    return out ? std::string() : out.error();
  }
  std::vector<int> rows_of(const json& answer) {
    std::vector<int> out;
    for (const auto& r : answer["rows"]) out.push_back(r[0].get<int>());
    return out;
  }

  velora_testing::TempHome home;
  fs::path file;
};

TEST_F(TableQueryTest, EveryOperatorOnNumbersDatesTextsAndEmptyCells) {
  struct Case {
    json where;
    std::vector<int> rows;
  };
  const Case cases[] = {
      // Russian numbers: 1500 and «2 000,50» pass; «нет данных» passes as text, 999 and empty do not.
      {{{{"column", "Сумма"}, {"op", ">"}, {"value", "1 000"}}}, {2, 3, 5}},
      {{{{"column", "Сумма"}, {"op", "eq"}, {"value", ""}}}, {}},
      {{{{"column", "Сумма"}, {"op", "empty"}}}, {6}},
      {{{{"column", "Сумма"}, {"op", "in"}, {"value", {"", 999}}}}, {4, 6}},
      {{{{"column", "Сумма"}, {"op", "ne"}, {"value", 1500}}}, {3, 4, 5, 6, 7, 8, 9}},
      {{{{"column", "B"}, {"op", "between"}, {"value", {0.2, 1000}}}}, {4, 8, 9}},
      {{{{"column", 2}, {"op", "between"}, {"value", {10}}}}, {}},
      {{{{"column", "Сумма"}, {"op", "gte"}, {"value", 999}}, {{"column", "Сумма"}, {"op", "lt"}, {"value", 2000}}},
       {2, 4}},
      {{{{"column", "Сумма"}, {"op", "<="}, {"value", "0,2"}}}, {7, 8}},
      {{{{"column", "Сумма"}, {"op", "не пусто"}}}, {2, 3, 4, 5, 7, 8, 9}},
      // Dates: date cells at 13:45 and text dates compare by calendar day.
      {{{{"column", "Дата"}, {"op", "lte"}, {"value", "2024-03-31"}}}, {2, 3, 6}},
      {{{{"column", "Дата"}, {"op", "eq"}, {"value", "01.05.2024"}}}, {4}},
      {{{{"column", "Дата"}, {"op", "больше"}, {"value", "2024-04-30"}}}, {4, 5, 7, 8}},  // «не указано» > text
      // Texts.
      {{{{"column", "Клиент"}, {"op", "содержит"}, {"value", "ООО"}}}, {2, 3, 5}},
      {{{{"column", "Клиент"}, {"op", "not_contains"}, {"value", "ооо"}}}, {4, 6, 7, 8, 9}},
      {{{{"column", "Клиент"}, {"op", "starts_with"}, {"value", " ооо "}}}, {2, 3}},
      {{{{"column", "Клиент"}, {"op", "заканчивается"}, {"value", "ов"}}}, {4, 6, 7, 8, 9}},
      {{{{"column", "Статус"}, {"op", "Не Равно"}, {"value", "оплачен"}}}, {4, 5, 6}},
      {{{{"column", "Статус"}, {"op", "пусто"}}}, {4}},
      {{{{"column", "Клиент"}, {"value", "иванов"}}}, {6, 7}},  // no "op": eq
      {{{{"column", "Клиент"}, {"op", "в списке"}, {"value", {"петров", "сидоров"}}}}, {4, 8, 9}},
      {{{{"column", "Клиент"}, {"op", "меньше"}, {"value", "к"}}}, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    const json answer = query({{"where", c.where}});
    EXPECT_EQ(rows_of(answer), c.rows) << c.where.dump();
    EXPECT_EQ(answer["matched"], c.rows.size()) << c.where.dump();
    EXPECT_EQ(answer["source_rows"], 8);
  }
}

TEST_F(TableQueryTest, ColumnReferencesAndBadArgumentsFailWithTheirTexts) {
  EXPECT_EQ(failure({{"where", {{{"column", 0}, {"op", "eq"}}}}}), "Колонки № 0 нет: колонок 4");
  EXPECT_EQ(failure({{"where", {{{"column", "0"}}}}}), "Колонка «0» не найдена; есть: Клиент, Сумма, Дата, Статус");
  EXPECT_EQ(failure({{"where", {{{"column", -1}}}}}), "Колонка задаётся заголовком, буквой или номером");
  EXPECT_EQ(failure({{"where", {"Клиент"}}}), "Колонка задаётся заголовком, буквой или номером");
  EXPECT_EQ(failure({{"where", {{{"column", "Клиент"}, {"op", "not equal"}}}}}),
            "Оператор «not equal» неизвестен: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, "
            "ends_with, empty, not_empty, in, between");
  EXPECT_EQ(failure({{"group_by", {{{"column", "Дата"}, {"by", "week"}}}}}),
            "Период группировки «week» неизвестен: day, month, quarter, year");
  EXPECT_EQ(failure({{"aggregate", {{{"column", "Сумма"}, {"fn", "total"}}}}}),
            "Агрегат «total» неизвестен: sum, avg, min, max, count, count_distinct");
  EXPECT_EQ(failure({{"select", {"Клиент"}}, {"order_by", {"Сумма"}}}),
            "Колонка сортировки «Сумма» не найдена; есть: _row, Клиент");
  json missing = {{"path", (home.path() / "нет.xlsx").string()}};
  EXPECT_EQ(table_query(missing).error(), "Файл не найден: " + (home.path() / "нет.xlsx").string());
  // A "where" that is one object, a "group_by" that is one text: ignored.
  const json loose = query({{"where", {{"column", "Клиент"}, {"value", "x"}}}, {"group_by", "Клиент"}});
  EXPECT_EQ(loose["mode"], "rows");
  EXPECT_EQ(loose["matched"], 8);
  // Letters and numbers name columns; the same column may be selected twice.
  const json sel = query({{"select", {"D", 1, "1"}}, {"limit", 1}});
  EXPECT_EQ(sel["columns"], json({"_row", "Статус", "Клиент", "Клиент"}));
  EXPECT_EQ(sel["rows"][0], json({2, "оплачен", "ООО Ромашка", "ООО Ромашка"}));
}

TEST_F(TableQueryTest, SortingIsStableWithEmptyCellsLastAscendingAndFirstDescending) {
  const json asc = query({{"order_by", {"Сумма"}}});
  EXPECT_EQ(rows_of(asc), (std::vector<int>{7, 8, 9, 4, 2, 3, 5, 6}));
  const json desc = query({{"order_by", {"-Сумма"}}});
  EXPECT_EQ(rows_of(desc), (std::vector<int>{6, 5, 3, 2, 4, 9, 8, 7}));
  // Empty first when descending; dates of both kinds sort together, before texts that are no dates.
  const json status = query({{"order_by", {{{"column", "Статус"}, {"desc", true}}, "Дата"}}});
  EXPECT_EQ(rows_of(status), (std::vector<int>{4, 2, 3, 9, 7, 8, 6, 5}));
  const json not_desc = query({{"order_by", {{{"column", "Статус"}, {"desc", "yes"}}, "1"}}});
  EXPECT_EQ(rows_of(not_desc), (std::vector<int>{5, 6, 2, 3, 7, 8, 9, 4}));
  EXPECT_EQ(rows_of(query({{"order_by", {"-_row"}}, {"limit", 2}})), (std::vector<int>{9, 8}));

  std::vector<Row> rows = {{Cell::number(10)}, {Cell::text("9")}, {Cell::text("1 000,5")}, {Cell()}, {Cell::text("abc")}};
  ASSERT_TRUE(sort_rows(rows, {"x"}, {{"x", false}}));
  std::vector<std::string> shown;
  for (const auto& r : rows) shown.push_back(r[0].display());
  EXPECT_EQ(shown, (std::vector<std::string>{"9", "10", "1 000,5", "abc", ""}));
}

TEST_F(TableQueryTest, DistinctAndPaging) {
  const json d = query({{"select", {"Клиент"}}, {"distinct", true}});
  EXPECT_EQ(rows_of(d), (std::vector<int>{2, 4, 5, 6, 9}));  // «ооо ромашка », second Иванов and Петров dropped
  struct Case {
    json limit, offset;
    std::size_t returned, offset_used;
    bool truncated;
  };
  const Case cases[] = {{0, 0, 1, 0, true},      {5000, 0, 8, 0, false}, {2.5, 0, 8, 0, false},
                        {-1, 6, 2, 6, false},    {3, 6, 2, 6, false},    {3, 100, 0, 8, false},
                        {3, 2, 3, 2, true}};
  for (const auto& c : cases) {
    const json p = query({{"limit", c.limit}, {"offset", c.offset}});
    EXPECT_EQ(p["returned"], c.returned) << c.limit << " " << c.offset;
    EXPECT_EQ(p["offset"], c.offset_used) << c.limit << " " << c.offset;
    EXPECT_EQ(p["truncated"], c.truncated) << c.limit << " " << c.offset;
  }
}

TEST_F(TableQueryTest, GroupsByMonthInCalendarOrderWithExactTotals) {
  const json g = query({{"group_by", {{{"column", "Дата"}, {"by", "Месяц"}}}},
                        {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "count"}},
                                       {{"column", "Клиент"}, {"fn", "уникальных"}, {"alias", "Клиентов"}}}}});
  EXPECT_EQ(g["mode"], "aggregate");
  EXPECT_EQ(g["columns"], json({"Дата (месяц)", "sum(Сумма)", "count(Сумма)", "Клиентов"}));
  EXPECT_EQ(g["rows"], json({{"2024-03", 3500.5, 2, 2},
                             {"2024-04", 0.3, 1, 1},
                             {"2024-05", 999.1, 2, 2},
                             {"без даты", 0.2, 2, 2}}));
  // 0.1 + 0.2 + 0.3 shows as 0.6, avg counts numbers only, an all-text sum is null.
  const json totals = query({{"where", {{{"column", "Сумма"}, {"op", "lt"}, {"value", 1}}}},
                             {"aggregate", {{{"column", "Сумма"}}, {{"column", "Сумма"}, {"fn", "avg"}}}}});
  EXPECT_EQ(totals["rows"], json({{0.6, 0.2}}));
  const json none = query({{"where", {{{"column", "Статус"}, {"value", "нет такого"}}}}, {"aggregate", {{{"column", 2}}}}});
  EXPECT_EQ(none["groups"], 0);
  EXPECT_TRUE(none["rows"].empty());
  const json text_sum = query({{"where", {{{"column", "Клиент"}, {"op", "starts_with"}, {"value", "ЗАО"}}}},
                               {"aggregate", {{{"column", "Сумма"}, {"fn", "max"}}}}});
  EXPECT_EQ(text_sum["rows"], json({{nullptr}}));
  // Quarters over date cells and text dates; order_by finds the period and aggregate columns.
  const json q = query({{"group_by", {"Статус", {{"column", "Дата"}, {"period", "quarter"}}}},
                        {"aggregate", {{{"column", "Сумма"}, {"fn", "avg"}}, {{"column", "Сумма"}}}},
                        {"order_by", {"-Сумма", "Дата"}}});
  EXPECT_EQ(q["columns"], json({"Статус", "Дата (квартал)", "avg(Сумма)", "sum(Сумма)"}));
  EXPECT_EQ(q["rows"][0], json({"ждёт", "2024-Q1", nullptr, nullptr}));  // no sums: empty, first when descending
  EXPECT_EQ(q["rows"][1], json({"ждёт", "без даты", nullptr, nullptr}));
  EXPECT_EQ(q["rows"][2], json({"оплачен", "2024-Q1", 1750.25, 3500.5}));
  EXPECT_EQ(failure({{"group_by", {"Клиент", {{"column", "Дата"}, {"by", "month"}}}},
                     {"aggregate", {{{"column", "Сумма"}}}}, {"order_by", {"Итого"}}}),
            "Колонка сортировки «Итого» не найдена; есть: Клиент, Дата (месяц), sum(Сумма)");
  // Keys without aggregates: one row per distinct key in first-appearance order.
  const json keys = query({{"group_by", {"Клиент"}}});
  EXPECT_EQ(keys["rows"], json({{"ООО Ромашка"}, {"Петров"}, {"ЗАО Сигма-ООО"}, {"Иванов"}, {"Сидоров"}}));
}

TEST_F(TableQueryTest, DuplicateGroupsLargestFirstAfterFilters) {
  const json d = query({{"duplicates_by", {"Клиент"}}, {"group_by", "bad"}});
  EXPECT_EQ(d["mode"], "duplicates");
  EXPECT_EQ(d["duplicate_groups"], 3);
  EXPECT_EQ(d["duplicate_rows"], 3);
  EXPECT_EQ(d["groups"][0], json({{"count", 2}, {"key", {"ООО Ромашка"}}, {"rows", {2, 3}}}));
  EXPECT_EQ(d["groups"][1]["rows"], json({4, 8}));
  EXPECT_EQ(d["key_columns"], json({"Клиент"}));
  const json two = query({{"duplicates_by", {"Статус", "Клиент"}}, {"where", {{{"column", "Сумма"}, {"op", "ne"}, {"value", 999}}}}});
  EXPECT_EQ(two["duplicate_groups"], 1);  // the Ромашка rows; Петров's 999 row is filtered out
  EXPECT_EQ(two["groups_listed"], 1);
}

TEST(TableQueryCsv, CsvSheetIsNamedCsv) {
  velora_testing::TempHome home;
  const fs::path csv = home.path() / "a.csv";
  std::ofstream(csv) << "Имя;Сумма\nА;1,5\nБ;2,25\nА;3\n";
  auto out = table_query({{"path", csv.string()}, {"sheet", "Лист1"}, {"group_by", {"Имя"}}, {"aggregate", {{{"column", "Сумма"}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["sheet"], "CSV");
  EXPECT_EQ((*out)["rows"], json::array({json::array({"А", 4.5}), json::array({"Б", 2.25})}));
}

// Bank statements with their title lines above the header, saved as the bank's export writes them
// (Windows-1251, CRLF): the columns are found and «Сумма» sums from the header row given; the same
// statement without a title, and a semicolon one with it, read as before.
TEST(TableQueryCsv, StatementsWithTitleLinesSumFromTheirHeaderRow) {
  velora_testing::TempHome home;
  const auto statement = [](const std::vector<std::string>& titles, const std::string& d) {
    const std::vector<std::vector<std::string>> rows = {{"Дата", "Контрагент", "Сумма"},
                                                        {"01.09.2024", "ООО «Ромашка»", "1 500,00"},
                                                        {"03.09.2024", "ИП Петров А. В.", "-250,50"},
                                                        {"05.09.2024", "АО «Вектор», филиал", "12 000,00"},
                                                        {"10.09.2024", "ООО «Лютик»", "99,99"}};
    std::string text;
    for (const auto& t : titles) text += t + "\r\n";
    for (const auto& r : rows) {
      for (std::size_t k = 0; k < r.size(); ++k) {
        const bool quote = r[k].find(d) != std::string::npos;
        text += (k ? d : "") + (quote ? "\"" + r[k] + "\"" : r[k]);
      }
      text += "\r\n";
    }
    return velora_tools::documents::encode_windows_1251(text);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t header_row;
  };
  const std::vector<Case> cases = {
      {"a title, commas", statement({"Выписка по лицевому счёту за сентябрь"}, ","), 2},
      {"two titles, tabs", statement({"Выписка по лицевому счёту 40702810900000000001", "Период: 01.09.2024 - 30.09.2024"}, "\t"), 3},
      {"a title holding semicolons, commas", statement({"Выписка; сентябрь 2024;"}, ","), 2},
      {"a title, semicolons", statement({"Выписка по лицевому счёту за сентябрь"}, ";"), 2},
      {"no title, commas", statement({}, ","), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path csv = home.path() / "выписка.csv";
    std::ofstream(csv, std::ios::binary) << c.bytes;
    auto out = table_query({{"path", csv.string()},
                            {"header_row", c.header_row},
                            {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "count"}}}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["rows"], json::parse("[[13349.49, 4]]"));
    EXPECT_EQ((*out)["source_rows"], 4);
  }
}

// Excel saving a column formatted in roubles as an ANSI CSV: Windows-1251 has no ₽, so each amount
// ends in "?" («1 234,56 ?», no-break group spaces or plain ones). Those amounts sum and filter as
// numbers; in a UTF-8 file, which could have held the sign, the "?" stays unread and the answer
// says which column was not summed and why, instead of a bare null. «р.», «руб.» and «₽» sum as
// before.
TEST(TableQueryCsv, AmountsWhoseRoubleSignWasLostSumOrAreNamed) {
  velora_testing::TempHome home;
  const std::vector<std::string> amounts = {"1\u00a0234,56\u00a0?", "500,00 ?", "12\u00a0000,00\u00a0?", "-250,50 ?",
                                            "99,99?", "1 000,00 ?", "7\u00a0777,77\u00a0?", "0,01 ?"};
  const auto register_text = [&](const std::string& header, const std::vector<std::string>& values) {
    std::string text = header + "\r\n";
    for (std::size_t i = 0; i < values.size(); ++i)
      text += fmt::format("0{}.09.2024;ООО «Ромашка-{}»;{}\r\n", i + 1, i, values[i]);
    return text;
  };
  const auto sum_of = [&](const std::string& name, const std::string& bytes) {
    const fs::path csv = home.path() / name;
    std::ofstream(csv, std::ios::binary) << bytes;
    auto out = table_query({{"path", csv.string()},
                            {"aggregate", {{{"column", 3}, {"fn", "sum"}}, {{"column", 3}, {"fn", "count"}}}}});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : json();
  };
  const std::string ansi =
      velora_tools::documents::encode_windows_1251(register_text("Дата;Контрагент;Сумма", amounts));
  json got = sum_of("ansi.csv", ansi);
  EXPECT_EQ(got["rows"], json::parse("[[22361.83, 8]]"));
  EXPECT_FALSE(got.contains("note")) << got.dump();
  const fs::path csv = home.path() / "ansi.csv";
  auto large = table_query({{"path", csv.string()}, {"where", {{{"column", "Сумма"}, {"op", "gt"}, {"value", 1000}}}}});
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ((*large)["matched"], 3);

  // The same export with Latin headers and plain spaces is ASCII alone, as that code page writes it.
  std::vector<std::string> plain = amounts;
  for (auto& a : plain)
    for (std::size_t at; (at = a.find("\u00a0")) != std::string::npos;) a.replace(at, 2, " ");
  std::string ascii = register_text("Date;Counterparty;Amount", plain);
  for (std::size_t at; (at = ascii.find("ООО «Ромашка-")) != std::string::npos;) ascii.replace(at, std::string("ООО «Ромашка-").size(), "LLC ");
  for (std::size_t at; (at = ascii.find("»")) != std::string::npos;) ascii.replace(at, std::string("»").size(), "");
  got = sum_of("ascii.csv", ascii);
  EXPECT_EQ(got["rows"], json::parse("[[22361.83, 8]]")) << ascii;

  // UTF-8 with Cyrillic: the sign could have been written, so the "?" is no sign.
  got = sum_of("utf8.csv", register_text("Дата;Контрагент;Сумма", plain));
  EXPECT_EQ(got["rows"], json::parse("[[null, 8]]"));
  EXPECT_EQ(got["note"], "sum(Сумма) — пусто: ни одно из 8 значений колонки «Сумма» не прочитано как число, например "
                         "«1 234,56 ?».");
  // Grouped: the note says in how many groups.
  const fs::path utf8 = home.path() / "utf8.csv";
  std::ofstream(utf8, std::ios::binary) << register_text("Дата;Контрагент;Сумма", {"1 500,00", "нет данных", "250,00"});
  auto grouped = table_query({{"path", utf8.string()}, {"group_by", {"Дата"}}, {"aggregate", {{{"column", "Сумма"}, {"fn", "avg"}}}}});
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ((*grouped)["note"],
            "avg(Сумма) — пусто в 1 группе из 3: в них значение «нет данных» колонки «Сумма» не прочитано как число.");

  // The signs read before, in UTF-8 and in Windows-1251.
  const std::string signs = register_text("Дата;Контрагент;Сумма", {"1 234,56 ₽", "500 р.", "12 000 руб.", "-250,50₽"});
  for (const auto& [name, bytes] : {std::pair{"signs.csv", signs}, std::pair{"signs-1251.csv",
                                    velora_tools::documents::encode_windows_1251(
                                        register_text("Дата;Контрагент;Сумма", {"1 234,56 р.", "500 р.", "12 000 руб.", "-250,50 руб."}))}}) {
    got = sum_of(name, bytes);
    EXPECT_EQ(got["rows"], json::parse("[[13484.06, 4]]")) << name;
    EXPECT_FALSE(got.contains("note")) << name;
  }
}

// A column of amounts as documents converted to CSV and bank statements carry them: negatives with
// each sign the money parser takes for a minus, before the number or after it («250,50-»), currency
// codes after the number. Each sums, and its least is found, as Python's decimal adds the same
// amounts up; a column with «-» and «−» only, and one of «руб.», sum as before. Values left out of a
// sum are counted in the note, whenever any is, and so are values in more than one currency (every
// way of writing roubles, and no sign at all, is one currency).
TEST(TableQueryCsv, EveryMinusSignAndCurrencyCodeSumsOrIsCounted) {
  velora_testing::TempHome home;
  struct Case {
    const char* name;
    std::vector<std::string> amounts;
    json rows;  // sum, min, count
    const char* note;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"every minus sign",
       {"1 000,00", "-100,50", "\u2212200,25", "\u2013300,00", "\u2012400,10", "\uFE6350,05", "\uFF0D25,00", "2 500,00"},
       json::parse("[[2424.1, -400.1, 8]]"), nullptr},
      {"only en dash negatives", {"1 500,00", "\u2013500,00", "\u2013250,00"}, json::parse("[[750, -500, 3]]"), nullptr},
      {"hyphen and minus sign", {"100", "-40", "\u221210"}, json::parse("[[50, -40, 3]]"), nullptr},
      {"some RUB and RUR", {"1 234,56 RUB", "500,00", "2 000,00 RUR", "300,00 руб.", "99,44"}, json::parse("[[4134, 99.44, 5]]"),
       nullptr},
      {"roubles", {"100 руб.", "200,50 руб.", "1 000 ₽"}, json::parse("[[1300.5, 100, 3]]"), nullptr},
      {"every way of writing roubles",
       {"1 000,00 RUB", "500 руб.", "250,25 ₽", "100 р.", "50", "10 RUR", "7,5 руб"}, json::parse("[[1917.75, 7.5, 7]]"),
       nullptr},
      {"one amount in dollars",
       {"1 000,00 RUB", "500,00 руб.", "250,00 USD", "100 ₽", "50"}, json::parse("[[1900, 50, 5]]"),
       "sum(Сумма) — значения колонки «Сумма» в разных валютах (RUB — 4, USD — 1) посчитаны вместе, как одна валюта. "
       "min(Сумма) — значения колонки «Сумма» в разных валютах (RUB — 4, USD — 1) посчитаны вместе, как одна валюта."},
      {"dollars, euros and roubles", {"$100", "€ 20", "30 EUR", "1 000 руб."}, json::parse("[[1150, 20, 4]]"),
       "sum(Сумма) — значения колонки «Сумма» в разных валютах (RUB — 1, USD — 1, EUR — 2) посчитаны вместе, как одна "
       "валюта. "
       "min(Сумма) — значения колонки «Сумма» в разных валютах (RUB — 1, USD — 1, EUR — 2) посчитаны вместе, как одна "
       "валюта."},
      {"all in dollars", {"$100", "250,00 USD"}, json::parse("[[350, 100, 2]]"), nullptr},
      {"a thousand equal amounts", std::vector<std::string>(1000, "98 765,43 руб."), json::parse("[[98765430, 98765.43, 1000]]"),
       nullptr},
      {"a minus after the amount",
       {"1 000,00", "250,50-", "1 234,56 -", "99,99", "12\u00a0000,00\u00a0-"}, json::parse("[[-12385.07, -12000, 5]]"),
       nullptr},
      {"some values unread",
       {"1 000,00", "5 руб. 50 коп.", "2 000,00", "\u2014300", "100,00"},
       json::parse("[[3100, 100, 5]]"),
       "sum(Сумма) — без 2 из 5 значений колонки «Сумма»: они не прочитаны как число, например «5 руб. 50 коп.». "
       "min(Сумма) — без 2 из 5 значений колонки «Сумма»: они не прочитаны как число, например «5 руб. 50 коп.»."},
      {"one value unread", {"1 000,00", "нет", "2,00"}, json::parse("[[1002, 2, 3]]"),
       "sum(Сумма) — без 1 из 3 значений колонки «Сумма»: значение «нет» не прочитано как число. "
       "min(Сумма) — без 1 из 3 значений колонки «Сумма»: значение «нет» не прочитано как число."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "Дата;Контрагент;Сумма\r\n";
    for (std::size_t i = 0; i < c.amounts.size(); ++i)
      text += fmt::format("0{}.09.2024;ООО «Ромашка-{}»;{}\r\n", i + 1, i, c.amounts[i]);
    const fs::path csv = home.path() / (std::string(c.name) + ".csv");
    std::ofstream(csv, std::ios::binary) << text;
    auto got = table_query({{"path", csv.string()},
                            {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "min"}},
                                           {{"column", "Сумма"}, {"fn", "count"}}}}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["rows"], c.rows) << got->dump();
    if (c.note) EXPECT_EQ((*got)["note"], c.note);
    else EXPECT_FALSE(got->contains("note")) << got->dump();
  }
  // Grouped: the note says in how many groups values were left out.
  const fs::path grouped = home.path() / "grouped.csv";
  std::ofstream(grouped, std::ios::binary)
      << "Клиент;Сумма\r\nА;100\r\nА;сто\r\nБ;200\r\nВ;5 тыс.\r\nВ;300 RUB\r\nГ;10 USD\r\nГ;5 €\r\nГ;1 ₽\r\n";
  auto got = table_query({{"path", grouped.string()}, {"group_by", {"Клиент"}}, {"aggregate", {{{"column", "Сумма"}}}}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["rows"], json::parse(R"([["А",100],["Б",200],["В",300],["Г",16]])"));
  EXPECT_EQ((*got)["note"], "sum(Сумма) — в 1 группе из 4 значения колонки «Сумма» в разных валютах (RUB — 1, USD — 1, "
                            "EUR — 1) посчитаны вместе, как одна валюта. "
                            "sum(Сумма) — без 2 из 4 значений колонки «Сумма» в 2 группах из 4: они не прочитаны как число, "
                            "например «сто».");
}

}  // namespace
