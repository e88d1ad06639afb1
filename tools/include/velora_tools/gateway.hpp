#pragma once
// What the tools library needs of the account backend (image questions and web search), as an
// interface the shell implements; the tools library never depends on the shell.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"

namespace velora_tools::gateway {

struct GatewayError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;
  std::uint16_t status = 0;

  static GatewayError make(std::string code, std::string message, std::uint16_t status) {
    return GatewayError{std::move(code), std::move(message), std::nullopt, status};
  }
  static GatewayError stopped() { return GatewayError{"stopped", "Выполнение остановлено пользователем", std::nullopt, 0}; }
};

struct SearchRequest {
  std::string query;
  std::optional<std::string> task_id;
  std::optional<std::string> call_id;
  std::uint32_t count = 0;

  // {"query", "count", "task_id"?, "call_id"?} in this order.
  nlohmann::ordered_json into_body() &&;
};

struct VisionRequest {
  std::string task_id;
  std::string call_id;
  std::string question;
  std::string image_base64;
  std::string image_mime;
  std::optional<std::string> mode;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> max_tokens;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;

  // task_id, call_id, question, image_base64, image_mime, image_width, image_height, then mode,
  // detail and max_tokens when present.
  nlohmann::ordered_json into_body() &&;
};

// Both operations block the calling thread until the answer, a failure, or a cancel of the guard
// (then GatewayError::stopped()); without a guard (a call without a call id) they run to their end.
// They may be called from several threads at once.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::expected<nlohmann::json, GatewayError> vision(VisionRequest request, const cancel::CancelGuard* guard) = 0;
  virtual std::expected<nlohmann::json, GatewayError> search(SearchRequest request, const cancel::CancelGuard* guard) = 0;

  std::expected<nlohmann::json, GatewayError> vision(VisionRequest request, const cancel::CancelGuard& guard) {
    return vision(std::move(request), &guard);
  }
  std::expected<nlohmann::json, GatewayError> search(SearchRequest request, const cancel::CancelGuard& guard) {
    return search(std::move(request), &guard);
  }
};

}  // namespace velora_tools::gateway
