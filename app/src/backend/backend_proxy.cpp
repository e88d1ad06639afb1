// The backend proxy, trace upload, backend information and the IPC command functions.
#include <curl/curl.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "velora_lib/backend.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_tools/system.hpp"

namespace velora_lib::backend {

std::expected<Value, BackendError> BackendState::public_get_within(std::string_view path,
                                                                   std::chrono::milliseconds limit, const Stop& stop) {
  HttpRequest request;
  request.method = "GET";
  request.url = url(path);
  request.headers = base_headers();
  if (auto token = access_token()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.timeout = limit;
  request.stop = stop;
  auto sent = client_.send(request);
  if (!sent) return std::unexpected(BackendError::from_transport_error(sent.error()));
  Value value = nullptr;
  if (!sent->body_error) {
    if (auto decoded = decode_body(sent->body)) value = std::move(*decoded);
  }
  if (sent->status >= 200 && sent->status <= 299) return value;
  return std::unexpected(error_from_payload(value, sent->status));
}

std::expected<std::string, std::string> gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper with a bare header (no name, comment or time stamp).
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string(stream.msg ? stream.msg : "deflateInit2 failed"));
  }
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string text = stream.msg ? stream.msg : fmt::format("deflate failed ({})", rc);
    deflateEnd(&stream);
    return std::unexpected(std::move(text));
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

namespace {

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  const std::string copy(text);
  std::optional<ParsedUrl> out;
  if (curl_url_set(handle, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = ParsedUrl{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return out;
}

bool is_loopback_http(std::string_view text) {
  if (!text.starts_with("http://")) return false;
  auto parsed = parse_url(text);
  return parsed && parsed->scheme == "http" && (parsed->host == "localhost" || parsed->host == "127.0.0.1");
}

}  // namespace

std::expected<void, BackendError> assert_upload_url_allowed(std::string_view url, std::string_view base_url) {
  if (url.starts_with("https://")) return {};
  if (is_loopback_http(base_url) && is_loopback_http(url)) return {};
  return std::unexpected(BackendError::make("unsafe_upload_url", "Presigned URL должен использовать HTTPS", 0));
}

std::expected<Value, BackendError> BackendState::upload_trace(const std::string& task_id,
                                                              const std::string& trace_json) {
  auto packed = gzip(trace_json);
  if (!packed) return std::unexpected(BackendError::make("compression_failed", packed.error(), 0));
  Value announcement = Value::object();
  announcement["size_bytes"] = packed->size();
  announcement["task_id"] = task_id;
  auto reply = call("POST", "/telemetry/trace", std::move(announcement));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->contains("upload_url") || !(*reply)["upload_url"].is_string()) {
    return std::unexpected(BackendError::make("bad_response", "Backend не вернул upload_url", 0));
  }
  const std::string upload_url = (*reply)["upload_url"].get<std::string>();
  if (auto allowed = assert_upload_url_allowed(upload_url, base_url_); !allowed) {
    return std::unexpected(allowed.error());
  }
  HttpRequest put;
  put.method = "PUT";
  put.url = upload_url;
  put.headers.emplace_back("Content-Type", "application/gzip");
  put.body = std::move(*packed);
  auto sent = client_.send(put);
  if (!sent) return std::unexpected(BackendError::from_transport_error(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(BackendError::make(
        "trace_upload_failed", fmt::format("Object Storage вернул {} {}", sent->status, reason_phrase(sent->status)),
        sent->status));
  }
  if (reply->contains("object_key") && (*reply)["object_key"].is_string()) return (*reply)["object_key"];
  return Value(nullptr);
}

BackendInfo BackendState::backend_info() const {
  BackendInfo info;
  info.base_url = base_url_;
  info.device_id = device_id_;
  info.app_version = app_version_;
  info.os = kOsName;
  info.os_version = velora_tools::system::os_version();
  auto stored = credentials_.read(refresh_key_);
  info.has_stored_session = stored && stored->has_value();
  return info;
}

namespace commands {
namespace {

std::string shape_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Value missing(std::string_view command, std::string_view key) { return Value(ipc::missing_key_text(command, key)); }

Value invalid(std::string_view command, std::string_view key, const nlohmann::json& value, std::string_view expected) {
  return Value(ipc::invalid_args_text(key, command, fmt::format("invalid type: {}, expected {}", shape_of(value), expected)));
}

std::expected<std::string, Value> text_arg(const nlohmann::json& args, std::string_view command,
                                           std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) value = &*it;
  }
  if (!value) return std::unexpected(missing(command, key));
  if (!value->is_string()) return std::unexpected(invalid(command, key, *value, "a string"));
  return value->get<std::string>();
}

std::expected<bool, Value> bool_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) value = &*it;
  }
  if (!value) return std::unexpected(missing(command, key));
  if (!value->is_boolean()) return std::unexpected(invalid(command, key, *value, "a boolean"));
  return value->get<bool>();
}

