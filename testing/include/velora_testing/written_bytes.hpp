#pragma once
// What this process has handed to write() so far (files, pipes and all), from the kernel's own
// count: a suite or a benchmark can tell how much one call wrote, whatever it removed afterwards.

#include <cstdint>
#include <fstream>
#include <string>

namespace velora_testing {

// "wchar" of /proc/self/io; 0 when the kernel does not say.
inline std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

}  // namespace velora_testing
