// The Word tools through the dispatcher: their rows, and the workspace guard over every path they
// read, the Markdown sources included.

#include "velora_tools/dispatch.hpp"
#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_tools::dispatch::precheck;
using velora_tools::dispatch::ToolRequest;

class DocxDispatchTest : public WordTest {};

TEST_F(DocxDispatchTest, GuardConfinesMarkdownSources) {
  const std::string outside = (home.path() / "secret.md").string();
  const std::string inside_doc = at("a.docx").string();
  struct Case {
    std::string name;
    json args;
  };
  for (const auto& c : std::vector<Case>{
           {"create_docx", {{"path", inside_doc}, {"source", outside}}},
           {"docx_edit", {{"path", inside_doc}, {"operations", json::array({{{"op", "append_blocks"}, {"source", outside}}})}}},
           {"docx_compare", {{"from", inside_doc}, {"to", outside}}},
           {"read_docx", {{"path", outside}}}}) {
    ToolRequest request;
    request.name = c.name;
    request.args = c.args;
    request.workspace_guard = work().string();
    auto refused = precheck(request, nullptr);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_NE(refused->error->find("secret.md"), std::string::npos) << *refused->error;
  }
  ToolRequest fine;
  fine.name = "create_docx";
  fine.args = {{"path", inside_doc}, {"source", at("doc.md").string()}};
  fine.workspace_guard = work().string();
  EXPECT_FALSE(precheck(fine, nullptr));
}

TEST_F(DocxDispatchTest, RowsAnswerWithArtifacts) {
  const std::string path = at("d.docx").string();
  auto created = velora_tools::dispatch::dispatch("create_docx", {{"path", path}, {"paragraphs", json::array({"x"})}}, nullptr);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->dump(), R"({"ok":true,"data":{"path":")" + path + R"("},"artifacts":[{"name":"d.docx","path":")" +
                                    path + R"(","kind":"docx"}]})");
  auto edited = velora_tools::dispatch::dispatch(
      "docx_edit", {{"path", path}, {"operations", json::array({{{"op", "replace"}, {"find", "x"}, {"replace", "y"}}})}}, nullptr);
  ASSERT_TRUE(edited && *edited);
  const json answer = json::parse((*edited)->dump());
  EXPECT_EQ(answer["data"]["replacements_made"], 1);
  EXPECT_TRUE(answer["data"].contains("backup_id"));
  EXPECT_EQ(answer["artifacts"][0]["kind"], "docx");
  // An edit that changes nothing says so, and names no file it did not write.
  auto idle = velora_tools::dispatch::dispatch(
      "docx_edit", {{"path", path}, {"operations", json::array({{{"op", "replace"}, {"find", "Нет"}, {"replace", "y"}}})}}, nullptr);
  ASSERT_TRUE(idle && *idle);
  const json idle_answer = json::parse((*idle)->dump());
  EXPECT_EQ(idle_answer["data"]["written"], false);
  EXPECT_FALSE(idle_answer["data"].contains("backup_id"));
  EXPECT_EQ(idle_answer["data"]["not_found"], json::array({"Нет"}));
  EXPECT_FALSE(idle_answer.contains("artifacts") && !idle_answer["artifacts"].empty()) << idle_answer.dump();
  for (const char* name : {"read_docx", "docx_compare"})
    EXPECT_TRUE(velora_tools::dispatch::dispatch(name, {{"path", path}, {"from", path}, {"to", path}}, nullptr)) << name;
}

}  // namespace
