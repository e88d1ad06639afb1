// The phone relay socket against a real WebSocket peer that also stands in front of the fake
// backend (the relay lives at the backend's own address), with every duration scaled down.

#include <gtest/gtest.h>

#include <fstream>

#include "backend/backend_support.hpp"
#include "socket_server/socket_server.hpp"
#include "velora_lib/remote.hpp"
#include "voice/socket_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velora_lib::remote::RemoteSocketState;
using velora_testing::SocketServer;

constexpr auto kLimit = 15s;
const json kUp = {{"connected", true}};
const json kDown = {{"connected", false}};
const json kInbox = {{"reason", "inbox"}};
const json kRang = {{"reason", "connected"}};

// One home for the suite: the trace log keeps the folder it first wrote to.
velora_testing::TempHome& suite_home() {
  static auto* home = new velora_testing::TempHome;
  return *home;
}

struct Relay : ::testing::Test {
  velora_testing::TempHome& home = suite_home();
  velora_testing::FakeBackend fake;
  velora_test::MemoryCredentials keychain;
  velora_test::Recorder events;
  std::unique_ptr<SocketServer> server;
  std::shared_ptr<velora_lib::backend::BackendState> backend;

  void start_server(SocketServer::Options o = {}) {
    o.socket_paths = {"/remote/v1/ws"};
    o.forward_to = fake.base_url();
    server = std::make_unique<SocketServer>(o);
    backend = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", server->http_base() + "/",
                                                               velora_test::kKey, keychain.store());
  }
  void sign_in() { keychain.set(velora_test::kKey, fake.issue_refresh_token("user@example.org")); }
  std::shared_ptr<RemoteSocketState> state(velora_lib::remote::Timings t) {
    return std::make_shared<RemoteSocketState>(RemoteSocketState::Options{
        events.emit(), nullptr, [b = backend] { return b; }, [] { return std::string("ru"); }, t});
  }
  std::size_t count(const char* event, const json& payload) const { return events.count(event, payload); }
  bool wait(const std::function<bool()>& done) { return SocketServer::wait_for(done, kLimit); }
  ~Relay() override {
    if (server) server->close_all();
  }
};

TEST_F(Relay, ConnectsWithFourHeadersAndRingsOncePerTextFrame) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://signal", kRang) == 1; }));
  auto all = events.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, kUp);
  auto peer = server->peers().at(0);
  auto token = backend->access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(peer.header("authorization"), "Bearer " + *token);
  EXPECT_EQ(peer.header("x-device-id"), "dev-1");
  EXPECT_EQ(peer.header("x-app-version"), "1.6.7");
  EXPECT_EQ(peer.header("x-velora-locale"), "ru");

  server->send_text("");
  server->send_binary("\x00\x01");
  server->send_text("{\"inbox\":1}");
  server->send_binary("x");
  server->send_text("z");
  ASSERT_TRUE(wait([&] { return count("remote://signal", kInbox) == 3; }));
  // The binary frames rang nothing: the last text is the third ring, and nothing follows it.
  velora_test::socket_barrier();
  EXPECT_EQ(count("remote://signal", kInbox), 3u);

  // Stop while connected: one {"connected":false} at once, a second from the task after it closed.
  velora_lib::remote::remote_socket_stop(*relay);
  EXPECT_EQ(count("remote://socket", kDown), 1u);
  ASSERT_TRUE(wait([&] { return count("remote://socket", kDown) == 2; }));
  ASSERT_TRUE(wait([&] { return server->peers()[0].closed; }));
  EXPECT_EQ(server->peers().size(), 1u);
}

TEST_F(Relay, SignedOutEveryAttemptFailsAndTheWaitsDoubleUpToTheCap) {
  start_server();
  auto relay = state({.retry_first = 100ms, .retry_max = 400ms, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://socket", kDown) >= 6; }));
  velora_lib::remote::remote_socket_stop(*relay);
  auto downs = events.matching("remote://socket", kDown);
  // Waits of 100, 200, 400, 400, 400 ms between the attempts (never shorter).
  const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms, 400ms, 400ms};
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(downs[i + 1].at - downs[i].at, waits[i] - 5ms) << i;
  }
  EXPECT_TRUE(server->peers().empty());
  std::ifstream log(home.data_root() / "logs" / "native-trace.log");
  std::string line;
  int traced = 0;
  while (std::getline(log, line)) {
    if (line.find("-- remote: сокет не поднялся: Требуется вход в аккаунт") != std::string::npos) ++traced;
  }
  EXPECT_GE(traced, 6);
}

TEST_F(Relay, ReopensAtTheDeadlineWithoutWaiting) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 30s, .retry_max = 60s, .ping_seconds = 240, .reopen = 400ms});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://socket", kUp) == 3; }));
  velora_lib::remote::remote_socket_stop(*relay);
  auto peers = server->peers();
  ASSERT_GE(peers.size(), 3u);
  // No 30 s retry wait between a reopen and the next connection.
  EXPECT_LT(peers[2].opened - peers[0].opened, 10s);
  auto all = events.events();
  EXPECT_EQ(all[2].payload, kDown);
  EXPECT_EQ(all[3].payload, kUp);
  EXPECT_EQ(all[4].payload, kRang);
}

TEST_F(Relay, ALostConnectionIsRetriedAfterTheFirstWait) {
  start_server({.close_on_open = true});
  sign_in();
  auto relay = state({.retry_first = 300ms, .retry_max = 300ms, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  // The peer sees the second handshake a moment before the task reports it.
  ASSERT_TRUE(wait([&] { return count("remote://socket", kUp) >= 2; }));
  velora_lib::remote::remote_socket_stop(*relay);
  auto peers = server->peers();
  ASSERT_GE(peers.size(), 2u);
  EXPECT_GE(peers[1].opened - peers[0].opened, 300ms);
}

TEST_F(Relay, ASecondStartLeavesOneTaskConnected) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return server->open_count() == 1; }));
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return server->peers().size() == 2 && server->peers()[0].closed; }));
  velora_test::socket_barrier();
  EXPECT_EQ(server->open_count(), 1u);
  velora_lib::remote::remote_socket_stop(*relay);
}

TEST(RelayAddress, FromTheBaseUrl) {
  struct Case {
    const char* base;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"https://api.example.org", "wss://api.example.org/remote/v1/ws"},
      {"https://api.example.org///", "wss://api.example.org/remote/v1/ws"},
      {"http://127.0.0.1:8787/api/", "ws://127.0.0.1:8787/api/remote/v1/ws"},
      {"https://", nullptr},
      {"HTTPS://api.example.org", nullptr},
      {"ftp://api.example.org", nullptr},
      {"api.example.org", nullptr},
  };
  for (const auto& c : cases) {
    auto r = velora_lib::backend::relay_address(c.base);
    if (c.address) {
      ASSERT_TRUE(r.has_value()) << c.base;
      EXPECT_EQ(*r, c.address);
    } else {
      ASSERT_FALSE(r.has_value()) << c.base;
      EXPECT_EQ(r.error().message, "Адрес бэкенда без схемы");
    }
  }
}

}  // namespace
