// The record sections read in both themes, in the real program under Xvfb against the fake backend:
// the dock's answer in «Мои финансы» and the user's message in its «История», the notes search's
// marks, the month's to-do chip and the day card's free time, each measured as the window draws it
// (every layer's background and opacity from the page down) against WCAG's 4.5:1, with the theme
// chosen in the settings as a user does, in Russian and then in English. Screenshots go to
// test-artifacts/section-themes/.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"
#include "velora_testing/contrast.hpp"

namespace {

using velora_testing::AppOptions;
using json = nlohmann::json;
using namespace std::chrono_literals;


constexpr const char* kFinance = "/finance/v1";
constexpr const char* kNotes = "/vault/v1/notes";
constexpr const char* kCalendar = "/vault/v1/calendar";

class SectionThemesE2E : public velora_testing::AppTest<> {
 protected:
  SectionThemesE2E() : AppTest(AppOptions{.suite = "section-themes", .language = "ru"}) {}

  void expect_readable(const std::string& what, const std::string& css, const std::string& phrase = {}) const {
    velora_testing::expect_readable(app, what, css, phrase);
  }
  void settings_choose(const std::string& label, const std::string& value) const {
    click(".titlebar-menu .titlebar-button");
    ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
    ASSERT_EQ(js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => ['Настройки', 'Settings'].includes(e.textContent.trim()));"
                 " if (!b) return false; b.click(); return true;"),
              true);
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general]')"));
    const auto select = ".settings-window select[aria-label=" + json(label).dump() + "], .settings-window select[name=" + json(label).dump() + "]";
    ASSERT_TRUE(wait_js("document.querySelector(" + json(select).dump() + ")")) << select;
    js("const s = document.querySelector(" + json(select).dump() + "); s.value = " + json(value).dump() + "; s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
    click(".settings-close");
    ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));
  }
  void put(const char* section, const json& record) const {
    auto r = app.backend().control("/_control/records/put", {{"section", section}, {"record", record}});
    ASSERT_TRUE(r.contains("rev")) << r.dump();
  }
  void type_search(const std::string& text) const {
    js("const e = document.querySelector('.notes-search'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " + json(text).dump() +
       "); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  }
};

TEST_F(SectionThemesE2E, SectionTextsReadInBothThemesAndLanguages) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}, {"sections", {{"notes", true}, {"calendar", true}}}}}}));
  // The size a person's window was tried at.
  ASSERT_TRUE(app.resize_window(1280, 820));
  put(kFinance, {{"id", "7c7d8a52-3b0e-4f0b-9d7e-1a2b3c4d5e6f"},
                 {"kind", "account"},
                 {"updatedAt", 1'767'225'600'000LL},
                 {"data", {{"name", "Карта"}, {"type", "card"}, {"currency", "RUB"}, {"openingBalance", 0}, {"source", "manual"}}}});
  put(kNotes, {{"id", "3f2b8c1e-6d4a-4e7b-9c21-5a0d7e9f1b34"},
               {"kind", "note"},
               {"updatedAt", 1'767'225'600'000LL},
               {"data", {{"title", "Купить хлеб"}, {"body", "Зайти в пекарню: хлеб, батон, молоко"}, {"source", "form"}}}});
  // Tomorrow, in the page's own zone (a day whose free time does not depend on the hour the test
  // runs): an hour in the morning taken, a call to make.
  const auto today = js("const d = new Date(); d.setDate(d.getDate() + 1); const p = (n) => String(n).padStart(2, '0');"
                        " return {date: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`, zone: Intl.DateTimeFormat().resolvedOptions().timeZone};");
  const std::string date = today["date"];
  put(kCalendar, {{"id", "settings"}, {"kind", "settings"}, {"updatedAt", 1'767'225'600'000LL},
                  {"data", {{"tz", today["zone"]}, {"dayStart", "09:00"}, {"defaultRemind", 15}, {"weekStart", 1}, {"channels", json::array({"pc"})}, {"pushText", true}, {"brief", false}}}});
  put(kCalendar, {{"id", "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"}, {"kind", "event"}, {"updatedAt", 1'767'225'600'000LL},
                  {"data", {{"title", "Планёрка"}, {"allDay", false}, {"start", date + "T09:00"}, {"end", date + "T10:00"}, {"tz", today["zone"]}, {"source", "form"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
  put(kCalendar, {{"id", "6c2f3d4e-5a6b-4c7d-9e8f-0a1b2c3d4e5f"}, {"kind", "todo"}, {"updatedAt", 1'767'225'600'000LL},
                  {"data", {{"title", "Позвонить бухгалтеру"}, {"due", date}, {"source", "form"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});

  // The finance section's answer, from a question typed into its dock.
  app.backend().push_chat_text("На такси за месяц ушло 640 ₽.", "-1");
  ASSERT_TRUE(app.open_section("Мои финансы", "finance")) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer input')"));
  ASSERT_TRUE(app.type(".frame-composer input", "Сколько ушло на такси за месяц?"));
  ASSERT_TRUE(app.click(".frame-composer button[type=submit]"));
  ASSERT_TRUE(wait_js("document.querySelector('.frame-reply') && document.querySelector('.frame-reply').textContent.includes('640')", 60s)) << text_of(".frame-dock");

  struct Look {
    const char* language;
    const char* theme_label;
    const char* finance;
    const char* notes;
    const char* calendar;
    const char* history;
  };
  for (const Look look : {Look{"ru", "Тема", "Мои финансы", "Заметки", "Календарь", "История"}, Look{"en", "Theme", "My finances", "Notes", "Calendar", "History"}}) {
    if (look.language == std::string("en")) {
      settings_choose("language", "en");
      ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
    }
    for (const std::string theme : {"light", "dark"}) {
      SCOPED_TRACE(std::string(look.language) + " " + theme);
      settings_choose(look.theme_label, theme);
      ASSERT_TRUE(wait_js("document.documentElement.dataset.theme === '" + theme + "'"));
      const std::string tag = std::string(look.language) + "-" + theme;

      ASSERT_TRUE(app.open_section(look.finance, "finance")) << text_of("body");
      expect_readable("the dock's answer", ".frame-reply *", "640");
      if (!js("return !!document.querySelector('.frame-history')").get<bool>()) {
        ASSERT_TRUE(app.click(".frame-header > .button-quiet[aria-expanded]"));
      }
      expect_readable("the user's message in the history", ".frame-history .frame-user, .frame-history .frame-user *", "такси");
      shot("1-finance-" + tag);

      ASSERT_TRUE(app.open_section(look.notes, "notes")) << text_of("body");
      ASSERT_TRUE(wait_js("document.querySelector('.notes-search')"));
      type_search("хлеб");
      expect_readable("a search hit", ".notes-row mark", "хлеб");
      shot("2-notes-" + tag);

      ASSERT_TRUE(app.open_section(look.calendar, "calendar")) << text_of("body");
      ASSERT_TRUE(wait_js("document.querySelector('.calendar-cell[data-date=\"" + date + "\"]')")) << text_of(".section-frame");
      ASSERT_TRUE(app.click(".calendar-cell[data-date=\"" + date + "\"]"));
      ASSERT_TRUE(wait_js("document.querySelector('.calendar-cell[data-date=\"" + date + "\"][aria-selected=true]')"));
      expect_readable("the month's to-do chip", ".calendar-chip[data-kind=todo]", "Позвонить бухгалтеру");
      expect_readable("the day's free time", ".calendar-free", "10:00–22:00");
      shot("3-calendar-" + tag);
    }
  }
}

}  // namespace
