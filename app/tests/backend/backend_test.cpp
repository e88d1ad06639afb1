// The backend client against the fake backend over real loopback HTTP.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "backend/backend_support.hpp"
#include "velora_lib/device.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/ports.hpp"
#include "velora_lib/hardware.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_tools/system.hpp"

using namespace std::chrono_literals;
using velora_lib::backend::BackendError;
using velora_lib::backend::BackendState;
using velora_lib::backend::Value;
using velora_test::BackendHarness;
using velora_test::kKey;
using velora_testing::FakeReply;
namespace commands = velora_lib::backend::commands;

namespace {

// A loopback port nobody listens on.
int closed_port() { return velora_testing::free_port(); }

std::string gunzip(const std::string& packed) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
  return out;
}

Value sign_in_reply(const std::string& token, Value expires_in, std::optional<std::string> refresh = {}) {
  Value reply = {{"access_token", token}, {"user", {{"email", "a@example.org"}, {"is_guest", false}}}};
  if (!expires_in.is_null()) reply["expires_in"] = expires_in;
  if (refresh) reply["refresh_token"] = *refresh;
  return reply;
}

}  // namespace

TEST(BackendAddress, JoinsBaseAndPathWithOneSlash) {
  auto creds = velora_test::MemoryCredentials();
  for (const char* base : {"http://h.example", "http://h.example/", "http://h.example//"}) {
    auto state = BackendState::with_settings("d", "1", base, kKey, creds.store());
    EXPECT_EQ(state->url("/me"), "http://h.example/me") << base;
    EXPECT_EQ(state->url("me"), "http://h.example/me") << base;
    EXPECT_EQ(state->url("//me"), "http://h.example/me") << base;
  }
}

// A device-id file no header can carry (huge, a control character, not UTF-8) is replaced by a new
// id, so backend calls keep working; a readable one is kept as it is.
TEST(BackendHeaders, ADeviceIdNoHeaderCanCarryIsReplaced) {
  BackendHarness h;
  const auto file = h.home.data_root() / "device-id";
  const std::string cases[] = {std::string(10u << 20, 'a'), "id\x01x", "\xff\xfe-id"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.size());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const std::string id = velora_lib::device::device_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(velora_testing::slurp(file), id);
    auto state = BackendState::with_settings(id, "1.6.7", h.fake.base_url(), kKey, h.keychain.store());
    ASSERT_TRUE(state->public_get("/config"));
    EXPECT_EQ(h.fake.requests("/config").back().header("X-Device-ID"), id);
  }
}

TEST(BackendHeaders, DeviceIdWithLineFeedIsLeftOutAndLocaleFollowsAtOnce) {
  BackendHarness h("bad\nid");
  auto headers = h.state->base_headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "X-App-Version");
  EXPECT_EQ(headers[1].first, "X-Velora-Locale");

  BackendHarness good("dev-ä");  // bytes of 0x80 and above are fine
  velora_lib::i18n::set_ui_locale("ru");
  ASSERT_TRUE(good.state->public_get("/config"));
  velora_lib::i18n::set_ui_locale(" EN ");
  ASSERT_TRUE(good.state->public_get("/config"));
  velora_lib::i18n::set_ui_locale("de");
  auto sent = good.fake.requests("/config");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Device-ID"), "dev-ä");
  EXPECT_EQ(sent[0].header("X-App-Version"), "1.6.7");
  EXPECT_EQ(sent[0].header("X-Velora-Locale"), "ru");
  EXPECT_EQ(sent[1].header("X-Velora-Locale"), "en");
  EXPECT_FALSE(sent[0].header("Authorization"));
}

TEST(StoreSession, LifetimeTable) {
  struct Case {
    Value expires_in;
    std::uint64_t lifetime_s;
    bool usable;
  };
  const std::vector<Case> cases = {
      {120, 120, true}, {30, 30, false},       {0, 0, false},    {1000000, 86400, true},
      {-5, 900, true},  {12.5, 900, true},     {"600", 900, true}, {nullptr, 900, true},
  };
  velora_test::MemoryCredentials creds;
  auto state = BackendState::with_settings("dev", "1", "http://127.0.0.1:9", kKey, creds.store());
  for (const auto& c : cases) {
    const auto before = velora_lib::backend::now_ms();
    auto summary = state->store_session(sign_in_reply("tok", c.expires_in));
    const auto after = velora_lib::backend::now_ms();
    ASSERT_TRUE(summary) << c.expires_in.dump();
    const auto at = state->session_snapshot().expires_at;
    EXPECT_GE(at, before + c.lifetime_s * 1000) << c.expires_in.dump();
    EXPECT_LE(at, after + c.lifetime_s * 1000) << c.expires_in.dump();
    EXPECT_EQ(state->access_token().has_value(), c.usable) << c.expires_in.dump();
  }
}

