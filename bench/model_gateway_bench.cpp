// What one model gateway call costs on top of the HTTP request it makes: the command (request
// reader, cancel registration and its race, token lookup, body building, reply normalisation)
// against the same POST made directly with the HTTP client, both to the fake backend on loopback.
// Compare BM_GatewayCall with BM_DirectRequest; the difference is the overhead per model step.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>

#include "fake_backend/fake_backend.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/http_client.hpp"
#include "velora_lib/model.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

using Json = nlohmann::json;
namespace backend = velora_lib::backend;

struct Setup {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  std::mutex mutex;
  std::map<std::string, std::string> keychain;
  std::shared_ptr<backend::BackendState> state;
  velora_tools::cancel::CancelState cancel;
  Json request;

  Setup() {
    backend::CredentialStore store;
    store.read = [this](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex);
      auto it = keychain.find(key);
      return it == keychain.end() ? std::optional<std::string>{} : std::optional<std::string>(it->second);
    };
    store.write = [this](const std::string& key, const std::string& value) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      keychain[key] = value;
      return {};
    };
    store.remove = [this](const std::string& key) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      keychain.erase(key);
      return {};
    };
    const std::string key = "VELORA-bench/refresh-token";
    keychain[key] = fake.issue_refresh_token("bench@example.org");
    state = backend::BackendState::with_settings("bench-device", "1.0.0", fake.base_url(), key, store);
    request = {{"task_id", "task-bench"},
               {"model", "auto:plus"},
               {"messages", Json::array({{{"role", "system"}, {"content", std::string(2000, 'x')}},
                                         {{"role", "user"}, {"content", "Посчитай НДС с 1000 рублей"}}})},
               {"tools", Json::array({{{"type", "function"},
                                       {"function", {{"name", "read_file"}, {"parameters", {{"type", "object"}}}}}}})},
               {"max_tokens", 4096}};
    // Sign in once so both sides measure only the model call.
    (void)state->ensure_token();
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_DirectRequest(benchmark::State& bench) {
  auto& s = setup();
  backend::HttpClient client;
  Json body = s.request;
  body["call_id"] = "direct";
  body["stream"] = false;
  backend::HttpRequest http;
  http.method = "POST";
  http.url = s.state->url("/v1/chat/completions");
  http.headers = s.state->base_headers();
  http.headers.emplace_back("Authorization", "Bearer " + s.state->access_token().value_or(""));
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = body.dump();
  for (auto _ : bench) {
    auto sent = client.send(http);
    if (!sent || sent->status != 200) {
      bench.SkipWithError("direct request failed");
      break;
    }
    benchmark::DoNotOptimize(Json::parse(sent->body));
  }
}
BENCHMARK(BM_DirectRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayCall(benchmark::State& bench) {
  auto& s = setup();
  std::atomic<long> counter{0};
  for (auto _ : bench) {
    Json request = s.request;
    request["call_id"] = "bench-" + std::to_string(counter++);
    auto r = velora_lib::model::commands::gateway_chat_completion(s.state, s.cancel, Json{{"request", request}});
    if (!r) {
      bench.SkipWithError("gateway call failed");
      break;
    }
    benchmark::DoNotOptimize(r->dump());
  }
}
BENCHMARK(BM_GatewayCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
