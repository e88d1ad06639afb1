// Mail connections in one run, side by side:
//  - 20 probes of one account through the session engine (one login, the session reused), next to
//    20 fresh connects and logins, next to Python's imaplib doing 20 LIST commands after one login,
//    all against one private Dovecot; compare the three wall times;
//  - one load + upsert + save cycle of a 100-record registry, the work every noted outcome does
//    under the registry lock.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "velora_lib/integrations/connections.hpp"
#include "velora_testing/bench_peer.hpp"
#include "velora_testing/mail_peers.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace conn = velora_lib::integrations::connections;
namespace engine = velora_lib::integrations::mail::engine;
using namespace velora_testing::mail;

const std::filesystem::path& scratch() {
  static const auto dir = fresh_dir("velora-conn-bench-");
  return dir;
}

struct Peer {
  Dovecot server;
  TrustCa trust{server.ca()};
};
Peer& peer() {
  static Peer p;
  return p;
}

engine::Account account(const std::string& id) {
  return engine::Account{id, "custom", "user@example.test", "secret",
                         conn::CustomServer{"localhost", peer().server.port(), "localhost", 465}, true};
}

// One login and 19 reuses per iteration (the session is closed at the end of each).
void BM_Probe20_SessionReused(benchmark::State& state) {
  auto a = account("c_bench_reuse");
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      if (!engine::probe(a)) state.SkipWithError("probe failed");
    }
    engine::close(a.id);
  }
}
BENCHMARK(BM_Probe20_SessionReused)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Probe20_FreshLogins(benchmark::State& state) {
  auto a = account("c_bench_fresh");
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      if (!engine::probe(a)) state.SkipWithError("probe failed");
      engine::close(a.id);
    }
  }
}
BENCHMARK(BM_Probe20_FreshLogins)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List20_PythonImaplib(benchmark::State& state) {
  auto script = scratch() / "list.py";
  std::ofstream(script) << "import imaplib, ssl, sys\n"
                           "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                           "c = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]), ssl_context=ctx)\n"
                           "c.login('user@example.test', 'secret')\n"
                           "for _ in range(20):\n"
                           "    typ, data = c.list()\n"
                           "    assert typ == 'OK'\n"
                           "c.logout()\n";
  velora_testing::bench::peer(state, "/usr/bin/python3 " + script.string() + " " +
                                         std::to_string(peer().server.port()) + " " + peer().server.ca().string());
}
BENCHMARK(BM_List20_PythonImaplib)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistryCycle100(benchmark::State& state) {
  velora_testing::TempHome home;
  conn::Registry reg;
  for (int i = 0; i < 100; ++i) {
    reg.upsert(conn::ConnectionRecord{fmt::format("c_{:012x}", i), "custom", "mail", fmt::format("u{}@example.test", i),
                                      "Почта", "app_password", {"mail"}, 1, 0, std::nullopt, false,
                                      conn::CustomServer{"imap.example.test", 993, "smtp.example.test", 465}});
  }
  if (!conn::save(reg)) state.SkipWithError("save failed");
  int n = 0;
  for (auto _ : state) {
    auto r = conn::update([&](conn::Registry& loaded) -> std::expected<bool, std::string> {
      auto record = loaded.connections[static_cast<std::size_t>(n++ % 100)];
      record.last_ok_at = conn::now_ms();
      loaded.upsert(record);
      return true;
    });
    if (!r || r->connections.size() != 100) state.SkipWithError("cycle failed");
  }
}
BENCHMARK(BM_RegistryCycle100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)peer();  // Dovecot's start stays out of the timings
  return velora_testing::bench::run_and_clean(argc, argv, scratch());
}
