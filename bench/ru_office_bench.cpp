// Speed of the exact calculator over a long expression and of the production calendar over a
// long span of years.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "velora_ru_office/ru_office.hpp"

namespace {

std::string long_expression(int terms) {
  std::string s;
  s.reserve(size_t(terms) * 12);
  for (int i = 0; i < terms; ++i) {
    if (i > 0) s += (i % 4 == 1) ? " + " : (i % 4 == 2) ? " × " : (i % 4 == 3) ? " − " : " ÷ ";
    s += std::to_string(1 + i % 997) + ",5";
  }
  return s;
}

void BM_CalcTenThousandTerms(benchmark::State& state) {
  const nlohmann::json args{{"expression", long_expression(10000)}};
  for (auto _ : state) {
    auto r = velora_ru_office::calc(args);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("10,000 terms");
}
BENCHMARK(BM_CalcTenThousandTerms)->Unit(benchmark::kMicrosecond);

// A single count is limited to ten years, so fifty years are five consecutive counts.
void BM_BusinessDaysFiftyYears(benchmark::State& state) {
  std::vector<nlohmann::json> calls;
  for (int y = 2000; y < 2050; y += 10)
    calls.push_back({{"from", std::to_string(y) + "-01-01"}, {"to", std::to_string(y + 9) + "-12-31"}});
  for (auto _ : state) {
    long long working = 0;
    for (const auto& args : calls) {
      auto r = velora_ru_office::business_days(args);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
      working += (*r)["working_days"].get<long long>();
    }
    benchmark::DoNotOptimize(working);
  }
  state.SetLabel("2000-01-01 .. 2049-12-31");
}
BENCHMARK(BM_BusinessDaysFiftyYears)->Unit(benchmark::kMicrosecond);

void BM_AddWorkingDaysMaximum(benchmark::State& state) {
  const nlohmann::json args{{"from", "2025-01-01"}, {"add_days", 3660}};
  for (auto _ : state) benchmark::DoNotOptimize(velora_ru_office::business_days(args));
}
BENCHMARK(BM_AddWorkingDaysMaximum)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