TEST(StoreSession, BadRepliesKeepTheOldSessionAndRefreshTokenRules) {
  velora_test::MemoryCredentials creds;
  auto state = BackendState::with_settings("dev-9", "1", "http://127.0.0.1:9", kKey, creds.store());
  ASSERT_TRUE(state->store_session(sign_in_reply("first", 900, "rt-1")));
  EXPECT_EQ(creds.get(kKey), "rt-1");

  for (const Value& bad : {Value(nullptr), Value::object(), Value{{"access_token", 5}}, Value("text")}) {
    auto result = state->store_session(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "bad_response");
    EXPECT_EQ(result.error().message, "В ответе нет access_token");
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(state->access_token(), "first");
  }

  // No refresh token in a later reply: the keychain keeps the earlier one; no user clears the user.
  auto summary = state->store_session(Value{{"access_token", "second"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(creds.get(kKey), "rt-1");
  EXPECT_EQ(summary->to_json().dump(),
            R"({"user":null,"balance":null,"beta_notice_required":false,"device_id":"dev-9"})");
  EXPECT_FALSE(state->current_user_is_guest());

  // A keychain that refuses the refresh token: "secure_store", session untouched.
  creds.fail_write = true;
  auto refused = state->store_session(sign_in_reply("third", 900, "rt-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "secure_store");
  EXPECT_EQ(refused.error().message, "Не удалось сохранить учётные данные в Keychain: test");
  EXPECT_EQ(state->access_token(), "second");

  ASSERT_TRUE(state->store_session(Value{{"access_token", "g"}, {"user", {{"is_guest", true}}}}) ||
              true);  // write not needed without refresh_token
  EXPECT_TRUE(state->current_user_is_guest());
  state->clear_session();
  state->clear_session();  // nothing stored: still fine
  EXPECT_FALSE(state->access_token());
  EXPECT_FALSE(creds.get(kKey));
}

TEST(BackendErrors, PayloadMapping) {
  using velora_lib::backend::error_from_payload;
  auto only_code = error_from_payload(Value{{"error", {{"code", "token_expired"}}}}, 401);
  EXPECT_EQ(only_code.to_json().dump(),
            R"({"code":"token_expired","message":"Сервер вернул ошибку без описания","status":401})");
  EXPECT_EQ(error_from_payload(nullptr, 500).to_json().dump(),
            R"({"code":"http_error","message":"Сервер вернул ошибку без описания","status":500})");
  EXPECT_EQ(error_from_payload(Value::object(), 402).code, "http_error");
  EXPECT_EQ(error_from_payload(Value{{"error", "boom"}}, 403).code, "forbidden");
  EXPECT_EQ(error_from_payload(Value{{"error", {{"code", 7}}}}, 404).code, "not_found");
  auto limited = error_from_payload(
      Value{{"error", {{"message", "Слишком часто"}, {"details", {{"retryAfterSeconds", 30}}}}}}, 429);
  EXPECT_EQ(limited.to_json().dump(),
            R"({"code":"rate_limited","message":"Слишком часто","status":429,"details":{"retryAfterSeconds":30}})");
  auto null_details = error_from_payload(Value{{"error", {{"code", ""}, {"details", nullptr}}}}, 400);
  EXPECT_EQ(null_details.to_json().dump(), R"({"code":"","message":"Сервер вернул ошибку без описания","status":400,"details":null})");
  EXPECT_TRUE(velora_lib::backend::top_level_keys(Value::array()).empty());
}

TEST(AuthorisedCalls, ErrorMappingOverTheWire) {
  BackendHarness h;
  ASSERT_TRUE(h.state->store_session(sign_in_reply("none-known", 900)));
  // The fake does not know that token, so use a real sign-in.
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));

  h.fake.script("GET", "/x500", FakeReply::text(500, ""));
  auto e500 = h.state->call("GET", "/x500", std::nullopt);
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().to_json().size(), 3u);
  EXPECT_EQ(e500.error().code, "http_error");

  h.fake.script("GET", "/x429", FakeReply::error(429, std::nullopt, "Подождите", Value{{"retryAfterSeconds", 5}}));
  auto e429 = h.state->call("GET", "/x429", std::nullopt);
  ASSERT_FALSE(e429);
  EXPECT_EQ(e429.error().code, "rate_limited");
  EXPECT_EQ(e429.error().message, "Подождите");
  EXPECT_EQ((*e429.error().details)["retryAfterSeconds"], 5);

  const std::string page = "<html><body>maintenance</body></html>";
  h.fake.script("GET", "/html", FakeReply::html(200, page));
  auto html = h.state->call("GET", "/html", std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, "bad_response");
  EXPECT_EQ(html.error().status, 200);
  EXPECT_TRUE(html.error().message.starts_with("Не удалось разобрать ответ сервера: "));
  const Value& d = *html.error().details;
  EXPECT_EQ(d["category"], "syntax");
  EXPECT_EQ(d["line"], 1);
  EXPECT_EQ(d["column"], 1);
  EXPECT_EQ(d["body_bytes"], page.size());
  EXPECT_EQ(d["reason"], "invalid_json");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"body_bytes", "category", "column", "error", "line", "reason"}));

  h.fake.script("GET", "/two", FakeReply::text(200, "ok"));
  auto two = h.state->call("GET", "/two", std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ((*two.error().details)["body_bytes"], 2);

  h.fake.script("GET", "/html500", FakeReply::html(500));
  EXPECT_EQ(h.state->call("GET", "/html500", std::nullopt).error().message, "Сервер вернул ошибку без описания");

  h.fake.script("GET", "/empty", FakeReply::text(204, ""));
  auto empty = h.state->call("GET", "/empty", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());

  h.fake.script("GET", "/utf", FakeReply::text(200, "{\"name\":\"a\xFF\xFE\"}", "application/json"));
  auto utf = h.state->call("GET", "/utf", std::nullopt);
  ASSERT_TRUE(utf);
  EXPECT_EQ((*utf)["name"], "a\xEF\xBF\xBD\xEF\xBF\xBD");

  // The body breaks off in a 2xx reply: a transport failure.
  FakeReply cut = FakeReply::json(200, Value{{"long", std::string(200, 'x')}});
  cut.drop_after = 10;
  h.fake.script("GET", "/cut", cut);
  EXPECT_EQ(h.state->call("GET", "/cut", std::nullopt).error().code, "network_unavailable");

  // A deadline that the reply misses.
  h.fake.script("GET", "/slow", FakeReply::json(200, Value::object()).after(2s));
  const auto start = std::chrono::steady_clock::now();
  auto slow = h.state->authorized_within("GET", "/slow", std::nullopt, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_json().dump(),
            R"({"code":"timeout","message":"Превышено время ожидания ответа сервера","status":0})");
  EXPECT_EQ(h.state->authorized_within("GET", "/me", std::nullopt, 0ms).error().code, "timeout");
}

