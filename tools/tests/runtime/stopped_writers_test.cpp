// A stop reaches every tool that writes for long, through the dispatcher's guard: each one stopped
// while it writes answers the stop and leaves its target as it was (the old file there, no
// temporary beside it, nothing taken into the backup store). The guard here is stopped before the
// call, standing for a stop that arrives while the writer runs: the dispatcher's own check before
// a call is not part of these, so every case reaches its writer.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using filetools_test::FileToolsTest;
using filetools_test::slurp;
using json = nlohmann::json;

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".velora-") || name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

bool other_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

class StoppedWriters : public FileToolsTest {};

TEST_F(StoppedWriters, EachLeavesItsTargetAsItWas) {
  const auto run = [](const std::string& name, const json& args) {
    auto made = velora_tools::dispatch::dispatch(name, args, nullptr);
    EXPECT_TRUE(made && *made && (*made)->ok) << name << ": " << (made && *made ? (*made)->to_json().dump() : "");
  };
  run("create_xlsx", {{"path", at("book.xlsx").string()}, {"sheets", {{{"rows", {{"a", 1}}}}}}});
  run("create_docx", {{"path", at("letter.docx").string()}, {"paragraphs", {"Здравствуйте"}}});
  make("big.bin", std::string(24 << 20, 'b'));
  make("folder/a.txt", "a");
  make("folder/b.txt", "b");
  make("copy-to.bin", "the old copy");
  make("pack.zip", "the old archive");

  struct Case {
    std::string tool;
    json args;
    fs::path target;                  // must be as it was
    std::optional<fs::path> source;   // must still be there (a move)
  };
  std::vector<Case> cases = {
      {"copy_file", {{"from", at("big.bin").string()}, {"to", at("copy-to.bin").string()}}, at("copy-to.bin"), {}},
      {"create_archive", {{"destination", at("pack.zip").string()}, {"paths", {at("folder").string()}}}, at("pack.zip"), {}},
      {"xlsx_edit",
       {{"path", at("book.xlsx").string()},
        {"operations", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", "changed"}}}}},
       at("book.xlsx"), {}},
      {"docx_edit",
       {{"path", at("letter.docx").string()}, {"operations", {{{"op", "append_paragraph"}, {"text", "P.S."}}}}},
       at("letter.docx"), {}},
  };
  // Across volumes a move is a copy: /dev/shm is a memory volume of its own where there is one.
  const fs::path shm = fs::path("/dev/shm") / ("velora-stop-" + std::to_string(::getpid()));
  if (fs::create_directories(shm) && other_volume(shm, work())) {
    filetools_test::spit(shm / "moved.bin", std::string(24 << 20, 'm'));
    make("move-to.bin", "the old move target");
    cases.push_back({"move_file", {{"from", (shm / "moved.bin").string()}, {"to", at("move-to.bin").string()}},
                     at("move-to.bin"), shm / "moved.bin"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string before = slurp(c.target);
    velora_tools::cancel::CancelState state;
    state.cancel(c.tool);
    auto guard = state.register_call(c.tool);
    auto answer = velora_tools::dispatch::dispatch(c.tool, c.args, guard);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << (*answer)->to_json();
    EXPECT_EQ(answer->error(), "Выполнение остановлено пользователем");
    EXPECT_EQ(slurp(c.target), before);
    EXPECT_EQ(temporaries_in(c.target.parent_path()), std::vector<std::string>{});
    if (c.source) { EXPECT_TRUE(fs::exists(*c.source)); }
  }
  EXPECT_FALSE(fs::exists(store() / "journal.jsonl")) << "nothing was handed to the backup store";
  std::error_code ec;
  fs::remove_all(shm, ec);
}

}  // namespace
