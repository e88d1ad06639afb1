// The conversion tools beside their outside programs run directly, in the same run:
// - convert_file compressing a 60-second clip to a size, against the same ffmpeg arguments
//   (aim: at most 1.05x);
// - convert_document docx -> pdf, against `soffice --convert-to pdf` with a fresh profile
//   (aim: at most 1.1x).
// - convert_file row by row (mp3, gif, png -> pdf, a folder into 7z, md -> docx, djvu -> pdf)
//   against the same engine run by hand (aim: at most 1.2x; md -> docx at most 1.3x, with the
//   Pandoc runs one call makes).
// Each pair reports the peer's seconds and the ratio as counters.
// - webm from a 1080p clip with the arguments convert_file builds, on two processors: the encode
//   time over the clip's length (aim: at most 1.5x), beside libvpx's "good" speed 4 the tool used
//   before.
// - four and eight pictures of 11000 x 11000 merged into one PDF through velora-tool: the seconds
//   (aim: within 60) and the peak of the runner's own resident memory (aim: under 256 MB; the
//   pages' pixels once took it past 1.5 GB).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_testing/bench_peer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace cf = velora_lib::convert_file;

namespace {

const fs::path& scratch() {
  static const fs::path p = fs::temp_directory_path() / fmt::format("velora-convert-bench-{}", ::getpid());
  return p;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

const fs::path& clip() {
  static const fs::path p = [] {
    fs::create_directories(scratch() / "clips");
    fs::path c = scratch() / "clip.mp4";
    std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 -f lavfi -i "
                 "sine=duration=60 -c:v libx264 -preset ultrafast -crf 18 -c:a aac -shortest " +
                 sh_quote(c.string()))
                    .c_str());
    return c;
  }();
  return p;
}

const fs::path& document() {
  static const fs::path p = [] {
    fs::create_directories(scratch() / "docs");
    fs::path txt = scratch() / "report.txt";
    std::system(("printf 'Отчёт\\nСтрока\\n' > " + sh_quote(txt.string())).c_str());
    std::system(("soffice -env:UserInstallation=file://" + (scratch() / "p0").string() +
                 " --headless --convert-to docx --outdir " + sh_quote(scratch().string()) + " " + sh_quote(txt.string()) +
                 " >/dev/null 2>&1")
                    .c_str());
    return scratch() / "report.docx";
  }();
  return p;
}