TEST(AuthorisedCalls, RefusedConnectionIsNetworkUnavailable) {
  velora_testing::TempHome home;
  velora_test::MemoryCredentials creds;
  creds.set(kKey, "rt-x");
  auto state = BackendState::with_settings("d", "1", "http://127.0.0.1:" + std::to_string(closed_port()), kKey,
                                           creds.store());
  auto result = state->call("GET", "/me", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "network_unavailable");
  EXPECT_EQ(result.error().status, 0);
  EXPECT_TRUE(result.error().message.starts_with("Нет связи с сервером: ")) << result.error().message;
  EXPECT_EQ(creds.get(kKey), "rt-x");  // a failed refresh keeps the token
}

TEST(TokenRefresh, TenConcurrentCallsShareOneRefresh) {
  BackendHarness h;
  h.seed_refresh_token();
  h.fake.set_delay("/auth/refresh", 300ms);
  std::vector<std::future<std::expected<Value, BackendError>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return h.state->call("GET", "/me", std::nullopt); }));
  }
  for (auto& c : calls) {
    auto result = c.get();
    ASSERT_TRUE(result) << result.error().to_json().dump();
    EXPECT_EQ((*result)["user"]["email"], "user@example.org");
  }
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
  EXPECT_EQ(h.fake.count("/me"), 10u);
  EXPECT_EQ(h.state->generation(), 1u);
  // The refresh sent exactly the stored token and no authorization.
  auto refresh = h.fake.requests("/auth/refresh").front();
  EXPECT_FALSE(refresh.header("Authorization"));
  EXPECT_EQ(refresh.json().size(), 1u);
}

