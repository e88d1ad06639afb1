// The cache of parsed sheets and CSV files behind read_xlsx and csv_read: a changed file is read
// again (even at the same size), the memory bound holds, and concurrent readers get right pages.

#include <fcntl.h>
#include <sys/stat.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;

class ParsedCache : public ::testing::Test {
 protected:
  void SetUp() override { set_sheet_cache_limit(kLimit); }
  void TearDown() override { set_sheet_cache_limit(kLimit); }
  static constexpr std::size_t kLimit = 256u * 1024 * 1024;

  fs::path at(const std::string& name) const { return home.path() / name; }

  // A workbook with `rows` rows of ("r<n>", n * factor) on each named sheet.
  void write_book(const fs::path& file, const std::vector<std::string>& sheets, int rows, double factor) const {
    lxw_workbook* wb = workbook_new(file.c_str());
    for (const auto& name : sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
      for (int r = 0; r < rows; ++r) {
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, ("r" + std::to_string(r + 1)).c_str(), nullptr);
        worksheet_write_number(ws, static_cast<lxw_row_t>(r), 1, (r + 1) * factor, nullptr);
      }
    }
    workbook_close(wb);
  }

  static void write_in_place(const fs::path& file, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static timespec mtime_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mtim;
  }

  static void set_mtime(const fs::path& file, timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  velora_testing::TempHome home;
};

TEST_F(ParsedCache, SameSizeRewriteWithANewTimeIsReadAgain) {
  const fs::path csv = at("t.csv");
  std::ofstream(csv) << "a;1\nb;2\n";
  const timespec first = mtime_of(csv);
  const json read_args{{"path", csv.string()}};
  EXPECT_EQ(read_xlsx(read_args)->at("sheets").at("CSV").at("rows"), json::parse(R"([["a","1"],["b","2"]])"));
  EXPECT_EQ(csv_read(read_args)->at("rows"), json::parse(R"([["a","1"],["b","2"]])"));
  EXPECT_EQ(table_query(read_args)->at("rows"), json::parse(R"([[2,"b","2"]])"));
  EXPECT_GE(sheet_cache_stats().entries, 3u);

  // Same size, same inode, modification time one nanosecond later.
  write_in_place(csv, "x;7\ny;8\n");
  timespec later = first;
  if (++later.tv_nsec == 1'000'000'000) later = {first.tv_sec + 1, 0};
  set_mtime(csv, later);
  EXPECT_EQ(read_xlsx(read_args)->at("sheets").at("CSV").at("rows"), json::parse(R"([["x","7"],["y","8"]])"));
  EXPECT_EQ(csv_read(read_args)->at("rows"), json::parse(R"([["x","7"],["y","8"]])"));
  EXPECT_EQ(table_query(read_args)->at("rows"), json::parse(R"([[2,"y","8"]])"));

  // A workbook replaced by another one.
  const fs::path book = at("b.xlsx");
  write_book(book, {"S"}, 10, 1);
  EXPECT_EQ(read_xlsx({{"path", book.string()}, {"offset", 9}})->at("sheets").at("S").at("rows"),
            json::parse(R"([["r10",10]])"));
  write_book(at("b2.xlsx"), {"S"}, 10, 3);
  fs::rename(at("b2.xlsx"), book);
  EXPECT_EQ(read_xlsx({{"path", book.string()}, {"offset", 9}})->at("sheets").at("S").at("rows"),
            json::parse(R"([["r10",30]])"));

  // A file removed after it was read is not answered from memory.
  fs::remove(csv);
  auto gone = csv_read(read_args);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("Файл не найден"), std::string::npos) << gone.error();
  auto no_query = table_query(read_args);
  ASSERT_FALSE(no_query);
  EXPECT_NE(no_query.error().find("Файл не найден"), std::string::npos) << no_query.error();
}

