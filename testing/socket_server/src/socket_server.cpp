#include "socket_server/socket_server.hpp"

#include <strings.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <libsoup/soup.h>

namespace velora_testing {

std::string SocketServer::Peer::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct Connection {
  SoupWebsocketConnection* ws = nullptr;
  std::size_t index = 0;
};

struct SocketServer::Impl {
  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  SoupSession* client = nullptr;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::vector<Peer> peers;
  std::vector<Connection*> open;

  // Runs `fn` on the server's thread and waits for it.
  void call(std::function<void()> fn) {
    std::promise<void> done;
    auto* job = new std::pair<std::function<void()>, std::promise<void>*>(std::move(fn), &done);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(p);
          j->first();
          j->second->set_value();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(p); });
    done.get_future().wait();
  }
};

namespace {

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* conn = static_cast<Connection*>(data);
  auto* impl = static_cast<SocketServer::Impl*>(g_object_get_data(G_OBJECT(conn->ws), "impl"));
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::lock_guard lock(impl->mutex);
  impl->peers[conn->index].frames.push_back({type == SOUP_WEBSOCKET_DATA_TEXT, std::string(bytes ? bytes : "", size)});
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* conn = static_cast<Connection*>(data);
  auto* impl = static_cast<SocketServer::Impl*>(g_object_get_data(G_OBJECT(ws), "impl"));
  {
    std::lock_guard lock(impl->mutex);
    impl->peers[conn->index].closed = true;
    std::erase(impl->open, conn);
  }
  g_signal_handlers_disconnect_by_data(ws, data);
  g_object_unref(ws);
  delete conn;
}

void on_socket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* ws, gpointer data) {
  auto* impl = static_cast<SocketServer::Impl*>(data);
  SocketServer::Peer peer;
  peer.path = path;
  peer.opened = std::chrono::steady_clock::now();
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) peer.headers.emplace_back(name, value);
  auto* conn = new Connection;
  conn->ws = ws;
  g_object_ref(ws);
  g_object_set_data(G_OBJECT(ws), "impl", impl);
  {
    std::lock_guard lock(impl->mutex);
    conn->index = impl->peers.size();
    impl->peers.push_back(std::move(peer));
    impl->open.push_back(conn);
  }
  g_signal_connect(ws, "message", G_CALLBACK(on_message), conn);
  g_signal_connect(ws, "closed", G_CALLBACK(on_closed), conn);
  for (const auto& text : impl->options.greeting) soup_websocket_connection_send_text(ws, text.c_str());
  if (impl->options.close_on_open) soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

struct Forward {
  SoupServerMessage* original;
  SoupMessage* outgoing;
};

void on_forwarded(GObject* source, GAsyncResult* res, gpointer data) {
  auto* f = static_cast<Forward*>(data);
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err);
  if (!body) {
    soup_server_message_set_status(f->original, 502, nullptr);
    if (err) g_error_free(err);
  } else {
    soup_server_message_set_status(f->original, soup_message_get_status(f->outgoing), nullptr);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(f->outgoing));
    const char* name = nullptr;
    const char* value = nullptr;
    SoupMessageHeaders* out = soup_server_message_get_response_headers(f->original);
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Transfer-Encoding") == 0 ||
          strcasecmp(name, "Connection") == 0 || strcasecmp(name, "Keep-Alive") == 0)
        continue;
      soup_message_headers_append(out, name, value);
    }
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    const char* type = soup_message_headers_get_content_type(soup_message_get_response_headers(f->outgoing), nullptr);
    soup_server_message_set_response(f->original, type ? type : "application/octet-stream", SOUP_MEMORY_COPY,
                                     bytes ? bytes : "", size);
    g_bytes_unref(body);
  }
  soup_server_message_unpause(f->original);
  g_object_unref(f->outgoing);
  g_object_unref(f->original);
  delete f;
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* impl = static_cast<SocketServer::Impl*>(data);
  if (impl->options.forward_to.empty()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  GUri* uri = soup_server_message_get_uri(msg);
  std::string target = impl->options.forward_to + path;
  if (const char* q = g_uri_get_query(uri)) target += std::string("?") + q;
  SoupMessage* out = soup_message_new(soup_server_message_get_method(msg), target.c_str());
  if (!out) {
    soup_server_message_set_status(msg, 400, nullptr);
    return;
  }
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name = nullptr;
  const char* value = nullptr;
  SoupMessageHeaders* headers = soup_message_get_request_headers(out);
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (strcasecmp(name, "Host") == 0 || strcasecmp(name, "Content-Length") == 0 ||
        strcasecmp(name, "Connection") == 0 || strcasecmp(name, "Accept-Encoding") == 0)
      continue;
    soup_message_headers_append(headers, name, value);
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  if (g_bytes_get_size(bytes) > 0 || strcmp(soup_server_message_get_method(msg), "GET") != 0) {
    const char* type = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
    soup_message_set_request_body_from_bytes(out, type ? type : "application/octet-stream", bytes);
  }
  g_bytes_unref(bytes);
  auto* f = new Forward{msg, out};
  g_object_ref(msg);
  soup_server_message_pause(msg);
  soup_session_send_and_read_async(impl->client, out, G_PRIORITY_DEFAULT, nullptr, on_forwarded, f);
}

}  // namespace