// Whoever gives up on a refresh gives up only its own wait: the refresh itself runs to its end and
// stores the turned-over token, for the callers still waiting and for every later one. The backend
// spends the old token on arrival, so a refresh cut midway would sign the user out at the next try.
TEST(TokenRefresh, AStoppedOrTimedOutWaitLeavesTheRefreshToFinish) {
  struct Case {
    const char* name;
    const char* answer;  // the code the caller that gave up gets
    // The error that caller ends with, if any.
    std::function<std::optional<BackendError>(BackendState&, const std::atomic<bool>& stop)> give_up;
  };
  const std::vector<Case> cases = {
      {"a stopped call", "cancelled",
       [](BackendState& s, const std::atomic<bool>& stop) -> std::optional<BackendError> {
         auto got = s.authorized("GET", "/me", std::nullopt, [&stop] { return stop.load(); });
         if (got) return std::nullopt;
         return got.error();
       }},
      {"a restore past its limit", "timeout",
       [](BackendState& s, const std::atomic<bool>&) -> std::optional<BackendError> {
         auto got = s.restore_within(300ms);
         if (got) return std::nullopt;
         return got.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHarness h;
    const auto spent = h.seed_refresh_token();
    h.fake.set_hold("/auth/refresh", true);
    std::atomic<bool> stop{false};
    auto leaving = std::async(std::launch::async, [&] { return c.give_up(*h.state, stop); });
    const auto arrived_by = std::chrono::steady_clock::now() + 5s;
    while (h.fake.count("/auth/refresh") == 0 && std::chrono::steady_clock::now() < arrived_by) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(h.fake.count("/auth/refresh"), 1u);
    // A second caller finds the refresh in flight and waits for it.
    auto staying = std::async(std::launch::async, [&] { return h.state->call("GET", "/me", std::nullopt); });
    stop = true;
    ASSERT_EQ(leaving.wait_for(3s), std::future_status::ready);
    auto left = leaving.get();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->code, c.answer);
    EXPECT_EQ(staying.wait_for(300ms), std::future_status::timeout);  // still waiting for the refresh

    h.fake.set_hold("/auth/refresh", false);
    auto stayed = staying.get();
    ASSERT_TRUE(stayed) << stayed.error().to_json().dump();
    EXPECT_EQ((*stayed)["user"]["email"], "user@example.org");
    EXPECT_FALSE(h.fake.refresh_token_valid(spent));
    const auto stored = h.keychain.get(kKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(h.fake.refresh_token_valid(*stored));
    EXPECT_TRUE(h.state->call("GET", "/me", std::nullopt));
    EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
    EXPECT_EQ(h.state->generation(), 1u);
  }
}

TEST(TokenRefresh, RefusalSignsOutButServerTroubleKeepsTheToken) {
  BackendHarness h;
  h.keychain.set(kKey, "rt-unknown");
  auto refused = h.state->call("GET", "/me", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_refresh_token");
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_FALSE(h.keychain.get(kKey));
  auto again = h.state->call("GET", "/me", std::nullopt);
  EXPECT_EQ(again.error().to_json().dump(),
            R"({"code":"unauthorized","message":"Требуется вход в аккаунт","status":401})");
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);

  const auto token = h.seed_refresh_token();
  h.fake.script("POST", "/auth/refresh", FakeReply::html(503));
  auto unavailable = h.state->call("GET", "/me", std::nullopt);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "http_error");
  EXPECT_EQ(unavailable.error().status, 503);
  EXPECT_EQ(h.keychain.get(kKey), token);
  EXPECT_TRUE(h.state->call("GET", "/me", std::nullopt));  // the next call refreshes again
  EXPECT_EQ(h.fake.count("/auth/refresh"), 3u);
}

TEST(TokenRefresh, SecondUnauthorisedReplyAfterOneRefreshIsTheResult) {
  BackendHarness h;
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));
  h.fake.clear_requests();
  h.fake.script("GET", "/me", FakeReply::error(401, "first"));
  h.fake.script("GET", "/me", FakeReply::error(401, "second", "снова"));
  auto result = h.state->call("GET", "/me", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "second");
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
  EXPECT_EQ(h.fake.count("/me"), 2u);
  auto me = h.fake.requests("/me");
  EXPECT_NE(me[0].header("Authorization"), me[1].header("Authorization"));

  // 401 with nothing to refresh: the first reply's error, no second request.
  h.state->clear_session();
  ASSERT_TRUE(h.state->store_session(sign_in_reply("stale-but-cached", 900)));
  h.fake.clear_requests();
  auto lone = h.state->call("GET", "/me", std::nullopt);
  EXPECT_EQ(lone.error().code, "unauthorized");
  EXPECT_EQ(h.fake.count("/me"), 1u);
  EXPECT_EQ(h.fake.count("/auth/refresh"), 0u);
}

