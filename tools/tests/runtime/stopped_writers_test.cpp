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
#include "files/text_edits.hpp"
#include "runtime/stop_at_look.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_tools/backup.hpp"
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

// Every writer stopped at any place it looks at the call's stop, one place after another, answers
// the stop and leaves the work folder byte for byte as it was (no temporary, no part of a result,
// every name as it was) and the backup store without a new version; past its last look it runs to
// its end, as ever.
TEST_F(StoppedWriters, AtAnyLookNothingOfTheCallLands) {
  const auto tree = [&] {
    std::string out;
    std::vector<fs::path> all{fs::recursive_directory_iterator(work()), fs::recursive_directory_iterator()};
    std::sort(all.begin(), all.end());
    for (const auto& p : all) {
      out += fs::relative(p, work()).string();
      out += fs::is_directory(p) ? "/\n" : fmt::format(" {:016x}\n", std::hash<std::string>{}(slurp(p)));
    }
    return out;
  };
  const auto journal = [&] { return fs::exists(store() / "journal.jsonl") ? slurp(store() / "journal.jsonl") : ""; };
  const auto pdf = [](int pages) {
    std::vector<std::string> objects = {"", "<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
    for (int i = 0; i < pages; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    return velora_testing::pdf_from_objects(objects);
  };
  // The folder each case starts from, made afresh, with a version of report.txt in the store: its id.
  const auto prepare = [&] {
    fs::remove_all(work());
    fs::remove_all(store());
    make("report.txt", "the first text");
    auto version = velora_tools::backup::guard_replace(at("report.txt"), "write_file");
    make("report.txt.new", "the current text");
    fs::rename(at("report.txt.new"), at("report.txt"));
    make("notes/заметка 1.txt", "первая");
    make("notes/заметка 2.txt", "вторая");
    make("log.txt", std::string(1 << 20, 'x') + " конец");
    make("pages.pdf", pdf(3));
    return version && *version ? **version : std::string();
  };
  struct Case {
    std::string tool;
    std::function<json(const std::string& version)> args;
  };
  const auto given = [](json args) { return [args](const std::string&) { return args; }; };
  const std::string report = at("report.txt").string();
  const Case cases[] = {
      {"write_file", given({{"path", report}, {"content", "written"}})},
      {"edit_file", given({{"path", at("log.txt").string()}, {"edits", {{{"old", "x"}, {"new", "yy"}, {"replace_all", true}}}}})},
      {"copy_file", given({{"from", at("log.txt").string()}, {"to", report}})},
      {"move_file", given({{"from", at("log.txt").string()}, {"to", report}})},
      {"rename_file", given({{"path", at("log.txt").string()}, {"new_name", "journal.txt"}})},
      {"batch_rename", given({{"path", at("notes").string()}, {"find", "заметка"}, {"replace", "note"}, {"apply", true}})},
      {"create_directory", given({{"path", at("made/here").string()}})},
      {"delete_file", given({{"path", report}})},
      {"restore_file_backup", [&](const std::string& version) { return json{{"backup_id", version}, {"path", report}}; }},
      {"csv_write", given({{"path", report}, {"rows", json::array({json::array({"a", "b"}), json::array({"1", "2"})})}})},
      {"create_xlsx", given({{"path", report}, {"sheets", {{{"rows", {{"a", 1}}}}}}})},
      {"create_docx", given({{"path", report}, {"paragraphs", {"Здравствуйте"}}})},
      {"pdf_pages", given({{"operation", "split"}, {"path", at("pages.pdf").string()}})},
      {"pdf_pages", given({{"operation", "rotate"}, {"path", at("pages.pdf").string()}, {"angle", 90}})},
  };
  velora_tools::filetools_detail::test_hooks::set_text_piece(256 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args("").dump());
    std::size_t at_look = 1;
    for (;; ++at_look) {
      SCOPED_TRACE(at_look);
      ASSERT_LT(at_look, 200u);
      const json args = c.args(prepare());
      const std::string before = tree(), kept = journal();
      velora_tools::cancel::CancelState state;
      auto guard = state.register_call("writer");
      velora_testing::StopAtLook look(state, "writer", at_look);
      auto answer = velora_tools::dispatch::dispatch(c.tool, args, guard);
      ASSERT_TRUE(answer.has_value());
      const std::string error = !*answer ? answer->error() : (*answer)->error.value_or("");
      if (look.looks() < at_look) {
        EXPECT_EQ(error, "");
        EXPECT_NE(tree(), before) << "the call ran to its end";
        break;
      }
      EXPECT_EQ(error, velora_tools::cancel::kStoppedText);
      EXPECT_EQ(tree(), before);
      EXPECT_EQ(journal(), kept);
    }
    EXPECT_GT(at_look, 1u) << "the writer never looked at the stop";
  }
  velora_tools::filetools_detail::test_hooks::set_text_piece(0);
}

}  // namespace
