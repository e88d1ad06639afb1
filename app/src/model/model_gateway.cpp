// The model gateway command: one model step through the backend, stoppable by its call id.
#include <fmt/format.h>

#include "velora_lib/ipc.hpp"
#include "velora_lib/model.hpp"

namespace velora_lib::backend {

Value chat_body(const GatewayRequest& request) {
  // Members in ascending order, like every body built here.
  Value body = Value::object();
  body["call_id"] = request.call_id;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = Value(request.messages);
  body["model"] = request.model.value_or("auto");
  body["stream"] = false;
  body["task_id"] = request.task_id;
  if (!request.tools.empty()) body["tools"] = Value(request.tools);
  return body;
}

std::expected<model::ModelResponse, BackendError> chat(BackendState& state, const GatewayRequest& request,
                                                       const Stop& stop) {
  auto reply = state.authorized("POST", "/v1/chat/completions", chat_body(request), stop);
  if (!reply) return std::unexpected(reply.error());
  auto response = model::parse_model_response(*reply);
  if (!response) {
    BackendError error = BackendError::make("bad_response", response.error(), 0);
    Value keys = Value::array();
    for (auto& key : top_level_keys(*reply)) keys.push_back(std::move(key));
    Value details = Value::object();
    details["keys"] = std::move(keys);
    details["reason"] = "no_message";
    error.details = std::move(details);
    return std::unexpected(std::move(error));
  }
  if (reply->is_object()) {
    if (auto it = reply->find("velora"); it != reply->end()) response->velora = *it;
  }
  return std::move(*response);
}

}  // namespace velora_lib::backend

namespace velora_lib::model::commands {

namespace {
constexpr std::string_view kGatewayCommand = "gateway_chat_completion";
}

IpcResult gateway_chat_completion(const std::shared_ptr<backend::BackendState>& backend,
                                  const velora_tools::cancel::CancelState& cancel, const nlohmann::json& args) {
  using backend::BackendError;
  using Outcome = std::expected<ModelResponse, BackendError>;
  try {
    const auto it = args.is_object() ? args.find("request") : args.end();
    if (!args.is_object() || it == args.end()) {
      return std::unexpected(backend::Value(ipc::missing_key_text(kGatewayCommand, "request")));
    }
    auto request = backend::GatewayRequest::from_json(*it);
    if (!request) return std::unexpected(backend::Value(ipc::invalid_args_text("request", kGatewayCommand, request.error())));

    std::optional<Outcome> outcome;
    {
      // The registration lives until the answer is known.
      auto guard = cancel.register_call(request->call_id);
      outcome = race_cancel<Outcome>(guard, [backend, req = std::move(*request)](const std::function<bool()>& stop) {
        return backend::chat(*backend, req, stop);
      });
    }
    if (!outcome) return std::unexpected(BackendError::make("cancelled", kStoppedText, 0).into_ipc_error());
    if (!*outcome) return std::unexpected(outcome->error().into_ipc_error());
    return (*outcome)->to_json();
  } catch (const std::exception& e) {
    return std::unexpected(
        BackendError::make("internal_error", fmt::format("Внутренняя ошибка запроса к модели: {}", e.what()), 0)
            .into_ipc_error());
  }
}

}  // namespace velora_lib::model::commands