TEST_F(ParsedCache, StaysUnderItsMemoryBound) {
  const fs::path book = at("big.xlsx");
  write_book(book, {"A", "B", "C"}, 3000, 1);
  set_sheet_cache_limit(kLimit);
  const auto before = sheet_cache_stats();
  for (const char* sheet : {"A", "B", "C"}) ASSERT_TRUE(read_xlsx({{"path", book.string()}, {"sheet", sheet}}));
  const auto three = sheet_cache_stats();
  ASSERT_EQ(three.entries, before.entries + 3);
  const std::size_t one = (three.bytes - before.bytes) / 3;
  ASSERT_GT(one, 3000u * 2 * sizeof(Cell));

  // Room for two sheets: reading all three keeps the last two, and answers stay right.
  set_sheet_cache_limit(one * 2 + one / 2);
  EXPECT_LE(sheet_cache_stats().entries, 2u);
  for (const char* sheet : {"A", "B", "C"}) {
    auto page = read_xlsx({{"path", book.string()}, {"sheet", sheet}, {"offset", 2999}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at("sheets").at(sheet).at("rows"), json::parse(R"([["r3000",3000]])"));
    EXPECT_LE(sheet_cache_stats().bytes, one * 2 + one / 2);
  }
  EXPECT_EQ(sheet_cache_stats().entries, 2u);

  // A sheet larger than the whole bound is read but not kept.
  set_sheet_cache_limit(one / 2);
  EXPECT_EQ(sheet_cache_stats().entries, 0u);
  EXPECT_EQ(read_xlsx({{"path", book.string()}, {"sheet", "A"}, {"offset", 5}, {"limit", 1}})
                ->at("sheets").at("A").at("rows"),
            json::parse(R"([["r6",6]])"));
  EXPECT_EQ(sheet_cache_stats().entries, 0u);
  EXPECT_EQ(sheet_cache_stats().bytes, 0u);
}

TEST_F(ParsedCache, ConcurrentReadersGetTheirPages) {
  const fs::path book = at("shared.xlsx");
  write_book(book, {"Лист"}, 5000, 2);
  auto reader = [&](std::size_t limit, std::vector<std::string>& faults) {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t offset = 0; offset < 5000; offset += limit) {
        auto page = read_xlsx({{"path", book.string()}, {"offset", offset}, {"limit", limit}});
        if (!page) {
          faults.push_back(page.error());
          continue;
        }
        const json& sheet = page->at("sheets").at("Лист");
        const json& rows = sheet.at("rows");
        const std::size_t want = std::min<std::size_t>(limit, 5000 - offset);
        if (rows.size() != want || sheet.at("total_rows") != 5000) {
          faults.push_back("page at " + std::to_string(offset) + " has " + std::to_string(rows.size()) + " rows");
          continue;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const std::size_t n = offset + i + 1;
          if (rows[i] != json::array({"r" + std::to_string(n), 2.0 * static_cast<double>(n)}) ||
              sheet.at("row_numbers")[i] != n)
            faults.push_back("row " + std::to_string(n) + " is " + rows[i].dump());
        }
      }
    }
  };
  std::vector<std::string> faults_a, faults_b;
  std::thread a(reader, 700, std::ref(faults_a));
  std::thread b(reader, 333, std::ref(faults_b));
  a.join();
  b.join();
  EXPECT_TRUE(faults_a.empty()) << faults_a.front();
  EXPECT_TRUE(faults_b.empty()) << faults_b.front();
}

// Queries over one CSV file at once share its columns, whose numbers and days are made by the
// first query that asks: every query gets the answer one alone gets, the header row given or not.
TEST_F(ParsedCache, ConcurrentQueriesOverOneCsvAgree) {
  const fs::path csv = at("payments.csv");
  {
    std::ofstream out(csv);
    for (int r = 0; r < 20; ++r) out << "отчёт за год\n";  // a preamble longer than the header search
    out << "Клиент;Сумма;Дата\n";
    for (int r = 0; r < 30000; ++r)
      out << "Клиент " << r % 97 << ';' << r % 1000 << ',' << r % 7 << ";" << 1 + r % 28 << '.' << (r % 12 < 9 ? "0" : "")
          << 1 + r % 12 << ".2024\n";
  }
  const std::vector<json> queries = {
      {{"header_row", 21}, {"group_by", {{{"column", "Дата"}, {"by", "month"}}}},
       {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "max"}}}}},
      {{"header_row", 21}, {"where", {{{"column", "Сумма"}, {"op", "gt"}, {"value", "990"}}}}, {"order_by", {"-Сумма", "Клиент"}}},
      {{"header_row", 21}, {"where", {{{"column", "Дата"}, {"op", "between"}, {"value", {"01.03.2024", "2024-03-31"}}}}},
       {"group_by", {"Клиент"}}, {"aggregate", {{{"column", "Сумма"}, {"fn", "avg"}}}}, {"order_by", {"-avg(Сумма)"}}},
      {{"order_by", {"C", "-отчёт за год"}}, {"limit", 30}},
  };
  std::vector<json> alone;
  for (json q : queries) {
    q["path"] = csv.string();
    set_sheet_cache_limit(0);
    set_sheet_cache_limit(kLimit);
    auto answer = table_query(q);
    ASSERT_TRUE(answer) << answer.error();
    alone.push_back(*answer);
  }
  EXPECT_EQ(alone[0]["groups"], 12);
  EXPECT_EQ(alone[0]["header_row"], 21);
  EXPECT_EQ(alone[0]["source_rows"], 30000);
  EXPECT_EQ(alone[3]["header_row"], 1);
  set_sheet_cache_limit(0);
  set_sheet_cache_limit(kLimit);
  std::vector<std::vector<std::string>> faults(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < faults.size(); ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < queries.size(); ++k) {
        const std::size_t q = (k + t) % queries.size();
        json args = queries[q];
        args["path"] = csv.string();
        auto answer = table_query(args);
        if (!answer) faults[t].push_back(answer.error());
        else if (*answer != alone[q]) faults[t].push_back("query " + std::to_string(q) + " answered otherwise");
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
