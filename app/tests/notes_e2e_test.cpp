// The notes section in the real program under Xvfb, against the fake backend with notes switched on,
// in Russian and in English: the section opens from the menu, a note typed into a new note is saved at
// once when the user switches to another note before the save delay runs out, it reaches the backend,
// and after a reload of the page, with the backend refusing the notes section, the note is read back
// from the web view's own IndexedDB. Screenshots go to test-artifacts/notes-<lang>/.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSection = "/vault/v1/notes";
constexpr const char* kOther = "3f2b8c1e-6d4a-4e7b-9c21-5a0d7e9f1b34";
constexpr const char* kBody = "Купить краску\n- [ ] белую\n- [ ] кисти";

struct Lang {
  const char* code;
  const char* menu;
};

class NotesE2E : public velora_testing::AppTest<::testing::TestWithParam<Lang>> {
 protected:
  NotesE2E() : AppTest(AppOptions{.suite = std::string("notes-") + GetParam().code, .tools = {}, .language = GetParam().code}) {}

  json notes() const { return live_records(kSection, "note"); }
  bool open_section() const { return app.open_section(GetParam().menu, "notes"); }
  bool signed_in() const {
    return wait_js("document.querySelector('.desktop-shell') && window.__VELORA_MAIN_E2E__ && window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'", 30s) &&
           wait_js("!document.querySelector('.boot-curtain')");
  }
  static std::string row_has(const std::string& text) {
    return "[...document.querySelectorAll('.notes-list .notes-row')].some(r => r.textContent.includes(" + json(text).dump() + "))";
  }
};

TEST_P(NotesE2E, ANoteTypedAndLeftAtOnceSurvivesAReloadFromTheWebViewsOwnStore) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"sections", {{"notes", true}}}}}}));

  // Another device wrote a note for this user.
  auto put = app.backend().control(
      "/_control/records/put",
      {{"section", kSection},
       {"record", {{"id", kOther}, {"kind", "note"}, {"updatedAt", 1'767'225'600'000LL}, {"data", {{"title", "Смета ремонта"}, {"body", "Плитка, клей, затирка"}, {"source", "form"}}}}}});
  ASSERT_TRUE(put.contains("rev")) << put.dump();

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js(row_has("Смета ремонта"))) << text_of(".section-frame");
  shot("1-list");

  // A new note typed into and left for the other note in the same breath: the row of the new note
  // shows (it is stored) well before the save delay would have run out.
  ASSERT_TRUE(app.click(".notes-new"));
  ASSERT_TRUE(wait_js("document.querySelector('.notes-editor textarea.notes-text')"));
  auto elapsed = app.js_async(
      "const done = arguments[arguments.length - 1];"
      "const box = document.querySelector('.notes-editor textarea.notes-text');"
      "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, " + json(kBody).dump() + ");"
      "box.dispatchEvent(new Event('input', {bubbles: true}));"
      "const typed = performance.now();"
      "setTimeout(() => {"
      "  const other = [...document.querySelectorAll('.notes-list .notes-row')].find(r => r.textContent.includes('Смета ремонта'));"
      "  other.click();"
      "  const poll = setInterval(() => {"
      "    const shown = [...document.querySelectorAll('.notes-list .notes-row')].some(r => r.textContent.includes('Купить краску'));"
      "    const spent = performance.now() - typed;"
      "    if (shown || spent > 5000) { clearInterval(poll); done(shown ? spent : -1); }"
      "  }, 5);"
      "}, 50);");
  ASSERT_TRUE(elapsed.is_number()) << elapsed.dump();
  EXPECT_GE(elapsed.get<double>(), 0.0) << text_of(".notes-list");
  EXPECT_LT(elapsed.get<double>(), 1500.0) << "the switch waited for the save delay";
  ASSERT_TRUE(wait_js("document.querySelector('.notes-note') && document.querySelector('.notes-note').getAttribute('aria-label') === 'Смета ремонта'"));
  shot("2-switched");

  // It reaches the backend with the form as its source.
  std::string id;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : notes())
      if (r["data"].value("body", "") == kBody) {
        id = r.value("id", "");
        return r["data"].value("source", "") == "form";
      }
    return false;
  })) << notes().dump();

  // The backend refuses the notes section from now on, so what the reloaded page shows comes from
  // the web view's own store.
  app.backend().control("/_control/records/fail", {{"section", kSection}, {"times", 100000}});
  js("window.__oldPage = true; location.reload(); return 1;");
  ASSERT_TRUE(wait_for([&] { return js("return window.__oldPage === true") == false; }, 30s));
  ASSERT_TRUE(app.driver().wait_page(30s));
  ASSERT_TRUE(signed_in()) << text_of("body");
  if (!js("return !!document.querySelector('.section-frame[data-section=notes]')").get<bool>()) {
    ASSERT_TRUE(open_section()) << text_of("body");
  }
  ASSERT_TRUE(wait_js(row_has("Купить краску"))) << text_of(".section-frame");
  ASSERT_TRUE(js("const r = [...document.querySelectorAll('.notes-list .notes-row')].find(r => r.textContent.includes('Купить краску')); r.click(); return 1;") == 1);
  ASSERT_TRUE(wait_js("document.querySelectorAll('.notes-editor .notes-item').length === 2")) << text_of(".notes-editor");
  shot("3-after-reload");

  // Trashed while the backend still refuses: the note waits in the trash with its 30 days, and the
  // offline line says the edit is kept here.
  ASSERT_TRUE(js("const b = [...document.querySelectorAll('.notes-note-head button')].pop(); b.click(); return 1;") == 1);
  ASSERT_TRUE(wait_js("!" + row_has("Купить краску"))) << text_of(".notes-list");
  ASSERT_TRUE(app.click(".notes-menu > button"));
  ASSERT_TRUE(wait_js("document.querySelector('.notes-menu-list')"));
  ASSERT_TRUE(app.click(".notes-menu-list button:first-child"));
  ASSERT_TRUE(wait_js("document.querySelector('.notes-panel') && document.querySelector('.notes-panel').textContent.includes('Купить краску')"));
  EXPECT_NE(text_of(".notes-panel .notes-left").find(GetParam().code == std::string("ru") ? "30 дней" : "30 days"), std::string::npos) << text_of(".notes-panel");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-offline')")) << text_of(".frame-dock");
  shot("4-trash");
  app.backend().control("/_control/records/fail", {{"section", kSection}, {"times", 0}});
}

