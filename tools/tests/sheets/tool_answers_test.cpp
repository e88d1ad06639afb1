// The answers of the reading tools (read_xlsx pages, csv_read pages, xlsx_inspect, table_query, content search),
// of create_archive (the entries as zipinfo -v lists them, times aside), of extract_archive (the tree it
// leaves, for ZIP, 7z and RAR), of find_duplicates, of pdf_pages split and rotate (with what qpdf
// --check, pdfinfo and pdftotext see in the files written) and of docx_edit (its answer and the main
// document it wrote) on fixed fixtures, compared byte for byte with answers kept under
// tools/tests/sheets/answers/.
// Speed work on these tools must never change what they say. VELORA_WRITE_ANSWERS=1 rewrites the
// kept answers (only ever from a build whose answers are known to be right).
//
// Folder listings are served in name order in this program (readdir is wrapped below), so the walk
// order, and with it the order of the search's matches, is the same on every file system.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <utime.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "pdf/pdf_fixture.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace {

struct Listing {
  std::vector<dirent> entries;
  std::size_t next = 0;
};
struct Folders {
  std::mutex mutex;
  std::map<DIR*, Listing> open;
  std::atomic<const char*> stall_marker{nullptr};
  std::atomic<int> stall_millis{0};
};
Folders& folders() {
  static Folders f;
  return f;
}

}  // namespace

namespace {

void stall_on(const char* name) {
  const char* marker = folders().stall_marker.load();
  if (marker && std::strstr(name, marker))
    std::this_thread::sleep_for(std::chrono::milliseconds(folders().stall_millis.load()));
}

}  // namespace

extern "C" DIR* opendir(const char* name) {
  using Real = DIR* (*)(const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "opendir"));
  stall_on(name);
  return real(name);
}

// The walks list a folder by the descriptor they opened it with: its name is the descriptor's.
extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  char name[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), name, sizeof name - 1) > 0) stall_on(name);
  return real(fd);
}

extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  std::lock_guard lock(folders().mutex);
  auto it = folders().open.find(dir);
  if (it == folders().open.end()) {
    Listing listing;
    while (struct dirent* e = real(dir)) listing.entries.push_back(*e);
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const dirent& a, const dirent& b) { return std::strcmp(a.d_name, b.d_name) < 0; });
    it = folders().open.emplace(dir, std::move(listing)).first;
  }
  Listing& l = it->second;
  return l.next < l.entries.size() ? &l.entries[l.next++] : nullptr;
}

extern "C" int closedir(DIR* dir) {
  using Real = int (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "closedir"));
  {
    std::lock_guard lock(folders().mutex);
    folders().open.erase(dir);
  }
  return real(dir);
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools;

fs::path answers_dir() { return fs::path(VELORA_SOURCE_DIR) / "tools/tests/sheets/answers"; }

void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  // A fixed time, so the search's "modified" is the same on every run.
  utimbuf times{1'700'000'000, 1'700'000'000};
  ::utime(p.c_str(), &times);
}

class ToolAnswers : public ::testing::Test {
 protected:
  void SetUp() override { make_fixtures(); }

  fs::path at(std::string_view rel) const { return home.path() / fs::path(std::string(rel)); }

  // One answer as text: the result, or {"error": text}, with the temporary folder written as $HOME.
  std::string answer(const std::expected<json, std::string>& r) const {
    std::string text = (r ? *r : json{{"error", r.error()}}).dump(1, ' ', false, json::error_handler_t::replace);
    const std::string root = home.path().string();
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
      text.replace(at, root.size(), "$HOME");
    return text;
  }

