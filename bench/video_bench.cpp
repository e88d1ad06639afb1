// The video runtime's two heavy paths, each beside its plain counterpart in one run:
//   run_node over a stand-in node printing 100,000 lines, against the same script with its output
//   sent to /dev/null (target: at most 1.3x the time, at most 2,000 lines held);
//   download_verified of a 50 MB file from a loopback server, against `curl -o` of the same
//   address (target: at most 1.25x the time);
//   with a real runtime set up (VELORA_VIDEO_CHECK_RUNTIME names its folder, as for the real render
//   check), a preview of three stills and a render of a 4-second project with the kept bundle,
//   beside the same call bundling cold (the project's cache removed first).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "velora_lib/video.hpp"
#include "velora_testing/files.hpp"
#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
namespace video = velora_lib::video;
namespace cp = velora_tools::child_process;
using namespace std::chrono_literals;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velora-video-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "runtime" / "node" / "bin");
    const fs::path node = d / "runtime" / "node" / "bin" / "node";
    // awk prints the lines much faster than a shell loop, so the runner's own cost shows.
    velora_testing::spit(node,
                         "#!/bin/sh\nawk 'BEGIN { for (i = 0; i < 100000; i++) print \"line \" i; "
                         "print \"{\\\"event\\\":\\\"done\\\"}\" }'\n");
    ::chmod(node.c_str(), 0755);
    return d;
  }();
  return dir;
}

void BM_RunNode100kLines(benchmark::State& state) {
  const fs::path root = scratch() / "runtime";
  std::size_t held = 0;
  for (auto _ : state) {
    auto lines = video::run_node(root, {}, scratch(), 60, nullptr);
    if (!lines) state.SkipWithError(lines.error().c_str());
    held = lines ? lines->size() : 0;
  }
  state.counters["lines_held"] = static_cast<double>(held);
}
BENCHMARK(BM_RunNode100kLines)->Unit(benchmark::kMillisecond);

void BM_SameScriptToDevNull(benchmark::State& state) {
  const fs::path node = scratch() / "runtime" / "node" / "bin" / "node";
  for (auto _ : state) {
    cp::Command c{.program = node.native(), .out = {.enabled = false}, .err = {.enabled = false}};
    auto r = cp::run(c, cp::Watch{.limit = 60s});
    if (!r || r->code() != 0) state.SkipWithError("stand-in failed");
  }
}
BENCHMARK(BM_SameScriptToDevNull)->Unit(benchmark::kMillisecond);

struct Server {
  Server() {
    ::signal(SIGPIPE, SIG_IGN);
    body.assign(50u * 1024 * 1024, 'v');
    server.Get("/big.tgz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big.tgz"; }
  std::string body;
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

void BM_DownloadVerified50MB(benchmark::State& state) {
  const fs::path target = scratch() / "ours.part";
  for (auto _ : state) {
    auto digest = video::download_verified(server().url(), target, nullptr);
    if (!digest) state.SkipWithError(digest.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 1024 * 1024);
}
BENCHMARK(BM_DownloadVerified50MB)->Unit(benchmark::kMillisecond);

void BM_CurlOutput50MB(benchmark::State& state) {
  const fs::path target = scratch() / "curl.part";
  for (auto _ : state) {
    cp::Command c{.program = "curl", .args = {"-sS", "-o", target.native(), server().url()}};
    auto r = cp::run(c, cp::Watch{.limit = 120s});
    if (!r || r->code() != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 1024 * 1024);
}
BENCHMARK(BM_CurlOutput50MB)->Unit(benchmark::kMillisecond);

// A real project's preview or render, cold (its kept bundle removed) and then with the bundle kept.
void kept_against_cold(benchmark::State& state, bool render) {
  const char* runtime = std::getenv("VELORA_VIDEO_CHECK_RUNTIME");
  if (!runtime || !*runtime) {
    state.SkipWithError("no video runtime set up here (VELORA_VIDEO_CHECK_RUNTIME names one)");
    return;
  }
  ::setenv("VELORA_VIDEO_RUNTIME_DIR", runtime, 1);
  const fs::path project = scratch() / (render ? "render-project" : "preview-project");
  fs::remove_all(project);
  if (auto made = video::video_project(nlohmann::json{{"path", project.string()}, {"width", 640}, {"height", 360},
                                                      {"seconds", 4}});
      !made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const nlohmann::json args{{"path", project.string()}};
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = render ? video::video_render(args, nullptr) : video::video_preview(args, nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double cold = 0, kept = 0;
  for (auto _ : state) {
    fs::remove_all(project / ".velora-cache");
    cold = timed();
    kept = timed();
  }
  state.counters["cold_s"] = cold;
  state.counters["kept_s"] = kept;
  state.counters["ratio"] = cold > 0 ? kept / cold : 0;
}

void BM_PreviewThreeStillsKeptAgainstCold(benchmark::State& state) { kept_against_cold(state, false); }
BENCHMARK(BM_PreviewThreeStillsKeptAgainstCold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Render4sKeptAgainstCold(benchmark::State& state) { kept_against_cold(state, true); }
BENCHMARK(BM_Render4sKeptAgainstCold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
