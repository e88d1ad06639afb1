#pragma once
// What this process (or another) has handed to write() so far (files, pipes and all), from the
// kernel's own count: a suite or a benchmark can tell how much one call wrote, whatever it removed
// afterwards.

#include <cstdint>
#include <fstream>
#include <string>

namespace velora_testing {

// "wchar" of /proc/self/io (of /proc/<pid>/io with a pid); 0 when the kernel does not say.
inline std::uint64_t written_bytes(long pid = 0) {
  std::ifstream io(pid > 0 ? "/proc/" + std::to_string(pid) + "/io" : std::string("/proc/self/io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

}  // namespace velora_testing
