#include "velora_lib/backend.hpp"

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/i18n.hpp"
#include "velora_lib/secure_store.hpp"

#ifndef VELORA_DEFAULT_BACKEND_URL
#define VELORA_DEFAULT_BACKEND_URL "https://api.velora.app"
#endif

namespace velora_lib::backend {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

BackendError stopped_wait() { return BackendError::from_transport_error(TransportError{false, true, {}}); }

std::string trim_copy(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Value SessionSummary::to_json() const {
  Value out = Value::object();
  out["user"] = user;
  out["balance"] = balance;
  out["beta_notice_required"] = beta_notice_required;
  out["device_id"] = device_id;
  return out;
}

Value BackendInfo::to_json() const {
  Value out = Value::object();
  out["base_url"] = base_url;
  out["device_id"] = device_id;
  out["app_version"] = app_version;
  out["os"] = os;
  out["os_version"] = os_version;
  out["has_stored_session"] = has_stored_session;
  return out;
}

CredentialStore CredentialStore::system() {
  CredentialStore store;
  store.read = [](const std::string& key) { return secure_store::read(key); };
  store.write = [](const std::string& key, const std::string& secret) { return secure_store::write(key, secret); };
  store.remove = [](const std::string& key) { return secure_store::remove(key); };
  return store;
}

std::string BackendState::default_base_url() {
  // An end-to-end run may point the program at a local stand; a normal run never reads it.
  if (std::getenv("VELORA_E2E") != nullptr) {
    if (const char* env = std::getenv("VELORA_BACKEND_URL"); env && !trim_copy(env).empty()) return env;
  }
  return VELORA_DEFAULT_BACKEND_URL;
}

std::shared_ptr<BackendState> BackendState::create(std::string device_id, std::string app_version) {
  return with_settings(std::move(device_id), std::move(app_version), default_base_url(),
                       secure_store::key_for("refresh-token"));
}

std::shared_ptr<BackendState> BackendState::with_settings(std::string device_id, std::string app_version,
                                                          std::string base_url, std::string refresh_key,
                                                          CredentialStore credentials) {
  return std::make_shared<BackendState>(std::move(device_id), std::move(app_version), std::move(base_url),
                                        std::move(refresh_key), std::move(credentials));
}

BackendState::BackendState(std::string device_id, std::string app_version, std::string base_url,
                           std::string refresh_key, CredentialStore credentials)
    : device_id_(std::move(device_id)),
      base_url_(std::move(base_url)),
      app_version_(std::move(app_version)),
      refresh_key_(std::move(refresh_key)),
      credentials_(std::move(credentials)) {}

BackendState::~BackendState() {
  closing_ = true;
  std::thread last;
  {
    std::lock_guard lock(flight_mutex_);
    last = std::move(flight_thread_);
  }
  if (!last.joinable()) return;
  if (last.get_id() == std::this_thread::get_id()) {
    last.detach();
  } else {
    last.join();
  }
}

std::string BackendState::url(std::string_view path) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

std::vector<std::pair<std::string, std::string>> BackendState::base_headers() const {
  std::vector<std::pair<std::string, std::string>> headers;
  auto add = [&](const char* name, std::string value) {
    if (valid_header_value(value)) headers.emplace_back(name, std::move(value));
  };
  add("X-Device-ID", device_id_);
  add("X-App-Version", app_version_);
  add("X-Velora-Locale", i18n::current() == i18n::Language::English ? "en" : "ru");
  return headers;
}

std::optional<std::string> BackendState::access_token() const {
  std::lock_guard lock(session_mutex_);
  if (!session_.access_token) return std::nullopt;
  if (session_.expires_at > now_ms() + 60'000) return session_.access_token;
  return std::nullopt;
}

Session BackendState::session_snapshot() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

bool BackendState::current_user_is_guest() const {
  std::lock_guard lock(session_mutex_);
  if (!session_.user || !session_.user->is_object()) return false;
  auto it = session_.user->find("is_guest");
  return it != session_.user->end() && it->is_boolean() && it->get<bool>();
}

SessionSummary BackendState::summary_of(const Value& reply, const std::optional<Value>& user) const {
  SessionSummary summary;
  summary.user = user ? *user : Value(nullptr);
  summary.balance = reply.contains("balance") ? reply["balance"] : Value(nullptr);
  summary.beta_notice_required = reply.contains("beta_notice_required") && reply["beta_notice_required"].is_boolean() &&
                                 reply["beta_notice_required"].get<bool>();
  summary.device_id = device_id_;
  return summary;
}

std::expected<std::optional<SessionSummary>, BackendError> BackendState::store_session_if(
    const Value& reply, std::optional<std::uint64_t> version) {
  if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string()) {
    return std::unexpected(BackendError::make("bad_response", "В ответе нет access_token", 0));
  }
  std::uint64_t lifetime_s = 900;
  if (auto it = reply.find("expires_in"); it != reply.end() && (it->is_number_unsigned() || it->is_number_integer())) {
    if (it->is_number_unsigned()) {
      lifetime_s = std::min<std::uint64_t>(it->get<std::uint64_t>(), 86'400);
    } else if (const auto v = it->get<std::int64_t>(); v >= 0) {
      lifetime_s = std::min<std::uint64_t>(static_cast<std::uint64_t>(v), 86'400);
    }
  }
  std::optional<Value> user;
  if (reply.contains("user")) user = reply["user"];

  // The keychain item and the in-memory session change together, so overlapping sign-ins never
  // leave one reply's refresh token beside another reply's session.
  std::lock_guard commit(commit_mutex_);
  if (version && *version != session_version_) return std::optional<SessionSummary>{};
  if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
    if (auto written = credentials_.write(refresh_key_, it->get<std::string>()); !written) {
      return std::unexpected(BackendError::make("secure_store", written.error(), 0));
    }
  }
  {
    std::lock_guard lock(session_mutex_);
    session_.access_token = reply["access_token"].get<std::string>();
    const std::uint64_t now = now_ms();
    const std::uint64_t add = lifetime_s * 1000;
    session_.expires_at = now > std::numeric_limits<std::uint64_t>::max() - add
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + add;
    session_.user = user;
  }
  ++session_version_;
  return std::optional<SessionSummary>(summary_of(reply, user));
}

std::expected<SessionSummary, BackendError> BackendState::store_session(const Value& reply) {
  auto stored = store_session_if(reply, std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  return std::move(**stored);
}

void BackendState::clear_session() {
  std::lock_guard commit(commit_mutex_);
  {
    std::lock_guard lock(session_mutex_);
    session_ = Session{};
  }
  ++session_version_;
  (void)credentials_.remove(refresh_key_);
}

struct BackendState::RefreshFlight {
  std::mutex mutex;
  std::condition_variable landed;
  bool done = false;
  std::expected<bool, BackendError> result = false;
};

void BackendState::fly(const std::shared_ptr<RefreshFlight>& flight) {
  std::expected<bool, BackendError> result = false;
  try {
    result = run_refresh();
  } catch (const std::exception& e) {
    result = std::unexpected(BackendError::make("internal_error", fmt::format("Внутренняя ошибка: {}", e.what()), 0));
  }
  // Out of the slot before it lands: a waiter that wakes and looks again never finds it there.
  {
    std::lock_guard lock(flight_mutex_);
    if (flight_ == flight) flight_.reset();
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->result = std::move(result);
    flight->done = true;
  }
  flight->landed.notify_all();
}

std::expected<bool, BackendError> BackendState::refresh_within(std::optional<std::chrono::milliseconds> timeout,
                                                               const Stop& stop) {
  std::optional<SteadyClock::time_point> until;
  if (timeout) until = SteadyClock::now() + *timeout;
  const std::uint64_t seen_generation = generation_.load();
  if (stop && stop()) return std::unexpected(stopped_wait());
  for (;;) {
    std::shared_ptr<RefreshFlight> flight;
    bool mine = false;
    bool here = false;  // no thread to be had: this caller flies it, to its end
    std::thread landed;
    {
      std::lock_guard lock(flight_mutex_);
      if (flight_) {
        flight = flight_;
      } else {
        if (generation_.load() != seen_generation) return access_token().has_value();
        flight = std::make_shared<RefreshFlight>();
        flight_ = flight;
        mine = true;
        landed = std::move(flight_thread_);
        try {
          flight_thread_ = std::thread([this, flight] { fly(flight); });
        } catch (const std::system_error&) {
          here = true;
        }
      }
    }
    if (landed.joinable()) landed.join();  // its flight is over: only the thread's exit is left
    if (here) fly(flight);

    std::expected<bool, BackendError> result = false;
    for (;;) {
      if (stop && stop()) return std::unexpected(stopped_wait());
      const auto now = SteadyClock::now();
      if (until && now >= *until) return std::unexpected(BackendError::make("timeout", kTimeoutMessage, 0));
      auto wake = now + std::chrono::milliseconds(50);
      if (until) wake = std::min(wake, *until);
      std::unique_lock lock(flight->mutex);
      if (flight->landed.wait_until(lock, wake, [&] { return flight->done; })) {
        result = flight->result;
        break;
      }
    }
    if (mine) return result;
    // Another caller's refresh: its new token serves this one too; after a failure this caller
    // makes its own attempt.
    if (result && *result) return access_token().has_value();
  }
}

std::expected<bool, BackendError> BackendState::run_refresh() {
  // Every sign-in, sign-out and store after this point makes this refresh's answer stale.
  std::uint64_t version = 0;
  {
    std::lock_guard commit(commit_mutex_);
    version = session_version_;
  }
  auto stored = credentials_.read(refresh_key_);
  if (!stored) return std::unexpected(BackendError::make("secure_store", stored.error(), 0));
  if (!*stored) return false;

  HttpRequest request;
  request.method = "POST";
  request.url = url("/auth/refresh");
  request.headers = base_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump(Value{{"refresh_token", **stored}});
  // Only the client's own limits and the state's end cut it short, never a caller.
  request.stop = [this] { return closing_.load(); };
  auto sent = client_.send(request);
  if (!sent) return std::unexpected(BackendError::from_transport_error(sent.error()));
  if (sent->body_error && sent->body_error->cancelled) {
    return std::unexpected(BackendError::from_transport_error(*sent->body_error));
  }
  Value body = nullptr;
  if (!sent->body_error) {
    if (auto decoded = decode_body(sent->body)) body = std::move(*decoded);
  }
  const std::uint16_t status = sent->status;
  if (status < 200 || status > 299) {
    if (status == 400 || status == 401 || status == 403) {
      // A refused refresh token signs the user out, unless the session changed meanwhile (a new
      // sign-in must not be undone by a refusal of the token it replaced).
      std::lock_guard commit(commit_mutex_);
      if (session_version_ == version) {
        {
          std::lock_guard lock(session_mutex_);
          session_ = Session{};
        }
        ++session_version_;
        (void)credentials_.remove(refresh_key_);
      }
    }
    return std::unexpected(error_from_payload(body, status));
  }
  auto committed = store_session_if(body, version);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) {
    // A sign-out or sign-in happened while the refresh was in flight: its answer is discarded.
    return access_token().has_value();
  }
  generation_.fetch_add(1);
  return true;
}

std::expected<std::string, BackendError> BackendState::ensure_token(const Stop& stop) {
  if (auto token = access_token()) return *token;
  auto refreshed = refresh_within(std::nullopt, stop);
  if (!refreshed) return std::unexpected(refreshed.error());
  if (auto token = access_token()) return *token;
  return std::unexpected(BackendError::make("unauthorized", kNoSessionMessage, 401));
}

std::optional<std::string> BackendState::current_token_refreshed() {
  auto token = ensure_token();
  if (!token) return std::nullopt;
  return *token;
}

std::expected<Value, BackendError> BackendState::authorized_within(std::string_view method, std::string_view path,
                                                                   std::optional<Value> body,
                                                                   std::optional<std::chrono::milliseconds> deadline,
                                                                   const Stop& stop) {
  std::optional<SteadyClock::time_point> until;
  if (deadline) until = SteadyClock::now() + *deadline;
  bool retried = false;
  const std::optional<std::string> body_text = body ? std::optional<std::string>(dump(*body)) : std::nullopt;
  for (;;) {
    auto token = ensure_token(stop);
    if (!token) return std::unexpected(token.error());

    HttpRequest request;
    request.method = std::string(method);
    request.url = url(path);
    request.headers = base_headers();
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body_text) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body_text;
    }
    request.stop = stop;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - SteadyClock::now());
      if (left.count() <= 0) return std::unexpected(BackendError::make("timeout", kTimeoutMessage, 0));
      request.timeout = left;
    }
    auto sent = client_.send(request);
    if (!sent) return std::unexpected(BackendError::from_transport_error(sent.error()));
    const std::uint16_t status = sent->status;
    const bool success = status >= 200 && status <= 299;
    std::string_view raw = sent->body;
    if (sent->body_error) {
      if (success || sent->body_error->cancelled) {
        return std::unexpected(BackendError::from_transport_error(*sent->body_error));
      }
      raw = {};
    }
    Value value = nullptr;
    if (auto decoded = decode_body(raw)) {
      value = std::move(*decoded);
    } else if (success) {
      return std::unexpected(unreadable_body(decoded.error(), replace_invalid_utf8(raw), status));
    }
    if (status == 401) {
      if (retried) return std::unexpected(error_from_payload(value, 401));
      retried = true;
      auto refreshed = refresh_within(std::nullopt, stop);
      if (!refreshed) return std::unexpected(refreshed.error());
      if (!*refreshed) return std::unexpected(error_from_payload(value, 401));
      continue;
    }
    if (success) return value;
    return std::unexpected(error_from_payload(value, status));
  }
}

