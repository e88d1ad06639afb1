#pragma once
// Whether any process of a process group is still running, read from /proc: a zombie waiting for
// its parent does not count, so suites that kill a group can check that nothing of it goes on.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velora_testing {

// The state letter, parent and process group /proc gives for one of its process folders.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
};
inline std::optional<ProcStat> proc_stat(const std::filesystem::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses of its own.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat out;
  rest >> out.state >> out.ppid >> out.pgrp;
  return out;
}

// Processor time a process has used, user and system, in clock ticks (0 once it is gone).
inline long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // The state and the ten fields after it come before utime and stime.
  for (int i = 0; i < 11 && rest >> field; ++i) {
  }
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  return utime + stime;
}

inline bool group_alive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto stat = proc_stat(entry.path());
    if (stat && stat->pgrp == pgid && stat->state != 'Z') return true;
  }
  return false;
}

// A running child of `parent` whose command name is `name`, or 0 when there is none.
inline pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != name) continue;
    const auto stat = proc_stat(entry.path());
    if (stat && stat->ppid == parent) return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return 0;
}

// Whether the process is gone within `limit` (a zombie still counts: its parent has not seen it end).
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the whole group is gone within `limit`. A killed process ends when the kernel next runs
// it, which on a loaded machine is not at once, so a check made the moment after the kill can still
// see it. With `reap`, the caller is the group's subreaper and collects its ended members.
inline bool group_ends_within(pid_t pgid, std::chrono::milliseconds limit, bool reap = false) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (reap && ::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    if (!group_alive(pgid)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starts `argv` (the program's path first) in this process's environment with `name` set to
// `value`; its pid, or -1 when it could not start.
inline pid_t spawn_with(const std::vector<std::string>& argv, const std::string& name, const std::string& value) {
  std::vector<std::string> env_text = {name + "=" + value};
  for (char** e = ::environ; *e; ++e)
    if (!std::string_view(*e).starts_with(name + "=")) env_text.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv.front().c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace velora_testing