  // An extraction's answer (backup ids masked) and the tree it leaves: names, modes, sizes, content hash.
  std::string extracted(const fs::path& archive, const fs::path& destination) const {
    auto r = filesystem::extract_archive({{"path", archive.string()}, {"destination", destination.string()}});
    json shown = r ? *r : json{{"error", r.error()}};
    if (shown.contains("replaced")) {
      for (auto& item : shown["replaced"])
        if (item.contains("backup_id")) item["backup_id"] = "<id>";
    }
    std::string text = answer(shown) + "\n";
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string line = fmt::format("{} {:o}", it->path().lexically_relative(destination).string(), st.st_mode);
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        line += fmt::format(" {} {:016x}", bytes.size(), h);
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) text += l + "\n";
    return text;
  }

  // Compares each case with its kept answer (or writes them all when asked to).
  void check(const std::string& set, const std::vector<std::pair<std::string, std::string>>& cases) {
    std::string all;
    for (const auto& [name, text] : cases) all += "== " + name + "\n" + text + "\n";
    const fs::path kept = answers_dir() / (set + ".txt");
    if (std::getenv("VELORA_WRITE_ANSWERS")) {
      fs::create_directories(kept.parent_path());
      std::ofstream(kept, std::ios::binary) << all;
      return;
    }
    std::ifstream in(kept, std::ios::binary);
    ASSERT_TRUE(in) << "no kept answers at " << kept;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Case by case, so a difference names its case.
    std::map<std::string, std::string> by_name;
    std::string current;
    std::size_t pos = 0;
    while (pos < expected.size()) {
      std::size_t eol = expected.find('\n', pos);
      if (eol == std::string::npos) eol = expected.size();
      std::string_view line(expected.data() + pos, eol - pos);
      if (line.starts_with("== ")) {
        current = std::string(line.substr(3));
        by_name[current];
      } else {
        by_name[current] += std::string(line) + "\n";
      }
      pos = eol + 1;
    }
    for (const auto& [name, text] : cases) EXPECT_EQ(text + "\n", by_name[name]) << "case " << name;
    EXPECT_EQ(all, expected);
  }

  void make_fixtures() {
    book = at("book.xlsx").string();
    lxw_workbook* wb = workbook_new(book.c_str());
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    lxw_worksheet* data = workbook_add_worksheet(wb, "Данные");
    const char* cities[] = {"Москва", "Казань", "Тверь", "Omsk", "Самара"};
    worksheet_write_string(data, 1, 1, "Имя", nullptr);
    worksheet_write_string(data, 1, 2, "Город", nullptr);
    worksheet_write_string(data, 1, 3, "Сумма", nullptr);
    worksheet_write_string(data, 1, 4, "Дата", nullptr);
    worksheet_write_string(data, 1, 5, "Флаг", nullptr);
    worksheet_write_string(data, 1, 6, "Удвоено", nullptr);
    for (int r = 0; r < 640; ++r) {
      const auto row = static_cast<lxw_row_t>(r + 2);
      if (r % 97 == 13) continue;  // gaps in the data
      // Every 50th row repeats the one before it.
      const int v = r % 50 == 49 ? r - 1 : r;
      worksheet_write_string(data, row, 1, ("имя " + std::to_string(v)).c_str(), nullptr);
      worksheet_write_string(data, row, 2, cities[v % 5], nullptr);
      if (v % 7 != 3) worksheet_write_number(data, row, 3, v * 1.25 - 40, nullptr);
      lxw_datetime dt{2024, 1 + v % 12, 1 + v % 28, 0, 0, 0};
      worksheet_write_datetime(data, row, 4, &dt, date);
      worksheet_write_boolean(data, row, 5, v % 3 == 0, nullptr);
      worksheet_write_formula_num(data, row, 6, ("=D" + std::to_string(r + 3) + "*2").c_str(), nullptr, (v * 1.25 - 40) * 2);
    }
    worksheet_write_string(data, 700, 9, "дальняя ячейка", nullptr);
    lxw_row_col_options hidden{1, 0, 0};
    for (int r = 20; r < 25; ++r) worksheet_set_row_opt(data, static_cast<lxw_row_t>(r), LXW_DEF_ROW_HEIGHT, nullptr, &hidden);
    worksheet_set_column_opt(data, 5, 5, LXW_DEF_COL_WIDTH, nullptr, &hidden);
    worksheet_merge_range(data, 0, 1, 0, 4, "Отчёт", nullptr);
    lxw_worksheet* empty = workbook_add_worksheet(wb, "Пусто");
    (void)empty;
    lxw_worksheet* sparse = workbook_add_worksheet(wb, "Sparse");
    worksheet_write_number(sparse, 4, 3, 1, nullptr);
    worksheet_write_string(sparse, 9, 1, "b10", nullptr);
    worksheet_write_string(sparse, 9, 7, "h10", nullptr);
    worksheet_write_number(sparse, 30, 2, 3.5, nullptr);
    workbook_close(wb);

    std::string text = "Номер;Название;Цена;Комментарий\r\n";
    for (int r = 0; r < 4500; ++r) {
      text += std::to_string(r) + ";товар " + std::to_string(r % 300) + ";" + std::to_string(r % 17) + ",5;";
      if (r % 11 == 0) text += "\"с ; внутри\"";
      text += "\r\n";
      if (r % 1000 == 500) text += ";;;\r\n";  // blank rows are dropped
    }
    spit(at("table.csv"), text);
  }

  velora_testing::TempHome home;
  std::string book;
};

TEST_F(ToolAnswers, ReadXlsxPages) {
  using xlsx_tools::read_xlsx;
  std::vector<std::pair<std::string, std::string>> cases;
  auto add = [&](const std::string& name, json args) { cases.emplace_back(name, answer(read_xlsx(args))); };
  add("whole book, first pages", {{"path", book}, {"limit", 5}});
  add("default page", {{"path", book}, {"sheet", "Данные"}});
  for (int offset : {0, 200, 400, 600, 699, 700, 5000})
    add("page at " + std::to_string(offset), {{"path", book}, {"sheet", "данные"}, {"offset", offset}, {"limit", 200}});
  add("limit 0", {{"path", book}, {"sheet", "Данные"}, {"limit", 0}, {"offset", 3}});
  add("limit 2000+", {{"path", book}, {"sheet", "Данные"}, {"limit", 9000}});
  add("limit not integer", {{"path", book}, {"sheet", "Данные"}, {"limit", 2.5}, {"offset", -4}});
  add("range", {{"path", book}, {"sheet", "Данные"}, {"range", "C5:E40"}, {"offset", 3}, {"limit", 10}});
  add("range reversed", {{"path", book}, {"sheet", "Данные"}, {"range", "E40:C5"}, {"limit", 4}});
  add("range outside", {{"path", book}, {"sheet", "Данные"}, {"range", "Z900:AB1000"}});
  add("bad range", {{"path", book}, {"sheet", "Данные"}, {"range", "C5"}});
  add("formulas", {{"path", book}, {"sheet", "Данные"}, {"formulas", true}, {"offset", 630}, {"limit", 20}});
  add("sparse", {{"path", book}, {"sheet", "Sparse"}});
  add("empty", {{"path", book}, {"sheet", "Пусто"}});
  add("unknown sheet", {{"path", book}, {"sheet", "Нет такого"}});
  add("missing file", {{"path", at("missing.xlsx").string()}});
  add("csv", {{"path", at("table.csv").string()}, {"offset", 4490}, {"limit", 50}});
  check("read_xlsx", cases);
}

TEST_F(ToolAnswers, CsvReadPages) {
  using xlsx_tools::csv_read;
  std::vector<std::pair<std::string, std::string>> cases;
  const std::string csv = at("table.csv").string();
  for (int offset = 0; offset <= 6000; offset += 2000)
    cases.emplace_back("page at " + std::to_string(offset),
                       answer(csv_read({{"path", csv}, {"offset", offset}, {"limit", 2000}})));
  cases.emplace_back("default", answer(csv_read({{"path", csv}})));
  cases.emplace_back("comma", answer(csv_read({{"path", csv}, {"delimiter", ","}, {"limit", 3}})));
  cases.emplace_back("cp866", answer(csv_read({{"path", csv}, {"encoding", "cp866"}, {"limit", 2}})));
  cases.emplace_back("bad encoding", answer(csv_read({{"path", csv}, {"encoding", "latin-9"}})));
  check("csv_read", cases);
}