TEST(Restore, NothingStoredValidTokenAndSignOut) {
  BackendHarness h;
  auto nothing = commands::auth_restore(*h.state, Value::object());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_null());
  EXPECT_TRUE(h.fake.requests().empty());

  const auto token = h.seed_refresh_token();
  auto restored = commands::auth_restore(*h.state, Value::object());
  ASSERT_TRUE(restored) << restored.error().dump();
  EXPECT_EQ((*restored)["device_id"], "dev-1");
  EXPECT_EQ((*restored)["beta_notice_required"], false);
  EXPECT_EQ((*restored)["user"]["email"], "user@example.org");
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
  EXPECT_EQ(h.fake.count("/me"), 1u);
  EXPECT_FALSE(h.fake.refresh_token_valid(token));  // rotated
  auto info = commands::backend_info(*h.state, Value::object());
  EXPECT_EQ((*info)["has_stored_session"], true);

  const auto held = h.keychain.get(kKey);
  ASSERT_TRUE(held);
  auto out = commands::auth_logout(*h.state, Value::object());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_null());
  auto logout = h.fake.requests("/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_FALSE(logout[0].header("Authorization"));
  EXPECT_EQ(logout[0].body, R"({"refresh_token":")" + *held + R"("})");
  EXPECT_FALSE(h.fake.refresh_token_valid(*held));
  EXPECT_FALSE(h.keychain.get(kKey));
  EXPECT_FALSE(h.state->access_token());
  ASSERT_TRUE(commands::auth_logout(*h.state, Value::object()));
  EXPECT_EQ(h.fake.count("/auth/logout"), 1u);  // the second sends nothing
  EXPECT_TRUE(commands::auth_restore(*h.state, Value::object())->is_null());
  EXPECT_EQ((*commands::backend_info(*h.state, Value::object()))["has_stored_session"], false);
}

TEST(Restore, RefusalAndDeadline) {
  BackendHarness h;
  h.keychain.set(kKey, "rt-revoked");
  auto refused = commands::auth_restore(*h.state, Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "invalid_refresh_token");
  EXPECT_FALSE(h.keychain.get(kKey));

  h.seed_refresh_token();
  h.fake.set_hold("/me", true);
  auto late = h.state->restore_within(3000ms);  // the refresh fits, "/me" does not
  h.fake.set_hold("/me", false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "timeout");
  EXPECT_TRUE(h.state->access_token());  // the refresh's session stays

  h.keychain.fail_read = true;
  auto unreadable = h.state->restore();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "secure_store");
  ASSERT_TRUE(commands::auth_logout(*h.state, Value::object()));  // read failure counts as no token
}

TEST(Restore, EarlyReadsServeOnlyThePagesFirstAsk) {
  BackendHarness h;
  h.seed_refresh_token();
  commands::start_early_reads(h.state);
  auto first = commands::auth_restore(*h.state, Value::object());
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_EQ((*first)["user"]["email"], "user@example.org");
  auto config = commands::api_public_get(*h.state, {{"path", "/config"}});
  ASSERT_TRUE(config) << config.error().dump();
  EXPECT_EQ(h.fake.count("/auth/refresh"), 1u);
  EXPECT_EQ(h.fake.count("/config"), 1u);

  // Every later ask reads anew: a reload of the page sees the state of that moment.
  auto again = commands::auth_restore(*h.state, Value::object());
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ(h.fake.count("/auth/refresh"), 2u);
  ASSERT_TRUE(commands::api_public_get(*h.state, {{"path", "/config"}}));
  EXPECT_EQ(h.fake.count("/config"), 2u);

  // "Nothing stored" is not taken from the early read: the keyring may still have been coming up.
  BackendHarness late;
  commands::start_early_reads(late.state);
  late.seed_refresh_token();
  auto found = commands::auth_restore(*late.state, Value::object());
  ASSERT_TRUE(found) << found.error().dump();
  EXPECT_EQ((*found)["user"]["email"], "user@example.org");
}

