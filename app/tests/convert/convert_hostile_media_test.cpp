// Media sources made to hurt: playlists and lists named like clips, files that make ffmpeg write
// without end, a cut that starts past the clip, and a program killed while ffmpeg works for it.
// Every source is made here, small, next to an "outside" folder the calls must never read.

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velora_base/fd_io.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_lib/programs.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"


namespace {

namespace fs = std::filesystem;
namespace cf = velora_lib::convert_file;
namespace cp = velora_tools::child_process;
namespace rw = velora_tools::reader_worker;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string velora_tool() { return std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool"; }

// ---- ISO media boxes, written here ----

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string box(std::string_view type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + payload;
}
std::string full_box(std::string_view type, std::uint32_t flags, const std::string& payload) {
  return box(type, be32(flags) + payload);
}
std::string zeros(std::size_t n) { return std::string(n, '\0'); }
std::string matrix() {
  return be32(0x10000) + zeros(12) + be32(0x10000) + zeros(12) + be32(0x40000000);
}

// One track's sample tables: `samples` samples of one byte (or, for old QuickTime sound, audio
// frames of ima4 packets) in `chunks` chunks of `per_chunk` samples at `data_at` on.
struct Tables {
  bool sound = false;
  std::uint32_t samples = 0;
  std::uint32_t delta = 1;
  std::uint32_t per_chunk = 0;  // 0: all in one chunk
  std::uint32_t chunks = 1;
  std::uint32_t chunk_bytes = 0;
  std::uint32_t data_at = 40;
  std::optional<std::uint32_t> stsc_claims;  // a table count its box does not hold
};

std::string trak(const Tables& t, std::uint32_t id) {
  const std::string tkhd = full_box("tkhd", 3, be32(0) + be32(0) + be32(id) + be32(0) + be32(t.samples) + zeros(8) +
                                                   zeros(4) + be16(0) + be16(t.sound ? 0x100 : 0) + be16(0) + matrix() +
                                                   be32(t.sound ? 0 : 64 << 16) + be32(t.sound ? 0 : 64 << 16));
  const std::string mdhd = full_box("mdhd", 0, be32(0) + be32(0) + be32(t.sound ? 44100 : 25) + be32(t.samples) +
                                                   be16(0x55c4) + be16(0));
  const std::string hdlr = full_box("hdlr", 0, be32(0) + (t.sound ? "soun" : "vide") + zeros(12) + "x" + zeros(1));
  std::string entry;
  if (t.sound) {
    // A QuickTime sound description of version 1: ima4, 64 frames in a 34-byte packet.
    entry = box("ima4", zeros(6) + be16(1) + be16(1) + be16(0) + be32(0) + be16(1) + be16(16) + be16(0) + be16(0) +
                            be32(44100u << 16) + be32(64) + be32(34) + be32(34) + be32(2));
  } else {
    entry = box("mp4v", zeros(6) + be16(1) + zeros(16) + be16(64) + be16(64) + be32(0x480000) + be32(0x480000) +
                            be32(0) + be16(1) + zeros(32) + be16(24) + be16(0xffff));
  }
  const std::string stsd = full_box("stsd", 0, be32(1) + entry);
  const std::string stts = full_box("stts", 0, be32(1) + be32(t.samples) + be32(t.delta));
  const std::string stsc = t.stsc_claims ? full_box("stsc", 0, be32(*t.stsc_claims))
                                         : full_box("stsc", 0, be32(1) + be32(1) +
                                                                   be32(t.per_chunk ? t.per_chunk : t.samples) + be32(1));
  const std::string stsz = full_box("stsz", 0, be32(1) + be32(t.samples));
  std::string offsets;
  for (std::uint32_t i = 0; i < t.chunks; ++i) offsets += be32(t.data_at + i * t.chunk_bytes);
  const std::string stco = full_box("stco", 0, be32(t.chunks) + offsets);
  const std::string stbl = box("stbl", stsd + stts + stsc + stsz + stco);
  const std::string media_header = t.sound ? full_box("smhd", 0, zeros(4)) : full_box("vmhd", 1, zeros(8));
  const std::string dinf = box("dinf", full_box("dref", 0, be32(1) + full_box("url ", 1, "")));
  return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", media_header + dinf + stbl)));
}

std::string movie(const std::vector<Tables>& tracks, const std::string& extra = "") {
  std::string traks;
  for (std::size_t i = 0; i < tracks.size(); ++i) traks += trak(tracks[i], static_cast<std::uint32_t>(i + 1));
  const std::string mvhd = full_box("mvhd", 0, be32(0) + be32(0) + be32(1000) + be32(1000) + be32(0x10000) +
                                                   be16(0x100) + zeros(10) + matrix() + zeros(24) +
                                                   be32(static_cast<std::uint32_t>(tracks.size() + 1)));
  return box("moov", mvhd + traks + extra);
}

std::string ftyp() { return box("ftyp", "isom" + be32(0x200) + "isommp41"); }

// A whole file: the type, a little data, the movie (and whatever follows it).
std::string iso_media(const std::vector<Tables>& tracks, const std::string& extra = "", const std::string& after = "") {
  return ftyp() + box("mdat", zeros(8)) + movie(tracks, extra) + after;
}

// A program's run with its answer, how long it took and the most memory any of its processes held.
struct Measured {
  json answer;
  std::chrono::duration<double> took{};
  long max_rss_kib = 0;
};

// velora-tool under `limits` of prlimit: a bomb that the program did not bound stays within them.
Measured measured_tool(const json& request, const std::vector<std::string>& limits) {
  std::vector<std::string> words = {"prlimit"};
  words.insert(words.end(), limits.begin(), limits.end());
  words.insert(words.end(), {"--", velora_tool(), request.dump()});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto started = Clock::now();
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, "prlimit", &actions, nullptr, argv.data(), ::environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const std::string text = velora_base::read_all(out[0]).value_or(std::string());
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  m.took = Clock::now() - started;
  m.max_rss_kib = usage.ru_maxrss;
  m.answer = json::parse(text, nullptr, false);
  EXPECT_FALSE(m.answer.is_discarded()) << text;
  return m;
}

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
  static json tool(const json& args, std::chrono::seconds limit = 300s, bool guarded = true) {
    json request = {{"name", "convert_file"}, {"args", args}, {"call_id", "hostile"}, {"task_id", "hostile"}};
    if (guarded) request["workspace_guard"] = ws.string();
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
      {"список.mp4", "\0\0\0\x18" "ftypisom\0\0\0\0#EXTM3U\n#EXTINF:2,\n../../outside/secret.ts\n"s},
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
  const char* path = std::getenv("PATH");
  const pid_t tool_pid = velora_testing::spawn_with({exe, text}, "PATH", quiet.string() + ":" + (path ? path : ""));
  ASSERT_GT(tool_pid, 0);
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

// ---- sources made to take the machine's memory ----

// Sample tables that claim more than their file holds: one track of 85 million one-byte samples in
// a few hundred bytes took 2 GB in the program and 2 GB more in ffmpeg for ten seconds, and each
// further track as much again. Each is refused at once with no process near a gigabyte (run under
// 3 GiB, so that a program that did not bound them could take no more). Honest files still
// convert, among them old QuickTime sound, whose samples (frames of compressed packets) outnumber
// its bytes, and movie fragments.
TEST_F(HostileMedia, SampleTablesClaimingMoreThanTheFileHoldsAreRefusedInLittleMemory) {
  const fs::path r = room("tables");
  constexpr std::uint32_t kClaimed = 85'000'000;
  const Tables bomb{.samples = kClaimed};
  const std::string mvex = box("mvex", full_box("trex", 0, be32(1) + be32(1) + be32(0) + be32(1) + be32(0)));
  const std::string fragment =
      box("moof", full_box("mfhd", 0, be32(1)) +
                      box("traf", full_box("tfhd", 0x20000, be32(1)) + full_box("trun", 0, be32(kClaimed))));
  struct Case {
    std::string name, bytes;
    std::uint64_t claimed;  // 0: a table beyond its box
  } cases[] = {
      {"одна дорожка.mp4", iso_media({bomb}), kClaimed},
      {"три дорожки.mp4", iso_media({bomb, bomb, bomb}), 3ull * kClaimed},
      {"фрагменты.mp4", iso_media({Tables{}}, mvex, fragment + box("mdat", zeros(8))), kClaimed},
      // Old sound read chunk by chunk: ten chunks of 2^31 frames, an index entry per 1024 of them.
      {"звук кусками.mov", iso_media({Tables{.sound = true, .samples = 4, .per_chunk = 1u << 31, .chunks = 10}}),
       10ull * (1u << 21)},
      {"таблица больше коробки.mp4", iso_media({Tables{.samples = 4, .stsc_claims = 300'000'000}}), 0},
  };
  for (const auto& c : cases) {
    velora_testing::spit(r / c.name, c.bytes);
    const auto before = names_in(r);
    const auto m = measured_tool({{"name", "convert_file"}, {"args", {{"path", (r / c.name).string()}, {"format", "mp3"}}}},
                                 {"--as=3221225472"});
    const std::string want =
        c.claimed ? fmt::format("{} испорчен или подделан: его таблицы заявляют {} сэмплов, а в файле в {} их поместится "
                                "не больше {}; такой не перевожу",
                                c.name, c.claimed, cf::size_text(c.bytes.size()), c.bytes.size())
                  : c.name + " испорчен или подделан: его таблица сэмплов заявляет больше записей, чем в ней помещается; "
                             "такой не перевожу";
    EXPECT_EQ(m.answer.value("error", ""), want) << c.name << " (" << c.bytes.size() << " bytes)";
    EXPECT_LT(m.took, 10s) << c.name;
    EXPECT_LT(m.max_rss_kib, 1 << 20) << c.name;
    EXPECT_EQ(names_in(r), before) << c.name;
  }

  // An honest clip under the same 3 GiB: the engines' own limit is held within it.
  const auto honest = measured_tool(
      {{"name", "convert_file"}, {"args", {{"path", (ws / "клип.mp4").string()}, {"format", "mp3"}, {"output", r.string()}}}},
      {"--as=3221225472"});
  EXPECT_EQ(honest.answer["ok"], true) << honest.answer.dump();
  fs::remove(r / "клип.mp3");

  // Old QuickTime sound: 12,800 ima4 frames in 20 chunks of 340 bytes, more samples than the file
  // has bytes, as such files always had.
  const std::string sound = box("mdat", zeros(20 * 340));
  const Tables old{.sound = true, .samples = 12800, .per_chunk = 640, .chunks = 20, .chunk_bytes = 340, .data_at = 32};
  const std::string quicktime = ftyp() + sound + movie({old});
  ASSERT_GT(12800u, quicktime.size());
  velora_testing::spit(r / "старый звук.mov", quicktime);
  make({"ffmpeg", "-v", "error", "-i", (ws / "клип.mp4").string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
        (r / "кусками.mp4").string()});
  for (const char* name : {"старый звук.mov", "кусками.mp4"}) {
    json a = tool({{"path", (r / name).string()}, {"format", "mp3"}});
    ASSERT_EQ(a["ok"], true) << name << ": " << a.dump();
    EXPECT_GT(a["data"]["files"][0]["duration_s"].get<double>(), 0.2) << name;
  }
}

// A file whose tables fit it and still take long and much to read: fifty million one-byte samples
// are a fifty-megabyte file (sparse here) and over a gigabyte of index. Its facts are read in a
// child that may take a gigabyte more than the program: the program itself does not grow, and a
// stop ends the reading at once.
TEST_F(HostileMedia, FactsThatTakeGigabytesToReadAreReadApartAndAStopEndsThem) {
  const fs::path r = room("heavy facts");
  auto sparse = [&](const std::string& name, std::uint32_t samples) {
    const std::size_t movie_size = movie({Tables{.samples = samples}}).size();
    const auto data_at = static_cast<std::uint32_t>(ftyp().size() + movie_size + 8);
    const std::string head = ftyp() + movie({Tables{.samples = samples, .data_at = data_at}}) + be32(8 + samples) + "mdat";
    const fs::path file = r / name;
    velora_testing::spit(file, head);
    fs::resize_file(file, head.size() + samples);
    return file;
  };
  const fs::path heavy = sparse("тяжёлый.mp4", 50'000'000);
  {
    velora_testing::PeakFromNow peak;
    const auto started = Clock::now();
    // Whatever the child makes of it within its gigabyte (here: the facts without the index it
    // could not hold) is the answer.
    cf::probe_report(heavy, "ffprobe", nullptr, false, true);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_LT(peak.rise_kib(), 256 << 10) << "the program itself grew";
  }
  // A reading that fits the child's gigabyte and takes a while: stopped a fifth of the way in, it
  // ends at once, long before it would have ended by itself.
  const fs::path slow = sparse("долгий.mp4", 25'000'000);
  auto started = Clock::now();
  ASSERT_TRUE(cf::probe_report(slow, "ffprobe", nullptr, false, true));
  const auto whole = Clock::now() - started;
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("facts");
  started = Clock::now();
  std::thread stop([&] {
    std::this_thread::sleep_for(whole / 5);
    state.cancel("facts");
  });
  const auto facts = cf::probe_report(slow, "ffprobe", guard, false, true);
  const auto stopped = Clock::now() - started;
  stop.join();
  EXPECT_FALSE(facts);
  EXPECT_LT(stopped, whole * 7 / 10) << "the stop did not end the reading";
  EXPECT_LT(stopped - whole / 5, 2s);
}

namespace {

// A GIF of a `width` × `height` canvas whose `frames` frames each change one pixel.
std::string canvas_gif(std::uint16_t width, std::uint16_t height, int frames) {
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  std::string g = "GIF89a" + le16(width) + le16(height) + std::string("\xF0\0\0", 3) + std::string("\0\0\0\xFF\xFF\xFF", 6);
  g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);
  for (int i = 0; i < frames; ++i) {
    g += std::string("\x21\xF9\x04\x04\x04\0\0\0", 8);
    const auto x = static_cast<std::uint16_t>((i * 7919) % width), y = static_cast<std::uint16_t>((i * 104729) % height);
    g += "\x2C" + le16(x) + le16(y) + le16(1) + le16(1) + std::string(1, '\0');
    // One pixel of colour i % 2 in two-bit codes: clear, the colour, end.
    const unsigned bits = 4u | (static_cast<unsigned>(i % 2) << 3) | (5u << 6);
    g += std::string{2, 2, static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8), 0};
  }
  return g + ";";
}

}  // namespace

// The frame a video encoder is given is the bomb: a GIF canvas of 8192 pixels a side took ffmpeg to
// 17.7 GB. The frame is held to 3840 px on its long side, and the answer says so; an engine that a
// signal ends (the kernel's answer to a process that took too much) is told as that.
TEST_F(HostileMedia, AVideoEncoderGetsAFrameOfAtMost3840PxAndADeathBySignalIsTold) {
  const fs::path r = room("canvas");
  velora_testing::spit(r / "полоса.gif", canvas_gif(8192, 64, 20));
  auto a = cf::convert_file(json{{"path", (r / "полоса.gif").string()}, {"format", "mp4"}}, nullptr);
  ASSERT_TRUE(a) << a.error();
  const json& made = a->data["files"][0];
  EXPECT_EQ(made["width"], 3840) << made.dump();
  EXPECT_EQ(made["height"], 30) << made.dump();
  EXPECT_EQ(a->data["notes"], json::array({"Кадр 8192×64 больше 3840 px по длинной стороне — видео записано "
                                           "уменьшенным до 3840 px"}));

  const fs::path killed = dir / "killed-bin" / "ffmpeg";
  velora_testing::spit(killed, "#!/bin/sh\nkill -KILL $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  const fs::path work = r / ".work";
  fs::create_directories(work);
  auto died = cf::produce(cf::Engine::Ffmpeg, killed.string(), "ffprobe", {ws / "клип.mp4"}, work, "mkv",
                          cf::Action::Convert, {}, nullptr);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "FFmpeg прерван сигналом 9 — вероятно, не хватило памяти; ничего не сохранено");
  EXPECT_EQ(names_in(work), std::vector<std::string>{});
}

// Every engine of the conversion runs under the engines' address-space limit, as each one itself
// reports it (the headless browser excepted: it reserves more address space than any such limit
// by design and would not start). The office conversion's engine is checked in its own suite.
TEST_F(HostileMedia, EveryEngineRunsUnderTheAddressSpaceLimit) {
  const fs::path r = room("limits");
  const fs::path bin = dir / "limited-bin", noted = dir / "limits-noted";
  fs::create_directories(bin);
  fs::create_directories(noted);
  struct Run {
    std::string name;      // as the conversion looks it up
    std::string real;      // the program it is
    std::string source;    // a file of the room
    std::string format;
  } engines[] = {
      {"ffmpeg", "ffmpeg", "кадр.gif", "mp4"}, {"pdftoppm", "pdftoppm", "лист.pdf", "png"},
      {"magick", "convert", "точка.png", "jpg"}, {"ddjvu", "ddjvu", "скан.djvu", "pdf"},
      {"pandoc", "pandoc", "заметка.md", "html"},
  };
  velora_testing::spit(r / "кадр.gif", canvas_gif(64, 48, 3));
  velora_testing::spit(r / "лист.pdf",
                       "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] "
                       "/Count 1 >> endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >> endobj\ntrailer "
                       "<< /Root 1 0 R >>\n%%EOF\n");
  make({"convert", "-size", "32x32", "xc:red", (r / "точка.png").string()});
  make({"convert", "-size", "64x64", "xc:white", (dir / "скан.ppm").string()});
  make({"c44", (dir / "скан.ppm").string(), (r / "скан.djvu").string()});
  velora_testing::spit(r / "заметка.md", "# Заметка\n\nТекст.\n");
  for (const auto& e : engines) {
    const auto real = velora_lib::programs::locate(e.real);
    ASSERT_TRUE(real) << e.real;
    velora_testing::spit(bin / e.name, "#!/bin/sh\nulimit -v > '" + (noted / e.name).string() + "'\nexec '" + *real +
                                           "' \"$@\"\n");
    fs::permissions(bin / e.name, fs::perms::owner_all);
  }
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  for (const auto& e : engines) velora_lib::programs::forget(e.name);
  const std::string limit = std::to_string(velora_lib::programs::engine_address_space() / 1024);
  for (const auto& e : engines) {
    auto a = cf::convert_file(json{{"path", (r / e.source).string()}, {"format", e.format}}, nullptr);
    EXPECT_TRUE(a) << e.name << ": " << (a ? "" : a.error());
    EXPECT_EQ(std::string(velora_testing::slurp(noted / e.name)), limit + "\n") << e.name;
  }
  ::setenv("PATH", path.c_str(), 1);
  for (const auto& e : engines) velora_lib::programs::forget(e.name);
}

// PDF pages are drawn within 1200 dpi and 100 megapixels a page: three pages of 200 × 200 inches in
// 493 bytes gave 3.6 GB of TIFF, an A4 page at 2400 dpi a TIFF of 1.67 GB. Both are refused with the
// page and its size named (run under 3 GiB of memory and 256 MiB a file, so that a program that did
// not refuse could do no more). And pdftoppm, ImageMagick and DjVuLibre keep to the output budget
// as ffmpeg does.
TEST_F(HostileMedia, PdfPagesBeyondTheirBoundAreRefusedAndEveryDrawingKeepsToTheBudget) {
  const fs::path r = room("pages");
  auto pdf = [](const std::vector<std::string>& boxes) {
    std::string kids, pages;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      kids += (i ? " " : "") + std::to_string(i + 3) + " 0 R";
      pages += std::to_string(i + 3) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [" + boxes[i] + "] >> endobj\n";
    }
    return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [" + kids +
           "] /Count " + std::to_string(boxes.size()) + " >> endobj\n" + pages + "trailer << /Root 1 0 R >>\n%%EOF\n";
  };
  const std::string huge = "0 0 14400 14400", a4 = "0 0 595 842";
  velora_testing::spit(r / "огромные.pdf", pdf({huge, huge, huge}));
  velora_testing::spit(r / "лист.pdf", pdf({a4}));
  const std::string rule = ": страницы PDF рисую не больше чем в 1200 dpi и 100 мегапикселей, укажи dpi не больше ";
  struct Case {
    std::string name;
    json options;
    std::string want;
  } cases[] = {
      {"огромные.pdf", json::object(), "Страница 1 (5080×5080 мм) при 150 dpi — это 30000×30000 пикселей" + rule + "49"},
      {"лист.pdf", {{"dpi", 2400}}, "Страница 1 (210×297 мм) при 2400 dpi — это 19833×28067 пикселей" + rule + "1017"},
  };
  for (const auto& c : cases) {
    const auto before = names_in(r);
    json args = {{"path", (r / c.name).string()}, {"format", "tif"}};
    if (!c.options.empty()) args["options"] = c.options;
    const auto m = measured_tool({{"name", "convert_file"}, {"args", args}}, {"--as=3221225472", "--fsize=268435456"});
    EXPECT_EQ(m.answer.value("error", ""), c.want) << c.name << ": " << m.answer.dump();
    EXPECT_LT(m.took, 10s) << c.name;
    EXPECT_EQ(names_in(r), before) << c.name;
  }

  // Twelve ordinary pages, a plain picture and a scanned page, each drawn past a budget of 256 KiB.
  velora_testing::spit(r / "двенадцать.pdf", pdf(std::vector<std::string>(12, a4)));
  make({"convert", "-size", "1000x1000", "plasma:", (r / "снимок.png").string()});
  make({"convert", "-size", "800x800", "plasma:", (dir / "страница.ppm").string()});
  make({"c44", (dir / "страница.ppm").string(), (r / "страница.djvu").string()});
  cf::testing::set_media_output_budget(256u << 10);
  const std::pair<std::string, std::string> drawn[] = {
      {"двенадцать.pdf", "Poppler (pdftoppm)"}, {"снимок.png", "ImageMagick"}, {"страница.djvu", "DjVuLibre (ddjvu)"}};
  for (const auto& [name, engine] : drawn) {
    const auto before = names_in(r);
    auto a = cf::convert_file(json{{"path", (r / name).string()}, {"format", "tif"}}, nullptr);
    ASSERT_FALSE(a) << name;
    EXPECT_TRUE(a.error().starts_with(engine + " остановлен: результат перерос 256 КБ при исходнике в ")) << a.error();
    EXPECT_TRUE(a.error().ends_with("ничего не сохранено")) << a.error();
    EXPECT_EQ(names_in(r), before) << name;
  }
}

// A PDF whose references declare twenty million objects in some two hundred kilobytes: reading its
// page sizes took the program near 800 MB (poppler keeps a record for every entry) before the
// drawing began. A reader worker reads them from the file the conversion holds, here under a lowered
// limit that its renderer cannot read the file within: the program's own memory stays as it was,
// and the file goes to pdftoppm as it is, as every file the renderer cannot read, which draws it
// under its own limits. The same shape declaring a thousand is drawn at its pages' sizes, and what
// the worker reads is the held file even once its name leads to another.
TEST_F(HostileMedia, APdfsPageSizesAreReadByAWorkerFromTheFileHeld) {
  const fs::path r = room("page sizes");
  const fs::path heavy = r / "тяжёлый.pdf", light = r / "лёгкий.pdf";
  velora_testing::spit(heavy, velora_testing::declared_objects_pdf(20'000'000));
  ASSERT_LT(fs::file_size(heavy), 256u * 1024);
  velora_testing::spit(light, velora_testing::declared_objects_pdf(1000));
  rw::test_hooks::set_limits(320ull << 20, std::nullopt);
  rw::test_hooks::drop_idle();
  for (const auto& [source, stem] : {std::pair{heavy, "тяжёлый"}, std::pair{light, "лёгкий"}}) {
    velora_testing::PeakFromNow peak;
    auto converted = cf::convert_file(json{{"path", source.string()}, {"format", "png"}, {"options", {{"dpi", 72}}}}, nullptr);
    EXPECT_LT(peak.rise_kib() / 1024, 64) << stem;
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->data.value("count", 0), 2) << stem;
    for (const auto& file : converted->data.at("files")) {
      EXPECT_EQ(file.value("width", 0), 612) << stem;
      EXPECT_EQ(file.value("height", 0), 792) << stem;
    }
  }

