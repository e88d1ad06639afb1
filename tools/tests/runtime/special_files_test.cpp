// A pipe, a device or a link to one named where a tool reads a file: every reader looks at what it
// opened (without waiting for a pipe's writer) and says what it is, and the ordinary file of the
// same kind beside it still reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf/pdf_fixture.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velora_testing::spit;

namespace special_files_test {

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    call("create_docx", {{"path", at("real.docx")}, {"paragraphs", json::array({"Текст"})}});
    call("create_xlsx", {{"path", at("real.xlsx")}, {"sheets", json::array({{{"rows", json::array({json::array({"a", 1})})}}})}});
    spit(at("real.pdf"), pdf_test::make_pdf(pdf_test::text_pages({"Страница"})));
    spit(at("real.csv"), "a;b\n1;2\n");
    spit(at("real.txt"), "текст");
    call("create_archive", {{"destination", at("real.zip")}, {"paths", json::array({at("real.txt")})}});
  }
  fs::path work() const { return home.path() / "work"; }
  std::string at(const std::string& name) const { return (work() / name).string(); }

  // The tool's answer: "" when it read, else its error. A call that still waits on a pipe after a
  // minute is let go by opening the pipe's other end, and counts as a failure of its own.
  std::string call(const std::string& tool, const json& args, const std::string& pipe = {}) {
    auto answer = std::async(std::launch::async, [=] { return velora_tools::dispatch::dispatch(tool, args, nullptr); });
    if (!pipe.empty() && answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      (void)answer.get();
      return "still waiting on the pipe";
    }
    const auto r = answer.get();
    if (!r) return "unknown tool";
    if (!*r) return r->error();
    return (*r)->ok ? std::string() : (*r)->error.value_or("?");
  }

  velora_testing::TempHome home;
};

TEST_F(SpecialFiles, EveryReaderSaysWhatAPipeOrADeviceIsAndReadsTheFileBeside) {
  struct Case {
    std::string tool;
    std::string key;   // the argument that names the file
    std::string ext;   // the kind of file the tool reads
    json more;         // the call's other arguments
    std::string said;  // what the refusal says
  };
  const std::string not_a_file = " — не файл, а канал или устройство; такие не читаю";
  const std::vector<Case> cases = {
      {"read_file", "path", "txt", json::object(), not_a_file},
      {"edit_file", "path", "txt", {{"edits", json::array({{{"old", "текст"}, {"new", "Текст"}}})}, {"output", at("edited.txt")}},
       "это не обычный файл, а устройство, канал или сокет"},
      {"copy_file", "from", "txt", {{"to", at("copied.txt")}}, " — не обычный файл (устройство, канал или сокет)"},
      {"csv_read", "path", "csv", json::object(), not_a_file},
      {"table_query", "path", "csv", json::object(), not_a_file},
      {"read_docx", "path", "docx", json::object(), not_a_file},
      {"docx_compare", "from", "docx", {{"to", at("real.docx")}}, not_a_file},
      {"docx_edit", "path", "docx", {{"output", at("edited.docx")}, {"operations", json::array({{{"op", "replace"}, {"find", "Текст"}, {"replace", "Т"}}})}}, not_a_file},
      {"read_xlsx", "path", "xlsx", json::object(), not_a_file},
      {"xlsx_inspect", "path", "xlsx", json::object(), not_a_file},
      {"xlsx_edit", "path", "xlsx",
       {{"output", at("edited.xlsx")}, {"operations", json::array({{{"op", "set_cell"}, {"cell", "C1"}, {"value", 3}}})}}, not_a_file},
      {"read_pdf", "path", "pdf", json::object(), not_a_file},
      {"pdf_pages", "path", "pdf", {{"operation", "extract"}, {"pages", "1"}, {"destination", at("part.pdf")}}, not_a_file},
      {"extract_archive", "path", "zip", {{"destination", at("unpacked")}}, not_a_file},
  };
  for (const auto& c : cases) {
    // A pipe nobody writes to, a device, and a link to a device, each under the tool's kind of name.
    const std::string pipe = at("pipe." + c.ext), device_link = at("device." + c.ext);
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    fs::remove(device_link);
    fs::create_symlink("/dev/null", device_link);
    for (const std::string& special : {pipe, device_link, std::string("/dev/null")}) {
      SCOPED_TRACE(c.tool + " " + special);
      json args = c.more;
      args[c.key] = special;
      const std::string error = call(c.tool, args, special == pipe ? pipe : std::string());
      EXPECT_NE(error.find(c.said), std::string::npos) << error;
      // The refusal names the file it refuses.
      EXPECT_NE(error.find(special), std::string::npos) << error;
      if (c.said == not_a_file) {
        EXPECT_TRUE(error.starts_with(special)) << error;
      }
    }
    json args = c.more;
    args[c.key] = at("real." + c.ext);
    EXPECT_EQ(call(c.tool, args), "") << c.tool << " of an ordinary file";
  }
}

// A content search over a folder holding pipes named like the kinds it reads answers, and finds
// the ordinary file beside them.
TEST_F(SpecialFiles, ContentSearchPassesPipesBy) {
  for (const char* name : {"pipe.txt", "pipe.docx", "pipe.pdf", "pipe.csv"}) ASSERT_EQ(::mkfifo(at(name).c_str(), 0644), 0);
  auto found = std::async(std::launch::async, [&] {
    return velora_tools::dispatch::dispatch("search_files", {{"path", work().string()}, {"contains", "текст"}}, nullptr);
  });
  ASSERT_EQ(found.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto r = found.get();
  ASSERT_TRUE(r && *r && (*r)->ok);
  std::vector<std::string> names;
  for (const auto& m : (*(*r)->data)["matches"]) names.push_back(m["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>({"real.docx", "real.txt"}));
}

}  // namespace special_files_test
