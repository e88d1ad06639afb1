// Model records, the gateway command and the direct provider, against the fake backend over real
// loopback HTTP.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/backend_support.hpp"
#include "velora_lib/model.hpp"

using namespace std::chrono_literals;
using velora_lib::backend::GatewayRequest;
using velora_lib::model::ModelRequest;
using velora_lib::model::parse_model_response;
using velora_test::BackendHarness;
using velora_testing::FakeReply;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace model = velora_lib::model;

namespace {

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

OJson reply_with(const std::string& message_json, const std::string& extra = "") {
  return OJson::parse(R"({"choices":[{"message":)" + message_json + "}]" + extra + "}");
}

// ---------------------------------------------------------------- parse_model_response

struct ParseCase {
  const char* name;
  std::string reply;     // the whole reply as JSON text
  std::string expected;  // the ModelResponse JSON text, or the failure text
  bool fails = false;
};

TEST(ParseModelResponse, Table) {
  const std::vector<ParseCase> cases = {
      {"minimal reply", R"({"choices":[{"message":{}}]})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"content parts joined, non-text parts skipped",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"Пер"},{"type":"image"},{"text":"вый"}]}}]})",
       R"({"content":"Первый","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"content array of plain strings", R"({"choices":[{"message":{"content":["a","b"]}}]})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"content null", R"({"choices":[{"message":{"content":null}}]})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"content true", R"({"choices":[{"message":{"content":true}}]})", model::kBadContentText, true},
      {"content 5 with good tool calls",
       R"({"choices":[{"message":{"content":5,"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
       model::kBadContentText, true},
      {"content object", R"({"choices":[{"message":{"content":{"text":"x"}}}]})", model::kBadContentText, true},
      {"arguments in every form, ids, dropped calls",
       R"({"choices":[{"message":{"content":"ok","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"read_file","arguments":{"path":"/tmp/a","n":2}}},
            {"id":"c2","function":{"name":"no_args"}},
            {"function":{"name":"null_args","arguments":null}},
            {"id":"c4","function":{"name":7,"arguments":"{}"}},
            {"id":"c5"},
            {"id":5,"function":{"name":"bad_json","arguments":"{not json"}},
            {"id":"c7","function":{"name":"list_args","arguments":[1,true]}}]}}]})",
       R"({"content":"ok","tool_calls":[)"
       R"({"id":"c1","name":"read_file","arguments":"{\"path\":\"/tmp/a\",\"n\":2}"},)"
       R"({"id":"c2","name":"no_args","arguments":"{}"},)"
       R"({"id":"tool_call","name":"null_args","arguments":"null"},)"
       R"({"id":"tool_call","name":"bad_json","arguments":"{not json"},)"
       R"({"id":"c7","name":"list_args","arguments":"[1,true]"}],)"
       R"("input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"tool_calls not a list", R"({"choices":[{"message":{"tool_calls":{"id":"x"}}}]})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"counters, reasoning and finish reason",
       R"({"choices":[{"message":{"content":"x","reasoning_content":"думаю"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_cache_hit_tokens":4,
                    "prompt_tokens_details":{"cached_tokens":9},
                    "completion_tokens_details":{"reasoning_tokens":2}}})",
       R"({"content":"x","reasoning_content":"думаю","finish_reason":"stop","tool_calls":[],)"
       R"("input_tokens":12,"cached_input_tokens":4,"output_tokens":3,"reasoning_tokens":2})"},
      {"float, negative and text counters are absent",
       R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":12.0,"completion_tokens":-1,
           "completion_tokens_details":{"reasoning_tokens":"2"}}})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"cache hit 0 wins over details",
       R"({"choices":[{"message":{}}],"usage":{"prompt_cache_hit_tokens":0,"prompt_tokens_details":{"cached_tokens":5}}})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":0,"output_tokens":null})"},
      {"details used when cache hit unusable",
       R"({"choices":[{"message":{}}],"usage":{"prompt_cache_hit_tokens":-3,"prompt_tokens_details":{"cached_tokens":5}}})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":5,"output_tokens":null})"},
      {"largest counter", R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":18446744073709551615}})",
       R"({"content":"","tool_calls":[],"input_tokens":18446744073709551615,"cached_input_tokens":null,"output_tokens":null})"},
      {"finish reason not text", R"({"choices":[{"message":{},"finish_reason":1}]})",
       R"({"content":"","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"only the first choice is read",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":true}}]})",
       R"({"content":"one","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null})"},
      {"no choices", R"({"error":{"message":"x"}})", model::kNoMessageText, true},
      {"empty choices", R"({"choices":[]})", model::kNoMessageText, true},
      {"choice without message", R"({"choices":[{"text":"x"}]})", model::kNoMessageText, true},
      {"null reply", "null", model::kNoMessageText, true},
      {"array reply", "[1,2]", model::kNoMessageText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_model_response(OJson::parse(c.reply));
    if (c.fails) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.expected);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_FALSE(parsed->velora.has_value());
      EXPECT_EQ(parsed->to_json().dump(), c.expected);
    }
  }
}