TEST_F(ToolAnswers, XlsxInspect) {
  using xlsx_tools::xlsx_inspect;
  std::vector<std::pair<std::string, std::string>> cases;
  cases.emplace_back("book", answer(xlsx_inspect({{"path", book}})));
  cases.emplace_back("csv", answer(xlsx_inspect({{"path", at("table.csv").string()}})));
  check("xlsx_inspect", cases);
}

TEST_F(ToolAnswers, ContentSearch) {
  const std::string cp1251_privet = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in windows-1251
  spit(at("docs/a.txt"), "Здесь нет того, что ищут.\n");
  spit(at("docs/b.txt"), "Some text with a NeEdLe in the middle of   a long line " + std::string(300, 'x') + " end");
  spit(at("docs/c.md"), "ПРИВЕТ, мир! needle");
  spit(at("docs/d.txt"), "ещё раз привет\n\n\tи пока");
  spit(at("docs/e.txt"), cp1251_privet + " из старой кодировки, needle");
  spit(at("docs/f.bin"), std::string("\0\x01needle\x02", 10));
  spit(at("docs/sub/g.txt"), "Straße STRASSE needle ǅ");
  spit(at("docs/sub/h.csv"), "id;name\n1;Needle\n");
  spit(at("docs/İstanbul.txt"), "İSTANBUL and istanbul");
  spit(at("docs/node_modules/x.txt"), "needle");
  spit(at("docs/empty.txt"), "");
  std::vector<std::pair<std::string, std::string>> cases;
  const std::string root = at("docs").string();
  auto add = [&](const std::string& name, json args) {
    args["path"] = root;
    cases.emplace_back(name, answer(filesystem::search_files(args)));
  };
  add("ascii any case", {{"contains", "needle"}});
  add("ascii upper needle", {{"contains", "  NEEDLE "}});
  add("cyrillic", {{"contains", "Привет"}});
  add("cyrillic upper", {{"contains", "ПРИВЕТ"}});
  add("sharp s", {{"contains", "straße"}});
  add("dotted i", {{"contains", "İstanbul"}});
  add("titlecase letter", {{"contains", "ǆ"}});
  add("with pattern", {{"contains", "needle"}, {"pattern", "**/*.txt"}});
  add("with extensions", {{"contains", "needle"}, {"extensions", json::array({"csv", ".md"})}});
  add("no match", {{"contains", "nothing like this"}});
  add("blank needle", {{"contains", "   "}});
  add("names only", {{"name_contains", "A"}});
  check("search", cases);
}

// The walk's budget runs out while a folder takes long to open: the answer says so the same way, with
// what was read beside that folder by then.
TEST_F(ToolAnswers, ContentSearchStoppedByTime) {
  for (int i = 0; i < 12; ++i) spit(at("tree/a" + std::to_string(i) + ".txt"), i % 2 ? "needle" : "hay");
  spit(at("tree/m-slow/inside.txt"), "needle");
  for (int i = 0; i < 5; ++i) spit(at("tree/z" + std::to_string(i) + ".txt"), "needle");
  folders().stall_millis = 10'500;
  folders().stall_marker = "m-slow";
  auto r = filesystem::search_files({{"path", at("tree").string()}, {"contains", "needle"}});
  folders().stall_marker = nullptr;
  check("search_stopped", {{"stopped by time", answer(r)}});
}

