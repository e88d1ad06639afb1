// The real program on a Russian desktop (LANG=ru_RU.UTF-8, the locale generated), under Xvfb and
// against the fake backend: a task makes a workbook and sums it; the workbook holds its numbers
// with a point, the sum comes back whole, and the steps show them. The screens are kept under
// test-artifacts/russian_desktop/.

#include <gtest/gtest.h>

#include <locale.h>

#include "velora_testing/app_test.hpp"
#include "velora_tools/child_process.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cp = velora_tools::child_process;

namespace {

TEST(RussianDesktopE2E, ATaskMakesAWorkbookWithItsNumbers) {
  locale_t ru = ::newlocale(LC_ALL_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr));
  if (ru) ::freelocale(ru);
  ASSERT_TRUE(ru) << "the locale ru_RU.UTF-8 is not generated on this machine: run scripts/bootstrap, or "
                     "uncomment it in /etc/locale.gen and run locale-gen as root";
  AppSession app(AppOptions{.suite = "russian_desktop", .window_manager = true, .tools = {"import", "unzip"}, .language = "ru"});
  VELORA_E2E_REQUIRE_STARTED(velora_testing::start_with_code(app, "ru@velora.test"));

  const fs::path book = app.home() / "Документы" / "продажи.xlsx";
  auto& backend = app.backend();
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"xlsx"})}}, "call_groups", "-1");
  backend.push_chat_tool_call(
      "create_xlsx",
      {{"path", book.string()},
       {"sheets", json::array({{{"name", "Продажи"},
                                {"headers", {"Товар", "Сумма"}},
                                {"rows", json::array({json::array({"яблоки", 1234.5}), json::array({"груши", 0.2}),
                                                      json::array({"сливы", -0.000125})})}}})}},
      "call_make", "-2");
  backend.push_chat_tool_call(
      "table_query", {{"path", book.string()}, {"aggregate", json::array({{{"column", "Сумма"}, {"fn", "sum"}}})}},
      "call_sum", "-3");
  backend.push_chat_text("Таблица готова, сумма 1234.699875.", "-4");
  ASSERT_TRUE(app.type(".composer-input", "Сделай таблицу продаж и посчитай сумму" + std::string(AppSession::kEnter)));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Таблица готова')", 60s)) << app.text();

  // The sheet's own text: numbers with a point, whatever the desktop.
  auto sheet = cp::run(cp::Command{.program = "unzip", .args = {"-p", book.string(), "xl/worksheets/sheet1.xml"}},
                       cp::Watch{.limit = 30s});
  ASSERT_TRUE(sheet && sheet->code() == 0);
  for (const char* value : {"<v>1234.5</v>", "<v>0.2</v>", "<v>-0.000125</v>"})
    EXPECT_NE(sheet->out.find(value), std::string::npos) << value << " in " << sheet->out;

  // The steps, opened: the answer's sum is the one the query gave. The answer shows before its task
  // has ended, and the end adds the review of changed files above the toggle: a click made before
  // then can land where the toggle no longer is. So the task is over first (its rating bar), and the
  // toggle is pressed again only while the list is still closed.
  ASSERT_TRUE(app.wait_js("document.querySelector('.rating-bar') && document.querySelector('.disclosure-toggle')", 20s))
      << app.text();
  ASSERT_TRUE(app.press_until(".disclosure-toggle", "document.querySelector('.disclosure-toggle[aria-expanded=\"true\"]')"))
      << app.text(".task-view");
  ASSERT_TRUE(app.wait_js("document.querySelector('.task-view').innerText.includes('Числа итога взяты из результатов "
                          "инструментов')",
                          10s))
      << app.text(".task-view");
  EXPECT_EQ(app.screen_check("1-workbook-and-sum"), "");
}

}  // namespace
