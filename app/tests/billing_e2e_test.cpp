// Buying a plan in the real program under Xvfb, against the fake backend: a guest opens billing
// from the credits ring, ties an address to the account, starts the payment and sees the payment
// overlay; the backend confirms the payment and the section says so with the balance read again;
// the refund is quoted and made. The same screens are then shot in English. Screenshots are kept
// under test-artifacts/billing/. A guest's task that ran out of credits waits under its pause card.

#include <gtest/gtest.h>

#include <httplib.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

class BillingE2E : public velora_testing::AppTest<> {
 protected:
  BillingE2E() : AppTest(AppOptions{.suite = "billing", .language = "ru"}) {}
  velora_testing::FakeBackend* backend = &app.backend();

  // Clicks the first element matching css whose text contains `label`.
  void click_text(const std::string& css, const std::string& label) const {
    auto v = js("const e = [...document.querySelectorAll(" + json(css).dump() + ")].find((x) => x.textContent.includes(" +
                json(label).dump() + ")); if (!e) return false; e.click(); return true;");
    ASSERT_EQ(v, true) << css << " / " << label;
  }
  void control(const std::string& path, const json& body) const {
    httplib::Client client("127.0.0.1", backend->port());
    auto res = client.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << path;
  }
};

TEST_F(BillingE2E, GuestBuysAPlanSeesItPaidAndGetsARefund) {
  backend->set_legal({{"accepted", true}, {"previously_accepted", true}});
  // Without e-mail codes a guest ties the address straight to the account.
  backend->set_config({{"features", {{"refunds", true}}}, {"signup", {{"emailCodeEnabled", false}}}});
  VELORA_E2E_REQUIRE_STARTED(app.start());
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .credits-ring')", 40s)) << text_of("body");
  EXPECT_EQ(js("return document.querySelector('.credits-ring').getAttribute('aria-label').split('. ')[0]"),
            "Доступно кредитов: 100");

  // The ring opens billing with the fake plans.
  js("document.querySelector('.credits-ring').click(); return 1;");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.billing-plans .plan-card').length === 3")) << text_of("body");
  EXPECT_EQ(js("return [...document.querySelectorAll('.billing-plans .plan-card h4')].map((e) => e.textContent).join('|')"),
            "Бесплатный|Старт|Про");
  EXPECT_NE(text_of(".billing-balance").find("кредитов доступно"), std::string::npos);
  ASSERT_TRUE(wait_js("document.querySelector('.billing-usage .usage-table')"));
  EXPECT_GE(backend->count("/usage"), 1u);
  shot("1-billing-ru");

  // "Оформить" on Про: the guest gives an address first, then the payment starts.
  click_text(".billing-plans .plan-card button", "Оформить");
  ASSERT_TRUE(wait_js("document.querySelector('.billing-guest-step input[type=email]')"));
  EXPECT_EQ(text_of(".billing-guest-step h4"), "Оформляем «Старт»");
  type_into(".billing-guest-step input[type=email]", "buyer@gmial.com");
  ASSERT_TRUE(wait_js("document.querySelector('.billing-typo')"));
  EXPECT_EQ(text_of(".billing-typo button"), "buyer@gmail.com");
  click_text(".billing-typo button", "gmail.com");
  click_text(".billing-guest-step button[type=submit]", "К оплате");
  ASSERT_TRUE(wait_js("document.querySelector('.payment-overlay')")) << text_of(".settings-body");
  EXPECT_EQ(text_of(".payment-overlay h3"), "Оплата в процессе");
  EXPECT_EQ(backend->count("/auth/email"), 1u);
  ASSERT_EQ(backend->count("/payments/create"), 1u);
  EXPECT_NE(backend->requests("/auth/email")[0].body.find("buyer@gmail.com"), std::string::npos);
  // The payment page opens in the pane beside the window: the settings, and the card over them, keep
  // to the room left of it instead of lying under the page.
  EXPECT_TRUE(wait_js("(() => { const c = document.querySelector('.payment-overlay-card'), b = document.querySelector('.browser-column');"
                      " return !!(c && b && document.querySelector('.settings-backdrop.beside-browser')"
                      " && c.getBoundingClientRect().right <= b.getBoundingClientRect().left); })()"))
      << js("const d = document.querySelector('.settings-backdrop');"
            " return JSON.stringify({backdrop: d && d.className, card: document.querySelector('.payment-overlay-card')?.getBoundingClientRect()});");
  shot("2-payment-overlay-ru");

  // The provider confirms: the paid text, the balance read again, the plan now current.
  const auto usage_reads = backend->count("/usage");
  control("/_control/payment", {{"status", "succeeded"}});
  ASSERT_TRUE(wait_js("document.querySelector('.billing-notice.ok')", 20s)) << text_of(".settings-body");
  EXPECT_EQ(text_of(".billing-notice.ok"), "Оплата прошла — тариф «Старт» активен, кредиты начислены.");
  EXPECT_EQ(text_of(".payment-overlay"), "");
  EXPECT_GT(backend->count("/usage"), usage_reads);
  ASSERT_TRUE(wait_js("document.querySelector('.billing-balance-main strong').textContent.replace(/\\D/g, '') === '1100'"))
      << text_of(".billing-balance");
  ASSERT_TRUE(wait_js("document.querySelector('.billing-refund')"));
  shot("3-paid-ru");

  // The refund: quote, "Вернуть", done.
  click_text(".billing-refund button", "Рассчитать возврат");
  ASSERT_TRUE(wait_js("document.querySelector('.billing-refund .button-danger')"));
  EXPECT_NE(text_of(".billing-refund").find("К возврату 745"), std::string::npos) << text_of(".billing-refund");
  click_text(".billing-refund button", "Вернуть");
  ASSERT_TRUE(wait_js("document.querySelector('.billing-refund .billing-notice.ok')")) << text_of(".billing-refund");
  EXPECT_NE(text_of(".billing-refund").find("оформлен"), std::string::npos);
  EXPECT_EQ(text_of(".billing-notice.ok"), text_of(".billing-refund .billing-notice.ok")) << "the paid text went with the plan";
  js("document.querySelector('.billing-refund').scrollIntoView({block: 'center'}); return 1;");
  shot("4-refund-ru");

  // English: the section and the overlay of a top-up.
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  ASSERT_TRUE(wait_js("document.querySelector('.billing-topups')"));
  shot("5-billing-en");
  click_text(".billing-topups button", "Buy");
  ASSERT_TRUE(wait_js("document.querySelector('.payment-overlay')"));
  EXPECT_EQ(js("return /[а-яё]/i.test(document.querySelector('.payment-overlay').textContent.replace(/“[^”]*”/g, ''))"), false);
  shot("6-payment-overlay-en");
}

