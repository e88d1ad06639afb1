// CSV files made of separators: a line of tens of thousands of delimiters, millions of one-letter
// rows, pages of thousands of columns. Every reading tool answers them in a sentence naming the file
// (and the line), or reads them holding only the page asked for, while files of the same build and
// ordinary size read as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "velora_testing/files.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What csv_read, table_query and read_xlsx answer for the file: the error text, or the JSON.
struct Answers {
  std::string csv, query, sheet;
};

Answers answers_for(const fs::path& file) {
  Answers out;
  auto csv = csv_read({{"path", file.string()}});
  out.csv = csv ? csv->dump() : csv.error();
  auto query = table_query({{"path", file.string()}});
  out.query = query ? query->dump() : query.error();
  auto sheet = read_xlsx({{"path", file.string()}});
  out.sheet = sheet ? sheet->dump() : sheet.error();
  return out;
}

}  // namespace

TEST(CsvHostile, ALineOfTooManyFieldsIsRefusedByItsNumber) {
  velora_testing::TempHome home;
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;
  };
  const std::string header = "Дата;Контрагент;Сумма\r\n01.09.2024;ООО «Ромашка»;1 500,00\r\n";
  const std::vector<Case> cases = {
      {"a line of empty fields below a statement", header + std::string(kCsvMaxFields, ';') + "\r\n02.09.2024;x;5\r\n", 3},
      {"after a purpose of payment on two lines", "Дата;Назначение\n01.09.2024;\"Оплата\nпо счёту 15\"\n" +
                                                       repeated("x;", kCsvMaxFields) + "x\n",
       4},
      {"tab-separated, the whole file one line", repeated("x\t", kCsvMaxFields) + "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = home.path() / "выписка.csv";
    velora_testing::spit(file, c.text);
    const std::string refusal = fmt::format(
        "Строка {} файла {} слишком длинная: в ней больше 16384 полей (у листа Excel не больше 16384 колонок)", c.line,
        file.string());
    const Answers got = answers_for(file);
    EXPECT_EQ(got.csv, refusal);
    EXPECT_EQ(got.query, refusal);
    EXPECT_EQ(got.sheet, refusal);
  }

  // As many fields as a sheet has columns still read, as one row among the others.
  const fs::path file = home.path() / "широкая.csv";
  velora_testing::spit(file, header + std::string(kCsvMaxFields - 1, ';') + "x\n");
  auto read = csv_read({{"path", file.string()}, {"offset", 2}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["total_rows"], 3);
  ASSERT_EQ((*read)["rows"].size(), 1u);
  EXPECT_EQ((*read)["rows"][0].size(), kCsvMaxFields);
  EXPECT_EQ((*read)["rows"][0].back(), "x");
  auto query = table_query({{"path", file.string()}, {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}}}});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ((*query)["rows"], json::parse("[[1500]]")) << query->dump().substr(0, 300);
}

