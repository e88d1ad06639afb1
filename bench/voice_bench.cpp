// Dictation and the phone remote, side by side in one run:
//   - 10,000 audio chunks of 3,200 bytes through voice_audio to a TLS speech peer on loopback:
//     throughput until the peer holds the last frame, and what one voice_audio costs the calling
//     (main) thread;
//   - 50 MiB up and down between the phone-file client and a loopback storage, next to `curl -T`
//     and `curl -o` against the same server: time and peak RSS (ours: how far the process's peak
//     grew during the transfer; curl's: its whole process, which also holds its libraries);
//   - the QR code of a 512-byte link as SVG, next to `qrencode -t SVG` with the same level and mode
//     (a process per code, as a caller of the program would run it).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/backend_support.hpp"
#include "socket_server/socket_server.hpp"
#include "velora_base/base64.hpp"
#include "velora_lib/remote.hpp"
#include "velora_lib/remote_files.hpp"
#include "velora_lib/voice.hpp"
#include "voice/socket_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rf = velora_lib::remote_files;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velora_testing::SocketServer;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- dictation over loopback TLS ----

void BM_VoiceChunksOverLoopbackTls(benchmark::State& state) {
  constexpr int kChunks = 10000;
  constexpr std::size_t kChunkBytes = 3200;
  velora_test::BackendHarness backend;
  velora_test::TestCa ca(backend.home.path() / "ca");
  if (!ca.ok) {
    state.SkipWithError("openssl could not make the test CA");
    return;
  }
  backend.seed_refresh_token();
  SocketServer speech({.cert_file = ca.server_cert, .key_file = ca.server_key, .socket_paths = {"/v1/stream"}});
  backend.fake.set_config({{"voice", {{"enabled", true}, {"proxyUrl", speech.ws_base() + "/v1/stream"}}}});
  velora_test::Recorder events;
  auto voice = std::make_shared<velora_lib::voice::VoiceState>(velora_lib::voice::VoiceState::Options{
      events.emit(), velora_lib::websocket::Roots::with_extra(ca.ca_pem), [s = backend.state] { return s; }});
  const std::string chunk = velora_base::base64::encode(std::string(kChunkBytes, '\x2a'));

  std::vector<double> call_ns, seconds;
  for (auto _ : state) {
    auto started = velora_lib::voice::voice_start(voice);
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kChunks; ++i) {
      auto c0 = Clock::now();
      velora_lib::voice::voice_audio(*voice, chunk);
      call_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - c0).count());
    }
    velora_lib::voice::voice_stop(*voice);
    if (!SocketServer::wait_for([&] { return speech.frame_count() == kChunks + 1; }, 120s)) {
      state.SkipWithError("the speech peer did not receive every chunk");
      return;
    }
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double best = *std::min_element(seconds.begin(), seconds.end());
  state.counters["chunks_per_s"] = kChunks / best;
  state.counters["MiB_per_s"] = kChunks * static_cast<double>(kChunkBytes) / 1048576.0 / best;
  state.counters["all_chunks_ms"] = best * 1000;
  state.counters["voice_audio_p50_ns"] = percentile(call_ns, 0.5);
  state.counters["voice_audio_p99_ns"] = percentile(call_ns, 0.99);
  state.counters["voice_audio_max_ns"] = percentile(call_ns, 1.0);
}
BENCHMARK(BM_VoiceChunksOverLoopbackTls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 50 MiB up and down, next to curl ----

constexpr std::size_t kFileBytes = rf::kSizeLimit;  // 50 MiB, the largest file the phone takes

// A storage on loopback in a process of its own, so its buffers do not count in ours: GET streams
// 50 MiB, PUT reads the body and keeps none of it.
struct StorageProcess {
  pid_t pid = -1;
  int port = 0;

  StorageProcess() {
    httplib::Server server;
    server.Get("/_local/remote/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFileBytes, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string block(1 << 16, 'b');
                                 sink.write(block.data(), std::min(length, block.size()));
                                 (void)offset;
                                 return true;
                               });
    });
    server.Put(R"(/_local/remote/up.*)",
               [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                 std::size_t got = 0;
                 reader([&](const char*, std::size_t n) {
                   got += n;
                   return true;
                 });
                 res.set_content(std::to_string(got), "text/plain");
               });
    port = server.bind_to_any_port("127.0.0.1");
    pid = ::fork();
    if (pid == 0) {
      server.listen_after_bind();
      ::_exit(0);
    }
  }
  ~StorageProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// Runs `work` and answers how far the process's peak resident size grew during it, in MiB.