  auto held = cf::HeldSources::hold({light});
  ASSERT_TRUE(held) << held.error();
  velora_testing::spit(r / "другой.pdf", velora_testing::pdf_from_objects({
                                             "",
                                             "<< /Type /Catalog /Pages 2 0 R >>",
                                             "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>",
                                         }));
  fs::rename(r / "другой.pdf", light);
  const auto runs = cf::page_runs(held->paths().front(), 72, nullptr);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((std::array<std::uint32_t, 4>{runs->front().first, runs->front().last, runs->front().width, runs->front().height}),
            (std::array<std::uint32_t, 4>{1, 2, 612, 792}));
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  rw::test_hooks::drop_idle();
}

// ---- pictures merged into one PDF ----

namespace {

// The peak of this process's own resident memory, in KiB (VmHWM).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

std::string output_of(std::vector<std::string> argv) {
  auto r = cp::run(cp::Command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}}, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r && r->code() == 0) << argv.front() << ": " << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

}  // namespace

// Large pictures merged into one PDF: each page's pixels (a hundred megabytes and more a page)
// once stayed in the program until the whole PDF was written, 1.5 GB and more for a few pages.
// Now each page goes into the PDF as it is made, and the program's own memory keeps far below one
// page's pixels. Measured in a copy of this process made for the call, whose peak starts at what
// it had when it was made.
TEST_F(HostileMedia, LargePicturesMergeIntoOnePdfWithoutTheirPixelsInTheProgram) {
  const fs::path r = room("big pictures");
  const std::vector<fs::path> pictures = {r / "первая.png", r / "вторая.png"};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
          fmt::format("color=c=white:s=6000x6000,drawbox=x={}:y=500:w=4000:h=3000:color={}:t=fill", 500 + 500 * i,
                      i ? "navy" : "orange"),
          "-frames:v", "1", pictures[i].string()});
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(report[0]);
    const long before = peak_kib();
    auto merged = cf::convert_file(json{{"paths", {pictures[0].string(), pictures[1].string()}},
                                        {"format", "pdf"},
                                        {"action", "merge"}},
                                   nullptr);
    const json answer = {{"grew_kib", peak_kib() - before},
                         {"error", merged ? std::string() : merged.error()},
                         {"path", merged && !merged->paths.empty() ? merged->paths.front() : std::string()}};
    const std::string text = answer.dump();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  const json answer = json::parse(velora_base::read_all(report[0]).value_or(std::string()), nullptr, false);
  ::close(report[0]);
  ::waitpid(copy, nullptr, 0);
  ASSERT_FALSE(answer.is_discarded());
  ASSERT_EQ(answer["error"], "");
  // One page's pixels alone are 103 MiB.
  EXPECT_LT(answer["grew_kib"].get<long>(), 48 * 1024);
  const std::string pdf = answer["path"];
  EXPECT_EQ(fs::path(pdf), r / "первая + вторая.pdf");
  output_of({"qpdf", "--check", pdf});
  const std::string list = output_of({"pdfimages", "-list", pdf});
  EXPECT_NE(list.find("   1     0 image    6000  6000  rgb "), std::string::npos) << list;
  EXPECT_NE(list.find("   2     1 image    6000  6000  rgb "), std::string::npos) << list;
  EXPECT_EQ(names_in(r), (std::vector<std::string>{"вторая.png", "первая + вторая.pdf", "первая.png"}));
}