TEST_F(BillingE2E, AGuestTaskOutOfCreditsWaitsUnderAPauseCard) {
  backend->set_legal({{"accepted", true}, {"previously_accepted", true}});
  backend->set_config({{"features", {{"creditsQuickBuy", true}}}});
  backend->set_credits(0);
  backend->script("POST", "/v1/chat/completions",
                  velora_testing::FakeReply::error(402, "insufficient_credits", "Закончились кредиты"), 50);
  VELORA_E2E_REQUIRE_STARTED(app.start());
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .credits-ring.critical')", 40s)) << text_of("body");

  js("window.__VELORA_E2E__.submit({text: 'Собери отчёт по продажам', signedIn: true}); return 1;");
  ASSERT_TRUE(wait_js("document.querySelector('.credits-card.paused')", 40s)) << text_of(".chat-column");
  EXPECT_EQ(text_of(".credits-card.paused h4"), "Кредиты закончились — задача на паузе");
  // A guest is offered no plans on the spot: the card leads to billing.
  EXPECT_EQ(js("return document.querySelectorAll('.credits-offer').length"), 0);
  EXPECT_EQ(text_of(".credits-card.paused .button-primary"), "Пополнить кредиты");
  // Beside the headline: a stop button that says what it does, and the pause step under it.
  EXPECT_EQ(text_of(".disclosure-row .task-stop"), "Остановить");
  EXPECT_EQ(text_of(".step-group-head .step-label"), "Пауза: закончились кредиты");
  // Marked as a pause, with the credits mark of the task's line, not as a step done.
  const auto pause_mark = [&] {
    return js("const g = [...document.querySelectorAll('.step-group')].find((x) => x.querySelector('.step-label').textContent.startsWith(" +
              json(std::string("Пауза")).dump() + ") || x.querySelector('.step-label').textContent.startsWith('Paused'));"
              " const i = g && g.querySelector('.step-group-head .icon'); return i ? [i.getAttribute('class'), getComputedStyle(i).color] : null;");
  };
  EXPECT_EQ(pause_mark()[0], "icon icon-credits") << pause_mark().dump();
  EXPECT_NE(pause_mark()[1], "rgb(47, 158, 99)") << pause_mark().dump();
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-credits')"), true);
  shot("7-pause-card-ru");
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_EQ(text_of(".credits-card.paused h4"), "Out of credits — the task is paused");
  EXPECT_EQ(text_of(".disclosure-row .task-stop"), "Stop");
  EXPECT_EQ(text_of(".step-group-head .step-label"), "Paused: out of credits");
  EXPECT_EQ(pause_mark()[0], "icon icon-credits") << pause_mark().dump();
  shot("8-pause-card-en");
}


