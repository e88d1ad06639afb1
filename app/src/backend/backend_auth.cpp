// Sign-in, registration, code and password-reset requests, guest sign-in.
#include <fmt/format.h>

#include "velora_lib/backend.hpp"
#include "velora_lib/hardware.hpp"
#include "velora_tools/system.hpp"

namespace velora_lib::backend {
namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<BackendState::Sent, BackendError> BackendState::post_unauthorised(std::string_view path,
                                                                                const nlohmann::json& body,
                                                                                std::optional<std::string> bearer) {
  HttpRequest request;
  request.method = "POST";
  request.url = url(path);
  request.headers = base_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = dump(body);  // keys in ascending byte order
  auto sent = client_.send(request);
  if (!sent) return std::unexpected(BackendError::from_transport_error(sent.error()));
  Sent out;
  out.status = sent->status;
  out.value = nullptr;
  // A body that breaks off or is not JSON counts as null here; callers decide what null means.
  if (!sent->body_error) {
    if (auto decoded = decode_body(sent->body)) out.value = std::move(*decoded);
  }
  return out;
}

std::expected<SessionSummary, BackendError> BackendState::sign_in(std::string_view path, nlohmann::json body,
                                                                   bool expect_guest_upgrade) {
  const bool upgrade = expect_guest_upgrade || current_user_is_guest();
  body["expect_guest_upgrade"] = upgrade;
  body["hardware_id"] = hardware::hardware_id();
  body["os"] = kOsName;
  body["os_version"] = velora_tools::system::os_version();
  auto bearer = current_token_refreshed();
  auto sent = post_unauthorised(path, body, std::move(bearer));
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_payload(sent->value, sent->status));
  return store_session(sent->value);
}

std::expected<SessionSummary, BackendError> BackendState::password_login(const std::string& email,
                                                                         const std::string& password,
                                                                         bool expect_guest_upgrade) {
  return sign_in("/auth/login", {{"email", email}, {"password", password}}, expect_guest_upgrade);
}

std::expected<SessionSummary, BackendError> BackendState::register_account(const std::string& email,
                                                                           const std::string& password,
                                                                           bool expect_guest_upgrade) {
  return sign_in("/auth/register", {{"email", email}, {"password", password}}, expect_guest_upgrade);
}

std::expected<SessionSummary, BackendError> BackendState::email_code_login(const std::string& email,
                                                                           const std::string& code,
                                                                           bool expect_guest_upgrade) {
  return sign_in("/auth/code/login", {{"code", code}, {"email", email}}, expect_guest_upgrade);
}

std::expected<SessionSummary, BackendError> BackendState::flash_call_login(const std::string& phone,
                                                                           const std::string& code,
                                                                           bool expect_guest_upgrade) {
  return sign_in("/auth/phone/login", {{"code", code}, {"phone", phone}}, expect_guest_upgrade);
}

std::expected<Value, BackendError> BackendState::send_email_code(const std::string& email,
                                                                 const std::string& purpose) {
  auto sent = post_unauthorised("/auth/code", {{"email", email}, {"purpose", purpose}}, std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_payload(sent->value, sent->status));
  return std::move(sent->value);
}

std::expected<Value, BackendError> BackendState::request_flash_call(const std::string& phone) {
  auto sent = post_unauthorised("/auth/phone/call", {{"phone", phone}}, std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_payload(sent->value, sent->status));
  return std::move(sent->value);
}

std::expected<SessionSummary, BackendError> BackendState::reset_password(const std::string& email,
                                                                         const std::string& code,
                                                                         const std::string& password) {
  nlohmann::json body = {{"code", code},
                         {"email", email},
                         {"os", kOsName},
                         {"os_version", velora_tools::system::os_version()},
                         {"password", password}};
  auto sent = post_unauthorised("/auth/password/reset", body, std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_payload(sent->value, sent->status));
  return store_session(sent->value);
}

std::expected<SessionSummary, BackendError> BackendState::guest_login() {
  // This build always runs the desktop profile, where guest sign-in is allowed.
  nlohmann::json body = {{"hardware_id", hardware::hardware_id()},
                         {"os", kOsName},
                         {"os_version", velora_tools::system::os_version()}};
  auto sent = post_unauthorised("/auth/guest", body, std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_payload(sent->value, sent->status));
  return store_session(sent->value);
}

}  // namespace velora_lib::backend