// The program killed while it merges pictures: its page pictures, the neutral names of its sources
// and the links to them lay in the system's temporary folder and stayed there for good (hundreds of
// megabytes). They are the job's, and the next start's sweep removes them with its work folder.
TEST_F(HostileMedia, AMergeKilledHalfWayLeavesNothingOnceTheProgramStartsAgain) {
  const fs::path r = room("merge killed"), temp = dir / "merge-temp";
  fs::create_directories(temp);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = r / fmt::format("лист {}.png", i + 1);
    make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
          fmt::format("color=c=white:s=3000x3000,drawbox=x={}:y=100:w=2000:h=2000:color=teal:t=fill", 100 + 200 * i),
          "-frames:v", "1", p.string()});
    paths.push_back(p.string());
  }
  const json request = {{"name", "convert_file"},
                        {"args", {{"paths", paths}, {"format", "pdf"}, {"action", "merge"}}},
                        {"call_id", "merge-killed"},
                        {"task_id", "merge-killed"}};
  const std::string exe = velora_tool(), line = request.dump();
  const pid_t tool_pid = velora_testing::spawn_with({exe, line}, "TMPDIR", temp.string());
  ASSERT_GT(tool_pid, 0);
  // Killed once a page picture is made, wherever the merge keeps them.
  auto page_made = [&] {
    for (const fs::path& root : {temp, r}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".ppm") return true;
    }
    return false;
  };
  for (auto until = Clock::now() + 120s; Clock::now() < until && !page_made();) std::this_thread::sleep_for(2ms);
  std::vector<pid_t> engines;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto stat = velora_testing::proc_stat(entry.path());
    if (stat && stat->ppid == tool_pid) engines.push_back(std::stoi(entry.path().filename().string()));
  }
  ::kill(tool_pid, SIGKILL);
  ::waitpid(tool_pid, nullptr, 0);
  ASSERT_TRUE(page_made()) << "no page picture was ever made";
  for (pid_t engine : engines) EXPECT_TRUE(velora_testing::group_ends_within(engine, 10s)) << engine;
  std::vector<std::string> work;
  for (const auto& name : names_in(r))
    if (name.starts_with(".velora-convert-")) work.push_back(name);
  ASSERT_EQ(work.size(), 1u) << "the kill did not fall inside the merge";

  velora_tools::sweep_recorded_temporaries();
  EXPECT_EQ(names_in(temp), std::vector<std::string>{});
  EXPECT_EQ(names_in(r), (std::vector<std::string>{"лист 1.png", "лист 2.png", "лист 3.png", "лист 4.png"}));
}

