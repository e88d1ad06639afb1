// Duplicate finding and archive extraction against the usual command-line peers, side by side in
// one run:
//   find_duplicates over a tree of 20,000 files          vs  fdupes -r
//   extract_archive of a 500 MB ZIP                        vs  unzip -q
//   create_archive of 20,000 small files (in this process and through velora-tool)  vs  zip -qr
//   extract_archive of that archive                        vs  unzip -q
//   extract_archive of that tree packed as RAR            vs  the unpacker (7z x) run by hand
// Each of our benchmarks also reports "peer_ratio": our time divided by the peer's on the same
// input, and the extraction and duplicate rows the peak resident memory of ours and the peer's. The inputs are built once per run in a temporary folder and removed at the end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_testing/bench_peer.hpp"

#include "velora_tools/archives.hpp"
#include "velora_tools/fileops.hpp"

namespace {

namespace fs = std::filesystem;
using velora_testing::bench::peer;
using velora_testing::bench::run_seconds;
using json = nlohmann::json;

const fs::path& base() {
  static const fs::path path = fs::temp_directory_path() / fmt::format("velora-archives-bench-{}", ::getpid());
  return path;
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// 100 folders of 200 files of 1 to 64 KiB: many share a size, one in ten is a copy of another.
const fs::path& duplicate_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "dups";
    std::mt19937_64 rng(42);
    std::string body;
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = r / fmt::format("folder-{:03}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 200; ++f) {
        // Every tenth file repeats the one before it.
        const std::size_t size = 1024 * (1 + (rng() % 64));
        if (f % 10 != 0 || body.empty()) {
          body.resize(size);
          for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
        }
        write(dir / fmt::format("file-{:03}.dat", f), body);
      }
    }
    return r;
  }();
  return root;
}

// About 500 MB of text-like data in 50 files, packed by create_archive.
const fs::path& big_zip() {
  static const fs::path zip = [] {
    const fs::path src = base() / "zip-src";
    fs::create_directories(src);
    std::mt19937_64 rng(7);
    std::string chunk(10 << 20, ' ');
    for (int f = 0; f < 50; ++f) {
      for (auto& c : chunk) c = static_cast<char>(rng() % 4 == 0 ? ' ' : 'a' + rng() % 26);
      write(src / fmt::format("part-{:02}.txt", f), chunk);
    }
    const fs::path out = base() / "big.zip";
    auto made = velora_tools::filesystem::create_archive({{"destination", out.string()}, {"paths", {src.string()}}});
    if (!made) std::abort();
    fs::remove_all(src);
    return out;
  }();
  return zip;
}

const std::string kFdupes = "fdupes -r -q '{}' > /dev/null";
const std::string kUnzip = "rm -rf '{1}' && unzip -q -o '{0}' -d '{1}'";

// 100 folders of 200 text files of 200 bytes to 4 KiB.
const fs::path& small_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "small" / "tree";
    std::mt19937_64 rng(11);
    std::string body;
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = r / fmt::format("folder-{:03}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 200; ++f) {
        body.resize(200 + rng() % 3900);
        for (auto& c : body) c = static_cast<char>(rng() % 6 == 0 ? ' ' : 'a' + rng() % 26);
        write(dir / fmt::format("note-{:03}.txt", f), body);
      }
    }
    return r;
  }();
  return root;
}

const fs::path& small_zip() {
  static const fs::path zip = [] {
    const fs::path out = base() / "small.zip";
    auto made = velora_tools::filesystem::create_archive({{"destination", out.string()}, {"paths", {small_tree().string()}}});
    if (!made) std::abort();
    return out;
  }();
  return zip;
}

const std::string kZip = "rm -f '{1}' && cd '{0}' && zip -qr '{1}' tree";

// Ours in this process, ours through velora-tool (a process of its own that starts, routes the
// call and answers, as the agent's calls run) and zip -qr, alternately on the same tree so a burst
// of load on the shared machine touches all three; medians and the ratios to zip.
void BM_Create20kSmall_Velora(benchmark::State& state) {
  const auto& tree = small_tree();
  const fs::path out = base() / "ours-small.zip";
  const std::string theirs = fmt::format(fmt::runtime(kZip), tree.parent_path().string(), (base() / "theirs-small.zip").string());
#ifdef VELORA_TOOL
  const fs::path by_tool = base() / "tool-small.zip";
  const json request = {{"name", "create_archive"}, {"args", {{"destination", by_tool.string()}, {"paths", {tree.string()}}}}};
  const std::string tool = fmt::format("rm -f '{}' && HOME='{}' '{}' '{}' > /dev/null", by_tool.string(), base().string(),
                                       VELORA_TOOL, request.dump());
#endif
  std::vector<double> ours, through_tool, peer_times;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::create_archive({{"destination", out.string()}, {"paths", {tree.string()}}});
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
#ifdef VELORA_TOOL
    through_tool.push_back(run_seconds(tool));
#endif
    peer_times.push_back(run_seconds(theirs));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_s"] = median(ours);
  state.counters["zip_s"] = median(peer_times);
  state.counters["peer_ratio"] = median(ours) / median(peer_times);
#ifdef VELORA_TOOL
  state.counters["tool_s"] = median(through_tool);
  state.counters["tool_ratio"] = median(through_tool) / median(peer_times);
#endif
}
void BM_Create20kSmall_Zip(benchmark::State& state) {
  peer(state, fmt::format(fmt::runtime(kZip), small_tree().parent_path().string(), (base() / "theirs-small.zip").string()));
}

