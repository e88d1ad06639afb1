// Conversions into a real full file system (a tmpfs filled to 8 KB free), through velora-tool: a
// picture through ImageMagick, pictures into a PDF, a page printed by the browser (which ends well
// when the disk cuts its file short), a document through LibreOffice over a file that stands there,
// a sound through ffmpeg watched for its output budget, and an engine a signal ends (told as a likely
// lack of memory where the disk has room). Each answers the one sentence naming the file, and leaves
// the folder as it was: no part of a result passes for one, and the old file stays whole. The
// temporary folder full (of data, or of files: no inode left) or closed to the user is said as such,
// naming it, and a conversion lands again once the space is back, in the same process.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_lib/convert.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/ordinary_user.hpp"
#include "velora_testing/small_volume.hpp"
#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;

namespace {

std::string noise(std::size_t size) {
  std::string out;
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  while (out.size() < size) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    out += static_cast<char>('a' + state % 26);
    if (state % 9 == 0) out += ' ';
  }
  return out;
}

json answer_of(const cp::Command& c) {
  auto r = cp::run(c, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  json answer = json::parse(r->out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
  return answer;
}

json tool(const fs::path& home, const std::string& name, const json& args, const std::string& path_first = {},
          const fs::path& temp = {}) {
  cp::Command c{.program = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool",
                .args = {json{{"name", name}, {"args", args}}.dump()},
                .env = {{"HOME", home.string()}}};
  if (!path_first.empty()) c.env.emplace_back("PATH", path_first + ":" + std::getenv("PATH"));
  if (!temp.empty()) c.env.emplace_back("TMPDIR", temp.string());
  return answer_of(c);
}

std::map<std::string, std::uintmax_t> files_in(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != ".filler") out[fs::relative(e.path(), folder).string()] = e.file_size();
  return out;
}

TEST(ConvertFullDisk, EveryEngineSaysItInOneSentenceAndLeavesTheFolderAsItWas) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  velora_testing::SharedSmallVolume disk{4 << 20};
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path src = fs::temp_directory_path() / ("velora-convert-full-" + std::to_string(::getpid()));
  const fs::path home = src / "home";
  fs::create_directories(home);
  const fs::path d = disk.path();
  // A picture no compressor squeezes into 8 KB, a page of text, a document.
  ASSERT_EQ(cp::run(cp::Command{.program = "convert", .args = {"-size", "600x600", "xc:", "+noise", "Random", (src / "шум.png").string()}},
                    cp::Watch{.limit = 60s})
                ->code(),
            0);
  velora_testing::spit(src / "страница.html", "<html><body><p>" + noise(200 * 1024) + "</p></body></html>");
  velora_testing::spit(src / "отчёт.txt", noise(200 * 1024));
  ASSERT_EQ(cp::run(cp::Command{.program = "ffmpeg", .args = {"-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=3", "-c:a", "flac",
                                                            (src / "шум.flac").string()}},
                    cp::Watch{.limit = 60s})
                ->code(),
            0);
  // An ffmpeg that writes its result as far as the disk lets it and is then ended by a signal, as
  // a write into a mapped file that the disk cannot hold ends.
  const fs::path killed = src / "killed-bin";
  velora_testing::spit(killed / "ffmpeg", "#!/bin/sh\nfor out; do :; done\nhead -c 1048576 /dev/zero > \"$out\" 2>/dev/null\nkill -BUS $$\n");
  fs::permissions(killed / "ffmpeg", fs::perms::owner_all);
  velora_testing::spit(d / "отчёт.pdf", "старый отчёт");
  ASSERT_TRUE(disk.fill());
  const auto before = files_in(d);

  struct Call {
    const char* what;
    std::string name;
    json args;
    fs::path file;
    std::string path_first = {};
  };
  const Call calls[] = {
      {"a picture", "convert_file", {{"path", (src / "шум.png").string()}, {"format", "bmp"}, {"output", d.string()}}, d / "шум.bmp"},
      {"pictures into a PDF", "convert_file", {{"path", (src / "шум.png").string()}, {"format", "pdf"}, {"output", d.string()}}, d / "шум.pdf"},
      {"a page printed", "convert_file", {{"path", (src / "страница.html").string()}, {"format", "pdf"}, {"output", d.string()}},
       d / "страница.pdf"},
      {"a document over an old one", "convert_document", {{"path", (src / "отчёт.txt").string()}, {"format", "pdf"}, {"output", (d / "отчёт.pdf").string()}},
       d / "отчёт.pdf"},
      {"a sound through ffmpeg", "convert_file", {{"path", (src / "шум.flac").string()}, {"format", "wav"}, {"output", d.string()}},
       d / "шум.wav"},
      {"an engine a signal ends", "convert_file", {{"path", (src / "шум.flac").string()}, {"format", "wav"}, {"output", d.string()}},
       d / "шум.wav", killed.string()},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const json answer = tool(home, call.name, call.args, call.path_first);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer.value("error", ""), "На диске не хватает места: " + call.file.string() + " не записан. Освободите место и повторите.");
  }
  EXPECT_EQ(files_in(d), before);
  EXPECT_EQ(velora_testing::slurp(d / "отчёт.pdf"), "старый отчёт");
  // Where the disk has room, the same end is told as what it likely was.
  const json roomy = tool(home, "convert_file", {{"path", (src / "шум.flac").string()}, {"format", "wav"}}, killed.string());
  EXPECT_EQ(roomy.value("error", ""), "FFmpeg прерван сигналом 7 — вероятно, не хватило памяти; ничего не сохранено");
  std::error_code ec;
  fs::remove_all(src, ec);
}