TEST_F(ToolAnswers, TableQuery) {
  using xlsx_tools::table_query;
  // A register with the values a query meets: numbers written the Russian way, text dates in two
  // forms, empty cells, mixed case, spaces around words, repeated rows.
  std::string text = "Клиент;Сумма;Дата;Статус;Кол-во\n";
  const char* clients[] = {"ООО Ромашка", " ооо ромашка ", "Петров", "ЗАО Сигма", "Иванов", "ИВАНОВ", "Сидоров"};
  const char* statuses[] = {"оплачен", "Оплачен", "ждёт", "", "отменён "};
  for (int r = 0; r < 3000; ++r) {
    text += clients[r % 7];
    text += ';';
    if (r % 13 == 5) text += "";
    else if (r % 29 == 7) text += "нет данных";
    else text += std::to_string((r * 7919) % 100000) + (r % 3 ? "," + std::to_string(r % 100) : "");
    text += ';';
    if (r % 17 == 3) text += "не указано";
    else if (r % 2) text += fmt::format("{:02}.{:02}.{}", 1 + r % 28, 1 + r % 12, 2023 + r % 3);
    else text += fmt::format("{}-{:02}-{:02}", 2023 + r % 3, 1 + r % 12, 1 + r % 28);
    text += ';';
    text += statuses[r % 5];
    text += ';';
    text += std::to_string(r % 9);
    text += '\n';
    if (r % 250 == 0) text += text.substr(text.rfind('\n', text.size() - 2) + 1);  // a repeated row
  }
  spit(at("register.csv"), text);
  const std::string csv = at("register.csv").string();
  std::vector<std::pair<std::string, std::string>> cases;
  auto add = [&](const std::string& name, json args, const std::string& path = {}) {
    args["path"] = path.empty() ? csv : path;
    cases.emplace_back(name, answer(table_query(args)));
  };
  const json ops[][2] = {
      {"eq", "оплачен"}, {"=", " ОПЛАЧЕН "}, {"ne", "оплачен"}, {"gt", "50000"}, {"gte", "50 000,5"},
      {"lt", 100}, {"lte", "100"}, {"contains", "ром"}, {"not_contains", "ОВ"}, {"starts_with", "ооо"},
      {"ends_with", "ов"}, {"empty", nullptr}, {"not_empty", nullptr}, {"in", json::array({"петров", "Иванов", 5})},
      {"between", json::array({1000, "2000,5"})}, {"между", json::array({"01.03.2024", "2024-06-30"})},
      {"gt", "15.06.2024"}, {"eq", true}, {"contains", ""}};
  const char* columns[] = {"Клиент", "Сумма", "Дата", "Статус", "Кол-во"};
  for (const auto& [op, value] : ops)
    for (const char* column : columns)
      add(fmt::format("where {} {} {}", column, op.get<std::string>(), value.dump()),
          {{"where", {{{"column", column}, {"op", op}, {"value", value}}}}, {"limit", 30}});
  add("two filters", {{"where", {{{"column", "Статус"}, {"value", "оплачен"}}, {{"column", "B"}, {"op", ">"}, {"value", 20000}}}}});
  add("no query", {});
  add("page", {{"offset", 2950}, {"limit", 100}});
  add("select and distinct", {{"select", {"Клиент", 4}}, {"distinct", true}, {"limit", 2000}});
  add("sort by amount", {{"order_by", {"Сумма"}}, {"limit", 2000}});
  add("sort by amount desc, client", {{"order_by", {"-Сумма", "Клиент"}}, {"offset", 100}, {"limit", 300}});
  add("sort by date then status", {{"order_by", {{{"column", "Дата"}, {"desc", true}}, "Статус"}}, {"limit", 500}});
  add("sort by text", {{"select", {"Клиент", "Статус"}}, {"order_by", {"Статус", "-Клиент"}}, {"limit", 2000}});
  add("sort by _row desc", {{"order_by", {"-_row"}}, {"limit", 5}});
  add("sort by a column of numbers, ties kept in order", {{"order_by", {"Кол-во"}}, {"offset", 300}, {"limit", 700}});
  add("sort by a column of numbers, descending", {{"order_by", {"-Кол-во"}}, {"offset", 2500}, {"limit", 600}});
  add("sort by missing column", {{"order_by", {"Нет"}}});
  for (const char* by : {"day", "month", "quarter", "year"})
    add(fmt::format("group by {}", by),
        {{"where", {{{"column", "Статус"}, {"value", "оплачен"}}}},
         {"group_by", {{{"column", "Дата"}, {"by", by}}}},
         {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}, {{"column", "Сумма"}, {"fn", "count"}}}},
         {"limit", 2000}});
  for (const char* fn : {"sum", "avg", "min", "max", "count", "count_distinct", "сумма"})
    add(fmt::format("group by client, status: {}", fn),
        {{"group_by", {"Клиент", "Статус"}},
         {"aggregate", {{{"column", "Сумма"}, {"fn", fn}}, {{"column", "Кол-во"}, {"fn", fn}}, {{"column", "Дата"}, {"fn", fn}}}},
         {"order_by", {std::string("-") + (std::string(fn) == "сумма" ? "sum" : fn) + "(Сумма)"}}});
  add("aggregate only", {{"aggregate", {{{"column", "Сумма"}, {"fn", "avg"}, {"alias", "среднее"}}}}});
  add("group by month ordered by total", {{"group_by", {{{"column", "Дата"}, {"by", "месяц"}}}},
                                          {"aggregate", {{{"column", "Сумма"}}}}, {"order_by", {"-sum(Сумма)"}}});
  add("group by status ordered by name", {{"group_by", {"Статус"}}, {"aggregate", {{{"column", "Кол-во"}, {"fn", "max"}}}}, {"order_by", {"Статус"}}});
  add("bad period", {{"group_by", {{{"column", "Дата"}, {"by", "week"}}}}});
  add("bad aggregate", {{"aggregate", {{{"column", "Сумма"}, {"fn", "median"}}}}});
  add("bad operator", {{"where", {{{"column", "Сумма"}, {"op", "~"}, {"value", 1}}}}});
  add("unknown column", {{"where", {{{"column", "Нет"}, {"value", 1}}}}});
  add("duplicates by client", {{"duplicates_by", {"Клиент"}}});
  add("duplicates by all", {{"duplicates_by", {"Клиент", "Сумма", "Дата", "Статус", "Кол-во"}}});
  add("duplicates after filter", {{"where", {{{"column", "Статус"}, {"op", "not_empty"}}}}, {"duplicates_by", {"Статус", "Кол-во"}}});
  add("xlsx filter", {{"sheet", "Данные"}, {"where", {{{"column", "Сумма"}, {"op", "between"}, {"value", {100, 300}}}}}}, book);
  add("xlsx group", {{"sheet", "Данные"}, {"group_by", {"Город", {{"column", "Дата"}, {"by", "quarter"}}}},
                     {"aggregate", {{{"column", "Сумма"}, {"fn", "avg"}}, {{"column", "Флаг"}, {"fn", "sum"}}, {{"column", "Удвоено"}, {"fn", "max"}}}}}, book);
  add("xlsx sort", {{"sheet", "Данные"}, {"order_by", {"-Флаг", "Дата", "-Удвоено"}}, {"limit", 700}}, book);
  add("xlsx sort by numbers with gaps", {{"sheet", "Данные"}, {"order_by", {"Сумма"}}, {"limit", 700}}, book);
  add("xlsx sort by numbers with gaps, descending", {{"sheet", "Данные"}, {"order_by", {"-Сумма"}}, {"limit", 700}}, book);
  add("xlsx duplicates", {{"sheet", "Данные"}, {"duplicates_by", {"Имя", "Сумма"}}}, book);
  add("other csv", {{"where", {{{"column", "Комментарий"}, {"op", "contains"}, {"value", ";"}}}}, {"order_by", {"-Цена"}}}, at("table.csv").string());
  check("table_query", cases);
}

// What the peers see in a PDF the tool wrote: qpdf --check's report, pdfinfo's page count, sizes and
// angles, and each page's text. The bytes themselves may change; none of this may.
std::string pdf_seen(const fs::path& file, const std::string& root) {
  std::string out = "-- " + file.filename().string() + "\n";
  int status = -1;
  std::string check = pdf_test::run("qpdf --check " + pdf_test::quoted(file) + " 2>&1", &status);
  for (std::size_t at = check.find(root); at != std::string::npos; at = check.find(root, at))
    check.replace(at, root.size(), "$HOME");
  out += fmt::format("qpdf --check: {}\n{}", status, check);
  const std::string info = pdf_test::run("pdfinfo -f 1 -l 100000 " + pdf_test::quoted(file) + " 2>/dev/null");
  std::size_t pos = 0;
  while (pos < info.size()) {
    const std::size_t eol = std::min(info.find('\n', pos), info.size());
    const std::string line = info.substr(pos, eol - pos);
    if (line.starts_with("Pages:") || line.starts_with("Page ")) out += line + "\n";
    pos = eol + 1;
  }
  int n = 0;
  for (const auto& text : pdf_test::pdftotext_pages(file)) out += fmt::format("text {}: {}\n", ++n, text);
  return out;
}

