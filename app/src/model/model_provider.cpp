// The direct model provider: an OpenAI-compatible chat-completions endpoint chosen by the user,
// reached without the backend, with its own retries and a fallback without tools.
#include <fmt/format.h>

#include <thread>

#include "velora_lib/http_client.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/model.hpp"

namespace velora_lib::model {
namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

bool retryable(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Sleeps, giving up early once `stop` says so; false when stopped.
bool pause(std::chrono::milliseconds wait, const std::function<bool()>& stop) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (stop && stop()) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
}

std::string status_text(std::uint16_t status) {
  const char* phrase = backend::reason_phrase(status);
  return fmt::format("{} {}", status, (phrase && *phrase) ? phrase : "<unknown status code>");
}

// The answer, or the transport failure that kept it from arriving. An answer whose body broke off
// is still an answer: its cut body fails as unreadable JSON later.
std::expected<backend::HttpResponse, backend::TransportError> post(const backend::HttpClient& client,
                                                                   const backend::HttpRequest& request) {
  auto sent = client.send(request);
  if (!sent) return std::unexpected(sent.error());
  if (sent->body_error && sent->body_error->cancelled) return std::unexpected(*sent->body_error);
  return sent;
}

}  // namespace

std::string provider_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/chat/completions", base_url);
}

nlohmann::json provider_body(const ModelRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = request.model;
  body["messages"] = request.messages;
  body["temperature"] = 0.1;
  if (!request.tools.empty()) {
    body["tools"] = request.tools;
    body["tool_choice"] = "auto";
  }
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  return body;
}

std::expected<ModelResponse, std::string> complete(const ModelRequest& request, const std::function<bool()>& stop,
                                                   const ProviderSettings& settings) {
  std::unique_ptr<backend::HttpClient> client;
  try {
    client = std::make_unique<backend::HttpClient>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  nlohmann::json body = provider_body(request);
  backend::HttpRequest http;
  http.method = "POST";
  http.url = provider_url(request.base_url);
  http.headers.emplace_back("Content-Type", "application/json");
  // The key never appears in a text this function returns.
  if (const std::string key = trim(request.api_key); !key.empty()) {
    http.headers.emplace_back("Authorization", "Bearer " + key);
  }
  http.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  http.timeout = settings.request_timeout;
  http.stop = stop;

  std::optional<backend::HttpResponse> kept;
  const int tries = std::max(1, settings.tries);
  for (int attempt = 0; attempt < tries; ++attempt) {
    const bool last = attempt + 1 == tries;
    auto sent = post(*client, http);
    if (!sent && sent.error().cancelled) return std::unexpected(std::string(kStoppedText));
    if (!sent && last) return std::unexpected(fmt::format("Ошибка соединения с моделью: {}", sent.error().text));
    if (sent && (last || !retryable(sent->status))) {
      kept = std::move(*sent);
      break;
    }
    if (!pause(settings.first_backoff * (1 << attempt), stop)) return std::unexpected(std::string(kStoppedText));
  }

  if (!request.tools.empty() && (kept->status == 400 || kept->status == 404 || kept->status == 422)) {
    // Some providers refuse function calling for a model; the same step without tools still
    // gets an answer.
    body.erase("tools");
    body.erase("tool_choice");
    http.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto sent = post(*client, http);
    if (!sent && sent.error().cancelled) return std::unexpected(std::string(kStoppedText));
    if (!sent) return std::unexpected(fmt::format("Ошибка fallback-запроса к модели: {}", sent.error().text));
    kept = std::move(*sent);
  }

  nlohmann::ordered_json reply;
  try {
    reply = nlohmann::ordered_json::parse(backend::replace_invalid_utf8(kept->body));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Некорректный ответ API: {}", e.what()));
  }
  if (kept->status >= 200 && kept->status <= 299) return parse_model_response(reply);

  std::string message = "Неизвестная ошибка API";
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
      if (auto text = error->find("message"); text != error->end() && text->is_string()) {
        message = text->get<std::string>();
      }
    }
  }
  return std::unexpected(fmt::format("Model API {}: {}", status_text(kept->status), message));
}

namespace commands {

namespace {
constexpr std::string_view kChatCommand = "chat_completion";
}

IpcResult chat_completion(const velora_tools::cancel::CancelState& cancel, const nlohmann::json& args,
                          const ProviderSettings& settings) {
  using Outcome = std::expected<ModelResponse, std::string>;
  try {
    const auto it = args.is_object() ? args.find("request") : args.end();
    if (!args.is_object() || it == args.end()) {
      return std::unexpected(backend::Value(ipc::missing_key_text(kChatCommand, "request")));
    }
    auto request = ModelRequest::from_json(*it);
    if (!request) return std::unexpected(backend::Value(ipc::invalid_args_text("request", kChatCommand, request.error())));

    Outcome outcome;
    if (request->call_id) {
      std::optional<Outcome> raced;
      {
        auto guard = cancel.register_call(*request->call_id);
        raced = race_cancel<Outcome>(guard, [req = std::move(*request), settings](const std::function<bool()>& stop) {
          return complete(req, stop, settings);
        });
      }
      if (!raced) return std::unexpected(backend::Value(kStoppedText));
      outcome = std::move(*raced);
    } else {
      outcome = complete(*request, {}, settings);
    }
    if (!outcome) return std::unexpected(backend::Value(outcome.error()));
    return outcome->to_json();
  } catch (const std::exception& e) {
    return std::unexpected(backend::Value(fmt::format("Внутренняя ошибка запроса к модели: {}", e.what())));
  }
}

}  // namespace commands
}  // namespace velora_lib::model