// A result going to a disk mounted for reading only: the disk's own sentence naming the result, which
// no freeing of space mends, and nothing written.
TEST(ConvertFullDisk, ADiskForReadingOnlyIsSaidAsSuch) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  velora_testing::SharedSmallVolume stick{1 << 20};
  if (!stick.error().empty()) GTEST_SKIP() << stick.error();
  const fs::path src = fs::temp_directory_path() / ("velora-convert-read-only-" + std::to_string(::getpid()));
  const fs::path home = src / "home";
  fs::create_directories(home);
  const fs::path png = src / "фото.png", txt = src / "отчёт.txt";
  ASSERT_EQ(cp::run(cp::Command{.program = "convert", .args = {"-size", "64x48", "gradient:yellow-purple", png.string()}},
                    cp::Watch{.limit = 60s})
                ->code(),
            0);
  velora_testing::spit(txt, "Квартальный отчёт\n");
  ASSERT_TRUE(stick.make_read_only());
  const fs::path d = stick.path();
  const struct {
    const char* what;
    std::string name;
    json args;
    fs::path file;
  } calls[] = {
      {"a picture", "convert_file", {{"path", png.string()}, {"format", "jpg"}, {"output", d.string()}}, d},
      {"a document", "convert_document", {{"path", txt.string()}, {"format", "pdf"}, {"output", (d / "отчёт.pdf").string()}},
       d / "отчёт.pdf"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const json answer = tool(home, call.name, call.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer.value("error", ""), "Диск только для чтения: " + call.file.string() + " не записан.");
  }
  EXPECT_TRUE(fs::is_empty(d));
  std::error_code ec;
  fs::remove_all(src, ec);
}

std::string full_text(const fs::path& folder) {
  return "На диске не хватает места: " + folder.string() + " не записан. Освободите место и повторите.";
}