void CompressThroughTool(benchmark::State& state) {
  const fs::path input = clip();
  double peer = 0;
  {
    // The peer: ffmpeg with the arguments the tool builds for its first pass.
    cf::MediaInfo media;
    media.duration = 60;
    auto args = cf::ffmpeg_args(input, (scratch() / "peer.mp4").string(), "mp4", 1.0, cf::Action::Compress,
                                cf::Options{.target_mb = 4}, media);
    std::string cmd = "ffmpeg";
    for (auto& a : *args) cmd += " " + sh_quote(a);
    fs::remove(scratch() / "peer.mp4");
    peer = velora_testing::bench::run_seconds(cmd + " >/dev/null 2>&1");
  }
  double ours = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = cf::convert_file(
        json{{"path", input.string()}, {"action", "compress"}, {"target_mb", 4}, {"output", (scratch() / "clips").string()}},
        nullptr);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["peer_s"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK(CompressThroughTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void DocxToPdfThroughTool(benchmark::State& state) {
  const fs::path doc = document();
  const double peer = velora_testing::bench::run_seconds(
      "soffice -env:UserInstallation=file://" + (scratch() / "fresh").string() + " --headless --convert-to pdf --outdir " +
      sh_quote((scratch() / "peer").string()) + " " + sh_quote(doc.string()) + " >/dev/null 2>&1");
  double ours = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = velora_lib::convert::convert_document(
        json{{"path", doc.string()}, {"format", "pdf"}, {"output", (scratch() / "docs").string()}}, nullptr);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["peer_s"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK(DocxToPdfThroughTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- convert_file against its engine run by hand, row by row ----
// Each row runs the engine by hand, convert_file in this process and the same call through
// velora-tool in turn, five times each, and reports the medians and their ratios to the engine by
// hand (aim: at most 1.2x, md -> docx 1.3x through velora-tool): `ratio` counts no program start,
// `tool_ratio` the whole call as the agent's runs, its runner's start included.

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Fixtures {
  fs::path clip, picture, folder, markdown, djvu;
  cf::MediaInfo clip_media;
};

const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures x;
    const fs::path d = scratch() / "rows";
    fs::create_directories(d / "folder" / "inner");
    x.clip = d / "clip.mp4";
    std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 -f lavfi -i "
                 "sine=duration=10 -c:v libx264 -preset ultrafast -c:a aac -shortest " + sh_quote(x.clip.string()))
                    .c_str());
    x.clip_media.duration = 10;
    x.clip_media.has_video = true;
    x.clip_media.has_audio = true;
    x.clip_media.width = 640;
    x.clip_media.height = 360;
    x.picture = d / "photo.png";
    std::system(("convert -size 1600x1200 plasma:fractal -seed 7 " + sh_quote(x.picture.string())).c_str());
    x.folder = d / "folder";
    for (int i = 0; i < 40; ++i) {
      std::system(fmt::format("head -c 20000 /dev/urandom > {}", sh_quote((x.folder / fmt::format("f{}.bin", i)).string()))
                      .c_str());
    }
    std::system(fmt::format("seq 1 50000 > {}", sh_quote((x.folder / "inner" / "numbers.txt").string())).c_str());
    x.markdown = d / "notes.md";
    std::string md = "# Заметки\n\n";
    for (int i = 0; i < 200; ++i) md += fmt::format("## Раздел {}\n\nТекст раздела {} с **выделением** и списком:\n\n- один\n- два\n\n", i, i);
    std::ofstream(x.markdown) << md;
    x.djvu = d / "scan.djvu";
    std::system(("convert -size 1700x2200 xc:white -fill black -draw 'rectangle 100,100 1600,400' " +
                 sh_quote((d / "scan.ppm").string()) + " && c44 " + sh_quote((d / "scan.ppm").string()) + " " +
                 sh_quote(x.djvu.string()))
                    .c_str());
    return x;
  }();
  return f;
}

std::string ffmpeg_by_hand(const fs::path& input, const fs::path& out, std::string_view format, const cf::MediaInfo& m) {
  auto args = cf::ffmpeg_args(input, out.string(), format, 1.0, cf::Action::Convert, cf::Options{}, m);
  std::string cmd = "ffmpeg";
  for (auto& a : *args) cmd += " " + sh_quote(a);
  return cmd;
}

void row(benchmark::State& state, const std::string& by_hand, const fs::path& by_hand_out, const json& args) {
  const fs::path out = scratch() / "row-out";
  std::vector<double> peer, ours, tool;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      std::error_code ec;
      fs::remove_all(by_hand_out, ec);
      fs::create_directories(by_hand_out.parent_path(), ec);
      const double p = velora_testing::bench::run_seconds(by_hand + " >/dev/null 2>&1");
      if (p < 0) {
        state.SkipWithError("the engine by hand failed");
        return;
      }
      peer.push_back(p);
      fs::remove_all(out, ec);
      json a = args;
      a["output"] = out.string();
      const auto start = std::chrono::steady_clock::now();
      auto r = cf::convert_file(a, nullptr);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
#ifdef VELORA_TOOL
      fs::remove_all(out, ec);
      const json request = {{"name", "convert_file"}, {"args", a}};
      const fs::path answer = scratch() / "tool-answer.json";
      const double t = velora_testing::bench::run_seconds(std::string(VELORA_TOOL) + " " + sh_quote(request.dump()) +
                                                          " > " + sh_quote(answer.string()));
      std::ifstream answered(answer);
      std::string head(11, '\0');
      answered.read(head.data(), 11);
      if (t < 0 || head != "{\"ok\":true,") {
        state.SkipWithError("convert_file through velora-tool failed");
        return;
      }
      tool.push_back(t);
#endif
    }
  }
  state.counters["peer_s"] = median(peer);
  state.counters["ours_s"] = median(ours);
  state.counters["ratio"] = median(peer) > 0 ? median(ours) / median(peer) : 0;
  if (!tool.empty()) {
    state.counters["tool_s"] = median(tool);
    state.counters["tool_ratio"] = median(peer) > 0 ? median(tool) / median(peer) : 0;
  }
}

