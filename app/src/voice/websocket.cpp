#include "velora_lib/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

// The answer must switch protocols and prove it read our key (RFC 6455, 4.1); nothing else in it
// is used.
std::string check_answer(const std::string& head, const std::string& key) {
  auto line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  // The code is the whole second token: "HTTP/1.1 1019" is no switch.
  auto space = status.find(' ');
  std::string code = space == std::string::npos ? "" : status.substr(space + 1, status.find(' ', space + 1) - space - 1);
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

}  // namespace

// ---- the bytes read with the answer ----
//
// The answer is read in large pieces, so the frames a server sends right behind it (in the same
// TCP segment, or in the same TLS record, which the TLS layer hands out whole) arrive with it. They
// are given to the frame reader first, through an input stream that serves them before the
// connection's own bytes, and that is ready to be read while any of them is left.

struct VeloraPrefixedInput {
  GInputStream parent_instance;
  GIOStream* owner;     // the connection, closed with this stream
  GInputStream* base;   // the connection's input
  std::string* rest;    // read with the answer, not yet taken
  std::size_t taken;
};
struct VeloraPrefixedInputClass {
  GInputStreamClass parent_class;
};

static void velora_prefixed_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(VeloraPrefixedInput, velora_prefixed_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, velora_prefixed_input_pollable_init))

namespace {

VeloraPrefixedInput* prefixed(gpointer p) { return reinterpret_cast<VeloraPrefixedInput*>(p); }

bool pending(VeloraPrefixedInput* s) { return s->rest && s->taken < s->rest->size(); }

gssize take_pending(VeloraPrefixedInput* s, void* buffer, gsize count) {
  gsize n = std::min<gsize>(count, s->rest->size() - s->taken);
  std::memcpy(buffer, s->rest->data() + s->taken, n);
  s->taken += n;
  return static_cast<gssize>(n);
}

// Ready while bytes read with the answer are left: a child of the stream's source.
struct PendingSource {
  GSource source;
  VeloraPrefixedInput* stream;  // a reference
};

gboolean pending_prepare(GSource* source, gint* timeout) {
  bool ready = pending(reinterpret_cast<PendingSource*>(source)->stream);
  *timeout = ready ? 0 : -1;
  return ready;
}
gboolean pending_check(GSource* source) { return pending(reinterpret_cast<PendingSource*>(source)->stream); }
gboolean pending_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
void pending_finalize(GSource* source) { g_object_unref(reinterpret_cast<PendingSource*>(source)->stream); }
GSourceFuncs pending_funcs = {pending_prepare, pending_check, pending_dispatch, pending_finalize, nullptr, nullptr};

}  // namespace

static gssize velora_prefixed_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                         GError** error) {
  auto* s = prefixed(stream);
  if (pending(s)) return take_pending(s, buffer, count);
  return g_input_stream_read(s->base, buffer, count, cancellable, error);
}

static gboolean velora_prefixed_input_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(prefixed(stream)->owner, cancellable, error);
}

static void velora_prefixed_input_finalize(GObject* object) {
  auto* s = prefixed(object);
  g_clear_object(&s->base);
  g_clear_object(&s->owner);
  delete s->rest;
  s->rest = nullptr;
  G_OBJECT_CLASS(velora_prefixed_input_parent_class)->finalize(object);
}

static void velora_prefixed_input_class_init(VeloraPrefixedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velora_prefixed_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = velora_prefixed_input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = velora_prefixed_input_close;
}

static void velora_prefixed_input_init(VeloraPrefixedInput* s) {
  s->owner = nullptr;
  s->base = nullptr;
  s->rest = nullptr;
  s->taken = 0;
}

static gboolean velora_prefixed_input_can_poll(GPollableInputStream* stream) {
  auto* base = prefixed(stream)->base;
  return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

static gboolean velora_prefixed_input_is_readable(GPollableInputStream* stream) {
  auto* s = prefixed(stream);
  return pending(s) || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(s->base));
}

