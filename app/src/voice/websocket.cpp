#include "velora_lib/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include "velora_base/base64.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::websocket {

namespace {

// ---- the socket thread ----

struct Loop {
  GMainContext* context = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
};

gboolean drain(gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(loop->mutex);
      if (loop->queue.empty()) {
        loop->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(loop->queue.front());
      loop->queue.pop_front();
    }
    fn();
  }
}

Loop& loop() {
  static Loop* l = [] {
    auto* made = new Loop;
    made->context = g_main_context_new();
    std::thread([context = made->context] {
      velora_tools::trace::set_thread_label("websocket");
      g_main_context_push_thread_default(context);
      GMainLoop* main_loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(main_loop);
    }).detach();
    return made;
  }();
  return *l;
}

// ---- certificates ----

// GIO reads trust anchors only from a file; a sealed anonymous file keeps the compiled-in roots
// off the disk and out of anyone else's reach.
void* database_from_pem(const std::string& pem, std::string& error, int& kept_fd) {
  int fd = memfd_create("velora-roots", MFD_CLOEXEC);
  if (fd < 0) {
    error = "memfd_create failed";
    return nullptr;
  }
  if (!velora_base::write_all(fd, pem)) {
    ::close(fd);
    error = "roots not written";
    return nullptr;
  }
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(path.c_str(), &err);
  // The TLS backend reads the file again when it builds its trust list: it stays open with the
  // database.
  if (db) kept_fd = fd;
  else ::close(fd);
  if (!db) {
    error = err ? err->message : "no TLS backend";
    if (err) g_error_free(err);
    return nullptr;
  }
  return db;
}

}  // namespace

Roots::Roots(std::string pem) { database_ = database_from_pem(pem, error_, fd_); }

