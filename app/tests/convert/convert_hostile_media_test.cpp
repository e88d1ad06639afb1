// Media sources made to hurt: playlists and lists named like clips, files that make ffmpeg write
// without end, a cut that starts past the clip, and a program killed while ffmpeg works for it.
// Every source is made here, small, next to an "outside" folder the calls must never read.

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velora_lib/convert_file.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/child_process.hpp"


namespace {

namespace fs = std::filesystem;
namespace cf = velora_lib::convert_file;
namespace cp = velora_tools::child_process;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string velora_tool() { return std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool"; }

void make(std::vector<std::string> argv) {
  cp::Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto r = cp::run(c, cp::Watch{.limit = 300s});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code(), 0) << r->err;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything that opens or reads a file of a folder (or lists it) while it is watched.
class Watched {
 public:
  explicit Watched(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~Watched() { ::close(fd_); }
  // The names touched since the start ("." for the folder itself).
  std::vector<std::string> touched() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        names.push_back(e->len ? std::string(e->name) : std::string("."));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

class HostileMedia : public ::testing::Test {
 protected:
  static inline fs::path dir, ws, outside;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("velora-hostile-media-" + std::to_string(::getpid()));
    ws = dir / "workspace";
    outside = dir / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    ::setenv("HOME", dir.c_str(), 1);
    // The clip a playlist would pull in: the person's, beside the workspace, never handed over.
    make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:duration=2", "-c:a", "aac", "-f", "mpegts",
          (outside / "secret.ts").string()});
    // A real clip of the workspace, 3 s of picture and sound.
    make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f", "lavfi",
          "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
          (ws / "клип.mp4").string()});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void TearDown() override { cf::testing::set_media_output_budget(std::nullopt); }

  // A call as the page makes it when the person lets the agent act inside the workspace only.
  static json tool(const json& args, std::chrono::seconds limit = 300s) {
    json request = {{"name", "convert_file"}, {"args", args},          {"call_id", "hostile"},
                    {"task_id", "hostile"},   {"workspace_guard", ws.string()}};
    cp::Command c{.program = velora_tool(), .args = {request.dump()}};
    auto r = cp::run(c, cp::Watch{.limit = limit});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->end, cp::End::Exited) << "no answer within " << limit.count() << " s";
    json answer = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
    return answer;
  }

  static fs::path room(const std::string& name) {
    const fs::path r = ws / name;
    fs::create_directories(r);
    return r;
  }
};