// A task paused for credits polls the balance; what the polls read is what the window shows: the
// composer's ring and «Доступные кредиты» in the settings read 0 while the pause lasts, and the
// credits that arrive (a payment made elsewhere) appear there as the task goes on by itself.
TEST_F(BillingE2E, TheBalanceShownFollowsThePollsOfACreditsPause) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  const auto ring = [&] {
    auto v = js("const r = document.querySelector('.desktop-shell .credits-ring'); return r ? r.getAttribute('aria-label').split('. ')[0] : ''");
    return v.is_string() ? v.get<std::string>() : "";
  };
  ASSERT_TRUE(wait_for([&] { return ring() == "Доступно кредитов: 100"; }, 40s)) << ring();

  // The account is spent elsewhere: the model refuses, and every poll of the pause reads 0.
  backend->set_credits(0);
  backend->script("POST", "/v1/chat/completions",
                  velora_testing::FakeReply::error(402, "insufficient_credits", "Закончились кредиты"), 50);
  js("window.__VELORA_E2E__.submit({text: 'Собери отчёт по продажам', signedIn: true}); return 1;");
  ASSERT_TRUE(wait_js("document.querySelector('.credits-card.paused')", 40s)) << text_of(".chat-column");
  const auto polls = backend->count("/usage");
  // A poll comes every 15 s; two of them, on a loaded machine.
  ASSERT_TRUE(wait_for([&] { return ring() == "Доступно кредитов: 0"; }, 90s)) << ring() << "; /usage read " << backend->count("/usage") - polls << " times";
  EXPECT_TRUE(js("return document.querySelector('.credits-ring').classList.contains('critical')").get<bool>());
  EXPECT_TRUE(js("return !!document.querySelector('.credits-card.paused')").get<bool>()) << "the pause ended on a poll that read 0";
  shot("10-pause-balance-0-ring");

  // Настройки → Общие says the same.
  click(".titlebar-menu .titlebar-button");
  ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
  ASSERT_EQ(js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === 'Настройки');"
               " if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general] .settings-balance')"));
  EXPECT_EQ(text_of(".settings-window .settings-balance"), "0");
  shot("11-pause-balance-0-settings");
  click(".settings-close");
  ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

  // Credits arrive: the next poll shows them and the task goes on from where it stood.
  backend->clear_scripts();
  backend->set_credits(500);
  ASSERT_TRUE(wait_for([&] { return ring() == "Доступно кредитов: 500"; }, 90s)) << ring();
  EXPECT_TRUE(wait_js("!document.querySelector('.credits-card.paused') && !!document.querySelector('.rating-bar')", 60s))
      << text_of(".chat-column");
  // The task went on and ended: the pause it made keeps the mark of a pause, not the check of a step done.
  click(".task-view .disclosure-toggle");
  ASSERT_TRUE(wait_js("[...document.querySelectorAll('.step-group .step-label')].some((l) => l.textContent === 'Пауза: закончились кредиты')"))
      << text_of(".task-view");
  EXPECT_EQ(js("const g = [...document.querySelectorAll('.step-group')].find((x) => x.querySelector('.step-label').textContent === 'Пауза: закончились кредиты');"
               " return g.querySelector('.step-group-head .icon').getAttribute('class')"),
            "icon icon-credits");
  shot("12a-pause-after-credits-ru");
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_TRUE(wait_for([&] { return ring() == "Credits available: 500"; }, 10s)) << ring();
  shot("12-credits-arrived-en");
}

