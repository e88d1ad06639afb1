// Backup store: a snapshot of a 1 GiB file (a rename, so constant time), a prune over a
// 50,000-line journal, and the worst change preview (two unrelated 2 MiB texts of short lines) with
// how long it holds the store lock.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/change_preview.hpp"

namespace fs = std::filesystem;
namespace backup = velora_tools::backup;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Arg: the file's size in MiB; the time must not grow with it.
void BM_SnapshotFileByRename(benchmark::State& state) {
  velora_testing::TempHome home;
  const fs::path file = home.path() / "work" / "huge.bin";
  fs::create_directories(file.parent_path());
  auto store = backup::store_root().value();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Sparse: the size is 1 GiB but no blocks are written.
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, state.range(0) << 20) != 0) state.SkipWithError("cannot make the sparse file");
      if (fd >= 0) ::close(fd);
    }
    state.ResumeTiming();
    auto lock = backup::lock();
    auto entry = backup::snapshot(store, file, "write_file", backup::now_seconds());
    if (!entry) state.SkipWithError(entry.error().c_str());
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_SnapshotFileByRename)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_PruneFiftyThousandLines(benchmark::State& state) {
  velora_testing::TempHome home;
  auto store = backup::store_root().value();
  const std::int64_t now = 1'700'000'000;
  std::vector<backup::Entry> entries;
  for (int i = 0; i < 50'000; ++i) {
    entries.push_back({"20231101-120000-0123abcd-report-" + std::to_string(i) + ".docx", now - 86'400 * 30 + i,
                       "write_file", "/home/user/Документы/отчёты/report-" + std::to_string(i) + ".docx", "file",
                       static_cast<std::uint64_t>(20'000 + i)});
  }
  const bool rewrite = state.range(0) != 0;
  if (rewrite) {
    // The oldest thousand are past 90 days: each prune removes them and rewrites the journal.
    for (int i = 0; i < 1000; ++i) entries[i].created_at = now - 86'400 * 100;
  }
  (void)backup::write_journal(store, entries);
  const fs::path journal = backup::journal_path(store);
  const fs::path pristine = store / "journal.pristine";
  fs::copy_file(journal, pristine, fs::copy_options::overwrite_existing);
  for (auto _ : state) {
    if (rewrite) {
      state.PauseTiming();
      fs::copy_file(pristine, journal, fs::copy_options::overwrite_existing);
      state.ResumeTiming();
    }
    auto lock = backup::lock();
    backup::prune(store, now);
  }
  state.SetLabel(rewrite ? "removes 1,000 and rewrites" : "nothing to remove");
}
BENCHMARK(BM_PruneFiftyThousandLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::string short_lines(unsigned seed, std::size_t bytes, unsigned alphabet) {
  std::string text;
  text.reserve(bytes + 16);
  unsigned s = seed;
  while (true) {
    s = s * 1103515245u + 12345u;
    std::string line = std::to_string((s >> 8) % alphabet) + "\n";
    if (text.size() + line.size() > bytes) break;
    text += line;
  }
  return text;
}

// Arg: how many distinct lines the texts draw from (few: nothing can be set aside before the search).
void BM_ChangePreviewWorstCase(benchmark::State& state) {
  velora_testing::TempHome home;
  const fs::path file = home.path() / "work" / "data.txt";
  const std::size_t limit = backup::kPreviewMaxBytes;
  const unsigned alphabet = static_cast<unsigned>(state.range(0));
  write_text(file, short_lines(1, limit, alphabet));
  auto id = backup::guard_overwrite(file, "write_file");
  if (!id || !*id) {
    state.SkipWithError("backup failed");
    return;
  }
  write_text(file, short_lines(2, limit, alphabet));
  const nlohmann::json args = {{"path", file.string()}, {"backup_id", **id}};

  double max_wait_ms = 0;
  for (auto _ : state) {
    // A second thread keeps taking the store lock, as a backup would, and records its longest wait.
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread prober([&] {
      while (!done.load()) {
        auto start = std::chrono::steady_clock::now();
        { auto lock = backup::lock(); }
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto result = backup::change_preview(args);
    done = true;
    prober.join();
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
    max_wait_ms = std::max(max_wait_ms, worst);
  }
  state.counters["lock_wait_max_ms"] = max_wait_ms;
}
BENCHMARK(BM_ChangePreviewWorstCase)->Arg(10)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
