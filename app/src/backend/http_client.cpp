#include "velora_lib/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stdexcept>

namespace velora_lib::backend {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodyTarget {
  std::string* body;
  const std::function<bool(std::uint16_t, std::string_view)>* sink;
  CURL* easy;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  const size_t n = size * count;
  if (*target->sink) {
    long status = 0;
    curl_easy_getinfo(target->easy, CURLINFO_RESPONSE_CODE, &status);
    return (*target->sink)(static_cast<std::uint16_t>(status), std::string_view(data, n)) ? n : 0;
  }
  target->body->append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::function<bool()>*>(user);
  return (*stop && (*stop)()) ? 1 : 0;
}

}  // namespace

// Named, not anonymous: HttpClient::Impl, declared in the header, keeps these in its idle list, and a
// member of a type with internal linkage would differ in every batch this file is compiled in.
namespace http_slots {

// One transfer slot: a multi handle (which owns the connection cache, so its keep-alive connections
// survive between requests) with its easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace http_slots

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<http_slots::Slot>> idle;
  static constexpr std::size_t kMaxIdle = 32;

  std::unique_ptr<http_slots::Slot> checkout() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<http_slots::Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void give_back(std::unique_ptr<http_slots::Slot> slot) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(slot));
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  if (!impl_->share) throw std::runtime_error("failed to build HTTP client");
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  };
  curl_lock_function lock_fn = lock;
  curl_unlock_function unlock_fn = unlock;
  bool ok = curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lock_fn) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlock_fn) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get()) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(impl_->share);
    throw std::runtime_error("failed to build HTTP client");
  }
}

HttpClient::~HttpClient() {
  impl_->idle.clear();  // slots reference the share; they go first
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  auto slot = impl_->checkout();
  if (!slot) return std::unexpected(TransportError{false, false, "failed to build HTTP client"});
  CURL* easy = slot->easy;
  curl_easy_reset(easy);  // keeps the slot's live connections

  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  const auto timeout = request.timeout.value_or(kRequestTimeout);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.value_or(kConnectTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  BodyTarget body_target{&response.body, &request.sink, easy};
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_target);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &request.stop);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_multi_add_handle(slot->multi, easy);
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  bool multi_failed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    if (running == 0) break;
    if (request.stop && request.stop()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(slot->multi, nullptr, 0, 100, nullptr);
  }
  if (!cancelled && !multi_failed) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(slot->multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection, so nothing of it is reused.
  curl_multi_remove_handle(slot->multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (result == CURLE_ABORTED_BY_CALLBACK) cancelled = true;
  if (cancelled) {
    impl_->give_back(std::move(slot));
    return std::unexpected(TransportError{false, true, "request cancelled"});
  }
  if (multi_failed) result = CURLE_RECV_ERROR;

  TransportError failure;
  if (result != CURLE_OK) {
    failure.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    failure.text = error_buffer[0] ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(result));
  }
  impl_->give_back(std::move(slot));
  if (result != CURLE_OK) {
    if (status <= 0) return std::unexpected(std::move(failure));
    response.body_error = std::move(failure);
  }
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace velora_lib::backend
