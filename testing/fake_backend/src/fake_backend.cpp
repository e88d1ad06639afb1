#include "fake_backend/fake_backend.hpp"
#include "records.hpp"

#include <httplib.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace velora_testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

FakeReply FakeReply::json(int status, const Json& body) {
  FakeReply reply;
  reply.status = status;
  reply.body = dump(body);
  return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

FakeReply FakeReply::html(int status, std::string page) { return text(status, std::move(page), "text/html"); }

FakeReply FakeReply::error(int status, std::optional<std::string> code, std::optional<std::string> message,
                           std::optional<Json> details) {
  Json error = Json::object();
  if (code) error["code"] = *code;
  if (message) error["message"] = *message;
  if (details) error["details"] = *details;
  return json(status, Json{{"error", error}});
}

Json FakeReply::to_json() const {
  Json out = {{"status", status}, {"body", body}, {"content_type", content_type}, {"delay_ms", delay.count()}};
  if (drop_after) out["drop_after"] = *drop_after;
  return out;
}

// {"status", "body" (any JSON, sent as JSON) | "raw" (text sent as is), "content_type", "delay_ms",
//  "drop_after", "headers" {name: value}}
FakeReply FakeReply::from_json(const Json& spec) {
  FakeReply reply;
  reply.status = spec.value("status", 200);
  if (spec.contains("raw") && spec["raw"].is_string()) {
    reply.body = spec["raw"].get<std::string>();
    reply.content_type = spec.value("content_type", std::string("text/plain"));
  } else if (spec.contains("body")) {
    reply.body = dump(spec["body"]);
    reply.content_type = spec.value("content_type", std::string("application/json"));
  } else if (spec.contains("code") || spec.contains("message")) {
    // An error reply in the backend's shape: {"error": {"code", "message", "details"}}.
    Json error = Json::object();
    for (const char* key : {"code", "message", "details"}) {
      if (spec.contains(key)) error[key] = spec[key];
    }
    reply.body = dump(Json{{"error", error}});
    reply.content_type = spec.value("content_type", std::string("application/json"));
  } else {
    reply.content_type = spec.value("content_type", std::string("application/json"));
  }
  reply.delay = std::chrono::milliseconds(spec.value("delay_ms", 0LL));
  if (spec.contains("drop_after") && spec["drop_after"].is_number_unsigned()) {
    reply.drop_after = spec["drop_after"].get<std::size_t>();
  }
  if (spec.contains("headers") && spec["headers"].is_object()) {
    for (auto& [name, value] : spec["headers"].items()) {
      if (value.is_string()) reply.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(lower(std::string(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json RecordedRequest::json() const {
  try {
    return Json::parse(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json RecordedRequest::to_json() const {
  Json h = Json::object();
  for (const auto& [name, value] : headers) h[name] = value;
  return {{"method", method}, {"path", path}, {"query", query}, {"headers", h}, {"body", body}};
}

struct FakeBackend::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> log;
  struct Script {
    std::string method;
    std::string path;
    FakeReply reply;
    int times;
  };
  std::deque<Script> scripts;
  // Scripted model replies, each with the call-id ending it is for ("" for any call).
  std::deque<std::pair<std::string, Json>> completions;
  long long credits = 100;
  Json vision_targets;  // null: the default /v1/vision reply has no "targets"
  Json balance_record() const {
    return {{"credits", credits}, {"credits_available", credits}, {"credits_balance", credits}, {"credits_reserved", 0},
            {"total_granted", billing.granted}};
  }
  // The first reply for this call id: one meant for it by its ending, else the first for any call.
  std::optional<Json> take_completion(const std::string& call_id) {
    for (auto it = completions.begin(); it != completions.end(); ++it) {
      const std::string& end = it->first;
      if (!end.empty() && call_id.size() >= end.size() &&
          call_id.compare(call_id.size() - end.size(), end.size(), end) == 0) {
        Json reply = std::move(it->second);
        completions.erase(it);
        return reply;
      }
    }
    for (auto it = completions.begin(); it != completions.end(); ++it) {
      if (it->first.empty()) {
        Json reply = std::move(it->second);
        completions.erase(it);
        return reply;
      }
    }
    return std::nullopt;
  }
  std::map<std::string, std::chrono::milliseconds> delays;

  struct Account {
    std::string password;
    Json user;
    Json legal;
    Json email_problem = nullptr;
  };
  // Terms state of accounts made from now on.
  Json default_legal = {{"accepted", false}, {"previously_accepted", false}, {"terms_version", "2026-01"},
                        {"privacy_version", "2026-01"}};
  // Replies to /config; a body scripted through /_control/config replaces it.
  Json config_reply = default_config();

  static Json default_config() {
    return {{"serviceEnabled", true},
            {"minimumAppVersion", "1.0.0"},
            {"latestAppVersion", "1.6.7"},
            {"downloads", Json::object()},
            {"features",
             {{"filesystem", true}, {"documents", true}, {"browser", true}, {"shell", true}, {"computer", true},
              {"vision", true}, {"email", true}, {"drive", true}, {"calendar", true}, {"appFeedback", true},
              {"webSearch", true}, {"uiEnglish", true}}},
            {"signup",
             {{"guestEnabled", true}, {"registrationEnabled", true}, {"emailCodeEnabled", true},
              {"flashCallEnabled", true}, {"emailCodeResendSeconds", 60}, {"freeSeatsAvailable", true}}},
            {"voice", {{"enabled", false}, {"sampleRateHertz", 16000}}}};
  }
  std::map<std::string, Account> accounts;           // by e-mail, phone or "guest:{hardware id}"
  std::map<std::string, std::string> refresh_tokens;  // token -> account key
  struct Access {
    std::string account;
    Clock::time_point expires;
  };
  std::map<std::string, Access> access_tokens;
  std::map<std::string, std::string> codes;  // address -> code
  std::map<std::string, std::string> uploads;
  long long lifetime = 900;
  std::uint64_t counter = 0;

  std::string next(const char* prefix) { return std::string(prefix) + std::to_string(++counter); }

  // Paths whose requests wait until the hold is lifted (or the server stops); guarded by stop_mutex.
  std::set<std::string> holds;
  void set_hold(const std::string& path, bool hold) {
    {
      std::lock_guard lock(stop_mutex);
      if (hold) holds.insert(path);
      else holds.erase(path);
    }
    stop_cv.notify_all();
  }
  void wait_while_held(const std::string& path) {
    std::unique_lock lock(stop_mutex);
    stop_cv.wait(lock, [&] { return stopping.load() || !holds.contains(path); });
  }

  // Sleeps, waking early when the server stops.
  void pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(stop_mutex);
    stop_cv.wait_for(lock, wait, [&] { return stopping.load(); });
  }

  void send(const FakeReply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) pause(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.drop_after) {
      auto body = std::make_shared<std::string>(reply.body);
      const std::size_t keep = std::min(*reply.drop_after, body->size());
      res.set_content_provider(body->size() + (keep == body->size() ? 1 : 0), reply.content_type,
                               [body, keep](size_t, size_t, httplib::DataSink& sink) {
                                 if (keep > 0) sink.write(body->data(), keep);
                                 return false;  // the connection breaks off here
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }

  Account& make_account(const std::string& key, Json user) {
    auto& account = accounts[key];
    if (account.user.is_null()) {
      account.user = {{"user_id", next("u-")}, {"is_guest", false}, {"has_password", false}};
      account.legal = default_legal;
    }
    for (auto& [k, v] : user.items()) account.user[k] = v;
    return account;
  }

  Json session_reply(const std::string& account_key) {
    last_signed_in = account_key;
    const std::string access = next("at-");
    const std::string refresh = next("rt-");
    access_tokens[access] = Access{account_key, Clock::now() + std::chrono::seconds(lifetime)};
    refresh_tokens[refresh] = account_key;
    return {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", lifetime},
            {"user", accounts[account_key].user},
            {"balance", {{"credits", 100}}},
            {"beta_notice_required", false}};
  }

  // The account of a valid bearer token.
  std::optional<std::string> bearer(const httplib::Request& req) {
    const auto header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = access_tokens.find(header.substr(7));
    if (it == access_tokens.end() || it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.account;
  }

  static void json_reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  }
  static void error_reply(httplib::Response& res, int status, const std::string& code, const std::string& message,
                          Json details = nullptr) {
    Json error = {{"code", code}, {"message", message}};
    if (!details.is_null()) error["details"] = details;
    json_reply(res, status, {{"error", error}});
  }

  std::string new_code() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return std::to_string(100000 + rng() % 900000);
  }

  // A pairing's link as the real hub hands it out: the phone app's pairing page for "app", a bot
  // link on the messenger's short-link host for the others.
  static std::string pairing_link(const std::string& channel, const std::string& code) {
#ifndef FAKE_VELORA_LINK_HOST_1
#define FAKE_VELORA_LINK_HOST_1 "b.im"
#define FAKE_VELORA_LINK_HOST_2 "im.to"
#define FAKE_VELORA_LINK_HOST_3 "bot.im"
#define FAKE_VELORA_SITE_HOST "velora.app"
#endif
    if (channel == "app") return std::string("https://") + FAKE_VELORA_SITE_HOST + "/app#pc=" + code;
    const char* host = channel == "telegram" ? FAKE_VELORA_LINK_HOST_1
                       : channel == "max"    ? FAKE_VELORA_LINK_HOST_2
                                             : FAKE_VELORA_LINK_HOST_3;
    return std::string("https://") + host + "/velora_bot?start=" + code;
  }

  // Plans, payments and refunds: per-account plan, payments by id, the refund quote.
  struct Billing {
    struct Payment {
      std::string account;
      std::string plan_id;
      std::string status = "pending";
    };
    std::map<std::string, Payment> payments;
    std::string last_payment;
    std::map<std::string, Json> plans_of;  // account key -> current plan record
    long long granted = 100;
    long long refund_amount = 745;
    int refund_busy = 0;  // the next /tasks/refund calls answered "refund_busy"
    Json usage_tasks;     // null: a few made-up rows
  };
  Billing billing;
  static Json plans_list();
  static Json free_plan();
  Json plan_of(const std::string& account) const;
  bool billing_contract(const httplib::Request& req, httplib::Response& res, const Json& body, const std::string& account);
  bool billing_control(const httplib::Request& req, httplib::Response& res, const Json& body);
  bool billing_public(const httplib::Request& req, httplib::Response& res);
  // Phone-remote hub: one hub for every account, with the phone's side driven through /_control/remote.
  struct RemoteHub {
    Json state = default_state();
    std::deque<Json> inbox;
    Json acks = Json::array();
    Json events = Json::array();
    std::uint64_t counter = 0;
    static Json default_state() {
      return {{"enabled", true},
              {"channels", {{"app", true}, {"telegram", true}, {"max", true}, {"vk", true}}},
              {"device", nullptr},
              {"links", Json::array()}};
    }
  } remote;
  bool remote_route(const httplib::Request& req, httplib::Response& res, const Json& body);
  bool remote_control(const std::string& path, httplib::Response& res, const Json& body);

  RecordsSections records;
  std::string last_signed_in;  // the account of the latest session handed out

  // Mail OAuth through the backend: starts by state, the reply of the next callback, refresh tokens.
  struct OauthFlows {
    struct Start {
      std::string provider;
      std::string challenge;
      std::string device_id;
    };
    std::map<std::string, Start> starts;            // state -> start
    std::map<std::string, std::string> refreshes;  // refresh token -> provider
    Json settings = default_settings();
    static Json default_settings() {
      return {{"code", "fake-code"},     {"account", "user@example.test"}, {"expires_in", 3600},
              {"scope", "mail"},         {"refresh_rotates", true},          {"authorize_url", nullptr}};
    }
  } oauth;
  bool oauth_route(const httplib::Request& req, httplib::Response& res, const Json& body);

  void handle(const httplib::Request& req, httplib::Response& res);
  void contract(const httplib::Request& req, httplib::Response& res, const Json& body);
  void control(const httplib::Request& req, httplib::Response& res, const Json& body);
  Json default_completion(const Json& request);
};

Json FakeBackend::Impl::default_completion(const Json& request) {
  return {{"id", next("chatcmpl-")},
          {"object", "chat.completion"},
          {"model", request.is_object() ? request.value("model", std::string("auto")) : "auto"},
          {"choices",
           Json::array({{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", "Готово."}}},
                         {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}},
          {"velora", {{"credits_spent", 1}, {"model", "fake-model"}}}};
}

void FakeBackend::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Json body = nullptr;
  if (!req.body.empty()) {
    try {
      body = Json::parse(req.body);
    } catch (const std::exception&) {
      body = nullptr;
    }
  }
  if (req.path.rfind("/_control/", 0) == 0) {
    std::lock_guard lock(mutex);
    control(req, res, body);
    return;
  }
  std::optional<FakeReply> scripted;
  {
    std::lock_guard lock(mutex);
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    for (const auto& [k, v] : req.params) record.query[k] = v;
    for (const auto& [k, v] : req.headers) record.headers.emplace(lower(k), v);
    record.body = req.body;
    record.at = Clock::now();
    log.push_back(std::move(record));
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->path == req.path && (it->method == "*" || it->method == req.method)) {
        scripted = it->reply;
        if (--it->times <= 0) scripts.erase(it);
        break;
      }
    }
  }
  // Recorded first, so a test sees the request arrive while it is held.
  wait_while_held(req.path);
  if (scripted) {
    send(*scripted, res);
    return;
  }
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex);
    if (auto it = delays.find(req.path); it != delays.end()) delay = it->second;
  }
  if (delay.count() > 0) pause(delay);
  std::lock_guard lock(mutex);
  contract(req, res, body);
}

void FakeBackend::Impl::contract(const httplib::Request& req, httplib::Response& res, const Json& body) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                            : std::string();
  };
  auto bad_request = [&] { error_reply(res, 400, "bad_request", "Некорректный запрос"); };

  if (method == "POST" && path == "/auth/register") {
    const std::string email = text("email");
    if (email.empty() || text("password").empty()) return bad_request();
    auto caller = bearer(req);
    const bool upgrade = body.value("expect_guest_upgrade", false);
    if (accounts.count(email)) {
      return error_reply(res, 409, "conflict", "Аккаунт с таким e-mail уже есть", {{"reason", "email_taken"}});
    }
    Json user = {{"email", email}, {"has_password", true}, {"is_guest", false}};
    if (upgrade && caller && accounts[*caller].user.value("is_guest", false)) {
      user["user_id"] = accounts[*caller].user["user_id"];  // the guest's account becomes the new one
    }
    auto& account = make_account(email, user);
    account.password = text("password");
    return json_reply(res, 200, session_reply(email));
  }
  if (method == "POST" && path == "/auth/login") {
    const std::string email = text("email");
    auto it = accounts.find(email);
    if (it == accounts.end() || it->second.password.empty() || it->second.password != text("password")) {
      return error_reply(res, 401, "invalid_credentials", "Неверный e-mail или пароль");
    }
    return json_reply(res, 200, session_reply(email));
  }
  if (method == "POST" && (path == "/auth/code" || path == "/auth/phone/call")) {
    const bool phone = path == "/auth/phone/call";
    const std::string address = text(phone ? "phone" : "email");
    if (address.empty()) return bad_request();
    codes[address] = new_code();
    Json reply = {{"resend_after", 60}, {"debug_code", codes[address]}};
    if (phone) reply["phone_display"] = address;
    return json_reply(res, 200, reply);
  }
  if (method == "POST" && (path == "/auth/code/login" || path == "/auth/phone/login")) {
    const bool phone = path == "/auth/phone/login";
    const std::string address = text(phone ? "phone" : "email");
    auto it = codes.find(address);
    if (it == codes.end() || it->second != text("code")) {
      return error_reply(res, 400, "code_invalid", "Неверный код", {{"attemptsLeft", 4}});
    }
    codes.erase(it);
    make_account(address, phone ? Json{{"phone", address}} : Json{{"email", address}});
    return json_reply(res, 200, session_reply(address));
  }
  if (method == "POST" && path == "/auth/password/reset") {
    const std::string email = text("email");
    auto it = codes.find(email);
    if (it == codes.end() || it->second != text("code")) {
      return error_reply(res, 400, "code_invalid", "Неверный код", {{"attemptsLeft", 4}});
    }
    codes.erase(it);
    auto& account = make_account(email, {{"email", email}, {"has_password", true}});
    account.password = text("password");
    return json_reply(res, 200, session_reply(email));
  }
  if (method == "POST" && path == "/auth/guest") {
    const std::string hardware = text("hardware_id");
    if (hardware.empty()) return bad_request();
    const std::string key = "guest:" + hardware;
    make_account(key, {{"is_guest", true}});
    return json_reply(res, 200, session_reply(key));
  }
  if (method == "POST" && path == "/auth/refresh") {
    auto it = refresh_tokens.find(text("refresh_token"));
    if (it == refresh_tokens.end()) return error_reply(res, 401, "invalid_refresh_token", "Сессия истекла");
    const std::string account = it->second;
    refresh_tokens.erase(it);  // rotated: each refresh token works once
    return json_reply(res, 200, session_reply(account));
  }
  if (method == "POST" && path == "/auth/logout") {
    refresh_tokens.erase(text("refresh_token"));
    return json_reply(res, 200, {{"ok", true}});
  }
  if (method == "GET" && path == "/config") {
    return json_reply(res, 200, config_reply);
  }
  if (method == "PUT" && path.rfind("/upload/", 0) == 0) {
    uploads[path.substr(8)] = req.body;
    res.status = 200;
    return;
  }

  if (billing_public(req, res)) return;

  // Everything below is for signed-in callers only.
  auto account = bearer(req);
  if (!account) return error_reply(res, 401, "unauthorized", "Требуется вход");
  Json& user = accounts[*account].user;
  if (path.rfind("/remote/v1/", 0) == 0 && remote_route(req, res, body)) return;
  if (path.rfind("/oauth/", 0) == 0 && oauth_route(req, res, body)) return;
  {
    std::map<std::string, std::string> query;
    for (const auto& [k, v] : req.params) query[k] = v;
    if (auto answer = records.route(method, path, query, body, *account)) return json_reply(res, answer->status, answer->body);
  }

  Account& current = accounts[*account];
  if (method == "GET" && path == "/me") {
    return json_reply(res, 200,
                      {{"user", user},
                       {"balance", balance_record()},
                       {"beta_notice_required", false},
                       {"plan", plan_of(*account)},
                       {"legal", current.legal},
                       {"email_problem", current.email_problem}});
  }
  if (method == "POST" && path == "/me/legal-acceptance") {
    if (!body.is_object() || !body.contains("terms_version") || !body.contains("privacy_version")) return bad_request();
    current.legal["accepted"] = true;
    current.legal["previously_accepted"] = true;
    return json_reply(res, 200, {{"legal", current.legal}});
  }
  if (method == "POST" && path == "/auth/email") {
    const std::string email = text("email");
    if (email.empty()) return bad_request();
    user["email"] = email;
    user["is_guest"] = false;
    return json_reply(res, 200, {{"user", user}});
  }
  if (method == "POST" && path == "/auth/password") {
    if (text("password").size() < 8) return error_reply(res, 400, "password_too_short", "Пароль слишком короткий");
    current.password = text("password");
    user["has_password"] = true;
    return json_reply(res, 200, {{"user", user}});
  }
  if (method == "POST" && path == "/me/email") {
    const std::string email = text("email");
    if (email.empty()) return bad_request();
    if (text("code").empty()) {
      codes[email] = new_code();
      return json_reply(res, 200,
                        {{"code_sent", true}, {"expires_in", 600}, {"resend_after", 60}, {"code_length", 6},
                         {"debug_code", codes[email]}});
    }
    auto it = codes.find(email);
    if (it == codes.end() || it->second != text("code")) {
      return error_reply(res, 400, "code_invalid", "Неверный код", {{"attemptsLeft", 4}});
    }
    codes.erase(it);
    user["email"] = email;
    current.email_problem = nullptr;
    return json_reply(res, 200, {{"user", user}, {"resent", true}});
  }
  if (method == "POST" && path == "/v1/chat/completions") {
    if (!body.is_object() || !body.contains("messages")) return bad_request();
    const std::string call_id = body.contains("call_id") && body["call_id"].is_string() ? body["call_id"].get<std::string>() : "";
    auto scripted = take_completion(call_id);
    return json_reply(res, 200, scripted ? *scripted : default_completion(body));
  }
  if (method == "POST" && path == "/v1/search") {
    const std::string query = text("query");
    if (query.empty()) return bad_request();
    Json results = Json::array();
    const int count = body.value("count", 3);
    for (int i = 1; i <= std::max(1, std::min(count, 10)); ++i) {
      results.push_back({{"title", query + " — результат " + std::to_string(i)},
                         {"url", "https://example.org/" + std::to_string(i)},
                         {"snippet", "Найдено по запросу «" + query + "»."}});
    }
    return json_reply(res, 200, {{"query", query}, {"results", results}});
  }
  if (method == "POST" && path == "/v1/vision") {
    if (!body.is_object() || !body.contains("image_base64")) return bad_request();
    // "answer" is what the client reads; "text" stays for older readers.
    Json reply = {{"answer", "На изображении окно программы."},
                  {"text", "На изображении окно программы."},
                  {"model", "fake-vision"}};
    if (!vision_targets.is_null()) reply["targets"] = vision_targets;
    return json_reply(res, 200, reply);
  }
  if (method == "POST" && path == "/telemetry/trace") {
    const std::string task = text("task_id");
    if (task.empty() || !body.contains("size_bytes")) return bad_request();
    const std::string key = "traces/" + task + "-" + std::to_string(++counter) + ".json.gz";
    const std::string host = req.get_header_value("Host");
    return json_reply(res, 200,
                      {{"upload_url", "http://" + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                                          "/upload/" + key},
                       {"object_key", key}});
  }
  if (billing_contract(req, res, body, *account)) return;
  if (method == "GET" && path == "/usage") {
    return json_reply(res, 200,
                      {{"balance", balance_record()},
                       {"free_tier", {{"seat", "active"}, {"position", nullptr}}},
                       {"days", Json::array()},
                       {"tasks", Json::array()}});
  }
  // Any other account path: the call is accepted and echoed back.
  return json_reply(res, 200, {{"ok", true}, {"method", method}, {"path", path}, {"body", body}});
}

void FakeBackend::Impl::control(const httplib::Request& req, httplib::Response& res, const Json& body) {
  const std::string& path = req.path;
  if (path == "/_control/script" && body.is_object()) {
    scripts.push_back(Script{body.value("method", std::string("*")), body.value("path", std::string("/")),
                             FakeReply::from_json(body), body.value("times", 1)});
    return json_reply(res, 200, {{"ok", true}});
  }
  if (billing_control(req, res, body)) return;
  if (auto answer = records.control(path, body, last_signed_in)) return json_reply(res, answer->status, answer->body);
  if (path == "/_control/vision" && body.is_object()) {
    vision_targets = body.contains("targets") ? body["targets"] : Json();
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/credits" && body.is_object()) {
    credits = body.value("credits", 0LL);
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/chat" && body.is_object()) {
    const std::string call = body.contains("call") && body["call"].is_string() ? body["call"].get<std::string>() : "";
    if (body.contains("completion")) {
      completions.emplace_back(call, body["completion"]);
    } else {
      Json message = body.value("message", Json{{"role", "assistant"}, {"content", ""}});
      Json completion = default_completion(Json::object());
      completion["choices"][0]["message"] = message;
      completion["choices"][0]["finish_reason"] = message.contains("tool_calls") ? "tool_calls" : "stop";
      completions.emplace_back(call, completion);
    }
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/requests") {
    Json list = Json::array();
    for (const auto& r : log) list.push_back(r.to_json());
    return json_reply(res, 200, list);
  }
  if (path.rfind("/_control/remote", 0) == 0 && remote_control(path, res, body)) return;
  if (path == "/_control/reset") {
    remote = RemoteHub{};
    oauth = OauthFlows{};
    log.clear();
    scripts.clear();
    completions.clear();
    delays.clear();
    {
      std::lock_guard hold_lock(stop_mutex);
      holds.clear();
    }
    stop_cv.notify_all();
    accounts.clear();
    refresh_tokens.clear();
    access_tokens.clear();
    codes.clear();
    uploads.clear();
    lifetime = 900;
    credits = 100;
    billing = Billing{};
    records.reset();
    last_signed_in.clear();
    vision_targets = nullptr;
    config_reply = default_config();
    default_legal = {{"accepted", false}, {"previously_accepted", false}, {"terms_version", "2026-01"},
                     {"privacy_version", "2026-01"}};
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/config" && body.is_object()) {
    config_reply = default_config();
    config_reply.merge_patch(body);
    return json_reply(res, 200, config_reply);
  }
  if (path == "/_control/legal" && body.is_object()) {
    Json patch = body;
    const std::string key = body.value("account", std::string());
    patch.erase("account");
    if (key.empty()) {
      default_legal.merge_patch(patch);
    } else {
      auto it = accounts.find(key);
      if (it == accounts.end()) return error_reply(res, 404, "not_found", "Нет такого аккаунта");
      it->second.legal.merge_patch(patch);
    }
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/email_problem" && body.is_object()) {
    auto it = accounts.find(body.value("account", std::string()));
    if (it == accounts.end()) return error_reply(res, 404, "not_found", "Нет такого аккаунта");
    it->second.email_problem = body.contains("email") && body["email"].is_string() ? Json{{"email", body["email"]}} : Json(nullptr);
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/hold" && body.is_object()) {
    set_hold(body.value("path", std::string("/")), body.value("hold", true));
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/delay" && body.is_object()) {
    delays[body.value("path", std::string("/"))] = std::chrono::milliseconds(body.value("delay_ms", 0LL));
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/oauth" && body.is_object()) {
    oauth.settings.merge_patch(body);
    return json_reply(res, 200, oauth.settings);
  }
  if (path == "/_control/token_lifetime" && body.is_object()) {
    lifetime = body.value("seconds", 900LL);
    return json_reply(res, 200, {{"ok", true}});
  }
  if (path == "/_control/accounts" && body.is_object()) {
    const std::string email = body.value("email", std::string());
    auto& account = make_account(email, body.value("user", Json::object()));
    account.user["email"] = email;
    account.user["has_password"] = true;
    account.password = body.value("password", std::string());
    return json_reply(res, 200, {{"user", account.user}});
  }
  if (path == "/_control/refresh_token" && body.is_object()) {
    const std::string email = body.value("email", std::string());
    make_account(email, {{"email", email}});
    const std::string token = next("rt-");
    refresh_tokens[token] = email;
    return json_reply(res, 200, {{"refresh_token", token}});
  }
  error_reply(res, 404, "not_found", "Нет такого пути управления");
}

// ---- plans, payments and refunds ----------------------------------------------

Json FakeBackend::Impl::plans_list() {
  return Json::array({
      {{"plan_id", "free"}, {"title", "Бесплатный"}, {"kind", "free"}, {"enabled", true}, {"price_rub", 0},
       {"monthly_credits", 300}},
      {{"plan_id", "start"}, {"title", "Старт"}, {"kind", "subscription"}, {"enabled", true}, {"price_rub", 490},
       {"monthly_credits", 1000}},
      {{"plan_id", "pro"}, {"title", "Про"}, {"kind", "subscription"}, {"enabled", true}, {"price_rub", 1490},
       {"monthly_credits", 4000}},
      {{"plan_id", "pack"}, {"title", "Пакет 500"}, {"kind", "topup"}, {"enabled", true}, {"price_rub", 290},
       {"monthly_credits", 500}},
  });
}

Json FakeBackend::Impl::free_plan() {
  return {{"plan_id", "free"},
          {"title", "Бесплатный"},
          {"price_rub", 0},
          {"monthly_credits", 300},
          {"subscription_expires_at", nullptr},
          {"subscription_auto_renew", false},
          {"free_seat", "active"}};
}

Json FakeBackend::Impl::plan_of(const std::string& account) const {
  auto it = billing.plans_of.find(account);
  return it == billing.plans_of.end() ? free_plan() : it->second;
}

bool FakeBackend::Impl::billing_public(const httplib::Request& req, httplib::Response& res) {
  // The stand-in for the payment provider's confirmation page.
  if (req.method != "GET" || req.path.rfind("/pay/", 0) != 0) return false;
  auto it = billing.payments.find(req.path.substr(5));
  if (it == billing.payments.end()) {
    error_reply(res, 404, "not_found", "Нет такого платежа");
    return true;
  }
  res.status = 200;
  res.set_content("<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Тестовая оплата</title>"
                  "<body><h1>Тестовая оплата</h1><p>Тариф: " +
                      it->second.plan_id + "</p><p>Статус: " + it->second.status + "</p></body></html>",
                  "text/html; charset=utf-8");
  return true;
}

bool FakeBackend::Impl::billing_contract(const httplib::Request& req, httplib::Response& res, const Json& body,
                                         const std::string& account) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  if (method == "GET" && path == "/plans") {
    json_reply(res, 200, {{"plans", plans_list()}});
    return true;
  }
  if (method == "GET" && path == "/usage" && req.get_param_value("tasks") == "1") {
    Json tasks = billing.usage_tasks;
    if (tasks.is_null()) {
      const long long now = now_ms();
      const long long day = 86'400'000;
      tasks = Json::array({
          {{"task_id", "remote-1"}, {"created_at", now - 1 * day}, {"finished_at", now - 1 * day + 90'000},
           {"duration_ms", 90'000}, {"credits_used", 12}, {"status", "completed"}},
          {{"task_id", "remote-2"}, {"created_at", now - 3 * day}, {"finished_at", now - 3 * day + 240'000},
           {"duration_ms", 240'000}, {"credits_used", 30}, {"status", "failed"}},
          {{"task_id", "remote-3"}, {"created_at", now - 6 * day}, {"finished_at", now - 6 * day + 60'000},
           {"duration_ms", 60'000}, {"credits_used", 8}, {"status", "completed"}},
      });
    }
    json_reply(res, 200,
               {{"balance", balance_record()},
                {"free_tier", {{"seat", "active"}, {"position", nullptr}}},
                {"days", Json::array()},
                {"tasks", tasks}});
    return true;
  }
  if (method == "POST" && path == "/payments/create") {
    const std::string plan_id = body.is_object() ? body.value("plan_id", std::string()) : std::string();
    bool known = false;
    for (const auto& p : plans_list()) known = known || (p["plan_id"] == plan_id && p["price_rub"].get<int>() > 0);
    if (!known) {
      error_reply(res, 400, "bad_request", "Нет такого тарифа");
      return true;
    }
    const std::string id = next("pay-");
    billing.payments[id] = Billing::Payment{account, plan_id};
    billing.last_payment = id;
    const std::string host = req.get_header_value("Host");
    json_reply(res, 200,
               {{"payment_id", id},
                {"confirmation_url",
                 "http://" + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "/pay/" + id}});
    return true;
  }
  if (method == "GET" && path.rfind("/payments/", 0) == 0) {
    auto it = billing.payments.find(path.substr(10));
    if (it == billing.payments.end() || it->second.account != account) {
      error_reply(res, 404, "not_found", "Нет такого платежа");
      return true;
    }
    json_reply(res, 200, {{"payment_id", it->first}, {"status", it->second.status}});
    return true;
  }
  const Json plan = plan_of(account);
  const bool subscribed = plan["subscription_expires_at"].is_number() && plan["subscription_expires_at"].get<long long>() > now_ms();
  auto quote = [&]() -> Json {
    if (!subscribed) return {{"available", false}, {"reason", "no_subscription"}};
    const long long started = plan["subscription_expires_at"].get<long long>() - 30LL * 86'400'000;
    return {{"available", true},
            {"reason", nullptr},
            {"amount_rub", billing.refund_amount},
            {"payment_amount_rub", plan.value("price_rub", 0)},
            {"periods",
             Json::array({{{"plan_id", plan["plan_id"]}, {"plan_title", plan["title"]}, {"started_at", started},
                           {"expires_at", plan["subscription_expires_at"]}, {"amount_rub", billing.refund_amount}}})},
            {"credits_written_off", plan.value("monthly_credits", 0)}};
  };
  if (method == "GET" && path == "/billing/refund") {
    json_reply(res, 200, quote());
    return true;
  }
  if (method == "POST" && path == "/billing/refund") {
    if (!subscribed) {
      error_reply(res, 409, "conflict", "Возврат недоступен", {{"reason", "no_subscription"}});
      return true;
    }
    if (!body.is_object() || !body.contains("expected_amount_rub") ||
        body["expected_amount_rub"] != Json(billing.refund_amount)) {
      error_reply(res, 409, "conflict", "Сумма изменилась", {{"reason", "quote_changed"}, {"quote", quote()}});
      return true;
    }
    billing.plans_of.erase(account);
    json_reply(res, 200, {{"amount_rub", billing.refund_amount}});
    return true;
  }
  if (method == "POST" && path == "/billing/subscription/cancel") {
    // The backend reads the cancel request from exactly this body.
    if (body != Json{{"body", Json::object()}}) {
      error_reply(res, 400, "bad_request", "Некорректный запрос");
      return true;
    }
    if (!subscribed) {
      error_reply(res, 409, "conflict", "Подписки нет", {{"reason", "no_subscription"}});
      return true;
    }
    billing.plans_of[account]["subscription_auto_renew"] = false;
    json_reply(res, 200, {{"ok", true}});
    return true;
  }
  if (method == "POST" && path == "/tasks/refund") {
    if (!body.is_object() || body.value("task_id", std::string()).empty() || body.value("reason", std::string()).empty()) {
      error_reply(res, 400, "bad_request", "Некорректный запрос");
      return true;
    }
    if (billing.refund_busy > 0) {
      --billing.refund_busy;
      error_reply(res, 409, "conflict", "Возврат уже идёт", {{"reason", "refund_busy"}});
      return true;
    }
    credits += 5;
    json_reply(res, 200, {{"refunded", true}, {"credits", 5}});
    return true;
  }
  return false;
}

bool FakeBackend::Impl::billing_control(const httplib::Request& req, httplib::Response& res, const Json& body) {
  const std::string& path = req.path;
  if (path == "/_control/payment" && body.is_object()) {
    const std::string id = body.value("id", billing.last_payment);
    auto it = billing.payments.find(id);
    if (it == billing.payments.end()) {
      error_reply(res, 404, "not_found", "Нет такого платежа");
      return true;
    }
    const std::string status = body.value("status", std::string("succeeded"));
    const bool newly_paid = status == "succeeded" && it->second.status != "succeeded";
    it->second.status = status;
    if (newly_paid) {
      for (const auto& p : plans_list()) {
        if (p["plan_id"] != it->second.plan_id) continue;
        const long long pack = p["monthly_credits"].get<long long>();
        credits += pack;
        billing.granted += pack;
        if (p["kind"] == "topup") break;
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        billing.plans_of[it->second.account] = {{"plan_id", p["plan_id"]},
                                                {"title", p["title"]},
                                                {"price_rub", p["price_rub"]},
                                                {"renewal_price_rub", p["price_rub"]},
                                                {"monthly_credits", pack},
                                                {"subscription_expires_at", now + 30LL * 86'400'000},
                                                {"subscription_auto_renew", true},
                                                {"next_charge_at", nullptr},
                                                {"free_seat", nullptr}};
      }
    }
    json_reply(res, 200, {{"ok", true}, {"payment_id", id}, {"status", status}});
    return true;
  }
  if (path == "/_control/refund" && body.is_object()) {
    if (body.contains("amount_rub")) billing.refund_amount = body.value("amount_rub", billing.refund_amount);
    if (body.contains("busy")) billing.refund_busy = body.value("busy", 0);
    json_reply(res, 200, {{"ok", true}});
    return true;
  }
  if (path == "/_control/usage" && body.is_object()) {
    billing.usage_tasks = body.contains("tasks") ? body["tasks"] : Json();
    json_reply(res, 200, {{"ok", true}});
    return true;
  }
  return false;
}

// ---- phone-remote hub --------------------------------------------------------------------------

namespace {

Json* find_link(Json& links, const std::string& id) {
  for (auto& link : links) {
    if (link.value("linkId", std::string()) == id) return &link;
  }
  return nullptr;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id between a prefix and a suffix of a path ("/remote/v1/links/" … "/confirm"); empty when it does not match.
std::string middle(const std::string& path, const std::string& prefix, const std::string& suffix) {
  if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

}  // namespace

bool FakeBackend::Impl::remote_route(const httplib::Request& req, httplib::Response& res, const Json& body) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  auto& hub = remote;
  if (method == "GET" && path == "/remote/v1/state") {
    json_reply(res, 200, hub.state);
    return true;
  }
  if (method == "PUT" && path == "/remote/v1/device") {
    Json device = hub.state["device"].is_object() ? hub.state["device"] : Json{{"name", nullptr}, {"enabled", true}};
    if (body.is_object() && body.contains("name")) {
      const bool blank = !body["name"].is_string() || body["name"].get<std::string>().find_first_not_of(" \t") ==
                                                          std::string::npos;
      if (blank || body["name"].get<std::string>().size() > 160) {
        error_reply(res, 400, "bad_request", "Некорректное имя компьютера");
        return true;
      }
      device["name"] = body["name"];
    } else if (body.is_object() && body.contains("enabled") && body["enabled"].is_boolean()) {
      device["enabled"] = body["enabled"];
    } else {
      error_reply(res, 400, "bad_request", "Некорректный запрос");
      return true;
    }
    hub.state["device"] = device;
    json_reply(res, 200, {{"device", device}});
    return true;
  }
  if (method == "POST" && path == "/remote/v1/pairings") {
    const std::string channel = body.is_object() ? body.value("channel", std::string()) : std::string();
    if (!hub.state["channels"].value(channel, false)) {
      error_reply(res, 400, "bad_request", "Канал недоступен");
      return true;
    }
    if (!hub.state["device"].is_object()) {
      const std::string name = body.value("deviceName", std::string());
      hub.state["device"] = {{"name", name.empty() ? Json(nullptr) : Json(name)}, {"enabled", true}};
    }
    const std::string code = new_code();
    Json pairing = {{"link", pairing_link(channel, code)},
                    {"expiresAt", now_ms() + 600000},
                    {"channel", channel}};
    if (channel != "vk") pairing["code"] = code;
    json_reply(res, 200, pairing);
    return true;
  }
  if (method == "POST") {
    for (const char* action : {"/confirm", "/revoke"}) {
      const std::string id = middle(path, "/remote/v1/links/", action);
      if (id.empty()) continue;
      Json& links = hub.state["links"];
      Json* link = find_link(links, id);
      if (!link) {
        error_reply(res, 404, "not_found", "Подключение не найдено");
        return true;
      }
      if (std::string(action) == "/confirm") {
        (*link)["status"] = "active";
        (*link)["activatedAt"] = now_ms();
        json_reply(res, 200, {{"link", *link}});
      } else {
        Json kept = Json::array();
        for (const auto& l : links) {
          if (l.value("linkId", std::string()) != id) kept.push_back(l);
        }
        links = kept;
        json_reply(res, 200, {{"ok", true}});
      }
      return true;
    }
  }
  if (method == "GET" && path == "/remote/v1/inbox") {
    Json commands = Json::array();
    for (const auto& c : hub.inbox) commands.push_back(c);
    json_reply(res, 200, {{"commands", commands}});
    return true;
  }
  if (method == "POST") {
    const std::string id = middle(path, "/remote/v1/inbox/", "/ack");
    if (!id.empty()) {
      // A second acknowledgement of the same command is accepted too: the client may not have
      // seen the first answer.
      for (auto it = hub.inbox.begin(); it != hub.inbox.end(); ++it) {
        if ((*it).value("id", std::string()) == id) {
          hub.inbox.erase(it);
          break;
        }
      }
      hub.acks.push_back({{"id", id}, {"result", body}});
      json_reply(res, 200, {{"ok", true}});
      return true;
    }
  }
  if (method == "POST" && path == "/remote/v1/events") {
    if (!body.is_object() || !body.contains("taskId")) {
      error_reply(res, 400, "bad_request", "Некорректный запрос");
      return true;
    }
    hub.events.push_back(body);
    json_reply(res, 200, {{"ok", true}});
    return true;
  }
  return false;
}

bool FakeBackend::Impl::remote_control(const std::string& path, httplib::Response& res, const Json& body) {
  auto& hub = remote;
  if (path == "/_control/remote" && body.is_object()) {
    hub.state.merge_patch(body);
    json_reply(res, 200, hub.state);
    return true;
  }
  if (path == "/_control/remote/link" && body.is_object()) {
    const std::string status = body.value("status", std::string("active"));
    Json link = {{"linkId", body.value("linkId", "link-" + std::to_string(++hub.counter))},
                 {"channel", body.value("channel", std::string("app"))},
                 {"status", status},
                 {"displayName", body.value("displayName", Json(nullptr))},
                 {"username", body.value("username", Json(nullptr))},
                 {"activatedAt", status == "active" ? Json(now_ms()) : Json(nullptr)},
                 {"lastUsedAt", nullptr}};
    hub.state["links"].push_back(link);
    json_reply(res, 200, link);
    return true;
  }
  if (path == "/_control/remote/inbox" && body.is_object() && body.contains("commands") && body["commands"].is_array()) {
    Json added = Json::array();
    for (auto command : body["commands"]) {
      if (!command.is_object()) continue;
      if (!command.contains("id")) command["id"] = "cmd-" + std::to_string(++hub.counter);
      hub.inbox.push_back(command);
      added.push_back(command["id"]);
    }
    json_reply(res, 200, {{"ids", added}});
    return true;
  }
  if (path == "/_control/remote/record") {
    Json inbox = Json::array();
    for (const auto& c : hub.inbox) inbox.push_back(c);
    json_reply(res, 200, {{"state", hub.state}, {"inbox", inbox}, {"acks", hub.acks}, {"events", hub.events}});
    return true;
  }
  return false;
}

FakeBackend::FakeBackend(int port, std::size_t threads) : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl->server.set_tcp_nodelay(true);
  impl->server.set_keep_alive_max_count(100000);
  impl->server.set_keep_alive_timeout(2);
  impl->server.set_read_timeout(30, 0);
  impl->server.set_write_timeout(30, 0);
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Options(".*", handler);
  // The library listens with a backlog of 5, which makes bursts of new connections wait a second
  // for a retransmission; the socket is taken here and given a deep queue after binding.
  auto listen_fd = std::make_shared<std::atomic<int>>(-1);
  impl->server.set_socket_options([listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd->store(sock);
  });
  if (port == 0) {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
  } else {
    impl->port = impl->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (impl->port <= 0) throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
  if (listen_fd->load() >= 0) ::listen(listen_fd->load(), 1024);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // A stop before the accept loop runs would be lost and the loop would never end.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeBackend::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
}

void FakeBackend::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

namespace {

std::string base64url_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : digest) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      out.push_back(kAlphabet[(bits >> (count - 6)) & 63]);
      count -= 6;
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

}  // namespace

// /oauth/{provider}/start, /callback and /refresh: the provider's side is made up here; what is
// checked is what the application must get right (the PKCE challenge, state, device id).
bool FakeBackend::Impl::oauth_route(const httplib::Request& req, httplib::Response& res, const Json& body) {
  const std::string& path = req.path;
  auto rest = path.substr(7);
  auto slash = rest.find('/');
  if (req.method != "POST" || slash == std::string::npos || !body.is_object()) return false;
  const std::string provider = rest.substr(0, slash);
  const std::string step = rest.substr(slash + 1);
  auto text = [&](const char* key) { return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string(); };
  auto& set = oauth.settings;
  if (step == "start") {
    if (text("code_challenge").size() != 43 || text("device_id").empty()) {
      error_reply(res, 400, "bad_request", "Нужны code_challenge и device_id");
      return true;
    }
    const std::string state = next("state-");
    oauth.starts[state] = OauthFlows::Start{provider, text("code_challenge"), text("device_id")};
    Json url = set["authorize_url"];
    json_reply(res, 200, {{"state", state},
                          {"authorize_url", url.is_null() ? Json("https://consent.example.test/authorize?provider=" +
                                                                 provider + "&state=" + state)
                                                          : url}});
    return true;
  }
  if (step == "callback") {
    auto it = oauth.starts.find(text("state"));
    if (it == oauth.starts.end() || it->second.provider != provider) {
      error_reply(res, 400, "invalid_state", "Неизвестный state");
      return true;
    }
    auto start = it->second;
    oauth.starts.erase(it);
    if (base64url_sha256(text("code_verifier")) != start.challenge) {
      error_reply(res, 400, "invalid_grant", "code_verifier не подходит к code_challenge");
      return true;
    }
    if (text("device_id") != start.device_id || text("code") != set["code"].get<std::string>()) {
      error_reply(res, 400, "invalid_grant", "Код подтверждения не подходит");
      return true;
    }
    const std::string refresh = next("mail-refresh-");
    oauth.refreshes[refresh] = provider;
    Json reply = {{"access_token", next("mail-access-")}, {"refresh_token", refresh}, {"account", set["account"]},
                  {"scope", set["scope"]}};
    if (!set["expires_in"].is_null()) reply["expires_in"] = set["expires_in"];
    json_reply(res, 200, reply);
    return true;
  }
  if (step == "refresh") {
    auto it = oauth.refreshes.find(text("refresh_token"));
    if (it == oauth.refreshes.end() || it->second != provider || text("device_id").empty()) {
      error_reply(res, 400, "invalid_grant", "Токен обновления не подходит");
      return true;
    }
    Json reply = {{"access_token", next("mail-access-")}};
    if (!set["expires_in"].is_null()) reply["expires_in"] = set["expires_in"];
    if (set["refresh_rotates"].get<bool>()) {
      oauth.refreshes.erase(it);
      const std::string refresh = next("mail-refresh-");
      oauth.refreshes[refresh] = provider;
      reply["refresh_token"] = refresh;
    }
    json_reply(res, 200, reply);
    return true;
  }
  return false;
}

void FakeBackend::script(std::string method, std::string path, FakeReply reply, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(Impl::Script{std::move(method), std::move(path), std::move(reply), times});
}

void FakeBackend::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

void FakeBackend::set_delay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[std::move(path)] = delay;
}

void FakeBackend::set_hold(std::string path, bool hold) { impl_->set_hold(path, hold); }

void FakeBackend::push_completion(Json completion, std::string call) {
  std::lock_guard lock(impl_->mutex);
  impl_->completions.emplace_back(std::move(call), std::move(completion));
}

void FakeBackend::push_chat_text(std::string content, std::string call) {
  std::lock_guard lock(impl_->mutex);
  Json completion = impl_->default_completion(Json::object());
  completion["choices"][0]["message"]["content"] = std::move(content);
  impl_->completions.emplace_back(std::move(call), std::move(completion));
}

void FakeBackend::push_chat_tool_call(std::string name, Json arguments, std::string id, std::string call) {
  std::lock_guard lock(impl_->mutex);
  Json completion = impl_->default_completion(Json::object());
  if (id.empty()) id = impl_->next("call_");
  completion["choices"][0]["message"] = {
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls", Json::array({{{"id", id},
                                   {"type", "function"},
                                   {"function", {{"name", name}, {"arguments", dump(arguments)}}}}})}};
  completion["choices"][0]["finish_reason"] = "tool_calls";
  impl_->completions.emplace_back(std::move(call), std::move(completion));
}

void FakeBackend::set_vision_targets(nlohmann::json targets) {
  std::lock_guard lock(impl_->mutex);
  impl_->vision_targets = std::move(targets);
}

void FakeBackend::set_credits(long long credits) {
  std::lock_guard lock(impl_->mutex);
  impl_->credits = credits;
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeBackend::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::count(std::string_view path) const { return requests(path).size(); }

void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeBackend::add_account(const std::string& email, const std::string& password, Json extra_user) {
  std::lock_guard lock(impl_->mutex);
  Json user = {{"email", email}, {"has_password", true}};
  if (extra_user.is_object()) {
    for (auto& [k, v] : extra_user.items()) user[k] = v;
  }
  impl_->make_account(email, user).password = password;
}

std::string FakeBackend::issue_refresh_token(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  impl_->make_account(email, {{"email", email}});
  const std::string token = impl_->next("rt-");
  impl_->refresh_tokens[token] = email;
  return token;
}

bool FakeBackend::refresh_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_tokens.count(token) > 0;
}

void FakeBackend::set_token_lifetime(long long seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->lifetime = seconds;
}

std::optional<std::string> FakeBackend::last_code(const std::string& address) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->codes.find(address);
  if (it == impl_->codes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeBackend::uploaded(const std::string& object_key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->uploads.find(object_key);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}

namespace {
nlohmann::json run_control(FakeBackend::Impl& impl, const std::string& path, const nlohmann::json& body) {
  httplib::Request req;
  req.path = path;
  httplib::Response res;
  impl.control(req, res, body);
  return nlohmann::json::parse(res.body, nullptr, false);
}
}  // namespace

void FakeBackend::set_config(const nlohmann::json& patch) {
  std::lock_guard lock(impl_->mutex);
  run_control(*impl_, "/_control/config", patch.is_object() ? patch : nlohmann::json::object());
}

void FakeBackend::set_legal(const nlohmann::json& patch, const std::string& account) {
  std::lock_guard lock(impl_->mutex);
  nlohmann::json body = patch.is_object() ? patch : nlohmann::json::object();
  if (!account.empty()) body["account"] = account;
  run_control(*impl_, "/_control/legal", body);
}

void FakeBackend::set_offline(bool offline) {
  auto* impl = impl_.get();
  if (offline) {
    impl->server.stop();
    if (impl->thread.joinable()) impl->thread.join();
    return;
  }
  if (impl->server.is_running()) return;
  // The port was just released; a moment may pass before it can be bound again.
  for (int i = 0; i < 100 && !impl->server.bind_to_port("127.0.0.1", impl->port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

nlohmann::json FakeBackend::control(const std::string& path, const nlohmann::json& body) {
  std::lock_guard lock(impl_->mutex);
  return run_control(*impl_, path, body);
}

void FakeBackend::reset() {
  std::lock_guard lock(impl_->mutex);
  httplib::Request req;
  req.path = "/_control/reset";
  httplib::Response res;
  impl_->control(req, res, nullptr);
}

}  // namespace velora_testing
