// Spreadsheet and CSV reading against peers, side by side in one run (csv_read refuses files
// over 50 MiB, so the 100 MB comparison measures its parser on the text):
//  - the first page of a 1,000,000 x 10 sheet against one whole read of it (each in a fresh
//    process, as the long-lived program meets a sheet the first time), also through velora-tool as
//    a user's call runs it, beside merely inflating the sheet's part (the floor of any read that
//    counts every row), and the whole read's peak memory per cell;
//  - the first page of .xls (65,535 rows), .xlsb and .ods (200,000 rows) against one whole read;
//  - xlsx_inspect at 200,000 and 1,000,000 rows against one whole read of the same sheet;
//  - read_xlsx over every page of a 200,000 x 10 workbook, against LibreOffice headless
//    converting the same workbook to CSV; peak memory of both (each runs in its own process);
//  - csv_read of the largest CSV it accepts (50 MiB) and the CSV parser over 100 MB, against
//    `wc -l` (the floor) and Python's csv module;
//  - a 200,000-row book of products marked to be calculated on load (0 stored for each) against
//    the same book saved with its results: the first page and a table_query total of each;
//  - read_xlsx and csv_read as the program's router answers them, through its warm reader worker,
//    beside the same calls in this process, and the 1,000,000-row sheet read through the worker
//    with the worker's peak memory.
// Fixtures are generated here, in a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "velora_testing/bench_peer.hpp"
#include "velora_testing/reader_bench.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;