// A check list typed on the keyboard into a new note: the line becomes an item as soon as its marker is
// complete, and the keys typed after it land in that item, then in the next one after Enter. A search
// shows the note's snippet with boxes in place of the markers.
TEST_P(NotesE2E, ACheckListTypedOnTheKeyboardStaysInTheEditor) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"sections", {{"notes", true}}}}}}));
  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(app.click(".notes-new"));
  ASSERT_TRUE(wait_js("document.querySelector('.notes-editor textarea.notes-text') === document.activeElement"));
  const std::string enter = AppSession::kEnter;
  ASSERT_TRUE(app.type(".notes-editor textarea.notes-text", "Покупки" + enter + "- [ ] молоко" + enter + "хлеб"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('.notes-editor .notes-item').length === 2")) << text_of(".notes-editor");
  EXPECT_EQ(js("return [...document.querySelectorAll('.notes-editor .notes-item-text')].map(e => e.value).join('|')"), "молоко|хлеб");
  EXPECT_EQ(js("return document.activeElement.value"), "хлеб");
  shot("5-check-list-typed");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : notes())
      if (r["data"].value("body", "") == "Покупки\n- [ ] молоко\n- [ ] хлеб") return true;
    return false;
  }, 30s)) << notes().dump();

  ASSERT_TRUE(app.type(".notes-search", "молоко"));
  ASSERT_TRUE(wait_js("document.querySelector('.notes-row .notes-snippet-check')")) << text_of(".notes-list");
  EXPECT_NE(text_of(".notes-row .notes-row-preview").find("☐ молоко ☐ хлеб"), std::string::npos) << text_of(".notes-list");
  shot("6-search-snippet");
}

INSTANTIATE_TEST_SUITE_P(Languages, NotesE2E, ::testing::Values(Lang{"ru", "Заметки"}, Lang{"en", "Notes"}),
                         [](const auto& info) { return std::string(info.param.code); });

}  // namespace