TEST(ConvertFullDisk, AFullOrClosedTemporaryFolderIsSaidAsSuchAndTheNextConversionLands) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  velora_testing::SharedSmallVolume full{1 << 20};
  velora_testing::SharedSmallVolume no_inodes{4 << 20, {}, 64};
  if (!full.error().empty()) GTEST_SKIP() << full.error();
  if (!no_inodes.error().empty()) GTEST_SKIP() << no_inodes.error();
  // The test's inputs are its own: a folder only the test may write, which another user may enter
  // and read. What that user writes (its home, its results) goes into folders of its own, and its
  // temporary folder is its own too, so no process of either user can take the inputs away.
  const fs::path src = fs::temp_directory_path() / ("velora-convert-temp-" + std::to_string(::getpid()));
  const fs::path home = src / "home", out = src / "out", locked = src / "locked", closed = src / "closed",
                 unreachable = src / "unreachable";
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  for (const auto& p : {src, home, out, locked, closed, unreachable}) {
    fs::create_directories(p);
    fs::permissions(p, readable);
  }
  // Closed to everyone but its owner (the test): what lies there is out of the other user's reach.
  fs::permissions(unreachable, fs::perms::owner_all);
  const fs::path docx = src / "отчёт.docx", png = src / "фото.png";
  const json made = tool(home, "create_docx", {{"path", docx.string()}, {"paragraphs", {"Квартальный отчёт", "Выручка выросла."}}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  ASSERT_EQ(cp::run(cp::Command{.program = "convert", .args = {"-size", "64x48", "gradient:yellow-purple", png.string()}},
                    cp::Watch{.limit = 60s})
                ->code(),
            0);
  for (const auto& p : {docx, png}) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::copy_file(p, unreachable / p.filename());
  }
  const json document = {{"path", docx.string()}, {"format", "pdf"}, {"output", out.string()}};
  const json picture = {{"path", png.string()}, {"format", "jpg"}, {"output", out.string()}};

  // A temporary folder without a free block, and one without a free inode: the disk's sentence
  // naming the folder, and no office program asked for.
  ASSERT_TRUE(full.fill(0));
  ASSERT_TRUE(no_inodes.fill_inodes());
  struct Call {
    const char* what;
    std::string name;
    json args;
    fs::path temp;
  };
  const Call calls[] = {
      {"a document, no block left", "convert_document", document, full.path()},
      {"a document, no inode left", "convert_document", document, no_inodes.path()},
      {"a picture, no inode left", "convert_file", picture, no_inodes.path()},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const json answer = tool(home, call.name, call.args, {}, call.temp);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer.value("error", ""), full_text(call.temp));
  }
  EXPECT_TRUE(fs::is_empty(out));

  // In this process: the same answer, then, once the space is back, the PDF.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", full.path().c_str(), 1);
  auto refused = velora_lib::convert::convert_document(document, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), full_text(full.path()));
  full.free_all();
  auto landed = velora_lib::convert::convert_document(document, nullptr);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(landed->path, (out / "отчёт.pdf").string());
  EXPECT_TRUE(velora_testing::slurp(out / "отчёт.pdf").starts_with("%PDF"));

  // A user who may not write in the temporary folder, or in the folder the result goes to: the
  // sentence every file tool gives, naming the folder or the file. In a folder of its own the same
  // picture converts.
  const velora_testing::OrdinaryUserTool runner(VELORA_BINARY_DIR);
  if (!runner.other_user()) GTEST_SKIP() << "needs root to act as another user";
  const auto as_user = [&](const std::string& name, const json& args, const std::vector<std::string>& env) {
    const auto argv = runner.argv(json{{"name", name}, {"args", args}}.dump(), env);
    return answer_of(cp::Command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}});
  };
  const fs::path their_out = runner.own_folder("out");
  const std::string user_home = "HOME=" + runner.own_folder("home").string(), closed_temp = "TMPDIR=" + closed.string();
  // Said before the calls, so that a missing input is never taken for what the calls answer.
  for (const auto& p : {docx, png, unreachable / png.filename()}) ASSERT_TRUE(fs::is_regular_file(p)) << p;
  const json their_picture = {{"path", png.string()}, {"format", "jpg"}, {"output", their_out.string()}};
  const struct {
    const char* what;
    std::string name;
    json args;
    std::vector<std::string> env;
    std::string error;
  } refusals[] = {
      {"a picture, the temporary folder closed", "convert_file", their_picture, {user_home, closed_temp}, "Нет доступа: " + closed.string()},
      {"a document, the temporary folder closed", "convert_document",
       {{"path", docx.string()}, {"format", "pdf"}, {"output", their_out.string()}}, {user_home, closed_temp},
       "Нет доступа: " + closed.string()},
      {"a document, the destination closed", "convert_document",
       {{"path", docx.string()}, {"format", "pdf"}, {"output", locked.string()}}, {user_home},
       "Нет доступа: " + (locked / "отчёт.pdf").string()},
      // A source that is there but out of this user's reach is not "not found".
      {"a picture out of reach", "convert_file",
       {{"path", (unreachable / png.filename()).string()}, {"format", "jpg"}, {"output", their_out.string()}}, {user_home},
       "Нет доступа: " + (unreachable / png.filename()).string()},
      {"a document out of reach", "convert_document",
       {{"path", (unreachable / docx.filename()).string()}, {"format", "pdf"}, {"output", their_out.string()}}, {user_home},
       "Нет доступа: " + (unreachable / docx.filename()).string()},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    const json answer = as_user(r.name, r.args, r.env);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer.value("error", ""), r.error);
  }
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_TRUE(fs::is_empty(their_out));
  const json converted = as_user("convert_file", their_picture, {user_home});
  EXPECT_EQ(converted["ok"], true) << converted.dump();
  EXPECT_TRUE(fs::exists(their_out / "фото.jpg"));
  std::error_code ec;
  fs::remove_all(src, ec);
}

}  // namespace