TEST(ModelResponse, VeloraMemberWrittenLastAndNullKept) {
  auto r = parse_model_response(reply_with(R"({"content":"a"})"));
  ASSERT_TRUE(r);
  r->velora = OJson(nullptr);
  EXPECT_EQ(r->to_json().dump(),
            R"({"content":"a","tool_calls":[],"input_tokens":null,"cached_input_tokens":null,"output_tokens":null,"velora":null})");
}

// ---------------------------------------------------------------- request readers

struct ReadCase {
  const char* name;
  std::string request;
  std::string error;  // empty: readable
};

TEST(RequestReaders, GatewayRequest) {
  const std::string base = R"("task_id":"t","call_id":"c","messages":[{"role":"user","content":"hi"}])";
  const std::vector<ReadCase> cases = {
      {"minimal", "{" + base + "}", ""},
      {"unknown keys ignored", "{" + base + R"(,"stream":true,"temperature":2})", ""},
      {"max_tokens null", "{" + base + R"(,"max_tokens":null,"model":null})", ""},
      {"max_tokens largest", "{" + base + R"(,"max_tokens":18446744073709551615})", ""},
      {"max_tokens -5", "{" + base + R"(,"max_tokens":-5})", "invalid value: integer `-5`, expected u64"},
      {"max_tokens 10.5", "{" + base + R"(,"max_tokens":10.5})", "invalid type: floating point `10.5`, expected u64"},
      {"max_tokens text", "{" + base + R"(,"max_tokens":"5"})", "invalid type: string \"5\", expected u64"},
      {"tools null", "{" + base + R"(,"tools":null})", "invalid type: null, expected a sequence"},
      {"tools object", "{" + base + R"(,"tools":{}})", "invalid type: map, expected a sequence"},
      {"model number", "{" + base + R"(,"model":5})", "invalid type: integer `5`, expected a string"},
      {"missing task_id", R"({"call_id":"c","messages":[]})", "missing field `task_id`"},
      {"missing messages", R"({"task_id":"t","call_id":"c"})", "missing field `messages`"},
      {"messages null", R"({"task_id":"t","call_id":"c","messages":null})", "invalid type: null, expected a sequence"},
      {"call_id null", R"({"task_id":"t","call_id":null,"messages":[]})", "invalid type: null, expected a string"},
      {"not a map", "[]", "invalid type: sequence, expected struct GatewayRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GatewayRequest::from_json(Json::parse(c.request));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto r = GatewayRequest::from_json(Json::parse("{" + base + R"(,"max_tokens":null,"model":""})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->max_tokens.has_value());
  EXPECT_EQ(r->model, std::optional<std::string>(""));  // empty stays empty, not absent
  EXPECT_TRUE(r->tools.is_array() && r->tools.empty());
}

TEST(RequestReaders, ModelRequest) {
  const std::string base = R"("base_url":"http://x","api_key":"k","model":"m","messages":[])";
  const std::vector<ReadCase> cases = {
      {"minimal", "{" + base + "}", ""},
      {"call_id null", "{" + base + R"(,"call_id":null,"max_tokens":null})", ""},
      {"missing api_key", R"({"base_url":"http://x","model":"m","messages":[]})", "missing field `api_key`"},
      {"max_tokens -5", "{" + base + R"(,"max_tokens":-5})", "invalid value: integer `-5`, expected u64"},
      {"tools null", "{" + base + R"(,"tools":null})", "invalid type: null, expected a sequence"},
      {"call_id number", "{" + base + R"(,"call_id":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ModelRequest::from_json(Json::parse(c.request));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto r = ModelRequest::from_json(Json::parse("{" + base + R"(,"call_id":""})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->call_id, std::optional<std::string>(""));
}

// ---------------------------------------------------------------- race_cancel

TEST(RaceCancel, ResultThrowAndAbandon) {
  velora_tools::cancel::CancelState cancel;
  auto guard = cancel.register_call("race-1");
  auto value = model::race_cancel<int>(guard, [](const std::function<bool()>&) { return 7; });
  EXPECT_EQ(value, std::optional<int>(7));

  EXPECT_THROW(model::race_cancel<int>(guard, [](const std::function<bool()>&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);

  // A cancel answers at once; the work learns that it was given up through its stop predicate.
  auto saw_stop = std::make_shared<std::promise<bool>>();
  auto stopped = saw_stop->get_future();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel("race-1");
  });
  auto gave_up = model::race_cancel<int>(guard, [saw_stop](const std::function<bool()>& stop) {
    while (!stop()) std::this_thread::sleep_for(1ms);
    saw_stop->set_value(true);
    return 1;
  });
  canceller.join();
  EXPECT_FALSE(gave_up.has_value());
  ASSERT_EQ(stopped.wait_for(1s), std::future_status::ready);
}

// ---------------------------------------------------------------- gateway_chat_completion

struct GatewayFixture : ::testing::Test {
  BackendHarness h;
  velora_tools::cancel::CancelState cancel;

  void SetUp() override { h.seed_refresh_token(); }

  model::commands::IpcResult call(const Json& request) {
    return model::commands::gateway_chat_completion(h.state, cancel, Json{{"request", request}});
  }
  static Json request(std::string call_id = "call-1") {
    return Json{{"task_id", "task-1"}, {"call_id", std::move(call_id)},
                {"messages", Json::array({{{"role", "user"}, {"content", "Привет"}}})}};
  }
};

TEST_F(GatewayFixture, BodySentAndReplyNormalised) {
  h.fake.push_completion(Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "Ответ"}}},
                                                         {"finish_reason", "stop"}}})},
                              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}},
                              {"velora", {{"task_credits_used", 3}}}});
  auto r = call(request());
  ASSERT_TRUE(r.has_value()) << r.error().dump();
  EXPECT_EQ(r->dump(),
            R"({"content":"Ответ","finish_reason":"stop","tool_calls":[],"input_tokens":7,"cached_input_tokens":null,)"
            R"("output_tokens":2,"velora":{"task_credits_used":3}})");

  auto sent = h.fake.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(sent[0].header("x-device-id"), std::optional<std::string>("dev-1"));
  // No model: "auto"; no tools and no max_tokens members; never streamed; keys in ascending order.
  EXPECT_EQ(sent[0].body,
            R"({"call_id":"call-1","messages":[{"content":"Привет","role":"user"}],"model":"auto","stream":false,)"
            R"("task_id":"task-1"})");

  // An empty model name is sent as it is; tools and the output limit go along.
  Json req = request("call-2");
  req["model"] = "";
  req["tools"] = Json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  req["max_tokens"] = 4096;
  ASSERT_TRUE(call(req).has_value());
  auto body = h.fake.requests("/v1/chat/completions").at(1).json();
  EXPECT_EQ(body["model"], "");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["tools"], req["tools"]);
  EXPECT_EQ(body["stream"], false);
  // The registration ends with the call (its watcher lets go within a few milliseconds).
  const auto gone_by = Clock::now() + 200ms;
  while (cancel.entry_count() > 0 && Clock::now() < gone_by) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cancel.entry_count(), 0u);
}

