// The shell's stores against peers, side by side in one run:
// - chat_store_load of 200 chats of 100 KB against `cat` of the same files into one buffer
//   (target: at most 1.5x);
// - attachment_preview of a 16 MiB PNG against coreutils `base64 -w0` of it (at most 1.5x), and
//   the preview's peak memory growth against the file's size (at most 3x), measured in a child;
// - save_task_log of a 23 KB record into a logs folder already at its bound of 1,000 records (each
//   save writes one and removes the oldest) against the same record serialised and written by the
//   atomic writer alone, the save as it was without the bound (about 1x: both wait for the disk's
//   sync; back to back, the file system's search for a free inode past the ones just freed adds
//   its part, which saves minutes apart do not pay).

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velora_lib/attachments.hpp"
#include "velora_lib/chat_store.hpp"
#include "velora_lib/commands.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kChats = 200;
constexpr std::size_t kChatBytes = 100 * 1024;
constexpr std::size_t kPngBytes = 16 * 1024 * 1024;

struct Fixtures {
  velora_testing::TempHome home;
  std::vector<std::string> chat_paths;
  fs::path png;
  Fixtures() {
    const fs::path chats = home.data_root() / "chats";
    fs::create_directories(chats);
    std::mt19937 rng(11);
    const std::string words[] = {"Привет", "отчёт", "за", "квартал", "\\n", "\"role\":\"user\"", "сумма", "1 250,00",
                                 "ok", "task"};
    std::string index = "[";
    for (int i = 0; i < kChats; ++i) {
      std::string text = "{\"id\":\"chat-" + std::to_string(i) + "\",\"messages\":[\"";
      while (text.size() < kChatBytes - 8) {
        text += words[rng() % std::size(words)];
        text += ' ';
      }
      text += "\"]}";
      const auto path = chats / ("chat-" + std::to_string(i) + ".json");
      velora_testing::spit(path, text);
      chat_paths.push_back(path.string());
      index += (i ? ",\"chat-" : "\"chat-") + std::to_string(i) + "\"";
    }
    velora_testing::spit(chats / "index.json", index + "]");
    png = home.path() / "big.png";
    std::string bytes(kPngBytes, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    velora_testing::spit(png, bytes);
  }
};

Fixtures& fixtures() {
  static Fixtures* f = new Fixtures();
  return *f;
}

// Runs a program and reads all of its standard output into one buffer.
std::size_t read_program(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return 0;
  ::fcntl(p[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for the peer's output
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  if (spawned == 0) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid, nullptr, 0);
  }
  ::close(p[0]);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

// Kibibytes from a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void BM_ChatStoreLoad_200x100KB(benchmark::State& state) {
  fixtures();
  for (auto _ : state) {
    auto chats = velora_lib::chat_store::chat_store_load();
    if (!chats || !*chats || (*chats)->size() != kChats) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(chats);
  }
}

void BM_Cat_200x100KB(benchmark::State& state) {
  std::vector<std::string> argv{"cat"};
  argv.insert(argv.end(), fixtures().chat_paths.begin(), fixtures().chat_paths.end());
  for (auto _ : state) {
    if (read_program(argv) < kChats * (kChatBytes - 16)) state.SkipWithError("cat failed");
  }
}

void BM_AttachmentPreview_16MiB(benchmark::State& state) {
  const auto png = fixtures().png;
  for (auto _ : state) {
    auto url = velora_lib::attachments::preview_data_url(png);
    if (!url) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(url);
  }
  // Peak growth of one preview in a child, whose peak is reset first (a forked child starts with
  // its parent's high-water mark) and whose free heap is handed back to the system.
  const double file_mib = static_cast<double>(kPngBytes) / (1024.0 * 1024.0);
  int p[2];
  if (::pipe(p) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Free heap pages inherited from earlier previews would be reused without being counted.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kib("VmRSS:");
    auto url = velora_lib::attachments::preview_data_url(png);
    benchmark::DoNotOptimize(url);
    long growth = status_kib("VmHWM:") - base;
    (void)!::write(p[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(p[1]);
  long growth = 0;
  (void)!::read(p[0], &growth, sizeof growth);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["peak_to_file"] = static_cast<double>(growth) / 1024.0 / file_mib;
}

void BM_Base64W0_16MiB(benchmark::State& state) {
  const auto png = fixtures().png.string();
  for (auto _ : state) {
    if (read_program({"base64", "-w0", png}) != (kPngBytes + 2) / 3 * 4) state.SkipWithError("base64 failed");
  }
}

// A task record of the size a real one has (23 KB).
const nlohmann::json& task_record() {
  static const nlohmann::json* record = [] {
    auto* r = new nlohmann::json{{"id", "bench"}, {"status", "completed"}, {"steps", nlohmann::json::array()}};
    for (int i = 0; r->dump(2).size() < 23 * 1024; ++i)
      (*r)["steps"].push_back({{"tool", "read_file"}, {"n", i}, {"summary", "прочитан файл отчёта за квартал"}});
    return r;
  }();
  return *record;
}

void BM_SaveTaskLog_AtTheBound_23KB(benchmark::State& state) {
  fixtures();
  const fs::path logs = fixtures().home.data_root() / "logs";
  fs::create_directories(logs);
  const std::string text = task_record().dump(2);
  for (int i = 0; i < 1000; ++i) velora_testing::spit(logs / ("20240101-000000-old-" + std::to_string(i) + ".json"), text);
  long n = 0;
  for (auto _ : state) {
    auto record = task_record();
    record["id"] = "bench-" + std::to_string(n++);
    if (!velora_lib::commands::save_task_log(record)) state.SkipWithError("save failed");
  }
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(logs)) records += e.path().extension() == ".json";
  state.counters["records_left"] = static_cast<double>(records);
}

void BM_WriteFileAtomic_23KB(benchmark::State& state) {
  const fs::path folder = fixtures().home.path() / "plain-writes";
  fs::create_directories(folder);
  long n = 0;
  for (auto _ : state) {
    auto record = task_record();
    record["id"] = "bench-" + std::to_string(n);
    const std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!velora_tools::write_file_atomic(folder / ("record-" + std::to_string(n++) + ".json"), text))
      state.SkipWithError("write failed");
  }
}

}  // namespace

BENCHMARK(BM_ChatStoreLoad_200x100KB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cat_200x100KB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachmentPreview_16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64W0_16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
BENCHMARK(BM_SaveTaskLog_AtTheBound_23KB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileAtomic_23KB)->Unit(benchmark::kMillisecond)->UseRealTime();