Roots::~Roots() {
  if (database_) g_object_unref(database_);
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Roots> Roots::standard() {
  static std::shared_ptr<Roots> roots = [] {
    std::string pem(root_bundle());
    if (std::getenv("VELORA_E2E")) {
      if (const char* file = std::getenv("VELORA_E2E_CA_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        pem += "\n";
        pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return std::make_shared<Roots>(std::move(pem));
  }();
  return roots;
}

std::shared_ptr<Roots> Roots::with_extra(std::string extra_pem) {
  std::string pem(root_bundle());
  pem += "\n";
  pem += extra_pem;
  return std::make_shared<Roots>(std::move(pem));
}

void post(std::function<void()> fn) {
  Loop& l = loop();
  bool schedule = false;
  {
    std::lock_guard lock(l.mutex);
    l.queue.push_back(std::move(fn));
    schedule = !l.scheduled;
    l.scheduled = true;
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain, &l, nullptr);
    g_source_attach(source, l.context);
    g_source_unref(source);
  }
}

// ---- one connection ----

struct Connection::Impl {
  SoupWebsocketConnection* ws = nullptr;
  Handlers handlers;
  std::shared_ptr<Impl> self;  // alive until `closed`
  bool closed = false;

  ~Impl() {
    SoupWebsocketConnection* w = ws;
    // GObjects of the socket thread are let go there.
    post([w] {
      if (w) g_object_unref(w);
    });
  }

  bool open() const { return ws && !closed && soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN; }
};

void Connection::send_text(std::string text) const {
  post([impl = impl_, text = std::move(text)] {
    if (impl->open()) soup_websocket_connection_send_text(impl->ws, text.c_str());
  });
}

void Connection::send_binary(std::string bytes) const {
  post([impl = impl_, bytes = std::move(bytes)] {
    static const char kEmpty = 0;
    if (impl->open()) soup_websocket_connection_send_binary(impl->ws, bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  });
}

void Connection::close() const {
  post([impl = impl_] {
    if (impl->open()) soup_websocket_connection_close(impl->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  });
}

namespace {

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* impl = static_cast<Connection::Impl*>(data);
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::string copy(bytes ? bytes : "", size);
  if (type == SOUP_WEBSOCKET_DATA_TEXT) {
    if (impl->handlers.on_text) impl->handlers.on_text(std::move(copy));
  } else if (impl->handlers.on_binary) {
    impl->handlers.on_binary(std::move(copy));
  }
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* impl = static_cast<Connection::Impl*>(data);
  if (impl->closed) return;
  impl->closed = true;
  g_signal_handlers_disconnect_by_data(ws, data);
  auto keep = std::move(impl->self);
  if (impl->handlers.on_closed) impl->handlers.on_closed();
}

// ---- the opening handshake ----
//
// Written here rather than by the HTTP client, which spells the names of the headers it knows its
// own way ("Authorization"): the services get every name exactly as the caller gives it. Host,
// Upgrade, Connection and the key come first, as the HTTP client wrote them. The frames that follow
// are the WebSocket library's, over the same stream.

constexpr std::size_t kMaxResponseHead = 16 * 1024;
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* bytes, std::size_t size) {
  return velora_base::base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::string fresh_key() {
  unsigned char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    guint32 r = g_random_int();
    std::memcpy(bytes + i, &r, 4);
  }
  return base64(bytes, sizeof bytes);
}

std::string accept_for(const std::string& key) {
  std::string text = key + kAcceptGuid;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  return base64(digest, length);
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

struct Target {
  std::string host;      // as the URL names it (an IPv6 literal without brackets)
  int port = -1;         // -1: the scheme's own
  bool secure = false;
  std::string resource;  // path and query; "/" when the URL has no path
};

std::string request_text(const Target& t, const std::string& key,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port > 0 && t.port != (t.secure ? 443 : 80)) host += ":" + std::to_string(t.port);
  std::string out = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      t.resource, host, key);
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

// Reads the answer's head up to its blank line, byte by byte, so that no frame the server sends
// right behind it is taken from the stream. Empty with `error` set on a failure.
std::string read_head(GInputStream* in, std::string& error) {
  std::string head;
  while (head.size() < kMaxResponseHead) {
    char c = 0;
    GError* err = nullptr;
    gssize n = g_input_stream_read(in, &c, 1, nullptr, &err);
    if (n <= 0) {
      error = err ? err->message : "the server closed the connection during the handshake";
      if (err) g_error_free(err);
      return {};
    }
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  error = "the handshake answer is too long";
  return {};
}

// The answer must switch protocols and prove it read our key (RFC 6455, 4.1); nothing else in it
// is used.
std::string check_answer(const std::string& head, const std::string& key) {
  auto line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  auto space = status.find(' ');
  std::string code = space == std::string::npos ? "" : status.substr(space + 1, 3);
  if (status.rfind("HTTP/1.", 0) != 0 || code != "101") {
    return fmt::format("the server refused the WebSocket handshake ({})", status);
  }
  std::string accept, upgrade, connection;
  for (std::size_t at = line_end + 2; at < head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string_view line(head.data() + at, end - at);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = velora_base::text::ascii_lower(line.substr(0, colon));
      std::string value = trimmed(line.substr(colon + 1));
      if (name == "sec-websocket-accept") accept = value;
      else if (name == "upgrade") upgrade = velora_base::text::ascii_lower(value);
      else if (name == "connection") connection = velora_base::text::ascii_lower(value);
    }
    at = end + 2;
  }
  if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos) {
    return "the server did not upgrade the connection to WebSocket";
  }
  if (accept != accept_for(key)) return "the server answered the handshake with a wrong key";
  return {};
}

struct ClientSetup {
  GTlsDatabase* database = nullptr;
  bool tcp_keepalive = false;
};

void on_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* stream, gpointer data) {
  auto* setup = static_cast<ClientSetup*>(data);
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(stream)) {
    g_tls_connection_set_database(G_TLS_CONNECTION(stream), setup->database);
    return;
  }
  if (event != G_SOCKET_CLIENT_CONNECTED || !setup->tcp_keepalive || !G_IS_SOCKET_CONNECTION(stream)) return;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  g_socket_set_keepalive(socket, TRUE);
  // A dead peer is noticed within about two minutes instead of the system's two hours.
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, 60, nullptr);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, 15, nullptr);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPCNT, 4, nullptr);
}

