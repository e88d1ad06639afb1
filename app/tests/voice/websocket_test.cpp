// The WebSocket client's opening handshake against a raw loopback peer that keeps the request's
// bytes as they came: the headers go out after Host, Upgrade, Connection and the key, each name
// spelled exactly as the caller gave it (lower case stays lower case); a frame the peer sends right
// behind its answer is not lost; an answer that is no switch, or that proves the wrong key, fails
// the connection; a header that would break its line is refused before anything is sent. A server
// that accepts and then answers nothing, too little or no TLS is given up at the limit, and a stop
// ends a handshake in flight; over TLS, a frame in the same record as the answer arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "velora_lib/websocket.hpp"
#include "voice/socket_support.hpp"

namespace ws = velora_lib::websocket;
using namespace std::chrono_literals;

namespace {

std::string accept_for(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out(b64);
  g_free(b64);
  return out;
}

std::vector<std::string> lines_of(const std::string& head) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    out.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// One connection on 127.0.0.1: reads the request's head, answers with `answer(key)` and keeps the
// connection until the client ends it.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string(const std::string& key)> answer, bool hang_up = false)
      : answer_(std::move(answer)), hang_up_(hang_up) {
    fd_ = velora_test::loopback_listener(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string request() { return request_.get_future().wait_for(10s) == std::future_status::ready ? got_ : ""; }
  bool connected() const { return connected_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      request_.set_value();
      return;
    }
    connected_ = true;
    std::string head;
    char ch;
    while (head.size() < 65536 && ::read(c, &ch, 1) == 1) {
      head += ch;
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    got_ = head;
    request_.set_value();
    std::string key;
    for (const auto& line : lines_of(head)) {
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
    }
    std::string out = answer_(key);
    (void)::write(c, out.data(), out.size());
    if (hang_up_) ::shutdown(c, SHUT_WR);
    // Until the client closes (or the answer was a refusal and it went away).
    while (::read(c, &ch, 1) == 1) {
    }
    ::close(c);
  }

  std::function<std::string(const std::string&)> answer_;
  bool hang_up_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> request_;
  std::string got_;
  std::atomic<bool> connected_{false};
};

std::string switching(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

const std::vector<std::pair<std::string, std::string>> kHeaders = {{"authorization", "Bearer t0k"},
                                                                    {"x-device-id", "dev-1"},
                                                                    {"x-app-version", "1.2.3"},
                                                                    {"x-velora-locale", "ru"}};

}  // namespace

TEST(WebSocketHandshake, HeadersGoOutAsGivenAndAFrameRightBehindTheAnswerArrives) {
  // A text frame from the server ("hi", unmasked) in the same write as the answer.
  RawPeer peer([](const std::string& key) { return switching(accept_for(key)) + std::string("\x81\x02hi", 4); });
  std::promise<std::string> text;
  std::promise<void> closed;
  ws::Handlers handlers;
  handlers.on_text = [&](std::string t) { text.set_value(std::move(t)); };
  handlers.on_closed = [&] { closed.set_value(); };
  ws::ConnectOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/remote/v1/ws?v=1";
  options.headers = kHeaders;
  auto roots = ws::Roots::with_extra("");
  auto opened = ws::connect(roots, options, std::move(handlers));
  ASSERT_TRUE(opened) << opened.error().text;

  auto lines = lines_of(peer.request());
  ASSERT_EQ(lines.size(), 10u) << peer.request();
  EXPECT_EQ(lines[0], "GET /remote/v1/ws?v=1 HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  EXPECT_EQ(lines[4].rfind("Sec-WebSocket-Key: ", 0), 0u);
  gsize key_bytes = 0;
  g_free(g_base64_decode(lines[4].substr(19).c_str(), &key_bytes));
  EXPECT_EQ(key_bytes, 16u);
  EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{"authorization: Bearer t0k", "x-device-id: dev-1", "x-app-version: 1.2.3",
                                      "x-velora-locale: ru"}));

  auto got = text.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "hi");
  opened->close();
  EXPECT_EQ(closed.get_future().wait_for(15s), std::future_status::ready);
}