TEST_F(GatewayFixture, VeloraMemberCopiedNullOrLeftOut) {
  h.fake.push_chat_tool_call("write_file", Json{{"path", "/tmp/x"}}, "call_9");
  auto with_tool = call(request());
  ASSERT_TRUE(with_tool) << with_tool.error().dump();
  ASSERT_EQ((*with_tool)["tool_calls"].size(), 1u);
  EXPECT_EQ((*with_tool)["tool_calls"][0].dump(), R"({"id":"call_9","name":"write_file","arguments":"{\"path\":\"/tmp/x\"}"})");
  EXPECT_EQ((*with_tool)["finish_reason"], "tool_calls");
  EXPECT_TRUE(with_tool->contains("velora"));

  h.fake.push_completion(Json{{"choices", Json::array({{{"message", {{"content", "a"}}}}})}, {"velora", nullptr}});
  auto null_velora = call(request());
  ASSERT_TRUE(null_velora);
  ASSERT_TRUE(null_velora->contains("velora"));
  EXPECT_TRUE((*null_velora)["velora"].is_null());

  h.fake.push_completion(Json{{"choices", Json::array({{{"message", {{"content", "a"}}}}})}});
  auto no_velora = call(request());
  ASSERT_TRUE(no_velora);
  EXPECT_FALSE(no_velora->contains("velora"));
}

