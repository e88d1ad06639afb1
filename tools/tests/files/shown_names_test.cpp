// The writers' and the backup tools' answers name a file in the listing's shown form: given back to
// read_file or file_info, every path of an answer reaches the file the call acted on, also beside a
// file whose name literally holds the escape's text; an ordinary name is answered as it was given.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/dispatch.hpp"

namespace shown_names_test {

namespace fs = std::filesystem;
using filetools_test::FileToolsTest;
using filetools_test::slurp;
using json = nlohmann::json;
using velora_tools::dispatch::ToolResponse;

class ShownNames : public FileToolsTest {
 protected:
  ToolResponse run(const std::string& tool, const json& args) {
    auto r = velora_tools::dispatch::dispatch(tool, args, nullptr);
    EXPECT_TRUE(r) << tool;
    if (!r) return {};
    if (!*r) return ToolResponse::failure(r->error());
    return **r;
  }
  // The shown form of a name in the work folder, as list_directory gives it.
  std::string listed(const std::string& bytes) {
    auto r = run("list_directory", {{"path", work().string()}});
    for (const auto& e : (*r.data)["entries"])
      if (fs::path(velora_tools::args::unescape_path(e["path"].get<std::string>())).filename() == bytes) return e["path"];
    ADD_FAILURE() << "not listed: " << bytes;
    return {};
  }
};

TEST_F(ShownNames, EveryPathOfAWritersAnswerReachesTheFileItWrote) {
  const std::string literal = "lit\\xC0.txt", byte = "lit\xC0.txt";
  struct Case {
    const char* tool;
    std::string target;  // the bytes of the file the call acts on
    json args;           // "path"/"from"/"to" filled in below from the listing's names
    std::string content;
  };
  const std::string fresh = "new\xC1.txt", copy = "copy\xC2.txt";
  const std::vector<Case> cases = {
      {"edit_file", literal, {{"edits", {{{"old", "буквально"}, {"new", "правлено"}}}}}, "правлено"},
      {"edit_file", byte, {{"edits", {{{"old", "байт"}, {"new", "правлен"}}}}}, "правлен"},
      {"write_file", fresh, {{"content", "новый"}}, "новый"},
      {"write_file", "обычный.txt", {{"content", "обычный"}}, "обычный"},
      {"copy_file", copy, json::object(), "буквально"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.target);
    fs::remove_all(work());
    make(literal, "буквально");
    make(byte, "байт");
    json args = c.args;
    const std::string given = velora_tools::args::shown_path((work() / c.target).native());
    if (std::string(c.tool) == "copy_file") {
      args["from"] = listed(literal);
      args["to"] = given;
    } else {
      args["path"] = fs::exists(work() / c.target) ? listed(c.target) : given;
    }
    auto answer = run(c.tool, args);
    ASSERT_TRUE(answer.ok) << answer.error.value_or("");
    EXPECT_EQ(slurp(work() / c.target), c.content);
    const std::string path = (*answer.data)["path"];
    EXPECT_EQ(path, given);  // an ordinary name is answered exactly as given
    ASSERT_EQ(answer.artifacts.size(), 1u);
    EXPECT_EQ(answer.artifacts[0]["path"], path);
    EXPECT_EQ(answer.artifacts[0]["name"], fs::path(path).filename().string());
    auto read = run("read_file", {{"path", path}});
    ASSERT_TRUE(read.ok) << read.error.value_or("");
    EXPECT_EQ((*read.data)["content"], c.content);
    auto info = run("file_info", {{"path", path}});
    ASSERT_TRUE(info.ok) << info.error.value_or("");
    EXPECT_EQ((*info.data)["path"], path);
  }
}

// rename_file takes its new name in the shown form, as the listing gives it; a separator among the
// bytes it stands for is still refused.
TEST_F(ShownNames, ANewNameInTheShownFormIsTheNameItStandsFor) {
  make("a.txt", "a");
  auto renamed = run("rename_file", {{"path", at("a.txt").string()}, {"new_name", "\\xC1.txt"}});
  ASSERT_TRUE(renamed.ok) << renamed.error.value_or("");
  EXPECT_EQ(slurp(work() / "\xC1.txt"), "a");
  EXPECT_EQ((*renamed.data)["path"], (work() / "\\xC1.txt").string());
  EXPECT_EQ(listed("\xC1.txt"), (*renamed.data)["path"]);
  for (const char* bad : {"b/c.txt", "b\\c.txt", "b\\x5Cc.txt"}) {
    auto refused = run("rename_file", {{"path", (*renamed.data)["path"]}, {"new_name", bad}});
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.error, "new_name не должен содержать путь") << bad;
  }
  EXPECT_EQ(slurp(work() / "\xC1.txt"), "a");
}

TEST_F(ShownNames, ADeletedFileAndItsBackupAreNamedSoThatTheSameFileComesBack) {
  const std::string literal = "lit\\xC0.txt", byte = "lit\xC0.txt";
  for (const std::string& gone : {literal, byte}) {
    SCOPED_TRACE(gone);
    fs::remove_all(work());
    make(literal, "буквально");
    make(byte, "байт");
    const std::string kept = gone == literal ? byte : literal;
    const std::string text = gone == literal ? "буквально" : "байт";
    const std::string path = listed(gone);
    auto deleted = run("delete_file", {{"path", path}});
    ASSERT_TRUE(deleted.ok) << deleted.error.value_or("");
    EXPECT_EQ((*deleted.data)["deleted"], path);
    EXPECT_FALSE(fs::exists(work() / gone));
    EXPECT_TRUE(fs::exists(work() / kept));
    // The backup's id ends with the name in the same form.
    const std::string id = (*deleted.data)["backup_id"];
    EXPECT_TRUE(id.ends_with("-" + fs::path(path).filename().string())) << id;
    auto listed_backups = run("list_file_backups", {{"path", path}});
    ASSERT_TRUE(listed_backups.ok);
    ASSERT_EQ((*listed_backups.data)["count"], 1) << listed_backups.data->dump();
    EXPECT_EQ((*listed_backups.data)["backups"][0]["path"], path);
    EXPECT_EQ((*listed_backups.data)["backups"][0]["backup_id"], id);
    auto restored = run("restore_file_backup", {{"backup_id", id}, {"path", (*deleted.data)["deleted"]}});
    ASSERT_TRUE(restored.ok) << restored.error.value_or("");
    EXPECT_EQ((*restored.data)["path"], path);
    EXPECT_EQ(slurp(work() / gone), text);
    EXPECT_EQ(slurp(work() / kept), gone == literal ? "байт" : "буквально");
    // The other file's name is not this copy's.
    auto wrong = run("restore_file_backup", {{"backup_id", id}, {"path", listed(kept)}});
    EXPECT_FALSE(wrong.ok);
  }
}

}  // namespace shown_names_test
