#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/backend.hpp"

namespace velora_lib::backend {

BackendError BackendError::make(std::string code, std::string message, std::uint16_t status) {
  return BackendError{std::move(code), std::move(message), std::nullopt, status};
}

BackendError BackendError::from_transport_error(const TransportError& error) {
  if (error.cancelled) return make("cancelled", "Запрос остановлен пользователем", 0);
  if (error.timed_out) return make("timeout", kTimeoutMessage, 0);
  return make("network_unavailable", fmt::format("Нет связи с сервером: {}", error.text), 0);
}

Value BackendError::to_json() const {
  Value out = Value::object();
  out["code"] = code;
  out["message"] = message;
  out["status"] = status;
  if (details) out["details"] = *details;
  return out;
}

BackendError error_from_payload(const Value& body, std::uint16_t status) {
  const Value* error = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_object()) error = &*it;
  }
  std::string code;
  if (error && error->contains("code") && (*error)["code"].is_string()) {
    code = (*error)["code"].get<std::string>();
  } else {
    switch (status) {
      case 401: code = "unauthorized"; break;
      case 403: code = "forbidden"; break;
      case 404: code = "not_found"; break;
      case 429: code = "rate_limited"; break;
      default: code = "http_error"; break;
    }
  }
  std::string message = kNoDescriptionMessage;
  if (error && error->contains("message") && (*error)["message"].is_string()) {
    message = (*error)["message"].get<std::string>();
  }
  BackendError out = BackendError::make(std::move(code), std::move(message), status);
  if (error && error->contains("details")) out.details = (*error)["details"];
  return out;
}

BackendError unreadable_body(const nlohmann::json::parse_error& error, std::string_view text, std::uint16_t status) {
  // The reader reports the 1-based byte of the failure; line and column are counted from it.
  const std::size_t at = error.byte == 0 ? 0 : std::min<std::size_t>(error.byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = at - line_start + 1;
  const std::string what = error.what();
  std::string category = "syntax";
  if (what.find("unexpected end of input") != std::string::npos) category = "eof";
  nlohmann::json details = {
      {"body_bytes", text.size()}, {"category", category}, {"column", column},
      {"error", what},             {"line", line},         {"reason", "invalid_json"},
  };
  BackendError out =
      BackendError::make("bad_response", fmt::format("Не удалось разобрать ответ сервера: {}", what), status);
  out.details = Value(details);
  return out;
}

std::vector<std::string> top_level_keys(const Value& value) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  for (auto it = value.begin(); it != value.end() && keys.size() < 20; ++it) keys.push_back(it.key());
  return keys;
}

std::string replace_invalid_utf8(std::string_view in) { return velora_base::text::repair_utf8(in); }

std::expected<Value, nlohmann::json::parse_error> decode_body(std::string_view body) {
  const std::string text = replace_invalid_utf8(body);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Value(nullptr);
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(error);
  }
}

}  // namespace velora_lib::backend