TEST_F(GatewayFixture, ReplyWithoutMessageIsBadResponseWithDetails) {
  h.fake.push_completion(Json{{"error", {{"message", "upstream"}}}});
  auto r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().dump(),
            R"({"code":"bad_response","message":"В ответе API нет choices[0].message","status":0,)"
            R"("details":{"keys":["error"],"reason":"no_message"}})");

  h.fake.push_completion(Json::array({1, 2}));
  r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()["details"].dump(), R"({"keys":[],"reason":"no_message"})");

  h.fake.push_completion(Json{{"choices", Json::array({{{"message", {{"content", 5}}}}})}, {"id", "x"}});
  r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()["message"], "Неподдерживаемый формат content в ответе модели");
  EXPECT_EQ(r.error()["details"].dump(), R"({"keys":["choices","id"],"reason":"no_message"})");
}

TEST_F(GatewayFixture, BackendErrorsPassThrough) {
  h.fake.script("POST", "/v1/chat/completions",
                FakeReply::error(402, std::string("insufficient_credits"), std::string("Недостаточно кредитов"),
                                 Json{{"balance", 0}}));
  auto r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().dump(),
            R"({"code":"insufficient_credits","message":"Недостаточно кредитов","status":402,"details":{"balance":0}})");

  h.fake.script("POST", "/v1/chat/completions", FakeReply::html(200));
  r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()["code"], "bad_response");
  EXPECT_EQ(r.error()["status"], 200);
  EXPECT_EQ(r.error()["details"]["reason"], "invalid_json");
}

TEST_F(GatewayFixture, NobodySignedInSendsNothing) {
  h.keychain.store().remove(velora_test::kKey);
  auto r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().dump(), R"({"code":"unauthorized","message":"Требуется вход в аккаунт","status":401})");
  EXPECT_EQ(h.fake.count("/v1/chat/completions"), 0u);
}

TEST_F(GatewayFixture, UnreadableRequestIsRefusedBeforeAnything) {
  Json bad = request();
  bad["max_tokens"] = -5;
  auto r = call(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `request` for command `gateway_chat_completion`: invalid value: integer `-5`, expected u64");
  bad = request();
  bad["tools"] = nullptr;
  r = call(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `request` for command `gateway_chat_completion`: invalid type: null, expected a sequence");
  auto missing = model::commands::gateway_chat_completion(h.state, cancel, Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "command gateway_chat_completion missing required key request");
  EXPECT_TRUE(h.fake.requests().empty());
  EXPECT_EQ(cancel.entry_count(), 0u);
}

TEST_F(GatewayFixture, CancelDuringDelayedReplyAnswersAtOnce) {
  h.fake.script("POST", "/v1/chat/completions",
                FakeReply::json(200, Json{{"choices", Json::array({{{"message", {{"content", "late"}}}}})}})
                    .after(3000ms));
  auto pending = std::async(std::launch::async, [&] { return call(request("call-slow")); });
  // Cancel once the request is at the backend.
  const auto deadline = Clock::now() + 5s;
  while (h.fake.count("/v1/chat/completions") == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.fake.count("/v1/chat/completions"), 1u);
  cancel.cancel("call-other");  // another id changes nothing
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);

  cancel.cancel("call-slow");
  // Answered within a second where the reply would take nearly three more (a loaded machine may be
  // slow to run the answering thread, so no tighter bound).
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().dump(), R"({"code":"cancelled","message":"Запрос к модели остановлен пользователем","status":0})");
  // The registration ends with the call.
  const auto gone_by = Clock::now() + 1s;
  while (cancel.entry_count() > 1 && Clock::now() < gone_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancel.entry_count(), 1u);  // only the inactive entry of "call-other"
}

