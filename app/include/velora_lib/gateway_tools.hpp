#pragma once
// The backend behind the tools library's Gateway: web search (POST /v1/search, 12 s deadline) and
// image questions (POST /v1/vision). Each call blocks the calling pool thread and is stopped by the
// tool call's cancel guard, which is looked at before anything is sent and then while it runs.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "velora_lib/backend.hpp"
#include "velora_tools/gateway.hpp"

namespace velora_lib::backend {

inline constexpr std::chrono::milliseconds kSearchDeadline{12'000};

// Runs one backend call on this thread, raced against `guard` (none: it runs to its end). A guard
// already cancelled gives "stopped" without running the call; a cancel while it runs abandons its
// request (and a token refresh it was making) and gives "stopped". Other failures are the
// BackendError's four fields.
std::expected<nlohmann::json, velora_tools::gateway::GatewayError> until_stopped(
    const std::function<std::expected<Value, BackendError>(const Stop& stop)>& call,
    const velora_tools::cancel::CancelGuard* guard);

velora_tools::gateway::GatewayError to_gateway_error(const BackendError& error);

// The Gateway the shell hands to tools; shares the one BackendState.
class BackendGateway final : public velora_tools::gateway::Gateway {
 public:
  explicit BackendGateway(std::shared_ptr<BackendState> state) : state_(std::move(state)) {}

  using velora_tools::gateway::Gateway::search;
  using velora_tools::gateway::Gateway::vision;
  // A call without a guard (a tool call that has no call id) cannot be stopped.
  std::expected<nlohmann::json, velora_tools::gateway::GatewayError> vision(
      velora_tools::gateway::VisionRequest request, const velora_tools::cancel::CancelGuard* guard) override;
  std::expected<nlohmann::json, velora_tools::gateway::GatewayError> search(
      velora_tools::gateway::SearchRequest request, const velora_tools::cancel::CancelGuard* guard) override;

 private:
  std::shared_ptr<BackendState> state_;
};

}  // namespace velora_lib::backend
