// The agent's memory in the real program under Xvfb, against the fake backend with memory switched
// on: a fact written on another device shows in the memory screen of the settings, an edit made
// there reaches the backend, and "Очистить память" erases it on the backend. Screenshots go to
// test-artifacts/memory/.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSection = "/memory/v1";
constexpr const char* kId = "5b1f0c2e-7a41-4d3b-9c55-0e8f5a7d2b10";

class MemoryE2E : public velora_testing::AppTest<> {
 protected:
  MemoryE2E() : AppTest(AppOptions{.suite = "memory", .language = "ru"}) {}

  // Clicks the button with this exact text inside `scope`.
  bool press(const std::string& scope, const std::string& label) const {
    return js("const b = [...document.querySelectorAll(" + json(scope + " button").dump() + ")].find(e => e.textContent.trim() === " +
              json(label).dump() + "); if (!b) return false; b.click(); return true;") == true;
  }
  json stored() const { return record_dump(kSection); }
  // Waits until the backend's copy of the memory section satisfies `ok`.
  template <typename Check>
  bool wait_backend(Check ok, std::chrono::milliseconds limit = 20s) const {
    return wait_for([&] { return ok(stored()); }, limit);
  }
};

TEST_F(MemoryE2E, AnotherDevicesFactShowsAnEditReachesTheBackendAndClearingErases) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"memory", true}}}}));

  // The phone writes a fact for this account.
  auto put = app.backend().control(
      "/_control/records/put",
      {{"section", kSection},
       {"record",
        {{"id", kId},
         {"kind", "entry"},
         {"updatedAt", 1'767'225'600'000LL},
         {"data",
          {{"kind", "about"},
           {"text", "Работает бухгалтером в агентстве"},
           {"source", {{"channel", "app"}}},
           {"createdAt", "2026-01-01T09:00:00.000Z"}}}}}});
  ASSERT_TRUE(put.contains("rev")) << put.dump();

  shot("0-workspace");
  ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu .titlebar-button')")) << text_of("body");
  ASSERT_TRUE(app.click(".titlebar-menu .titlebar-button")) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
  ASSERT_EQ(js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === 'Память');"
               "if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=memory] .memory-screen')"));
  ASSERT_TRUE(wait_js("[...document.querySelectorAll('.memory-entry .settings-row-title')].some(e => e.textContent === 'Работает бухгалтером в агентстве')"))
      << text_of(".memory-screen");
  EXPECT_NE(text_of(".memory-entry .settings-row-note").find("с телефона"), std::string::npos) << text_of(".memory-entry");
  EXPECT_EQ(js("return document.querySelector('.memory-screen [role=status].settings-error')"), nullptr);
  shot("1-fact-from-another-device");

  // An edit on this computer goes to the backend under the same id.
  ASSERT_TRUE(press(".memory-entry", "Изменить"));
  ASSERT_TRUE(wait_js("document.querySelector('.memory-edit-text')"));
  js("const t = document.querySelector('.memory-edit-text');"
     "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, 'Главный бухгалтер в агентстве');"
     "t.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  shot("2-editing");
  ASSERT_TRUE(press(".memory-edit", "Сохранить"));
  ASSERT_TRUE(wait_backend([](const json& s) {
    for (const auto& r : s.value("records", json::array())) {
      if (r.value("id", "") == kId && r["data"].is_object() && r["data"].value("text", "") == "Главный бухгалтер в агентстве") {
        return r["data"]["source"].value("channel", "") == "manual";
      }
    }
    return false;
  })) << stored().dump();
  ASSERT_TRUE(wait_js("[...document.querySelectorAll('.memory-entry .settings-row-title')].some(e => e.textContent === 'Главный бухгалтер в агентстве')"));
  shot("3-edited");

  // Clearing asks first, then erases on the backend.
  const auto erases = app.backend().count("/memory/v1/erase");
  ASSERT_TRUE(press(".memory-clear", "Очистить память"));
  ASSERT_TRUE(wait_js("document.querySelector('.memory-clear [role=group]')"));
  EXPECT_EQ(app.backend().count("/memory/v1/erase"), erases);
  shot("4-clear-asks");
  ASSERT_TRUE(press(".memory-clear [role=group]", "Очистить память"));
  ASSERT_TRUE(wait_js("document.querySelector('.memory-clear [role=status]') && "
                      "document.querySelector('.memory-clear [role=status]').textContent === 'Память очищена.'"))
      << text_of(".memory-clear");
  EXPECT_EQ(app.backend().count("/memory/v1/erase"), erases + 1);
  const auto erase = app.backend().requests("/memory/v1/erase");
  ASSERT_FALSE(erase.empty());
  EXPECT_EQ(erase.back().json(), (json{{"confirm", "erase"}}));
  EXPECT_TRUE(stored()["records"].empty());
  EXPECT_EQ(js("return document.querySelectorAll('.memory-entry').length"), 0);
  shot("5-cleared");
}

// A task that writes a fact shows "Память обновлена" under its answer; opened, the mark lists the fact
// and its "Управлять памятью" link opens the memory page of the settings. In both languages.
class MemoryMarkE2E : public velora_testing::AppTest<::testing::TestWithParam<const char*>> {
 protected:
  MemoryMarkE2E() : AppTest(AppOptions{.suite = std::string("memory-mark-") + GetParam(), .language = GetParam()}) {}
};

TEST_P(MemoryMarkE2E, TheMarkOfAChangedMemoryLinksToItsSettings) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"memory", true}}}}));
  app.backend().push_chat_tool_call("memory", {{"command", "add"}, {"kind", "about"}, {"text", "Бухгалтер в агентстве"}}, "call_memory", "-1");
  app.backend().push_chat_text("Запомнила.", "-2");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 30s)) << text_of("body");
  ASSERT_TRUE(app.type(".composer-input", std::string("Запомни: я бухгалтер в агентстве") + AppSession::kEnter));
  ASSERT_TRUE(wait_js("document.querySelector('.memory-mark > button')", 60s)) << text_of("body");
  ASSERT_TRUE(app.click(".memory-mark > button"));
  ASSERT_TRUE(wait_js("document.querySelector('.memory-mark li') && document.querySelector('.memory-mark li').textContent === 'Бухгалтер в агентстве'"))
      << text_of(".memory-mark");
  ASSERT_TRUE(wait_js("document.querySelectorAll('.memory-mark button').length === 2")) << text_of(".memory-mark");
  shot("1-mark-opened");
  ASSERT_TRUE(app.click(".memory-mark ul + button"));
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=memory] .memory-screen')")) << text_of("body");
  ASSERT_TRUE(wait_js("[...document.querySelectorAll('.memory-entry .settings-row-title')].some(e => e.textContent === 'Бухгалтер в агентстве')"))
      << text_of(".memory-screen");
  shot("2-memory-settings");
}

INSTANTIATE_TEST_SUITE_P(Languages, MemoryMarkE2E, ::testing::Values("ru", "en"), [](const auto& info) { return std::string(info.param); });

}  // namespace
