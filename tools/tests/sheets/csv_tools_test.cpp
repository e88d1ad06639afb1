// CSV reading (encoding and delimiter detection, quoting, paging) and csv_write.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/columns.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;
using json = nlohmann::json;

namespace {

class CsvTest : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = home.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(CsvTest, DetectsEncodingAndDelimiter) {
  const std::string text = "Имя;Сумма\nИванов;1 234,56\n";
  auto cp1251 = read_csv_file(file("a.csv", velora_tools::documents::encode_windows_1251(text)), std::nullopt, std::nullopt);
  ASSERT_TRUE(cp1251.has_value()) << cp1251.error();
  EXPECT_EQ(cp1251->encoding, "windows-1251");
  EXPECT_EQ(cp1251->delimiter, U';');
  EXPECT_EQ(cp1251->rows, (Rows{{"Имя", "Сумма"}, {"Иванов", "1 234,56"}}));

  // The same text in code page 866 (bytes of "Имя;Сумма" there).
  const std::string cp866_bytes = "\x88\xAC\xEF;\x91\xE3\xAC\xAC\xA0\n";
  auto cp866 = read_csv_file(file("b.csv", cp866_bytes), std::nullopt, std::nullopt);
  ASSERT_TRUE(cp866.has_value());
  EXPECT_EQ(cp866->encoding, "cp866");
  EXPECT_EQ(cp866->rows, (Rows{{"Имя", "Сумма"}}));

  auto bom = read_csv_file(file("c.csv", "\xEF\xBB\xBFName,Sum\n\"Smith, J\",\"1,5\"\n"), std::nullopt, std::nullopt);
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(bom->encoding, "utf-8");
  EXPECT_EQ(bom->delimiter, U',');
  EXPECT_EQ(bom->rows, (Rows{{"Name", "Sum"}, {"Smith, J", "1,5"}}));

  auto given = read_csv_file(file("d.csv", velora_tools::documents::encode_windows_1251(text)), std::nullopt,
                             std::string("  CP1251 "));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->encoding, "windows-1251");
  EXPECT_EQ(given->rows, cp1251->rows);
  // The code page a reading without a stated encoding names is taken back as the encoding given.
  const std::string koi8 = "\xE9\xCD\xD1;\xF3\xD5\xCD\xCD\xC1\n";
  for (const char* name : {"koi8-r", "KOI8-R", "koi8"}) {
    auto named = read_csv_file(file("k.csv", koi8), std::nullopt, std::string(name));
    ASSERT_TRUE(named.has_value()) << name;
    EXPECT_EQ(named->encoding, "koi8-r");
    EXPECT_EQ(named->rows, (Rows{{"Имя", "Сумма"}}));
  }
  auto unknown = read_csv_file(home.path() / "d.csv", std::nullopt, std::string("latin-9"));
  EXPECT_EQ(unknown.error(), "Кодировка «latin-9» неизвестна: utf-8, windows-1251, koi8-r или cp866");
}

