// The workspace of the real program as a user works it, under Xvfb with openbox and against the
// fake backend: a task whose only file read fails says so in its folded line and shows the tool's
// own error, never the runner's advice to the model; the user rates it and reports a problem, and
// both reach the backend; a waiting step is drawn as under way; the bell brings back a task that
// finished in another chat; the chat header renames, and deleting asks first; "Назад" and Alt+←
// go back; the application feedback goes out from the menu; the computer-access menu switches to
// full access; the payment overlay never claims a page it did not open; the same screens in
// English. The application menu by the keyboard alone, keeping the browser pane clear of it, and an
// answer read as it arrives. Closing the main window: minimised on a desktop without a tray host,
// hidden into the tray where one answers. Every step leaves a screenshot under
// test-artifacts/workspace/.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "velora_testing/app_test.hpp"
#include "velora_testing/small_volume.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Child;
using velora_testing::Picture;
using velora_testing::shell_driver::Driver;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class WorkspaceE2E : public velora_testing::AppTest<> {
 protected:
  WorkspaceE2E()
      : AppTest(AppOptions{.suite = "workspace", .window_manager = true, .tools = {"xdotool", "import"}, .language = "ru"}) {}

  // The text as the page shows it (innerText).
  std::string text_of(const std::string& css) const { return app.text(css); }
  std::string active_chat() {
    auto v = app.js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The composer takes keys once the chat's last task is over: it waits for a running task while the
  // service does not switch steering on, and an answer shows before its task has ended.
  bool send(const std::string& text) {
    return app.wait_js("!document.querySelector('.composer-input').disabled", 30s) &&
           app.type(".composer-input", text + AppSession::kEnter);
  }
  bool new_chat() {
    const auto before = active_chat();
    return app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task") &&
           Driver::wait_for([&] { return active_chat() != before && !active_chat().empty(); }, 5s);
  }
  // Bodies the backend got on a path, oldest first.
  std::vector<json> posted(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : app.backend().requests(path)) out.push_back(r.json());
    return out;
  }
  // The xpath of a button by its visible text.
  static std::string button(const std::string& text, const std::string& within = "") {
    return "//" + (within.empty() ? std::string() : within + "//") + "button[normalize-space(.)='" + text + "']";
  }
  bool key(const std::string& keys) {
    const auto window = AppSession::window_id("VELORA");
    if (window.empty()) return false;
    velora_testing::run_ok({"xdotool", "windowactivate", "--sync", window});
    return velora_testing::run_ok({"xdotool", "key", "--clearmodifiers", keys});
  }

  // A task of two model calls: the file tools, then a read of a file that is not there; then the answer.
  void script_failed_read(const std::string& missing, const std::string& answer) {
    auto& backend = app.backend();
    backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
    backend.push_chat_tool_call("read_file", {{"path", missing}}, "call_read", "-2");
    backend.push_chat_text(answer, "-3");
  }
};