TEST_F(GatewayFixture, CancelledBeforeStartSendsNothing) {
  cancel.cancel("call-early");
  const auto start = Clock::now();
  auto r = call(request("call-early"));
  EXPECT_LT(ms_since(start), 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()["code"], "cancelled");
  EXPECT_TRUE(h.fake.requests().empty());  // not even a token refresh
}

// The backend turns a refresh token over as soon as it takes the refresh, whether or not anyone
// reads the answer. A model call stopped while its refresh is in flight must leave that refresh to
// finish and store the new token: the user's next step is signed in, not refused with a spent one.
TEST_F(GatewayFixture, StopDuringTheTokenRefreshKeepsTheUserSignedIn) {
  const auto spent = h.keychain.get(velora_test::kKey);
  ASSERT_TRUE(spent);
  h.fake.set_hold("/auth/refresh", true);
  auto pending = std::async(std::launch::async, [&] { return call(request("call-stopped")); });
  const auto arrived_by = Clock::now() + 5s;
  while (h.fake.count("/auth/refresh") == 0 && Clock::now() < arrived_by) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.fake.count("/auth/refresh"), 1u);

  cancel.cancel("call-stopped");  // what cancel_tool does for the call's id
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error()["code"], "cancelled");

  h.fake.set_hold("/auth/refresh", false);
  const auto turned_by = Clock::now() + 5s;
  while (h.fake.refresh_token_valid(*spent) && Clock::now() < turned_by) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(h.fake.refresh_token_valid(*spent));

  auto next = call(request("call-next"));
  ASSERT_TRUE(next.has_value()) << next.error().dump();
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);  // the stopped call's refresh served the next call
  const auto stored = h.keychain.get(velora_test::kKey);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(h.fake.refresh_token_valid(*stored));
  EXPECT_EQ(h.fake.count("/v1/chat/completions"), 1u);  // the stopped call sent nothing of its own
}

TEST_F(GatewayFixture, ConcurrentCallsKeepTheirOwnAnswers) {
  std::vector<std::future<model::commands::IpcResult>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return call(request("par-" + std::to_string(i))); }));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().dump();
    EXPECT_EQ((*r)["content"], "Готово.");
  }
  EXPECT_EQ(h.fake.count("/v1/chat/completions"), 8u);
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
}

// ---------------------------------------------------------------- chat_completion (direct provider)

struct ProviderFixture : ::testing::Test {
  velora_testing::TempHome home;
  velora_testing::FakeBackend fake;
  velora_tools::cancel::CancelState cancel;
  static constexpr const char* kPath = "/prov/v1/chat/completions";

  Json request(Json tools = Json::array()) const {
    Json r = {{"base_url", fake.base_url() + "/prov/v1"},
              {"api_key", "sk-test"},
              {"model", "gpt-x"},
              {"messages", Json::array({{{"role", "user"}, {"content", "2+2?"}}})}};
    if (!tools.empty()) r["tools"] = std::move(tools);
    return r;
  }
  static Json completion(const std::string& text) {
    return Json{{"choices", Json::array({{{"message", {{"content", text}}}, {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}},
                {"velora", {{"ignored", true}}}};
  }
  model::commands::IpcResult call(const Json& req, const model::ProviderSettings& settings = {}) {
    return model::commands::chat_completion(cancel, Json{{"request", req}}, settings);
  }
  static Json tools() { return Json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}}); }
};

