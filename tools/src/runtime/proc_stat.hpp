#pragma once
// The processes of the system as /proc tells them, for the watchers of a child's process tree.

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace velora_tools::proc {

// What /proc/<pid>/stat says of one process; fields the line lacks are 0.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z' …
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t resident_pages = 0;
};

// Calls `each` for every process whose line reads now; one that ends meanwhile is left out.
void each_process(const std::function<void(const ProcStat&)>& each);

}  // namespace velora_tools::proc
