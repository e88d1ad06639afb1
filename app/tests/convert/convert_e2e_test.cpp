// convert_file as a user reaches it: the real program under Xvfb, its main page calling
// execute_tool, a clip in the temporary HOME converted and answered with its artifact.

#include <gtest/gtest.h>

#include <filesystem>

#include "velora_testing/app_test.hpp"
#include "velora_tools/child_process.hpp"

using namespace velora_testing::shell_driver;
namespace fs = std::filesystem;
namespace cp = velora_tools::child_process;

TEST(ConvertE2E, MainPageConvertsAClip) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "convert", .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start({}, false));
  ASSERT_TRUE(app.driver().wait_page(30s)) << app.driver().webdriver("GET", "/url").dump();

  const fs::path clip = app.home() / "Видео" / "отпуск.mp4";
  fs::create_directories(clip.parent_path());
  auto made = cp::run(cp::Command{.program = "ffmpeg",
                                  .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1",
                                           "-c:v", "libx264", "-preset", "ultrafast", clip.string()}},
                      cp::Watch{.limit = 120s});
  ASSERT_TRUE(made && made->code() == 0);

  json request = {{"name", "convert_file"},
                  {"args", {{"path", clip.string()}, {"format", "gif"}}},
                  {"call_id", "e2e-convert"},
                  {"task_id", "e2e"}};
  // A conversion through ffmpeg on a loaded machine takes longer than a quick command.
  json answer = app.ipc("execute_tool", {{"request", request}}, 60s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json& value = answer["value"];
  ASSERT_EQ(value["ok"], true) << answer.dump();
  const fs::path gif = clip.parent_path() / "отпуск.gif";
  EXPECT_EQ(value["data"]["paths"], json::array({gif.string()}));
  EXPECT_EQ(value["artifacts"], json::array({{{"name", "отпуск.gif"}, {"path", gif.string()}, {"kind", "image"}}}));
  EXPECT_TRUE(fs::is_regular_file(gif));
}

// A task as a person gives it on a Russian desktop: typed into the chat, the model (scripted) asks
// for convert_document, the page lets the call through on Linux, LibreOffice makes the PDF next to
// the Word file, and the chat shows the finished task.
TEST(ConvertE2E, ATaskTurnsAWordFileIntoPdfThroughTheAgent) {
  velora_testing::AppSession app(
      velora_testing::AppOptions{.suite = "convert", .window_manager = true, .tools = {"import"}, .language = "ru"});
  VELORA_E2E_REQUIRE_STARTED(velora_testing::start_with_code(app, "office@velora.test"));

  const fs::path docx = app.home() / "Документы" / "Отчёт за квартал.docx";
  fs::create_directories(docx.parent_path());
  json made = app.ipc("execute_tool", {{"request",
                                        {{"name", "create_docx"},
                                         {"args", {{"path", docx.string()}, {"title", "Отчёт за квартал"},
                                                   {"paragraphs", {"Выручка выросла на двенадцать процентов."}}}},
                                         {"call_id", "e2e-docx"},
                                         {"task_id", "e2e"}}}});
  ASSERT_EQ(made["value"]["ok"], true) << made.dump().substr(0, 2000);

  app.backend().push_chat_tool_call("enable_tools", {{"categories", json::array({"convert"})}}, "call_groups", "-1");
  app.backend().push_chat_tool_call("convert_document", {{"path", docx.string()}, {"format", "pdf"}}, "call_pdf", "-2");
  app.backend().push_chat_text("Готово: PDF лежит рядом с документом — «Отчёт за квартал.pdf».", "-3");
  ASSERT_TRUE(app.type(".composer-input", "Сделай PDF из " + docx.string() + velora_testing::AppSession::kEnter));
  // LibreOffice on a loaded machine takes its time.
  const fs::path pdf = docx.parent_path() / "Отчёт за квартал.pdf";
  ASSERT_TRUE(Driver::wait_for([&] { return app.text().find("PDF лежит рядом с документом") != std::string::npos; }, 240s))
      << app.text();
  ASSERT_TRUE(fs::is_regular_file(pdf)) << app.text();
  auto text = cp::run(cp::Command{.program = "pdftotext", .args = {pdf.string(), "-"}}, cp::Watch{.limit = 60s});
  ASSERT_TRUE(text && text->code() == 0);
  EXPECT_NE(text->out.find("Выручка выросла"), std::string::npos) << text->out;
  EXPECT_EQ(app.text().find("отключён администратором"), std::string::npos) << app.text();
  app.settle();
  EXPECT_FALSE(app.screen_shot("docx-to-pdf-task").empty());
}