void ClipToMp3(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "clip.mp3";
  row(state, ffmpeg_by_hand(f.clip, o, "mp3", f.clip_media), o, {{"path", f.clip.string()}, {"format", "mp3"}});
}
BENCHMARK(ClipToMp3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ClipToGif(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "clip.gif";
  row(state, ffmpeg_by_hand(f.clip, o, "gif", f.clip_media), o, {{"path", f.clip.string()}, {"format", "gif"}});
}
BENCHMARK(ClipToGif)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PngToPdf(benchmark::State& state) {
  // Debian's ImageMagick may not write PDF: by hand, the picture ImageMagick makes for the page.
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "page.png";
  row(state, "convert " + sh_quote(f.picture.string()) + " -auto-orient " + sh_quote(o.string()), o,
      {{"path", f.picture.string()}, {"format", "pdf"}});
}
BENCHMARK(PngToPdf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void FolderTo7z(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "folder.7z";
  row(state, "7z a -t7z -mx=5 -bb0 -bd " + sh_quote(o.string()) + " " + sh_quote(f.folder.string()), o,
      {{"path", f.folder.string()}, {"format", "7z"}});
}
BENCHMARK(FolderTo7z)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pandoc is reached through a stand-in on PATH that notes each run, by hand and ours alike (the
// same few milliseconds on both sides), so the row also reports how many Pandoc runs one call
// makes. What a Pandoc's sandbox cannot write is kept in the data root, not in this process: every
// call below goes as the first call of a new process would once the program knew its Pandoc.
const fs::path& pandoc_runs_log() {
  static const fs::path p = scratch() / "pandoc-runs.log";
  return p;
}

void count_pandoc_runs() {
  std::string real;
  for (const char* dirs = std::getenv("PATH"); dirs && *dirs;) {
    const char* end = std::strchr(dirs, ':');
    const std::string dir(dirs, end ? end : dirs + std::strlen(dirs));
    if (!dir.empty() && ::access((fs::path(dir) / "pandoc").c_str(), X_OK) == 0) {
      real = (fs::path(dir) / "pandoc").string();
      break;
    }
    dirs = end ? end + 1 : dirs + std::strlen(dirs);
  }
  if (real.empty()) return;
  const fs::path bin = scratch() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pandoc") << "#!/bin/sh\necho run >> " << sh_quote(pandoc_runs_log().string()) << "\nexec "
                                << sh_quote(real) << " \"$@\"\n";
  fs::permissions(bin / "pandoc", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

void MarkdownToDocx(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "notes.docx";
  row(state, "pandoc " + sh_quote(f.markdown.string()) + " -o " + sh_quote(o.string()), o,
      {{"path", f.markdown.string()}, {"format", "docx"}});
  std::error_code ec;
  fs::remove(pandoc_runs_log(), ec);
  fs::remove_all(scratch() / "row-out", ec);
  if (!cf::convert_file({{"path", f.markdown.string()}, {"format", "docx"}, {"output", (scratch() / "row-out").string()}},
                        nullptr)) {
    return;
  }
  std::ifstream runs(pandoc_runs_log());
  int n = 0;
  for (std::string line; std::getline(runs, line);) ++n;
  state.counters["pandoc_runs"] = n;
}
BENCHMARK(MarkdownToDocx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void DjvuToPdf(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path o = scratch() / "hand" / "scan.pdf";
  row(state, "ddjvu -format=pdf " + sh_quote(f.djvu.string()) + " " + sh_quote(o.string()), o,
      {{"path", f.djvu.string()}, {"format", "pdf"}});
}
BENCHMARK(DjvuToPdf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---- webm from a 1080p clip on two processors ----

// A 1080p clip that is not trivial to code: a fractal texture panning with fine grain, and a test
// pattern moving across it, with a tone for sound.
const fs::path& hd_clip() {
  static const fs::path p = [] {
    const fs::path d = scratch() / "hd";
    fs::create_directories(d);
    const fs::path tex = d / "texture.png", c = d / "clip.mp4";
    std::system(("convert -size 2600x1500 plasma:fractal -seed 11 -blur 0x1 " + sh_quote(tex.string())).c_str());
    std::system(("ffmpeg -v error -y -loop 1 -framerate 30 -i " + sh_quote(tex.string()) +
                 " -f lavfi -i testsrc2=size=480x270:rate=30 -f lavfi -i sine=frequency=440:duration=6 "
                 "-filter_complex \"[0:v]crop=1920:1080:x='300+200*sin(t/2)':y='150+100*t/6',noise=alls=3:allf=t[bg];"
                 "[1:v]format=yuv420p[fg];[bg][fg]overlay=x='100+150*t':y=600,format=yuv420p[v]\" "
                 "-map '[v]' -map 2:a -t 6 -c:v libx264 -preset fast -crf 18 -c:a aac " + sh_quote(c.string()))
                    .c_str());
    return c;
  }();
  return p;
}

// "taskset -c A,B " with the first two processors this process may run on, so the encode sees a
// two-core machine; empty when there are fewer.
std::string two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus.size() == 2 ? fmt::format("taskset -c {},{} ", cpus[0], cpus[1]) : std::string{};
}

void WebmFrom1080pOnTwoProcessors(benchmark::State& state) {
  constexpr double kClipSeconds = 6;
  const fs::path input = hd_clip();
  cf::MediaInfo media{.duration = kClipSeconds, .width = 1920, .height = 1080, .has_video = true, .has_audio = true};
  const fs::path ours_out = scratch() / "hd" / "ours.webm", old_out = scratch() / "hd" / "old.webm";
  const std::string pin = two_processors();
  const std::string ours_cmd = pin + ffmpeg_by_hand(input, ours_out, "webm", media) + " >/dev/null 2>&1";
  const std::string old_cmd = pin + "ffmpeg -y -i " + sh_quote(input.string()) +
                              " -c:v libvpx-vp9 -crf 32 -b:v 0 -deadline good -cpu-used 4 -row-mt 1 -c:a libopus "
                              "-b:a 96k " + sh_quote(old_out.string()) + " >/dev/null 2>&1";
  // The two settings take turns, so a load that comes and goes falls on both.
  std::vector<double> ours, old;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      std::error_code gone;
      fs::remove(ours_out, gone);  // the tool's arguments never overwrite
      const double o = velora_testing::bench::run_seconds(ours_cmd);
      const double b = velora_testing::bench::run_seconds(old_cmd);
      if (o < 0 || b < 0) {
        state.SkipWithError("ffmpeg failed on the 1080p clip");
        return;
      }
      ours.push_back(o);
      old.push_back(b);
    }
  }
  std::error_code ec;
  state.counters["x_length"] = median(ours) / kClipSeconds;
  state.counters["old_x_length"] = median(old) / kClipSeconds;
  state.counters["ratio"] = median(old) > 0 ? median(ours) / median(old) : 0;
  state.counters["kb"] = static_cast<double>(fs::file_size(ours_out, ec)) / 1024;
  state.counters["old_kb"] = static_cast<double>(fs::file_size(old_out, ec)) / 1024;
}
BENCHMARK(WebmFrom1080pOnTwoProcessors)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#ifdef VELORA_TOOL
void LargePicturesIntoOnePdf(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path d = scratch() / "large pictures";
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path p = d / fmt::format("page {}.png", i + 1);
    paths.push_back(p.string());
    if (fs::exists(p)) continue;
    fs::create_directories(d);
    std::system(fmt::format("ffmpeg -v error -y -f lavfi -i "
                            "'color=c=white:s=11000x11000,drawbox=x={}:y=1000:w=6000:h=5000:color=navy:t=fill' "
                            "-frames:v 1 {}",
                            500 + 300 * i, sh_quote(p.string()))
                    .c_str());
  }
  const json request = {{"name", "convert_file"},
                        {"args", {{"paths", paths}, {"format", "pdf"}, {"action", "merge"},
                                  {"output", (scratch() / "large out").string()}}}};
  double seconds = 0, peak_mb = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(scratch() / "large out", ec);
    const std::string exe = VELORA_TOOL, text = request.dump();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(exe.c_str(), exe.c_str(), text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    long peak_kib = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      std::ifstream in(fmt::format("/proc/{}/status", pid));
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) peak_kib = std::max(peak_kib, std::stol(line.substr(6)));
      ::usleep(20000);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_mb = static_cast<double>(peak_kib) / 1024;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the merge through velora-tool failed");
  }
  state.counters["seconds"] = seconds;
  state.counters["runner_peak_mb"] = peak_mb;
}
BENCHMARK(LargePicturesIntoOnePdf)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  ::setenv("HOME", (scratch() / "home").c_str(), 1);
  count_pandoc_runs();
  return velora_testing::bench::run_and_clean(argc, argv, scratch());
}
