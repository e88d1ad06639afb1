#pragma once
// The one client of the cloud backend: sign-in session, single-flight token refresh, authorised
// calls, the sign-in commands, the backend proxy, trace upload and backend information.
//
// Every operation blocks the calling thread for its network waits (run the commands on the
// blocking pool); all of them are safe to call from any thread at once. The session mutex is held
// only for short reads and writes, never across a network wait or a keychain call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/http_client.hpp"

namespace velora_lib::backend {

// Replies keep the member order the backend sent.
using Value = nlohmann::ordered_json;
// Polled while a call waits; true abandons the call.
using Stop = std::function<bool()>;

inline constexpr const char* kNoSessionMessage = "Требуется вход в аккаунт";
inline constexpr const char* kNoDescriptionMessage = "Сервер вернул ошибку без описания";
inline constexpr const char* kTimeoutMessage = "Превышено время ожидания ответа сервера";
// What this build sends as "os".
inline constexpr const char* kOsName = "linux";

struct BackendError {
  std::string code;
  std::string message;
  std::optional<Value> details;  // present-but-null is written as "details": null
  std::uint16_t status = 0;      // 0 when no reply caused the error

  static BackendError make(std::string code, std::string message, std::uint16_t status);
  // "timeout" for a time limit, "cancelled" for a stopped request, else "network_unavailable".
  static BackendError from_transport_error(const TransportError& error);
  // {"code", "message", "status", "details"?} in this order.
  Value to_json() const;
  Value into_ipc_error() const { return to_json(); }
};

// The record of an error reply (status outside 2xx).
BackendError error_from_payload(const Value& body, std::uint16_t status);
// "bad_response" for a successful reply whose body is not JSON.
BackendError unreadable_body(const nlohmann::json::parse_error& error, std::string_view text, std::uint16_t status);
// The names of the first 20 members of an object, else nothing.
std::vector<std::string> top_level_keys(const Value& value);

// Invalid UTF-8 repaired: one U+FFFD per maximal invalid subpart.
std::string replace_invalid_utf8(std::string_view bytes);
// Decodes a reply body: invalid UTF-8 replaced, blank -> null, otherwise one JSON document.
std::expected<Value, nlohmann::json::parse_error> decode_body(std::string_view body);

struct Session {
  std::optional<std::string> access_token;
  std::optional<Value> user;
  std::uint64_t expires_at = 0;  // ms since the epoch; 0 when no session
};

struct SessionSummary {
  Value user;  // null when the reply had none
  Value balance;
  bool beta_notice_required = false;
  std::string device_id;

  // {"user", "balance", "beta_notice_required", "device_id"}
  Value to_json() const;
};

struct BackendInfo {
  std::string base_url;
  std::string device_id;
  std::string app_version;
  std::string os;
  std::string os_version;
  bool has_stored_session = false;

  Value to_json() const;
};

// Where the refresh token lives. The system store is the Secret Service (velora_lib::secure_store).
struct CredentialStore {
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string& key)> read;
  std::function<std::expected<void, std::string>(const std::string& key, const std::string& secret)> write;
  std::function<std::expected<void, std::string>(const std::string& key)> remove;

  static CredentialStore system();
};

// What one socket attempt needs: the address and the caller's identity, made per attempt.
struct VoiceConnection {
  std::string url;
  std::string token;
  std::string device_id;
  std::string app_version;
};

// The relay address of a base URL: trailing "/" removed, "https://" -> "wss://", "http://" ->
// "ws://" (lower case only), then "/remote/v1/ws".
std::expected<std::string, BackendError> relay_address(std::string_view base_url);

// Milliseconds since the Unix epoch by the system clock (0 before the epoch).
std::uint64_t now_ms();

class BackendState {
 public:
  // The production client: base address from the build (or VELORA_BACKEND_URL in end-to-end runs,
  // that is when VELORA_E2E is set), keychain key for "refresh-token".
  static std::shared_ptr<BackendState> create(std::string device_id, std::string app_version);
  static std::shared_ptr<BackendState> with_settings(std::string device_id, std::string app_version,
                                                     std::string base_url, std::string refresh_key,
                                                     CredentialStore credentials = CredentialStore::system());
  // The base address `create` would choose now.
  static std::string default_base_url();

