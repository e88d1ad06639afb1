#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/dispatch_rows.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

using namespace velora_tools::dispatch;
using velora_tools::cancel::CancelState;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(Dispatch, ExactNamesOnly) {
  velora_testing::TempHome home;
  for (const char* name : {"Read_file", "read_file ", " read_file", "read", "READ_FILE", "", "browser_open",
                           "get_system_info2", "nonexistent_tool"}) {
    EXPECT_FALSE(dispatch(name, json::object(), nullptr)) << name;
  }
  auto names = known_names();
  EXPECT_LE(names.size(), 39u);
  for (auto n : names) EXPECT_TRUE(dispatch(n, json("not an object"), nullptr).has_value()) << n;
}

TEST(Dispatch, DataRowsAndToolErrors) {
  velora_testing::TempHome home;
  auto info = dispatch("get_system_info", json{{"whatever", 1}}, nullptr);
  ASSERT_TRUE(info && *info);
  EXPECT_TRUE((*info)->ok);
  EXPECT_TRUE((*info)->data->contains("cpu_count"));
  EXPECT_TRUE((*info)->artifacts.empty());

  auto echo = dispatch("run_command", json{{"command", "echo hi"}}, nullptr);
  ASSERT_TRUE(echo && *echo);
  EXPECT_EQ((*echo)->dump(), R"({"ok":true,"data":{"exit_code":0,"stderr":"","stdout":"hi\n","success":true}})");

  // A tool's own error text is the error of the whole call, not a failed response.
  auto missing = dispatch("run_command", json::object(), nullptr);
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error(), "Нужен строковый аргумент command, пришло: ничего");
}

TEST(Dispatch, ChangeRowsBuildFileChangeDataAndArtifact) {
  velora_testing::TempHome home;
  auto target = (home.path() / "notes.txt").string();
  if (!dispatch("write_file", json::object(), nullptr)) GTEST_SKIP() << "write_file is not in this build";
  auto written = dispatch("write_file", json{{"path", target}, {"content", "alpha beta alpha"}}, nullptr);
  ASSERT_TRUE(written && *written) << (written && !*written ? written->error() : "");
  EXPECT_EQ((*written)->data->at("path"), target);
  ASSERT_EQ((*written)->artifacts.size(), 1u);
  EXPECT_EQ((*written)->artifacts[0].dump(), R"({"name":"notes.txt","path":")" + target + R"(","kind":"file"})");

  auto edited = dispatch("edit_file",
                         json{{"path", target}, {"edits", json::array({{{"old", "alpha"}, {"new", "gamma"}, {"replace_all", true}}})}},
                         nullptr);
  ASSERT_TRUE(edited && *edited) << (edited && !*edited ? edited->error() : "");
  EXPECT_EQ((*edited)->data->at("path"), target);
  EXPECT_EQ((*edited)->data->at("replaced"), 2);
  EXPECT_TRUE((*edited)->data->contains("backup_id"));  // the old version went to the store
  EXPECT_EQ((*edited)->artifacts[0]["kind"], "file");
}

TEST(AnswerShapes, SpecialAndMergedRows) {
  // merged change: the tool's own members win over the file-change data.
  auto merged_change = rows::change_response(FileChange{"/tmp/a.xlsx", "b1", json{{"path", "/tmp/other.xlsx"}, {"rows", 3}}}, "xlsx");
  EXPECT_EQ(merged_change.dump(),
            R"({"ok":true,"data":{"backup_id":"b1","path":"/tmp/other.xlsx","rows":3},"artifacts":[{"name":"a.xlsx","path":"/tmp/a.xlsx","kind":"xlsx"}]})");
  auto plain_change = rows::change_response(FileChange{"/tmp/n.txt", std::nullopt, nullptr}, "file");
  EXPECT_EQ(plain_change.dump(),
            R"({"ok":true,"data":{"path":"/tmp/n.txt"},"artifacts":[{"name":"n.txt","path":"/tmp/n.txt","kind":"file"}]})");

  auto pages = rows::pdf_pages_response(PdfPagesOutcome{json{{"pages", 4}, {"path", "old"}}, {"/t/a.pdf", "/t/b.pdf"}, "bk"});
  EXPECT_EQ(pages.data->at("path"), "/t/a.pdf");
  EXPECT_EQ(pages.data->at("paths"), json::array({"/t/a.pdf", "/t/b.pdf"}));
  EXPECT_EQ(pages.data->at("backup_id"), "bk");
  EXPECT_EQ(pages.data->at("pages"), 4);
  ASSERT_EQ(pages.artifacts.size(), 2u);
  EXPECT_EQ(pages.artifacts[1]["kind"], "pdf");
  auto no_pages = rows::pdf_pages_response(PdfPagesOutcome{json{{"pages", 0}}, {}, std::nullopt});
  EXPECT_EQ(no_pages.dump(), R"({"ok":true,"data":{"pages":0,"paths":[]}})");

  auto extracted = rows::extract_archive_response(json{{"destination", "/t/out"}, {"files", 3}});
  EXPECT_EQ(extracted.artifacts[0].dump(), R"({"name":"out","path":"/t/out","kind":"folder"})");
  auto no_destination = rows::extract_archive_response(json{{"files", 3}});
  EXPECT_EQ(no_destination.artifacts[0].dump(), R"({"name":"","path":"","kind":"folder"})");

  auto folder = rows::create_directory_response("/t/new");
  EXPECT_EQ(folder.dump(), R"({"ok":true,"data":{"path":"/t/new"},"artifacts":[{"name":"new","path":"/t/new","kind":"folder"}]})");
}

TEST(Precheck, CancelledCallNeverReachesItsTool) {
  velora_testing::TempHome home;
  auto marker = home.path() / "ran";
  CancelState state;
  state.cancel("c1");
  auto guard = state.register_call("c1");
  auto request = ToolRequest::parse(R"({"name":"run_command","call_id":"c1","args":{"command":"touch ')" +
                                    marker.string() + R"('"}})");
  ASSERT_TRUE(request);
  auto stop = precheck(*request, guard);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->dump(), R"({"ok":false,"error":"Выполнение остановлено пользователем; действие не запускалось"})");
  // Without a call id there is no guard, and the same request goes on.
  EXPECT_FALSE(precheck(*request, nullptr));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Precheck, RefusedFolderAnswersOkFalse) {
  velora_testing::TempHome home;
  fs::create_directories(home.path() / "work");
  auto outside = (home.path() / "outside.txt").string();
  ToolRequest request;
  request.name = "write_file";
  request.args = json{{"path", outside}, {"content", "x"}};
  request.workspace_guard = (home.path() / "work").string();
  auto refused = precheck(request, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(refused->error->ends_with("Действие требует подтверждения пользователя.")) << *refused->error;
  request.args["path"] = (home.path() / "work" / "in.txt").string();
  EXPECT_FALSE(precheck(request, nullptr));
  request.workspace_guard.reset();
  request.args["path"] = outside;
  EXPECT_FALSE(precheck(request, nullptr));  // no guard text: no folder check at all
}

}  // namespace