TEST_F(ToolAnswers, PdfSplitAndRotate) {
  using pdf_test::make_pdf;
  using pdf_test::Page;
  using pdf_test::Shape;
  std::vector<Page> six;
  for (int i = 1; i <= 6; ++i) six.push_back(Page{fmt::format("Page {} first line\nsecond line of page {}", i, i)});
  six[1].rotate = 90;
  six[3].rotate = -90;
  six[4].image_only = true;
  six[4].text.clear();
  const fs::path src = at("pdf");
  fs::create_directories(src);
  spit(src / "plain.pdf", make_pdf(six));
  spit(src / "inherited.pdf", make_pdf(six, Shape{.inherited = true, .outline = true}));
  spit(src / "reversed.pdf", make_pdf(six, Shape{.reversed_numbers = true, .outline = true, .version = "1.6"}));
  std::vector<Page> many;
  for (int i = 1; i <= 23; ++i) many.push_back(Page{fmt::format("Sheet {}", i)});
  spit(src / "many.pdf", make_pdf(many, Shape{.outline = true}));
  // The same document with its objects packed and its references in a stream.
  int status = -1;
  pdf_test::run("qpdf --object-streams=generate " + pdf_test::quoted(src / "plain.pdf") + " " +
                    pdf_test::quoted(src / "packed.pdf") + " 2>&1",
                &status);
  ASSERT_EQ(status, 0);
  // A page tree whose second kid is not a page dictionary.
  spit(src / "broken.pdf", velora_testing::pdf_from_objects(
                               {"", "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
                                "<< /Length 0 >>\nstream\n\nendstream", "42"}));

  const std::string root = home.path().string();
  std::vector<std::pair<std::string, std::string>> cases;
  int n = 0;
  auto add = [&](const std::string& name, json args) {
    const fs::path out = at("out") / fmt::format("{:02}", ++n);
    fs::create_directories(out);
    if (args.contains("path")) args["path"] = (src / args["path"].get<std::string>()).string();
    if (args.value("destination", std::string()) == "out") args["destination"] = out.string();
    if (args.value("destination", std::string()) == "out/file.pdf") args["destination"] = (out / "file.pdf").string();
    if (args.value("destination", std::string()) == "out/new/deeper") args["destination"] = (out / "new/deeper").string();
    auto r = pdf_tools::pdf_pages(args);
    std::string text;
    if (!r) {
      text = answer(std::unexpected(r.error()));
    } else {
      json shown = r->result;
      shown["written"] = r->written;
      text = answer(shown) + "\n";
      for (const auto& w : r->written) text += pdf_seen(fs::path(w), root);
    }
    cases.emplace_back(name, text);
  };
  for (const char* file : {"plain.pdf", "inherited.pdf", "reversed.pdf", "packed.pdf", "many.pdf"}) {
    add(fmt::format("split {} into pages", file), {{"operation", "split"}, {"path", file}, {"destination", "out"}});
    add(fmt::format("split {} by ranges", file),
        {{"operation", "split"}, {"path", file}, {"destination", "out"}, {"ranges", {"1-2", "3,5", "6", "2-4", "1"}}});
  }
  add("split into a folder still to make",
      {{"operation", "split"}, {"path", "many.pdf"}, {"destination", "out/new/deeper"}, {"ranges", {"20-23", "1,23"}}});
  add("split with empty ranges", {{"operation", "split"}, {"path", "plain.pdf"}, {"destination", "out"}, {"ranges", json::array()}});
  add("split range past the end", {{"operation", "split"}, {"path", "plain.pdf"}, {"destination", "out"}, {"ranges", {"1", "5-9"}}});
  add("split range upside down", {{"operation", "split"}, {"path", "plain.pdf"}, {"destination", "out"}, {"ranges", {"3-1"}}});
  add("split range not a string", {{"operation", "split"}, {"path", "plain.pdf"}, {"destination", "out"}, {"ranges", {1}}});
  add("split a broken tree", {{"operation", "split"}, {"path", "broken.pdf"}, {"destination", "out"}});
  add("split a broken tree's good page",
      {{"operation", "split"}, {"path", "broken.pdf"}, {"destination", "out"}, {"ranges", {"1"}}});
  add("split a missing file", {{"operation", "split"}, {"path", "nothing.pdf"}, {"destination", "out"}});
  for (const char* file : {"plain.pdf", "inherited.pdf", "reversed.pdf", "packed.pdf"}) {
    for (const int angle : {90, 180, 270, -90}) {
      add(fmt::format("rotate {} by {}", file, angle),
          {{"operation", "rotate"}, {"path", file}, {"angle", angle}, {"destination", "out/file.pdf"}});
    }
    add(fmt::format("rotate {} pages 2-4,6 by 90", file),
        {{"operation", "rotate"}, {"path", file}, {"angle", 90}, {"pages", "2-4,6"}, {"destination", "out/file.pdf"}});
  }
  add("rotate blank pages", {{"operation", "rotate"}, {"path", "many.pdf"}, {"angle", 180}, {"pages", " "}, {"destination", "out/file.pdf"}});
  add("rotate by 45", {{"operation", "rotate"}, {"path", "plain.pdf"}, {"angle", 45}, {"destination", "out/file.pdf"}});
  add("rotate by text", {{"operation", "rotate"}, {"path", "plain.pdf"}, {"angle", "90"}, {"destination", "out/file.pdf"}});
  add("rotate past the end", {{"operation", "rotate"}, {"path", "plain.pdf"}, {"angle", 90}, {"pages", "7"}, {"destination", "out/file.pdf"}});
  add("rotate a broken tree", {{"operation", "rotate"}, {"path", "broken.pdf"}, {"angle", 90}, {"destination", "out/file.pdf"}});
  add("rotate a broken tree's good page",
      {{"operation", "rotate"}, {"path", "broken.pdf"}, {"angle", 90}, {"pages", "1"}, {"destination", "out/file.pdf"}});
  // In place: the source itself is rewritten.
  fs::copy_file(src / "many.pdf", src / "in_place.pdf");
  add("rotate in place", {{"operation", "rotate"}, {"path", "in_place.pdf"}, {"angle", 270}, {"pages", "1,3-5"}});
  check("pdf_pages", cases);
}