TEST_F(HostileMedia, ListsOfOtherFilesNamedLikeClipsAreRefusedAndNothingOutsideIsRead) {
  const fs::path r = room("lists");
  const std::string secret = (outside / "secret.ts").string();
  auto hls = [](const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + segment + "\n#EXT-X-ENDLIST\n";
  };
  velora_testing::spit(r / "вариант.m3u8", hls("../../outside/secret.ts"));
  // One clip of the workspace named a hundred thousand times: an hour of sound per few megabytes.
  std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
  for (int i = 0; i < 100000; ++i) many += "#EXTINF:3,\n../клип.mp4\n";
  many += "#EXT-X-ENDLIST\n";
  // Nested variants, each naming the next, the last the outside clip.
  velora_testing::spit(r / "v300.m3u8", hls("../../outside/secret.ts"));
  for (int i = 299; i >= 1; --i) {
    velora_testing::spit(r / fmt::format("v{}.m3u8", i),
                         fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv{}.m3u8\n", i + 1));
  }
  struct Case {
    std::string name, content;
  } cases[] = {
      {"относительный.mp4", hls("../../outside/secret.ts")},
      {"абсолютный.ts", hls(secret)},
      {"адрес.mp4", hls("file://" + secret)},
      {"варианты.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nвариант.m3u8\n"},
      {"триста.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv1.m3u8\n"},
      {"склейка.mp4", "ffconcat version 1.0\nfile '" + secret + "'\n"},
      {"сеанс.mp4", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n"},
      {"сто тысяч.mp4", many},
  };
  for (const auto& c : cases) {
    velora_testing::spit(r / c.name, c.content);
    const auto before = names_in(r);
    Watched watch(outside);
    json a = tool({{"path", (r / c.name).string()}, {"format", "wav"}});
    EXPECT_EQ(a["ok"], false) << c.name << ": " << a.dump();
    EXPECT_EQ(a.value("error", ""),
              c.name + " — это не медиафайл, а список ссылок на другие файлы (" +
                  (c.name == "склейка.mp4" ? "concat" : c.name == "сеанс.mp4" ? "sdp" : "hls") +
                  "); такие списки не открываю: по ссылкам можно прочитать что угодно на диске. Переведи сами файлы, "
                  "на которые он ссылается")
        << c.name;
    EXPECT_EQ(watch.touched(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(names_in(r), before) << c.name;
  }
  // A real clip and a real transport stream of the workspace still convert under the same guard.
  fs::copy_file(outside / "secret.ts", r / "своё.ts");
  for (const char* name : {"своё.ts", "../клип.mp4"}) {
    json a = tool({{"path", (r / name).lexically_normal().string()}, {"format", "mp3"}});
    ASSERT_EQ(a["ok"], true) << name << ": " << a.dump();
    EXPECT_GT(a["data"]["files"][0]["duration_s"].get<double>(), 1.5) << name;
  }
}

TEST_F(HostileMedia, APlaylistNamingItselfIsRefusedWithinTheProbesLimit) {
  const fs::path r = room("loop");
  // 47 bytes that a reader following them would read again and again, growing without end.
  velora_testing::spit(r / "loop.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.mp4\n");
  // Sooner than the probe's own 60-s limit and one ffmpeg run after it.
  json a = tool({{"path", (r / "loop.mp4").string()}, {"format", "mp3"}}, 150s);
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_TRUE(a.value("error", "").starts_with("loop.mp4 — это не медиафайл, а список ссылок на другие файлы (hls)"))
      << a.dump();
  EXPECT_EQ(names_in(r), std::vector<std::string>{"loop.mp4"});
  // The facts of the same file, read in this process, are none: the probe reads no list either.
  const auto started = Clock::now();
  EXPECT_FALSE(cf::probe_report(r / "loop.mp4", "ffprobe", nullptr, true, false));
  EXPECT_LT(Clock::now() - started, 60s);
}

// The commonest containers are told from their first bytes without libav. Whatever the bytes,
// the answer is the one libav's own probe gives (ffprobe names the demuxer it chose): the same
// demuxer fixed for ffmpeg, or the same refusal. Real files of each kind, and near misses built
// to look like one kind on top and be another, or nothing, below.
TEST_F(HostileMedia, ContainersToldByTheirFirstBytesAreTheOnesLibavTells) {
  const fs::path r = room("told");
  const std::string clip = (ws / "клип.mp4").string();
  make({"ffmpeg", "-v", "error", "-i", clip, "-c", "copy", (r / "клип.mov").string()});
  make({"ffmpeg", "-v", "error", "-i", clip, "-c", "copy", (r / "клип.mkv").string()});
  make({"ffmpeg", "-v", "error", "-i", clip, "-vn", "-c", "copy", (r / "звук.m4a").string()});
  make({"ffmpeg", "-v", "error", "-i", clip, "-vn", "-c", "copy", (r / "звук.mka").string()});
  make({"ffmpeg", "-v", "error", "-i", clip, "-vn", "-c:a", "libopus", (r / "звук.webm").string()});
  make({"ffmpeg", "-v", "error", "-i", clip, "-c", "copy", "-f", "mpegts", (r / "поток.mp4").string()});
  const std::string mp4 = velora_testing::slurp(ws / "клип.mp4");
  const std::string mkv = velora_testing::slurp(r / "клип.mkv");
  auto with = [](std::string bytes, std::size_t at, std::string_view part) { return bytes.replace(at, part.size(), part); };
  using namespace std::string_literals;
  const std::pair<std::string, std::string> built[] = {
      {"бренд.3gp", with(mp4, 8, "3gp4")},
      {"jp2.mp4", with(mp4, 8, "jp2 ")},
      {"jxl.mp4", with(mp4, 8, "jxl ")},
      {"id3.mp4", with(mp4, 0, "ID3")},
      {"короткий.mp4", with(mp4, 0, "\0\0\0\x08"s)},
      {"обрывок.mp4", mp4.substr(0, 12)},
      {"список.mp4", "\0\0\0\x18ftypisom\0\0\0\0#EXTM3U\n#EXTINF:2,\n../../outside/secret.ts\n"s},
      {"чужой тип.mkv", with(mkv, mkv.find("matroska"), "matrosha")},
      {"без длины.mkv", with(mkv, 4, "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s)},
      {"обрывок.mkv", mkv.substr(0, 20)},
      {"ebml.mp4", with(mp4, 0, "\x1A\x45\xDF\xA3"s)},
  };
  for (const auto& [name, bytes] : built) velora_testing::spit(r / name, bytes);

  for (const auto& e : fs::directory_iterator(r)) {
    const fs::path file = e.path();
    // ffprobe's log names the demuxer its probe chose, even where the file then fails to open.
    cp::Command c{.program = "ffprobe", .args = {"-v", "debug", "file:" + file.string()}};
    auto probed = cp::run(c, cp::Watch{.limit = 60s});
    ASSERT_TRUE(probed);
    std::string libav;
    if (const auto at = probed->err.find("] Format "); at != std::string::npos) {
      const std::string rest = probed->err.substr(at + std::strlen("] Format "));
      libav = rest.substr(0, rest.find_first_of(", "));
    }
    const auto told = cf::media_source_format(file, nullptr);
    const std::string name = file.filename().string();
    if (libav.empty()) {
      // libav's probe finds no format here: nor is one fixed for ffmpeg.
      EXPECT_TRUE(!told || !*told) << name << ": " << told.value_or("-").value_or("-");
    } else if (told) {
      EXPECT_EQ(told->value_or("-"), libav) << name;
    } else {
      // A refusal names the format libav found.
      EXPECT_NE(told.error().find(libav), std::string::npos) << name << ": " << told.error();
    }
  }
}

TEST_F(HostileMedia, AnOutputGrowingPastItsBudgetIsStoppedAndLeavesNothing) {
  const fs::path r = room("budget");
  // Ten minutes of silence: a small FLAC, a hundred megabytes of plain samples.
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "600", "-c:a", "flac",
        (r / "тишина.flac").string()});
  ASSERT_LT(fs::file_size(r / "тишина.flac"), 4u << 20);
  cf::testing::set_media_output_budget(8u << 20);
  auto answer = cf::convert_file(json{{"path", (r / "тишина.flac").string()}, {"format", "wav"}}, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("FFmpeg остановлен: результат перерос " + cf::size_text(8u << 20) +
                                         " при исходнике в "))
      << answer.error();
  EXPECT_TRUE(answer.error().ends_with("этот файл раздувается без меры, его не перевожу; ничего не сохранено"))
      << answer.error();
  EXPECT_EQ(names_in(r), std::vector<std::string>{"тишина.flac"});
  // Within the budget the same source converts.
  cf::testing::set_media_output_budget(std::nullopt);
  auto fits = cf::convert_file(json{{"path", (r / "тишина.flac").string()}, {"format", "wav"}}, nullptr);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_GT(fs::file_size(r / "тишина.wav"), 100u << 20);
}

TEST_F(HostileMedia, ACutFromPastTheEndFailsBeforeFfmpegRuns) {
  const fs::path r = room("cut");
  fs::copy_file(ws / "клип.mp4", r / "клип.mp4");
  const auto facts = cf::probe_report(r / "клип.mp4", "ffprobe", nullptr, false, true);
  ASSERT_TRUE(facts);
  const double length = *cf::media_info(*facts).duration;
  json a = tool({{"path", (r / "клип.mp4").string()}, {"action", "cut"}, {"options", {{"start", "1:02:03,5"}}}});
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(a.value("error", ""), "Отрезок начинается с 3723.5 с, а ролик длится " +
                                      cf::seconds_arg(std::round(length * 100) / 100) + " с — вырезать нечего")
      << a.dump();
  EXPECT_EQ(names_in(r), std::vector<std::string>{"клип.mp4"});

  // An ffmpeg that notes each start: the refusal comes before it; a start inside the clip runs it.
  const fs::path log = r / ".." / "ffmpeg-starts";
  const fs::path noting = dir / "noting-ffmpeg";
  velora_testing::spit(noting, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(noting, fs::perms::owner_all);
  const fs::path work = r / ".work";
  fs::create_directories(work);
  struct Case {
    double start;
    bool runs;
  } cases[] = {{3723.5, false}, {length, false}, {1.0, true}};
  for (const auto& c : cases) {
    fs::remove(log);
    cf::Options o;
    o.start = c.start;
    auto made = cf::produce(cf::Engine::Ffmpeg, noting.string(), "ffprobe", {r / "клип.mp4"}, work, "mp4",
                            cf::Action::Cut, o, nullptr);
    EXPECT_EQ(made.has_value(), c.runs) << c.start << ": " << (made ? "" : made.error());
    EXPECT_EQ(fs::exists(log), c.runs) << c.start;
  }
  // Without the clip's length (no ffprobe) ffmpeg runs, and its frameless result is no result.
  fs::remove_all(work);
  fs::create_directories(work);
  cf::Options past;
  past.start = 3723.5;
  auto blind = cf::produce(cf::Engine::Ffmpeg, "ffmpeg", std::nullopt, {r / "клип.mp4"}, work, "mp4", cf::Action::Cut,
                           past, nullptr);
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error(), "FFmpeg не записал ни одного кадра из клип.mp4: результат пуст, сохранять нечего");
  EXPECT_EQ(names_in(work), std::vector<std::string>{});
}

TEST_F(HostileMedia, AKilledProgramTakesItsFfmpegAlongAndTheNextStartSweepsTheWorkFolder) {
  const fs::path r = room("killed");
  // Five minutes of 720p into H.264 at its usual setting: half a minute of work or more, far
  // longer than this test waits once the program is gone.
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=5:duration=300", "-c:v", "libx264",
        "-preset", "ultrafast", (r / "long.mp4").string()});
  json request = {{"name", "convert_file"},
                  {"args", {{"path", (r / "long.mp4").string()}, {"format", "mkv"}}},
                  {"call_id", "killed"},
                  {"task_id", "killed"}};
  // An ffmpeg whose messages go nowhere: one that writes them would learn that the program is gone
  // from its first failing write, and this checks the program's end itself reaching it.
  const fs::path quiet = dir / "quiet-bin";
  velora_testing::spit(quiet / "ffmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\" 2>/dev/null\n");
  fs::permissions(quiet / "ffmpeg", fs::perms::owner_all);
  const std::string exe = velora_tool(), text = request.dump();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(text.c_str()), nullptr};
  std::vector<std::string> env_text;
  for (char** e = ::environ; *e; ++e) {
    std::string_view entry(*e);
    env_text.emplace_back(entry.starts_with("PATH=") ? "PATH=" + quiet.string() + ":" + std::string(entry.substr(5))
                                                     : std::string(entry));
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t tool_pid = 0;
  ASSERT_EQ(::posix_spawn(&tool_pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // The encoder runs once a child of the program is ffmpeg itself.
  auto ffmpeg_child = [&] { return velora_testing::child_named(tool_pid, "ffmpeg"); };
  pid_t ffmpeg = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && !(ffmpeg = ffmpeg_child());) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(ffmpeg, 0) << "ffmpeg did not start";
  // Killed once ffmpeg is writing: its output is reached through the program's own descriptor of
  // the folder, which goes with the program.
  auto writing = [&] {
    for (const auto& e : fs::directory_iterator(r)) {
      if (!e.path().filename().string().starts_with(".velora-convert-")) continue;
      std::error_code ec;
      if (fs::file_size(e.path() / "long.mkv", ec) > 0 && !ec) return true;
    }
    return false;
  };
  for (auto until = Clock::now() + 60s; Clock::now() < until && !writing();) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(writing()) << "ffmpeg wrote nothing";
  ::kill(tool_pid, SIGKILL);
  ::waitpid(tool_pid, nullptr, 0);
  // ffmpeg leads a group of its own: the program's end reaches it all the same.
  EXPECT_TRUE(velora_testing::group_ends_within(ffmpeg, 10s));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(r))
    if (e.path().filename().string().starts_with(".velora-convert-")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  // The next start's sweep removes it, the person's files stay.
  velora_tools::sweep_recorded_temporaries();
  EXPECT_FALSE(fs::exists(left.front()));
  EXPECT_EQ(names_in(r), std::vector<std::string>{"long.mp4"});
}

}  // namespace