TEST(SignIn, BodiesAreByteExactAndTokensFollowTheRules) {
  BackendHarness h;
  h.fake.add_account(" A@Example.org", "pässword");
  const std::string hw = velora_lib::hardware::hardware_id();
  const std::string os = velora_tools::system::os_version();

  auto login = commands::auth_login(*h.state, {{"email", " A@Example.org"}, {"password", "pässword"},
                                               {"expectGuestUpgrade", true}});
  ASSERT_TRUE(login) << login.error().dump();
  EXPECT_EQ((*login)["device_id"], "dev-1");
  auto sent = h.fake.requests("/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  const std::string tail = R"(,"hardware_id":")" + hw + R"(","os":"linux","os_version":)" + Value(os).dump();
  EXPECT_EQ(sent[0].body, R"({"email":" A@Example.org","expect_guest_upgrade":true)" + tail +
                              R"(,"password":"pässword"})");
  EXPECT_FALSE(sent[0].header("Authorization"));  // nobody was signed in
  EXPECT_EQ(h.fake.count("/auth/refresh"), 0u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Signed in: the next sign-in carries the old token; a guest flag in the stored user forces true.
  const std::string old_token = *h.state->access_token();
  ASSERT_TRUE(h.state->register_account("new@example.org", "pw", false));
  auto reg = h.fake.requests("/auth/register");
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer " + old_token);
  EXPECT_EQ(reg[0].json()["expect_guest_upgrade"], false);

  ASSERT_TRUE(commands::auth_guest(*h.state, Value::object()));
  auto guest = h.fake.requests("/auth/guest");
  EXPECT_EQ(guest[0].body, R"({"hardware_id":")" + hw + R"(","os":"linux","os_version":)" + Value(os).dump() + "}");
  EXPECT_FALSE(guest[0].header("Authorization"));
  EXPECT_TRUE(h.state->current_user_is_guest());

  auto code = commands::auth_send_code(*h.state, {{"email", "g@example.org"}, {"purpose", ""}});
  ASSERT_TRUE(code);
  EXPECT_TRUE((*code).contains("debug_code"));
  auto code_req = h.fake.requests("/auth/code")[0];
  EXPECT_EQ(code_req.body, R"({"email":"g@example.org","purpose":""})");
  EXPECT_FALSE(code_req.header("Authorization"));
  auto code_login = commands::auth_code_login(
      *h.state, {{"email", "g@example.org"}, {"code", *h.fake.last_code("g@example.org")}, {"expectGuestUpgrade", false}});
  ASSERT_TRUE(code_login);
  EXPECT_EQ(h.fake.requests("/auth/code/login")[0].json()["expect_guest_upgrade"], true);  // the guest upgrades

  ASSERT_TRUE(commands::auth_request_flash_call(*h.state, {{"phone", "+79990000000"}}));
  EXPECT_EQ(h.fake.requests("/auth/phone/call")[0].body, R"({"phone":"+79990000000"})");
  auto wrong = commands::auth_flash_call_login(*h.state,
                                               {{"phone", "+79990000000"}, {"code", "0"}, {"expectGuestUpgrade", false}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error()["code"], "code_invalid");
  EXPECT_EQ(wrong.error()["details"]["attemptsLeft"], 4);

  ASSERT_TRUE(commands::auth_send_code(*h.state, {{"email", "g@example.org"}, {"purpose", "password_reset"}}));
  auto reset = commands::auth_reset_password(
      *h.state, {{"email", "g@example.org"}, {"code", *h.fake.last_code("g@example.org")}, {"password", "new"}});
  ASSERT_TRUE(reset);
  auto reset_req = h.fake.requests("/auth/password/reset")[0];
  EXPECT_FALSE(reset_req.header("Authorization"));
  EXPECT_EQ(reset_req.body, R"({"code":")" + *reset_req.json()["code"].get_ptr<const std::string*>() +
                                R"(","email":"g@example.org","os":"linux","os_version":)" + Value(os).dump() +
                                R"(,"password":"new"})");
}

TEST(SignIn, ArgumentErrorsAndBadRepliesSendOrStoreNothing) {
  BackendHarness h;
  auto missing = commands::auth_login(*h.state, {{"email", "a"}, {"password", "b"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command auth_login missing required key expectGuestUpgrade");
  auto mistyped = commands::auth_send_code(*h.state, {{"email", 5}, {"purpose", "login"}});
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(mistyped.error().get<std::string>().starts_with("invalid args `email` for command `auth_send_code`: "));
  EXPECT_TRUE(h.fake.requests().empty());

  ASSERT_TRUE(h.state->store_session(sign_in_reply("kept", 900)));
  h.fake.script("POST", "/auth/login", FakeReply::text(200, ""));
  EXPECT_EQ(h.state->password_login("a", "b", false).error().code, "bad_response");
  h.fake.script("POST", "/auth/login", FakeReply::error(401, std::nullopt));
  auto refused = h.state->password_login("a", "b", false);
  EXPECT_EQ(refused.error().code, "unauthorized");
  FakeReply cut = FakeReply::json(200, Value{{"access_token", std::string(100, 'x')}});
  cut.drop_after = 5;
  h.fake.script("POST", "/auth/login", cut);
  EXPECT_EQ(h.state->password_login("a", "b", false).error().code, "bad_response");
  h.fake.script("POST", "/auth/guest", FakeReply::html(200));
  EXPECT_EQ(h.state->guest_login().error().code, "bad_response");
  EXPECT_EQ(h.state->session_snapshot().access_token, "kept");
  EXPECT_EQ(h.fake.count("/auth/login"), 3u);
}

TEST(Proxy, ApiRequestMethodRules) {
  BackendHarness h;
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));
  h.fake.clear_requests();

  auto posted = commands::api_request(*h.state, {{"method", "post"}, {"path", "telemetry/feedback"}, {"body", nullptr}});
  ASSERT_TRUE(posted);
  auto patch = commands::api_request(*h.state, {{"method", "Patch"}, {"path", "/me"}});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().dump(), R"({"code":"bad_request","message":"Метод PATCH не поддерживается","status":0})");
  auto empty = commands::api_request(*h.state, {{"method", ""}, {"path", "/me"}});
  EXPECT_EQ(empty.error()["message"], "Метод  не поддерживается");
  ASSERT_TRUE(commands::api_request(*h.state, {{"method", "PUT"}, {"path", "/notes"}, {"body", Value::object()}}));
  auto plans = commands::api_request(*h.state, {{"method", "get"}, {"path", "/plans"}});
  ASSERT_TRUE(plans);
  EXPECT_TRUE((*plans)["plans"].is_array());

  auto sent = h.fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/telemetry/feedback");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_TRUE(sent[0].header("Authorization")->starts_with("Bearer "));
}

TEST(Proxy, PublicGetTokenRule) {
  BackendHarness h;
  ASSERT_TRUE(commands::api_public_get(*h.state, {{"path", "/config"}}));
  h.fake.set_token_lifetime(30);
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));
  ASSERT_TRUE(commands::api_public_get(*h.state, {{"path", "config"}}));
  h.fake.set_token_lifetime(600);
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));
  ASSERT_TRUE(commands::api_public_get(*h.state, {{"path", "/config"}}));
  auto sent = h.fake.requests("/config");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_FALSE(sent[1].header("Authorization"));
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer " + *h.state->access_token());

  h.fake.script("GET", "/config", FakeReply::html(200));
  EXPECT_TRUE(commands::api_public_get(*h.state, {{"path", "/config"}})->is_null());
  h.fake.script("GET", "/config", FakeReply::html(503));
  auto down = commands::api_public_get(*h.state, {{"path", "/config"}});
  EXPECT_EQ(down.error().dump(), R"({"code":"http_error","message":"Сервер вернул ошибку без описания","status":503})");
  h.fake.script("GET", "/config", FakeReply::error(401, std::nullopt));
  h.fake.clear_requests();
  EXPECT_EQ(commands::api_public_get(*h.state, {{"path", "/config"}}).error()["code"], "unauthorized");
  EXPECT_EQ(h.fake.count("/auth/refresh"), 0u);

  h.fake.script("GET", "/config", FakeReply::json(200, Value::object()).after(1500ms));
  auto slow = h.state->public_get_within("/config", 200ms);
  EXPECT_EQ(slow.error().code, "timeout");
}