TEST_F(ToolAnswers, CreateArchive) {
  // Many small files in nested folders, names in two scripts, empty files, a link to a file, and
  // a larger file of text and of incompressible bytes.
  const fs::path tree = at("arch/tree");
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 25; ++f) {
      std::string body;
      for (int k = 0; k < (d * 25 + f) * 7 % 300; ++k) body += fmt::format("строка {} {}\n", k, d * f);
      spit(tree / fmt::format("папка {}", d) / (d % 2 ? "deeper" : "") / fmt::format("file-{:02}.txt", f), body);
    }
  }
  std::string noise(200000, '\0');
  unsigned x = 7;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  spit(tree / "noise.bin", noise);
  std::string text;
  for (int k = 0; k < 20000; ++k) text += fmt::format("line {} of a long text\n", k);
  spit(tree / "long.txt", text);
  spit(tree / "empty.txt", "");
  fs::create_symlink(tree / "long.txt", tree / "link.txt");
  spit(at("arch/single.txt"), "один файл\n");

  const std::string root = home.path().string();
  std::vector<std::pair<std::string, std::string>> cases;
  auto add = [&](const std::string& name, json paths, const std::string& destination) {
    auto r = filesystem::create_archive({{"destination", at(destination).string()}, {"paths", paths}});
    std::string shown;
    if (!r) {
      shown = answer(std::unexpected(r.error()));
    } else {
      shown = answer(json{{"path", r->path}}) + "\n";
      // Info-ZIP shows names by the locale: in a C locale Cyrillic ones would read as #U escapes.
      std::string listing =
          pdf_test::run("LC_ALL=C.UTF-8 zipinfo -v " + pdf_test::quoted(at(destination)) + " 2>&1");
      std::size_t pos = 0;
      while (pos < listing.size()) {
        const std::size_t eol = std::min(listing.find('\n', pos), listing.size());
        const std::string line = listing.substr(pos, eol - pos);
        if (line.find("file last modified") == std::string::npos) shown += line + "\n";
        pos = eol + 1;
      }
      for (std::size_t a = shown.find(root); a != std::string::npos; a = shown.find(root, a)) shown.replace(a, root.size(), "$HOME");
    }
    cases.emplace_back(name, shown);
  };
  add("a tree", {at("arch/tree").string()}, "out/tree.zip");
  add("a tree and a file", {at("arch/tree").string(), at("arch/single.txt").string()}, "out/both.zip");
  add("a file alone", {at("arch/single.txt").string()}, "out/single.zip");
  add("over an archive made before", {at("arch/single.txt").string(), at("arch/tree").string()}, "out/tree.zip");
  add("nothing to pack", json::array(), "out/empty.zip");
  add("a missing source", {at("arch/nothing").string()}, "out/missing.zip");
  add("not a string", {1}, "out/number.zip");
  // Last: the archive made inside the tree carries this run's time, so it must not be packed again.
  add("into the tree itself", {at("arch/tree").string()}, "arch/tree/inside.zip");
  check("create_archive", cases);
}

TEST_F(ToolAnswers, ExtractArchive) {
  // An archive of many small files, folders and names in two scripts, made by zip itself.
  const fs::path tree = at("x/src/tree");
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string body;
      for (int k = 0; k < (d * 30 + f) * 5 % 200; ++k) body += fmt::format("запись {} {}\n", k, d + f);
      spit(tree / fmt::format("каталог {}", d) / (d % 2 ? "inner" : "") / fmt::format("n{:02}.txt", f), body);
    }
  }
  spit(tree / "empty.txt", "");
  int status = -1;
  pdf_test::run("cd " + pdf_test::quoted(at("x/src")) + " && LC_ALL=C.UTF-8 zip -qrX ../many.zip tree 2>&1", &status);
  ASSERT_EQ(status, 0);
  const fs::path zip = at("x/many.zip");

  std::vector<std::pair<std::string, std::string>> cases;
  auto add = [&](const std::string& name, const fs::path& destination) {
    cases.emplace_back(name, extracted(zip, destination));
  };
  add("into a new folder", at("x/out/new"));
  add("again over the same files", at("x/out/new"));
  spit(at("x/out/some/tree/каталог 0/n00.txt"), "прежний текст\n");
  spit(at("x/out/some/tree/other.txt"), "не из архива\n");
  add("beside files already there", at("x/out/some"));
  check("extract_archive", cases);
}

// A Word package put together by hand around the given main document, so runs, revisions, nested
// tables and text boxes stand exactly as written.
void hand_docx(const fs::path& file, const std::string& folder, const std::string& document_xml) {
  const fs::path dir = file.parent_path() / folder;
  spit(dir / "[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
       R"(</Types>)");
  spit(dir / "_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
       R"(</Relationships>)");
  spit(dir / "word/document.xml", document_xml);
  int status = -1;
  pdf_test::run("cd " + pdf_test::quoted(dir) + " && LC_ALL=C.UTF-8 zip -qrX " + pdf_test::quoted(file) +
                    " '[Content_Types].xml' _rels word 2>&1",
                &status);
  ASSERT_EQ(status, 0);
}