TEST(WebSocketHandshake, AnAnswerThatIsNoSwitchOrProvesAnotherKeyFails) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    const char* text;  // part of the failure's text
    bool hang_up = false;  // the peer ends its side after the answer
  };
  const std::vector<Case> cases = {
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "403"},
      {"wrong key", [](const std::string&) { return switching(accept_for("another key")); }, "wrong key"},
      {"no upgrade",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
       },
       "upgrade"},
      {"cut short", [](const std::string&) { return std::string("HTTP/1.1 101 Switch"); }, "closed", true},
      // A code that only begins with 101 is another code.
      {"code 1019",
       [](const std::string& key) {
         return "HTTP/1.1 1019 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
       },
       "1019"},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.answer, c.hang_up);
    ws::ConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    options.headers = kHeaders;
    bool closed = false;
    ws::Handlers handlers;
    handlers.on_closed = [&] { closed = true; };
    auto opened = ws::connect(ws::Roots::with_extra(""), options, std::move(handlers));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind, ws::Failure::Network) << c.what;
    EXPECT_NE(opened.error().text.find(c.text), std::string::npos) << c.what << ": " << opened.error().text;
    EXPECT_FALSE(closed) << c.what;
  }
}

TEST(WebSocketHandshake, AHeaderThatWouldBreakItsLineIsRefusedBeforeConnecting) {
  RawPeer peer([](const std::string& key) { return switching(accept_for(key)); });
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"authorization", "Bearer a\r\nx-evil: 1"}, {"x-device-id", "a\nb"}, {"x evil", "1"}, {"", "1"}}) {
    ws::ConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    options.headers = {header};
    auto opened = ws::connect(ws::Roots::with_extra(""), options, {});
    ASSERT_FALSE(opened) << header.first;
    EXPECT_EQ(opened.error().kind, ws::Failure::BadAddress) << header.first;
  }
  EXPECT_FALSE(peer.connected());
}

namespace {

using velora_test::QuietPeer;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The result of a connect that may never come: a test that waits on it fails instead of hanging.
struct Attempt {
  struct State {
    std::promise<std::expected<ws::Connection, ws::ConnectError>> result;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::future<std::expected<ws::Connection, ws::ConnectError>> future = state->result.get_future();

  Attempt(ws::ConnectOptions options, std::shared_ptr<ws::Roots> roots) {
    std::thread([state = state, options = std::move(options), roots = std::move(roots)] {
      state->result.set_value(ws::connect(roots, options, {}));
    }).detach();
  }
};

void read_head(int fd) {
  std::string head;
  char ch;
  while (::read(fd, &ch, 1) == 1) {
    head += ch;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return;
  }
}

void trickle(int fd, const std::string& bytes) {
  for (char c : bytes) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(50ms);
  }
}


TEST(WebSocketHandshake, AServerThatAcceptsAndThenSaysTooLittleIsGivenUpAtTheLimit) {
  struct Case {
    const char* what;
    const char* scheme;
    std::function<void(int)> behave;
  };
  const std::vector<Case> cases = {
      {"silent after the request", "ws", [](int fd) { read_head(fd); }},
      {"no TLS", "wss", nullptr},
      {"a head that never ends", "ws",
       [](int fd) {
         read_head(fd);
         const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
         (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
       }},
      {"a trickle", "ws",
       [](int fd) {
         read_head(fd);
         std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
         for (int i = 0; i < 200; ++i) endless += "X-Slow: " + std::to_string(i) + "\r\n";
         trickle(fd, endless);
       }},
  };
  for (const auto& c : cases) {
    QuietPeer peer(c.behave);
    ws::ConnectOptions options;
    options.url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/";
    options.limit = 700ms;
    const auto started = std::chrono::steady_clock::now();
    Attempt attempt(options, ws::Roots::with_extra(""));
    ASSERT_EQ(attempt.future.wait_for(10s), std::future_status::ready) << c.what;
    const auto took = std::chrono::steady_clock::now() - started;
    auto opened = attempt.future.get();
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind, ws::Failure::Network) << c.what;
    EXPECT_EQ(opened.error().text, "the server did not open the socket within 1 s") << c.what;
    EXPECT_GE(took, 700ms) << c.what;
    // The connection is let go, not left to the server.
    EXPECT_TRUE(eventually([&] { return peer.closed() == 1; })) << c.what;
  }
}

TEST(WebSocketHandshake, ACancelEndsAHandshakeInFlight) {
  QuietPeer peer([](int fd) { read_head(fd); });
  ws::ConnectOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
  options.cancel = std::make_shared<ws::Cancel>();
  Attempt attempt(options, ws::Roots::with_extra(""));
  ASSERT_TRUE(eventually([&] { return peer.accepted() == 1; }));
  EXPECT_EQ(attempt.future.wait_for(300ms), std::future_status::timeout);
  options.cancel->trigger();
  ASSERT_EQ(attempt.future.wait_for(10s), std::future_status::ready);
  auto opened = attempt.future.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "the connection was stopped");
  EXPECT_TRUE(eventually([&] { return peer.closed() == 1; }));
}