// Millions of rows of one letter: csv_read counts them and keeps only its page; the tools that hold
// a file as a sheet refuse more rows than a sheet has, before they hold them.
TEST(CsvHostile, MillionsOfTinyRowsAreCountedNotHeld) {
  velora_testing::TempHome home;
  const fs::path file = home.path() / "буквы.csv";
  constexpr std::size_t kRows = 4'000'000;
  velora_testing::spit(file, repeated("a\n", kRows));
  {
    velora_testing::PeakFromNow peak;
    auto last = csv_read({{"path", file.string()}, {"offset", kRows - 2}, {"limit", 5}});
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ((*last)["rows"], json::parse(R"([["a"],["a"]])"));
    EXPECT_EQ((*last)["total_rows"], kRows);
    EXPECT_EQ((*last)["truncated"], false);
    // The next page starts from the rows counted by the first.
    auto middle = csv_read({{"path", file.string()}, {"offset", 2'500'000}, {"limit", 3}});
    ASSERT_TRUE(middle) << middle.error();
    EXPECT_EQ((*middle)["returned"], 3);
    EXPECT_EQ((*middle)["total_rows"], kRows);
    EXPECT_EQ((*middle)["truncated"], true);
    EXPECT_LT(peak.rise_kib() / 1024, 48) << "an 8 MB file of rows held as rows";
  }
  const std::string refusal = fmt::format(
      "CSV {} слишком большой, чтобы читать его как лист: в нём больше 1048576 строк (столько вмещает лист Excel); по "
      "страницам его читает csv_read",
      file.string());
  velora_testing::PeakFromNow peak;
  auto query = table_query({{"path", file.string()}, {"aggregate", {{{"column", "A"}, {"fn", "count"}}}}});
  EXPECT_EQ(query ? query->dump() : query.error(), refusal);
  auto sheet = read_xlsx({{"path", file.string()}});
  EXPECT_EQ(sheet ? sheet->dump() : sheet.error(), refusal);
  EXPECT_LT(peak.rise_kib() / 1024, 160);

  // As many rows as a sheet has are read and counted.
  constexpr std::size_t kSheetRows = 1'048'576;
  velora_testing::spit(file, "Буква\n" + repeated("a\n", kSheetRows - 1));
  query = table_query({{"path", file.string()}, {"aggregate", {{{"column", "Буква"}, {"fn", "count"}}}}});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ((*query)["rows"], json::parse(fmt::format("[[{}]]", kSheetRows - 1)));
}

// A page of a file of thousands of columns ends when its cells reach the bound of a page; the next
// page goes on from there. A file whose rows would pad out to more cells than a sheet may hold is
// refused by the tools that hold it as a sheet.
TEST(CsvHostile, WideRowsArePagedAndBoundedInCells) {
  velora_testing::TempHome home;
  const fs::path file = home.path() / "колонки.csv";
  const std::string wide = repeated("x;", kCsvMaxFields - 1) + "x\n";
  velora_testing::spit(file, repeated(wide, 100));
  // 61 rows of 16,384 fields are the most under a million cells.
  auto first = csv_read({{"path", file.string()}, {"limit", 2000}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["returned"], 61);
  EXPECT_EQ((*first)["rows"].size(), 61u);
  EXPECT_EQ((*first)["total_rows"], 100);
  EXPECT_EQ((*first)["truncated"], true);
  auto rest = csv_read({{"path", file.string()}, {"limit", 2000}, {"offset", 61}});
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ((*rest)["returned"], 39);
  EXPECT_EQ((*rest)["truncated"], false);
  // table_query's rows carry the row number too: 16,385 values a row.
  auto rows = table_query({{"path", file.string()}, {"header_row", 1}, {"limit", 2000}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["returned"], 61);
  EXPECT_EQ((*rows)["truncated"], true);
  EXPECT_EQ((*rows)["matched"], 99);
  // Narrow pages are as long as asked.
  auto narrow = table_query({{"path", file.string()}, {"header_row", 1}, {"select", {"A", "B"}}, {"limit", 2000}});
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ((*narrow)["returned"], 99);

  // One wide line above a column of letters: every row would be 16,384 cells wide.
  velora_testing::spit(file, wide + repeated("a\n", 2000));
  velora_testing::PeakFromNow peak;
  const std::string refusal = fmt::format(
      "CSV {} слишком большой, чтобы читать его как лист: в нём больше 20000000 ячеек (уже 1221 строк × 16384 колонок); "
      "по страницам его читает csv_read",
      file.string());
  auto query = table_query({{"path", file.string()}, {"aggregate", {{{"column", "A"}, {"fn", "count"}}}}});
  EXPECT_EQ(query ? query->dump() : query.error(), refusal);
  auto sheet = read_xlsx({{"path", file.string()}});
  EXPECT_EQ(sheet ? sheet->dump() : sheet.error(), refusal);
  EXPECT_LT(peak.rise_kib() / 1024, 256);
  auto read = csv_read({{"path", file.string()}, {"offset", 1990}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["returned"], 11);
}