SocketServer::SocketServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &ready] {
    g_main_context_push_thread_default(impl->context);
    GError* err = nullptr;
    GTlsCertificate* cert = nullptr;
    if (!impl->options.cert_file.empty()) {
      cert = g_tls_certificate_new_from_files(impl->options.cert_file.c_str(), impl->options.key_file.c_str(), &err);
      if (!cert) {
        ready.set_value(std::string("certificate: ") + (err ? err->message : "?"));
        return;
      }
    }
    impl->server = cert ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
    if (cert) g_object_unref(cert);
    impl->client = soup_session_new_with_options("timeout", 120, nullptr);
    soup_server_add_handler(impl->server, nullptr, on_request, impl, nullptr);
    for (const auto& path : impl->options.socket_paths) {
      soup_server_add_websocket_handler(impl->server, path.c_str(), nullptr, nullptr, on_socket, impl, nullptr);
    }
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(lo, 0);
    g_object_unref(lo);
    bool ok = soup_server_listen(impl->server, address, cert ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0),
                                 &err);
    g_object_unref(address);
    if (!ok) {
      ready.set_value(std::string("listen: ") + (err ? err->message : "?"));
      return;
    }
    GSList* uris = soup_server_get_uris(impl->server);
    impl->port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    ready.set_value("");
    g_main_loop_run(impl->loop);
    soup_server_disconnect(impl->server);
    g_object_unref(impl->server);
    g_object_unref(impl->client);
    g_main_context_pop_thread_default(impl->context);
  });
  std::string why = started.get();
  if (!why.empty()) {
    impl_->thread.join();
    throw std::runtime_error("socket server: " + why);
  }
}

SocketServer::~SocketServer() {
  close_all();
  impl_->call([impl = impl_.get()] { g_main_loop_quit(impl->loop); });
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

int SocketServer::port() const { return impl_->port; }

std::string SocketServer::ws_base() const {
  return (impl_->options.cert_file.empty() ? "ws://127.0.0.1:" : "wss://127.0.0.1:") + std::to_string(impl_->port);
}

std::string SocketServer::http_base() const {
  return (impl_->options.cert_file.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<SocketServer::Peer> SocketServer::peers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers;
}

SocketServer::Peer SocketServer::peer(std::size_t i) const {
  std::lock_guard lock(impl_->mutex);
  return i < impl_->peers.size() ? impl_->peers[i] : Peer{};
}

std::size_t SocketServer::frame_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers.empty() ? 0 : impl_->peers.back().frames.size();
}

std::size_t SocketServer::open_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open.size();
}

void SocketServer::send_text(const std::string& text) {
  impl_->call([impl = impl_.get(), text] {
    std::vector<Connection*> open;
    {
      std::lock_guard lock(impl->mutex);
      open = impl->open;
    }
    for (auto* c : open) soup_websocket_connection_send_text(c->ws, text.c_str());
  });
}

void SocketServer::send_binary(const std::string& bytes) {
  impl_->call([impl = impl_.get(), bytes] {
    std::vector<Connection*> open;
    {
      std::lock_guard lock(impl->mutex);
      open = impl->open;
    }
    for (auto* c : open) soup_websocket_connection_send_binary(c->ws, bytes.data(), bytes.size());
  });
}

void SocketServer::close_all() {
  impl_->call([impl = impl_.get()] {
    std::vector<Connection*> open;
    {
      std::lock_guard lock(impl->mutex);
      open = impl->open;
    }
    for (auto* c : open) {
      if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
    }
  });
}

bool SocketServer::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velora_testing
