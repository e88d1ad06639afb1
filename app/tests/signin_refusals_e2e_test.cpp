// The sign-in form's refusals in the real program under Xvfb, against the fake backend, typed as a
// person types: a known address with a wrong password is told «Неверная почта или пароль» (never the
// internal-error sentence), the address stays, the password field is emptied and has the focus, and
// the right password signs in; after signing out, a wrong e-mail code reads as the page's own two
// sentences («Код не подошёл. Осталось попыток: 4.») and the right code signs in. Each refusal in
// Russian and in English. Screenshots under test-artifacts/signin-refusals/.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAddress = "known@velora.test";
constexpr const char* kPassword = "right-password-1";
constexpr const char* kBackspace = "\uE003";

// The six digits of the code field taken back, as a person deletes them, and `code` typed instead.
std::string retyped(const std::string& code) {
  std::string keys;
  for (int i = 0; i < 6; ++i) keys += kBackspace;
  return keys + code;
}

class SignInRefusalsE2E : public velora_testing::AppTest<> {
 protected:
  SignInRefusalsE2E() : AppTest(AppOptions{.suite = "signin-refusals", .language = "ru"}) {}

  // Clicks the button whose text is exactly `label`.
  bool press(const std::string& label) const {
    return js("const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === " + json(label).dump() +
              " && !e.disabled); if (!b) return false; b.click(); return true;") == true;
  }
  // The form's refusal line once it says `text`; what it said otherwise.
  void expect_refusal(const std::string& text) const {
    EXPECT_TRUE(wait_js("document.querySelector('.signin-screen .signin-error[role=alert]') && "
                        "document.querySelector('.signin-screen .signin-error[role=alert]').textContent === " +
                        json(text).dump()))
        << "the form says: " << text_of(".signin-screen .signin-error") << " | " << text_of(".signin-screen");
  }
  void language(const std::string& tag) const {
    js("window.__VELORA_MAIN_E2E__.setLanguage(" + json(tag).dump() + "); return 1;");
    ASSERT_TRUE(wait_js("document.documentElement.lang === " + json(tag).dump()));
  }
  // A wrong password typed into the emptied field and sent with Enter: refused as such, the address
  // kept, the field emptied again and the focus in it, ready for the next try.
  void wrong_password(const std::string& refusal) const {
    ASSERT_TRUE(wait_js("document.activeElement === document.querySelector('input[name=password]')"))
        << "the focus is on " << js("return document.activeElement && document.activeElement.outerHTML.slice(0, 120)").dump();
    ASSERT_TRUE(app.type("input[name=password]", std::string("wrong-password-2") + AppSession::kEnter));
    expect_refusal(refusal);
    EXPECT_EQ(js("return document.querySelector('input[name=email]').value"), kAddress);
    EXPECT_EQ(js("return document.querySelector('input[name=password]').value"), "");
    EXPECT_TRUE(wait_js("document.activeElement === document.querySelector('input[name=password]')"))
        << "the focus is on " << js("return document.activeElement && document.activeElement.outerHTML.slice(0, 120)").dump();
    EXPECT_EQ(text_of(".signin-screen").find("внутренней ошибки"), std::string::npos) << text_of(".signin-screen");
    EXPECT_EQ(text_of(".signin-screen").find("internal error"), std::string::npos) << text_of(".signin-screen");
  }
  bool signed_in() const {
    return wait_js("document.querySelector('.desktop-shell .composer-input') && window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'", 30s);
  }
};

TEST_F(SignInRefusalsE2E, AWrongPasswordOrCodeIsSaidAsSuchAndTheRightOneSignsIn) {
  // The terms accepted before the account is made: a known address of a returning user.
  velora_testing::accept_terms(app, {{"signup", {{"guestEnabled", false}}}});
  app.backend().add_account(kAddress, kPassword);
  VELORA_E2E_REQUIRE_STARTED(app.start());

  // The password way: the address, then a wrong password.
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=email] input[name=email]')", 40s)) << app.text();
  type_into("input[name=email]", kAddress);
  ASSERT_TRUE(press("Войти с паролем"));
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=password] input[name=password]')"));
  click("input[name=password]");
  wrong_password("Неверная почта или пароль.");
  shot("1-wrong-password-ru");
  language("en");
  wrong_password("Wrong email or password.");
  shot("2-wrong-password-en");
  language("ru");

  // The right password, typed next, signs in.
  ASSERT_TRUE(app.type("input[name=password]", std::string(kPassword) + AppSession::kEnter));
  ASSERT_TRUE(signed_in()) << app.text();
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  shot("3-signed-in-with-the-password");

  // Signed out from the settings, the code way: a wrong code, then the right one.
  ASSERT_TRUE(app.choose_from_menu("Настройки")) << app.text();
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general]')"));
  ASSERT_TRUE(press("Выйти"));
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen input[name=email]')", 30s)) << app.text();
  if (js("return document.querySelector('.signin-screen').dataset.step").get<std::string>() != "email") {
    ASSERT_TRUE(press("Войти по коду из письма"));
  }
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=email]')"));
  // The screen may be drawn anew while the signed-out session settles: the address is typed until it stays.
  ASSERT_TRUE(wait_for([&] {
    if (js("return document.querySelector('input[name=email]').value") == kAddress) return true;
    app.type("input[name=email]", kAddress);
    return wait_js("document.querySelector('input[name=email]').value === " + json(kAddress).dump(), 2s);
  })) << text_of(".signin-screen");
  ASSERT_TRUE(press("Получить код")) << text_of(".signin-screen");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=code] input[name=code]')"));
  const auto code = app.backend().last_code(kAddress);
  ASSERT_TRUE(code.has_value());
  const std::string wrong = *code == "111111" ? "222222" : "111111";
  type_into("input[name=code]", wrong);
  expect_refusal("Код не подошёл. Осталось попыток: 4.");
  EXPECT_EQ(text_of(".signin-screen").find("Неверный код"), std::string::npos) << text_of(".signin-screen");
  shot("4-wrong-code-ru");
  language("en");
  type_into("input[name=code]", retyped(wrong));
  expect_refusal("The code didn't work. Attempts left: 4.");
  shot("5-wrong-code-en");
  language("ru");

  type_into("input[name=code]", retyped(*code));
  ASSERT_TRUE(signed_in()) << app.text();
  shot("6-signed-in-with-the-code");
}

}  // namespace