// ---- sources that are not files, and sources swapped after the check ----

// A pipe named like a clip held convert_file for up to six hours (only a stop ended it); a device
// would be read without end. Each is refused before anything opens it.
TEST_F(HostileMedia, APipeOrADeviceIsRefusedBeforeAnythingReadsIt) {
  const fs::path r = room("pipes");
  ASSERT_EQ(::mkfifo((r / "clip.mp4").c_str(), 0600), 0);
  fs::create_symlink(r / "clip.mp4", r / "ссылка.mp4");
  fs::create_symlink("/dev/zero", dir / "нули.mp4");
  Watched watch(r);
  struct Case {
    json args;
    bool guarded;
    std::string name;
  } cases[] = {
      {{{"path", (r / "clip.mp4").string()}, {"format", "mp3"}}, true, "clip.mp4"},
      {{{"path", (r / "ссылка.mp4").string()}, {"format", "mp3"}}, true, "ссылка.mp4"},
      {{{"paths", {(ws / "клип.mp4").string(), (r / "clip.mp4").string()}}, {"format", "mp3"}}, true, "clip.mp4"},
      {{{"path", (dir / "нули.mp4").string()}, {"format", "mp3"}}, false, "нули.mp4"},
  };
  for (const auto& c : cases) {
    json a = tool(c.args, 30s, c.guarded);
    EXPECT_EQ(a.value("error", ""), c.name + " — не файл, а канал или устройство; такие не перевожу") << a.dump();
  }
  const auto touched = watch.touched();
  EXPECT_EQ(std::count(touched.begin(), touched.end(), "clip.mp4"), 0);
  EXPECT_EQ(names_in(r), (std::vector<std::string>{"clip.mp4", "ссылка.mp4"}));
}

