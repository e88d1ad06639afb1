#pragma once
// Helpers for benchmarks that time a command-line peer beside our own tool in the same run.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

namespace velora_testing::bench {

// Wall time of one run of `command` through the shell, or -1 when it fails.
inline double run_seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The body of a peer's own benchmark: the command once per iteration.
inline void peer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("peer failed: " + command).c_str());
      break;
    }
  }
}

// A benchmark program's main: runs what was asked, then removes the inputs built under `scratch`.
inline int run_and_clean(int argc, char** argv, const std::filesystem::path& scratch) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}

}  // namespace velora_testing::bench