// Host resolution, TCP, TLS and the handshake on the calling thread: the open stream, or the text.
std::expected<GIOStream*, std::string> open_stream(const Target& t, void* database, const ConnectOptions& options) {
  ClientSetup setup{static_cast<GTlsDatabase*>(database), options.tcp_keepalive};
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, t.secure);
  g_signal_connect(client, "event", G_CALLBACK(on_client_event), &setup);
  // Named by an http(s) address, so a proxy is chosen for the socket as for the web requests.
  const int port = t.port > 0 ? t.port : (t.secure ? 443 : 80);
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  GError* err = nullptr;
  GSocketConnectable* address = g_network_address_parse_uri(
      fmt::format("{}://{}:{}/", t.secure ? "https" : "http", host, port).c_str(), port, &err);
  GSocketConnection* connection = address ? g_socket_client_connect(client, address, nullptr, &err) : nullptr;
  if (address) g_object_unref(address);
  g_object_unref(client);
  if (!connection) {
    std::string text = err ? err->message : "connection failed";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  GIOStream* stream = G_IO_STREAM(connection);
  const std::string key = fresh_key();
  const std::string request = request_text(t, key, options.headers);
  std::string error;
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream), request.data(), request.size(), nullptr,
                                 nullptr, &err)) {
    error = err ? err->message : "the handshake was not sent";
    if (err) g_error_free(err);
  } else if (std::string head = read_head(g_io_stream_get_input_stream(stream), error); !head.empty()) {
    error = check_answer(head, key);
  }
  if (!error.empty()) {
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return std::unexpected(error);
  }
  return stream;
}

}  // namespace

std::expected<Connection, ConnectError> connect(const Roots& roots, const ConnectOptions& options, Handlers handlers) {
  // The URI parser lets blanks and control bytes through into the host, which would then be
  // looked up as a name; an address holding one is not an address at all.
  for (unsigned char c : options.url) {
    if (c <= 0x20 || c == 0x7f) {
      return std::unexpected(ConnectError{Failure::BadAddress, "URL contains a blank or a control character"});
    }
  }
  // A line break in a header would end it and start another of the caller's making.
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || (name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(": \t") != std::string::npos) {
      return std::unexpected(ConnectError{Failure::BadAddress, fmt::format("header {} is not a single line", name)});
    }
  }
  GError* err = nullptr;
  GUri* uri = g_uri_parse(options.url.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (!uri) {
    std::string text = err ? err->message : "invalid address";
    if (err) g_error_free(err);
    return std::unexpected(ConnectError{Failure::BadAddress, text});
  }
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool secure = scheme == "wss";
  if (!secure && scheme != "ws") {
    g_uri_unref(uri);
    return std::unexpected(ConnectError{Failure::BadAddress, fmt::format("URL scheme {} is not ws or wss", scheme)});
  }
  if (!host || !*host) {
    g_uri_unref(uri);
    return std::unexpected(ConnectError{Failure::BadAddress, "URL has no host"});
  }
  if (g_uri_get_fragment(uri)) {  // a WebSocket address never has one
    g_uri_unref(uri);
    return std::unexpected(ConnectError{Failure::BadAddress, "URL has a fragment"});
  }
  if (secure && !roots.database()) {
    g_uri_unref(uri);
    return std::unexpected(ConnectError{Failure::Network, "root certificates not loaded: " + roots.load_error()});
  }
  // The address is used unchanged: its path and query are the request's resource.
  Target target;
  target.host = host;
  target.port = g_uri_get_port(uri);
  target.secure = secure;
  target.resource = g_uri_get_path(uri);
  if (target.resource.empty()) target.resource = "/";
  if (const char* query = g_uri_get_query(uri)) target.resource += std::string("?") + query;

  auto stream = open_stream(target, roots.database(), options);
  if (!stream) {
    g_uri_unref(uri);
    return std::unexpected(ConnectError{Failure::Network, stream.error()});
  }

  // The connection's sources belong to the socket thread's context: it is made there.
  std::promise<Connection> made;
  auto future = made.get_future();
  post([&made, &handlers, &options, uri, io = *stream] {
    SoupWebsocketConnection* ws =
        soup_websocket_connection_new(io, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr, nullptr);
    g_object_unref(io);
    g_uri_unref(uri);
    auto impl = std::make_shared<Connection::Impl>();
    impl->ws = ws;
    impl->handlers = std::move(handlers);
    impl->self = impl;
    // Audio chunks and relay doorbells are small; the default limit of 128 KiB stays.
    g_signal_connect(ws, "message", G_CALLBACK(on_message), impl.get());
    g_signal_connect(ws, "closed", G_CALLBACK(on_closed), impl.get());
    if (options.ping_seconds > 0) soup_websocket_connection_set_keepalive_interval(ws, options.ping_seconds);
    made.set_value(Connection(impl));
  });
  return future.get();
}

}  // namespace velora_lib::websocket
