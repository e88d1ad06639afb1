// The pre-run check of a tool call with a 10-line workspace guard and 10 path arguments: every
// folder and path is resolved on the real file system anew for each call.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

namespace {

void BM_Precheck(benchmark::State& state) {
  velora_testing::TempHome home;
  namespace fs = std::filesystem;
  std::string guard;
  for (int i = 0; i < 10; ++i) {
    auto folder = home.path() / ("folder" + std::to_string(i)) / "sub";
    fs::create_directories(folder);
    guard += folder.string() + "\n";
  }
  velora_tools::dispatch::ToolRequest request;
  request.name = "batch_rename";
  request.workspace_guard = guard;
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) {
    paths.push_back((home.path() / ("folder" + std::to_string(9)) / "sub" / ("new" + std::to_string(i)) / "f.txt").string());
  }
  request.args = {{"path", (home.path() / "folder9" / "sub" / "a.txt").string()},
                  {"output", (home.path() / "folder9" / "sub" / "out" / "b.txt").string()},
                  {"paths", paths}};
  for (auto _ : state) {
    auto stop = velora_tools::dispatch::precheck(request, nullptr);
    if (stop) state.SkipWithError(stop->error->c_str());
    benchmark::DoNotOptimize(stop);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Precheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
