#pragma once
// A worker's memory as the kernel counts it, read from /proc/self/status with system calls and
// no allocation, so a signal handler may read it too.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velora_tools::reader_worker::status {

struct Memory {
  std::uint64_t peak = 0;  // the address space at its largest (VmPeak), bytes
  std::uint64_t size = 0;  // the address space now (VmSize)
  std::uint64_t hwm = 0;   // the resident memory at its largest (VmHWM)
  std::uint64_t rss = 0;   // the resident memory now (VmRSS)
};

// The kibibytes after "<key>:" in the text, as bytes; 0 when the key is not there.
inline std::uint64_t field(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  if (!at) return 0;
  at += std::strlen(key);
  while (*at == ' ' || *at == '\t') ++at;
  std::uint64_t kib = 0;
  for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + static_cast<std::uint64_t>(*at - '0');
  return kib * 1024;
}

inline Memory read_self() {
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text - 1) break;
  }
  ::close(fd);
  text[used] = '\0';
  return Memory{field(text, "VmPeak:"), field(text, "VmSize:"), field(text, "VmHWM:"), field(text, "VmRSS:")};
}

// The resident memory of another process, in bytes (0 when it is gone).
inline std::uint64_t resident_of(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/statm", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  // The size in pages, then the resident pages.
  const std::string_view fields(text, static_cast<std::size_t>(n));
  const std::size_t blank = fields.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::uint64_t pages = 0;
  std::from_chars(fields.data() + blank + 1, fields.data() + fields.size(), pages);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What a worker may still be short of when its address space is this close to the limit: an
// allocation of a few dozen MiB at most was refused.
inline constexpr std::uint64_t kNearLimit = 64ull * 1024 * 1024;

inline bool near_limit(std::uint64_t limit) {
  const Memory now = read_self();
  return now.peak + kNearLimit >= limit;
}

}  // namespace velora_tools::reader_worker::status
