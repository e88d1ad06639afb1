// Without a clang that can build the tools (clang 16 or later), libFuzzer's runtime still drives a g++
// build. The harnesses are not instrumented, so the features are a hash of the input's length bucket and
// leading bytes, which keeps a varied corpus of mutants: blind mutation, no coverage guidance. Each
// harness is compiled with LLVMFuzzerTestOneInput renamed to velora_harness_one_input.
#include <cstddef>
#include <cstdint>
#include <cstring>
extern "C" int velora_harness_one_input(const std::uint8_t*, std::size_t);
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t*, std::uint8_t*);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t*, const std::uintptr_t*);
static std::uint8_t counters[4096];
static std::uintptr_t pcs[4096 * 2];
__attribute__((constructor)) static void init() {
  for (int i = 0; i < 4096; ++i) { pcs[2 * i] = 0x1000 + i; pcs[2 * i + 1] = 0; }
  __sanitizer_cov_8bit_counters_init(counters, counters + 4096);
  __sanitizer_cov_pcs_init(pcs, pcs + 4096 * 2);
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(n / 16);
  for (std::size_t i = 0; i < n && i < 6; ++i) h = (h ^ d[i]) * 16777619u;
  counters[h % 4096]++;
  return velora_harness_one_input(d, n);
}
