// velora-tool's start against a plain program: one `calc` call (answered by the tools library
// alone) through velora-tool and through velora-tool-app (the runner with the shell's modules that
// every call used to pay), each beside `/bin/true`, alternately so all three see the same load.
// Reports the medians of wall time and of the child's CPU time (user + system, from wait4), the
// ratios to /bin/true, and the full runner's start against the light one's (app_light_ratio: it
// loads its libraries at their first call, aim at most 3x). Then a conversion's start through
// velora-tool beside the light one's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
};

Run run(const char* program, const char* arg) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(program, program, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  r.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A fresh HOME for the runners, removed at the end.
struct BenchHome {
  benchmark::State& state;
  char path[32] = "/tmp/velora-tool-bench.XXXXXX";
  explicit BenchHome(benchmark::State& s) : state(s) {
    if (!::mkdtemp(path)) state.SkipWithError("no temp folder");
    ::setenv("HOME", path, 1);
  }
  ~BenchHome() {
    const std::string rm = std::string("rm -rf ") + path;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("cannot remove the temp folder");
  }
};

void BM_CalcStart(benchmark::State& state) {
#ifndef VELORA_TOOL
  // A build without the shell has no velora-tool.
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  BenchHome bench_home(state);
  const char* request = R"({"name":"calc","args":{"expression":"2+2"}})";
  std::vector<double> ours_wall, ours_cpu, app_wall, app_cpu, true_wall, true_cpu;
  for (auto _ : state) {
    auto t = run("/bin/true", request);
    auto o = run(VELORA_TOOL, request);
    auto a = run(VELORA_TOOL_APP, request);
    true_wall.push_back(t.wall_ms), true_cpu.push_back(t.cpu_ms);
    ours_wall.push_back(o.wall_ms), ours_cpu.push_back(o.cpu_ms);
    app_wall.push_back(a.wall_ms), app_cpu.push_back(a.cpu_ms);
  }
  state.counters["tool_ms"] = median(ours_wall);
  state.counters["app_ms"] = median(app_wall);
  state.counters["true_ms"] = median(true_wall);
  state.counters["tool_cpu_ms"] = median(ours_cpu);
  state.counters["app_cpu_ms"] = median(app_cpu);
  state.counters["true_cpu_ms"] = median(true_cpu);
  state.counters["ratio"] = median(ours_wall) / std::max(median(true_wall), 1e-3);
  state.counters["app_ratio"] = median(app_wall) / std::max(median(true_wall), 1e-3);
  state.counters["app_light_ratio"] = median(app_wall) / std::max(median(ours_wall), 1e-3);
#endif
}
BENCHMARK(BM_CalcStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// A conversion's start: convert_file of a file that is not there (answered before any engine
// runs) through velora-tool, which routes it itself, and the same call given to
// velora-tool-app, each beside `calc` through velora-tool (the light runner), alternately. The
// ratios to the light runner are the numbers to watch (aim: at most 3x).
void BM_ConversionStart(benchmark::State& state) {
#ifndef VELORA_TOOL
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  BenchHome bench_home(state);
  const char* home = bench_home.path;
  const char* calc = R"({"name":"calc","args":{"expression":"2+2"}})";
  const std::string convert =
      std::string(R"({"name":"convert_file","args":{"format":"pdf","path":")") + home + R"(/absent.png"}})";
  std::vector<double> light, converter, app;
  for (auto _ : state) {
    light.push_back(run(VELORA_TOOL, calc).wall_ms);
    converter.push_back(run(VELORA_TOOL, convert.c_str()).wall_ms);
    app.push_back(run(VELORA_TOOL_APP, convert.c_str()).wall_ms);
  }
  state.counters["light_ms"] = median(light);
  state.counters["convert_ms"] = median(converter);
  state.counters["app_ms"] = median(app);
  state.counters["convert_ratio"] = median(converter) / std::max(median(light), 1e-3);
  state.counters["app_ratio"] = median(app) / std::max(median(light), 1e-3);
#endif
}
BENCHMARK(BM_ConversionStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
