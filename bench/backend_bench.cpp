// Overhead of an authorised backend call (token check, headers, JSON decoding) against the loopback
// fake backend, next to a bare request through the same HTTP client; and 100 concurrent callers
// that start with a stale token and must share one refresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_backend/fake_backend.hpp"
#include "velora_lib/backend.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velora_lib::backend::BackendState;
using velora_lib::backend::CredentialStore;

struct MemoryStore {
  std::mutex mutex;
  std::optional<std::string> token;
  CredentialStore store() {
    CredentialStore s;
    s.read = [this](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex);
      return token;
    };
    s.write = [this](const std::string&, const std::string& v) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      token = v;
      return {};
    };
    s.remove = [this](const std::string&) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      token.reset();
      return {};
    };
    return s;
  }
};

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DirectRequest(benchmark::State& state) {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  velora_lib::backend::HttpClient client;
  velora_lib::backend::HttpRequest request;
  request.url = fake.base_url() + "/config";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = client.send(request);
    ms.push_back(since_ms(start));
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_DirectRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AuthorisedCall(benchmark::State& state) {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  MemoryStore keychain;
  auto client = BackendState::with_settings("bench", "1.6.7", fake.base_url(), "VELORA-bench/refresh-token",
                                            keychain.store());
  keychain.token = fake.issue_refresh_token("bench@example.org");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = client->call("GET", "/config", std::nullopt);
    ms.push_back(since_ms(start));
    if (!reply) state.SkipWithError("call failed");
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_AuthorisedCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shared by the threads of one run.
struct Shared {
  std::unique_ptr<velora_testing::TempHome> home;
  std::unique_ptr<velora_testing::FakeBackend> fake;
  MemoryStore keychain;
  std::shared_ptr<BackendState> client;
  std::mutex mutex;
  std::vector<double> ms;
  int done = 0;
};
Shared* g_shared = nullptr;

void BM_ConcurrentCallersShareOneRefresh(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = new Shared;
    g_shared->home = std::make_unique<velora_testing::TempHome>();
    g_shared->fake = std::make_unique<velora_testing::FakeBackend>(0, 256);
    g_shared->client = BackendState::with_settings("bench", "1.6.7", g_shared->fake->base_url(),
                                                   "VELORA-bench/refresh-token", g_shared->keychain.store());
    g_shared->keychain.token = g_shared->fake->issue_refresh_token("bench@example.org");
  }
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = g_shared->client->call("GET", "/me", std::nullopt);
    mine.push_back(since_ms(start));
    if (!reply) state.SkipWithError("call failed");
  }
  {
    std::lock_guard lock(g_shared->mutex);
    g_shared->ms.insert(g_shared->ms.end(), mine.begin(), mine.end());
    ++g_shared->done;
  }
  if (state.thread_index() == 0) {
    // The other threads have left the loop; wait for their samples.
    while (true) {
      {
        std::lock_guard lock(g_shared->mutex);
        if (g_shared->done == state.threads()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["refreshes"] = static_cast<double>(g_shared->fake->count("/auth/refresh"));
    report(state, g_shared->ms);
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_ConcurrentCallersShareOneRefresh)->Threads(100)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
