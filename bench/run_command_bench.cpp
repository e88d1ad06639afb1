// The command runner against the same shell started bare from this harness:
// - start overhead of one `run_command` of `true` against fork/exec/wait of `sh -c true`, also
//   alternately in one loop (the runner answers when the child exits, with no fixed sleep);
// - a command printing 200 MB: wall time against `sh -c '... > /dev/null'`, and the peak memory of
//   this process (the runner drains everything but keeps only a few MiB per stream).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/system.hpp"

namespace {

const char* kBig = "head -c 200000000 /dev/zero | tr '\\0' 'x'";

void bare_shell(const std::string& command) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_BareShellTrue(benchmark::State& state) {
  for (auto _ : state) bare_shell("true");
}
BENCHMARK(BM_BareShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommandTrue(benchmark::State& state) {
  velora_testing::TempHome home;
  for (auto _ : state) {
    auto r = velora_tools::system::run_command({{"command", "true"}});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two side by side, alternately, so both see the same machine load: medians of each and
// their ratio (ours / bare).
void BM_TrueSideBySide(benchmark::State& state) {
  velora_testing::TempHome home;
  std::vector<double> ours, bare;
  auto timed = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    bare.push_back(timed([] { bare_shell("true"); }));
    ours.push_back(timed([&] {
      auto r = velora_tools::system::run_command({{"command", "true"}});
      if (!r) state.SkipWithError(r.error().c_str());
    }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours);
  state.counters["bare_ms"] = median(bare);
  state.counters["ratio"] = median(bare) > 0 ? median(ours) / median(bare) : 0.0;
}
BENCHMARK(BM_TrueSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_Bare200MB(benchmark::State& state) {
  for (auto _ : state) bare_shell(std::string(kBig) + " > /dev/null");
}
BENCHMARK(BM_Bare200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same output through a pipe into a reader that discards it: the floor for any runner that
// must read the output at all.
void BM_BarePiped200MB(benchmark::State& state) {
  for (auto _ : state) bare_shell(std::string(kBig) + " | cat > /dev/null");
}
BENCHMARK(BM_BarePiped200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RunCommand200MB(benchmark::State& state) {
  velora_testing::TempHome home;
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto r = velora_tools::system::run_command({{"command", kBig}});
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_RunCommand200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