template <typename T>
IpcResult answer(std::expected<T, BackendError> result) {
  if (!result) return std::unexpected(result.error().into_ipc_error());
  if constexpr (std::is_same_v<T, SessionSummary>) {
    return result->to_json();
  } else {
    return Value(std::move(*result));
  }
}

// The page's first reads at every start, begun by the shell before the page runs: the page's
// first ask of each takes that answer (waiting for it when still under way), every later ask
// reads anew. Only a found session and a configuration are taken: "nothing stored" or a failure
// may come from a keyring or a network still coming up at login, so the page's own ask reads
// again. An answer older than kEarlyFresh is not taken either.
constexpr auto kEarlyFresh = std::chrono::seconds(15);
constexpr std::string_view kEarlyRestore = "restore";
constexpr std::string_view kEarlyConfig = "/config";

struct EarlyRead {
  const BackendState* state = nullptr;
  std::shared_future<IpcResult> answer;
  std::chrono::steady_clock::time_point started;
};

std::mutex g_early_mutex;
std::map<std::string, EarlyRead, std::less<>> g_early;

std::optional<Value> take_early(const BackendState& state, std::string_view key, bool (*usable)(const Value&)) {
  EarlyRead read;
  {
    std::lock_guard lock(g_early_mutex);
    auto it = g_early.find(key);
    if (it == g_early.end()) return std::nullopt;
    read = std::move(it->second);
    g_early.erase(it);
  }
  if (read.state != &state || std::chrono::steady_clock::now() - read.started > kEarlyFresh) return std::nullopt;
  try {
    const IpcResult& result = read.answer.get();
    if (result && usable(*result)) return *result;
  } catch (...) {
  }
  return std::nullopt;
}

IpcResult restore_now(BackendState& state) {
  auto restored = state.restore();
  if (!restored) return std::unexpected(restored.error().into_ipc_error());
  if (!*restored) return Value(nullptr);
  return (*restored)->to_json();
}

using SignIn = std::expected<SessionSummary, BackendError> (BackendState::*)(const std::string&, const std::string&,
                                                                            bool);

IpcResult sign_in_command(BackendState& state, const nlohmann::json& args, std::string_view command,
                          std::string_view first, std::string_view second, SignIn method) {
  auto a = text_arg(args, command, first);
  if (!a) return std::unexpected(a.error());
  auto b = text_arg(args, command, second);
  if (!b) return std::unexpected(b.error());
  auto upgrade = bool_arg(args, command, "expectGuestUpgrade");
  if (!upgrade) return std::unexpected(upgrade.error());
  return answer((state.*method)(*a, *b, *upgrade));
}