// A TLS server that answers the opening request and sends a text frame in one write, so both
// travel in one TLS record.
TEST(WebSocketHandshake, OverTlsAFrameInTheAnswersRecordArrives) {
  const auto dir = std::filesystem::temp_directory_path() / ("velora-ws-tls-" + std::to_string(::getpid()));
  velora_test::TestCa ca(dir);
  ASSERT_TRUE(ca.ok);
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(ca.server_cert.c_str(), ca.server_key.c_str(), &err);
  ASSERT_TRUE(cert) << (err ? err->message : "");
  QuietPeer peer([cert](int fd) {
    GSocket* socket = g_socket_new_from_fd(::dup(fd), nullptr);
    GSocketConnection* tcp = g_socket_connection_factory_create_connection(socket);
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(tcp), cert, nullptr);
    if (!tls || !g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) return;
    std::string head;
    char ch;
    while (g_input_stream_read(g_io_stream_get_input_stream(tls), &ch, 1, nullptr, nullptr) == 1) {
      head += ch;
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string key;
    for (const auto& line : lines_of(head)) {
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
    }
    const std::string out = switching(accept_for(key)) + std::string("\x81\x02hi", 4);
    g_output_stream_write_all(g_io_stream_get_output_stream(tls), out.data(), out.size(), nullptr, nullptr, nullptr);
    // A later frame in a record of its own comes in as the connection's own bytes.
    std::this_thread::sleep_for(100ms);
    g_output_stream_write_all(g_io_stream_get_output_stream(tls), "\x81\x05later", 7, nullptr, nullptr, nullptr);
    // Held open (the peer's own loop waits for the client's close); the objects go with the process.
  });
  struct Texts {
    std::mutex mutex;
    std::vector<std::string> got;
    std::promise<void> both;
  };
  auto texts = std::make_shared<Texts>();
  ws::Handlers handlers;
  handlers.on_text = [texts](std::string t) {
    std::lock_guard lock(texts->mutex);
    texts->got.push_back(std::move(t));
    if (texts->got.size() == 2) texts->both.set_value();
  };
  ws::ConnectOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto opened = ws::connect(ws::Roots::with_extra(ca.ca_pem), options, std::move(handlers));
  ASSERT_TRUE(opened) << opened.error().text;
  auto arrived = texts->both.get_future();
  ASSERT_EQ(arrived.wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(texts->mutex);
    EXPECT_EQ(texts->got, (std::vector<std::string>{"hi", "later"}));
  }
  opened->close();
  velora_test::socket_barrier();
  std::filesystem::remove_all(dir);
}

// A socket whose first frames came in with the handshake's answer opens without a GLib warning:
// the two tests above that open one so run again, in a process of their own, under
// G_DEBUG=fatal-criticals, where a single critical ends the process.
TEST(WebSocketHandshake, FramesBehindTheAnswerRaiseNoGLibCritical) {
  if (const char* debug = std::getenv("G_DEBUG"); debug && std::string(debug).find("fatal-criticals") != std::string::npos)
    GTEST_SKIP() << "the inner run";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto log = std::filesystem::temp_directory_path() / ("velora-ws-criticals-" + std::to_string(::getpid()));
  const std::string command =
      "G_DEBUG=fatal-criticals '" + self.string() +
      "' --gtest_filter='WebSocketHandshake.HeadersGoOutAsGivenAndAFrameRightBehindTheAnswerArrives:"
      "WebSocketHandshake.OverTlsAFrameInTheAnswersRecordArrives' >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  std::stringstream output;
  output << in.rdbuf();
  std::filesystem::remove(log, ec);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.str();
  EXPECT_EQ(output.str().find("CRITICAL"), std::string::npos) << output.str();
  EXPECT_NE(output.str().find("[  PASSED  ] 2 tests"), std::string::npos) << output.str();
}

}  // namespace
