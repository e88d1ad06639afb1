#pragma once
// The one WebSocket client of the program, shared by dictation and the phone relay: our own opening
// handshake over a GIO connection (header names go out exactly as given), then libsoup 3's frames.
//
// Every socket lives on one thread of its own with its own GLib main context, so no socket work
// ever waits on the window shell's loop and the shell never waits on the network. The methods of
// `Connection` may be called from any thread: they hand the work to the socket thread in order.
//
// Certificates are checked against a compiled-in copy of the public root authorities, never the
// system store, so a changed machine store cannot widen whom the sockets trust.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora_lib::websocket {

// The compiled-in PEM bundle of public root authorities (also given to the transfer client).
std::string_view root_bundle();

// A set of trusted roots as the TLS layer holds it.
class Roots {
 public:
  // The compiled-in roots, plus the PEM file named by VELORA_E2E_CA_FILE when VELORA_E2E is set (so
  // a whole-program test can reach its own server over TLS).
  static std::shared_ptr<Roots> standard();
  // Test-only: the compiled-in roots plus `extra_pem`.
  static std::shared_ptr<Roots> with_extra(std::string extra_pem);

  explicit Roots(std::string pem);
  ~Roots();
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  // The GTlsDatabase (as a GObject pointer); null when the bundle could not be loaded.
  void* database() const { return database_; }
  const std::string& load_error() const { return error_; }

 private:
  void* database_ = nullptr;
  int fd_ = -1;  // the anonymous file the database reads from
  std::string error_;
};

// Ends an opening handshake in flight, from any thread: its `connect` fails at once and the
// connection goes. Once the socket is open it changes nothing.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void trigger() const;
  bool triggered() const;
  void* cancellable() const { return cancellable_; }  // the GCancellable

 private:
  void* cancellable_;
};

// How long a server may take to accept, finish TLS and answer the opening request, all together:
// one that accepts and then says nothing, or trickles, must not hold its caller for good.
inline constexpr std::chrono::milliseconds kHandshakeLimit{15'000};

struct ConnectOptions {
  std::string url;                                          // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening request, in order
  unsigned ping_seconds = 0;                                // pings at this interval; 0: none of our own
  bool tcp_keepalive = false;                               // notice a half-open connection
  std::chrono::milliseconds limit = kHandshakeLimit;        // host resolution, TCP, TLS and the answer
  std::shared_ptr<Cancel> cancel;                           // optional: a stop from elsewhere
};

enum class Failure { BadAddress, Network };
struct ConnectError {
  Failure kind;
  std::string text;  // the client's description
};

// What the socket thread tells about one open connection, in order. `closed` comes exactly once,
// last, and also after a failure.
struct Handlers {
  std::function<void(std::string text)> on_text;
  std::function<void(std::string bytes)> on_binary;
  std::function<void()> on_closed;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Queued for the socket thread in call order; nothing happens once the socket is closing.
  void send_text(std::string text) const;
  void send_binary(std::string bytes) const;
  // A close frame (normal closure), then `on_closed` once the peer answers or the socket ends.
  void close() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using Opened = std::function<void(std::expected<Connection, ConnectError> result)>;

// Opens one socket: host resolution, TCP, TLS with the URL's host as the server name (wss), the
// opening handshake with `headers` after Host, Upgrade, Connection and the key, each name written
// as given. All of it runs on the socket thread and holds no other thread: `done` is called once,
// there, when the socket is open or has failed (at once, on the calling thread, for an address or a
// header that is refused before anything is sent). Past `options.limit`, or on `options.cancel`,
// the attempt fails and its connection is closed.
void connect_async(std::shared_ptr<Roots> roots, ConnectOptions options, Handlers handlers, Opened done);

// The same, waiting on the calling thread (never the socket thread) for the result.
std::expected<Connection, ConnectError> connect(const std::shared_ptr<Roots>& roots, const ConnectOptions& options,
                                                Handlers handlers);

// Runs `fn` on the socket thread (started on first use).
void post(std::function<void()> fn);

}  // namespace velora_lib::websocket