TEST_F(CsvTest, DelimiterDetectionRules) {
  EXPECT_EQ(detect_delimiter("a;b;c\n1,5;2,5;3\n"), U';');
  EXPECT_EQ(detect_delimiter("a,b,c,d;e;f\n1,2,3,4;5;6\n1;2;x,y\n"), U';');  // 2 against 1
  EXPECT_EQ(detect_delimiter("a,b;c;\n"), U';');  // a tie goes to ";"
  EXPECT_EQ(detect_delimiter("one\ntwo\n"), U';');
  EXPECT_EQ(detect_delimiter("a\tb\n\n   \nc\td\n"), U'\t');
  EXPECT_EQ(detect_delimiter("\"a;b\",c\n\"d;e\",f\n"), U',');

  // Records, not lines: a quoted field that spans lines stays in its record, as banks export the
  // purpose of a payment; a double quote inside a field (an inch mark) opens nothing.
  const std::string bank =
      "Дата,Сумма,Назначение платежа,Счёт\r\n"
      "01.03.2024,1500.00,\"Оплата по счёту № 15\r\nот 28.02.2024, без НДС\",40702810900000000001\r\n"
      "02.03.2024,250.00,\"Возврат \"\"излишне\"\"\r\nуплаченного\",40702810900000000002\r\n";
  const std::pair<std::string, char32_t> records[] = {
      {bank, U','},
      {"Дата\tСумма\tНазначение\n01.03.2024\t1500,00\t\"Оплата\nпо счёту, 15\"\n", U'\t'},
      {"Дата|Назначение\n01.03.2024|\"строка 1\n\nстрока 3; ещё\"\n02.03.2024|x\n", U'|'},
      {"Товар,Цена\nМонитор 27\",15000\nКабель 2\",300\n", U','},
  };
  for (const auto& [text, delimiter] : records) EXPECT_EQ(detect_delimiter(text), delimiter) << text;

  // Lines above a table that hold no candidate, or another one, do not decide: the lines from the
  // header on share one count. Lines that only look so (amounts or names under a one-word header)
  // stay one column, as before.
  const std::string table = "Дата,Контрагент,Сумма\r\n01.09.2024,ООО «Ромашка»,\"1 500,00\"\r\n"
                            "03.09.2024,ИП Петров,\"-250,50\"\r\n05.09.2024,\"АО «Вектор», филиал\",12000.00\r\n";
  const std::pair<std::string, char32_t> titled[] = {
      {"Выписка по лицевому счёту за сентябрь\r\n" + table, U','},
      {"Выписка по лицевому счёту 40702810900000000001\r\nПериод: 01.09.2024 - 30.09.2024\r\n\r\n" + table, U','},
      {"Выписка; сентябрь 2024;\r\n" + table, U','},
      {"Выписка по счёту, сентябрь\nДата\tСумма\n01.09.2024\t1 500,00\n02.09.2024\t250,00\n", U'\t'},
      {"Период:01.09.2024,30.09.2024\nДата\tКонтрагент\tСумма\n01.09.2024\tООО «Ромашка»\t1500\n"
       "02.09.2024\tИП Петров\t250\n",
       U'\t'},
      {"Реестр платежей\nДата|Сумма\n01.09.2024|1500\n02.09.2024|250\nИтого: 1750\n", U'|'},
      // A semicolon statement with its title, as before.
      {"Выписка по лицевому счёту за сентябрь\r\nДата;Сумма\r\n01.09.2024;1 500,00\r\n02.09.2024;250,00\r\n", U';'},
      {"Сумма\n1500,00\n250,50\n99,99\n", U';'},
      {"ФИО\nИванов, Пётр\nПетрова, Анна\nСидоров, Иван\n", U';'},
      {"Адрес\nг.Москва,ул.Ленина,д.1\nг.Тула,ул.Мира,д.7\n", U';'},
      {"Выписка\n01.09.2024,1500\n02.09.2024,250\n", U';'},
  };
  for (const auto& [text, delimiter] : titled) EXPECT_EQ(detect_delimiter(text), delimiter) << text;
  auto read = read_csv_file(file("bank.csv", bank), std::nullopt, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows, (Rows{{"Дата", "Сумма", "Назначение платежа", "Счёт"},
                              {"01.03.2024", "1500.00", "Оплата по счёту № 15\r\nот 28.02.2024, без НДС", "40702810900000000001"},
                              {"02.03.2024", "250.00", "Возврат \"излишне\"\r\nуплаченного", "40702810900000000002"}}));
}

TEST_F(CsvTest, QuotedFieldsAndBlankRows) {
  const auto rows = parse_csv_text(
      "\"Иванов; Пётр\";\"he said \"\"hi\"\"\";\"x\"y;a\"b\r\n"
      "\"line one\r\nline two\";2\n"
      ";; ;\n"
      "\n"
      "last;\"never closed\nrest",
      U';');
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"Иванов; Пётр", "he said \"hi\"", "xy", "a\"b"},
                        {"line one\r\nline two", "2"},
                        {"last", "never closed\nrest"}}));
  EXPECT_EQ(parse_csv_text("a;b\rc;d\r", U';').value(), (Rows{{"a", "bc", "d"}}));
  EXPECT_EQ(parse_csv_text("a|b\n", U'|').value(), (Rows{{"a", "b"}}));
}

// The grid of a CSV file shares the cells of texts that repeat: more distinct long texts than it
// remembers, each repeated far apart, must still each read back as its own field.
TEST_F(CsvTest, GridOfRepeatedLongTextsReadsEveryFieldBack) {
  std::string text = "№;кто;пусто\n";
  Rows expected;
  for (int i = 0; i < 120000; ++i) {
    const std::string who = "Клиент номер " + std::to_string((i * 7919) % 50000);
    text += std::to_string(i) + ";" + who + ";   \n";
    expected.push_back({std::to_string(i), who, ""});
  }
  auto grid = load_grid(file("many.csv", text), std::nullopt);
  ASSERT_TRUE(grid) << grid.error();
  ASSERT_EQ(grid->rows.size(), expected.size() + 1);
  for (std::size_t r = 0; r < expected.size(); ++r) {
    const Row& row = grid->rows[r + 1];
    ASSERT_EQ(row.size(), 3u);
    ASSERT_EQ(row[0].as_text(), expected[r][0]);
    ASSERT_EQ(row[1].as_text(), expected[r][1]) << r;
    ASSERT_TRUE(row[2].is_empty());
  }
}

