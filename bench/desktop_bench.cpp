// The desktop layer against the usual X11 command-line peers, side by side in one private session
// (Xvfb 1920×1080 with openbox):
// - a screenshot of the whole screen (grab, scale, PNG) against `import -window root png:-`;
// - typing 200 characters against `xdotool type` at the same pace (its default --delay 12 sleeps
//   6 ms a character, as key_type does; the computer-use action adds its fixed settle and change
//   check on top);
// - listing 50 windows against `xdotool search --onlyvisible .`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/computer.hpp"
#include "velora_platform/x11.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

namespace {

const std::string kProbe = VELORA_BINARY_DIR "/testing/x_probe/x-probe";

struct Desktop {
  velora_testing::TempHome home;
  velora_testing::XSession session{velora_testing::XSessionOptions{.screen = "1920x1080x24"}};
  std::vector<std::unique_ptr<velora_testing::Child>> windows;
  std::string text;

  Desktop() {
    for (int i = 0; i < 50; ++i) {
      auto geometry = std::to_string(120 + (i % 10) * 10) + "x100+" + std::to_string((i % 10) * 170) + "+" +
                      std::to_string((i / 10) * 180);
      windows.push_back(std::make_unique<velora_testing::Child>(
          std::vector<std::string>{kProbe, "--geometry", geometry, "--class", "Bench" + std::to_string(i)}, true));
      windows.back()->line();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // 200 characters, a third of them Cyrillic.
    for (int i = 0; i < 200; ++i) text += (i % 3 == 0) ? "Ж" : "a";
  }
};

Desktop& desktop() {
  static Desktop* d = new Desktop();
  return *d;
}

void BM_ImportRootPng(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto out = velora_testing::run_output({"import", "-window", "root", "png:-"});
    if (!out) state.SkipWithError("import failed");
  }
}
BENCHMARK(BM_ImportRootPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Screenshot(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto target = velora_lib::computer::capture_target(nlohmann::json::object());
    if (!target) {
      state.SkipWithError(target.error().c_str());
      break;
    }
    auto r = velora_lib::computer::render(target->capture, std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The grab alone, to tell capture time from encoding time.
void BM_CaptureOnly(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto target = velora_lib::computer::capture_target(nlohmann::json::object());
    if (!target) state.SkipWithError(target.error().c_str());
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_XdotoolType200(benchmark::State& state) {
  auto& d = desktop();
  for (auto _ : state) velora_testing::run_ok({"xdotool", "type", "--delay", "12", d.text});
}
BENCHMARK(BM_XdotoolType200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KeyType200(benchmark::State& state) {
  auto& d = desktop();
  for (auto _ : state) {
    auto r = velora_platform::x11::key_type(d.text);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_KeyType200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_XdotoolSearchVisible(benchmark::State& state) {
  desktop();
  for (auto _ : state) velora_testing::run_output({"xdotool", "search", "--onlyvisible", "."});
}
BENCHMARK(BM_XdotoolSearchVisible)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Windows50(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto list = velora_lib::computer::windows();
    if (!list || list->size() < 50) state.SkipWithError("fewer than 50 windows");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Windows50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
