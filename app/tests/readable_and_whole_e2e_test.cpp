// What the main window draws can be read and reached, in the real program under Xvfb against the fake
// backend, walked with clicks and the pointer as a person does. In the light and the dark theme the
// title-bar menu's hovered item with its shortcut, the task search's selected row with its time and
// the calendar's today badge read at 4.5:1 or more, each measured as the window draws it (every
// layer's background and opacity from the page down), with the texts around them. In a window of
// 1024 x 650 (the smallest the program allows) and of 1180 x 820 (its opening size) the settings
// window lies wholly inside, its last tab reached, and an open note's «В корзину» lies wholly inside
// its pane with the task list shown. Screenshots under test-artifacts/readable-and-whole/.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velora_testing/app_test.hpp"
#include "velora_testing/contrast.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

class ReadableAndWholeE2E : public velora_testing::AppTest<> {
 protected:
  ReadableAndWholeE2E() : AppTest(AppOptions{.suite = "readable-and-whole", .language = "ru"}) {}

  void expect_readable(const std::string& what, const std::string& css, const std::string& phrase = {}) const {
    velora_testing::expect_readable(app, what, css, phrase);
  }
  // The title bar's menu opened, as the button is clicked while the window settles.
  void open_menu() const {
    ASSERT_TRUE(wait_for([&] {
      if (js("return !!document.querySelector('.titlebar-menu-list')") == true) return true;
      app.click(".titlebar-menu .titlebar-button");
      return wait_js("document.querySelector('.titlebar-menu-list')", 3s);
    })) << app.text();
  }
  void choose(const std::string& item) const { ASSERT_TRUE(app.choose_from_menu(item)) << text_of(".titlebar-menu-list"); }
  void theme(const std::string& value) const {
    choose("Настройки");
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window select[aria-label=\"Тема\"]')"));
    js("const s = document.querySelector('.settings-window select[aria-label=\"Тема\"]'); s.value = " + json(value).dump() +
       "; s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
    ASSERT_TRUE(wait_js("document.documentElement.dataset.theme === " + json(value).dump()));
    click(".settings-close");
    ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));
  }
  // The element's box: {top, bottom, left, right} in the window's pixels, or null.
  json box(const std::string& css) const {
    return js("const e = document.querySelector(" + json(css).dump() +
              "); if (!e) return null; const r = e.getBoundingClientRect(); return {top: r.top, bottom: r.bottom, left: r.left, right: r.right};");
  }
  // `inner` lies wholly inside `outer` (both boxes of box()).
  static bool inside(const json& inner, const json& outer) {
    return inner.is_object() && outer.is_object() && inner["top"].get<double>() >= outer["top"].get<double>() - 0.5 &&
           inner["bottom"].get<double>() <= outer["bottom"].get<double>() + 0.5 && inner["left"].get<double>() >= outer["left"].get<double>() - 0.5 &&
           inner["right"].get<double>() <= outer["right"].get<double>() + 0.5;
  }
  json window_box() const { return js("return {top: 0, left: 0, bottom: innerHeight, right: innerWidth};"); }
};

TEST_F(ReadableAndWholeE2E, TheHighlightedTextsReadInBothThemes) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"sections", {{"calendar", true}}}}}}));
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  // A task, so that the search has a row to select.
  app.backend().push_chat_text("Остатки сходятся.", "-1");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 30s)) << app.text();
  ASSERT_TRUE(app.type(".composer-input", std::string("Сверь остатки на складе") + AppSession::kEnter));
  ASSERT_TRUE(wait_js("document.querySelector('.rating-bar')", 60s)) << app.text();

  for (const std::string look : {"light", "dark"}) {
    SCOPED_TRACE(look);
    theme(look);

    // The menu's first item under the pointer: its title and its shortcut on the hovered ground.
    open_menu();
    ASSERT_TRUE(app.hover(".titlebar-menu-list [role=menuitem]"));
    ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list [role=menuitem]').matches(':hover')"));
    expect_readable("the hovered item's shortcut", ".titlebar-menu-list [role=menuitem]:hover kbd");
    expect_readable("the hovered item's title", ".titlebar-menu-list [role=menuitem]:hover .menu-item-title");
    expect_readable("the other items' shortcuts", ".titlebar-menu-list [role=menuitem]:not(:hover) kbd");
    expect_readable("the other items' titles", ".titlebar-menu-list [role=menuitem]:not(:hover) .menu-item-title");
    shot("1-menu-hovered-" + look);
    ASSERT_TRUE(app.hover(".titlebar-product"));
    click(".titlebar-menu .titlebar-button");
    ASSERT_TRUE(wait_js("!document.querySelector('.titlebar-menu-list')"));

    // The search by tasks: its selected row, time and all, and the rows around it.
    click(".titlebar-button[aria-label='Поиск по задачам']");
    ASSERT_TRUE(wait_js("document.querySelector('.search-dialog .search-hit.selected')")) << text_of(".search-dialog");
    expect_readable("the selected row's time", ".search-hit.selected .search-hit-time");
    expect_readable("the selected row's title", ".search-hit.selected .search-hit-title");
    expect_readable("the times of the rows", ".search-hit .search-hit-time");
    expect_readable("the rows' snippets", ".search-hit .search-hit-snippet");
    expect_readable("the list's heading", ".search-dialog .search-heading");
    expect_readable("the field's key", ".search-dialog .search-field kbd");
    shot("2-search-selected-" + look);
    ASSERT_TRUE(app.type(".search-dialog input", "\uE00C"));
    ASSERT_TRUE(wait_js("!document.querySelector('.search-dialog')"));

    // The calendar's month: today's badge and the other days' numbers.
    ASSERT_TRUE(app.open_section("Календарь", "calendar")) << text_of("body");
    ASSERT_TRUE(wait_js("document.querySelector('.calendar-cell[data-today] .calendar-cell-day')"));
    expect_readable("today's badge", ".calendar-cell[data-today] .calendar-cell-day");
    expect_readable("the month's days", ".calendar-cell:not([data-outside]) .calendar-cell-day");
    expect_readable("the weekdays over the month", ".calendar-weekdays div");
    shot("3-calendar-today-" + look);
    choose("Новая задача");
    ASSERT_TRUE(wait_js("!document.querySelector('.section-frame')"));
  }
}