double peak_growth_mib(const std::function<void()>& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again at the current size
  const long before = status_kib("VmRSS:");
  work();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

long hwm_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// curl as a process of its own. Its peak resident size is read from /proc while it runs: the
// rusage of a child spawned from this process would count this process's own pages too.
Run run_curl(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return {};
  int status = 0;
  long peak = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, hwm_kib_of(pid));
    std::this_thread::sleep_for(200us);
  }
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_mib = static_cast<double>(peak) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void BM_PhoneFiles50MiBUpAndDownVsCurl(benchmark::State& state) {
  velora_testing::TempHome home;
  StorageProcess storage;
  if (storage.pid <= 0) {
    state.SkipWithError("the storage process did not start");
    return;
  }
  const fs::path source = home.path() / "report.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, 'r');
    for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const fs::path folder = home.path() / "remote";
  const std::string up_url = storage.url("/_local/remote/up?sig=bench");
  const std::string down_url = storage.url("/_local/remote/big?sig=bench");
  rf::SlotRequest slot = [&](const nlohmann::ordered_json&) -> std::expected<velora_lib::backend::Value, velora_lib::backend::BackendError> {
    return velora_lib::backend::Value(json{{"fileId", "f-1"}, {"uploadUrl", up_url}});
  };
  // Wait until the storage answers.
  SocketServer::wait_for([&] { return run_curl({"curl", "-sS", "-o", "/dev/null", storage.url("/_local/remote/none")}).ok; }, 10s);

  Run ours_up, ours_down, curl_up, curl_down;
  auto keep_best = [](Run& best, const Run& r) {
    if (!best.ok || r.seconds < best.seconds) best.seconds = r.seconds;
    best.peak_mib = std::max(best.peak_mib, r.peak_mib);
    best.ok = true;
  };
  for (auto _ : state) {
    Run r;
    std::string error;
    r.peak_mib = peak_growth_mib([&] {
      auto t0 = Clock::now();
      auto up = rf::upload_with(source, slot, storage.base());
      r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!up) error = up.error();
    });
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    keep_best(ours_up, r);

    r = {};
    r.peak_mib = peak_growth_mib([&] {
      auto t0 = Clock::now();
      auto down = rf::download_to(down_url, storage.base(), "report.bin", folder);
      r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!down) error = down.error();
    });
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    keep_best(ours_down, r);
    fs::remove_all(folder);

    // The same requests from curl: no "Expect: 100-continue" wait, the file written to disk.
    auto cu = run_curl({"curl", "-sS", "-f", "-H", "Expect:", "-o", "/dev/null", "-T", source.string(), up_url});
    auto cd = run_curl({"curl", "-sS", "-f", "-o", (home.path() / "curl.bin").string(), down_url});
    if (!cu.ok || !cd.ok) {
      state.SkipWithError("curl failed");
      return;
    }
    keep_best(curl_up, cu);
    keep_best(curl_down, cd);
    fs::remove(home.path() / "curl.bin");
  }
  state.counters["ours_up_ms"] = ours_up.seconds * 1000;
  state.counters["curl_up_ms"] = curl_up.seconds * 1000;
  state.counters["ours_down_ms"] = ours_down.seconds * 1000;
  state.counters["curl_down_ms"] = curl_down.seconds * 1000;
  state.counters["ours_up_peak_growth_MiB"] = ours_up.peak_mib;
  state.counters["curl_up_peak_rss_MiB"] = curl_up.peak_mib;
  state.counters["ours_down_peak_growth_MiB"] = ours_down.peak_mib;
  state.counters["curl_down_peak_rss_MiB"] = curl_down.peak_mib;
}
BENCHMARK(BM_PhoneFiles50MiBUpAndDownVsCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- QR codes ----

std::string link_of(std::size_t size) {
  std::string link = std::string("https://") + VELORA_BENCH_LINK_HOST + "/";
  for (std::size_t i = 0; link.size() < size; ++i) link += "abcdefghijKLMNOPQRST0123456789"[i % 30];
  return link;
}

void BM_QrSvgOf512ByteLinkVsQrencode(benchmark::State& state) {
  const std::string link = link_of(512);
  velora_testing::TempHome home;
  const fs::path out = home.path() / "qr.svg";
  std::vector<double> ours_us, theirs_ms;
  std::size_t ours_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      auto svg = velora_lib::remote::remote_qr_svg(link);
      ours_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!svg) {
        state.SkipWithError(svg.error().c_str());
        return;
      }
      ours_bytes = svg->size();
      benchmark::DoNotOptimize(svg);
    }
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> argv = {"qrencode", "-t", "SVG", "-l", "M", "-8", "-o", out.string(), link};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      auto t0 = Clock::now();
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "qrencode", nullptr, nullptr, args.data(), environ) != 0) {
        state.SkipWithError("qrencode is not installed");
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      theirs_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("qrencode failed");
        return;
      }
    }
  }
  state.counters["ours_p50_us"] = percentile(ours_us, 0.5);
  state.counters["ours_p99_us"] = percentile(ours_us, 0.99);
  state.counters["ours_svg_bytes"] = static_cast<double>(ours_bytes);
  state.counters["qrencode_p50_ms"] = percentile(theirs_ms, 0.5);
  state.counters["qrencode_svg_bytes"] = static_cast<double>(fs::file_size(out));
}
BENCHMARK(BM_QrSvgOf512ByteLinkVsQrencode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