std::expected<std::optional<SessionSummary>, BackendError> BackendState::restore_within(
    std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  auto refreshed = refresh_within(limit);
  if (!refreshed) return std::unexpected(refreshed.error());
  if (!*refreshed) return std::optional<SessionSummary>{};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  auto me = authorized_within("GET", "/me", std::nullopt, left);
  if (!me) return std::unexpected(me.error());
  const Value& reply = *me;
  SessionSummary summary;
  summary.user = reply.is_object() && reply.contains("user") ? reply["user"] : Value(nullptr);
  summary.balance = reply.is_object() && reply.contains("balance") ? reply["balance"] : Value(nullptr);
  summary.beta_notice_required = reply.is_object() && reply.contains("beta_notice_required") &&
                                 reply["beta_notice_required"].is_boolean() &&
                                 reply["beta_notice_required"].get<bool>();
  summary.device_id = device_id_;
  return std::optional<SessionSummary>(std::move(summary));
}

void BackendState::sign_out() {
  auto stored = credentials_.read(refresh_key_);
  if (stored && *stored) {
    HttpRequest request;
    request.method = "POST";
    request.url = url("/auth/logout");
    request.headers = base_headers();
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump(Value{{"refresh_token", **stored}});
    (void)client_.send(request);
  }
  // Moves the session version on, so a refresh still in flight discards its answer and the user
  // stays signed out.
  clear_session();
}

}  // namespace velora_lib::backend
