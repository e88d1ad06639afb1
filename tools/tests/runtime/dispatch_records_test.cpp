#include <gtest/gtest.h>

#include "velora_tools/dispatch.hpp"

using namespace velora_tools::dispatch;
using nlohmann::json;

namespace {

struct ReaderCase {
  const char* text;
  const char* error;  // nullptr: accepted
};

TEST(ToolRequestReader, AcceptsAndRefusesTheDocumentedForms) {
  const ReaderCase cases[] = {
      {R"({"name":"read_file"})", nullptr},
      {R"({"name":"read_file","call_id":null,"task_id":null,"workspace_guard":null,"browser_session_id":null})",
       nullptr},
      {R"({"name":"x","extra":5})", nullptr},
      {R"(["read_file"])", nullptr},
      {R"(["read_file",{"a":1},"c","t","/w","b"])", nullptr},
      {R"({"name":"x","call_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"x","task_id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"args":{}})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct ToolRequest with 6 elements"},
      {R"(["a",null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"("read_file")", "invalid type: string \"read_file\", expected struct ToolRequest"},
      {R"(42)", "invalid type: integer `42`, expected struct ToolRequest"},
      {R"(null)", "invalid type: null, expected struct ToolRequest"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","call_id":"1","call_id":"2"})", "duplicate field `call_id`"},
      {R"({"name":"a","extra":1,"extra":2})", nullptr},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = ToolRequest::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    }
  }
}

TEST(ToolRequestReader, FillsFieldsAndDefaults) {
  auto plain = ToolRequest::parse(R"({"name":"read_file"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "read_file");
  EXPECT_TRUE(plain->args.is_null());
  EXPECT_FALSE(plain->call_id || plain->task_id || plain->workspace_guard || plain->browser_session_id);

  auto with_null = ToolRequest::parse(R"({"name":"read_file","call_id":null})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->call_id);

  auto positional = ToolRequest::parse(R"(["calc",[1,2],"c1",null,"/tmp"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->args, json::parse("[1,2]"));
  EXPECT_EQ(positional->call_id, "c1");
  EXPECT_FALSE(positional->task_id);
  EXPECT_EQ(positional->workspace_guard, "/tmp");
  EXPECT_FALSE(positional->browser_session_id);

  // Malformed JSON gives the parser's text, never an exception.
  auto broken = ToolRequest::parse(R"({"name":)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos);
}

TEST(ToolResponse, SerialisesMembersInOrderAndOnlyWhenPresent) {
  EXPECT_EQ(ToolResponse::failure("плохо").dump(), R"({"ok":false,"error":"плохо"})");
  EXPECT_EQ(ToolResponse::success(json{{"b", 1}, {"a", 2}}).dump(), R"({"ok":true,"data":{"a":2,"b":1}})");
  EXPECT_EQ(ToolResponse::success(nullptr).dump(), R"({"ok":true,"data":null})");
  auto with_artifact = ToolResponse::artifact(json{{"path", "/tmp/r.xlsx"}}, artifact("/tmp/r.xlsx", "xlsx"));
  EXPECT_EQ(with_artifact.dump(),
            R"({"ok":true,"data":{"path":"/tmp/r.xlsx"},"artifacts":[{"name":"r.xlsx","path":"/tmp/r.xlsx","kind":"xlsx"}]})");
  // Invalid UTF-8 in a file name is replaced, not thrown on.
  EXPECT_NO_THROW(ToolResponse::success(json{{"path", std::string("/tmp/\xff.txt")}}).dump());
}

// Data carried as its text is the same answer, member for member, as the same data carried as a value.
TEST(ToolResponse, DataCarriedAsTextIsTheSameAnswer) {
  for (const char* text : {R"({"a":[1,"я\n\"</script>"],"b":{"c":null}})", "[]", "null", "\"\xe2\x80\xa8\""}) {
    auto dumped = velora_tools::json_text::Dumped::adopt(text);
    ASSERT_TRUE(dumped) << text;
    ToolResponse as_text = ToolResponse::success_text(*dumped);
    ToolResponse as_value = ToolResponse::success(json::parse(text));
    EXPECT_EQ(as_text.dump(), as_value.dump());
    EXPECT_EQ(as_text.to_json().dump(), as_value.to_json().dump());
    as_text.error = as_value.error = "ошибка";
    as_text.artifacts = as_value.artifacts = {artifact("/tmp/a.png", "image")};
    EXPECT_EQ(as_text.dump(), as_value.dump());
  }
}

TEST(Artifact, NameIsTheLastComponentOrTheWholePath) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {{"/tmp/report.xlsx", "report.xlsx"}, {"/", "/"},     {"/tmp/dir/", "dir"},
               {"/a/..", "/a/.."},                  {"", ""},       {"report.pdf", "report.pdf"},
               {"/tmp/папка", "папка"}};
  for (const auto& c : cases) {
    auto a = artifact(c.path, "folder");
    EXPECT_EQ(a["name"], c.name) << c.path;
    EXPECT_EQ(a["path"], c.path);
    EXPECT_EQ(a.begin().key(), "name");
  }
}

TEST(FileChangeData, BackupIdOnlyWhenGivenAndMergeRules) {
  EXPECT_EQ(file_change_data("/a", std::nullopt), json({{"path", "/a"}}));
  EXPECT_EQ(file_change_data("/a", "id1"), json({{"path", "/a"}, {"backup_id", "id1"}}));
  json base = {{"path", "a"}};
  EXPECT_EQ(merged(base, json{{"path", "b"}, {"rows", 3}}), json({{"path", "b"}, {"rows", 3}}));
  EXPECT_EQ(merged(base, json::array({1, 2})), base);
  EXPECT_EQ(merged(json::array(), json{{"x", 1}}), json::array());
  EXPECT_EQ(merged(base, nullptr), base);
}

}  // namespace