// The columns a query reads a CSV file into hold, at every row and column, the cell the grid of the
// same text holds (blank fields and short rows empty), whichever way each field was written: a
// stretch of the text, or put together (doubled quotes, a carriage return inside, text after a
// closing quote), under one- and two-byte delimiters and the quote as delimiter.
TEST_F(CsvTest, ColumnsHoldTheCellsOfTheGrid) {
  const char* pieces[] = {"a", "b", "\"", "\"\"", ";", ",", "\n", "\r", "\r\n", " ", "ж", "x y",
                          "\t", "|", "  ", "\xc2\xa0", "Клиент 12"};
  const char32_t delimiters[] = {U';', U',', U'"', U'|', U'ж', U'\t'};
  std::mt19937 rng(62);
  std::vector<std::pair<std::string, char32_t>> cases = {
      {"\"Иванов; Пётр\";\"he said \"\"hi\"\"\";\"x\"y;a\"b\r\n\"one\r\ntwo\";2\n;; ;\n\nlast;\"open\nrest", U';'},
      {"a;b\rc;d\r\n;;\n1;2;3;4\n5\n", U';'},
      {"", U';'},
  };
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    cases.emplace_back(std::move(text), delimiters[rng() % std::size(delimiters)]);
  }
  for (const auto& [text, delimiter] : cases) {
    const Rows rows = parse_csv_text(text, delimiter).value();
    const auto read = detail::CsvColumns::from_text(text, delimiter);
    ASSERT_TRUE(read) << read.error();
    const auto& columns = *read;
    ASSERT_EQ(columns.rows(), rows.size()) << text;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    ASSERT_EQ(columns.width(), width) << text;
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < width; ++c) {
        const Cell want = c < rows[r].size() ? Cell::from_field(rows[r][c]) : Cell();
        ASSERT_TRUE(columns.cell(r, c) == want) << text << " at " << r << "," << c;
        ASSERT_EQ(columns.text(r, c), want.is_empty() ? std::string_view() : want.as_text());
      }
  }
}

// The numbers and days a query compares are those of the cell's own reading of its text.
TEST_F(CsvTest, ColumnsReadNumbersAndDaysAsTheCellsDo) {
  const auto read = detail::CsvColumns::from_text(
      "1 500,25;15.03.2024\n-7;2024-03-15\nнет;не указано\n;\n1 000 руб.;31.02.2024\n\"2,5\";15.03.2024\n", U';');
  ASSERT_TRUE(read) << read.error();
  const auto& columns = *read;
  const auto& numbers = columns.numbers(0);
  const auto& days = columns.days(1);
  for (std::size_t r = 0; r < columns.rows(); ++r) {
    const auto want = parse_number_ru(columns.text(r, 0));
    ASSERT_EQ(numbers.valid[r] != 0, want.has_value() && !columns.empty(r, 0)) << r;
    if (want && !columns.empty(r, 0)) { EXPECT_EQ(numbers.value[r], *want) << r; }
  }
  EXPECT_EQ(numbers.value[0], 1500.25);
  EXPECT_EQ(days[0], 20240315);
  EXPECT_EQ(days[1], 20240315);
  EXPECT_EQ(days[2], detail::CsvColumns::kNoDay);
  ASSERT_EQ(columns.rows(), 5u);  // the blank row left out
  EXPECT_EQ(numbers.value[3], 1000);
  EXPECT_EQ(days[4], 20240315);
}

TEST_F(CsvTest, DelimiterNamesAndLabels) {
  for (const char* tab : {"\t", "\\t", "TAB", " табуляция "}) EXPECT_EQ(parse_delimiter(tab), U'\t') << tab;
  EXPECT_EQ(parse_delimiter("; "), U';');
  EXPECT_EQ(parse_delimiter(":"), U':');
  EXPECT_EQ(parse_delimiter(";;").error(), "Разделитель «;;» — один символ: ; , | или tab");
  EXPECT_EQ(parse_delimiter("").error(), "Разделитель «» — один символ: ; , | или tab");
  EXPECT_EQ(delimiter_label(U'\t'), "\\t");
  EXPECT_EQ(delimiter_label(U';'), ";");
}

