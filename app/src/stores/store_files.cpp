#include "stores/store_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "velora_tools/data_root.hpp"

namespace velora_lib::store_files {

std::expected<std::string, int> read_regular(const std::filesystem::path& path,
                                             std::optional<std::uintmax_t> max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (max_bytes && static_cast<std::uintmax_t>(st.st_size) > *max_bytes) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  auto read_into = [&](char* buf, std::size_t len) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  while (got < out.size()) {
    ssize_t n = read_into(out.data() + got, out.size() - got);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // The file may have grown since fstat: take the rest too.
  char extra[4096];
  for (;;) {
    ssize_t n = read_into(extra, sizeof extra);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(extra, static_cast<std::size_t>(n));
    if (max_bytes && out.size() > *max_bytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return out;
}

bool older_than(const struct timespec& mtime, std::int64_t seconds) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return older_than(mtime, seconds, now);
}

bool older_than(const struct timespec& mtime, std::int64_t seconds, const struct timespec& now) {
  // Nanoseconds in 128 bits: no overflow for any time a file system can hold.
  const __int128 age = (static_cast<__int128>(now.tv_sec) - mtime.tv_sec) * 1000000000 + (now.tv_nsec - mtime.tv_nsec);
  return age > static_cast<__int128>(seconds) * 1000000000;
}

std::optional<std::filesystem::path> folder(std::string_view name) { return velora_tools::app_subdir(name); }

}  // namespace velora_lib::store_files