TEST_F(ProviderFixture, AddressHeadersAndBody) {
  fake.script("POST", kPath, FakeReply::json(200, completion("4")));
  Json req = request(tools());
  req["base_url"] = fake.base_url() + "/prov/v1//";
  req["api_key"] = "  sk-test \t";
  req["max_tokens"] = 50;
  auto r = call(req);
  ASSERT_TRUE(r.has_value()) << r.error().dump();
  // The provider's reply gives no "velora" record.
  EXPECT_EQ(r->dump(),
            R"({"content":"4","finish_reason":"stop","tool_calls":[],"input_tokens":5,"cached_input_tokens":null,"output_tokens":1})");
  auto sent = fake.requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), std::optional<std::string>("Bearer sk-test"));
  EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_FALSE(sent[0].header("x-device-id").has_value());
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":50,"messages":[{"content":"2+2?","role":"user"}],"model":"gpt-x","temperature":0.1,)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"read_file"},"type":"function"}]})");

  fake.script("POST", kPath, FakeReply::json(200, completion("5")));
  req = request();
  req["api_key"] = "   ";
  ASSERT_TRUE(call(req).has_value());
  sent = fake.requests(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].header("authorization").has_value());
  EXPECT_EQ(sent[1].body, R"({"messages":[{"content":"2+2?","role":"user"}],"model":"gpt-x","temperature":0.1})");
}

TEST_F(ProviderFixture, RetriesServerErrorsWithGrowingWaits) {
  fake.script("POST", kPath, FakeReply::json(503, Json{{"error", {{"message", "busy"}}}}), 2);
  fake.script("POST", kPath, FakeReply::json(200, completion("готово")));
  auto r = call(request());
  ASSERT_TRUE(r.has_value()) << r.error().dump();
  EXPECT_EQ((*r)["content"], "готово");
  auto sent = fake.requests(kPath);
  ASSERT_EQ(sent.size(), 3u);
  const auto first_wait = ms_between(sent[0].at, sent[1].at);
  const auto second_wait = ms_between(sent[1].at, sent[2].at);
  EXPECT_GE(first_wait, 395);
  EXPECT_LT(first_wait, 650);
  EXPECT_GE(second_wait, 795);
  EXPECT_LT(second_wait, 1100);
}

TEST_F(ProviderFixture, ThirdRateLimitDecidesTheText) {
  fake.script("POST", kPath, FakeReply::json(429, Json{{"error", {{"message", "Rate limit reached"}}}}), 5);
  auto r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Model API 429 Too Many Requests: Rate limit reached");
  EXPECT_EQ(fake.count(kPath), 3u);
}

TEST_F(ProviderFixture, RefusedToolsFallBackOnceWithoutThem) {
  fake.script("POST", kPath, FakeReply::json(400, Json{{"error", {{"message", "tools not supported"}}}}));
  fake.script("POST", kPath, FakeReply::json(200, completion("без инструментов")));
  auto r = call(request(tools()));
  ASSERT_TRUE(r.has_value()) << r.error().dump();
  EXPECT_EQ((*r)["content"], "без инструментов");
  auto sent = fake.requests(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].json().contains("tools"));
  EXPECT_FALSE(sent[1].json().contains("tools"));
  EXPECT_FALSE(sent[1].json().contains("tool_choice"));
  EXPECT_EQ(sent[1].json()["temperature"], 0.1);
  EXPECT_EQ(sent[1].header("authorization"), std::optional<std::string>("Bearer sk-test"));

  // The fallback's own refusal is the answer; there is no second fallback.
  fake.clear_requests();
  fake.script("POST", kPath, FakeReply::json(422, Json{{"error", {{"message", "bad schema"}}}}));
  fake.script("POST", kPath, FakeReply::json(404, Json{{"error", {{"message", "no such model"}}}}));
  r = call(request(tools()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Model API 404 Not Found: no such model");
  EXPECT_EQ(fake.count(kPath), 2u);

  // Without tools a 400 is reported as it is.
  fake.clear_requests();
  fake.script("POST", kPath, FakeReply::json(400, Json{{"error", {{"code", "x"}}}}));
  r = call(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Model API 400 Bad Request: Неизвестная ошибка API");
  EXPECT_EQ(fake.count(kPath), 1u);
}

TEST_F(ProviderFixture, UnreadableAndUnparsableAnswers) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"400 HTML", FakeReply::html(400), "Некорректный ответ API: "});
  cases.push_back({"200 HTML", FakeReply::html(200), "Некорректный ответ API: "});
  cases.push_back({"200 empty", FakeReply::text(200, ""), "Некорректный ответ API: "});
  cases.push_back({"200 without message", FakeReply::json(200, Json{{"choices", Json::array()}}),
                   "В ответе API нет choices[0].message"});
  cases.push_back({"200 bad content", FakeReply::json(200, Json{{"choices", Json::array({{{"message", {{"content", 1}}}}})}}),
                   "Неподдерживаемый формат content в ответе модели"});
  cases.push_back({"unregistered status", FakeReply::json(460, Json::object()),
                   "Model API 460 <unknown status code>: Неизвестная ошибка API"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST", kPath, c.reply);
    auto r = call(request());
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_string());
    EXPECT_EQ(r.error().get<std::string>().rfind(c.prefix, 0), 0u) << r.error().get<std::string>();
  }
}

