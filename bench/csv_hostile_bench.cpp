// Memory of csv_read and table_query on CSV files made of separators, beside an ordinary file of the
// same size: about 48 MB of ";" on one line, about 48 MB of one-letter rows, and 50 MB of ordinary
// statement rows. Each call runs in a child process forked from this one; "growth_mb" is how far the
// child's peak resident memory rose above what it started with (the goal: at most 256 MB for every
// file), "ms" the call's time. Through velora-tool (as a user's call runs it), "tool_peak_mb" is the
// runner's own peak, from the start of the process. "refused" is 1 when the answer was a sentence.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_testing/bench_peer.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace xt = velora_tools::xlsx_tools;
using json = nlohmann::json;

constexpr double kGoalMb = 256;

struct Files {
  fs::path dir, separators, letters, ordinary;
  Files() {
    dir = fs::temp_directory_path() / ("velora-csv-hostile-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    separators = dir / "separators.csv";
    letters = dir / "letters.csv";
    ordinary = dir / "ordinary.csv";
    const std::string block(1 << 20, ';');
    {
      std::ofstream out(separators, std::ios::binary);
      for (int i = 0; i < 46; ++i) out << block;
      out << "\n";
    }
    {
      std::string rows;
      for (int i = 0; i < (1 << 19); ++i) rows += "a\n";
      std::ofstream out(letters, std::ios::binary);
      for (int i = 0; i < 46; ++i) out << rows;
    }
    {
      std::ofstream out(ordinary, std::ios::binary);
      std::mt19937 rng(102);
      out << "Дата;Контрагент;Сумма;Назначение платежа\r\n";
      std::uint64_t written = 0;
      for (std::uint64_t r = 1; written < 50'000'000 - 200; ++r) {
        const std::string line = fmt::format("{:02}.09.2024;ООО «Ромашка-{}»;{},{:02};Оплата по счёту № {} от {:02}.08.2024\r\n",
                                             1 + rng() % 28, rng() % 1000, rng() % 1000000, rng() % 100, r, 1 + rng() % 28);
        out << line;
        written += line.size();
      }
    }
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

const fs::path& file_of(const benchmark::State& state) {
  switch (state.range(0)) {
    case 0: return files().separators;
    case 1: return files().letters;
    default: return files().ordinary;
  }
}

json call_of(const std::string& tool, const fs::path& file) {
  if (tool == "csv_read") return {{"path", file.string()}, {"limit", 200}};
  return {{"path", file.string()}, {"aggregate", {{{"column", 3}, {"fn", "sum"}}, {{"column", 1}, {"fn", "count"}}}}};
}

// The call in a child process: its peak growth (reported through a pipe) and its time.
void in_child(benchmark::State& state, const std::string& tool) {
  const fs::path& file = file_of(state);
  state.SetLabel(tool + " " + file.filename().string());
  double total_ms = 0, growth = 0, refused = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      velora_testing::PeakFromNow peak;
      const json args = call_of(tool, file);
      auto answer = tool == "csv_read" ? xt::csv_read(args) : xt::table_query(args);
      const double values[2] = {static_cast<double>(peak.rise_kib()) / 1024.0, answer ? 0.0 : 1.0};
      if (::write(fds[1], values, sizeof values) != static_cast<ssize_t>(sizeof values)) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    double values[2] = {0, 0};
    const bool got = ::read(fds[0], values, sizeof values) == static_cast<ssize_t>(sizeof values);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the call's process failed");
      return;
    }
    growth = std::max(growth, values[0]);
    refused = values[1];
  }
  state.counters["growth_mb"] = growth;
  state.counters["goal_mb"] = kGoalMb;
  state.counters["refused"] = refused;
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
  if (growth > kGoalMb) state.SkipWithError(fmt::format("grew by {:.0f} MB, past the goal of 256 MB", growth).c_str());
}

void BM_CsvRead(benchmark::State& state) { in_child(state, "csv_read"); }
void BM_TableQuery(benchmark::State& state) { in_child(state, "table_query"); }

#ifdef VELORA_TOOL
// The same call through velora-tool: the runner's peak resident memory from its start.
void BM_ThroughVeloraTool(benchmark::State& state, const char* tool) {
  const fs::path& file = file_of(state);
  state.SetLabel(std::string(tool) + " " + file.filename().string());
  const fs::path request = files().dir / "request.json";
  std::ofstream(request) << json{{"name", tool}, {"args", call_of(tool, file)}}.dump();
  const std::string command = fmt::format("{} - < {} > /dev/null", VELORA_TOOL, request.string());
  double peak_mb = 0;
  for (auto _ : state) {
    const double peak = velora_testing::bench::peer_peak_rss_mb(command);
    if (peak < 0) {
      state.SkipWithError("velora-tool failed");
      return;
    }
    peak_mb = std::max(peak_mb, peak);
  }
  state.counters["tool_peak_mb"] = peak_mb;
}
#endif

}  // namespace

// 0: ";" on one line, 1: one-letter rows, 2: ordinary rows.
BENCHMARK(BM_CsvRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TableQuery)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
#ifdef VELORA_TOOL
BENCHMARK_CAPTURE(BM_ThroughVeloraTool, csv_read, "csv_read")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThroughVeloraTool, table_query, "table_query")->Arg(0)->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

BENCHMARK_MAIN();