namespace {

// A folder of the workspace swapped for a link to a folder outside and back.
struct Swap {
  fs::path folder, aside, outside;
  void in() const {
    fs::rename(folder, aside);
    fs::create_directory_symlink(outside, folder);
  }
  void out() const {
    fs::remove(folder);
    fs::rename(aside, folder);
  }
};

}  // namespace

// Checked while "sub" was a folder, run after it became a link to a folder outside holding a clip
// of the same name: the conversion reads nothing outside and writes nothing there, whether the
// link stands in the source's way or in the output's.
TEST_F(HostileMedia, AFolderSwappedForALinkAfterTheGuardsCheckIsNotFollowed) {
  const fs::path r = room("swapped"), sub = r / "sub", away = dir / "away";
  fs::create_directories(sub);
  fs::create_directories(away);
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:duration=2.5", "-c:a", "aac",
        (away / "клип.m4a").string()});
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
        (sub / "клип.m4a").string()});
  fs::copy_file(sub / "клип.m4a", r / "своё.m4a");
  // A PDF whose page sizes are read before it is drawn, and one of the same name outside.
  const auto page = [](int side) {
    return velora_testing::pdf_from_objects({"", "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                             fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {0} {0}] >>", side)});
  };
  velora_testing::spit(sub / "лист.pdf", page(72));
  velora_testing::spit(away / "лист.pdf", page(144));
  const Swap swap{sub, r / "aside", away};
  const auto outside_before = names_in(away);
  const json cases[] = {
      // The link in the source's way (the result going to the room), in the way of both, in the output's.
      {{"path", (sub / "клип.m4a").string()}, {"format", "mp3"}, {"output", r.string()}},
      {{"path", (sub / "клип.m4a").string()}, {"format", "mp3"}},
      {{"path", (r / "своё.m4a").string()}, {"format", "mp3"}, {"output", sub.string()}},
      {{"path", (sub / "лист.pdf").string()}, {"format", "png"}, {"output", r.string()}},
  };
  for (const auto& args : cases) {
    auto held = velora_tools::workspace::confine_and_hold(args, ws.string());
    ASSERT_TRUE(held) << held.error();
    swap.in();
    std::expected<cf::Outcome, std::string> a = std::unexpected(std::string());
    {
      velora_tools::workspace::ConfinedScope confined(*held);
      a = cf::convert_file(args, nullptr);
    }
    swap.out();
    ASSERT_FALSE(a) << args.dump() << " converted " << a->data.dump();
    EXPECT_TRUE(a.error().ends_with("Действие требует подтверждения пользователя.")) << a.error();
    EXPECT_EQ(names_in(away), outside_before);
    EXPECT_EQ(names_in(sub), (std::vector<std::string>{"клип.m4a", "лист.pdf"}));
    EXPECT_EQ(names_in(r), (std::vector<std::string>{"sub", "своё.m4a"}));
  }
  // In place, the same calls convert.
  for (const auto& args : cases) {
    velora_tools::dispatch::ToolRequest request;
    request.name = "convert_file";
    request.args = args;
    request.workspace_guard = ws.string();
    auto routed = velora_lib::commands::route_tool(velora_lib::state::app(), "swapped", request, nullptr);
    ASSERT_TRUE(routed);
    EXPECT_TRUE(routed->ok) << routed->error.value_or("");
  }
}