TEST_F(ReadableAndWholeE2E, TheSettingsWindowAndTheNotesButtonsStayWholeInTheSmallestWindow) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"sections", {{"notes", true}}}}}}));
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  auto put = app.backend().control(
      "/_control/records/put",
      {{"section", "/vault/v1/notes"},
       {"record",
        {{"id", "3f2b8c1e-6d4a-4e7b-9c21-5a0d7e9f1b34"},
         {"kind", "note"},
         {"updatedAt", 1'767'225'600'000LL},
         {"data", {{"title", "План закупок на квартал для склада"}, {"body", "Бумага, картриджи, папки"}, {"source", "form"}}}}}});
  ASSERT_TRUE(put.contains("rev")) << put.dump();

  for (const auto& [width, height] : {std::pair{1024, 650}, std::pair{1180, 820}}) {
    const std::string size = fmt::format("{}x{}", width, height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(app.resize_window(width, height)) << size;
    ASSERT_TRUE(wait_js(fmt::format("innerHeight === {}", height))) << js("return [innerWidth, innerHeight]").dump();

    // The settings window, whole, its last tab reached and opened.
    choose("Настройки");
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window .settings-tab[data-section=about]')"));
    EXPECT_TRUE(inside(box(".settings-window"), window_box())) << box(".settings-window").dump();
    js("document.querySelector('.settings-window .settings-tab[data-section=about]').scrollIntoView({block: 'nearest'}); return 1;");
    EXPECT_TRUE(inside(box(".settings-tab[data-section=about]"), box(".settings-window .settings-nav"))) << box(".settings-tab[data-section=about]").dump();
    EXPECT_TRUE(inside(box(".settings-tab[data-section=about]"), window_box())) << box(".settings-tab[data-section=about]").dump();
    click(".settings-tab[data-section=about]");
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=about]')"));
    EXPECT_TRUE(inside(box(".settings-close"), window_box())) << box(".settings-close").dump();
    shot("1-settings-" + size);
    click(".settings-close");
    ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

    // Заметки with the task list shown and the note open: its buttons whole inside the note's pane.
    ASSERT_TRUE(app.open_section("Заметки", "notes")) << text_of("body");
    if (js("return document.querySelector('.titlebar-button[aria-pressed]').getAttribute('aria-pressed')") != "true") {
      click(".titlebar-button[aria-pressed]");
      ASSERT_TRUE(wait_js("document.querySelector('.titlebar-button[aria-pressed]').getAttribute('aria-pressed') === 'true'"));
    }
    ASSERT_TRUE(wait_js("document.querySelector('.notes-row')"));
    click(".notes-row");
    ASSERT_TRUE(wait_js("document.querySelector('.notes-note-head')"));
    const auto pane = box(".notes-editor");
    for (const char* label : {"В корзину", "Закрепить"}) {
      const auto button = js("const b = [...document.querySelectorAll('.notes-note-head button')].find(e => e.textContent.trim() === " + json(label).dump() +
                             "); if (!b) return null; const r = b.getBoundingClientRect(); return {top: r.top, bottom: r.bottom, left: r.left, right: r.right};");
      EXPECT_TRUE(inside(button, pane)) << label << " " << button.dump() << " in " << pane.dump();
      EXPECT_TRUE(inside(button, window_box())) << label << " " << button.dump();
    }
    EXPECT_EQ(js("const e = document.querySelector('.notes-editor'); return e.scrollWidth <= e.clientWidth;"), true)
        << js("const e = document.querySelector('.notes-editor'); return [e.scrollWidth, e.clientWidth];").dump();
    shot("2-notes-" + size);
    choose("Новая задача");
    ASSERT_TRUE(wait_js("!document.querySelector('.section-frame')"));
  }
}

}  // namespace
