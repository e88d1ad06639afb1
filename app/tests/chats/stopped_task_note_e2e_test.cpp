// A task stopped after it changed a file: its note tells the person which button puts the change
// back, and the review card under it has that very button. In Russian and in English.

#include <gtest/gtest.h>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using json = nlohmann::json;
using namespace std::chrono_literals;

class StoppedTaskNoteE2E : public velora_testing::AppTest<> {
 protected:
  StoppedTaskNoteE2E()
      : AppTest(AppOptions{.suite = "stopped-task-note", .window_manager = true, .tools = {"xdotool"}, .language = "ru"}) {}

  // The window at the usual size and at a small one, shot at each.
  void shots_at_sizes(const std::string& name) const {
    for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1024, 700}}) {
      ASSERT_TRUE(app.resize_window(width, height)) << width << "×" << height;
      shot(name + "-" + std::to_string(width));
    }
  }

  // The button the note names, between its quotes, and the review card's button of that name.
  void expect_named_button(const char* open_quote, const char* close_quote) const {
    const auto answer = js("return [...document.querySelectorAll('.task-view')].pop().querySelector('.answer-body').textContent").get<std::string>();
    const auto from = answer.rfind(open_quote);
    ASSERT_NE(from, std::string::npos) << answer;
    const auto start = from + std::string(open_quote).size();
    const auto name = answer.substr(start, answer.find(close_quote, start) - start);
    // The review card comes once the changes are read back.
    EXPECT_TRUE(wait_js("[...[...document.querySelectorAll('.task-view')].pop().querySelectorAll('button')].filter((b) => b.textContent.trim() === " +
                        json(name).dump() + ").length === 1", 20s))
        << name << " / " << text_of(".task-view");
  }
};

TEST_F(StoppedTaskNoteE2E, TheNoteNamesTheButtonTheCardHas) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  ASSERT_TRUE(wait_js("typeof (window.__VELORA_E2E__ || {}).submit === 'function'"));
  auto& backend = app.backend();
  // A file written in the starter folder (no question asked), then a command that asks first: with
  // its card up, the person stops the task. The note is written in the language of the moment.
  const auto stop_after_write = [&](const std::string& file, const std::string& request) {
    const auto target = app.home() / "velora" / file;
    backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files", "shell"})}}, "call_groups", "-1");
    backend.push_chat_tool_call("write_file", {{"path", target.string()}, {"content", "первый пункт\n"}}, "call_write", "-2");
    backend.push_chat_tool_call("run_command", {{"command", "sort " + file}}, "call_sort", "-3");
    ASSERT_TRUE(wait_js("!document.querySelector('.composer-input').disabled", 20s)) << app.text();
    js("window.__VELORA_E2E__.submit(" + json({{"text", request + " " + target.string()}, {"signedIn", true}}).dump() + "); return 1;");
    ASSERT_TRUE(wait_js("document.querySelector('.permission-card')", 40s)) << app.text();
    ASSERT_TRUE(std::filesystem::exists(target));
    // The list scrolls smoothly to the card as it comes, carrying the button along: a click taken
    // on the way is lost, and a second press of «Остановить» changes nothing.
    ASSERT_TRUE(app.press_until(".disclosure-row .task-stop", "!document.querySelector('.permission-card')", 30s)) << app.text();
    ASSERT_TRUE(wait_js("[...document.querySelectorAll('.task-view')].pop().matches('.status-stopped') && "
                        "[...document.querySelectorAll('.task-view')].pop().querySelector('.answer-body')", 30s))
        << app.text();
  };
  stop_after_write("план.txt", "Составь план в");
  expect_named_button("«", "»");
  shots_at_sizes("1-stopped-ru");

  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  ASSERT_TRUE(app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task"));
  ASSERT_TRUE(wait_js("!document.querySelector('.task-view')", 10s));
  stop_after_write("plan.txt", "Write a plan to");
  expect_named_button("“", "”");
  shots_at_sizes("2-stopped-en");
}

}  // namespace