TEST_F(CsvTest, SizeLimitAndMissingFile) {
  const fs::path big = home.path() / "big.csv";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(kCsvMaxBytes, 'a');
  }
  EXPECT_TRUE(read_csv_file(big, std::nullopt, std::nullopt).has_value());
  { std::ofstream(big, std::ios::binary | std::ios::app) << "a"; }
  EXPECT_EQ(read_csv_file(big, std::nullopt, std::nullopt).error(), "CSV " + big.string() + " больше лимита 50 МБ");
  const fs::path missing = home.path() / "missing.csv";
  EXPECT_EQ(read_csv_file(missing, std::nullopt, std::nullopt).error(),
            "Файл не найден: " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_csv_file(home.path(), std::nullopt, std::nullopt).error(), "Is a directory (os error 21)");
}

TEST_F(CsvTest, CsvReadPages) {
  std::string text;
  for (int i = 1; i <= 450; ++i) text += "r" + std::to_string(i) + ";" + std::to_string(i) + "\n";
  const fs::path p = file("rows.csv", text);
  auto page = csv_read(json{{"path", p.string()}, {"offset", 400}});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["returned"], 50);
  EXPECT_EQ((*page)["total_rows"], 450);
  EXPECT_EQ((*page)["truncated"], false);
  EXPECT_EQ((*page)["rows"][0], json({"r401", "401"}));
  EXPECT_EQ((*page)["delimiter"], ";");
  EXPECT_EQ((*page)["encoding"], "utf-8");
  struct Case {
    json limit;
    int returned;
  } cases[] = {{0, 1}, {5000, 450}, {12.0, 200}, {"10", 200}, {-3, 200}};
  for (const auto& c : cases) {
    auto r = csv_read(json{{"path", p.string()}, {"limit", c.limit}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["returned"], c.returned) << c.limit.dump();
  }
  auto beyond = csv_read(json{{"path", p.string()}, {"offset", 1000}});
  EXPECT_EQ((*beyond)["offset"], 450);
  EXPECT_EQ((*beyond)["returned"], 0);
  EXPECT_EQ((*beyond)["truncated"], false);
  auto tabs = csv_read(json{{"path", p.string()}, {"delimiter", "tab"}});
  EXPECT_EQ((*tabs)["delimiter"], "\\t");
  EXPECT_EQ((*tabs)["rows"][0], json({"r1;1"}));
  EXPECT_EQ(csv_read(json{{"path", p.string()}, {"delimiter", ";;"}}).error(),
            "Разделитель «;;» — один символ: ; , | или tab");
  EXPECT_EQ(csv_read(json::object()).error(), "Нужен строковый аргумент path, пришло: ничего");
}

