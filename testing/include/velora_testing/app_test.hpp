#pragma once
// The whole-program suites' base fixture: one AppSession (the program under Xvfb against the fake
// backend) and what nearly every such suite does with it: the start of a returning user, the
// sign-in through the e-mail code and the first-run frames, the page's script, typing, screenshots
// and the backend's stored records.
//
// A suite derives from AppTest<> (or AppTest<::testing::TestWithParam<P>>) and gives its options to
// the constructor; suites whose session outlives a test (one per suite) or whose tests differ in
// their options use the free functions and VELORA_E2E_REQUIRE_STARTED with their own AppSession.
// Suites are compiled in batches, each file inside a namespace of its own, so this
// header holds no using-directives and no names outside velora_testing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "velora_testing/app_session.hpp"

// Ends the test when the program did not come up: skipped when a tool it needs is not installed,
// failed otherwise. `started` is what AppSession::start… or an AppTest start gave ("" when it runs).
#define VELORA_E2E_REQUIRE_STARTED(started)                                                                 \
  do {                                                                                                      \
    const std::string velora_e2e_why_ = (started);                                                         \
    if (::velora_testing::AppSession::missing_tool(velora_e2e_why_)) GTEST_SKIP() << velora_e2e_why_;      \
    ASSERT_EQ(velora_e2e_why_, "");                                                                        \
  } while (false)

namespace velora_testing {

// The first-run conversation, when the workspace offers it, skipped: it is not what most suites are
// about. False when its button was there but would not take the click.
inline bool skip_onboarding(const AppSession& app) {
  if (app.js("return !!document.querySelector('.onboarding-skip')") == true) return app.click(".onboarding-skip");
  return true;
}

// A new user's way in, on a program just started (the backend with guests switched off): the e-mail
// typed into the sign-in form, the code the backend sent, both first-run frames passed, and the
// workspace's composer ready, the first-run conversation skipped. "" when signed in, else where it
// stopped.
inline std::string sign_in_with_code(const AppSession& app, const std::string& email) {
  using namespace std::chrono_literals;
  if (!app.wait_js("document.querySelector('input[name=email]')", 40s)) return "no sign-in form: " + app.text();
  if (!app.type("input[name=email]", email)) return "the e-mail field took no typing";
  if (!app.click(".signin-form button[type=submit]")) return "the sign-in form's button took no click";
  if (!app.wait_js("document.querySelector('input[name=code]')")) return "no code field";
  if (!app.type("input[name=code]", app.backend().last_code(email).value_or(""))) return "the code field took no typing";
  if (!app.wait_js("document.querySelector('.first-run[data-frame=intro]')", 20s))
    return "no first-run introduction: " + app.text();
  if (!app.click(".first-run-actions .button-primary")) return "the introduction's button took no click";
  if (!app.wait_js("document.querySelector('.first-run[data-frame=access]')")) return "no first-run access frame";
  if (!app.click(".first-run-actions .button-primary")) return "the access frame's button took no click";
  if (!app.wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 20s))
    return "no workspace composer: " + app.text();
  if (!skip_onboarding(app)) return "the first-run conversation's skip took no click";
  return "";
}

// The backend's terms already accepted, as for a user who has signed in before, and `config` (when
// not null) as the backend's configuration.
inline void accept_terms(const AppSession& app, const nlohmann::json& config = nullptr) {
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  if (!config.is_null()) app.backend().set_config(config);
}

// A returning user's start: the backend's terms accepted, `config` (when not null) as its
// configuration, the program up and signed in past the boot curtain. "" or why not.
inline std::string start_signed_in(AppSession& app, const nlohmann::json& config = nullptr) {
  accept_terms(app, config);
  return app.start_signed_in();
}

// A new user's start: guests switched off on the backend, the program up, then signed in with
// `email`'s code through the first-run frames. "" when signed in, else why not (a missing tool's
// reason as AppSession::start gives it).
inline std::string start_with_code(AppSession& app, const std::string& email) {
  app.backend().set_config({{"signup", {{"guestEnabled", false}}}});
  if (auto why = app.start(); !why.empty()) return why;
  return sign_in_with_code(app, email);
}

template <class Base = ::testing::Test>
class AppTest : public Base {
 protected:
  using json = nlohmann::json;

  explicit AppTest(AppOptions options) : app(std::move(options)) {}

  AppSession app;

  // ---- starts (give their result to VELORA_E2E_REQUIRE_STARTED) ----------------------------------

  // A returning user's start (start_signed_in above).
  std::string start_signed_in(const json& config = nullptr) { return velora_testing::start_signed_in(app, config); }
  // A new user's start through the sign-in form (start_with_code above).
  std::string start_with_code(const std::string& email) { return velora_testing::start_with_code(app, email); }

  // ---- the page ----------------------------------------------------------------------------------

  json js(const std::string& code) const { return app.js(code); }
  bool wait_js(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return app.wait_js(condition, limit);
  }
  // All text under the first match, hidden parts included.
  std::string text_of(const std::string& css) const { return app.text_content(css); }
  void click(const std::string& css) const { ASSERT_TRUE(app.click(css)) << css; }
  // Types as the keyboard would, so the page's own input handlers run.
  void type_into(const std::string& css, const std::string& text) const { ASSERT_TRUE(app.type(css, text)) << css; }

  // The screen as a person sees it, kept as an artifact and checked not to be one flat colour.
  void shot(const std::string& name) const { EXPECT_EQ(app.screen_check(name), ""); }
  // The same for a step whose text must be on the page (`expected_text`, unless empty); with the
  // window out of sight (`window_shown` false) the bare desktop must be one colour instead.
  void shot(const std::string& name, const std::string& expected_text, bool window_shown = true) const {
    using namespace std::chrono_literals;
    app.settle();
    std::this_thread::sleep_for(300ms);
    auto path = app.screen_shot(name);
    ASSERT_FALSE(path.empty()) << name;
    if (window_shown) {
      EXPECT_GT(Picture(path).spread(), 8.0) << name << " looks uniform";
    } else {
      EXPECT_LT(Picture(path).spread(), 8.0) << name << " shows something";
    }
    if (!expected_text.empty()) {
      EXPECT_NE(app.text().find(expected_text), std::string::npos) << name << ": " << app.text();
    }
  }

  // ---- the backend ------------------------------------------------------------------------------

  // The backend's whole dump of a records section ({"records": [...], ...}).
  json record_dump(const std::string& section) const {
    return app.backend().control("/_control/records/dump", {{"section", section}});
  }
  // The section's records, deleted ones included.
  json records(const std::string& section) const { return record_dump(section).value("records", json::array()); }
  // The section's records of this kind that are not deleted.
  json live_records(const std::string& section, const std::string& kind) const {
    json out = json::array();
    for (const auto& r : records(section))
      if (r.value("kind", "") == kind && !r.value("deleted", false)) out.push_back(r);
    return out;
  }

  template <typename Check>
  static bool wait_for(Check ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return shell_driver::Driver::wait_for(ok, limit);
  }
};

}  // namespace velora_testing
