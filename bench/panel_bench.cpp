// The floating panel's costs, side by side in one run: glides and settling against a window
// system that answers at once but sleeps for real (position requests and wall time), and, on the
// test desktop (Xvfb, openbox, xcompmgr), 50 `panel_resize` calls from the page against 50 no-op
// IPC round trips.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "../app/tests/panel/fake_windows.hpp"
#include "velora_lib/panel.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace panel = velora_lib::panel;

class RealTimeWindows : public velora_test::FakeWindows {
 public:
  void sleep_ms(double ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(ms * 1000)));
  }
  double now_ms() override {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
  }
};

void glide(benchmark::State& state) {
  RealTimeWindows ws;
  ws.build({panel::kPanelLabel, "panel.html", "", "", false});
  bool ease_out = state.range(0) == 220;
  for (auto _ : state) {
    ws.position_requests = 0;
    panel::glide(ws, panel::kPanelLabel, ease_out, 1, 584, 418, 1088, 840, double(state.range(0)));
  }
  state.counters["position_requests"] = ws.position_requests;
}
BENCHMARK(glide)->Arg(220)->Arg(340)->Unit(benchmark::kMillisecond)->UseRealTime();

void place_settled(benchmark::State& state) {
  RealTimeWindows ws;
  ws.build({panel::kPanelLabel, "panel.html", "", "", false});
  ws.wm_offset = static_cast<int>(state.range(0));  // 0: the frame holds; 3: the window manager moves it
  for (auto _ : state) panel::place_settled(ws, panel::kPanelLabel, 1, 1088, 840, 300, 96);
}
BENCHMARK(place_settled)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the real program ----

using velora_testing::shell_driver::Driver;
using velora_testing::shell_driver::json;

Driver* program() {
  static velora_testing::TempHome* home = new velora_testing::TempHome();
  static Driver* d = [] {
    auto* drv = new Driver();
    std::string why = drv->start_peers();
    if (why.empty()) why = drv->start_desktop(true);
    if (why.empty()) why = drv->start_session(VELORA_EXECUTABLE);
    if (!why.empty() || !drv->wait_page(std::chrono::seconds(30))) return static_cast<Driver*>(nullptr);
    drv->ipc({{"id", 2e9}, {"cmd", "panel_boot_done"}, {"args", json::object()}});
    drv->ipc({{"id", 2e9 + 1}, {"cmd", "panel_show"}, {"args", json::object()}});
    return drv;
  }();
  (void)home;
  return d;
}

// 50 calls posted at once from the page, answered end to end.
void batch(benchmark::State& state, const std::string& cmd, bool resize) {
  Driver* d = program();
  if (!d) {
    state.SkipWithError("test desktop not available");
    return;
  }
  std::string js = R"JS(
    const done = arguments[arguments.length - 1];
    const T = window.__E2E__;
    const base = 3e9 + Math.floor(Math.random() * 1e6) * 100;
    for (let i = 0; i < 50; i++) {
      const args = )JS" + std::string(resize ? "{width: 300 + (i % 2) * 20, height: 96 + (i % 2) * 10}" : "{}") + R"JS(;
      window.webkit.messageHandlers.velora.postMessage({id: base + i, cmd: ")JS" + cmd + R"JS(", args});
    }
    const poll = setInterval(() => {
      let n = 0;
      for (let i = 0; i < 50; i++) if (T.answers[base + i]) n++;
      if (n === 50) { clearInterval(poll); done(n); }
    }, 1);
  )JS";
  for (auto _ : state) d->script(js, true);
}
void panel_resize_50(benchmark::State& state) { batch(state, "panel_resize", true); }
void noop_round_trip_50(benchmark::State& state) { batch(state, "plugin:app|version", false); }
BENCHMARK(noop_round_trip_50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(panel_resize_50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