// Pages after the first are read from where the first reading found their rows: every page is the
// slice of the whole parse, records over several lines, blank lines and CRLF ends across the places
// kept included, and a file changed in between is read afresh.
TEST_F(CsvTest, CsvReadPagesAfterTheFirstAreTheRowsOfTheWholeFile) {
  std::string text = "Дата;Назначение;Сумма\r\n";
  std::mt19937 rng(104);
  for (int i = 0; i < 5000; ++i) {
    if (rng() % 13 == 0) text += "\r\n;; ;\r\n";
    if (rng() % 7 == 0) text += fmt::format("0{}.09.2024;\"Оплата по счёту {}\r\nот 28.08.2024; \"\"срочно\"\"\";{},50\r\n",
                                            1 + i % 9, i, i);
    else text += fmt::format("0{}.09.2024;Возврат {};{}\r\n", 1 + i % 9, i, i);
  }
  const fs::path p = file("pages.csv", text);
  const Rows all = parse_csv_text(text, U';').value();
  ASSERT_EQ(all.size(), 5001u);
  for (const int offset : {0, 1, 1023, 1024, 1025, 2047, 3000, 4999, 5001, 9000}) {
    for (const int limit : {1, 7, 2000}) {
      auto page = csv_read(json{{"path", p.string()}, {"offset", offset}, {"limit", limit}});
      ASSERT_TRUE(page) << page.error();
      const std::size_t from = std::min<std::size_t>(offset, all.size());
      const std::size_t to = std::min<std::size_t>(from + limit, all.size());
      EXPECT_EQ((*page)["rows"], json(Rows(all.begin() + from, all.begin() + to))) << offset << " " << limit;
      EXPECT_EQ((*page)["offset"], from);
      EXPECT_EQ((*page)["total_rows"], all.size());
      EXPECT_EQ((*page)["truncated"], to < all.size());
    }
  }
  // A row near the top one byte shorter: pages further on start elsewhere in the new text.
  std::string changed = text;
  const std::string was = "Возврат";
  changed.replace(changed.find(was), was.size(), "Платёж ");
  file("pages.csv.new", changed);
  fs::rename(home.path() / "pages.csv.new", p);
  const Rows now = parse_csv_text(changed, U';').value();
  auto page = csv_read(json{{"path", p.string()}, {"offset", 1030}, {"limit", 5}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["rows"], json(Rows(now.begin() + 1030, now.begin() + 1035)));
}

TEST_F(CsvTest, CsvWriteForRussianSpreadsheets) {
  const fs::path p = home.path() / "out" / "new" / "a.csv";
  auto first = csv_write(json{{"path", p.string()}, {"rows", json::array({json::array({1.5, "a;b", nullptr, true})})}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(bytes_of(p), "\xEF\xBB\xBF" "1,5;\"a;b\";;TRUE\r\n");
  EXPECT_FALSE(first->backup_id.has_value());
  EXPECT_EQ(first->result, json({{"delimiter", ";"}, {"encoding", "utf-8"}, {"rows_written", 1}}));

  auto second = csv_write(json{{"path", p.string()},
                               {"delimiter", ","},
                               {"encoding", "utf-8-nobom"},
                               {"rows", json::array({json::array({1.5, "3.14", 42, 3.0, 1e-7, "дюйм 5\"", "a\nb"})})}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->backup_id.has_value());
  EXPECT_EQ(bytes_of(p), "\"1,5\",3.14,42,\"3,0\",1e-7,\"дюйм 5\"\"\",\"a\nb\"\r\n");

  csv_write(json{{"path", p.string()}, {"delimiter", ","}, {"decimal_comma", false}, {"rows", json::array({json::array({1.5})})}});
  EXPECT_EQ(bytes_of(p), "\xEF\xBB\xBF" "1.5\r\n");

  const json obj_rows = json::array({json{{"Сумма", 10}, {"Имя", "Иван"}, {"Лишнее", 1}}, json{{"Имя", "Иван"}}});
  csv_write(json{{"path", p.string()}, {"headers", {"Имя", "Сумма"}}, {"rows", obj_rows}, {"encoding", "utf-8-nobom"}});
  EXPECT_EQ(bytes_of(p), "Имя;Сумма\r\nИван;10\r\nИван;\r\n");
  csv_write(json{{"path", p.string()}, {"rows", json::array({obj_rows[0], "Итого", json::array()})}, {"encoding", "utf-8-nobom"}});
  EXPECT_EQ(bytes_of(p), "Иван;1;10\r\nИтого\r\n\r\n");

  auto cp = csv_write(json{{"path", p.string()}, {"encoding", "windows-1251"}, {"rows", json::array({json::array({"€ Я 漢"})})}});
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(bytes_of(p), "\"\x88 \xDF &#28450;\"\r\n");
  EXPECT_EQ((*cp).result["encoding"], "windows-1251");
  // The reference of a character the code page lacks holds ";", "&" and "#": a field that gets one
  // is quoted where the delimiter is among them, so the row keeps its columns.
  const json row = json::array({"12345678901234567890", "€ и 漢", " пробелы ", "…"});
  for (const char* delimiter : {";", "&", "#", ","}) {
    SCOPED_TRACE(delimiter);
    ASSERT_TRUE(csv_write(json{{"path", p.string()}, {"encoding", "windows-1251"}, {"delimiter", delimiter}, {"rows", {row}}}));
    auto read = csv_read(json{{"path", p.string()}, {"delimiter", delimiter}, {"encoding", "windows-1251"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["rows"], json::array({{"12345678901234567890", "€ и &#28450;", " пробелы ", "…"}})) << bytes_of(p);
  }

  // Bad arguments change nothing on disk.
  const std::string before = bytes_of(p);
  EXPECT_EQ(csv_write(json{{"path", p.string()}, {"rows", json::array()}, {"encoding", "cp866"}}).error(),
            "Кодировка «cp866» неизвестна: utf-8 (с BOM), utf-8-nobom или windows-1251");
  EXPECT_EQ(csv_write(json{{"path", p.string()}, {"rows", "x"}}).error(), "Нужен массив rows");
  EXPECT_EQ(csv_write(json{{"path", p.string()}, {"rows", json::object()}}).error(), "Нужен массив rows");
  EXPECT_EQ(bytes_of(p), before);

  // What we write reads back the same way, with detection.
  csv_write(json{{"path", p.string()}, {"rows", json::array({json::array({"Иван", -1234.5, "a\r\nb"})})}});
  auto back = csv_read(json{{"path", p.string()}});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["rows"], json::parse(R"([["Иван","-1234,5","a\r\nb"]])"));
}

}  // namespace
