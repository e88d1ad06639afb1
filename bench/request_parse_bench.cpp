// Request reading of 300,000 small objects: the request reader (depth and duplicate-key checks on the
// way) against the plain JSON reader on the same text. The two should stay within 2x of each other.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace {

std::string many_objects() {
  std::string text = "{\"name\":\"calc\",\"args\":{\"rows\":[";
  for (int i = 0; i < 300000; ++i) text += i ? ",{\"a\":1}" : "{\"a\":1}";
  return text + "]}}";
}

void BM_RequestParse(benchmark::State& state) {
  const std::string text = many_objects();
  for (auto _ : state) benchmark::DoNotOptimize(velora_tools::dispatch::ToolRequest::parse(text));
}

void BM_PlainJsonParse(benchmark::State& state) {
  const std::string text = many_objects();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

}  // namespace

BENCHMARK(BM_RequestParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