  BackendState(std::string device_id, std::string app_version, std::string base_url, std::string refresh_key,
               CredentialStore credentials);
  // Waits for a refresh still in flight, which is abandoned.
  ~BackendState();
  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;

  const std::string& device_id() const { return device_id_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& refresh_key() const { return refresh_key_; }
  std::uint64_t generation() const { return generation_.load(); }
  const HttpClient& client() const { return client_; }

  // --- state and session ---
  std::string url(std::string_view path) const;
  // X-Device-ID, X-App-Version, X-Velora-Locale; a value that is not a valid header value is left out.
  std::vector<std::pair<std::string, std::string>> base_headers() const;
  // The access token when it is valid for more than 60 more seconds.
  std::optional<std::string> access_token() const;
  std::expected<SessionSummary, BackendError> store_session(const Value& reply);
  void clear_session();
  bool current_user_is_guest() const;
  Session session_snapshot() const;

  // --- refresh and authorised calls ---
  // One refresh at a time in the process; a caller that finds one in flight waits for it. `timeout`
  // and `stop` end only this caller's wait ("timeout", "cancelled"): the backend spends the old
  // refresh token as soon as it takes the request, so the refresh itself always runs to its end
  // and stores the new token for whoever asks next.
  std::expected<bool, BackendError> refresh_within(std::optional<std::chrono::milliseconds> timeout,
                                                   const Stop& stop = {});
  std::expected<bool, BackendError> refresh() { return refresh_within(std::nullopt); }
  std::expected<std::string, BackendError> ensure_token(const Stop& stop = {});
  std::optional<std::string> current_token_refreshed();
  std::expected<Value, BackendError> authorized_within(std::string_view method, std::string_view path,
                                                       std::optional<Value> body,
                                                       std::optional<std::chrono::milliseconds> deadline,
                                                       const Stop& stop = {});
  std::expected<Value, BackendError> authorized(std::string_view method, std::string_view path,
                                                std::optional<Value> body, const Stop& stop = {}) {
    return authorized_within(method, path, std::move(body), std::nullopt, stop);
  }
  std::expected<Value, BackendError> call(std::string_view method, std::string_view path, std::optional<Value> body) {
    return authorized(method, path, std::move(body));
  }

  // --- restore and sign-out ---
  std::expected<std::optional<SessionSummary>, BackendError> restore_within(std::chrono::milliseconds limit);
  std::expected<std::optional<SessionSummary>, BackendError> restore() {
    return restore_within(std::chrono::seconds(20));
  }
  void sign_out();

  // --- sign-in ---
  std::expected<SessionSummary, BackendError> password_login(const std::string& email, const std::string& password,
                                                             bool expect_guest_upgrade);
  std::expected<SessionSummary, BackendError> register_account(const std::string& email,
                                                               const std::string& password,
                                                               bool expect_guest_upgrade);
  std::expected<SessionSummary, BackendError> email_code_login(const std::string& email, const std::string& code,
                                                               bool expect_guest_upgrade);
  std::expected<SessionSummary, BackendError> flash_call_login(const std::string& phone, const std::string& code,
                                                               bool expect_guest_upgrade);
  std::expected<Value, BackendError> send_email_code(const std::string& email, const std::string& purpose);
  std::expected<Value, BackendError> request_flash_call(const std::string& phone);
  std::expected<SessionSummary, BackendError> reset_password(const std::string& email, const std::string& code,
                                                             const std::string& password);
  std::expected<SessionSummary, BackendError> guest_login();

  // --- proxy, trace upload, information ---
  std::expected<Value, BackendError> public_get_within(std::string_view path, std::chrono::milliseconds limit,
                                                       const Stop& stop = {});
  std::expected<Value, BackendError> public_get(std::string_view path) {
    return public_get_within(path, std::chrono::seconds(15));
  }
  std::expected<Value, BackendError> upload_trace(const std::string& task_id, const std::string& trace_json);
  BackendInfo backend_info() const;

  // --- sockets ---
  // The speech service: a token, then "/config" (15 s); "voice_disabled" unless voice.enabled is
  // true and voice.proxyUrl a "wss://" text. `stop` ends the wait for a token refresh and
  // abandons the configuration request.
  std::expected<VoiceConnection, BackendError> voice_connection(const Stop& stop = {});
  // The relay: a token, then the address from the base URL; no request of its own.
  std::expected<VoiceConnection, BackendError> remote_socket_connection();

 private:
  struct Sent {
    std::uint16_t status = 0;
    Value value;  // null when the body was empty, unreadable or not JSON
  };
  std::expected<Sent, BackendError> post_unauthorised(std::string_view path, const nlohmann::json& body,
                                                      std::optional<std::string> bearer);
  std::expected<SessionSummary, BackendError> sign_in(std::string_view path, nlohmann::json body,
                                                      bool expect_guest_upgrade);
  // Stores a reply only when no sign-in, sign-out or other store happened since `version` was read.
  std::expected<std::optional<SessionSummary>, BackendError> store_session_if(const Value& reply,
                                                                              std::optional<std::uint64_t> version);
  SessionSummary summary_of(const Value& reply, const std::optional<Value>& user) const;
  struct RefreshFlight;
  // The refresh request and what follows from its answer, on the flight's own thread.
  std::expected<bool, BackendError> run_refresh();
  void fly(const std::shared_ptr<RefreshFlight>& flight);

  std::string device_id_;
  std::string base_url_;
  std::string app_version_;
  std::string refresh_key_;
  CredentialStore credentials_;
  HttpClient client_;

  mutable std::mutex session_mutex_;
  Session session_;
  std::atomic<std::uint64_t> generation_{0};

  // The refresh in flight, if any, and the thread of the latest one. A refresh runs on a thread of
  // its own, so that no caller giving up can cut it short.
  std::mutex flight_mutex_;
  std::shared_ptr<RefreshFlight> flight_;
  std::thread flight_thread_;
  std::atomic<bool> closing_{false};  // the state is going away: a refresh in flight is abandoned

  // Serialises every change of the stored session (keychain item and in-memory session together),
  // so both always come from the same reply, and counts those changes.
  std::mutex commit_mutex_;
  std::uint64_t session_version_ = 0;  // guarded by commit_mutex_
};

// gzip (RFC 1952) at level 6 with no name, comment or time stamp.
std::expected<std::string, std::string> gzip(std::string_view bytes);

// Upload addresses must be https; plain http only to a loopback host while the backend itself is
// on a loopback host (compared on the parsed host, not on a text prefix).
std::expected<void, BackendError> assert_upload_url_allowed(std::string_view url, std::string_view base_url);

// IPC command functions. Each reads its arguments from the page's object (the shell's argument
// texts on a missing or mistyped one) and answers a JSON value, or a rejection value: a text for
// an argument error, the BackendError record otherwise.
namespace commands {

using IpcResult = std::expected<Value, Value>;

IpcResult auth_login(BackendState& state, const nlohmann::json& args);
IpcResult auth_register(BackendState& state, const nlohmann::json& args);
IpcResult auth_code_login(BackendState& state, const nlohmann::json& args);
IpcResult auth_flash_call_login(BackendState& state, const nlohmann::json& args);
IpcResult auth_send_code(BackendState& state, const nlohmann::json& args);
IpcResult auth_request_flash_call(BackendState& state, const nlohmann::json& args);
IpcResult auth_reset_password(BackendState& state, const nlohmann::json& args);
IpcResult auth_guest(BackendState& state, const nlohmann::json& args);
IpcResult auth_restore(BackendState& state, const nlohmann::json& args);
IpcResult auth_logout(BackendState& state, const nlohmann::json& args);
IpcResult api_request(BackendState& state, const nlohmann::json& args);
IpcResult api_public_get(BackendState& state, const nlohmann::json& args);
IpcResult upload_trace(BackendState& state, const nlohmann::json& args);
IpcResult backend_info(BackendState& state, const nlohmann::json& args);

// Begins the stored session's restore and the service configuration's read at once, in the
// background, for the page's first auth_restore and api_public_get("/config") to take.
void start_early_reads(const std::shared_ptr<BackendState>& state);

}  // namespace commands
}  // namespace velora_lib::backend
