// table_query over 1,000,000 CSV rows (about 42 MB), side by side in one run with the peers a user
// would reach for: a filter and a group by month against awk, a sort by amount against GNU sort of
// the file by that column, and the group by against sqlite3 (its command-line shell), once over a
// database imported beforehand, once including the import of the same CSV file. Wall time: the
// peers run in child processes, so this process's CPU time would not count them. Each benchmark
// reports its peak resident memory (ours: added to this process; the peers': GNU time's figure).
// Ours run twice: each call reading the file afresh, and calls over the parsed file kept in the
// cache, as a conversation's second question over the same file is answered. The group by is also
// run side by side with awk (and through velora-tool, as a user's call runs it), with the ratios;
// and the group by, the filter and the sort through the program's warm reader worker beside the
// same calls in this process.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velora_testing/reader_bench.hpp"
#include "velora_tools/sheets/query.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRows = 1'000'000;

struct Fixture {
  fs::path dir, csv, db, import_sql, query_sql;
  Fixture() {
    dir = fs::temp_directory_path() / ("velora-query-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    csv = dir / "payments.csv";
    db = dir / "payments.db";
    import_sql = dir / "import.sql";
    query_sql = dir / "query.sql";
    std::mt19937 rng(7);
    const char* statuses[] = {"оплачен", "ждёт", "отменён"};
    std::ofstream out(csv);
    out << "client;amount;day;status\n";
    for (int i = 0; i < kRows; ++i) {
      const int month = 1 + static_cast<int>(rng() % 12), day = 1 + static_cast<int>(rng() % 28);
      out << fmt::format("Клиент {};{}.{:02};2024-{:02}-{:02};{}\n", rng() % 5000, rng() % 100000, rng() % 100, month,
                         day, statuses[rng() % 3]);
    }
    out.close();
    std::ofstream(import_sql) << ".mode csv\n.separator ;\n.import " << csv.string() << " t\n";
    std::ofstream(query_sql) << "SELECT substr(day,1,7) AS m, round(sum(amount),2), count(amount) FROM t "
                                "WHERE status = 'оплачен' GROUP BY m ORDER BY m;\n";
    run(fmt::format("sqlite3 {} < {}", db.string(), import_sql.string()));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void run(const std::string& command) {
    if (std::system((command + " > /dev/null").c_str()) != 0) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
  return 0;
}

// Our peak: the high-water mark is reset first and what was resident before is taken off.
struct OwnPeak {
  double before_kb;
  OwnPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_kb = status_kb("VmRSS:");
  }
  double added_mb() const { return (status_kb("VmHWM:") - before_kb) / 1024.0; }
};

// The file's parsed form is kept between calls: `cold` drops it before each call, so the call reads
// and parses the file as the first one does; otherwise the first call parses and the rest reuse it.
void ours(benchmark::State& state, const json& query, std::size_t groups, bool cold = true) {
  namespace xt = velora_tools::xlsx_tools;
  json args = query;
  args["path"] = fixture().csv.string();
  const std::size_t limit = xt::sheet_cache_stats().limit;
  xt::set_sheet_cache_limit(0);
  xt::set_sheet_cache_limit(limit);
  // What the benchmarks before freed is given back, or this one's peak would count it as held before.
  ::malloc_trim(0);
  OwnPeak peak;
  if (!cold) (void)xt::table_query(args);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      xt::set_sheet_cache_limit(0);
      xt::set_sheet_cache_limit(limit);
      state.ResumeTiming();
    }
    auto out = xt::table_query(args);
    if (!out) state.SkipWithError(out.error().c_str());
    else if (groups && (*out)["groups"] != groups) state.SkipWithError("table_query gave other groups");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["peak_rss_mb"] = peak.added_mb();
  state.counters["rss_per_csv_byte"] = peak.added_mb() * 1024 * 1024 / static_cast<double>(fs::file_size(fixture().csv));
}

// A peer's command, its peak from GNU time (a fork of this process would report ours).
void peer(benchmark::State& state, const std::string& command) {
  const fs::path peak_file = fixture().dir / "peak.txt";
  fs::remove(peak_file);
  const std::string wrapped = fmt::format("/usr/bin/time -f %M -a -o {} sh -c '{}' > /dev/null", peak_file.string(), command);
  for (auto _ : state)
    if (std::system(wrapped.c_str()) != 0) state.SkipWithError("the peer failed");
  state.SetItemsProcessed(state.iterations() * kRows);
  double peak_kb = 0;
  std::ifstream in(peak_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) peak_kb = std::max(peak_kb, std::stod(line));
  state.counters["peak_rss_mb"] = peak_kb / 1024.0;
}

const json kPaid = {{{"column", "status"}, {"value", "оплачен"}}};

void BM_TableQuery_GroupByMonth(benchmark::State& state) {
  ours(state,
       {{"where", kPaid},
        {"group_by", {{{"column", "day"}, {"by", "month"}}}},
        {"aggregate", {{{"column", "amount"}, {"fn", "sum"}}, {{"column", "amount"}, {"fn", "count"}}}}},
       12);
}
void BM_TableQuery_GroupByMonth_Cached(benchmark::State& state) {
  ours(state,
       {{"where", kPaid},
        {"group_by", {{{"column", "day"}, {"by", "month"}}}},
        {"aggregate", {{{"column", "amount"}, {"fn", "sum"}}, {{"column", "amount"}, {"fn", "count"}}}}},
       12, false);
}
void BM_Awk_GroupByMonth(benchmark::State& state) {
  peer(state, fmt::format("awk -F\\; \"NR>1 && \\$4==\\\"оплачен\\\" {{m=substr(\\$3,1,7); s[m]+=\\$2; c[m]++}} "
                          "END {{for (m in s) print m, s[m], c[m]}}\" {} | sort",
                          fixture().csv.string()));
}
void BM_Sqlite3ImportedDatabase(benchmark::State& state) {
  peer(state, fmt::format("sqlite3 {} < {}", fixture().db.string(), fixture().query_sql.string()));
}
void BM_Sqlite3ImportAndQuery(benchmark::State& state) {
  peer(state, fmt::format("cat {} {} | sqlite3 :memory:", fixture().import_sql.string(), fixture().query_sql.string()));
}

void BM_TableQuery_Filter(benchmark::State& state) {
  ours(state, {{"where", {{{"column", "amount"}, {"op", "gt"}, {"value", 99990}}}}, {"limit", 2000}}, 0);
}
void BM_TableQuery_Filter_Cached(benchmark::State& state) {
  ours(state, {{"where", {{{"column", "amount"}, {"op", "gt"}, {"value", 99990}}}}, {"limit", 2000}}, 0, false);
}
void BM_Awk_Filter(benchmark::State& state) {
  peer(state, fmt::format("awk -F\\; \"NR>1 && \\$2>99990\" {}", fixture().csv.string()));
}

void BM_TableQuery_SortByAmount(benchmark::State& state) {
  ours(state, {{"order_by", {"-amount"}}, {"limit", 200}}, 0);
}
void BM_TableQuery_SortByAmount_Cached(benchmark::State& state) {
  ours(state, {{"order_by", {"-amount"}}, {"limit", 200}}, 0, false);
}
void BM_GnuSort_ByAmount(benchmark::State& state) {
  peer(state, fmt::format("tail -n +2 {} | sort -t\\; -k2,2nr | head -n 200", fixture().csv.string()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double wall_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? ms : -1.0;
}

// The group by month as a first call: ours in this process with the parsed file dropped before
// each call, and through velora-tool (started for the call, as a user's call starts it), beside
// awk, alternately so all see the same load. Medians and the ratios, ours over awk's.
void BM_GroupByMonth_SideBySide(benchmark::State& state) {
  namespace xt = velora_tools::xlsx_tools;
  const json query = {{"path", fixture().csv.string()},
                      {"where", kPaid},
                      {"group_by", {{{"column", "day"}, {"by", "month"}}}},
                      {"aggregate", {{{"column", "amount"}, {"fn", "sum"}}, {{"column", "amount"}, {"fn", "count"}}}}};
  const std::string awk =
      fmt::format("awk -F\\; \"NR>1 && \\$4==\\\"оплачен\\\" {{m=substr(\\$3,1,7); s[m]+=\\$2; c[m]++}} "
                  "END {{for (m in s) print m, s[m], c[m]}}\" {} | sort > /dev/null",
                  fixture().csv.string());
#ifdef VELORA_TOOL
  const fs::path request = fixture().dir / "query-request.json";
  std::ofstream(request) << json{{"name", "table_query"}, {"args", query}}.dump();
  const std::string tool = std::string(VELORA_TOOL) + " - < " + request.string() + " > /dev/null";
#endif
  const std::size_t limit = xt::sheet_cache_stats().limit;
  std::vector<double> t_ours, t_awk, t_tool;
  for (auto _ : state) {
    xt::set_sheet_cache_limit(0);
    xt::set_sheet_cache_limit(limit);
    const auto start = std::chrono::steady_clock::now();
    auto out = xt::table_query(query);
    t_ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!out || (*out)["groups"] != 12) {
      state.SkipWithError("table_query gave other groups");
      return;
    }
    t_awk.push_back(wall_ms(awk));
#ifdef VELORA_TOOL
    t_tool.push_back(wall_ms(tool));
#endif
    if (t_awk.back() < 0 || (!t_tool.empty() && t_tool.back() < 0)) {
      state.SkipWithError("a peer failed");
      return;
    }
  }
  state.counters["ours_ms"] = median(t_ours);
  state.counters["awk_ms"] = median(t_awk);
  state.counters["ours_over_awk"] = median(t_ours) / std::max(median(t_awk), 1e-3);
  if (!t_tool.empty()) {
    state.counters["tool_ms"] = median(t_tool);
    state.counters["tool_over_awk"] = median(t_tool) / std::max(median(t_awk), 1e-3);
  }
}

// The group by, the filter and the sort as the program's router answers them, through its warm
// reader worker (the file parsed there once, as in the program), beside the same calls in this
// process over the cached file.
void BM_TableQuery_ThroughWorker(benchmark::State& state) {
  json args;
  if (state.range(0) == 0) {
    args = {{"where", kPaid},
            {"group_by", {{{"column", "day"}, {"by", "month"}}}},
            {"aggregate", {{{"column", "amount"}, {"fn", "sum"}}, {{"column", "amount"}, {"fn", "count"}}}}};
  } else if (state.range(0) == 1) {
    args = {{"where", {{{"column", "amount"}, {"op", "gt"}, {"value", 99990}}}}, {"limit", 2000}};
  } else {
    args = {{"order_by", {"-amount"}}, {"limit", 200}};
  }
  args["path"] = fixture().csv.string();
  velora_testing::bench::in_process_against_worker(state,
                                                   velora_tools::dispatch::ToolRequest{.name = "table_query", .args = args});
}

}  // namespace

BENCHMARK(BM_TableQuery_ThroughWorker)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
#define VELORA_SIDE_BY_SIDE(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
VELORA_SIDE_BY_SIDE(BM_TableQuery_GroupByMonth);
VELORA_SIDE_BY_SIDE(BM_TableQuery_GroupByMonth_Cached);
VELORA_SIDE_BY_SIDE(BM_Awk_GroupByMonth);
VELORA_SIDE_BY_SIDE(BM_Sqlite3ImportedDatabase);
VELORA_SIDE_BY_SIDE(BM_Sqlite3ImportAndQuery);
VELORA_SIDE_BY_SIDE(BM_TableQuery_Filter);
VELORA_SIDE_BY_SIDE(BM_TableQuery_Filter_Cached);
VELORA_SIDE_BY_SIDE(BM_Awk_Filter);
VELORA_SIDE_BY_SIDE(BM_TableQuery_SortByAmount);
VELORA_SIDE_BY_SIDE(BM_TableQuery_SortByAmount_Cached);
VELORA_SIDE_BY_SIDE(BM_GnuSort_ByAmount);
BENCHMARK(BM_GroupByMonth_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

BENCHMARK_MAIN();
