#pragma once
// Helpers for benchmarks that time a command-line peer beside our own tool in the same run.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

namespace velora_testing::bench {

// Wall time of one run of `command` through the shell, or -1 when it fails.
inline double run_seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first `count` processors this process may run on (fewer when it may run on fewer): a pair
// of commands compared on them sees the same cores, whatever the rest of the machine does.
inline std::vector<int> first_processors(std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < count; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Wall time of one run of a program (argv[0] looked up on PATH, no shell between), its output thrown
// away and, when `cpus` names any, pinned to those processors; -1 when it fails.
inline double spawn_seconds(const std::vector<std::string>& argv, const std::vector<int>& cpus = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cpus) CPU_SET(c, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Starts a new peak of this process's resident memory (the kernel's high-water mark), so that
// peak_rss_mb() reads the peak of what ran since.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A line of this process's memory figures in MiB ("VmHWM:" the peak, "VmRSS:" now), or -1.
inline double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return -1;
}

// This process's peak resident memory in MiB since the last reset_peak_rss(). The reset starts the
// peak at what the process holds already (see rss_mb()), which the benchmarks report beside it.
inline double peak_rss_mb() { return status_mb("VmHWM:"); }
inline double rss_mb() { return status_mb("VmRSS:"); }

// The peak resident memory in MiB of one run of `command` through the shell (the largest of the
// shell and the programs it waited for), or -1 when it fails.
inline double peer_peak_rss_mb(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The body of a peer's own benchmark: the command once per iteration.
inline void peer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("peer failed: " + command).c_str());
      break;
    }
  }
}

// A benchmark program's main: runs what was asked, then removes the inputs built under `scratch`.
inline int run_and_clean(int argc, char** argv, const std::filesystem::path& scratch) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}

}  // namespace velora_testing::bench