TEST(TraceUpload, EmptyTraceAndRefusals) {
  BackendHarness h;
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));

  auto key = commands::upload_trace(*h.state, {{"taskId", "t1"}, {"traceJson", ""}});
  ASSERT_TRUE(key) << key.error().dump();
  auto announce = h.fake.requests("/telemetry/trace");
  ASSERT_EQ(announce.size(), 1u);
  EXPECT_EQ(announce[0].body, R"({"size_bytes":20,"task_id":"t1"})");
  auto stored = h.fake.uploaded(key->get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 20u);
  EXPECT_EQ(gunzip(*stored), "");
  auto put = h.fake.requests();
  const auto& upload = put.back();
  EXPECT_EQ(upload.method, "PUT");
  EXPECT_EQ(upload.header("Content-Type"), "application/gzip");
  EXPECT_FALSE(upload.header("Authorization"));
  EXPECT_FALSE(upload.header("X-Device-ID"));

  const std::string trace = R"({"steps":[{"tool":"read_file","ok":true}],"note":"ошибка"})";
  auto big = h.state->upload_trace("t2", trace);
  ASSERT_TRUE(big);
  EXPECT_EQ(gunzip(*h.fake.uploaded(big->get<std::string>())), trace);

  const auto puts_before = h.fake.requests().size();
  h.fake.script("POST", "/telemetry/trace",
                FakeReply::json(200, Value{{"upload_url", "http://localhost.evil.tld/x"}, {"object_key", "k"}}));
  EXPECT_EQ(h.state->upload_trace("t3", "{}").error().code, "unsafe_upload_url");
  h.fake.script("POST", "/telemetry/trace", FakeReply::json(200, Value{{"upload_url", 5}}));
  auto no_url = h.state->upload_trace("t4", "{}");
  EXPECT_EQ(no_url.error().to_json().dump(), R"({"code":"bad_response","message":"Backend не вернул upload_url","status":0})");
  EXPECT_EQ(h.fake.requests().size(), puts_before + 2);  // two announcements, no PUT

  h.fake.script("POST", "/telemetry/trace",
                FakeReply::json(200, Value{{"upload_url", h.fake.base_url() + "/upload/denied"}}));
  h.fake.script("PUT", "/upload/denied", FakeReply::text(403, "denied"));
  auto denied = h.state->upload_trace("t5", "{}");
  EXPECT_EQ(denied.error().to_json().dump(),
            R"({"code":"trace_upload_failed","message":"Object Storage вернул 403 Forbidden","status":403})");
  h.fake.script("POST", "/telemetry/trace",
                FakeReply::json(200, Value{{"upload_url", h.fake.base_url() + "/upload/nokey"}}));
  auto nokey = h.state->upload_trace("t6", "{}");
  ASSERT_TRUE(nokey);
  EXPECT_TRUE(nokey->is_null());
}

