// The main window's attention in the real program under Xvfb with openbox: a request sets the
// urgency hint on the window (as the window manager and xprop see it), a null request clears it.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::shell_driver::Driver;
using namespace std::chrono_literals;

namespace {

class AttentionE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppSession> app;
  static inline std::string skip_reason;

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(
        AppOptions{.suite = "attention", .window_manager = true, .backend = false, .keyring = false, .tools = {"xdotool"}});
    skip_reason = app->start({}, false);
  }
  static void TearDownTestSuite() { app.reset(); }
  void SetUp() override { VELORA_E2E_REQUIRE_STARTED(skip_reason); }
};

TEST_F(AttentionE2E, RequestSetsTheUrgencyHintAndNullClearsIt) {
  ASSERT_TRUE(app->driver().wait_page(30s));
  ASSERT_EQ(app->ipc("plugin:window|show")["ok"], true);
  std::string id;
  ASSERT_TRUE(Driver::wait_for([&] { return !(id = AppSession::window_id("VELORA")).empty(); }, 10s));
  auto hints = [&] { return velora_testing::run_output({"xprop", "-id", id, "WM_HINTS", "_NET_WM_STATE"}).value_or(""); };
  const auto urgent = [](const std::string& props) { return props.find("rgency") != std::string::npos; };
  ASSERT_FALSE(urgent(hints())) << hints();

  ASSERT_EQ(app->ipc("plugin:window|request_user_attention", {{"value", 1}})["ok"], true);
  EXPECT_TRUE(Driver::wait_for([&] { return urgent(hints()); }, 5s)) << hints();

  ASSERT_EQ(app->ipc("plugin:window|request_user_attention", {{"value", nullptr}})["ok"], true);
  EXPECT_TRUE(Driver::wait_for([&] { return !urgent(hints()); }, 5s)) << hints();
}

}  // namespace