static GSource* velora_prefixed_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  auto* s = prefixed(stream);
  GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(s->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  GSource* rest = g_source_new(&pending_funcs, sizeof(PendingSource));
  reinterpret_cast<PendingSource*>(rest)->stream = prefixed(g_object_ref(stream));
  // A child needs no callback of its own (its readiness wakes the parent, whose callback is the
  // reader's); its funcs have no closure hook, so GLib refuses a dummy one with a critical.
  g_source_add_child_source(source, rest);
  g_source_unref(rest);
  return source;
}

static gssize velora_prefixed_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                     GError** error) {
  auto* s = prefixed(stream);
  if (pending(s)) return take_pending(s, buffer, count);
  return g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(s->base), buffer, count, nullptr, error);
}

static void velora_prefixed_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = velora_prefixed_input_can_poll;
  iface->is_readable = velora_prefixed_input_is_readable;
  iface->create_source = velora_prefixed_input_create_source;
  iface->read_nonblocking = velora_prefixed_input_read_nonblocking;
}

namespace {

// The connection with `rest` served first on its input (it takes the reference to `io`).
GIOStream* with_rest(GIOStream* io, std::string rest) {
  if (rest.empty()) return io;
  auto* input = prefixed(g_object_new(velora_prefixed_input_get_type(), nullptr));
  input->owner = io;
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(io)));
  input->rest = new std::string(std::move(rest));
  GIOStream* joined = g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(io));
  g_object_unref(input);
  return joined;
}

// A TLS record holds up to 16 KiB: one read of this size takes a whole record out of the TLS layer,
// so nothing of it waits there unseen by the socket's readiness.
constexpr std::size_t kReadPiece = 17 * 1024;

// One opening handshake, on the socket thread from start to end.
struct Handshake {
  Target target;
  GUri* uri = nullptr;
  ConnectOptions options;
  Handlers handlers;
  Opened done;
  std::shared_ptr<Roots> roots;  // kept while the TLS layer may use its database
  ClientSetup setup;
  std::shared_ptr<Cancel> cancel;  // the caller's stop, if any
  GCancellable* cancellable = g_cancellable_new();  // cancelled by the stop or the time limit
  gulong linked = 0;  // the stop's handler
  GSource* timer = nullptr;
  bool timed_out = false;
  GSocketClient* client = nullptr;
  GIOStream* stream = nullptr;
  std::string key;
  std::string request;
  std::string head;
  std::vector<char> piece = std::vector<char>(kReadPiece);

  ~Handshake() {
    if (linked) g_cancellable_disconnect(G_CANCELLABLE(cancel->cancellable()), linked);
    g_object_unref(cancellable);
  }
  bool stopped() const { return cancel && cancel->triggered(); }
};

void finish(Handshake* hs, std::expected<GIOStream*, std::string> io, std::string rest = {}) {
  if (hs->timer) {
    g_source_destroy(hs->timer);
    g_source_unref(hs->timer);
  }
  if (hs->client) g_object_unref(hs->client);
  if (!io) {
    // Closed without waiting: a peer that reads nothing must not hold the socket thread.
    if (hs->stream) {
      g_io_stream_close_async(hs->stream, G_PRIORITY_DEFAULT, nullptr,
                              [](GObject* stream, GAsyncResult* result, gpointer) {
                                g_io_stream_close_finish(G_IO_STREAM(stream), result, nullptr);
                                g_object_unref(stream);
                              },
                              nullptr);
    }
    g_uri_unref(hs->uri);
    auto done = std::move(hs->done);
    auto error = io.error();
    delete hs;
    done(std::unexpected(ConnectError{Failure::Network, error}));
    return;
  }
  GIOStream* joined = with_rest(*io, std::move(rest));
  SoupWebsocketConnection* ws =
      soup_websocket_connection_new(joined, hs->uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr, nullptr);
  g_object_unref(joined);  // the WebSocket connection holds it now
  g_uri_unref(hs->uri);
  auto impl = std::make_shared<Connection::Impl>();
  impl->ws = ws;
  impl->handlers = std::move(hs->handlers);
  impl->self = impl;
  // Audio chunks and relay doorbells are small; the default limit of 128 KiB stays.
  g_signal_connect(ws, "message", G_CALLBACK(on_message), impl.get());
  g_signal_connect(ws, "closed", G_CALLBACK(on_closed), impl.get());
  if (hs->options.ping_seconds > 0) soup_websocket_connection_set_keepalive_interval(ws, hs->options.ping_seconds);
  auto done = std::move(hs->done);
  delete hs;
  done(Connection(impl));
}

