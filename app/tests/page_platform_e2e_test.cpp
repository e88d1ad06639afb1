// The page platform in the real program under Xvfb, against the fake backend: the keyboard zooms
// the web view itself and a reload keeps the stored step; an error thrown from a timer in the main
// page reaches the backend once, as an uncaught-error report without the user's home path.
// One program start for the whole suite.

#include <gtest/gtest.h>

#include <fstream>

#include "fake_backend/fake_backend.hpp"
#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;

namespace {

class PagePlatformE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<velora_testing::AppSession> app;
  static inline velora_testing::FakeBackend* backend = nullptr;
  static inline Driver* driver = nullptr;
  static inline std::string skip_reason;

  // A login keyring with an empty password on the session bus: signing in stores the refresh
  // token there.
  static void SetUpTestSuite() {
    app = std::make_unique<velora_testing::AppSession>(velora_testing::AppOptions{.suite = "page-platform"});
    backend = &app->backend();
    skip_reason = app->start({}, false);
    if (skip_reason.empty()) driver = &app->driver();
  }

  static void TearDownTestSuite() { app.reset(); }

  void SetUp() override { VELORA_E2E_REQUIRE_STARTED(skip_reason); }

  static json script(const std::string& js) { return driver->script(js); }

  // Presses Ctrl and a key through WebDriver, as the keyboard would.
  static json press_ctrl(const std::string& key) {
    const std::string ctrl = "\xEE\x80\x89";  // U+E009, WebDriver's Control key
    json actions = json::array({{{"type", "keyDown"}, {"value", ctrl}},
                                {{"type", "keyDown"}, {"value", key}},
                                {{"type", "keyUp"}, {"value", key}},
                                {{"type", "keyUp"}, {"value", ctrl}}});
    return driver->webdriver("POST", "/actions",
                             {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }

  static double inner_width() { return script("return window.innerWidth").get<double>(); }
};

TEST_F(PagePlatformE2E, ZoomAndCrashReport) {
  ASSERT_TRUE(driver->wait_page(30s));
  // The application (and the zoom controller beside it) renders once the chat preload has settled.
  ASSERT_TRUE(Driver::wait_for([] { return script("return !!document.querySelector('.main-screen, .desktop-shell')") == true; }, 15s));
  std::this_thread::sleep_for(300ms);
  script("localStorage.removeItem('velora-interface-zoom'); return 1;");
  // The screen is 1400 pixels wide, so the automatic step is 1.
  const double width = inner_width();

  // The step's toast stays up for 1.4 s, which a loaded machine can spend before the zoom below is
  // seen: its texts are collected as they appear.
  script("window.__zoomToasts = [];"
         "new MutationObserver(() => { const t = document.querySelector('.interface-zoom-toast');"
         "  if (t && t.textContent) window.__zoomToasts.push(t.textContent); })"
         ".observe(document.body, {childList: true, subtree: true, characterData: true}); return 1;");
  // Ctrl+= moves one step up: the web view itself zooms, so the page's CSS width shrinks.
  auto pressed = press_ctrl("=");
  ASSERT_TRUE(pressed.is_null()) << pressed.dump();
  ASSERT_TRUE(Driver::wait_for([] { return script("return localStorage.getItem('velora-interface-zoom')").is_string(); },
                               5s));
  const double step = std::stod(script("return localStorage.getItem('velora-interface-zoom')").get<std::string>());
  EXPECT_DOUBLE_EQ(step, 1.1);
  EXPECT_TRUE(Driver::wait_for([&] { return std::abs(inner_width() * step - width) <= 2.0; }, 5s))
      << "innerWidth " << inner_width() << ", step " << step << ", before " << width;
  ASSERT_TRUE(Driver::wait_for([] { return script("return window.__zoomToasts.length > 0") == true; }, 5s));
  auto toast = script("return window.__zoomToasts[window.__zoomToasts.length - 1]");
  ASSERT_TRUE(toast.is_string()) << toast.dump();
  EXPECT_NE(toast.get<std::string>().find(std::to_string(static_cast<int>(std::lround(step * 100))) + "%"),
            std::string::npos)
      << toast.dump();

  if (const char* keep = std::getenv("VELORA_E2E_SCREENSHOT")) {
    auto shot = driver->screenshot();
    if (shot.is_string()) {
      std::ofstream(std::string(keep) + ".b64") << shot.get<std::string>();
    }
  }

  // A reload keeps a stored step: store another one and the reloaded page applies it.
  script("window.__beforeReload = true; localStorage.setItem('velora-interface-zoom', '1.5'); location.reload(); return 1;");
  ASSERT_TRUE(Driver::wait_for([] { return script("return window.__beforeReload === undefined") == true; }, 30s));
  ASSERT_TRUE(driver->wait_page(30s));
  EXPECT_TRUE(Driver::wait_for([&] { return std::abs(inner_width() * 1.5 - width) <= 2.0; }, 10s))
      << "innerWidth " << inner_width() << " after the reload, before " << width;

  // The rouble sign's one-glyph font loads from the embedded table for that character.
  auto sign = driver->script(R"JS(
    const done = arguments[arguments.length - 1];
    const span = document.createElement("span");
    span.textContent = "12 \u20C5";
    document.body.appendChild(span);
    document.fonts.load("16px VeloraSigns", "\u20C5").then(
      (faces) => done(faces.map((f) => f.family + ":" + f.status)),
      (e) => done(String(e)));
  )JS", true);
  EXPECT_EQ(sign, json::array({"VeloraSigns:loaded"})) << sign.dump();

  // Signed in with an account made on the backend, an error thrown from a timer twice
  // reaches the backend once, as an uncaught error without the user's name from the home path.
  backend->add_account("e2e@velora.test", "secret-password");
  auto signed_in = driver->ipc({{"id", 4e12 + 1},
                                {"cmd", "auth_login"},
                                {"args", {{"email", "e2e@velora.test"}, {"password", "secret-password"},
                                          {"expectGuestUpgrade", false}}}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  script(R"JS(
    const fail = () => { throw new Error("boom in /home/alice/Documents/plan.xlsx"); };
    setTimeout(fail, 0);
    setTimeout(fail, 50);
    // A different error after both: once its report is in, a second "boom" would have been too.
    setTimeout(() => { throw new Error("marker after the twice-thrown error"); }, 100);
    return 1;
  )JS");
  auto reports = [](const std::string& holding) {
    json out = json::array();
    for (const auto& r : backend->control("/_control/requests", json::object())) {
      if (r.value("path", "") != "/telemetry/error") continue;
      auto body = json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object() && body.value("message", "").find(holding) != std::string::npos) out.push_back(body);
    }
    return out;
  };
  ASSERT_TRUE(Driver::wait_for([&] { return !reports("marker").empty(); }, 10s))
      << backend->control("/_control/requests", json::object()).dump();
  auto sent = reports("boom");
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["component"], "ui:main");
  EXPECT_EQ(sent[0]["error_type"], "uncaught_error");
  const std::string message = sent[0]["message"];
  EXPECT_EQ(message, "Error: boom in /home/…/Documents/plan.xlsx");
  EXPECT_EQ(sent.dump().find("alice"), std::string::npos) << sent.dump();
}

}  // namespace
