// Model records: the readers of the two request records and the normalisation of a reply.
#include "velora_lib/model.hpp"

#include <fmt/format.h>

#include <limits>

namespace velora_lib::model {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

std::string dump(const OJson& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// How the reader names a value it did not expect.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Reads the members of one record in declaration order; the first failure is kept.
class Reader {
 public:
  Reader(const Json& value, std::string_view record) : value_(value) {
    if (!value_.is_object()) fail(invalid_type(value_, fmt::format("struct {}", record)));
  }

  std::string text(std::string_view key) {
    const Json* v = member(key, true);
    if (!v) return {};
    if (!v->is_string()) {
      fail(invalid_type(*v, "a string"));
      return {};
    }
    return v->get<std::string>();
  }

  std::optional<std::string> optional_text(std::string_view key) {
    const Json* v = member(key, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(invalid_type(*v, "a string"));
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  // A list member; `required` false gives the empty list when the member is left out (a null
  // member is refused all the same).
  Json list(std::string_view key, bool required) {
    const Json* v = member(key, required);
    if (!v) return Json::array();
    if (!v->is_array()) {
      fail(invalid_type(*v, "a sequence"));
      return Json::array();
    }
    return *v;
  }

  std::optional<std::uint64_t> optional_u64(std::string_view key) {
    const Json* v = member(key, false);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      if (n >= 0) return static_cast<std::uint64_t>(n);
      fail(fmt::format("invalid value: integer `{}`, expected u64", n));
      return std::nullopt;
    }
    fail(invalid_type(*v, "u64"));
    return std::nullopt;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json* member(std::string_view key, bool required) {
    if (error_) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end()) {
      if (required) fail(fmt::format("missing field `{}`", key));
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  const Json& value_;
  std::optional<std::string> error_;
};

const OJson* member(const OJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A counter is usable only as a non-negative JSON integer.
std::optional<std::uint64_t> counter(const OJson& reply, std::initializer_list<std::string_view> path) {
  const OJson* at = &reply;
  for (auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

OJson ModelToolCall::to_json() const {
  OJson out = OJson::object();
  out["id"] = id;
  out["name"] = name;
  out["arguments"] = arguments;
  return out;
}

OJson ModelResponse::to_json() const {
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? OJson(*n) : OJson(nullptr); };
  OJson out = OJson::object();
  out["content"] = content;
  if (reasoning_content) out["reasoning_content"] = *reasoning_content;
  if (finish_reason) out["finish_reason"] = *finish_reason;
  OJson calls = OJson::array();
  for (const auto& call : tool_calls) calls.push_back(call.to_json());
  out["tool_calls"] = std::move(calls);
  out["input_tokens"] = count(input_tokens);
  out["cached_input_tokens"] = count(cached_input_tokens);
  out["output_tokens"] = count(output_tokens);
  if (reasoning_tokens) out["reasoning_tokens"] = *reasoning_tokens;
  if (velora) out["velora"] = *velora;
  return out;
}

std::expected<ModelRequest, std::string> ModelRequest::from_json(const nlohmann::json& value) {
  Reader r(value, "ModelRequest");
  ModelRequest out;
  out.base_url = r.text("base_url");
  out.api_key = r.text("api_key");
  out.model = r.text("model");
  out.messages = r.list("messages", true);
  out.tools = r.list("tools", false);
  out.max_tokens = r.optional_u64("max_tokens");
  out.call_id = r.optional_text("call_id");
  if (r.error()) return std::unexpected(*r.error());
  return out;
}

std::expected<ModelResponse, std::string> parse_model_response(const nlohmann::ordered_json& reply) {
  const OJson* first = nullptr;
  if (const OJson* choices = member(reply, "choices"); choices && choices->is_array() && !choices->empty()) {
    first = &(*choices)[0];
  }
  const OJson* message = first ? member(*first, "message") : nullptr;
  if (!message) return std::unexpected(std::string(kNoMessageText));

  ModelResponse out;
  if (const OJson* content = member(*message, "content"); content && !content->is_null()) {
    if (content->is_string()) {
      out.content = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        const OJson* text = member(part, "text");
        if (text && text->is_string()) out.content += text->get_ref<const std::string&>();
      }
    } else {
      return std::unexpected(std::string(kBadContentText));
    }
  }

  if (const OJson* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& element : *calls) {
      const OJson* function = member(element, "function");
      if (!function) continue;
      const OJson* name = member(*function, "name");
      if (!name || !name->is_string()) continue;
      ModelToolCall call;
      call.name = name->get<std::string>();
      if (const OJson* args = member(*function, "arguments")) {
        call.arguments = args->is_string() ? args->get<std::string>() : dump(*args);
      } else {
        call.arguments = "{}";
      }
      const OJson* id = member(element, "id");
      call.id = id && id->is_string() ? id->get<std::string>() : "tool_call";
      out.tool_calls.push_back(std::move(call));
    }
  }

  out.input_tokens = counter(reply, {"usage", "prompt_tokens"});
  out.cached_input_tokens = counter(reply, {"usage", "prompt_cache_hit_tokens"});
  if (!out.cached_input_tokens) out.cached_input_tokens = counter(reply, {"usage", "prompt_tokens_details", "cached_tokens"});
  if (const OJson* reasoning = member(*message, "reasoning_content"); reasoning && reasoning->is_string()) {
    out.reasoning_content = reasoning->get<std::string>();
  }
  if (const OJson* reason = member(*first, "finish_reason"); reason && reason->is_string()) {
    out.finish_reason = reason->get<std::string>();
  }
  out.output_tokens = counter(reply, {"usage", "completion_tokens"});
  out.reasoning_tokens = counter(reply, {"usage", "completion_tokens_details", "reasoning_tokens"});
  return out;
}

}  // namespace velora_lib::model

namespace velora_lib::backend {

std::expected<GatewayRequest, std::string> GatewayRequest::from_json(const nlohmann::json& value) {
  model::Reader r(value, "GatewayRequest");
  GatewayRequest out;
  out.task_id = r.text("task_id");
  out.call_id = r.text("call_id");
  out.messages = r.list("messages", true);
  out.tools = r.list("tools", false);
  out.model = r.optional_text("model");
  out.max_tokens = r.optional_u64("max_tokens");
  if (r.error()) return std::unexpected(*r.error());
  return out;
}

}  // namespace velora_lib::backend
