// The phone relay socket against a real WebSocket peer that also stands in front of the fake
// backend (the relay lives at the backend's own address), with every duration scaled down.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

TEST_F(Relay, ConnectsWithFourHeadersAndRingsForTextFramesOnly) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h, .ring_spacing = 2s});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://signal", kRang) == 1; }));
  auto all = events.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, kUp);
  // The server takes the connection in once its answer to the handshake is out, so the task can
  // report it first; frames sent before then would reach nobody.
  ASSERT_TRUE(wait([&] { return server->open_count() == 1; }));
  auto peer = server->peers().at(0);
  auto token = backend->access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(peer.header("authorization"), "Bearer " + *token);
  EXPECT_EQ(peer.header("x-device-id"), "dev-1");
  EXPECT_EQ(peer.header("x-app-version"), "1.6.7");
  EXPECT_EQ(peer.header("x-velora-locale"), "ru");

  // Binary frames ring nothing.
  server->send_binary("\x00\x01");
  server->send_binary("x");
  velora_test::socket_barrier();
  EXPECT_EQ(count("remote://signal", kInbox), 0u);
  // Text frames of any content ring: the first at once, and the others close behind it together
  // with it (not yet taken) or once its spacing is over, never one ring each.
  server->send_text("");
  server->send_text("{\"inbox\":1}");
  server->send_text("z");
  ASSERT_TRUE(wait([&] {
    const auto rings = events.matching("remote://signal", kInbox);
    return !rings.empty() && std::chrono::steady_clock::now() - rings.back().at > 2500ms;
  }));
  EXPECT_GE(count("remote://signal", kInbox), 1u);
  EXPECT_LE(count("remote://signal", kInbox), 2u);

  // Stop while connected: one {"connected":false} at once, a second from the task after it closed
  // (on a busy machine the task may have closed before this looks).
  velora_lib::remote::remote_socket_stop(*relay);
  EXPECT_GE(count("remote://socket", kDown), 1u);
  ASSERT_TRUE(wait([&] { return count("remote://socket", kDown) == 2; }));
  ASSERT_TRUE(wait([&] { return server->peer(0).closed; }));
  EXPECT_EQ(server->peers().size(), 1u);
}

// A relay ringing without pause: the rings reach the pages at most once per spacing, the last
// doorbell still rings, and nothing piles up in between.
TEST_F(Relay, AFloodOfDoorbellsRingsAtMostOncePerSpacing) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h, .ring_spacing = 100ms});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://signal", kRang) == 1; }));
  for (int i = 0; i < 20000; ++i) server->send_text("ring");
  ASSERT_TRUE(wait([&] {
    const auto rings = events.matching("remote://signal", kInbox);
    return !rings.empty() && std::chrono::steady_clock::now() - rings.back().at > 500ms;
  }));
  const auto rings = events.matching("remote://signal", kInbox);
  for (std::size_t i = 1; i < rings.size(); ++i) EXPECT_GE(rings[i].at - rings[i - 1].at, 95ms) << i;
  EXPECT_LT(rings.size(), 1000u);
  velora_lib::remote::remote_socket_stop(*relay);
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
  // The server records a connection a moment after the task reports it.
  ASSERT_TRUE(wait([&] { return server->peers().size() >= 3; }));
  auto peers = server->peers();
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
  ASSERT_TRUE(wait([&] { return count("remote://socket", kUp) >= 2; }));
  velora_lib::remote::remote_socket_stop(*relay);
  // The server records a connection a moment after the task reports it.
  ASSERT_TRUE(wait([&] { return server->peers().size() >= 2; }));
  auto peers = server->peers();
  EXPECT_GE(peers[1].opened - peers[0].opened, 300ms);
}

TEST_F(Relay, ASecondStartLeavesOneTaskConnected) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return server->open_count() == 1; }));
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return server->peers().size() == 2 && server->peer(0).closed; }));
  velora_test::socket_barrier();
  EXPECT_EQ(server->open_count(), 1u);
  velora_lib::remote::remote_socket_stop(*relay);
}

// The TCP keep-alive settings of this process's client sockets to 127.0.0.1:port, one
// {keepalive, idle, interval, count} each.
std::vector<std::array<int, 4>> client_keepalives(int port) {
  std::vector<std::array<int, 4>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    std::array<int, 4> v{};
    const std::pair<int, int> options[] = {
        {SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT}};
    for (int i = 0; i < 4; ++i) {
      socklen_t size = sizeof v[i];
      ::getsockopt(fd, options[i].first, options[i].second, &v[i], &size);
    }
    out.push_back(v);
  }
  return out;
}

TEST_F(Relay, TheSocketNoticesAHalfOpenConnectionThroughTcpKeepAlive) {
  start_server();
  sign_in();
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://signal", kRang) == 1; }));
  // The backend client's own connections to the same address may be there too; one of the client
  // sockets is the relay's, with keep-alive probes after a minute of silence.
  auto sockets = client_keepalives(server->port());
  const std::array<int, 4> relay_socket = {1, 60, 15, 4};
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), relay_socket), sockets.end()) << sockets.size();
  velora_lib::remote::remote_socket_stop(*relay);
}