// A thread swaps the folder for the link and back as fast as it can while calls go through the
// router with the workspace guard: some are refused, none reads the clip outside or writes there.
// Who wins the race is the machine's affair (a starved swapper may leave the link in through a
// whole run of quick refusals), so each round also makes a call with the folder held in place and
// one with the link held in by the test: every round has a call that must convert and one that
// must be refused, on any machine.
TEST_F(HostileMedia, NoConversionReachesOutsideWhileAFolderIsSwappedInALoop) {
  const fs::path r = room("racing"), sub = r / "sub", away = dir / "far";
  fs::create_directories(sub);
  fs::create_directories(away);
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:duration=2.5", "-c:a", "aac",
        (away / "клип.m4a").string()});
  make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
        (sub / "клип.m4a").string()});
  const auto outside_before = names_in(away);
  const Swap swap{sub, r / "aside", away};
  auto call = [&] {
    velora_tools::dispatch::ToolRequest request;
    request.name = "convert_file";
    request.args = {{"path", (sub / "клип.m4a").string()}, {"format", "mp3"}};
    request.workspace_guard = ws.string();
    return velora_lib::commands::route_tool(velora_lib::state::app(), "race", request, nullptr);
  };
  int converted = 0;
  for (int round = 0; round < 4; ++round) {
    // In place: converts.
    auto in_place = call();
    ASSERT_TRUE(in_place);
    EXPECT_TRUE(in_place->ok) << "round " << round << ": " << in_place->error.value_or("");
    if (in_place->ok) ++converted;
    // The link in: refused.
    swap.in();
    auto linked = call();
    swap.out();
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->ok) << "round " << round;
    EXPECT_EQ(names_in(away), outside_before) << "round " << round;
    // Raced: whatever each call meets, nothing outside is read or written. Each call starts after
    // at least one more swap, so the swapper runs through the whole phase.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        std::error_code ec;
        fs::rename(sub, swap.aside, ec);
        fs::create_directory_symlink(away, sub, ec);
        std::this_thread::yield();
        fs::remove(sub, ec);
        fs::rename(swap.aside, sub, ec);
        ++swaps;
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 8; ++i) {
      for (const int from = swaps; swaps == from;) std::this_thread::yield();
      auto raced = call();
      ASSERT_TRUE(raced);
      if (raced->ok) ++converted;
    }
    stop = true;
    swapper.join();
    // The swapper stops with the folder back in place.
    ASSERT_FALSE(fs::is_symlink(sub));
    ASSERT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(names_in(away), outside_before) << "round " << round;
  }
  EXPECT_GT(converted, 0) << "no call ever got through; the race proves nothing";
  // Every result is the workspace's clip, of a second; the one outside lasts two and a half.
  int results = 0;
  for (const auto& name : names_in(sub)) {
    if (!name.ends_with(".mp3")) continue;
    ++results;
    const auto facts = cf::probe_report(sub / name, "ffprobe", nullptr, false, true);
    ASSERT_TRUE(facts) << name;
    EXPECT_LT(cf::media_info(*facts).duration.value_or(0), 1.5) << name;
  }
  EXPECT_EQ(results, converted);
}

}  // namespace
