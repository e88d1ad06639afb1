// Web search and image questions for the tools library, through the backend client.
#include "velora_lib/gateway_tools.hpp"

#include <fmt/format.h>

#include "velora_lib/vision.hpp"

namespace velora_lib::backend {

namespace gw = velora_tools::gateway;

gw::GatewayError to_gateway_error(const BackendError& error) {
  gw::GatewayError out{error.code, error.message, std::nullopt, error.status};
  if (error.details) out.details = nlohmann::json(*error.details);
  return out;
}

std::expected<nlohmann::json, gw::GatewayError> until_stopped(
    const std::function<std::expected<Value, BackendError>(const Stop& stop)>& call,
    const velora_tools::cancel::CancelGuard* guard) {
  try {
    if (!guard) {
      auto result = call(Stop{});
      if (!result) return std::unexpected(to_gateway_error(result.error()));
      return nlohmann::json(*result);
    }
    // The watch looks before anything is sent; the client then asks it again at least every
    // 100 ms while it waits for the permit of a refresh, connects, sends and reads.
    const auto watch = velora_lib::vision::stopped(guard);
    if (watch.fired()) return std::unexpected(gw::GatewayError::stopped());
    auto result = call(watch.predicate());
    if (!result) {
      if (result.error().code == "cancelled" && watch.fired()) {
        return std::unexpected(gw::GatewayError::stopped());
      }
      return std::unexpected(to_gateway_error(result.error()));
    }
    return nlohmann::json(*result);
  } catch (const std::exception& e) {
    return std::unexpected(gw::GatewayError::make("internal_error", fmt::format("Внутренняя ошибка: {}", e.what()), 0));
  }
}

std::expected<nlohmann::json, gw::GatewayError> BackendGateway::search(gw::SearchRequest request,
                                                                       const velora_tools::cancel::CancelGuard* guard) {
  Value body = std::move(request).into_body();
  auto state = state_;
  return until_stopped(
      [&](const Stop& stop) { return state->authorized_within("POST", "/v1/search", body, kSearchDeadline, stop); },
      guard);
}

std::expected<nlohmann::json, gw::GatewayError> BackendGateway::vision(gw::VisionRequest request,
                                                                       const velora_tools::cancel::CancelGuard* guard) {
  Value body = std::move(request).into_body();
  auto state = state_;
  return until_stopped([&](const Stop& stop) { return state->authorized("POST", "/v1/vision", body, stop); }, guard);
}

}  // namespace velora_lib::backend