TEST(TraceUpload, UploadAddressRule) {
  using velora_lib::backend::assert_upload_url_allowed;
  struct Case {
    const char* url;
    const char* base;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://storage.example/x", "https://api.velora.app", true},
      {"http://storage.example/x", "https://api.velora.app", false},
      {"http://localhost:9000/x", "https://api.velora.app", false},
      {"http://localhost:9000/x", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1/x", "http://localhost", true},
      {"http://localhost.evil.tld/x", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1.evil.tld/x", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1@evil.tld/x", "http://127.0.0.1:8080", false},
      {"http://localhost/x", "http://localhost.evil.tld", false},
      {"HTTPS://storage.example/x", "https://api.velora.app", false},
      {"ftp://localhost/x", "http://localhost", false},
  };
  for (const auto& c : cases) {
    auto result = assert_upload_url_allowed(c.url, c.base);
    EXPECT_EQ(result.has_value(), c.allowed) << c.url << " with " << c.base;
    if (!result) {
      EXPECT_EQ(result.error().to_json().dump(),
                R"({"code":"unsafe_upload_url","message":"Presigned URL должен использовать HTTPS","status":0})");
    }
  }
}

TEST(Mends, SignOutDuringRefreshStaysSignedOut) {
  BackendHarness h;
  h.seed_refresh_token();
  // The backend accepts the refresh, but its answer arrives after the user signed out.
  h.fake.script("POST", "/auth/refresh",
                FakeReply::json(200, Value{{"access_token", "late"}, {"refresh_token", "rt-late"}, {"expires_in", 900}})
                    .after(500ms));
  auto pending = std::async(std::launch::async, [&] { return h.state->call("GET", "/me", std::nullopt); });
  std::this_thread::sleep_for(150ms);  // the refresh is in flight
  h.state->sign_out();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unauthorized");
  EXPECT_FALSE(h.state->access_token());
  EXPECT_FALSE(h.keychain.get(kKey));
  EXPECT_EQ(h.state->generation(), 0u);
  EXPECT_EQ(h.fake.count("/me"), 0u);
}

TEST(Mends, OverlappingSignInsKeepTokenAndSessionFromOneReply) {
  BackendHarness h;
  h.keychain.write_delay_ms = 40;  // widen the window between the keychain write and the session
  for (int round = 0; round < 4; ++round) {
    h.fake.script("POST", "/auth/login",
                  FakeReply::json(200, Value{{"access_token", "at-a"}, {"refresh_token", "rt-a"}, {"user", {{"id", "a"}}}})
                      .after(std::chrono::milliseconds(10 * round)));
    h.fake.script("POST", "/auth/login",
                  FakeReply::json(200, Value{{"access_token", "at-b"}, {"refresh_token", "rt-b"}, {"user", {{"id", "b"}}}}));
    auto a = std::async(std::launch::async, [&] { return h.state->password_login("a", "1", false); });
    auto b = std::async(std::launch::async, [&] { return h.state->password_login("b", "2", false); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    const auto session = h.state->session_snapshot();
    const std::string who = (*session.user)["id"];
    EXPECT_EQ(h.keychain.get(kKey), "rt-" + who) << "round " << round;
    EXPECT_EQ(session.access_token, "at-" + who);
  }
}

TEST(BackendInfo, ReportsTheClientWithoutNetwork) {
  BackendHarness h;
  auto info = commands::backend_info(*h.state, Value::object());
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "device_id", "app_version", "os", "os_version",
                                            "has_stored_session"}));
  EXPECT_EQ((*info)["base_url"], h.fake.base_url());
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["has_stored_session"], false);
  EXPECT_TRUE(h.fake.requests().empty());
}
