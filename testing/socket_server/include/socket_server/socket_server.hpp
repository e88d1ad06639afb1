#pragma once
// A fake WebSocket peer on 127.0.0.1 for the suites: it records every connection's opening
// headers and frames, sends frames and closes on command, and (with `forward_to`) hands every plain
// HTTP request to another server, so one address serves both the backend API and its sockets.
// Runs on a thread of its own; every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velora_testing {

class SocketServer {
 public:
  struct Options {
    // TLS with these PEM files (made by the test with openssl); empty: plain ws/http.
    std::string cert_file;
    std::string key_file;
    // Paths that take WebSocket connections.
    std::vector<std::string> socket_paths = {"/"};
    // Base URL every other request goes to (method, path, query, headers and body); empty: 404.
    std::string forward_to;
    // Each new connection is closed right after the handshake.
    bool close_on_open = false;
    // Texts sent to each new connection right after the handshake.
    std::vector<std::string> greeting;
  };

  struct Frame {
    bool text = false;
    std::string data;
  };

  struct Peer {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::vector<Frame> frames;
    bool closed = false;
    std::chrono::steady_clock::time_point opened;

    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  };

  explicit SocketServer(Options options);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT" or "wss://..." and "http://..." or "https://...".
  std::string ws_base() const;
  std::string http_base() const;

  std::vector<Peer> peers() const;
  // The i-th connection, or an empty peer (no frames, not closed) while it has not come in yet: the
  // server takes a connection on its own thread, after the client may already have been told it is open.
  Peer peer(std::size_t i) const;
  std::size_t open_count() const;
  // Frames received on the newest connection so far (without copying them, unlike `peers`).
  std::size_t frame_count() const;
  // To every open connection.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void close_all();

  // Polls `done` until true or the limit passes.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_testing