// The failure's words: a stop and the time limit say so rather than "Operation was cancelled".
std::string failure_text(Handshake* hs, GError* err, const char* otherwise) {
  std::string text;
  if (hs->timed_out) {
    text = fmt::format("the server did not open the socket within {} s",
                       std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(hs->options.limit).count()));
  } else if (hs->stopped()) {
    text = "the connection was stopped";
  } else {
    text = err ? err->message : otherwise;
  }
  if (err) g_error_free(err);
  return text;
}

void read_more(Handshake* hs);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* hs = static_cast<Handshake*>(data);
  GError* err = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
  if (n <= 0) {
    finish(hs, std::unexpected(failure_text(hs, err, "the server closed the connection during the handshake")));
    return;
  }
  const std::size_t searched_from = hs->head.size() < 3 ? 0 : hs->head.size() - 3;
  hs->head.append(hs->piece.data(), static_cast<std::size_t>(n));
  auto end = hs->head.find("\r\n\r\n", searched_from);
  if (end == std::string::npos || end + 4 > kMaxResponseHead) {
    if (hs->head.size() >= kMaxResponseHead) {
      finish(hs, std::unexpected(std::string("the handshake answer is too long")));
    } else {
      read_more(hs);
    }
    return;
  }
  std::string rest = hs->head.substr(end + 4);
  hs->head.resize(end + 4);
  if (std::string refused = check_answer(hs->head, hs->key); !refused.empty()) {
    finish(hs, std::unexpected(refused));
    return;
  }
  GIOStream* io = hs->stream;
  hs->stream = nullptr;
  finish(hs, io, std::move(rest));
}

void read_more(Handshake* hs) {
  g_input_stream_read_async(g_io_stream_get_input_stream(hs->stream), hs->piece.data(), hs->piece.size(),
                            G_PRIORITY_DEFAULT, hs->cancellable, on_read, hs);
}

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* hs = static_cast<Handshake*>(data);
  GError* err = nullptr;
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &err)) {
    finish(hs, std::unexpected(failure_text(hs, err, "the handshake was not sent")));
    return;
  }
  read_more(hs);
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  auto* hs = static_cast<Handshake*>(data);
  GError* err = nullptr;
  GSocketConnection* connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &err);
  if (!connection) {
    finish(hs, std::unexpected(failure_text(hs, err, "connection failed")));
    return;
  }
  hs->stream = G_IO_STREAM(connection);
  g_output_stream_write_all_async(g_io_stream_get_output_stream(hs->stream), hs->request.data(), hs->request.size(),
                                  G_PRIORITY_DEFAULT, hs->cancellable, on_written, hs);
}

gboolean on_limit(gpointer data) {
  auto* hs = static_cast<Handshake*>(data);
  hs->timed_out = true;
  g_cancellable_cancel(hs->cancellable);
  return G_SOURCE_REMOVE;
}

// On the stopping thread.
void on_stop(GCancellable*, gpointer cancellable) { g_cancellable_cancel(G_CANCELLABLE(cancellable)); }

