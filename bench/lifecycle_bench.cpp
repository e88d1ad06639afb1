// The run record and the updater, side by side with their peers in one run:
//  - the previous-exit classifier over a full 256 KiB journal tail, and journal appends per second;
//  - download and signature check of a 100 MiB package over loopback, next to `curl -o` followed by
//    `minisign -V` of the same files (MB/s; peak RSS of this process, and of the children for the peer).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "velora_base/base64.hpp"
#include "velora_lib/auto_update.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_testing/temp_home.hpp"

namespace lc = velora_lib::lifecycle;
namespace au = velora_lib::auto_update;
using nlohmann::json;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void BM_ClassifierOnAFullTail(benchmark::State& state) {
  velora_testing::TempHome home;
  auto logs = home.data_root() / "logs";
  std::filesystem::create_directories(logs);
  {
    std::ofstream out(logs / "lifecycle.jsonl", std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < 2 * lc::kJournalTailBytes; ++i) {
      std::string line = json{{"event", i % 5 ? "task_progress" : "task_started"}, {"session_id", "old"}, {"pid", 1},
                              {"task_id", "t" + std::to_string(i % 50)}, {"calls", i}, {"stage", "read_file"},
                              {"at", "2026-12-01T00:00:00.000Z"}}
                             .dump() + "\n";
      out << line;
      written += line.size();
    }
  }
  for (auto _ : state) {
    auto v = lc::previous_exit("now", std::nullopt);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lc::kJournalTailBytes));
}
BENCHMARK(BM_ClassifierOnAFullTail)->Unit(benchmark::kMillisecond);

void BM_AppendEvent(benchmark::State& state) {
  velora_testing::TempHome home;
  const json e = {{"event", "task_progress"}, {"session_id", "s"}, {"pid", 1}, {"task_id", "t"}, {"calls", 3}, {"stage", "x"}};
  for (auto _ : state) lc::append_event(e);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendEvent);

// ---- 100 MiB over loopback ----

struct Served {
  velora_testing::TempHome home;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string package, signature_b64, pubkey_b64;
  std::filesystem::path dir;
  bool ok = false;

  Served() {
    dir = home.path() / "pkg";
    std::filesystem::create_directories(dir);
    package.resize(100u << 20);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      auto v = rng();
      std::memcpy(package.data() + i, &v, 8);
    }
    std::ofstream(dir / "package.tar.gz", std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
    const std::string d = dir.string();
    ok = std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec >/dev/null 2>&1").c_str()) == 0 &&
         std::system(("minisign -S -s " + d + "/k.sec -m " + d + "/package.tar.gz -t 'version:9.0.0 platform:" +
                      au::platform_key() + "' >/dev/null 2>&1").c_str()) == 0;
    signature_b64 = velora_base::base64::encode(read_file(dir / "package.tar.gz.minisig"));
    pubkey_b64 = velora_base::base64::encode(read_file(dir / "k.pub"));
    server.Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/gzip");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Served() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/package.tar.gz"; }
};

Served& served() {
  static Served* s = new Served();
  return *s;
}

// kB of a "Vm…:" line of /proc/self/status.
double status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
  }
  return 0;
}
// Our peak: the high-water mark is reset first, and what was resident before (the served package
// itself lives in this process) is taken off.
struct OwnPeak {
  double before_kb;
  OwnPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_kb = status_kb("VmRSS:");
  }
  double added_mb() const { return (status_kb("VmHWM:") - before_kb) / 1024.0; }
};

void BM_DownloadAndVerify_Ours(benchmark::State& state) {
  auto& s = served();
  if (!s.ok) {
    state.SkipWithError("minisign is not installed");
    return;
  }
  au::UpdateDescriptor d{"9.0.0", "1.0.0", s.url(), s.signature_b64, "", "", std::chrono::seconds(1800)};
  OwnPeak peak;
  for (auto _ : state) {
    auto bytes = au::download(d, s.pubkey_b64, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.package.size()));
  state.counters["peak_rss_mb"] = peak.added_mb();
}
BENCHMARK(BM_DownloadAndVerify_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DownloadAndVerify_CurlAndMinisign(benchmark::State& state) {
  auto& s = served();
  if (!s.ok || std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl or minisign is not installed");
    return;
  }
  const std::string d = s.dir.string();
  std::filesystem::copy_file(s.dir / "package.tar.gz.minisig", s.dir / "fetched.tar.gz.minisig",
                             std::filesystem::copy_options::overwrite_existing);
  // GNU time reports each peer's own peak (a fork of this process would report ours).
  const bool timed = std::system("test -x /usr/bin/time") == 0;
  const std::string wrap = timed ? "/usr/bin/time -f %M -a -o " + d + "/peak.txt " : "";
  std::filesystem::remove(s.dir / "peak.txt");
  for (auto _ : state) {
    int rc = std::system((wrap + "curl -s -o " + d + "/fetched.tar.gz " + s.url() + " && " + wrap + "minisign -Vq -p " + d +
                          "/k.pub -m " + d + "/fetched.tar.gz >/dev/null 2>&1")
                             .c_str());
    if (rc != 0) state.SkipWithError("the peer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.package.size()));
  double peak_kb = 0;
  std::ifstream in(s.dir / "peak.txt");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) peak_kb = std::max(peak_kb, std::stod(line));
  }
  state.counters["peak_rss_mb"] = peak_kb / 1024.0;
}
BENCHMARK(BM_DownloadAndVerify_CurlAndMinisign)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