TEST_F(ProviderFixture, NoAnswerAtAll) {
  model::ProviderSettings quick;
  quick.first_backoff = 5ms;
  Json req = request();
  req["base_url"] = "http://127.0.0.1:1/v1";
  auto r = call(req, quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<std::string>().rfind("Ошибка соединения с моделью: ", 0), 0u) << r.error();

  // An answer whose body breaks off is not tried again: its cut body is unreadable.
  FakeReply broken = FakeReply::json(200, completion("x"));
  broken.drop_after = 5;
  fake.script("POST", kPath, broken);
  r = call(request(), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<std::string>().rfind("Некорректный ответ API: ", 0), 0u) << r.error();
  EXPECT_EQ(fake.count(kPath), 1u);

  // The fallback without tools gets no answer in its time.
  fake.clear_requests();
  quick.request_timeout = 300ms;
  fake.script("POST", kPath, FakeReply::json(400, Json::object()));
  fake.script("POST", kPath, FakeReply::json(200, completion("late")).after(2000ms));
  r = call(request(tools()), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<std::string>().rfind("Ошибка fallback-запроса к модели: ", 0), 0u) << r.error();
  EXPECT_EQ(fake.count(kPath), 2u);
}

TEST_F(ProviderFixture, CancelDuringBackoffEndsAtOnceAndNoMoreTries) {
  fake.script("POST", kPath, FakeReply::json(503, Json::object()), 3);
  Json req = request();
  req["call_id"] = "byok-1";
  auto pending = std::async(std::launch::async, [&] { return call(req); });
  // Inside the 800 ms wait after the second try.
  const auto deadline = Clock::now() + 3s;
  while (fake.count(kPath) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake.count(kPath), 2u);
  std::this_thread::sleep_for(200ms);
  const auto cancelled_at = Clock::now();
  cancel.cancel("byok-1");
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  // Well before the 600 ms the wait had left, with room for a loaded machine.
  EXPECT_LT(ms_since(cancelled_at), 450);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Запрос к модели остановлен пользователем");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(fake.count(kPath), 2u);
}

TEST_F(ProviderFixture, WithoutCallIdNothingStopsIt) {
  fake.script("POST", kPath, FakeReply::json(200, completion("done")).after(300ms));
  auto pending = std::async(std::launch::async, [&] { return call(request()); });
  std::this_thread::sleep_for(100ms);
  cancel.cancel("byok-anything");
  cancel.cancel("");
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().dump();
  EXPECT_EQ((*r)["content"], "done");
}

TEST_F(ProviderFixture, CancelledBeforeStartSendsNothing) {
  cancel.cancel("byok-2");
  Json req = request();
  req["call_id"] = "byok-2";
  auto r = call(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Запрос к модели остановлен пользователем");
  EXPECT_EQ(fake.count(kPath), 0u);
}

TEST_F(ProviderFixture, UnreadableRequest) {
  Json req = request();
  req["max_tokens"] = 10.5;
  auto r = call(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `request` for command `chat_completion`: invalid type: floating point `10.5`, expected u64");
  EXPECT_TRUE(fake.requests().empty());
}

// The fake backend serves a reply meant for a call id ending only to that call, so a task's loop
// reply is never eaten by its triage; replies without an ending keep their order for any call.
TEST_F(GatewayFixture, FakeBackendMatchesScriptedRepliesByCallId) {
  h.fake.push_chat_text("для второго шага", "-2");
  h.fake.push_chat_text("любой");
  h.fake.push_chat_text("для триажа", "-triage");
  auto triage = call(request("task-1-triage"));
  ASSERT_TRUE(triage) << triage.error().dump();
  EXPECT_EQ((*triage)["content"], "для триажа");
  auto first = call(request("task-1-1"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["content"], "любой");
  auto second = call(request("task-1-2"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["content"], "для второго шага");
}

}  // namespace