// What a signed-in user on the free plan is offered under the pause card, read as the window draws
// it: the price, the credits and the forecast of each offer against the offer's own background, and
// the card's links against the card, with the pointer on the recommended offer, in both themes and
// both languages. The highlighted offer shares its class name with the page's solid buttons.
TEST_F(BillingE2E, ThePauseCardsOffersReadInBothThemes) {
  backend->set_config({{"features", {{"creditsQuickBuy", true}}}, {"signup", {{"guestEnabled", false}}}});
  backend->set_credits(0);
  backend->script("POST", "/v1/chat/completions",
                  velora_testing::FakeReply::error(402, "insufficient_credits", "Закончились кредиты"), 50);
  VELORA_E2E_REQUIRE_STARTED(app.start());
  ASSERT_EQ(velora_testing::sign_in_with_code(app, "offers@velora.test"), "");
  // The usual cost of this user's tasks, as the billing view stored it: each offer says how many fit.
  js("localStorage.setItem('velora-credits-typical-task', JSON.stringify({typical: 20, at: Date.now()})); return 1;");
  js("window.__VELORA_E2E__.submit({text: 'Собери отчёт по продажам'}); return 1;");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.credits-card.paused .credits-offer').length === 2", 40s))
      << text_of(".chat-column");
  js("document.querySelector('.credits-card.paused').scrollIntoView({block: 'center'}); return 1;");

  // What both readings below measure with: a text's contrast with the first opaque background
  // behind it (WCAG's relative luminance).
  const std::string contrast = R"(
    // A computed colour as 0-255 channels and alpha: rgb(a) or, for a mix, color(srgb 0-1 channels).
    const rgba = (c) => {
      const m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)/.exec(c);
      if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : Number(m[4])];
      const v = (c.match(/[\d.]+/g) || ['255', '255', '255']).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const lum = (c) => {
      const [r, g, b] = rgba(c).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const behind = (e) => {
      for (; e; e = e.parentElement) {
        const c = getComputedStyle(e).backgroundColor;
        if (rgba(c)[3] > 0) return c;
      }
      return 'rgb(255, 255, 255)';
    };
    const ratio = (e) => { const a = lum(getComputedStyle(e).color), b = lum(behind(e)); return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
)";
  // Every line of every offer: its text, its contrast, and the offer's border width.
  const std::string read_offers = contrast + R"(
    return [...document.querySelectorAll('.credits-card.paused .credits-offer')].map((o) => ({
      primary: o.classList.contains('primary'),
      border: parseFloat(getComputedStyle(o).borderTopWidth),
      lines: [...o.querySelectorAll(':scope > strong, :scope > span')].map((s) => ({text: s.textContent.replace(/\s+/g, ' '), ratio: ratio(s)})),
    }));)";
  const std::string read_links = contrast + R"(
    return {
      hovered: !!document.querySelector('.credits-card.paused .credits-offer.primary:hover'),
      links: [...document.querySelectorAll('.credits-card.paused .link-button')].map((l) => ({text: l.textContent.trim(), colour: getComputedStyle(l).color, on: behind(l), ratio: ratio(l)})),
    };)";
  // The pointer on the recommended offer, as a user choosing it holds it.
  const auto hover_primary = [&] {
    const auto found = app.driver().webdriver("POST", "/element", {{"using", "css selector"}, {"value", ".credits-card.paused .credits-offer.primary"}});
    const std::string id = found.is_object() && !found.empty() ? found.begin().value().get<std::string>() : "";
    if (id.empty()) return false;
    const json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", {{"element-6066-11e4-a52e-4f735466cecf", id}}}, {"x", 0}, {"y", 0}};
    app.driver().webdriver("POST", "/actions", {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", json::array({move})}}})}});
    return wait_js("!!document.querySelector('.credits-card.paused .credits-offer.primary:hover')", 5s);
  };
  struct Look {
    const char* language;
    const char* theme;
    const char* price;
    const char* credits;
    const char* forecast;
    const char* links;
  };
  const char* ru_links = "Все варианты|Условия использования|Политику обработки персональных данных";
  const char* en_links = "All options|Terms of Use|Personal Data Policy";
  for (const Look look : {Look{"ru", "light", "1 490 ₽ в месяц", "4 000 кредитов", "≈ 200 задач, как ваши", ru_links},
                          Look{"ru", "dark", "1 490 ₽ в месяц", "4 000 кредитов", "≈ 200 задач, как ваши", ru_links},
                          Look{"en", "dark", "₽1,490 a month", "4,000 credits", "≈ 200 tasks like yours", en_links},
                          Look{"en", "light", "₽1,490 a month", "4,000 credits", "≈ 200 tasks like yours", en_links}}) {
    SCOPED_TRACE(std::string(look.language) + " " + look.theme);
    js(std::string("window.__VELORA_MAIN_E2E__.setLanguage('") + look.language + "'); document.documentElement.setAttribute('data-theme', '" +
       look.theme + "'); return 1;");
    ASSERT_TRUE(wait_js(std::string("document.documentElement.lang === '") + look.language + "'"));
    ASSERT_TRUE(hover_primary()) << js("return document.querySelector('.credits-card.paused').outerHTML").dump().substr(0, 800);
    const auto offers = js(read_offers);
    ASSERT_TRUE(offers.is_array() && offers.size() == 2) << offers.dump();
    EXPECT_TRUE(offers[1]["primary"].get<bool>()) << offers.dump();
    const auto& pro = offers[1]["lines"];
    ASSERT_GE(pro.size(), 4u) << offers.dump();
    EXPECT_EQ(pro[1]["text"], look.price);
    EXPECT_EQ(pro[2]["text"], look.credits);
    EXPECT_EQ(pro[3]["text"], look.forecast);
    const auto links = js(read_links);
    EXPECT_TRUE(links["hovered"].get<bool>()) << links.dump();
    std::string names;
    for (const auto& link : links["links"]) {
      names += (names.empty() ? "" : "|") + link["text"].get<std::string>();
      EXPECT_GE(link["ratio"].get<double>(), 4.5) << link.dump();
    }
    EXPECT_EQ(names, look.links);
    for (const auto& offer : offers) {
      EXPECT_GE(offer["border"].get<double>(), 1.0) << offer.dump();
      for (const auto& line : offer["lines"]) EXPECT_GE(line["ratio"].get<double>(), 4.5) << line.dump();
    }
    shot(std::string("9-pause-offers-") + look.language + "-" + look.theme);
  }
}

}  // namespace