// Ours and unzip alternately on the same archive (one peer run beside each of ours, so a burst of
// load on the shared machine touches both); medians, ratio, peak memory.
void BM_Extract20kSmall_Velora(benchmark::State& state) {
  const auto& zip = small_zip();
  const fs::path dest = base() / "ours-small";
  const std::string theirs = fmt::format(fmt::runtime(kUnzip), zip.string(), (base() / "theirs-small").string());
  std::vector<double> ours, peer_times;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    velora_testing::bench::reset_peak_rss();
    state.counters["ours_base_rss_mb"] = velora_testing::bench::rss_mb();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::extract_zip(zip, dest);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["ours_rss_mb"] = std::max<double>(state.counters["ours_rss_mb"], velora_testing::bench::peak_rss_mb());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    peer_times.push_back(run_seconds(theirs));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_s"] = median(ours);
  state.counters["unzip_s"] = median(peer_times);
  state.counters["peer_ratio"] = median(ours) / median(peer_times);
  state.counters["peer_rss_mb"] = velora_testing::bench::peer_peak_rss_mb(theirs);
}
void BM_Extract20kSmall_Unzip(benchmark::State& state) {
  peer(state, fmt::format(fmt::runtime(kUnzip), small_zip().string(), (base() / "theirs-small").string()));
}


void BM_FindDuplicates20k_Velora(benchmark::State& state) {
  const auto& tree = duplicate_tree();
  double total = 0;
  for (auto _ : state) {
    velora_testing::bench::reset_peak_rss();
    state.counters["ours_base_rss_mb"] = velora_testing::bench::rss_mb();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::fileops::find_duplicates({{"path", tree.string()}});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["ours_rss_mb"] = std::max<double>(state.counters["ours_rss_mb"], velora_testing::bench::peak_rss_mb());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["groups"] = (*r)["duplicate_groups"].get<double>();
    state.counters["truncated"] = (*r)["truncated"].get<bool>() ? 1 : 0;
  }
  const double theirs = run_seconds(fmt::format(fmt::runtime(kFdupes), tree.string()));
  if (theirs > 0) state.counters["peer_ratio"] = total / static_cast<double>(state.iterations()) / theirs;
  state.counters["peer_rss_mb"] = velora_testing::bench::peer_peak_rss_mb(fmt::format(fmt::runtime(kFdupes), tree.string()));
}
void BM_FindDuplicates20k_Fdupes(benchmark::State& state) {
  peer(state, fmt::format(fmt::runtime(kFdupes), duplicate_tree().string()));
}

void BM_Extract500MB_Velora(benchmark::State& state) {
  const auto& zip = big_zip();
  const fs::path dest = base() / "ours";
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::extract_zip(zip, dest);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (500ll << 20));
  const double theirs = run_seconds(fmt::format(fmt::runtime(kUnzip), zip.string(), (base() / "theirs").string()));
  if (theirs > 0) state.counters["peer_ratio"] = total / static_cast<double>(state.iterations()) / theirs;
}
void BM_Extract500MB_Unzip(benchmark::State& state) {
  peer(state, fmt::format(fmt::runtime(kUnzip), big_zip().string(), (base() / "theirs").string()));
}

// The small tree packed by the unpacker itself, under a .rar name: extract_archive hands it to the
// unpacker found on the PATH (7-Zip first), which reads the archive by its content.
const fs::path& small_rar() {
  static const fs::path rar = [] {
    const fs::path out = base() / "small.rar";
    const std::string made = fmt::format("cd '{}' && 7z a -bd -y '{}' tree > /dev/null", small_tree().parent_path().string(),
                                         (base() / "small.7z").string());
    if (std::system(made.c_str()) != 0) std::abort();
    fs::rename(base() / "small.7z", out);
    return out;
  }();
  return rar;
}

const std::string kUnpacker = "rm -rf '{1}' && 7z x -bd -y -o'{1}' '{0}' > /dev/null";

// Ours and the unpacker run by hand alternately on the same archive; medians, ratio, peak memory.
void BM_ExtractRar20kSmall_SideBySide(benchmark::State& state) {
  const auto& rar = small_rar();
  const fs::path dest = base() / "ours-rar";
  const std::string theirs = fmt::format(fmt::runtime(kUnpacker), rar.string(), (base() / "theirs-rar").string());
  std::vector<double> ours, peer_times;
  double ours_rss = 0, peer_rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    velora_testing::bench::reset_peak_rss();
    state.counters["ours_base_rss_mb"] = velora_testing::bench::rss_mb();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::extract_archive({{"path", rar.string()}, {"destination", dest.string()}});
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ours_rss = std::max(ours_rss, velora_testing::bench::peak_rss_mb());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["files"] = (*r)["files_written"].get<double>();
    peer_times.push_back(run_seconds(theirs));
    peer_rss = std::max(peer_rss, velora_testing::bench::peer_peak_rss_mb(theirs));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_s"] = median(ours);
  state.counters["7z_s"] = median(peer_times);
  state.counters["peer_ratio"] = median(ours) / median(peer_times);
  state.counters["ours_rss_mb"] = ours_rss;
  state.counters["peer_rss_mb"] = peer_rss;
}

BENCHMARK(BM_Create20kSmall_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Create20kSmall_Zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Extract20kSmall_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Extract20kSmall_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractRar20kSmall_SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindDuplicates20k_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindDuplicates20k_Fdupes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Extract500MB_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Extract500MB_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) { return velora_testing::bench::run_and_clean(argc, argv, base()); }
