// The WebSocket client's opening handshake against a raw loopback peer that keeps the request's
// bytes as they came: the headers go out after Host, Upgrade, Connection and the key, each name
// spelled exactly as the caller gave it (lower case stays lower case); a frame the peer sends right
// behind its answer is not lost; an answer that is no switch, or that proves the wrong key, fails
// the connection; a header that would break its line is refused before anything is sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "velora_lib/websocket.hpp"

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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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
  auto opened = ws::connect(*roots, options, std::move(handlers));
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
  };
  for (const auto& c : cases) {
    RawPeer peer(c.answer, c.hang_up);
    ws::ConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    options.headers = kHeaders;
    bool closed = false;
    ws::Handlers handlers;
    handlers.on_closed = [&] { closed = true; };
    auto opened = ws::connect(*ws::Roots::with_extra(""), options, std::move(handlers));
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
    auto opened = ws::connect(*ws::Roots::with_extra(""), options, {});
    ASSERT_FALSE(opened) << header.first;
    EXPECT_EQ(opened.error().kind, ws::Failure::BadAddress) << header.first;
  }
  EXPECT_FALSE(peer.connected());
}