TEST_F(ToolAnswers, DocxEdit) {
  namespace dt = velora_tools::docx_tools;
  const fs::path made = at("w/made.docx");
  fs::create_directories(made.parent_path());
  auto created = dt::create_docx({{"path", made.string()},
                                  {"title", "Договор"},
                                  {"blocks", json::parse(R"([
    {"type":"heading","level":1,"text":"Договор поставки"},
    {"type":"paragraph","text":"Поставщик обязуется передать товар; поставщик и ПОСТАВЩИК — одно лицо."},
    {"type":"paragraph","text":"Имя: {{name}}, дата: {{date}}, сумма {{sum}}."},
    {"type":"paragraph","text":"Подпись: ________ и ___ и ________ и __________"},
    {"type":"paragraph","text":"A & B <tag> \"q\" 'a'  два  пробела "},
    {"type":"table","rows":[["Сторона","Кто"],["Поставщик","ООО Ромашка"],["Удалить строку?","нет"]]},
    {"type":"paragraph","text":"Удалить этот абзац целиком."},
    {"type":"paragraph","text":"Якорь здесь."},
    {"type":"bullets","items":["первый Поставщик","второй"]},
    {"type":"paragraph","text":"İstanbul ist groß, STRASSE."}
  ])")}});
  ASSERT_TRUE(created) << created.error();

  const std::string w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  const std::string body =
      R"(<w:p><w:pPr><w:pStyle w:val="Title"/><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>)"
      R"(<w:r><w:rPr><w:b/></w:rPr><w:t>Постав</w:t></w:r><w:r><w:t xml:space="preserve">щик </w:t></w:r>)"
      R"(<w:r><w:tab/><w:t>и</w:t><w:br/><w:t   >  покупатель</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>Было </w:t></w:r><w:del w:id="1"><w:r><w:delText>удалено Поставщик</w:delText></w:r></w:del>)"
      R"(<w:ins w:id="2"><w:r><w:t>вставлено Поставщик</w:t></w:r></w:ins></w:p>)"
      R"(<w:p/><w:p><w:r><w:t>&amp;amp; &lt;знаки&gt; Поставщик&#x410;</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>ячейка Поставщик</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>вложенная Постав</w:t></w:r></w:p><w:p><w:r><w:t>щик внутри</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:r><w:t>Удалить в таблице</w:t></w:r></w:p></w:tc><w:tc/></w:tr></w:tbl>)"
      R"(<w:p><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>в рамке Поставщик</w:t></w:r></w:p></w:txbxContent></w:pict>)"
      R"(<w:t>после рамки</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t><![CDATA[Поставщик в CDATA]]></w:t></w:r><!-- Поставщик --><w:r><w:t>Удалить</w:t></w:r></w:p>)";
  const fs::path hand = at("w/hand.docx");
  hand_docx(hand, "hand",
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n<w:document " + w + "><w:body>" + body +
                R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)");
  const fs::path bare = at("w/bare.docx");
  hand_docx(bare, "bare", "<w:document " + w + "><w:body>" + body + "</w:body></w:document>");
  const fs::path no_body = at("w/no_body.docx");
  hand_docx(no_body, "no_body", "<w:document " + w + "><w:p><w:r><w:t>Поставщик</w:t></w:r></w:p></w:document>");
  const fs::path broken = at("w/broken.docx");
  hand_docx(broken, "broken", "<w:document " + w + "><w:body><w:p><w:r><w:t>Поставщик</w:t></w:body>");
  const fs::path doctype = at("w/doctype.docx");
  hand_docx(doctype, "doctype",
            "<!DOCTYPE w:document [<!ENTITY x \"y\">]><w:document " + w + "><w:body><w:p/></w:body></w:document>");

  const json ops_sets[] = {
      json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"}])"),
      json::parse(R"([{"op":"replace","find":"поставщик","replace":"Продавец","ignore_case":true}])"),
      json::parse(R"([{"op":"replace","find":"щик","replace":"щик щик"}])"),
      json::parse(R"([{"op":"replace","find":"нет такого","replace":"x"}])"),
      json::parse(R"([{"op":"replace","find":"Поставщик","replace":"  <&>\"' \r пробелы  "}])"),
      json::parse(R"([{"op":"replace","find":"i̇stanbul","replace":"Стамбул","ignore_case":true},
                      {"op":"replace","find":"STRASSE","replace":"улица","ignore_case":true},
                      {"op":"replace","find":"İ","replace":"И","ignore_case":true}])"),
      json::parse(R"([{"op":"fill","values":{"{{name}}":"Иван","{{date}}":5,"{{sum}}":1.5,"{{none}}":true}}])"),
      json::parse(R"([{"op":"replace","find":"________","replace":"Иванов"},{"op":"replace","find":"___","replace":"И."}])"),
      json::parse(R"([{"op":"append_paragraph","text":"Конец\nвторая строка","style":"Quote","bold":true},
                      {"op":"append_heading","text":"Приложение","level":0},
                      {"op":"append_heading","text":"Раздел","level":9},
                      {"op":"append_table","rows":[["a","b"],[1,2.5]],"header":false},
                      {"op":"append_blocks","blocks":[{"type":"numbered","items":["x","y"]},{"type":"paragraph","text":"Поставщик в конце"}]},
                      {"op":"replace","find":"Поставщик","replace":"Продавец"}])"),
      json::parse(R"([{"op":"insert_after","anchor_text":"якорь","text":"Вставка\nещё"},
                      {"op":"insert_after","anchor_text":"поставщик","text":"После поставщика","style":"Quote"},
                      {"op":"delete_paragraph","contains":"удалить"},
                      {"op":"replace","find":"Поставщик","replace":"Продавец"}])"),
      json::parse(R"([{"op":"delete_paragraph","contains":"поставщик"},{"op":"insert_after","anchor_text":"поставщик","text":"нет"}])"),
      json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"},{"op":"frobnicate"}])"),
      json::parse(R"([{"op":"replace","replace":"x"}])"),
      json::parse(R"([{"op":"replace","find":"","replace":"y"}])"),
      json::parse(R"([{"replace":"x"}])"),
      json::parse(R"([])"),
  };
  const std::pair<const char*, fs::path> docs[] = {
      {"made", made}, {"hand", hand}, {"bare", bare}, {"no_body", no_body}, {"broken", broken}, {"doctype", doctype}};
  std::vector<std::pair<std::string, std::string>> cases;
  const auto run_case = [&](const std::string& name, const json& args, const fs::path& out) {
    auto r = dt::docx_edit(args);
    json shown;
    if (r) {
      shown = {{"path", r->path}, {"backup", r->backup_id ? "<id>" : "none"}, {"result", r->result}};
    } else {
      shown = {{"error", r.error()}};
    }
    std::string text = answer(shown) + "\n";
    if (r && !r->written) {
      text += fs::exists(out) ? "-- not written, yet there\n" : "-- not written\n";
    } else if (r) {
      int status = -1;
      text += "-- entries\n" + pdf_test::run("LC_ALL=C.UTF-8 unzip -Z1 " + pdf_test::quoted(out) + " 2>&1", &status);
      text += "-- word/document.xml\n" +
              pdf_test::run("LC_ALL=C.UTF-8 unzip -p " + pdf_test::quoted(out) + " word/document.xml 2>&1", &status);
      text += fmt::format("\n-- status {}\n", status);
    }
    cases.emplace_back(name, text);
  };
  int n = 0;
  for (const auto& [doc_name, doc] : docs) {
    for (const json& ops : ops_sets) {
      ++n;
      const fs::path out = at(fmt::format("w/out/{}_{}.docx", doc_name, n));
      run_case(fmt::format("{} ops {}", doc_name, n), {{"path", doc.string()}, {"output", out.string()}, {"operations", ops}},
               out);
    }
  }
  // In place: the old file goes to the store.
  const fs::path copy = at("w/in_place.docx");
  fs::copy_file(made, copy);
  run_case("in place", {{"path", copy.string()}, {"operations", ops_sets[0]}}, copy);
  run_case("in place again", {{"path", copy.string()}, {"output", "  "}, {"operations", ops_sets[9]}}, copy);
  run_case("missing", {{"path", at("w/nope.docx").string()}, {"operations", ops_sets[0]}}, copy);
  run_case("no path", {{"operations", ops_sets[0]}}, copy);
  run_case("operations not an array", {{"path", made.string()}, {"operations", "replace"}}, copy);
  check("docx_edit", cases);
}

