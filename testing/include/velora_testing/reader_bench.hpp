#pragma once
// A reader's call as the program answers it, side by side with the same call in this process:
// through a reader worker (reader_worker::dispatch, the road of the program's router) and straight
// through the dispatcher, alternately, each answer written out as execute_tool writes it. Both are
// warm: the worker is started and each side has answered the call once before the timing, as in a
// long-lived program. Counters: the medians in ms, their ratio (worker / in process), and the
// worker's peak address space and resident memory after the last call, in MiB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "velora_testing/bench_peer.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/reader_worker.hpp"

namespace velora_testing::bench {

inline void in_process_against_worker(benchmark::State& state, const velora_tools::dispatch::ToolRequest& request) {
  namespace rw = velora_tools::reader_worker;
  using Clock = std::chrono::steady_clock;
  std::string mine, theirs;
  const auto in_process = [&] {
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    if (!answer || !*answer) return false;
    theirs = (*answer)->dump();
    return (*answer)->ok;
  };
  const auto worker = [&] {
    auto answer = rw::dispatch(request, nullptr);
    if (!answer || !*answer) return false;
    mine = (*answer)->dump();
    return (*answer)->ok;
  };
  if (!in_process() || !worker()) {
    state.SkipWithError(("the call failed: " + theirs.substr(0, 300) + " / " + mine.substr(0, 300)).c_str());
    return;
  }
  if (mine != theirs) {
    state.SkipWithError("the worker's answer differs from the one in process");
    return;
  }
  std::vector<double> t_in, t_worker;
  const auto ms = [](auto&& work) {
    const auto start = Clock::now();
    const bool ok = work();
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0;
  };
  for (auto _ : state) {
    t_in.push_back(ms(in_process));
    t_worker.push_back(ms(worker));
    if (t_in.back() < 0 || t_worker.back() < 0) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  const auto peak = rw::test_hooks::last_peak();
  state.counters["in_process_ms"] = median(t_in);
  state.counters["worker_ms"] = median(t_worker);
  state.counters["ratio"] = median(t_worker) / std::max(median(t_in), 1e-9);
  state.counters["worker_peak_mb"] = static_cast<double>(peak.address_space) / (1024.0 * 1024.0);
  state.counters["worker_resident_mb"] = static_cast<double>(peak.resident) / (1024.0 * 1024.0);
}

}  // namespace velora_testing::bench
