// What the window says of finished tasks, in the real program under Xvfb against the fake backend's
// scripted model, typed into the composer as a user does: a task whose only action (reading a
// contract that is not there) failed, and one whose three file steps failed while the fourth met a
// folder that was already there, are not announced as done, in the bell or in their folded line,
// and that folder is offered as no result; a task whose write went through is «Выполнена» with its
// check. Its check lines, written in Russian, read English once the settings switch the language.
// A command's permission card answered «Не надо» reads as the person's choice, not as an error, in
// its steps, its folded line and the bell, and «Можно один раз» runs it; a created archive's «Что
// изменилось» says it was created and its size. Both themes are shot; the screenshots go to
// test-artifacts/task-outcome/.

#include <gtest/gtest.h>

#include <fstream>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::shell_driver::Driver;
using json = nlohmann::json;
using namespace std::chrono_literals;

class TaskOutcomeE2E : public velora_testing::AppTest<> {
 protected:
  TaskOutcomeE2E() : AppTest(AppOptions{.suite = "task-outcome", .language = "ru"}) {}

  std::filesystem::path docs() const { return app.home() / "Документы"; }

  std::string active_chat() const {
    auto v = js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool send(const std::string& text) const {
    return app.wait_js("!document.querySelector('.composer-input').disabled", 30s) && app.type(".composer-input", text + AppSession::kEnter);
  }
  bool new_chat() const {
    const auto before = active_chat();
    return app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task") &&
           Driver::wait_for([&] { return active_chat() != before && !active_chat().empty(); }, 10s);
  }
  // The task's answer is in and the task is over (its rating question stands under it).
  bool finished(const std::string& answer) const {
    return app.wait_js("document.querySelector('.task-view') && document.querySelector('.task-view').innerText.includes(" + json(answer).dump() +
                           ") && !document.querySelector('.task-stop') && !!document.querySelector('.rating-bar')",
                       60s);
  }
  // One model reply per step: the tool groups (the file tools unless told), then each call in turn,
  // then the answer.
  void script(const std::vector<std::pair<std::string, json>>& calls, const std::string& answer,
              const json& groups = json::array({"files"})) const {
    auto& backend = app.backend();
    backend.push_chat_tool_call("enable_tools", {{"categories", groups}}, "call_groups", "-1");
    int n = 2;
    for (const auto& [name, args] : calls) {
      backend.push_chat_tool_call(name, args, "call_" + std::to_string(n), "-" + std::to_string(n));
      ++n;
    }
    backend.push_chat_text(answer, "-" + std::to_string(n));
  }
  // The bell's items as the popover shows them: {title, meta, kind}.
  json bell() const {
    click(".bell-button");
    EXPECT_TRUE(wait_js("document.querySelector('.bell-popover')")) << text_of(".titlebar");
    auto items = js("return [...document.querySelectorAll('.bell-popover .notification')].map((n) => ({"
                    " title: n.querySelector('.notification-title') ? n.querySelector('.notification-title').textContent : '',"
                    " meta: n.querySelector('.notification-meta') ? n.querySelector('.notification-meta').textContent : '',"
                    " failed: n.classList.contains('task_failed'), done: n.classList.contains('task_completed'),"
                    " icon: n.querySelector('svg') ? n.querySelector('svg').getAttribute('class') : '' }))");
    return items;
  }
  void close_bell() const {
    js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
    EXPECT_TRUE(wait_js("!document.querySelector('.bell-popover')"));
  }
  // The item of the bell whose chat has this title.
  static json item(const json& items, const std::string& title) {
    for (const auto& i : items)
      if (i["title"].get<std::string>().find(title) != std::string::npos) return i;
    return nullptr;
  }
  // The settings' general section, as a user opens it from the title-bar menu.
  void open_settings() const {
    click(".titlebar-menu .titlebar-button");
    ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
    auto done = js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => ['Настройки', 'Settings'].includes(e.textContent.trim()));"
                   " if (!b) return false; b.click(); return true;");
    ASSERT_EQ(done, true);
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general]')"));
  }
  void choose(const std::string& select, const std::string& value) const {
    ASSERT_TRUE(wait_js("document.querySelector(" + json(select).dump() + ")")) << select;
    js("const s = document.querySelector(" + json(select).dump() + "); s.value = " + json(value).dump() +
       "; s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  }
  void close_settings() const {
    click(".settings-close");
    ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));
  }
  // Настройки → Язык → English, and the dark theme.
  void english_and_dark() const {
    open_settings();
    choose(".settings-window select[name=language]", "en");
    ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
    choose(".settings-window select[aria-label='Theme']", "dark");
    ASSERT_TRUE(wait_js("document.documentElement.dataset.theme === 'dark'"));
    close_settings();
  }
  // Opens the chat whose row has this title.
  bool open_chat(const std::string& title) const {
    return app.click("//button[contains(@class,'task-select')][.//span[contains(., " + json(title).dump() + ")]]");
  }
};

