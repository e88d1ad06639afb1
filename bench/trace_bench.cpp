// Trace log throughput: lines per second written from 1 and 8 threads. Each line is its own
// open/append/close, so the figure is dominated by those system calls; afterwards the file is
// checked for torn lines (every line must start with a time and end where the next begins).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace {

velora_testing::TempHome& home() {
  static velora_testing::TempHome h;
  return h;
}

void BM_TraceLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    home();
    velora_tools::trace::test_hooks::reset();
  }
  const std::string text = "-- ipc: execute_tool read_file {path:\"/home/user/Документы/отчёт.xlsx\"}";
  for (auto _ : state) velora_tools::trace::line(text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLine)->Threads(1)->Threads(8)->UseRealTime();

// Not a timing: verifies that the lines written above never interleaved.
void BM_TraceLinesIntact(benchmark::State& state) {
  auto log = home().data_root() / "logs" / "native-trace.log";
  std::size_t lines = 0, torn = 0;
  for (auto _ : state) {
    std::ifstream in(log);
    const std::regex shape(R"(^\d{2}:\d{2}:\d{2}\.\d{3} pid=\d+ \[[^\]]+\] -- ipc: execute_tool .*\})");
    lines = torn = 0;
    for (std::string l; std::getline(in, l);) {
      ++lines;
      if (!std::regex_match(l, shape)) ++torn;
    }
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["torn"] = static_cast<double>(torn);
  if (torn) state.SkipWithError("interleaved trace lines");
}
BENCHMARK(BM_TraceLinesIntact)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