// A TCP relay in front of the socket peer that reads the frames the client sends on a WebSocket
// connection as they pass and notes when each ping went by (the peer's library answers pings
// without telling anyone). Every other connection is copied through untouched. With `hold`, an
// opening request for a socket goes no further and is never answered, as by a relay gone silent;
// `held` counts them, `released` those the client has closed.
class PingWatch {
 public:
  explicit PingWatch(int target_port, bool hold = false) : target_port_(target_port), hold_(hold) {
    listen_fd_ = velora_test::loopback_listener(16, port_);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~PingWatch() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::chrono::steady_clock::time_point> pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  int held() const { return held_; }
  int released() const { return released_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      threads_.emplace_back([this, client, server] { copy(client, server, true); });
      threads_.emplace_back([this, client, server] { copy(server, client, false); });
    }
  }
  void copy(int from, int to, bool from_client) {
    std::string seen;  // what the client sent, while it is still read
    bool frames = false, plain = !from_client;
    bool holding = false;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (holding) continue;
      if (!plain) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (!frames) {
          auto end = seen.find("\r\n\r\n");
          if (end != std::string::npos) {
            std::string head = seen.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            frames = head.find("upgrade: websocket") != std::string::npos;
            plain = !frames;
            seen.erase(0, end + 4);
          }
        }
        if (frames && hold_) {
          holding = true;
          ++held_;
          continue;
        }
        if (frames) read_frames(seen);
      }
      if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
    }
    if (holding) ++released_;
    else ::shutdown(to, SHUT_WR);
  }
  // Takes whole frames off the front of `data`, noting the pings.
  void read_frames(std::string& data) {
    for (;;) {
      if (data.size() < 2) return;
      auto b = reinterpret_cast<const unsigned char*>(data.data());
      std::size_t head = 2, length = b[1] & 0x7f;
      if (length == 126) {
        if (data.size() < 4) return;
        length = (std::size_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (length == 127) {
        if (data.size() < 10) return;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
        head = 10;
      }
      if (b[1] & 0x80) head += 4;  // the client's mask
      if (data.size() < head + length) return;
      if ((b[0] & 0x0f) == 0x9) {
        std::lock_guard lock(mutex_);
        pings_.push_back(std::chrono::steady_clock::now());
      }
      data.erase(0, head + length);
    }
  }

  int target_port_;
  bool hold_ = false;
  std::atomic<int> held_{0};
  std::atomic<int> released_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::chrono::steady_clock::time_point> pings_;
};

TEST_F(Relay, PingsGoOutAtTheInterval) {
  start_server();
  sign_in();
  PingWatch watch(server->port());
  backend = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", watch.base(), velora_test::kKey,
                                                             keychain.store());
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 1, .reopen = 1h});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return count("remote://signal", kRang) == 1; }));
  ASSERT_TRUE(wait([&] { return watch.pings().size() >= 3; }));
  velora_lib::remote::remote_socket_stop(*relay);
  auto pings = watch.pings();
  // Nothing but the interval sends them: none sooner than a second apart.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 900ms) << i;
  ASSERT_TRUE(wait([&] { return server->peer(0).closed; }));
}

// A relay that takes the opening request and never answers holds no attempt past the handshake's
// limit: the attempt fails, its connection is let go, and the task tries again after its wait.
TEST_F(Relay, ASilentRelayIsGivenUpAtTheLimitAndTriedAgain) {
  start_server();
  sign_in();
  PingWatch silent(server->port(), /*hold=*/true);
  backend = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", silent.base(), velora_test::kKey,
                                                             keychain.store());
  auto relay = state({.retry_first = 200ms, .retry_max = 200ms, .ping_seconds = 240, .reopen = 1h,
                      .handshake = 500ms});
  velora_lib::remote::remote_socket_start(relay);
  ASSERT_TRUE(wait([&] { return silent.held() >= 2 && silent.released() >= 1; })) << silent.held() << " " << silent.released() << " " << events.events().size();
  velora_lib::remote::remote_socket_stop(*relay);
  EXPECT_GE(count("remote://socket", kDown), 2u);
  EXPECT_EQ(count("remote://socket", kUp), 0u);
  std::ifstream log(home.data_root() / "logs" / "native-trace.log");
  std::string line;
  int traced = 0;
  while (std::getline(log, line)) {
    if (line.find("-- remote: сокет не поднялся: Нет связи с сокетом: the server did not open the socket within 1 s") !=
        std::string::npos) {
      ++traced;
    }
  }
  EXPECT_GE(traced, 1);
}

// A stop does not wait for a silent relay: the attempt in flight is let go at once, and a later
// start connects again.
TEST_F(Relay, AStopLetsGoOfAHandshakeInFlight) {
  start_server();
  sign_in();
  PingWatch silent(server->port(), /*hold=*/true);
  backend = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", silent.base(), velora_test::kKey,
                                                             keychain.store());
  auto relay = state({.retry_first = 10s, .retry_max = 10s, .ping_seconds = 240, .reopen = 1h, .handshake = 1h});
  for (int round = 1; round <= 2; ++round) {
    velora_lib::remote::remote_socket_start(relay);
    ASSERT_TRUE(wait([&] { return silent.held() == round; })) << round;
    velora_lib::remote::remote_socket_stop(*relay);
    ASSERT_TRUE(wait([&] { return silent.released() == round; })) << round;
  }
  EXPECT_EQ(count("remote://socket", kUp), 0u);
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

namespace {

// The hub's pairing links are the connection links the pairing screen draws as a QR code; only the
// messengers' links open on this computer.
TEST(PairingLinks, TheHubsLinksAreConnectionLinks) {
  velora_test::BackendHarness h;
  h.seed_refresh_token();
  for (const char* channel : {"app", "telegram", "max", "vk"}) {
    auto pairing = h.state->call("POST", "/remote/v1/pairings", json{{"channel", channel}, {"deviceName", "ПК"}});
    ASSERT_TRUE(pairing.has_value()) << channel;
    const std::string link = (*pairing)["link"].get<std::string>();
    EXPECT_TRUE(velora_lib::remote::remote_qr_svg(link).has_value()) << link;
    EXPECT_EQ(velora_lib::remote::is_connection_link(link, false), std::string(channel) != "app") << link;
    EXPECT_EQ(pairing->contains("code"), std::string(channel) != "vk") << channel;
  }
}

}  // namespace