std::string upper(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toUpper();
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

IpcResult auth_login(BackendState& state, const nlohmann::json& args) {
  return sign_in_command(state, args, "auth_login", "email", "password", &BackendState::password_login);
}

IpcResult auth_register(BackendState& state, const nlohmann::json& args) {
  return sign_in_command(state, args, "auth_register", "email", "password", &BackendState::register_account);
}

IpcResult auth_code_login(BackendState& state, const nlohmann::json& args) {
  return sign_in_command(state, args, "auth_code_login", "email", "code", &BackendState::email_code_login);
}

IpcResult auth_flash_call_login(BackendState& state, const nlohmann::json& args) {
  return sign_in_command(state, args, "auth_flash_call_login", "phone", "code", &BackendState::flash_call_login);
}

IpcResult auth_send_code(BackendState& state, const nlohmann::json& args) {
  auto email = text_arg(args, "auth_send_code", "email");
  if (!email) return std::unexpected(email.error());
  auto purpose = text_arg(args, "auth_send_code", "purpose");
  if (!purpose) return std::unexpected(purpose.error());
  return answer(state.send_email_code(*email, *purpose));
}

IpcResult auth_request_flash_call(BackendState& state, const nlohmann::json& args) {
  auto phone = text_arg(args, "auth_request_flash_call", "phone");
  if (!phone) return std::unexpected(phone.error());
  return answer(state.request_flash_call(*phone));
}

IpcResult auth_reset_password(BackendState& state, const nlohmann::json& args) {
  auto email = text_arg(args, "auth_reset_password", "email");
  if (!email) return std::unexpected(email.error());
  auto code = text_arg(args, "auth_reset_password", "code");
  if (!code) return std::unexpected(code.error());
  auto password = text_arg(args, "auth_reset_password", "password");
  if (!password) return std::unexpected(password.error());
  return answer(state.reset_password(*email, *code, *password));
}

IpcResult auth_guest(BackendState& state, const nlohmann::json&) { return answer(state.guest_login()); }

IpcResult auth_restore(BackendState& state, const nlohmann::json&) {
  if (auto early = take_early(state, kEarlyRestore, [](const Value& v) { return v.is_object(); })) return *early;
  return restore_now(state);
}

void start_early_reads(const std::shared_ptr<BackendState>& state) {
  const auto begin = [&state](std::string_view key, IpcResult (*read)(BackendState&)) {
    auto promise = std::make_shared<std::promise<IpcResult>>();
    {
      std::lock_guard lock(g_early_mutex);
      g_early[std::string(key)] = EarlyRead{state.get(), promise->get_future().share(), std::chrono::steady_clock::now()};
    }
    std::thread([state, promise, read] {
      try {
        promise->set_value(read(*state));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  };
  begin(kEarlyRestore, restore_now);
  begin(kEarlyConfig, [](BackendState& s) { return answer(s.public_get(kEarlyConfig)); });
}

IpcResult auth_logout(BackendState& state, const nlohmann::json&) {
  state.sign_out();
  return Value(nullptr);
}

IpcResult api_request(BackendState& state, const nlohmann::json& args) {
  auto method = text_arg(args, "api_request", "method");
  if (!method) return std::unexpected(method.error());
  auto path = text_arg(args, "api_request", "path");
  if (!path) return std::unexpected(path.error());
  std::optional<Value> body;
  if (args.is_object()) {
    if (auto it = args.find("body"); it != args.end() && !it->is_null()) body = Value(*it);
  }
  const std::string verb = upper(*method);
  if (verb != "GET" && verb != "POST" && verb != "PUT") {
    return std::unexpected(
        BackendError::make("bad_request", fmt::format("Метод {} не поддерживается", verb), 0).into_ipc_error());
  }
  return answer(state.call(verb, *path, std::move(body)));
}

IpcResult api_public_get(BackendState& state, const nlohmann::json& args) {
  auto path = text_arg(args, "api_public_get", "path");
  if (!path) return std::unexpected(path.error());
  if (*path == kEarlyConfig) {
    if (auto early = take_early(state, kEarlyConfig, [](const Value&) { return true; })) return *early;
  }
  return answer(state.public_get(*path));
}

IpcResult upload_trace(BackendState& state, const nlohmann::json& args) {
  auto task_id = text_arg(args, "upload_trace", "taskId");
  if (!task_id) return std::unexpected(task_id.error());
  auto trace = text_arg(args, "upload_trace", "traceJson");
  if (!trace) return std::unexpected(trace.error());
  return answer(state.upload_trace(*task_id, *trace));
}

IpcResult backend_info(BackendState& state, const nlohmann::json&) { return state.backend_info().to_json(); }

}  // namespace commands
}  // namespace velora_lib::backend
