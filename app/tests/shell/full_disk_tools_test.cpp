// Every tool that writes, through velora-tool, into a real full file system (a tmpfs filled to 8 KB
// free) on a C and on a Russian desktop: each answers the one sentence that names the file it could
// not write, whatever writer met the full disk (the file tools' writer, the ZIP writer under Word
// documents, workbooks and archives, the workbook writer, the PDF writer, the unpacker), and leaves
// the folder as it was; with the space back the same call goes through. The backup store on a full
// disk of its own says so too, naming the store.

#include <sys/prctl.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/small_volume.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;

namespace {

constexpr const char* kDesktops[] = {"C.UTF-8", "ru_RU.UTF-8"};

// Letters no compressor squeezes under the free 8 KB: 40 KB of them packed still take far more.
std::string noise(std::size_t size) {
  static const std::string letters[] = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к", "л", "м", "н", "о", "п",
                                        "р", "с", "т", "у", "ф", "x", "y", "z", "q", "w", " ", "1", "7"};
  std::string out;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  while (out.size() < size) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    out += letters[state % std::size(letters)];
  }
  return out;
}

std::string sentence(const fs::path& file) {
  return "На диске не хватает места: " + file.string() + " не записан. Освободите место и повторите.";
}

// Every file below `folder` but the filler and the home kept there, with its size: temporaries
// left behind show here.
std::map<std::string, std::uintmax_t> files_in(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_regular_file() && name != ".filler" && !name.starts_with("home/")) out[name] = e.file_size();
  }
  return out;
}

json tool(const std::string& desktop, const fs::path& home, const std::string& name, const json& args) {
  const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  const json request = {{"name", name}, {"args", args}, {"call_id", "full"}, {"task_id", "full"}};
  cp::Command c{.program = exe,
                .args = {request.dump()},
                .env = {{"HOME", home.string()},
                        {"LANG", desktop},
                        {"LANGUAGE", std::string(desktop).starts_with("ru") ? "ru" : ""},
                        {"LC_ALL", ""},
                        {"LC_MESSAGES", ""}}};
  auto r = cp::run(c, cp::Watch{.limit = 120s});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  json answer = json::parse(r->out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
  return answer;
}

struct Call {
  const char* what;
  std::string name;
  json args;
  fs::path file;  // the one the sentence names
};

class FullDiskTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    outside = fs::temp_directory_path() / ("velora-full-disk-tools-" + std::to_string(::getpid()));
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  fs::path outside;  // a folder on a disk with room: sources, and a home whose store has room
};

TEST_F(FullDiskTools, EveryWriterSaysItInOneSentenceAndLeavesTheFolderAsItWas) {
  const std::string text = noise(40 * 1024);
  const std::string page = "BT (" + text + ") Tj ET";
  const auto pdf = velora_testing::pdf_from_objects(
      {"", "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
       "<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream"});
  velora_testing::spit(outside / "source.pdf", pdf);
  velora_testing::spit(outside / "source.bin", text);
  velora_testing::spit(outside / "home" / ".keep", "");

  for (const std::string desktop : kDesktops) {
    SCOPED_TRACE(desktop);
    velora_testing::SharedSmallVolume disk{4 << 20};
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    const fs::path d = disk.path();
    const fs::path home = outside / "home";
    // What the edits change, made while there is room.
    velora_testing::spit(d / "old.txt", "старый текст\n");
    velora_testing::spit(d / "in.pdf", pdf);
    ASSERT_EQ(tool(desktop, home, "create_xlsx", {{"path", (d / "book.xlsx").string()}, {"sheets", {{{"name", "Лист1"}, {"rows", {{"a", 1}}}}}}})["ok"], true);
    ASSERT_EQ(tool(desktop, home, "create_docx", {{"path", (d / "doc.docx").string()}, {"paragraphs", {"Абзац"}}})["ok"], true);
    ASSERT_EQ(tool(desktop, home, "create_archive", {{"paths", {(outside / "source.bin").string()}}, {"destination", (outside / "a.zip").string()}})["ok"], true);

    const Call calls[] = {
        {"a new file", "write_file", {{"path", (d / "note.txt").string()}, {"content", text}}, d / "note.txt"},
        {"an edit", "edit_file", {{"path", (d / "old.txt").string()}, {"edits", {{{"old", "старый"}, {"new", text}}}}}, d / "old.txt"},
        {"a file replaced", "write_file", {{"path", (d / "old.txt").string()}, {"content", text}}, d / "old.txt"},
        {"a copy", "copy_file", {{"from", (outside / "source.bin").string()}, {"to", (d / "copy.bin").string()}}, d / "copy.bin"},
        {"a new workbook", "create_xlsx", {{"path", (d / "new.xlsx").string()}, {"sheets", {{{"name", "Лист1"}, {"rows", {{text}}}}}}}, d / "new.xlsx"},
        {"a workbook edited", "xlsx_edit",
         {{"path", (d / "book.xlsx").string()}, {"operations", {{{"op", "set_cell"}, {"sheet", "Лист1"}, {"cell", "B2"}, {"value", text.substr(0, 30000)}}}}},
         d / "book.xlsx"},
        {"a CSV file", "csv_write", {{"path", (d / "t.csv").string()}, {"rows", {{text}}}}, d / "t.csv"},
        {"a new document", "create_docx", {{"path", (d / "new.docx").string()}, {"paragraphs", {text}}}, d / "new.docx"},
        {"a document edited", "docx_edit", {{"path", (d / "doc.docx").string()}, {"operations", {{{"op", "append_paragraph"}, {"text", text}}}}}, d / "doc.docx"},
        {"PDFs merged", "pdf_pages",
         {{"operation", "merge"}, {"paths", {(outside / "source.pdf").string(), (outside / "source.pdf").string()}}, {"destination", (d / "merged.pdf").string()}},
         d / "merged.pdf"},
        {"a PDF turned", "pdf_pages", {{"operation", "rotate"}, {"path", (d / "in.pdf").string()}, {"angle", 90}}, d / "in.pdf"},
        {"an archive", "create_archive", {{"paths", {(outside / "source.bin").string()}}, {"destination", (d / "new.zip").string()}}, d / "new.zip"},
        {"an archive unpacked", "extract_archive", {{"path", (outside / "a.zip").string()}, {"destination", (d / "unpacked").string()}},
         d / "unpacked" / "source.bin"},
    };
    ASSERT_TRUE(disk.fill());
    const auto before = files_in(d);
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      const json answer = tool(desktop, home, call.name, call.args);
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer.value("error", ""), sentence(call.file));
    }
    EXPECT_EQ(files_in(d), before);

    disk.free_all();
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      EXPECT_EQ(tool(desktop, home, call.name, call.args)["ok"], true);
    }
  }
}

