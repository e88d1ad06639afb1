#pragma once
// The peak of this process's resident memory from a point on: the kernel's high-water mark is set
// back to the current size when the mark is made, so a suite can tell how much one call took.

#include <fstream>
#include <string>

namespace velora_testing {

struct PeakFromNow {
  PeakFromNow() { std::ofstream("/proc/self/clear_refs") << "5"; }
  static long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return 0;
  }
  long rise_kib() const { return status_kib("VmHWM") - start; }
  long start = status_kib("VmRSS");
};

}  // namespace velora_testing
