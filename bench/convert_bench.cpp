// The conversion tools beside their outside programs run directly, in the same run:
// - convert_file compressing a 60-second clip to a size, against the same ffmpeg arguments
//   (aim: at most 1.05x);
// - convert_document docx -> pdf, against `soffice --convert-to pdf` with a fresh profile
//   (aim: at most 1.1x).
// Each pair reports the peer's seconds and the ratio as counters.

#include <unistd.h>

#include <filesystem>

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

}  // namespace

int main(int argc, char** argv) {
  ::setenv("HOME", (scratch() / "home").c_str(), 1);
  return velora_testing::bench::run_and_clean(argc, argv, scratch());
}
