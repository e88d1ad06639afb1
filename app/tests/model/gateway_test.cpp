// Web search and vision for tools through the backend, against the fake backend over real loopback
// HTTP: blocking calls on the tool's thread, stopped by the tool call's cancel guard.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/backend_support.hpp"
#include "velora_lib/gateway_tools.hpp"

using namespace std::chrono_literals;
using velora_lib::backend::BackendGateway;
using velora_test::BackendHarness;
using velora_testing::FakeReply;
using velora_tools::gateway::SearchRequest;
using velora_tools::gateway::VisionRequest;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct ToolGatewayFixture : ::testing::Test {
  BackendHarness h;
  velora_tools::cancel::CancelState cancel;
  std::shared_ptr<velora_tools::cancel::CancelGuard> guard = cancel.register_call("tool-call-1");
  BackendGateway gateway{h.state};

  static SearchRequest search(std::string query = "курс доллара") {
    SearchRequest r;
    r.query = std::move(query);
    r.count = 3;
    return r;
  }
  static VisionRequest vision() {
    VisionRequest r;
    r.task_id = "task-1";
    r.call_id = "tool-call-1";
    r.question = "Что на экране?";
    r.image_base64 = "iVBORw0KGgo=";
    r.image_mime = "image/png";
    r.image_width = 640;
    r.image_height = 480;
    return r;
  }
};

TEST_F(ToolGatewayFixture, SearchAndVisionAnswerTheBackendsReply) {
  h.seed_refresh_token();
  velora_tools::gateway::Gateway& tools_view = gateway;
  auto found = tools_view.search(search(), *guard);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ((*found)["query"], "курс доллара");
  EXPECT_EQ((*found)["results"].size(), 3u);
  auto sent = h.fake.requests("/v1/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Without task and call ids: exactly query and count.
  EXPECT_EQ(sent[0].body, R"({"query":"курс доллара","count":3})");
  EXPECT_EQ(sent[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);

  auto seen = tools_view.vision(vision(), *guard);
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ((*seen)["text"], "На изображении окно программы.");
  auto asked = h.fake.requests("/v1/vision");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body,
            R"({"task_id":"task-1","call_id":"tool-call-1","question":"Что на экране?","image_base64":"iVBORw0KGgo=",)"
            R"("image_mime":"image/png","image_width":640,"image_height":480})");
  EXPECT_FALSE(guard->is_cancelled());  // only read, never changed
}

TEST_F(ToolGatewayFixture, SearchWithoutSessionIsUnauthorizedAndSendsNothing) {
  auto r = gateway.search(search(), *guard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unauthorized");
  EXPECT_EQ(r.error().message, "Требуется вход в аккаунт");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_FALSE(r.error().details.has_value());
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST_F(ToolGatewayFixture, BackendErrorsKeepTheirFourFields) {
  h.seed_refresh_token();
  h.fake.script("POST", "/v1/search",
                FakeReply::error(429, std::nullopt, std::string("Слишком много запросов"), Json{{"retryAfterSeconds", 30}}));
  auto r = gateway.search(search(), *guard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "rate_limited");
  EXPECT_EQ(r.error().message, "Слишком много запросов");
  EXPECT_EQ(r.error().status, 429);
  ASSERT_TRUE(r.error().details.has_value());
  EXPECT_EQ(*r.error().details, (Json{{"retryAfterSeconds", 30}}));

  h.fake.script("POST", "/v1/vision", FakeReply::html(200));
  auto v = gateway.vision(vision(), *guard);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, "bad_response");
  EXPECT_EQ(v.error().status, 200);
  EXPECT_EQ((*v.error().details)["category"], "syntax");
}

TEST_F(ToolGatewayFixture, GuardCancelledBeforeTheCallSendsNothing) {
  h.seed_refresh_token();
  cancel.cancel("tool-call-1");
  const auto start = Clock::now();
  auto r = gateway.vision(vision(), *guard);
  // Nothing was sent, so nothing could be waited for (the fake backend would answer).
  EXPECT_LT(ms_since(start), 5000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "stopped");
  EXPECT_EQ(r.error().message, "Выполнение остановлено пользователем");
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST_F(ToolGatewayFixture, CancelOneSecondIntoSearchStopsLongBeforeTheReply) {
  h.seed_refresh_token();
  h.fake.script("POST", "/v1/search", FakeReply::json(200, Json{{"results", Json::array()}}).after(5000ms));
  const auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return gateway.search(search(), *guard); });
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(h.fake.count("/v1/search"), 1u);
  const auto cancelled_at = Clock::now();
  cancel.cancel("tool-call-1");
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  // The reply is held for five seconds: an answer well before it can only be the stop's. How fast
  // the stop lands is no pass mark on a loaded machine.
  EXPECT_LT(ms_since(cancelled_at), 2000);
  EXPECT_LT(ms_since(start), 4000);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "stopped");
  EXPECT_EQ(r.error().status, 0);
}

TEST_F(ToolGatewayFixture, WithoutGuardTheCallRunsToItsEnd) {
  h.seed_refresh_token();
  h.fake.script("POST", "/v1/search", FakeReply::json(200, Json{{"results", Json::array({1})}}).after(300ms));
  auto pending = std::async(std::launch::async, [&] { return gateway.search(search(), nullptr); });
  std::this_thread::sleep_for(100ms);
  cancel.cancel("tool-call-1");
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["results"].size(), 1u);
}

// The one slow case: a search the backend answers after 13 s ends at the 12 s deadline.
TEST_F(ToolGatewayFixture, SearchStopsAtItsTwelveSecondDeadline) {
  h.seed_refresh_token();
  h.fake.script("POST", "/v1/search", FakeReply::json(200, Json{{"results", Json::array()}}).after(13000ms));
  const auto start = Clock::now();
  auto r = gateway.search(search(), *guard);
  const auto took = ms_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_EQ(r.error().message, "Превышено время ожидания ответа сервера");
  EXPECT_EQ(r.error().status, 0);
  EXPECT_GE(took, 11900);
  EXPECT_LT(took, 12800);
}

}  // namespace
