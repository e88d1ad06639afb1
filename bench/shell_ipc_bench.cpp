// The window shell, measured on the real program under Xvfb (driven through WebKitWebDriver):
// - IPC round trip page -> native -> page for a trivial synchronous command, p50/p99 over 10,000
//   sequential calls, timed inside the page;
// - cold start: from asking WebDriver to launch the program to the main page's first paint.

#include <benchmark/benchmark.h>

#include <memory>

#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_testing::shell_driver;

namespace {

struct Program {
  velora_testing::TempHome home;
  Driver driver;
  std::string error;
  Program() {
    error = driver.start(VELORA_EXECUTABLE);
    if (error.empty() && !driver.wait_page(60s)) error = "the main page did not load";
  }
};

void BM_IpcRoundTrip(benchmark::State& state) {
  Program program;
  if (!program.error.empty()) {
    state.SkipWithError(program.error.c_str());
    return;
  }
  const int calls = 10000;
  for (auto _ : state) {
    auto r = program.driver.script(R"JS(
      const done = arguments[arguments.length - 1];
      const ipc = window.__VELORA_IPC__;
      const waiters = new Map();
      const previous = ipc.resolve;
      ipc.resolve = function (id, ok, value) {
        const w = waiters.get(id);
        if (w) { waiters.delete(id); w(ok); return; }
        return previous.call(this, id, ok, value);
      };
      const N = )JS" + std::to_string(calls) + R"JS(;
      const times = new Array(N);
      let i = 0, failures = 0;
      const started = performance.now();
      function next() {
        if (i === N) {
          ipc.resolve = previous;
          times.sort((a, b) => a - b);
          done({p50: times[Math.floor(N * 0.5)], p99: times[Math.floor(N * 0.99)], total: performance.now() - started,
                failures: failures});
          return;
        }
        const id = 3e9 + i;
        const t0 = performance.now();
        waiters.set(id, (ok) => { if (!ok) failures++; times[i] = performance.now() - t0; i++; next(); });
        window.webkit.messageHandlers.velora.postMessage({id: id, cmd: "system_locale", args: {}});
      }
      next();
    )JS",
                                   true);
    if (!r.is_object() || !r.contains("p50")) {
      state.SkipWithError(("no result: " + r.dump()).c_str());
      return;
    }
    state.SetIterationTime(r["total"].get<double>() / 1000.0);
    state.counters["p50_ms"] = r["p50"].get<double>();
    state.counters["p99_ms"] = r["p99"].get<double>();
    state.counters["calls"] = calls;
    state.counters["failures"] = r["failures"].get<double>();
  }
}
BENCHMARK(BM_IpcRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ColdStartToFirstPaint(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    if (!program.error.empty()) {
      state.SkipWithError(program.error.c_str());
      return;
    }
    auto r = program.driver.script(R"JS(
      const paints = performance.getEntriesByType("paint");
      const first = paints.find(p => p.name === "first-contentful-paint") || paints[0];
      const nav = performance.getEntriesByType("navigation")[0];
      return {origin: performance.timeOrigin, paint: first ? first.startTime : null,
              loaded: nav ? nav.loadEventEnd : null, now: performance.now()};
    )JS");
    // Where the web view keeps no paint timing, the end of the page's load event stands in for it
    // (the page renders its first frame right after).
    bool painted = r["paint"].is_number();
    double at = painted ? r["paint"].get<double>() : r["loaded"].is_number() ? r["loaded"].get<double>() : r["now"].get<double>();
    double ms = r["origin"].get<double>() + at - program.driver.launched_at_ms();
    state.SetIterationTime(ms / 1000.0);
    state.counters["first_paint_ms"] = ms;
    state.counters["from_paint_entry"] = painted ? 1 : 0;
  }
}
BENCHMARK(BM_ColdStartToFirstPaint)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