namespace {

// One data row of the benchmark sheets: number, company, sum, date, VAT, city, tax number, count,
// price and a note (`name` drawn by the caller first, so the random sequence is the fixtures' own).
void write_row(lxw_worksheet* ws, int r, std::mt19937& rng, lxw_format* day, const std::string& name) {
  static const char* cities[] = {"Москва", "Казань", "Самара", "Омск", "Тула"};
  const auto row = static_cast<lxw_row_t>(r);
  worksheet_write_number(ws, row, 0, r, nullptr);
  worksheet_write_string(ws, row, 1, name.c_str(), nullptr);
  worksheet_write_number(ws, row, 2, (rng() % 10'000'000) / 100.0, nullptr);
  lxw_datetime d = {2024, static_cast<int>(1 + rng() % 12), static_cast<int>(1 + rng() % 28), 0, 0, 0};
  worksheet_write_datetime(ws, row, 3, &d, day);
  worksheet_write_number(ws, row, 4, (rng() % 100000) / 100.0, nullptr);
  worksheet_write_string(ws, row, 5, cities[rng() % 5], nullptr);
  worksheet_write_string(ws, row, 6, ("0" + std::to_string(7700000000ull + rng() % 1000000)).c_str(), nullptr);
  worksheet_write_number(ws, row, 7, rng() % 100, nullptr);
  worksheet_write_number(ws, row, 8, (rng() % 100000) / 100.0, nullptr);
  worksheet_write_string(ws, row, 9, (r % 7 == 0) ? "срочно; проверить" : "обычная поставка", nullptr);
}

constexpr int kRows = 200'000;
constexpr int kCols = 10;

struct Fixtures {
  fs::path dir;
  fs::path xlsx, csv50, csv100, profile;
  Fixtures() {
    dir = fs::temp_directory_path() / ("velora-sheets-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    xlsx = dir / "big.xlsx";
    csv50 = dir / "limit.csv";
    csv100 = dir / "big100.csv";
    profile = dir / "lo-profile";
    // Generated in a child so that this process stays small: a forked child starts with the
    // parent's resident pages, and its peak would carry them.
    const pid_t pid = ::fork();
    if (pid == 0) {
      make_xlsx();
      make_csv(csv50, kCsvMaxBytes);
      make_csv(csv100, 100'000'000);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void make_xlsx() const {
    lxw_workbook* wb = workbook_new(xlsx.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
    lxw_format* day = workbook_add_format(wb);
    format_set_num_format(day, "dd.mm.yyyy");
    std::mt19937 rng(42);
    const char* headers[kCols] = {"Номер", "Контрагент", "Сумма", "Дата", "НДС", "Город", "Код", "Кол-во", "Цена", "Комментарий"};
    for (int c = 0; c < kCols; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back("ООО «Ромашка-" + std::to_string(i) + "»");
    for (int r = 1; r <= kRows; ++r) {
      write_row(ws, r, rng, day, names[rng() % names.size()]);
    }
    workbook_close(wb);
  }
  static void make_csv(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(7);
    std::string line;
    std::uint64_t written = 0;
    out << "Номер;Контрагент;Сумма;Дата;Комментарий\n";
    for (std::uint64_t r = 1;; ++r) {
      line = std::to_string(r) + ";ООО \"Ромашка-" + std::to_string(rng() % 1000) + "\";" +
             std::to_string(rng() % 1000000) + "," + std::to_string(rng() % 100) + ";" +
             std::to_string(1 + rng() % 28) + ".03.2024;" + ((r % 11 == 0) ? "\"две\nстроки\"" : "обычная") + "\n";
      if (written + line.size() + 60 > bytes) break;
      out << line;
      written += line.size();
    }
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// 1,000,000 rows of the same ten columns, written as they stream (strings inline, not shared: the
// shared-string table of ten million cells would not fit the writer's memory well).
constexpr int kBigRows = 1'000'000;
struct BigFixture {
  fs::path xlsx;
  BigFixture() {
    xlsx = fixtures().dir / "big1m.xlsx";
    const pid_t pid = ::fork();
    if (pid == 0) {
      lxw_workbook_options options{LXW_TRUE, nullptr, LXW_FALSE};
      lxw_workbook* wb = workbook_new_opt(xlsx.c_str(), &options);
      lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
      lxw_format* day = workbook_add_format(wb);
      format_set_num_format(day, "dd.mm.yyyy");
      std::mt19937 rng(42);
        for (int c = 0; c < kCols; ++c)
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), ("Колонка " + std::to_string(c + 1)).c_str(), nullptr);
      for (int r = 1; r <= kBigRows; ++r) {
        write_row(ws, r, rng, day, "ООО «Ромашка-" + std::to_string(rng() % 1000) + "»");
      }
      workbook_close(wb);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

BigFixture& big() {
  static BigFixture f;
  return f;
}

// Runs `work` in a child process; answers the child's peak resident set in MiB.
template <class F>
double child_peak_mb(F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
};

// `work` in a fresh child process: its wall time (fork to exit) and peak resident set.
template <class F>
Run child_run(F work) {
  const auto start = std::chrono::steady_clock::now();
  Run run;
  run.peak_mb = child_peak_mb(work);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// One whole read of the sheet, as every read was before the first page stopped early.
void whole_read(const fs::path& file) {
  set_window_read_threshold(UINT64_MAX);
  auto page = read_xlsx(nlohmann::json{{"path", file.string()}, {"limit", 2000}});
  if (!page) std::abort();
}

// `ours` and one whole read of `file`, alternately in fresh child processes: the mean time of each
// over the iterations and the peak of the last run.
template <class F>
std::pair<Run, Run> against_whole_read(benchmark::State& state, const fs::path& file, F ours) {
  Run mine, whole;
  double mine_s = 0, whole_s = 0;
  for (auto _ : state) {
    whole = child_run([&] { whole_read(file); });
    mine = child_run(ours);
    mine_s += mine.seconds;
    whole_s += whole.seconds;
  }
  mine.seconds = mine_s / static_cast<double>(state.iterations());
  whole.seconds = whole_s / static_cast<double>(state.iterations());
  return {mine, whole};
}

double run_program(const std::vector<std::string>& args) {
  return child_peak_mb([&] {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
    if (FILE* null = std::freopen("/dev/null", "w", stderr)) (void)null;
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  });
}

void read_every_page() {
  const std::string path = fixtures().xlsx.string();
  std::size_t offset = 0;
  for (;;) {
    auto page = read_xlsx(nlohmann::json{{"path", path}, {"sheet", "Данные"}, {"limit", 2000}, {"offset", offset}});
    if (!page) std::abort();
    const auto& sheet = (*page)["sheets"]["Данные"];
    offset += sheet["returned"].get<std::size_t>();
    benchmark::DoNotOptimize(sheet);
    if (!sheet["truncated"].get<bool>()) break;
  }
}

void BM_ReadXlsx_OnePage_200k(benchmark::State& state) {
  fixtures();
  double peak = 0;
  for (auto _ : state) {
    peak = child_peak_mb([] {
      auto page = read_xlsx(nlohmann::json{{"path", fixtures().xlsx.string()}, {"limit", 2000}});
      if (!page) std::abort();
    });
  }
  state.counters["peak_rss_mb"] = peak;
}

void BM_ReadXlsx_AllPages_200k(benchmark::State& state) {
  fixtures();
  double peak = 0;
  for (auto _ : state) peak = child_peak_mb([] { read_every_page(); });
  state.counters["peak_rss_mb"] = peak;
}

// xlsx_inspect of the same sheet: one pass over the sheet part, to set against one whole read.
void BM_XlsxInspect_200k(benchmark::State& state) {
  fixtures();
  double peak = 0;
  for (auto _ : state) {
    peak = child_peak_mb([] {
      auto r = xlsx_inspect(nlohmann::json{{"path", fixtures().xlsx.string()}});
      if (!r) std::abort();
    });
  }
  state.counters["peak_rss_mb"] = peak;
}

// Every page read in one process, as the long-lived program reads them: the first page from a read
// that stops building cells after it, then one whole parse kept for the other pages. Reported with
// one whole read in a fresh process of the same run, side by side.
void BM_ReadXlsx_AllPagesAgainstOneRead_200k(benchmark::State& state) {
  fixtures();
  auto seconds = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double all = 0, one = 0;  // summed over the iterations
  for (auto _ : state) {
    one += seconds([] { child_peak_mb([] { whole_read(fixtures().xlsx); }); });
    all += seconds([] { child_peak_mb([] { read_every_page(); }); });
  }
  all /= static_cast<double>(state.iterations());
  one /= static_cast<double>(state.iterations());
  state.counters["all_pages_s"] = all;
  state.counters["one_read_s"] = one;
  state.counters["ratio"] = one > 0 ? all / one : 0;
}

// The first page (200 rows) of a sheet the program has not read before, against one whole read.
void BM_ReadXlsx_FirstPageAgainstWholeRead_1M(benchmark::State& state) {
  const fs::path file = big().xlsx;
  const auto [first, whole] = against_whole_read(state, file, [&] {
    auto page = read_xlsx(nlohmann::json{{"path", file.string()}});
    if (!page || (*page)["sheets"]["Данные"]["total_rows"] != kBigRows + 1) std::abort();
  });
  state.counters["first_page_s"] = first.seconds;
  state.counters["whole_read_s"] = whole.seconds;
  state.counters["ratio"] = whole.seconds > 0 ? first.seconds / whole.seconds : 0;
  // Inflating the sheet's part and nothing more, in a fresh process as the reads above.
  const Run inflate = child_run([&] {
    auto package = velora_tools::zip::Package::open(file);
    if (!package || !package->stream("xl/worksheets/sheet1.xml", [](const char*, std::size_t) { return true; })) std::abort();
  });
  state.counters["inflate_s"] = inflate.seconds;
  state.counters["first_page_per_inflate"] = inflate.seconds > 0 ? first.seconds / inflate.seconds : 0;
#ifdef VELORA_TOOL
  // The same first page through velora-tool, started for the call, after the reads above.
  const std::string call = nlohmann::json{{"name", "read_xlsx"}, {"args", {{"path", file.string()}}}}.dump();
  const double tool = velora_testing::bench::spawn_seconds({VELORA_TOOL, call});
  if (tool < 0) {
    state.SkipWithError("velora-tool failed");
    return;
  }
  state.counters["tool_first_page_s"] = tool;
  state.counters["tool_ratio"] = whole.seconds > 0 ? tool / whole.seconds : 0;
#endif
  state.counters["first_page_peak_mb"] = first.peak_mb;
  state.counters["whole_read_peak_mb"] = whole.peak_mb;
  state.counters["whole_read_bytes_per_cell"] = whole.peak_mb * 1024 * 1024 / (static_cast<double>(kBigRows + 1) * kCols);
}

// The other workbook formats, for their first pages: .xls of 65,535 rows (the format's most) and
// .ods of the 200,000 rows, both saved by LibreOffice from workbooks written here, and .xlsb of
// 200,000 rows written record by record (no program on this machine saves it).
struct OtherFormats {
  fs::path xls, ods, xlsb;
  static constexpr int kXlsRows = 65'535;
  OtherFormats() {
    const fs::path dir = fixtures().dir / "formats";
    fs::create_directories(dir);
    const fs::path small = dir / "rows65k.xlsx";
    const pid_t pid = ::fork();
    if (pid == 0) {
      lxw_workbook* wb = workbook_new(small.c_str());
      lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
      lxw_format* day = workbook_add_format(wb);
      format_set_num_format(day, "dd.mm.yyyy");
      std::mt19937 rng(42);
      for (int c = 0; c < kCols; ++c)
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), ("Колонка " + std::to_string(c + 1)).c_str(), nullptr);
      for (int r = 1; r <= kXlsRows; ++r) write_row(ws, r, rng, day, "ООО «Ромашка-" + std::to_string(rng() % 1000) + "»");
      workbook_close(wb);
      write_xlsb(dir / "big.xlsb", dir / "xlsb-parts");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string profile = "-env:UserInstallation=file://" + (dir / "lo-profile").string();
    run_program({"soffice", "--headless", "--norestore", profile, "--convert-to", "xls", "--outdir", dir.string(),
                 small.string()});
    run_program({"soffice", "--headless", "--norestore", profile, "--convert-to", "ods", "--outdir", dir.string(),
                 fixtures().xlsx.string()});
    xls = dir / "rows65k.xls";
    ods = dir / "big.ods";
    xlsb = dir / "big.xlsb";
    if (!fs::exists(xls) || !fs::exists(ods) || !fs::exists(xlsb)) std::abort();
  }

  static void varint(std::ostream& out, std::uint32_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out.put(static_cast<char>(b));
    } while (v);
  }
  static void record(std::ostream& out, std::uint32_t type, const std::string& payload = {}) {
    varint(out, type);
    varint(out, static_cast<std::uint32_t>(payload.size()));
    out << payload;
  }
  template <class T>
  static std::string raw(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }
  static std::string wide(const std::u16string& s) {
    return raw(static_cast<std::uint32_t>(s.size())) + std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  }
  static void write_xlsb(const fs::path& target, const fs::path& parts) {
    fs::create_directories(parts / "_rels");
    fs::create_directories(parts / "xl/_rels");
    fs::create_directories(parts / "xl/worksheets");
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    std::ofstream(parts / "_rels/.rels")
        << "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" << rel << "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>";
    std::ofstream(parts / "xl/_rels/workbook.bin.rels")
        << "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" << rel << "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
           "<Relationship Id=\"rId3\" Type=\"" << rel << "styles\" Target=\"styles.bin\"/></Relationships>";
    {
      std::ofstream wb(parts / "xl/workbook.bin", std::ios::binary);
      record(wb, 0x83);
      record(wb, 0x8F);
      record(wb, 0x9C, raw<std::uint32_t>(0) + raw<std::uint32_t>(1) + wide(u"rId1") + wide(u"Данные"));
      record(wb, 0x90);
      record(wb, 0x84);
    }
    {
      std::ofstream st(parts / "xl/styles.bin", std::ios::binary);
      record(st, 0x2C, raw<std::uint16_t>(164) + wide(u"dd.mm.yyyy"));
      record(st, 0x269, raw<std::uint32_t>(2));
      record(st, 0x2F, raw<std::uint16_t>(0) + raw<std::uint16_t>(0) + std::string(12, '\0'));
      record(st, 0x2F, raw<std::uint16_t>(0) + raw<std::uint16_t>(164) + std::string(12, '\0'));
      record(st, 0x26A);
    }
    {
      std::ofstream sh(parts / "xl/worksheets/sheet1.bin", std::ios::binary);
      std::mt19937 rng(42);
      const auto cell = [](std::uint32_t col, std::uint32_t style) { return raw(col) + raw(style); };
      static const std::u16string cities[] = {u"Москва", u"Казань", u"Самара", u"Омск", u"Тула"};
      record(sh, 0x91);
      record(sh, 0x00, raw<std::uint32_t>(0) + std::string(8, '\0'));
      for (std::uint32_t c = 0; c < kCols; ++c) {
        const std::string title = "Column " + std::to_string(c + 1);
        record(sh, 0x06, cell(c, 0) + wide(std::u16string(title.begin(), title.end())));
      }
      for (std::uint32_t r = 1; r <= kRows; ++r) {
        record(sh, 0x00, raw(r) + std::string(8, '\0'));
        const std::string name = "Romashka-" + std::to_string(rng() % 1000);
        record(sh, 0x05, cell(0, 0) + raw(static_cast<double>(r)));
        record(sh, 0x06, cell(1, 0) + wide(std::u16string(name.begin(), name.end())));
        record(sh, 0x05, cell(2, 0) + raw((rng() % 10'000'000) / 100.0));
        record(sh, 0x05, cell(3, 1) + raw(45292.0 + rng() % 365));
        record(sh, 0x05, cell(4, 0) + raw((rng() % 100000) / 100.0));
        record(sh, 0x06, cell(5, 0) + wide(cities[rng() % 5]));
        record(sh, 0x05, cell(6, 0) + raw(static_cast<double>(7700000000ull + rng() % 1000000)));
        record(sh, 0x05, cell(7, 0) + raw(static_cast<double>(rng() % 100)));
        record(sh, 0x05, cell(8, 0) + raw((rng() % 100000) / 100.0));
        record(sh, 0x06, cell(9, 0) + wide(r % 7 == 0 ? u"срочно; проверить" : u"обычная поставка"));
      }
      record(sh, 0x92);
    }
    const std::string zip = "cd '" + parts.string() + "' && zip -q -r '" + target.string() + "' _rels xl";
    if (std::system(zip.c_str()) != 0) std::abort();
  }
};

OtherFormats& other_formats() {
  static OtherFormats f;
  return f;
}

// The first page (200 rows) of the sheet of another format, not read before, against one whole
// read: these formats have no quick count, so every record is still read, but only the page's
// cells are built.
void BM_ReadXlsx_FirstPageAgainstWholeRead(benchmark::State& state, fs::path OtherFormats::*which, int rows) {
  const fs::path file = other_formats().*which;
  const auto [first, whole] = against_whole_read(state, file, [&] {
    auto page = read_xlsx(nlohmann::json{{"path", file.string()}});
    if (!page || (*page)["sheets"]["Данные"]["total_rows"] != rows + 1) std::abort();
  });
  state.counters["first_page_s"] = first.seconds;
  state.counters["whole_read_s"] = whole.seconds;
  state.counters["ratio"] = whole.seconds > 0 ? first.seconds / whole.seconds : 0;
  state.counters["first_page_peak_mb"] = first.peak_mb;
  state.counters["whole_read_peak_mb"] = whole.peak_mb;
}

// xlsx_inspect against one whole read of the same sheet, at 200,000 and 1,000,000 rows.
void BM_XlsxInspectAgainstWholeRead(benchmark::State& state, fs::path (*which)()) {
  const fs::path file = which();
  const auto [inspect, whole] = against_whole_read(state, file, [&] {
    auto r = xlsx_inspect(nlohmann::json{{"path", file.string()}});
    if (!r) std::abort();
  });
  state.counters["inspect_s"] = inspect.seconds;
  state.counters["whole_read_s"] = whole.seconds;
  state.counters["ratio"] = whole.seconds > 0 ? inspect.seconds / whole.seconds : 0;
  state.counters["inspect_peak_mb"] = inspect.peak_mb;
  state.counters["whole_read_peak_mb"] = whole.peak_mb;
}

fs::path xlsx200k() { return fixtures().xlsx; }
fs::path xlsx1m() { return big().xlsx; }

void BM_LibreOffice_XlsxToCsv_200k(benchmark::State& state) {
  auto& f = fixtures();
  const std::string profile = "-env:UserInstallation=file://" + f.profile.string();
  // A first start fills the fresh profile; it is not part of the measurement.
  run_program({"soffice", "--headless", "--norestore", profile, "--terminate_after_init"});
  double peak = 0;
  for (auto _ : state) {
    peak = run_program({"soffice", "--headless", "--norestore", profile, "--convert-to", "csv", "--outdir",
                        (f.dir / "lo-out").string(), f.xlsx.string()});
  }
  state.counters["peak_rss_mb"] = peak;
}

void BM_CsvRead_50MiB(benchmark::State& state) {
  fixtures();
  double peak = 0;
  for (auto _ : state) {
    peak = child_peak_mb([] {
      auto r = csv_read(nlohmann::json{{"path", fixtures().csv50.string()}, {"limit", 2000}});
      if (!r) std::abort();
    });
  }
  state.counters["peak_rss_mb"] = peak;
}

void BM_CsvParse_100MB(benchmark::State& state) {
  fixtures();
  std::ifstream in(fixtures().csv100, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    auto rows = parse_csv_text(text, detect_delimiter(text));
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WcL(benchmark::State& state, const fs::path* (*which)()) {
  fixtures();
  for (auto _ : state) run_program({"wc", "-l", which()->string()});
}

void BM_PythonCsv(benchmark::State& state, const fs::path* (*which)()) {
  fixtures();
  const std::string script =
      "import csv,sys\nn=0\nwith open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    for row in csv.reader(f, delimiter=';'):\n        n+=1\nprint(n)\n";
  double peak = 0;
  for (auto _ : state) peak = run_program({"/usr/bin/python3", "-c", script, which()->string()});
  state.counters["peak_rss_mb"] = peak;
}

const fs::path* csv50() { return &fixtures().csv50; }
const fs::path* csv100() { return &fixtures().csv100; }

// 200,000 rows of a price, a quantity and their product with a total under them, as a writer that
// does not compute leaves such a book (0 stored for every formula, marked to be calculated on load),
// and the same book as a program that calculated it saves it (the results stored, no mark).
struct Calculated {
  fs::path marked, saved;
  Calculated() {
    marked = fixtures().dir / "calculated-marked.xlsx";
    saved = fixtures().dir / "calculated-saved.xlsx";
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const bool computed : {false, true}) {
        lxw_workbook* wb = workbook_new((computed ? saved : marked).c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, "Данные");
        std::mt19937 rng(42);
        const char* headers[] = {"Номер", "Цена", "Кол-во", "Сумма"};
        for (int c = 0; c < 4; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
        double total = 0;
        for (int r = 1; r <= kRows; ++r) {
          const auto row = static_cast<lxw_row_t>(r);
          const double price = (rng() % 1'000'000) / 100.0, count = rng() % 100;
          worksheet_write_number(ws, row, 0, r, nullptr);
          worksheet_write_number(ws, row, 1, price, nullptr);
          worksheet_write_number(ws, row, 2, count, nullptr);
          const std::string formula = "=B" + std::to_string(r + 1) + "*C" + std::to_string(r + 1);
          worksheet_write_formula_num(ws, row, 3, formula.c_str(), nullptr, computed ? price * count : 0);
          total += price * count;
        }
        worksheet_write_formula_num(ws, kRows + 1, 3, ("=SUM(D2:D" + std::to_string(kRows + 1) + ")").c_str(), nullptr,
                                    computed ? total : 0);
        workbook_close(wb);
      }
      // The program that calculated the book saves it without the mark.
      auto package = velora_tools::zip::Package::open(saved);
      std::string workbook = package ? package->read("xl/workbook.xml").value_or("") : "";
      const auto at = workbook.find(" fullCalcOnLoad=\"1\"");
      if (at == std::string::npos) ::_exit(1);
      workbook.erase(at, std::string_view(" fullCalcOnLoad=\"1\"").size());
      const fs::path rewritten = saved.string() + ".new";
      if (!velora_tools::zip::rewrite(saved, rewritten, {{"xl/workbook.xml", workbook}})) ::_exit(1);
      fs::rename(rewritten, saved);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
};

Calculated& calculated() {
  static Calculated c;
  return c;
}

// What computing a marked book costs: its first page and its total through table_query, each in a
// fresh process, beside the same of the saved book, whose first page is read from the page's rows
// and whose total is the stored one, and one whole read of the saved book.
void BM_CalculatedOnLoad_200k(benchmark::State& state) {
  const Calculated& c = calculated();
  const auto page_of = [](const fs::path& file) {
    return [file] {
      auto page = read_xlsx(nlohmann::json{{"path", file.string()}});
      if (!page || (*page)["sheets"]["Данные"]["rows"][1][3] == 0) std::abort();
    };
  };
  const auto total_of = [](const fs::path& file) {
    return [file] {
      auto total = table_query(nlohmann::json{{"path", file.string()}, {"aggregate", {{{"column", "Сумма"}, {"fn", "max"}}}}});
      if (!total || (*total)["rows"][0][0] == 0) std::abort();
    };
  };
  double marked_page = 0, saved_page = 0, marked_total = 0, saved_total = 0, saved_whole = 0, marked_peak = 0, saved_peak = 0;
  for (auto _ : state) {
    const Run mp = child_run(page_of(c.marked)), sp = child_run(page_of(c.saved));
    marked_page += mp.seconds;
    saved_page += sp.seconds;
    const Run mt = child_run(total_of(c.marked)), st = child_run(total_of(c.saved));
    marked_total += mt.seconds;
    saved_total += st.seconds;
    saved_whole += child_run([&] { whole_read(c.saved); }).seconds;
    marked_peak = mt.peak_mb;
    saved_peak = st.peak_mb;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["marked_first_page_s"] = marked_page / n;
  state.counters["saved_first_page_s"] = saved_page / n;
  state.counters["saved_whole_read_s"] = saved_whole / n;
  state.counters["first_page_per_whole_read"] = saved_whole > 0 ? marked_page / saved_whole : 0;
  state.counters["marked_total_s"] = marked_total / n;
  state.counters["saved_total_s"] = saved_total / n;
  state.counters["total_ratio"] = saved_total > 0 ? marked_total / saved_total : 0;
  state.counters["marked_total_peak_mb"] = marked_peak;
  state.counters["saved_total_peak_mb"] = saved_peak;
}

using velora_tools::dispatch::ToolRequest;

// read_xlsx and csv_read as the program's router answers them, through its warm reader worker,
// beside the same calls in this process: a page of the 200,000-row sheet, and of the largest CSV.
void BM_ReadXlsx_ThroughWorker_200k(benchmark::State& state) {
  const nlohmann::json args{{"path", fixtures().xlsx.string()}, {"offset", 100000}, {"limit", 2000}};
  velora_testing::bench::in_process_against_worker(state, ToolRequest{.name = "read_xlsx", .args = args});
}

void BM_CsvRead_ThroughWorker_50MiB(benchmark::State& state) {
  const nlohmann::json args{{"path", fixtures().csv50.string()}, {"limit", 2000}};
  velora_testing::bench::in_process_against_worker(state, ToolRequest{.name = "csv_read", .args = args});
}

// The 1,000,000-row sheet through the worker: its first page (the read that builds only the
// page), then a page that keeps the whole sheet parsed in the worker; the worker's peak address
// space is the largest an ordinary workbook of this size takes there.
void BM_ReadXlsx_ThroughWorker_1M(benchmark::State& state) {
  namespace rw = velora_tools::reader_worker;
  const std::string file = big().xlsx.string();
  double first = 0, second = 0;
  for (auto _ : state) {
    rw::test_hooks::drop_idle();
    for (double* slot : {&first, &second}) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = rw::dispatch(ToolRequest{.name = "read_xlsx", .args = {{"path", file}, {"offset", 500000}}}, nullptr);
      if (!answer || !*answer || !(*answer)->ok) {
        state.SkipWithError(answer && *answer ? (*answer)->dump().substr(0, 300).c_str() : "no answer");
        return;
      }
      *slot = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const auto peak = rw::test_hooks::last_call();
  state.counters["first_page_s"] = first;
  state.counters["whole_sheet_page_s"] = second;
  state.counters["worker_peak_mb"] = static_cast<double>(peak.address_space) / (1024.0 * 1024.0);
  state.counters["worker_resident_mb"] = static_cast<double>(peak.resident) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_ReadXlsx_OnePage_200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadXlsx_AllPages_200k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadXlsx_AllPagesAgainstOneRead_200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_XlsxInspect_200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxInspectAgainstWholeRead, rows_200k, xlsx200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadXlsx_FirstPageAgainstWholeRead_1M)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadXlsx_FirstPageAgainstWholeRead, xls_65k, &OtherFormats::xls, OtherFormats::kXlsRows)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadXlsx_FirstPageAgainstWholeRead, xlsb_200k, &OtherFormats::xlsb, kRows)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadXlsx_FirstPageAgainstWholeRead, ods_200k, &OtherFormats::ods, kRows)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxInspectAgainstWholeRead, rows_1M, xlsx1m)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CalculatedOnLoad_200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibreOffice_XlsxToCsv_200k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CsvRead_50MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadXlsx_ThroughWorker_200k)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
BENCHMARK(BM_CsvRead_ThroughWorker_50MiB)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
BENCHMARK(BM_ReadXlsx_ThroughWorker_1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WcL, limit_50MiB, csv50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_PythonCsv, limit_50MiB, csv50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WcL, size_100MB, csv100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_PythonCsv, size_100MB, csv100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// In-process (it holds the 100 MB text itself), so it runs last: every child forked after it
// would start with that memory.
BENCHMARK(BM_CsvParse_100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