// The backup store on a full disk (the home's volume) and the person's file on another one with
// room: a change and an undo that would keep the current version first are refused with the full
// disk's sentence, naming the store's copy on the volume that is full, never as a broken disk (a
// copy the disk cuts short answers EIO from the library's copy) nor as the person's file. The file
// and the store stay as they were; with room again the same calls go through.
TEST_F(FullDiskTools, AFullDiskUnderTheBackupStoreIsSaidAsOneAndNamesTheStore) {
  const std::string big = noise(3 << 20);
  for (const std::string desktop : kDesktops) {
    SCOPED_TRACE(desktop);
    velora_testing::SharedSmallVolume disk{16 << 20};
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    const fs::path home = disk.path() / "home";
    const fs::path file = outside / "отчёт.bin";
    velora_testing::spit(home / ".keep", "");
    velora_testing::spit(outside / "другой.bin", big + "другой");
    velora_testing::spit(file, big);
    // An earlier version to go back to, kept while there is room.
    ASSERT_EQ(tool(desktop, home, "copy_file", {{"from", (outside / "другой.bin").string()}, {"to", file.string()}})["ok"],
              true);
    const json listed = tool(desktop, home, "list_file_backups", {{"path", file.string()}});
    ASSERT_EQ(listed["data"]["count"], 1) << listed.dump();
    const std::string earlier = listed["data"]["backups"][0]["backup_id"];
    const std::string current = velora_testing::slurp(file);

    const Call calls[] = {
        {"a copy over it", "copy_file", {{"from", (outside / "другой.bin").string()}, {"to", file.string()}}, file},
        {"a task's write over it", "write_file", {{"path", file.string()}, {"content", "новое"}}, file},
        {"an undo", "restore_file_backup", {{"backup_id", earlier}, {"path", file.string()}}, file},
    };
    ASSERT_TRUE(disk.fill(1 << 20));
    // Everything on the full disk, the store's journal and copies included (the trace log aside).
    const auto on_disk = [&] {
      std::map<std::string, std::uintmax_t> out;
      for (const auto& e : fs::recursive_directory_iterator(disk.path())) {
        const std::string name = fs::relative(e.path(), disk.path()).string();
        if (e.is_regular_file() && !name.starts_with("home/.velora/logs/")) out[name] = e.file_size();
      }
      return out;
    };
    const auto before = on_disk();
    const fs::path store_files = home / ".velora" / "backups" / "files";
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      const json answer = tool(desktop, home, call.name, call.args);
      EXPECT_EQ(answer["ok"], false);
      const std::string error = answer.value("error", "");
      EXPECT_TRUE(error.starts_with("На диске не хватает места: " + store_files.string() + "/")) << error;
      EXPECT_TRUE(error.ends_with("-отчёт.bin не записан. Освободите место и повторите.")) << error;
      EXPECT_TRUE(velora_testing::slurp(file) == current);
      EXPECT_EQ(on_disk(), before);
    }
    EXPECT_EQ(tool(desktop, home, "list_file_backups", {{"path", file.string()}})["data"]["count"], 1);

    disk.free_all();
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      EXPECT_EQ(tool(desktop, home, call.name, call.args)["ok"], true);
    }
    EXPECT_TRUE(velora_testing::slurp(file) == big);
  }
}

}  // namespace
