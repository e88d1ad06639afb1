// table_query with a filter, a group by month and a sort over 200,000 CSV rows, side by side in
// one run with the same query in sqlite3 (its command-line shell): once over a database imported
// beforehand, once including the import of the same CSV file. Wall time: sqlite3 runs in a child
// process, so this process's CPU time would not count it.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "velora_tools/sheets/query.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 200'000;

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

void BM_TableQuery(benchmark::State& state) {
  const nlohmann::json args = {{"path", fixture().csv.string()},
                               {"where", {{{"column", "status"}, {"value", "оплачен"}}}},
                               {"group_by", {{{"column", "day"}, {"by", "month"}}}},
                               {"aggregate", {{{"column", "amount"}, {"fn", "sum"}}, {{"column", "amount"}, {"fn", "count"}}}},
                               {"order_by", {"day"}}};
  for (auto _ : state) {
    auto out = velora_tools::xlsx_tools::table_query(args);
    if (!out || (*out)["groups"] != 12) state.SkipWithError("table_query failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Sqlite3ImportedDatabase(benchmark::State& state) {
  const std::string command = fmt::format("sqlite3 {} < {}", fixture().db.string(), fixture().query_sql.string());
  for (auto _ : state) Fixture::run(command);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Sqlite3ImportAndQuery(benchmark::State& state) {
  const std::string command =
      fmt::format("cat {} {} | sqlite3 :memory:", fixture().import_sql.string(), fixture().query_sql.string());
  for (auto _ : state) Fixture::run(command);
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_TableQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3ImportedDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3ImportAndQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
