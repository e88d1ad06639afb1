#pragma once
// A worker's memory as the kernel counts it, read from /proc/self/status with system calls and
// no allocation, so a signal handler may read it too; and the state and memory of a worker as the
// program sees it from outside.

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

// Another process as /proc/<pid>/stat shows it: its state letter ('R', 'S', 'D', 'T' stopped by a
// signal, 't' held by a debugger, 'Z' ended and not waited for; '?' when it cannot be read), its
// address space and its resident memory, in bytes.
struct Process {
  char state = '?';
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
};

inline Process process_of(pid_t pid) {
  Process out;
  char path[64];
  const auto written = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid);
  *written.out = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return out;
  // The program's name stands in parentheses and may hold blanks and parentheses itself: the
  // fields are counted from the last ')'. The state is the third field, the address space the
  // 23rd, the resident pages the 24th.
  const std::string_view line(text, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return out;
  out.state = line[close + 2];
  std::size_t at = close + 2;
  for (int field = 3; field < 23; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return out;
    ++at;
  }
  std::uint64_t size = 0, pages = 0;
  auto parsed = std::from_chars(line.data() + at, line.data() + line.size(), size);
  if (parsed.ec != std::errc() || parsed.ptr >= line.data() + line.size()) return out;
  std::from_chars(parsed.ptr + 1, line.data() + line.size(), pages);
  out.size = size;
  out.resident = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return out;
}

// What a worker may still be short of when its address space is this close to the limit: an
// allocation of a few dozen MiB at most was refused.
inline constexpr std::uint64_t kNearLimit = 64ull * 1024 * 1024;

inline bool near_limit(std::uint64_t limit) {
  const Memory now = read_self();
  return now.peak + kNearLimit >= limit;
}

}  // namespace velora_tools::reader_worker::status
