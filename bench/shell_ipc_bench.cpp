// The window shell, measured on the real program under Xvfb (driven through WebKitWebDriver):
// - IPC round trip page -> native -> page for a trivial synchronous command, p50/p99 over 10,000
//   sequential calls, timed inside the page;
// - cold start: from asking WebDriver to launch the program to the main page's first paint;
// - execute_tool of `calc` through the page's IPC, side by side with the no-op round trip and `calc`
//   dispatched in process (target: at most 1.3x their sum at p50 and p99), and tool calls started
//   and cancelled: cancel_tool to the call's answer (target: p99 at most 5x the no-op's p99).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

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

// The page side of a measured run: `calls` sequential pairs of a no-op command and an
// execute_tool of calc, interleaved so both see the same program state.
const char* kToolScript = R"JS(
  const done = arguments[arguments.length - 1];
  const N = arguments[0];
  const ipc = window.__VELORA_IPC__;
  const waiters = new Map();
  const previous = ipc.resolve;
  ipc.resolve = function (id, ok, value) {
    const w = waiters.get(id);
    if (w) { waiters.delete(id); w(ok, value); return; }
    return previous.call(this, id, ok, value);
  };
  const post = (m) => window.webkit.messageHandlers.velora.postMessage(m);
  const call = (id, cmd, args) => new Promise((res) => {
    const t0 = performance.now();
    waiters.set(id, (ok, value) => res({ok: ok, value: value, ms: performance.now() - t0}));
    post({id: id, cmd: cmd, args: args});
  });
  const pct = (a, q) => { a.sort((x, y) => x - y); return a[Math.floor(a.length * q)]; };
  (async () => {
    const noop = [], tool = [], async_noop = [];
    let failures = 0;
    for (let i = 0; i < N; i++) {
      const a = await call(4e9 + 3 * i, "system_locale", {});
      const b = await call(4e9 + 3 * i + 1, "execute_tool",
                           {request: {name: "calc", args: {expression: "12345.67*3-0.5"}}});
      // For reference: an asynchronous command that does nothing, with the same hops as execute_tool.
      const c = await call(4e9 + 3 * i + 2, "backend_info", {});
      if (!a.ok || !b.ok || !b.value.ok || !c.ok) failures++;
      noop.push(a.ms); tool.push(b.ms); async_noop.push(c.ms);
    }
    ipc.resolve = previous;
    done({noop_p50: pct(noop.slice(), 0.5), noop_p99: pct(noop.slice(), 0.99),
          tool_p50: pct(tool.slice(), 0.5), tool_p99: pct(tool.slice(), 0.99),
          async_p50: pct(async_noop.slice(), 0.5), async_p99: pct(async_noop.slice(), 0.99),
          noop_mean: noop.reduce((x, y) => x + y, 0) / N, tool_mean: tool.reduce((x, y) => x + y, 0) / N,
          async_mean: async_noop.reduce((x, y) => x + y, 0) / N, failures: failures});
  })();
)JS";

// `calls` tool calls of a long command, each cancelled as soon as it was sent: from cancel_tool
// to the call's answer.
const char* kCancelScript = R"JS(
  const done = arguments[arguments.length - 1];
  const N = arguments[0];
  const ipc = window.__VELORA_IPC__;
  const waiters = new Map();
  const previous = ipc.resolve;
  ipc.resolve = function (id, ok, value) {
    const w = waiters.get(id);
    if (w) { waiters.delete(id); w(ok, value); return; }
    if (id >= 5e9) return;
    return previous.call(this, id, ok, value);
  };
  const post = (m) => window.webkit.messageHandlers.velora.postMessage(m);
  (async () => {
    const times = [];
    let failures = 0;
    for (let i = 0; i < N; i++) {
      const callId = "bench-cancel-" + i;
      let t0 = 0;
      const answered = new Promise((res) => waiters.set(5e9 + 2 * i, (ok, value) => res({ok, value, ms: performance.now() - t0})));
      post({id: 5e9 + 2 * i, cmd: "execute_tool",
            args: {request: {name: "run_command", args: {command: "sleep 30"}, call_id: callId}}});
      t0 = performance.now();
      post({id: 5e9 + 2 * i + 1, cmd: "cancel_tool", args: {callId: callId}});
      const a = await answered;
      if (!a.ok || a.value.ok) failures++;
      times.push(a.ms);
    }
    ipc.resolve = previous;
    times.sort((x, y) => x - y);
    done({p50: times[Math.floor(N * 0.5)], p99: times[Math.floor(N * 0.99)], failures: failures});
  })();
)JS";

void BM_ExecuteToolCalc(benchmark::State& state) {
  Program program;
  if (!program.error.empty()) {
    state.SkipWithError(program.error.c_str());
    return;
  }
  const int calls = 5000;
  // Both page runs take longer than WebDriver's default script limit of 30 s.
  program.driver.webdriver("POST", "/timeouts", {{"script", 600000}});
  for (auto _ : state) {
    auto page = program.driver.webdriver("POST", "/execute/async", {{"script", kToolScript}, {"args", {calls}}});
    if (!page.is_object() || !page.contains("tool_p50")) {
      state.SkipWithError(("no result: " + page.dump()).c_str());
      return;
    }
    // The same tool dispatched in this process, with no IPC around it.
    std::vector<double> local;
    nlohmann::json args = {{"expression", "12345.67*3-0.5"}};
    for (int i = 0; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = velora_tools::dispatch::dispatch("calc", args, nullptr);
      benchmark::DoNotOptimize(r);
      local.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(local.begin(), local.end());
    double calc_p50 = local[calls / 2], calc_p99 = local[calls * 99 / 100];

    auto cancel = program.driver.webdriver("POST", "/execute/async", {{"script", kCancelScript}, {"args", {500}}});
    if (!cancel.is_object() || !cancel.contains("p99")) {
      state.SkipWithError(("no cancel result: " + cancel.dump()).c_str());
      return;
    }
    double noop_p50 = page["noop_p50"], noop_p99 = page["noop_p99"];
    double tool_p50 = page["tool_p50"], tool_p99 = page["tool_p99"];
    state.SetIterationTime(tool_p50 / 1000.0);
    state.counters["noop_p50_ms"] = noop_p50;
    state.counters["noop_p99_ms"] = noop_p99;
    state.counters["calc_in_process_p50_ms"] = calc_p50;
    state.counters["calc_in_process_p99_ms"] = calc_p99;
    state.counters["async_noop_p50_ms"] = page["async_p50"].get<double>();
    state.counters["async_noop_p99_ms"] = page["async_p99"].get<double>();
    state.counters["noop_mean_ms"] = page["noop_mean"].get<double>();
    state.counters["async_noop_mean_ms"] = page["async_mean"].get<double>();
    state.counters["execute_tool_mean_ms"] = page["tool_mean"].get<double>();
    state.counters["execute_tool_p50_ms"] = tool_p50;
    state.counters["execute_tool_p99_ms"] = tool_p99;
    state.counters["ratio_p50"] = tool_p50 / (noop_p50 + calc_p50);  // target <= 1.3
    state.counters["ratio_p99"] = tool_p99 / (noop_p99 + calc_p99);  // target <= 1.3
    state.counters["cancel_to_answer_p50_ms"] = cancel["p50"].get<double>();
    state.counters["cancel_to_answer_p99_ms"] = cancel["p99"].get<double>();
    state.counters["cancel_ratio_p99"] = cancel["p99"].get<double>() / noop_p99;  // target <= 5
    state.counters["failures"] = page["failures"].get<double>() + cancel["failures"].get<double>();
  }
}
BENCHMARK(BM_ExecuteToolCalc)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
