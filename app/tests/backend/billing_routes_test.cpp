// Plans, payments and refunds of the fake backend as the client reads them: the field names the
// billing screens use, a payment scripted from pending to succeeded, the refund quote that
// changes under the user, the cancel body the service insists on and the busy task refunds.
#include <gtest/gtest.h>

#include "backend/backend_support.hpp"

using velora_lib::backend::Value;
using velora_test::BackendHarness;
namespace commands = velora_lib::backend::commands;

namespace {

Value call(BackendHarness& h, const std::string& method, const std::string& path, Value body = nullptr) {
  auto r = commands::api_request(*h.state, {{"method", method}, {"path", path}, {"body", body}});
  return r ? *r : Value{{"failed", r.error()}};
}

TEST(BillingRoutes, APlanIsBoughtCheckedRefundedAndItsCancelBodyIsExact) {
  BackendHarness h;
  h.fake.add_account("a@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));

  auto plans = call(h, "GET", "/plans")["plans"];
  ASSERT_TRUE(plans.is_array());
  for (const auto& p : plans) {
    for (const char* field : {"plan_id", "title", "kind", "enabled", "price_rub", "monthly_credits"}) {
      EXPECT_TRUE(p.contains(field)) << field << " in " << p.dump();
    }
  }
  auto me = call(h, "GET", "/me");
  EXPECT_EQ(me["plan"]["plan_id"], "free");
  EXPECT_TRUE(me["plan"]["subscription_expires_at"].is_null());

  auto created = call(h, "POST", "/payments/create", {{"plan_id", "pro"}});
  const std::string id = created.value("payment_id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  EXPECT_EQ(created["confirmation_url"], h.fake.base_url() + "/pay/" + id);
  EXPECT_EQ(call(h, "GET", "/payments/" + id)["status"], "pending");
  EXPECT_TRUE(call(h, "POST", "/payments/create", {{"plan_id", "free"}}).contains("failed")) << "nothing to pay for";

  call(h, "POST", "/_control/payment", {{"status", "succeeded"}});
  EXPECT_EQ(call(h, "GET", "/payments/" + id)["status"], "succeeded");
  me = call(h, "GET", "/me");
  EXPECT_EQ(me["plan"]["plan_id"], "pro");
  EXPECT_EQ(me["plan"]["subscription_auto_renew"], true);
  EXPECT_EQ(me["balance"]["credits_available"], 4100);
  EXPECT_EQ(me["balance"]["total_granted"], 4100);

  // Only the literal {"body": {}} cancels.
  EXPECT_TRUE(call(h, "POST", "/billing/subscription/cancel", Value::object()).contains("failed"));
  EXPECT_EQ(call(h, "POST", "/billing/subscription/cancel", {{"body", Value::object()}})["ok"], true);
  EXPECT_EQ(call(h, "GET", "/me")["plan"]["subscription_auto_renew"], false);

  auto quote = call(h, "GET", "/billing/refund");
  EXPECT_EQ(quote["available"], true);
  EXPECT_EQ(quote["amount_rub"], 745);
  call(h, "POST", "/_control/refund", {{"amount_rub", 700}});
  auto changed = call(h, "POST", "/billing/refund", {{"expected_amount_rub", 745}});
  ASSERT_TRUE(changed.contains("failed")) << changed.dump();
  EXPECT_EQ(changed["failed"]["code"], "conflict");
  EXPECT_EQ(changed["failed"]["details"]["reason"], "quote_changed");
  EXPECT_EQ(changed["failed"]["details"]["quote"]["amount_rub"], 700);
  EXPECT_EQ(call(h, "POST", "/billing/refund", {{"expected_amount_rub", 700}})["amount_rub"], 700);
  EXPECT_EQ(call(h, "GET", "/billing/refund")["reason"], "no_subscription");
}

TEST(BillingRoutes, TaskRefundsAnswerBusyWhileToldAndPaymentsStayWithTheirAccount) {
  BackendHarness h;
  h.fake.add_account("a@example.org", "pw");
  h.fake.add_account("b@example.org", "pw");
  ASSERT_TRUE(h.state->password_login("a@example.org", "pw", false));
  const std::string id = call(h, "POST", "/payments/create", {{"plan_id", "start"}}).value("payment_id", "");
  ASSERT_FALSE(id.empty());

  call(h, "POST", "/_control/refund", {{"busy", 1}});
  auto busy = call(h, "POST", "/tasks/refund", {{"task_id", "t1"}, {"reason", "provider_error"}});
  EXPECT_EQ(busy["failed"]["details"]["reason"], "refund_busy") << busy.dump();
  auto done = call(h, "POST", "/tasks/refund", {{"task_id", "t1"}, {"reason", "provider_error"}});
  EXPECT_EQ(done["refunded"], true);
  EXPECT_EQ(done["credits"], 5);

  ASSERT_TRUE(h.state->password_login("b@example.org", "pw", false));
  EXPECT_EQ(call(h, "GET", "/payments/" + id)["failed"]["code"], "not_found");
  auto rows = call(h, "GET", "/usage?days=30&tasks=1")["tasks"];
  ASSERT_TRUE(rows.is_array());
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0].contains("task_id") && rows[0].contains("credits_used") && rows[0].contains("created_at"));
}

}  // namespace
