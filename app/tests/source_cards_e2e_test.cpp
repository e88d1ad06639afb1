// A Markdown file a Word tool reads is a path of the call in the real program under Xvfb on a Russian
// desktop, in the mode the window starts in («С вопросами»): create_docx with a source in the user's
// documents runs without a card and writes its text; docx_edit with a source in a hidden folder of
// the home asks a card that names that file, and «Не надо» leaves it unread and writes nothing. Screenshots under
// test-artifacts/source_cards/.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velora_testing/app_test.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SourceCardsE2E : public velora_testing::AppTest<> {
 protected:
  SourceCardsE2E()
      : AppTest(AppOptions{.suite = "source_cards", .window_manager = true, .tools = {"import"}, .language = "ru"}) {}

  bool send(const std::string& text) {
    return app.wait_js("!document.querySelector('.composer-input').disabled", 30s) &&
           app.type(".composer-input", text + AppSession::kEnter);
  }
  static std::string button(const std::string& text, const std::string& within) {
    return "//" + within + "//button[normalize-space(.)='" + text + "']";
  }
  // The text of the Word document's body.
  static std::string body_of(const fs::path& docx) {
    auto package = velora_tools::zip::Package::open(docx);
    if (!package) return "(" + package.error() + ")";
    auto xml = package->read("word/document.xml");
    return xml ? *xml : "(" + xml.error() + ")";
  }
  void script(const std::string& tool, const json& args, const std::string& closing, const std::string& id) {
    auto& backend = app.backend();
    backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"docx"})}}, id + "_groups", "-1");
    backend.push_chat_tool_call(tool, args, id, "-2");
    backend.push_chat_text(closing, "-3");
  }
};

TEST_F(SourceCardsE2E, AHiddenSourceAsksACardNamingItAndAnOrdinaryOneIsRead) {
  const fs::path docs = app.home() / "Документы", secret = app.home() / ".secret";
  fs::create_directories(docs);
  fs::create_directories(secret);
  std::ofstream(docs / "план.md") << "# План\n\nтекст из документов 5150\n";
  std::ofstream(secret / "пароли.md") << "# Скрытое\n\nскрытый текст 4242\n";
  const fs::path docx = docs / "план.docx";
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));

  // A source in the user's own documents: no card, and its text is in the new document.
  script("create_docx", {{"path", docx.string()}, {"source", (docs / "план.md").string()}}, "Документ готов.", "call_create");
  ASSERT_TRUE(send("Сделай документ из плана"));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Документ готов.')", 60s)) << app.text();
  EXPECT_EQ(app.js("return !!document.querySelector('.permission-card')"), false);
  ASSERT_TRUE(fs::exists(docx));
  EXPECT_NE(body_of(docx).find("текст из документов 5150"), std::string::npos) << body_of(docx);
  shot("1-created-without-card", "Документ готов.");

  // A source in a hidden folder of the home: the card names the file read beside the document (a
  // copy, so that no question about changing the user's own file comes first).
  const std::string hidden = (secret / "пароли.md").string();
  const fs::path copy = docs / "план-2.docx";
  script("docx_edit",
         {{"path", docx.string()}, {"output", copy.string()},
          {"operations", json::array({{{"op", "append_blocks"}, {"source", hidden}}})}},
         "Не стала дописывать.", "call_edit");
  ASSERT_TRUE(send("Допиши в документ текст из скрытой заметки"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.permission-card')", 60s)) << app.text();
  const std::string card = app.text_content(".permission-card");
  EXPECT_NE(card.find("Сохранить заполненный документ «план-2.docx»"), std::string::npos) << card;
  EXPECT_NE(card.find("Текст возьму из файла «" + hidden + "»."), std::string::npos) << card;
  shot("2-card-names-the-source", "Текст возьму из файла");

  // Refused: the task goes on, and the hidden text never reaches the document.
  ASSERT_TRUE(app.click(button("Не надо", "section[contains(@class,'permission-card')]")));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Не стала дописывать.')", 60s)) << app.text();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(body_of(docx).find("скрытый текст 4242"), std::string::npos) << body_of(docx);
  shot("3-refused", "Не стала дописывать.");
}

// A file written under a name in an old code page is shown in the task by the name the listing
// gives it, escapes and all: never by the part after an escape's backslash.
TEST_F(SourceCardsE2E, AFileNamedInAnOldCodePageIsShownByItsListedName) {
  const fs::path docs = app.home() / "Документы";
  fs::create_directories(docs);
  const std::string listed = "\\xCF\\xEB\\xE0\\xED.txt";  // «План» in Windows-1251, as the listing shows it
  const fs::path written = docs / std::string("\xCF\xEB\xE0\xED.txt");
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  auto& backend = app.backend();
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("write_file", {{"path", (docs / listed).string()}, {"content", "план\n"}}, "call_write", "-2");
  backend.push_chat_text("Файл записан.", "-3");
  ASSERT_TRUE(send("Запиши план в файл"));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Файл записан.')", 60s)) << app.text();
  ASSERT_TRUE(fs::exists(written));
  ASSERT_TRUE(app.wait_js("document.querySelector('.task-view').innerText.includes('" + std::string("\\\\xCF") + "')", 10s))
      << app.text_content(".task-view");
  // No line of the task starts with what follows an escape's backslash.
  EXPECT_EQ(app.js("return document.querySelector('.task-view').innerText.split('\\n').some((l) => /^\\s*xEB/.test(l) || l.includes(' xEB'))"), false)
      << app.text_content(".task-view");
  shot("4-old-code-page-name", "Файл записан.");
}

}  // namespace