// 7z and RAR go through a staging folder inside the destination and are moved into place from
// there. The RAR case is a 7z archive under a .rar name: the unpacker found first on the PATH reads
// the archive by its content.
TEST_F(ToolAnswers, ExtractStagedArchive) {
  const fs::path tree = at("s/src/tree");
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 20; ++f) {
      std::string body;
      for (int k = 0; k < (d * 20 + f) * 3 % 90; ++k) body += fmt::format("строка {} {}\n", k, d * f);
      spit(tree / fmt::format("папка {}", d) / (d % 2 ? "deeper" : "") / fmt::format("f{:02}.txt", f), body);
    }
  }
  spit(tree / "empty.txt", "");
  fs::create_directories(tree / "empty folder");
  int status = -1;
  pdf_test::run("cd " + pdf_test::quoted(at("s/src")) + " && 7z a -bd -y ../many.7z tree >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  fs::copy_file(at("s/many.7z"), at("s/many.rar"));

  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* kind : {"7z", "rar"}) {
    const fs::path archive = at(fmt::format("s/many.{}", kind));
    const std::string out = fmt::format("s/out-{}", kind);
    cases.emplace_back(fmt::format("{} into a new folder", kind), extracted(archive, at(out + "/new")));
    cases.emplace_back(fmt::format("{} again over the same files", kind), extracted(archive, at(out + "/new")));
    spit(at(out + "/some/tree/папка 0/f00.txt"), "прежний текст\n");
    spit(at(out + "/some/tree/other.txt"), "не из архива\n");
    cases.emplace_back(fmt::format("{} beside files already there", kind), extracted(archive, at(out + "/some")));
  }
  check("extract_staged", cases);
}

TEST_F(ToolAnswers, FindDuplicates) {
  // Copies of several sizes in nested folders, names that differ only in case, empty files, a
  // machine folder, a link, and files of one size with different contents.
  const fs::path tree = at("d");
  std::string block(70 << 10, '\0');
  unsigned x = 3;
  for (auto& c : block) c = static_cast<char>('a' + (x = x * 1103515245u + 12345u) % 26);
  for (int i = 0; i < 6; ++i) {
    const std::string body = block.substr(0, 50 + i * 37);
    for (int copy = 0; copy <= i % 3; ++copy) spit(tree / fmt::format("set{}/copy{}", copy, i) / "file.txt", body);
  }
  // Equal first 64 KiB, different after it; and equal size, different at the start.
  spit(tree / "big/one.bin", block);
  std::string other = block;
  other.back() = '!';
  spit(tree / "big/two.bin", other);
  spit(tree / "big/three.bin", block);
  other = block;
  other.front() = '!';
  spit(tree / "big/four.bin", other);
  spit(tree / "names/Report.PDF", "короткий");
  spit(tree / "names/deeper/report.pdf", "совсем другой и длиннее");
  spit(tree / "empty1.txt", "");
  spit(tree / "names/empty2.txt", "");
  spit(tree / "node_modules/copy.txt", block.substr(0, 50));
  fs::create_symlink(tree / "big/one.bin", tree / "link.bin");
  spit(tree / "top.txt", block.substr(0, 50));

  std::vector<std::pair<std::string, std::string>> cases;
  auto add = [&](const std::string& name, json args) {
    args["path"] = tree.string();
    auto r = fileops::find_duplicates(args);
    // The times are the fixtures' fixed one, shown in local time: only whether there is one counts.
    if (r) {
      for (auto& g : (*r)["groups"])
        for (auto& f : g["files"])
          if (f["modified"].is_string()) f["modified"] = "<time>";
    }
    cases.emplace_back(name, answer(r));
  };
  add("by content", json::object());
  add("empty files too", {{"min_size", 0}});
  add("bigger than 100 bytes", {{"min_size", 100}});
  add("fractional minimum", {{"min_size", 10.5}});
  add("by name", {{"by", "name"}});
  add("top folder only", {{"recursive", false}, {"min_size", 0}});
  add("by not a string", {{"by", 5}});
  add("unknown by", {{"by", "Content"}});
  cases.emplace_back("missing folder", answer(fileops::find_duplicates({{"path", at("nothing").string()}})));
  check("find_duplicates", cases);
}

}  // namespace
