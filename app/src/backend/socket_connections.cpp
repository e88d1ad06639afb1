// Where the two sockets of the desktop go: the speech service named by the configuration document,
// and the phone relay beside the backend itself.

#include <fmt/format.h>

#include "velora_lib/backend.hpp"

namespace velora_lib::backend {

namespace {
constexpr const char* kVoiceDisabled = "Голосовой ввод недоступен.";
}

std::expected<std::string, BackendError> relay_address(std::string_view base_url) {
  std::string_view rest = base_url;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.size() >= 8 && rest.starts_with("https://")) return fmt::format("wss://{}/remote/v1/ws", rest.substr(8));
  if (rest.size() >= 7 && rest.starts_with("http://")) return fmt::format("ws://{}/remote/v1/ws", rest.substr(7));
  return std::unexpected(BackendError::make("bad_request", "Адрес бэкенда без схемы", 0));
}

std::expected<VoiceConnection, BackendError> BackendState::voice_connection(const Stop& stop) {
  // A stop ends only the wait for a token refresh; the refresh itself runs on and stores its token.
  auto token = ensure_token(stop);
  if (!token) return std::unexpected(token.error());
  auto config = public_get_within("/config", std::chrono::seconds(15), stop);
  if (!config) return std::unexpected(config.error());
  const Value* voice = nullptr;
  if (config->is_object()) {
    auto it = config->find("voice");
    if (it != config->end() && it->is_object()) voice = &*it;
  }
  if (voice) {
    auto enabled = voice->find("enabled");
    auto proxy = voice->find("proxyUrl");
    if (enabled != voice->end() && enabled->is_boolean() && enabled->get<bool>() && proxy != voice->end() &&
        proxy->is_string() && proxy->get_ref<const std::string&>().starts_with("wss://")) {
      return VoiceConnection{proxy->get<std::string>(), *token, device_id_, app_version_};
    }
  }
  return std::unexpected(BackendError::make("voice_disabled", kVoiceDisabled, 0));
}

std::expected<VoiceConnection, BackendError> BackendState::remote_socket_connection() {
  auto token = ensure_token();
  if (!token) return std::unexpected(token.error());
  auto url = relay_address(base_url_);
  if (!url) return std::unexpected(url.error());
  return VoiceConnection{std::move(*url), *token, device_id_, app_version_};
}

}  // namespace velora_lib::backend