TEST_F(WorkspaceE2E, AUserWorksTheWholeWorkspace) {
  // A signed-in e-mail account (guests cannot buy and have no address to show).
  VELORA_E2E_REQUIRE_STARTED(start_with_code("worker@velora.test"));
  auto& backend = app.backend();
  shot("0-workspace", "");

  // 6 and 7: the only real action fails; the folded line says so; the step shows the tool's own error.
  const auto missing = (app.home() / "нет-такого.txt").string();
  script_failed_read(missing, "Такого файла нет — пришлите его, пожалуйста.");
  ASSERT_TRUE(send("Прочитай " + missing));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Такого файла нет')", 40s)) << app.text();
  const std::string first_chat = active_chat();
  ASSERT_TRUE(app.wait_js("document.querySelector('.rating-bar')", 10s)) << app.text();
  // The folded line hints at the failure: its count of failed actions, or the answer it waits for
  // (the result check turns an unread file into a question for the user); never the plain check.
  const auto headline = text_of(".task-view .headline");
  EXPECT_TRUE(headline.find("1 с ошибкой") != std::string::npos || headline.find("Не закончена, ждёт вас") != std::string::npos)
      << headline;
  EXPECT_EQ(app.js("return !!document.querySelector('.disclosure-toggle .icon-check')"), false);
  ASSERT_TRUE(app.click(".disclosure-toggle"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.step-group.status-failed')", 5s)) << text_of(".task-view");
  ASSERT_TRUE(app.click(".step-group.status-failed .step-group-head"));
  app.js("document.querySelectorAll('.step-group.status-failed .step-item-head').forEach((b) => b.click()); return 1;");
  const auto steps = text_of(".task-view");
  EXPECT_FALSE(text_of(".step-group.status-failed .step-body").empty()) << steps;
  EXPECT_NE(steps.find("path: " + missing), std::string::npos) << steps;
  for (const char* for_the_model : {"скажи об этом в итоге", "спроси пользователя, как быть", "enable_tools", "{\"path\""}) {
    EXPECT_EQ(steps.find(for_the_model), std::string::npos) << for_the_model << " in " << steps;
  }
  // The system's bare words become a sentence naming the file, in the interface's language.
  EXPECT_EQ(steps.find("No such file or directory"), std::string::npos) << steps;
  shot("1-failed-read", "Файл не найден: " + missing);

  // 2: the labelled rating (one of the first three tasks) with a reason and a comment.
  EXPECT_NE(text_of(".rating-bar").find("Получилось?"), std::string::npos) << text_of(".rating-bar");
  ASSERT_TRUE(app.click(".rating-bar button[aria-label='Нет, не получилось']"));
  // The reason chips open below the answer while the chat keeps its end in view; a click that a
  // loaded machine lands while they still move misses, so the chip is clicked until it reads picked
  // (a click on a picked chip would unpick it, so never then).
  const auto picked = [&] { return app.js("return !!document.querySelector(\".rating-bar .chip[aria-pressed='true']\")") == true; };
  EXPECT_TRUE(Driver::wait_for([&] { return picked() || (app.click(button("Не доделала")) && picked()); }, 10s))
      << text_of(".rating-bar");
  ASSERT_TRUE(app.type(".rating-bar textarea", "файл же есть в загрузках"));
  ASSERT_TRUE(app.click(button("Отправить", "div[contains(@class,'rating-bar')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Спасибо, учтём')", 10s)) << text_of(".task-view");
  ASSERT_EQ(posted("/telemetry/feedback").size(), 1u);
  EXPECT_EQ(posted("/telemetry/feedback")[0]["feedback"], "negative");
  EXPECT_EQ(posted("/telemetry/feedback")[0]["reason"], "did_not_complete");
  EXPECT_EQ(posted("/telemetry/feedback")[0]["comment"], "файл же есть в загрузках");
  shot("2-rated", "Спасибо, учтём");

  // 2: the report row, its dialog, and the report at the backend.
  ASSERT_TRUE(app.click(button("Сообщить о проблеме")));
  ASSERT_TRUE(app.wait_js("document.querySelector('.report-dialog textarea')", 5s)) << app.text();
  ASSERT_TRUE(app.type(".report-dialog textarea", "не нашла файл"));
  shot("3-report-dialog", "Что пошло не так?");
  ASSERT_TRUE(app.click(button("Отправить", "*[contains(@class,'report-dialog')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Спасибо! Отчёт отправлен')", 15s)) << app.text();
  ASSERT_TRUE(app.click(button("Готово")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Отчёт о проблеме отправлен')", 5s));
  ASSERT_EQ(posted("/telemetry/report").size(), 1u);
  EXPECT_EQ(posted("/telemetry/report")[0]["message"], "не нашла файл");
  shot("4-reported", "Отчёт о проблеме отправлен");

  // 7: a step that waits for permission is drawn as under way while the card is up.
  ASSERT_TRUE(new_chat());
  const std::string second_chat = active_chat();
  // Two chats: the list is open, and its account button names the account.
  ASSERT_TRUE(app.wait_js("document.querySelector('.account-button')", 5s));
  EXPECT_NE(text_of(".account-button").find("worker@velora.test"), std::string::npos) << text_of(".sidebar");
  const auto todo = app.home() / ".notes" / "todo.txt";
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups2", "-1");
  backend.push_chat_tool_call("write_file", {{"path", todo.string()}, {"content", "купить хлеб\n"}}, "call_todo", "-2");
  backend.push_chat_text("Записала список дел.", "-3");
  ASSERT_TRUE(send("Запиши список дел в " + todo.string()));
  ASSERT_TRUE(app.wait_js("document.querySelector('.permission-card')", 30s)) << app.text();
  ASSERT_TRUE(app.wait_js("[...document.querySelectorAll('.step-group')].some((g) => g.innerText.includes('Требуется разрешение') && g.classList.contains('status-running'))", 5s))
      << text_of(".task-view");
  EXPECT_EQ(app.js("return [...document.querySelectorAll('.step-group.status-ok')].some((g) => g.innerText.includes('Требуется разрешение'))"), false);
  // The step reads as the card does: no tool name, no raw arguments.
  const auto waiting = text_of(".step-group.status-running");
  EXPECT_NE(waiting.find("Сохранить файл «todo.txt»"), std::string::npos) << waiting;
  for (const char* raw : {"write_file", "path: ", "content: "}) EXPECT_EQ(waiting.find(raw), std::string::npos) << raw << " in " << waiting;
  shot("5-waiting-step", "Требуется разрешение");
  ASSERT_TRUE(app.click(button("Можно один раз", "section[contains(@class,'permission-card')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Записала список дел.')", 30s)) << app.text();

  // 4: the bell. A task finishes in another chat while this one is open: the badge, the popover,
  // and picking the item opens that chat.
  // The model's answer is held until the other chat is open, so the task cannot end in its own
  // chat however slow the machine.
  backend.set_hold("/v1/chat/completions", true);
  // The answer is Markdown, as models write it: the bell shows its text without the marks.
  backend.push_chat_text("**Погода:** солнечно, `+5`.", "-1");
  ASSERT_TRUE(send("Какая погода?"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.task-stop')", 10s));
  const std::string weather_chat = active_chat();
  ASSERT_TRUE(app.click(".task-item:not(.active) .task-select"));  // another chat while it works
  ASSERT_TRUE(Driver::wait_for([&] { return active_chat() != weather_chat; }, 10s));
  backend.set_hold("/v1/chat/completions", false);
  ASSERT_TRUE(app.wait_js("document.querySelector('.bell-button .badge')", 30s)) << text_of(".titlebar");
  EXPECT_EQ(text_of(".bell-button .badge"), "1");
  ASSERT_TRUE(app.click(".bell-button"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.bell-popover .notification.fresh')", 5s)) << text_of(".titlebar");
  EXPECT_NE(text_of(".bell-popover").find("Выполнена"), std::string::npos) << text_of(".bell-popover");
  EXPECT_EQ(text_of(".bell-popover .notification.fresh .notification-detail"), "Погода: солнечно, +5.");
  shot("6-bell", "Уведомления");
  ASSERT_TRUE(app.click(".bell-popover .notification.fresh"));
  EXPECT_TRUE(Driver::wait_for([&] { return active_chat() == weather_chat; }, 5s)) << active_chat();
  EXPECT_TRUE(app.wait_js("!document.querySelector('.bell-button .badge')", 5s));

  // 3: back and forward over the visited chats, by the button and by Alt+←/Alt+→.
  ASSERT_TRUE(app.wait_js("!document.querySelector('.titlebar-button[aria-keyshortcuts=\"Alt+ArrowLeft\"]').disabled", 5s));
  const auto before_back = active_chat();
  ASSERT_TRUE(app.click(".titlebar-button[aria-keyshortcuts='Alt+ArrowLeft']"));
  ASSERT_TRUE(Driver::wait_for([&] { return active_chat() != before_back; }, 5s));
  ASSERT_TRUE(key("alt+Right"));
  EXPECT_TRUE(Driver::wait_for([&] { return active_chat() == before_back; }, 5s)) << active_chat();
  shot("7-history", "");

  // 4: the chat header renames; 1: deleting a chat with messages asks, with the title in «».
  ASSERT_TRUE(app.click(".chat-header button[aria-label='Действия с задачей']"));
  ASSERT_TRUE(app.click("//div[contains(@class,'chat-menu')]//button[normalize-space(.)='Переименовать']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.confirm-dialog input')", 5s));
  app.js("document.querySelector('.confirm-dialog input').select(); return 1;");
  ASSERT_TRUE(app.type(".confirm-dialog input", std::string("Погода на выходные") + AppSession::kEnter));
  ASSERT_TRUE(app.wait_js("document.querySelector('.chat-header .chat-title').textContent === 'Погода на выходные'", 5s))
      << text_of(".chat-header");
  EXPECT_NE(text_of(".sidebar").find("Погода на выходные"), std::string::npos);
  ASSERT_TRUE(app.click(".chat-header button[aria-label='Действия с задачей']"));
  ASSERT_TRUE(app.click("//div[contains(@class,'chat-menu')]//button[normalize-space(.)='Удалить задачу']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.confirm-dialog')", 5s));
  EXPECT_NE(text_of(".confirm-dialog").find("Удалить задачу?"), std::string::npos) << text_of(".confirm-dialog");
  EXPECT_NE(text_of(".confirm-dialog").find("«Погода на выходные»"), std::string::npos) << text_of(".confirm-dialog");
  shot("8-delete-asks", "Удалить задачу?");
  ASSERT_TRUE(app.click(button("Удалить", "*[contains(@class,'confirm-dialog')]")));
  ASSERT_TRUE(app.wait_js("!document.body.innerText.includes('Погода на выходные')", 5s)) << app.text();
  EXPECT_NE(active_chat(), weather_chat);

  // 3: "Оставить отзыв" from the menu reaches the backend.
  ASSERT_TRUE(app.click(".titlebar-menu > button"));
  ASSERT_TRUE(app.click("//div[@role='menu']//button[normalize-space(.)='Оставить отзыв']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.feedback-dialog textarea')", 5s)) << app.text();
  ASSERT_TRUE(app.click(button("Предложение", "*[contains(@class,'feedback-dialog')]")));
  ASSERT_TRUE(app.type(".feedback-dialog textarea", "Хочу тёмную тему в отчётах"));
  shot("9-feedback", "Оставить отзыв");
  ASSERT_TRUE(app.click(button("Отправить", "*[contains(@class,'feedback-dialog')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Спасибо! Отзыв дошёл.')", 10s)) << app.text();
  ASSERT_EQ(posted("/feedback/app").size(), 1u);
  EXPECT_EQ(posted("/feedback/app")[0]["kind"], "suggestion");
  EXPECT_EQ(posted("/feedback/app")[0]["message"], "Хочу тёмную тему в отчётах");
  ASSERT_TRUE(app.click(button("Готово")));

  // 5: the computer-access menu.
  ASSERT_TRUE(app.click(".access-button"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.access-menu')", 5s));
  EXPECT_NE(text_of(".access-menu").find("Доступ к компьютеру"), std::string::npos) << text_of(".access-menu");
  shot("10-access-menu", "Полный доступ");
  ASSERT_TRUE(app.click("//div[contains(@class,'access-menu')]//button[.//span[normalize-space(.)='Полный доступ']]"));
  EXPECT_TRUE(app.wait_js("localStorage.getItem('velora-permission-mode') === 'full'", 5s));

  // The chat header's toggle opens the chat's own browser beside it and closes it again; expanded,
  // the pane takes the whole window under the title bar.
  const auto pane_open = [&] {
    const auto chat = app.js("return window.__VELORA_E2E__.chats().activeChatId");
    return app.ipc("browser_panel_status", {{"chatId", chat}})["value"].value("open", false);
  };
  ASSERT_TRUE(app.click(".chat-header button[aria-label='Открыть встроенный браузер']")) << text_of(".chat-header");
  // The page's own word on a failure: its text alone is empty when WebDriver cannot reach it.
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell.browser-open .browser-pane')", 15s))
      << app.text() << "\n" << app.js("return [location.href, document.readyState, document.body.className]").dump()
      << "\n" << app.ipc("browser_panel_status", {{"chatId", app.js("return window.__VELORA_E2E__.chats().activeChatId")}}).dump();
  EXPECT_TRUE(Driver::wait_for(pane_open, 5s));
  ASSERT_TRUE(app.wait_js("document.querySelector(\".chat-header button[aria-label='Скрыть встроенный браузер']\").getAttribute('aria-pressed') === 'true'", 5s))
      << text_of(".chat-header");
  shot("10b-browser-open", "");
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label='Развернуть браузер на всё окно']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell.browser-expanded')", 5s));
  ASSERT_TRUE(app.wait_js("(() => { const r = document.querySelector('.browser-column').getBoundingClientRect();"
                          " const t = document.querySelector('.titlebar').getBoundingClientRect();"
                          " return r.left === 0 && r.right === innerWidth && r.top === t.bottom && r.bottom === innerHeight; })()", 5s))
      << app.js("const r = document.querySelector('.browser-column').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight].join(',')").dump();
  shot("10c-browser-expanded", "");
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label='Вернуть браузер в панель']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell.browser-open')", 5s));
  ASSERT_TRUE(app.click(".chat-header button[aria-label='Скрыть встроенный браузер']"));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.browser-pane') && document.querySelector(\".chat-header button[aria-label='Открыть встроенный браузер']\")", 10s))
      << app.text();
  EXPECT_TRUE(Driver::wait_for([&] { return !pane_open(); }, 5s));

  // 8: a plan bought: the overlay says where the page really is (the pane beside, the user's
  // browser), or that it could not open.
  ASSERT_TRUE(app.click(".titlebar-menu > button"));
  ASSERT_TRUE(app.click("//div[@role='menu']//button[normalize-space(.)='Тариф и баланс']"));
  ASSERT_TRUE(app.wait_js("[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Оформить')", 15s)) << app.text();
  // The plans can be drawn again after they first show (the balance and plans answer apart), and a
  // click on a button being replaced is lost; the button is disabled while a payment starts, so
  // pressing it again can never start a second one.
  ASSERT_TRUE(app.press_until(button("Оформить"), "document.querySelector('.payment-overlay')", 40s))
      << app.text_content("body").substr(0, 2000);
  ASSERT_TRUE(app.wait_js("document.querySelector('.payment-overlay p') && !document.querySelector('.payment-overlay p').textContent.includes('Открываем')", 30s))
      << text_of(".payment-overlay") << "; pane: " << app.ipc("browser_panel_status", {{"chatId", app.js("return window.__VELORA_E2E__.chats().activeChatId")}}).dump();
  ASSERT_TRUE(app.wait_js("/открыта рядом|открыта в вашем браузере|открыть не удалось/.test(document.querySelector('.payment-overlay p').textContent)", 10s))
      << text_of(".payment-overlay");
  // "Beside, in the app" only when the chat's pane really holds the page.
  if (text_of(".payment-overlay").find("открыта рядом") != std::string::npos) {
    const auto chat = app.js("return window.__VELORA_E2E__.chats().activeChatId");
    const auto pane = app.ipc("browser_panel_status", {{"chatId", chat}});
    EXPECT_EQ(pane["value"]["open"], true) << pane.dump();
  }
  shot("11-payment-overlay", "Оплата в процессе");
  ASSERT_TRUE(app.click(button("Закрыть страницу оплаты")));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.payment-overlay')", 5s));
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(app.wait_js("!document.querySelector('[role=dialog][aria-modal=true]')", 5s)) << app.text();

  // The same screens in English: the stored steps and the controls follow the language.
  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.lang === 'en'", 10s));
  if (active_chat() != first_chat) {
    ASSERT_TRUE(app.click("//li[contains(@class,'task-item') and not(contains(@class,'active'))]//button[contains(@class,'task-select')]"))
        << text_of(".sidebar");
  }
  ASSERT_TRUE(Driver::wait_for([&] { return active_chat() == first_chat; }, 5s)) << text_of(".sidebar");
  ASSERT_TRUE(app.wait_js("document.querySelector('.task-view .headline')", 5s));
  const auto english = text_of(".task-view .headline");
  EXPECT_TRUE(english.find("1 failed") != std::string::npos || english.find("Not finished, your answer is needed") != std::string::npos) << english;
  EXPECT_NE(text_of(".rating-thanks").find("Thanks, we'll take it into account"), std::string::npos) << text_of(".task-view");
  ASSERT_TRUE(app.click(".disclosure-toggle"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.step-group.status-failed')", 5s)) << text_of(".task-view");
  app.js("document.querySelectorAll('.step-group.status-failed .step-group-head[aria-expanded=false]').forEach((b) => b.click()); return 1;");
  EXPECT_TRUE(Driver::wait_for([&] { return app.text_content(".task-view").find("File not found: " + missing) != std::string::npos; }, 5s))
      << app.text_content(".task-view");
  EXPECT_EQ(app.js("return document.querySelector('.chat-header button[aria-haspopup=menu]').getAttribute('aria-label')"), "Task actions");
  EXPECT_EQ(app.js("return document.querySelector('.bell-button').getAttribute('aria-label')"), "Notifications");
  EXPECT_EQ(app.js("return document.querySelector('.titlebar-button[aria-keyshortcuts=\"Alt+ArrowLeft\"]').getAttribute('aria-label')"), "Back");
  shot("12-english", "Thanks, we'll take it into account");
  (void)second_chat;
}

// A write the full disk refused: the failed step says why in one sentence naming the file, shown as
// soon as the step is opened, in Russian and, once English is chosen, in English.
TEST_F(WorkspaceE2E, AFullDiskIsSaidInTheFailedStepInBothLanguages) {
  VELORA_E2E_REQUIRE_STARTED(start_with_code("disk@velora.test"));
  // In the starter folder, where the agent writes without asking.
  velora_testing::SharedSmallVolume disk{1 << 20, app.home() / "velora" / "Полный диск"};
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_TRUE(disk.fill());
  const auto target = (disk.path() / "Отчёт.txt").string();
  auto& backend = app.backend();
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("write_file", {{"path", target}, {"content", std::string(64 * 1024, 'x')}}, "call_write", "-2");
  backend.push_chat_text("Записать отчёт не получилось.", "-3");
  ASSERT_TRUE(send("Запиши отчёт в " + target));
  ASSERT_TRUE(app.wait_js("document.querySelector('.rating-bar')", 40s)) << app.text();
  // Its only real action failed: the folded line does not say success.
  EXPECT_EQ(app.js("return [...document.querySelectorAll('.disclosure-toggle .icon')].map((i) => i.getAttribute('class')).join('|')"),
            "icon icon-alert");

  ASSERT_TRUE(app.click(".disclosure-toggle"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.step-group.status-failed')", 5s)) << text_of(".task-view");
  ASSERT_TRUE(app.click(".step-group.status-failed .step-group-head"));
  // The failed step is the group's heading; it is not said again under it.
  EXPECT_TRUE(app.wait_js("document.querySelector('.step-group.status-failed .step-items') && "
                          "!document.querySelector('.step-group.status-failed .step-item-title')", 5s))
      << text_of(".step-group.status-failed");
  const std::string russian = "На диске не хватает места: " + target + " не записан. Освободите место и повторите.";
  ASSERT_TRUE(app.wait_js("document.querySelector('.step-group.status-failed .step-body')", 5s)) << text_of(".task-view");
  EXPECT_EQ(text_of(".step-group.status-failed .step-body"), russian);
  // The sentence at the window's usual size and at a small one.
  ASSERT_TRUE(app.resize_window(1280, 820));
  shot("20-full-disk-1280", "На диске не хватает места");
  ASSERT_TRUE(app.resize_window(1024, 700));
  shot("21-full-disk-1024", "На диске не хватает места");

  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.lang === 'en'", 10s));
  const std::string english = "Not enough disk space: " + target + " was not written. Free some space and try again.";
  EXPECT_TRUE(Driver::wait_for([&] { return text_of(".step-group.status-failed .step-body") == english; }, 5s))
      << text_of(".task-view");
  shot("22-full-disk-english-1024", "Not enough disk space");
  ASSERT_TRUE(app.resize_window(1280, 820));
  shot("23-full-disk-english-1280", "Not enough disk space");
  EXPECT_FALSE(std::filesystem::exists(target));

  // A workbook that is not there, read with the interface in English.
  const auto missing = (app.home() / "velora" / "report-missing.xlsx").string();
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("read_xlsx", {{"path", missing}}, "call_read", "-2");
  backend.push_chat_text("There is no such workbook.", "-3");
  ASSERT_TRUE(send("Read " + missing));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.rating-bar').length === 2", 40s)) << app.text();
  const std::string last = "document.querySelectorAll('.task-view')[1]";
  app.js(last + ".querySelector('.disclosure-toggle').click(); return 1;");
  ASSERT_TRUE(app.wait_js(last + ".querySelector('.step-group.status-failed')", 5s)) << app.text();
  app.js(last + ".querySelector('.step-group.status-failed .step-group-head').click(); return 1;");
  EXPECT_TRUE(Driver::wait_for(
      [&] { return app.js("return " + last + ".querySelector('.step-group.status-failed .step-body')?.textContent ?? ''") == "File not found: " + missing; },
      5s))
      << app.text();
  shot("24-missing-workbook-english", "File not found");
}

// Paths whose way runs through a file, in the starter folder where the agent acts without asking:
// a write below a file, a folder made below it and the file listed as a folder each fail, and the
// opened steps say so in sentences naming the call's path, in Russian and, once English is chosen,
// in English; never the system's bare words.
TEST_F(WorkspaceE2E, APathThroughAFileIsSaidInTheFailedStepsInBothLanguages) {
  VELORA_E2E_REQUIRE_STARTED(start_with_code("paths@velora.test"));
  const auto file = app.home() / "velora" / "план закупок.txt";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "план";
  const std::string write_to = (file / "итог.txt").string(), folder = (file / "sub").string(), listed = file.string();
  auto& backend = app.backend();
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("write_file", {{"path", write_to}, {"content", "итог"}}, "call_write", "-2");
  backend.push_chat_tool_call("create_directory", {{"path", folder}}, "call_folder", "-3");
  backend.push_chat_tool_call("list_directory", {{"path", listed}}, "call_list", "-4");
  backend.push_chat_text("Ничего не вышло: на пути лежит файл.", "-5");
  ASSERT_TRUE(send("Разложи итог в " + listed));
  ASSERT_TRUE(app.wait_js("document.querySelector('.rating-bar')", 40s)) << app.text();
  ASSERT_TRUE(app.click(".disclosure-toggle"));
  ASSERT_TRUE(app.wait_js("document.querySelectorAll('.step-group.status-failed').length >= 1", 5s)) << text_of(".task-view");
  const auto open_all = [&] {
    app.js("document.querySelectorAll('.step-group.status-failed .step-group-head[aria-expanded=false]').forEach((b) => b.click());"
           "document.querySelectorAll('.step-group.status-failed .step-item-head[aria-expanded=false]').forEach((b) => b.click());"
           "return 1;");
  };
  const auto failed_text = [&] {
    open_all();
    return app.text_content(".task-view");
  };
  const std::vector<std::string> russian = {"Путь проходит через файл, а не через папку: " + write_to,
                                            "Путь проходит через файл, а не через папку: " + folder,
                                            "Это файл, а не папка: " + listed};
  for (const auto& sentence : russian) {
    EXPECT_TRUE(Driver::wait_for([&] { return failed_text().find(sentence) != std::string::npos; }, 5s))
        << sentence << " in " << failed_text();
  }
  for (const char* raw : {"Not a directory", "Каталог не найден"}) EXPECT_EQ(failed_text().find(raw), std::string::npos) << raw;
  shot("25-path-through-a-file", russian[0]);

  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.lang === 'en'", 10s));
  const std::vector<std::string> english = {"The path goes through a file, not a folder: " + write_to,
                                            "The path goes through a file, not a folder: " + folder,
                                            "This is a file, not a folder: " + listed};
  for (const auto& sentence : english) {
    EXPECT_TRUE(Driver::wait_for([&] { return failed_text().find(sentence) != std::string::npos; }, 5s))
        << sentence << " in " << failed_text();
  }
  for (const char* raw : {"Not a directory", "Folder not found"}) EXPECT_EQ(failed_text().find(raw), std::string::npos) << raw;
  shot("26-path-through-a-file-english", english[0]);
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "план");
}

// The application menu by the keyboard alone: opened with Enter on its button, the first item takes
// the focus, the arrows move through the items round the ends, Escape closes it and gives the focus
// back; while it is open the expanded browser pane keeps clear of it. Then a fresh answer is read
// as it arrives: no word is hidden past its own moment of the reveal.
TEST_F(WorkspaceE2E, TheMenuByKeysAndAnAnswerReadAsItArrives) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  velora_testing::skip_onboarding(app);
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 20s)) << app.text();

  // The pane expanded over the whole window under the title bar, where the menu opens.
  ASSERT_TRUE(app.click(".chat-header button[aria-label='Открыть встроенный браузер']")) << text_of(".chat-header");
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell.browser-open .browser-pane')", 15s)) << app.text();
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label='Развернуть браузер на всё окно']"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell.browser-expanded .browser-loading')", 5s)) << app.text();

  const auto focused = [&] {
    auto v = app.js("const e = document.activeElement; return e ? (e.getAttribute('aria-label') || e.textContent.trim()) : ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const auto focus_is = [&](const std::string& text) { return Driver::wait_for([&] { return focused().rfind(text, 0) == 0; }, 5s); };
  app.js("document.querySelector('.titlebar button[aria-haspopup=menu]').focus(); return 1;");
  ASSERT_TRUE(focus_is("Меню")) << focused();
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.titlebar [role=menu]')", 5s)) << text_of(".titlebar");
  EXPECT_TRUE(focus_is("Новая задача")) << focused();
  // Every item with its icon; the ones with a shortcut show it.
  EXPECT_EQ(app.js("return [...document.querySelectorAll('.titlebar [role=menuitem]')].every((b) => !!b.querySelector('svg'))"), true);
  EXPECT_NE(text_of(".titlebar [role=menu]").find("Ctrl+N"), std::string::npos) << text_of(".titlebar [role=menu]");
  // The pane's native view makes way for the menu while it is open.
  EXPECT_TRUE(app.wait_js("!document.querySelector('.browser-loading')", 5s));
  shot("13-menu-by-keys", "Новая задача");
  ASSERT_TRUE(key("Up"));
  EXPECT_TRUE(focus_is("Оставить отзыв")) << focused();
  ASSERT_TRUE(key("Down"));
  EXPECT_TRUE(focus_is("Новая задача")) << focused();
  ASSERT_TRUE(key("Down"));
  EXPECT_TRUE(focus_is("Поиск по задачам")) << focused();
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(app.wait_js("!document.querySelector('.titlebar [role=menu]')", 5s));
  EXPECT_TRUE(focus_is("Меню")) << focused();
  EXPECT_EQ(app.js("return document.querySelector('.titlebar button[aria-haspopup=menu]').getAttribute('aria-expanded')"), "false");
  EXPECT_TRUE(app.wait_js("document.querySelector('.browser-loading')", 5s));
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label='Закрыть браузер']"));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.browser-pane')", 10s));

  // The answer as it reaches the page: its words sampled every few milliseconds from the moment
  // it is there. The first word must be readable within 300 ms, and no word hidden once its own
  // moment (its place times the reveal's step) and its fade are over.
  const std::string answer = "Готово: в таблице двенадцать строк, итог по столбцу «Сумма» равен сорока тысячам рублей.";
  app.backend().push_chat_text(answer, "-1");
  app.js(R"JS(
    const seen = window.__reveal = { samples: [] };
    const find = () => [...document.querySelectorAll('.task-view .answer-view')].find((v) => v.textContent.includes('сорока тысячам'));
    // Each sample also notes how late its own timer fired: a loaded machine delays the page's
    // clock as much, and that much is allowed for.
    let due = 0;
    const sample = () => {
      const now = performance.now();
      const view = find();
      const words = view ? [...view.querySelectorAll('.reveal-word')] : [];
      seen.samples.push({ t: now - seen.at, lag: due ? Math.max(0, now - due) : 0, revealing: words.length > 0, opacity: words.map((w) => Number(getComputedStyle(w).opacity)) });
      due = performance.now() + 10;
      if (now - seen.at < 3000) setTimeout(sample, 10);
    };
    new MutationObserver((_, observer) => {
      if (seen.at === undefined && find()) {
        seen.at = performance.now();
        observer.disconnect();
        sample();
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return 1;
  )JS");
  ASSERT_TRUE(send("Посчитай итог по таблице"));
  ASSERT_TRUE(app.wait_js("window.__reveal.samples.length > 0 && window.__reveal.samples.at(-1).t >= 3000", 60s))
      << app.js("return window.__reveal").dump().substr(0, 2000);
  const auto samples = app.js("return window.__reveal.samples");
  bool revealed = false;
  double first_readable = -1;
  std::vector<std::string> late, unreadable;
  for (const auto& s : samples) {
    const double t = s["t"].get<double>();
    const auto& opacity = s["opacity"];
    if (!s["revealing"].get<bool>()) {
      if (first_readable < 0) first_readable = t;
      continue;
    }
    revealed = true;
    const std::size_t words = opacity.size();
    const double step = std::clamp(1500.0 / static_cast<double>(words), 6.0, 46.0);
    const double lag = s.value("lag", 0.0);
    if (first_readable < 0 && opacity[0].get<double>() >= 0.5) first_readable = t;
    // A sample the page's loop let run only late stands for the moment it was meant for.
    if (t - lag >= 300 && opacity[0].get<double>() < 0.5) unreadable.push_back(std::to_string(static_cast<int>(t)) + " ms (" + std::to_string(static_cast<int>(lag)) + " late): " + opacity[0].dump());
    const double grace = 100 + lag;
    for (std::size_t i = 0; i < words; ++i) {
      // Its moment, its 380-ms fade and a few frames' grace.
      if (t >= static_cast<double>(i) * step + 380 + grace && opacity[i].get<double>() < 0.99) {
        late.push_back(std::to_string(i) + " at " + std::to_string(static_cast<int>(t)) + " ms: " + opacity[i].dump());
      }
    }
  }
  if (!revealed) std::cerr << "note: the answer came too late for a reveal and showed whole\n";
  // Readable within 300 ms of reaching the page: no sample meant for a later moment finds the first
  // word still hidden.
  EXPECT_GE(first_readable, 0) << samples.dump().substr(0, 2000);
  EXPECT_TRUE(unreadable.empty()) << "the first word hidden at " << (unreadable.empty() ? std::string() : unreadable[0]) << "; first readable at " << first_readable << " ms";
  EXPECT_TRUE(late.empty()) << late.size() << " words hidden past their moment, the first: " << (late.empty() ? "" : late[0]);
  shot("14-answer-read", "сорока тысячам");
}

// Closing the main window keeps the program reachable: minimised on a desktop where no tray host
// answers, hidden into the tray where one does.
TEST_F(WorkspaceE2E, ClosingTheWindowWithAndWithoutATrayHost) {
  velora_testing::accept_terms(app);
  VELORA_E2E_REQUIRE_STARTED(app.start());
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell .composer-input')", 40s)) << app.text();
  ASSERT_TRUE(Driver::wait_for([&] { return app.traced("окно задач показано по решению страницы"); }, 20s));
  shot("20-before-close", "");

  ASSERT_EQ(app.ipc("plugin:window|close")["ok"], true);
  ASSERT_TRUE(Driver::wait_for([&] { return app.ipc("plugin:window|is_minimized")["value"] == true; }, 5s))
      << app.ipc("plugin:window|is_minimized").dump();
  EXPECT_EQ(app.ipc("plugin:window|is_visible")["value"], true) << "still in the task bar";
  shot("21-no-tray-minimised", "", false);
  ASSERT_EQ(app.ipc("plugin:window|unminimize")["ok"], true);

#ifdef VELORA_TRAY_HOST
  // A desktop with a tray: the program's icon registers there, and closing hides the window.
  // Each start brings its own session bus: the tray host joins the running program's bus, and the
  // program's icon registers with it as soon as it appears.
  ASSERT_EQ(app.start(), "");
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell .composer-input')", 40s)) << app.text();
  // Until the page's launch decision has shown the main window, a close would be undone by it.
  ASSERT_TRUE(Driver::wait_for([&] { return app.traced("окно задач показано по решению страницы"); }, 20s));
  Child tray({VELORA_TRAY_HOST}, true);
  ASSERT_EQ(tray.line(Driver::scaled(10s)).value_or(""), "ready");
  ASSERT_EQ(tray.line(Driver::scaled(20s)).value_or("").rfind("item ", 0), 0u) << "the tray icon did not register";
  ASSERT_EQ(app.ipc("plugin:window|close")["ok"], true);
  EXPECT_TRUE(Driver::wait_for([&] { return app.ipc("plugin:window|is_visible")["value"] == false; }, 5s));
  EXPECT_EQ(app.ipc("plugin:window|is_minimized")["value"], false);
  shot("22-tray-hidden", "", false);
  tray.stop();
#endif
}

}  // namespace
