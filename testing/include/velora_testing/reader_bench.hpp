#pragma once
// A reader's call as the program answers it, side by side with the same call in this process (the
// answers must be the same, refusals included):
// through a reader worker (reader_worker::dispatch, the road of the program's router) and straight
// through the dispatcher, alternately, each answer written out as execute_tool writes it. Both are
// warm: the worker is started and each side has answered the call once before the timing, as in a
// long-lived program. Counters: the medians in ms, their ratio (worker / in process), the medians of
// the processor time the call took in each process, and the worker's peak address space and
// resident memory after the last call, in MiB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
  // The answer as execute_tool writes it, or the text it is rejected with.
  const auto text_of = [](const auto& answer) {
    if (!answer) return std::string("(no answer)");
    return *answer ? (*answer)->dump() : "rejected: " + answer->error();
  };
  const auto in_process = [&] {
    theirs = text_of(velora_tools::dispatch::dispatch(request.name, request.args, nullptr));
    return true;
  };
  const auto worker = [&] {
    mine = text_of(rw::dispatch(request, nullptr));
    return true;
  };
  in_process();
  worker();
  if (mine != theirs) {
    state.SkipWithError(("the worker's answer differs from the one in process: " + mine.substr(0, 200)).c_str());
    return;
  }
  std::vector<double> t_in, t_worker, cpu_in, cpu_worker;
  // The processor time of this thread, in ms.
  const auto cpu_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const auto ms = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    const double before = cpu_ms();
    t_in.push_back(ms(in_process));
    cpu_in.push_back(cpu_ms() - before);
    t_worker.push_back(ms(worker));
    cpu_worker.push_back(std::chrono::duration<double, std::milli>(rw::test_hooks::last_call().cpu).count());
  }
  const auto peak = rw::test_hooks::last_call();
  state.counters["in_process_ms"] = median(t_in);
  state.counters["worker_ms"] = median(t_worker);
  state.counters["ratio"] = median(t_worker) / std::max(median(t_in), 1e-9);
  // The processor time of the call itself, in this process and in the worker: the same work.
  state.counters["in_process_cpu_ms"] = median(cpu_in);
  state.counters["worker_cpu_ms"] = median(cpu_worker);
  state.counters["worker_peak_mb"] = static_cast<double>(peak.address_space) / (1024.0 * 1024.0);
  state.counters["worker_resident_mb"] = static_cast<double>(peak.resident) / (1024.0 * 1024.0);
}

}  // namespace velora_testing::bench
