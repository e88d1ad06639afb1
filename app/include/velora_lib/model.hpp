#pragma once
// One model step: the request records the page sends, the normalised reply both model commands
// answer, the model gateway call through the backend, and the direct OpenAI-compatible provider.
//
// Both commands block the calling thread (the router runs them on the blocking pool) and answer a
// cancel of their call id at once: the request in flight is abandoned in the background.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/backend.hpp"
#include "velora_tools/cancel.hpp"

namespace velora_lib::model {

struct ModelToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the arguments as JSON text, never parsed here

  // {"id", "name", "arguments"}
  nlohmann::ordered_json to_json() const;
};

struct ModelResponse {
  std::string content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> finish_reason;
  std::vector<ModelToolCall> tool_calls;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<nlohmann::ordered_json> velora;  // present-but-null is written as "velora": null

  // Members in declaration order; the three input/output counters always (null when absent),
  // reasoning_content, finish_reason, reasoning_tokens and velora only when present.
  nlohmann::ordered_json to_json() const;
};

// What `chat_completion` takes.
struct ModelRequest {
  std::string base_url;
  std::string api_key;
  std::string model;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json tools = nlohmann::json::array();
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> call_id;

  // The reading rules of the command argument `request`; the error is the reader's detail text
  // ("missing field `model`", "invalid type: null, expected a sequence", ...).
  static std::expected<ModelRequest, std::string> from_json(const nlohmann::json& value);
};

inline constexpr const char* kNoMessageText = "В ответе API нет choices[0].message";
inline constexpr const char* kBadContentText = "Неподдерживаемый формат content в ответе модели";
inline constexpr const char* kStoppedText = "Запрос к модели остановлен пользователем";

// Normalises an OpenAI-style chat-completion reply; `velora` is left absent.
std::expected<ModelResponse, std::string> parse_model_response(const nlohmann::ordered_json& reply);

// ---- the direct provider ----

// "{base without trailing slashes}/chat/completions"
std::string provider_url(std::string_view base_url);
// {max_tokens?, messages, model, temperature 0.1, tool_choice "auto"?, tools?}
nlohmann::json provider_body(const ModelRequest& request);

struct ProviderSettings {
  std::chrono::milliseconds request_timeout{120'000};
  std::chrono::milliseconds first_backoff{400};  // doubled after each retried try
  int tries = 3;
};

// One provider call with its retries and the fallback without tools. `stop` is polled while a
// request or a back-off wait runs; once it says true the call gives up (its answer is then
// meaningless to the caller). Every failure is the user-facing text.
std::expected<ModelResponse, std::string> complete(const ModelRequest& request, const std::function<bool()>& stop = {},
                                                   const ProviderSettings& settings = {});

// Runs `work` on a thread of its own and waits for it, raced against a cancel of `guard`; the
// cancel is examined first whenever the wait wakes. Nothing runs when the guard is already
// cancelled. The stop predicate handed to `work` turns true once the caller has given up. What
// `work` throws is thrown here. Empty optional: cancelled.
template <typename T>
std::optional<T> race_cancel(const std::shared_ptr<velora_tools::cancel::CancelGuard>& guard,
                             std::function<T(const std::function<bool()>& abandoned)> work);

// ---- IPC commands ----
namespace commands {

using IpcResult = backend::commands::IpcResult;

// `args` is the page's object {"request": {...}}. Success: the ModelResponse JSON. Failure: the
// shell's argument text for an unreadable request, else the BackendError record.
IpcResult gateway_chat_completion(const std::shared_ptr<backend::BackendState>& backend,
                                  const velora_tools::cancel::CancelState& cancel, const nlohmann::json& args);

// The direct provider. Failure: always a plain text.
IpcResult chat_completion(const velora_tools::cancel::CancelState& cancel, const nlohmann::json& args,
                          const ProviderSettings& settings = {});

}  // namespace commands
}  // namespace velora_lib::model

namespace velora_lib::backend {

// What `gateway_chat_completion` takes.
struct GatewayRequest {
  std::string task_id;
  std::string call_id;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json tools = nlohmann::json::array();
  std::optional<std::string> model;
  std::optional<std::uint64_t> max_tokens;

  static std::expected<GatewayRequest, std::string> from_json(const nlohmann::json& value);
};

// The body posted to /v1/chat/completions: {call_id, max_tokens?, messages, model ("auto" when
// none), stream false, task_id, tools? (left out when empty)}.
Value chat_body(const GatewayRequest& request);

// One model call through the backend: POST /v1/chat/completions with the user's token, the reply
// normalised, the backend's "velora" record copied. `stop` abandons the request.
std::expected<model::ModelResponse, BackendError> chat(BackendState& state, const GatewayRequest& request,
                                                       const Stop& stop = {});

}  // namespace velora_lib::backend

namespace velora_lib::model {

namespace detail {

template <typename T>
struct Race {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> result;
  std::exception_ptr failure;  // what `work` threw, handed to the waiting side
  bool cancelled = false;
  std::atomic<bool> over{false};  // the waiting side has its answer
};

}  // namespace detail

template <typename T>
std::optional<T> race_cancel(const std::shared_ptr<velora_tools::cancel::CancelGuard>& guard,
                             std::function<T(const std::function<bool()>& abandoned)> work) {
  if (guard->is_cancelled()) return std::nullopt;
  auto race = std::make_shared<detail::Race<T>>();
  try {
    std::thread([race, work] {
      try {
        T value = work([race] { return race->over.load(); });
        std::lock_guard lock(race->mutex);
        race->result.emplace(std::move(value));
      } catch (...) {
        std::lock_guard lock(race->mutex);
        race->failure = std::current_exception();
      }
      race->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run here, still stoppable through the guard's flag.
    T value = work([&] { return guard->is_cancelled(); });
    if (guard->is_cancelled()) return std::nullopt;
    return std::optional<T>(std::move(value));
  }
  try {
    // The watcher wakes at once on a cancel. Between cancels it looks up every few milliseconds
    // whether the call is over, so it keeps the registration at most that long after the answer.
    std::thread([race, guard] {
      while (!race->over.load()) {
        if (guard->wait_cancelled(std::chrono::milliseconds(10))) {
          {
            std::lock_guard lock(race->mutex);
            race->cancelled = true;
          }
          race->cv.notify_all();
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the cancel is seen by polling.
    std::unique_lock lock(race->mutex);
    while (!race->result && !race->failure) {
      lock.unlock();
      const bool cancelled = guard->wait_cancelled(std::chrono::milliseconds(20));
      lock.lock();
      if (cancelled) {
        race->over = true;
        return std::nullopt;
      }
    }
    race->over = true;
    if (race->failure) std::rethrow_exception(race->failure);
    return std::move(race->result);
  }
  std::unique_lock lock(race->mutex);
  race->cv.wait(lock, [&] { return race->cancelled || race->result.has_value() || race->failure; });
  race->over = true;
  if (race->cancelled) return std::nullopt;
  if (race->failure) std::rethrow_exception(race->failure);
  return std::move(race->result);
}

}  // namespace velora_lib::model