// Host resolution, TCP, TLS and the handshake, each step started from the last one's completion.
void begin(Handshake* hs) {
  const Target& t = hs->target;
  hs->timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(1, hs->options.limit.count())));
  g_source_set_callback(hs->timer, on_limit, hs, nullptr);
  g_source_attach(hs->timer, loop().context);
  // A stop that came already cancels at once (the handler runs here, and nothing is linked).
  if (hs->cancel) {
    hs->linked = g_cancellable_connect(G_CANCELLABLE(hs->cancel->cancellable()), G_CALLBACK(on_stop), hs->cancellable,
                                       nullptr);
  }
  hs->client = g_socket_client_new();
  g_socket_client_set_tls(hs->client, t.secure);
  g_signal_connect(hs->client, "event", G_CALLBACK(on_client_event), &hs->setup);
  // Named by an http(s) address, so a proxy is chosen for the socket as for the web requests.
  const int port = t.port > 0 ? t.port : (t.secure ? 443 : 80);
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  GError* err = nullptr;
  GSocketConnectable* address = g_network_address_parse_uri(
      fmt::format("{}://{}:{}/", t.secure ? "https" : "http", host, port).c_str(), port, &err);
  if (!address) {
    finish(hs, std::unexpected(failure_text(hs, err, "connection failed")));
    return;
  }
  g_socket_client_connect_async(hs->client, address, hs->cancellable, on_connected, hs);
  g_object_unref(address);
}

// The address as a request target, or why it is none.
std::expected<std::pair<Target, GUri*>, ConnectError> parse_target(const Roots* roots, const ConnectOptions& options) {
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
  auto refuse = [&](Failure kind, std::string text) {
    g_uri_unref(uri);
    return std::unexpected(ConnectError{kind, std::move(text)});
  };
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool secure = scheme == "wss";
  if (!secure && scheme != "ws") return refuse(Failure::BadAddress, fmt::format("URL scheme {} is not ws or wss", scheme));
  if (!host || !*host) return refuse(Failure::BadAddress, "URL has no host");
  // A WebSocket address never has a fragment.
  if (g_uri_get_fragment(uri)) return refuse(Failure::BadAddress, "URL has a fragment");
  if (secure && (!roots || !roots->database())) {
    return refuse(Failure::Network, "root certificates not loaded: " + (roots ? roots->load_error() : std::string()));
  }
  // The address is used unchanged: its path and query are the request's resource.
  Target target;
  target.host = host;
  target.port = g_uri_get_port(uri);
  target.secure = secure;
  target.resource = g_uri_get_path(uri);
  if (target.resource.empty()) target.resource = "/";
  if (const char* query = g_uri_get_query(uri)) target.resource += std::string("?") + query;
  return std::pair{std::move(target), uri};
}

}  // namespace

Cancel::Cancel() : cancellable_(g_cancellable_new()) {}
Cancel::~Cancel() { g_object_unref(cancellable_); }
void Cancel::trigger() const { g_cancellable_cancel(G_CANCELLABLE(cancellable_)); }
bool Cancel::triggered() const { return g_cancellable_is_cancelled(G_CANCELLABLE(cancellable_)); }

void connect_async(std::shared_ptr<Roots> roots, ConnectOptions options, Handlers handlers, Opened done) {
  auto target = parse_target(roots.get(), options);
  if (!target) {
    done(std::unexpected(target.error()));
    return;
  }
  auto* hs = new Handshake;
  hs->target = std::move(target->first);
  hs->uri = target->second;
  hs->setup = ClientSetup{roots ? static_cast<GTlsDatabase*>(roots->database()) : nullptr, options.tcp_keepalive};
  hs->roots = std::move(roots);
  hs->cancel = options.cancel;
  hs->key = fresh_key();
  hs->request = request_text(hs->target, hs->key, options.headers);
  hs->options = std::move(options);
  hs->handlers = std::move(handlers);
  hs->done = std::move(done);
  // The connection's sources belong to the socket thread's context: it is made there.
  post([hs] { begin(hs); });
}

std::expected<Connection, ConnectError> connect(const std::shared_ptr<Roots>& roots, const ConnectOptions& options,
                                                Handlers handlers) {
  auto made = std::make_shared<std::promise<std::expected<Connection, ConnectError>>>();
  auto future = made->get_future();
  connect_async(roots, options, std::move(handlers), [made](std::expected<Connection, ConnectError> r) {
    made->set_value(std::move(r));
  });
  return future.get();
}

}  // namespace velora_lib::websocket