TEST_F(TaskOutcomeE2E, FailedTasksAreNotCalledDoneAndAWrittenFileIs) {
  VELORA_E2E_REQUIRE_STARTED(start_with_code("outcome@velora.test"));
  // The size a person's window was tried at.
  ASSERT_TRUE(app.resize_window(1280, 820));
  std::filesystem::create_directories(docs() / "Отчёты");
  std::ofstream(docs() / "план закупок.txt") << "мука, сахар\n";
  // Full access, from the composer's menu: the file steps run without a card each.
  ASSERT_TRUE(app.click(".access-button"));
  ASSERT_TRUE(wait_js("document.querySelector('.access-menu')"));
  ASSERT_TRUE(app.click("//div[contains(@class,'access-menu')]//button[.//span[normalize-space(.)='Полный доступ']]"));
  ASSERT_TRUE(wait_js("localStorage.getItem('velora-permission-mode') === 'full'"));

  // 1: its only action, reading the contract, fails.
  script({{"read_file", {{"path", (docs() / "договор.docx").string()}}}}, "Договора в Документах нет — пришлите его, пожалуйста.");
  ASSERT_TRUE(send("Прочитай договор из Документов"));
  ASSERT_TRUE(finished("Договора в Документах нет")) << text_of(".chat-column");
  const auto read_head = text_of(".task-view .headline");
  EXPECT_EQ(read_head.rfind("Не выполнена · ", 0), 0u) << read_head;
  EXPECT_NE(read_head.find("1 с ошибкой"), std::string::npos) << read_head;
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-check')"), false);
  shot("1-read-failed-ru");

  // 2: three file steps fail; the fourth meets «Отчёты», which was there before.
  ASSERT_TRUE(new_chat());
  script({{"write_file", {{"path", (docs() / "план закупок.txt" / "итог.txt").string()}, {"content", "итог"}}},
          {"create_directory", {{"path", (docs() / "план закупок.txt" / "sub").string()}}},
          {"move_file", {{"from", (docs() / "отчёт.txt").string()}, {"to", (docs() / "Отчёты" / "отчёт.txt").string()}}},
          {"create_directory", {{"path", (docs() / "Отчёты").string()}}}},
         "Итог записать не удалось: путь проходит через файл «план закупок.txt».");
  ASSERT_TRUE(send("Разложи отчёт и запиши итог в Документы"));
  ASSERT_TRUE(finished("Итог записать не удалось")) << text_of(".chat-column");
  const auto steps_head = text_of(".task-view .headline");
  EXPECT_EQ(steps_head, "Не выполнена · 5 действий · 3 с ошибкой") << steps_head;
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-check')"), false);
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-alert')"), true);
  // The folder that was there is offered as no result of the task.
  EXPECT_EQ(js("return document.querySelectorAll('.task-view .result-files .artifact-card').length"), 0) << text_of(".task-view");
  EXPECT_TRUE(std::filesystem::is_directory(docs() / "Отчёты"));
  shot("2-steps-failed-ru");

  // 3: the write goes through.
  ASSERT_TRUE(new_chat());
  script({{"write_file", {{"path", (docs() / "новый.txt").string()}, {"content", "новое"}}}}, "Записала «новый.txt» в Документы.");
  ASSERT_TRUE(send("Запиши новый файл в Документы"));
  ASSERT_TRUE(finished("Записала «новый.txt» в Документы.")) << text_of(".chat-column");
  EXPECT_EQ(text_of(".task-view .headline"), "Выполнена · 2 действия");
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-check')"), true);
  EXPECT_NE(text_of(".task-view .result-files").find("новый.txt"), std::string::npos) << text_of(".task-view");
  EXPECT_TRUE(std::filesystem::exists(docs() / "новый.txt"));

  // The bell: the two failures under the failed mark and not «Выполнена»; the write done.
  {
    auto items = bell();
    shot("3-bell-ru");
    const auto read = item(items, "Прочитай договор"), steps = item(items, "Разложи отчёт"), wrote = item(items, "Запиши новый файл");
    ASSERT_FALSE(read.is_null() || steps.is_null() || wrote.is_null()) << items.dump();
    for (const auto& failed : {read, steps}) {
      EXPECT_EQ(failed["meta"].get<std::string>().rfind("Не выполнена · ", 0), 0u) << failed.dump();
      EXPECT_TRUE(failed["failed"].get<bool>()) << failed.dump();
    }
    EXPECT_EQ(wrote["meta"].get<std::string>().rfind("Выполнена · ", 0), 0u) << wrote.dump();
    EXPECT_TRUE(wrote["done"].get<bool>()) << wrote.dump();
    close_bell();
  }

  // The written task's check lines, as the task wrote them in Russian.
  ASSERT_TRUE(app.click(".task-view .disclosure-toggle"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('.task-checks li').length === 2")) << text_of(".task-view");
  EXPECT_EQ(js("return [...document.querySelectorAll('.task-checks li')].map((l) => l.textContent.trim()).join('|')"),
            "Исходные файлы не изменены|Создано файлов: 1 (новый.txt)");
  shot("4-checks-ru");

  // Настройки → Язык → English; the dark theme too.
  ASSERT_NO_FATAL_FAILURE(english_and_dark());
  ASSERT_TRUE(wait_js("document.querySelectorAll('.task-checks li').length === 2")) << text_of(".task-view");
  EXPECT_EQ(js("return [...document.querySelectorAll('.task-checks li')].map((l) => l.textContent.trim()).join('|')"),
            "Source files were not changed|Files created: 1 (новый.txt)");
  EXPECT_EQ(text_of(".task-view .headline"), "Completed · 2 actions");
  shot("5-checks-en-dark");
  {
    auto items = bell();
    shot("6-bell-en-dark");
    const auto read = item(items, "Прочитай договор"), steps = item(items, "Разложи отчёт"), wrote = item(items, "Запиши новый файл");
    ASSERT_FALSE(read.is_null() || steps.is_null() || wrote.is_null()) << items.dump();
    // The word their folded lines have.
    EXPECT_EQ(read["meta"].get<std::string>().rfind("Not done · ", 0), 0u) << read.dump();
    EXPECT_EQ(steps["meta"].get<std::string>().rfind("Not done · ", 0), 0u) << steps.dump();
    EXPECT_EQ(wrote["meta"].get<std::string>().rfind("Completed · ", 0), 0u) << wrote.dump();
    close_bell();
  }
  // The failed one in English and dark: its folded line says so, and no green check is drawn.
  ASSERT_TRUE(open_chat("Разложи отчёт"));
  ASSERT_TRUE(wait_js("document.querySelector('.task-view .headline') && document.querySelector('.task-view .headline').textContent.startsWith('Not done · ')"))
      << text_of(".task-view .headline");
  EXPECT_EQ(text_of(".task-view .headline"), "Not done · 5 actions · 3 failed");
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-check')"), false);
  shot("7-steps-failed-en-dark");
}

// The declined card in the real program: the command's card answered «Не надо» runs nothing and
// reads as that choice (no cross, no check, no error count, not «Не выполнена» in the bell), in
// Russian and in English; the same card answered «Можно один раз» runs the command and the task is
// «Выполнена» with its check. With computer access not given, a file task still writes into
// Документы without a card, and its archive's «Что изменилось» speaks of no previous version.
TEST_F(TaskOutcomeE2E, ADeclinedCommandIsThePersonsChoiceAndAnAllowedOneRuns) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(app.resize_window(1280, 820));
  ASSERT_TRUE(wait_js("!!document.querySelector('.composer-input:not([disabled])')", 30s)) << app.text();
  std::filesystem::create_directories(docs());
  std::ofstream(docs() / "план.txt") << "мука, сахар\n";
  const auto ran = docs() / "ran.txt";
  const json command = {{"command", "echo да > '" + ran.string() + "'"}};
  const auto card = [&] { return wait_js("document.querySelector('.permission-card')", 60s); };
  const auto answer_card = [&](const std::string& label) {
    return app.click("//section[contains(@class,'permission-card')]//button[normalize-space(.)=" + json(label).dump() + "]");
  };
  // The steps opened as a person opens them: the task's line, then every step.
  const auto open_steps = [&] {
    click(".task-view .disclosure-toggle");
    ASSERT_TRUE(wait_js("document.querySelectorAll('.task-view .step-group').length >= 3")) << text_of(".task-view");
    js("document.querySelectorAll('.task-view .step-group-head').forEach((h) => h.click()); return 1;");
  };
  // What a refused task's steps draw: the groups' marks, the error marks, and the refused call's line.
  const auto steps = [&] {
    return js("const v = document.querySelector('.task-view'); const note = v.querySelector('.step-item.declined .step-note');"
              " return {text: v.innerText, failed: v.querySelectorAll('.step-group.status-failed, .step-item.failed, .icon-cross').length,"
              " declined: v.querySelectorAll('.step-group.status-declined').length, done: v.querySelectorAll('.step-group.status-ok').length,"
              " check: !!v.querySelector('.disclosure-toggle .icon-check'),"
              " neutral: !!v.querySelector('.disclosure-toggle .icon-stopMark'), note: note ? note.textContent : null,"
              " noteFont: note ? getComputedStyle(note).fontFamily : null,"
              " marks: [...v.querySelectorAll('.step-group.status-declined .step-group-head .icon')].map((i) => getComputedStyle(i).color)}");
  };
  // The card's own palette: green for done, red for failed; a refused step wears neither.
  const auto check_refused = [&](const json& s, const std::string& allow_line, const std::string& not_run) {
    EXPECT_NE(s["text"].get<std::string>().find(allow_line), std::string::npos) << s.dump();
    EXPECT_EQ(s["failed"], 0) << s.dump();
    // The card's question, its refusal, the refused call and the closing step: none is a step done.
    EXPECT_EQ(s["declined"], 4) << s.dump();
    EXPECT_EQ(s["done"], 0) << s.dump();
    EXPECT_EQ(s["check"], false) << s.dump();
    EXPECT_EQ(s["neutral"], true) << s.dump();
    EXPECT_EQ(s["note"], not_run) << s.dump();
    EXPECT_EQ(s["noteFont"].get<std::string>().find("mono"), std::string::npos) << s.dump();
    for (const auto& c : s["marks"]) EXPECT_NE(c, "rgb(47, 158, 99)") << s.dump();
  };

  // 1: «Не надо».
  script({{"run_command", command}}, "Хорошо, команду не запускаю.", json::array({"shell"}));
  ASSERT_TRUE(send("Запиши «да» в ran.txt в Документах командой echo"));
  ASSERT_TRUE(card()) << text_of(".chat-column");
  shot("8-card-ru");
  ASSERT_TRUE(answer_card("Не надо"));
  ASSERT_TRUE(finished("Хорошо, команду не запускаю.")) << text_of(".chat-column");
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ(text_of(".task-view .headline"), "Не сделана: вы не разрешили · 2 действия");
  open_steps();
  check_refused(steps(), "Вы не разрешили: Выполнить команду в терминале", "Не выполнялось: вы не разрешили");
  EXPECT_EQ(text_of(".task-view").find("Шаг не выполнен"), std::string::npos);
  shot("9-declined-ru");

  // 2: the same card, «Можно один раз»: the command runs and the task is done.
  ASSERT_TRUE(new_chat());
  script({{"run_command", command}}, "Записала «да» в ran.txt.", json::array({"shell"}));
  ASSERT_TRUE(send("Запиши «да» в ran.txt ещё раз командой echo"));
  ASSERT_TRUE(card()) << text_of(".chat-column");
  ASSERT_TRUE(answer_card("Можно один раз"));
  ASSERT_TRUE(finished("Записала «да» в ran.txt.")) << text_of(".chat-column");
  EXPECT_TRUE(std::filesystem::exists(ran));
  EXPECT_EQ(text_of(".task-view .headline"), "Выполнена · 2 действия");
  EXPECT_EQ(js("return !!document.querySelector('.disclosure-toggle .icon-check')"), true);
  EXPECT_EQ(js("return document.querySelectorAll('.task-view .step-group.status-declined, .task-view .step-group.status-failed').length"), 0);

  // 3: computer access not given, a file task writes into Документы without a card; the archive it
  // made is a created file, with no previous version to speak of.
  ASSERT_EQ(js("return localStorage.getItem('velora-computer-consent')"), nullptr);
  ASSERT_TRUE(new_chat());
  script({{"create_archive", {{"paths", json::array({(docs() / "план.txt").string()})}, {"destination", (docs() / "план.zip").string()}}}},
         "Упаковала план в «план.zip».");
  ASSERT_TRUE(send("Упакуй план в архив в Документах"));
  ASSERT_TRUE(finished("Упаковала план в «план.zip».")) << text_of(".chat-column");
  EXPECT_EQ(js("return !!document.querySelector('.permission-card')"), false);
  ASSERT_TRUE(std::filesystem::exists(docs() / "план.zip"));
  ASSERT_TRUE(app.click("//div[contains(@class,'task-view')]//button[normalize-space(.)='Что изменилось']")) << text_of(".task-view");
  ASSERT_TRUE(wait_js("document.querySelector('.preview-dialog .preview-note') && !document.querySelector('.preview-dialog').innerText.includes('Сравниваю')"))
      << text_of(".preview-dialog");
  const auto size = std::to_string(std::filesystem::file_size(docs() / "план.zip"));
  EXPECT_EQ(text_of(".preview-dialog .preview-note"), "Файл создан, прежней версии не было. Размер: " + size + " Б.");
  shot("10-created-archive-ru");
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
  ASSERT_TRUE(wait_js("!document.querySelector('.preview-dialog')"));

  // The bell: the refused one is neither failed nor done, in its folded line's word.
  {
    auto items = bell();
    shot("11-bell-declined-ru");
    const auto refused = item(items, "Запиши «да» в ran.txt в"), allowed = item(items, "ещё раз");
    ASSERT_FALSE(refused.is_null() || allowed.is_null()) << items.dump();
    EXPECT_EQ(refused["meta"].get<std::string>().rfind("Не сделана: вы не разрешили · ", 0), 0u) << refused.dump();
    EXPECT_EQ(refused["failed"], false) << refused.dump();
    EXPECT_EQ(refused["icon"], "icon icon-stopMark") << refused.dump();
    EXPECT_EQ(allowed["meta"].get<std::string>().rfind("Выполнена · ", 0), 0u) << allowed.dump();
    EXPECT_EQ(allowed["done"], true) << allowed.dump();
    close_bell();
  }

  // English and dark: a card refused in English, and the Russian one's line in English words.
  ASSERT_NO_FATAL_FAILURE(english_and_dark());
  ASSERT_TRUE(new_chat());
  script({{"run_command", command}}, "All right, I won't run it.", json::array({"shell"}));
  ASSERT_TRUE(send("Write yes into ran.txt with echo"));
  ASSERT_TRUE(card()) << text_of(".chat-column");
  ASSERT_TRUE(app.click("//section[contains(@class,'permission-card')]//button[starts-with(normalize-space(.),'Don')]"));
  ASSERT_TRUE(finished("All right, I won't run it.")) << text_of(".chat-column");
  EXPECT_EQ(text_of(".task-view .headline"), "Not done: you didn't allow it · 2 actions");
  open_steps();
  check_refused(steps(), "You didn't allow: Run a command in the terminal", "Not run: you didn't allow it");
  EXPECT_EQ(text_of(".task-view").find("Step not done"), std::string::npos);
  shot("12-declined-en-dark");
  {
    auto items = bell();
    shot("13-bell-declined-en-dark");
    for (const auto& refused : {item(items, "Write yes"), item(items, "Запиши «да» в ran.txt в")}) {
      ASSERT_FALSE(refused.is_null()) << items.dump();
      EXPECT_EQ(refused["meta"].get<std::string>().rfind("Not done: you didn't allow it · ", 0), 0u) << refused.dump();
      EXPECT_EQ(refused["meta"].get<std::string>().find("Failed"), std::string::npos) << refused.dump();
    }
    close_bell();
  }
  // The archive's «What changed» in English and dark.
  ASSERT_TRUE(open_chat("Упакуй план"));
  ASSERT_TRUE(app.click("//div[contains(@class,'task-view')]//button[normalize-space(.)='What changed']")) << text_of(".task-view");
  ASSERT_TRUE(wait_js("document.querySelector('.preview-dialog .preview-note') && !document.querySelector('.preview-dialog').innerText.includes('Comparing')"))
      << text_of(".preview-dialog");
  EXPECT_EQ(text_of(".preview-dialog .preview-note"), "The file was created; there was no previous version. Size: " + size + " B.");
  shot("14-created-archive-en-dark");
}

}  // namespace
