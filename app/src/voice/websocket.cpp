#include "velora_lib/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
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

#include "velora_base/fd_io.hpp"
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
  SoupSession* session = nullptr;
  SoupWebsocketConnection* ws = nullptr;
  Handlers handlers;
  std::shared_ptr<Impl> self;  // alive until `closed`
  bool closed = false;

  ~Impl() {
    SoupSession* s = session;
    SoupWebsocketConnection* w = ws;
    // GObjects of the socket thread are let go there.
    post([s, w] {
      if (w) g_object_unref(w);
      if (s) g_object_unref(s);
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

struct Attempt {
  std::promise<std::expected<Connection, ConnectError>> result;
  Handlers handlers;
  unsigned ping_seconds = 0;
  bool tcp_keepalive = false;
  SoupSession* session = nullptr;
  SoupMessage* message = nullptr;
};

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

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer) {
  if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(stream)) return;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  g_socket_set_keepalive(socket, TRUE);
  // A dead peer is noticed within about two minutes instead of the system's two hours.
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, 60, nullptr);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, 15, nullptr);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_KEEPCNT, 4, nullptr);
}

void on_connected(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
  GError* err = nullptr;
  SoupWebsocketConnection* ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &err);
  g_object_unref(attempt->message);
  if (!ws) {
    std::string text = err ? err->message : "connection failed";
    if (err) g_error_free(err);
    g_object_unref(attempt->session);
    attempt->result.set_value(std::unexpected(ConnectError{Failure::Network, text}));
    return;
  }
  auto impl = std::make_shared<Connection::Impl>();
  impl->session = attempt->session;
  impl->ws = ws;
  impl->handlers = std::move(attempt->handlers);
  impl->self = impl;
  // Audio chunks and relay doorbells are small; the default limit of 128 KiB stays.
  g_signal_connect(ws, "message", G_CALLBACK(on_message), impl.get());
  g_signal_connect(ws, "closed", G_CALLBACK(on_closed), impl.get());
  if (attempt->ping_seconds > 0) soup_websocket_connection_set_keepalive_interval(ws, attempt->ping_seconds);
  attempt->result.set_value(Connection(impl));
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
  // libsoup opens sockets from http(s) requests; the address is otherwise used unchanged.
  GUri* http = g_uri_build(G_URI_FLAGS_ENCODED, secure ? "https" : "http", g_uri_get_userinfo(uri), host,
                           g_uri_get_port(uri), g_uri_get_path(uri), g_uri_get_query(uri), nullptr);
  g_uri_unref(uri);
  if (secure && !roots.database()) {
    g_uri_unref(http);
    return std::unexpected(ConnectError{Failure::Network, "root certificates not loaded: " + roots.load_error()});
  }

  auto* attempt = new Attempt;
  attempt->handlers = std::move(handlers);
  attempt->ping_seconds = options.ping_seconds;
  attempt->tcp_keepalive = options.tcp_keepalive;
  auto future = attempt->result.get_future();
  void* database = roots.database();
  post([attempt, http, database, headers = options.headers] {
    attempt->session = soup_session_new_with_options("tls-database", database, nullptr);
    attempt->message = soup_message_new_from_uri("GET", http);
    g_uri_unref(http);
    SoupMessageHeaders* request = soup_message_get_request_headers(attempt->message);
    for (const auto& [name, value] : headers) soup_message_headers_append(request, name.c_str(), value.c_str());
    if (attempt->tcp_keepalive) g_signal_connect(attempt->message, "network-event", G_CALLBACK(on_network_event), nullptr);
    soup_session_websocket_connect_async(attempt->session, attempt->message, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         nullptr, on_connected, attempt);
  });
  return future.get();
}

}  // namespace velora_lib::websocket
