// Conversions into a real full file system (a tmpfs filled to 8 KB free), through velora-tool: a
// picture through ImageMagick, pictures into a PDF, a page printed by the browser (which ends well
// when the disk cuts its file short), a document through LibreOffice over a file that stands there,
// a sound through ffmpeg watched for its output budget, and an engine a signal ends (told as a likely
// lack of memory where the disk has room). Each answers the one sentence naming the file, and leaves
// the folder as it was: no part of a result passes for one, and the old file stays whole.

#include <sys/prctl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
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

json tool(const fs::path& home, const std::string& name, const json& args, const std::string& path_first = {}) {
  cp::Command c{.program = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool",
                .args = {json{{"name", name}, {"args", args}}.dump()},
                .env = {{"HOME", home.string()}}};
  if (!path_first.empty()) c.env.emplace_back("PATH", path_first + ":" + std::getenv("PATH"));
  auto r = cp::run(c, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  json answer = json::parse(r->out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
  return answer;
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

}  // namespace
