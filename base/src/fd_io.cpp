#include "velora_base/fd_io.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velora_base {

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> append_whole(int fd, std::string_view bytes) {
  struct stat before{};
  if (::fstat(fd, &before) != 0) return std::unexpected(errno);
  std::size_t landed = 0;
  int error = 0;
  while (landed < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + landed, bytes.size() - landed);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    landed += static_cast<std::size_t>(n);
  }
  if (error == 0) return {};
  struct stat after{};
  if (landed > 0 && ::fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(landed)) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  return std::unexpected(error);
}

std::expected<void, int> copy_all(int in, int out, const std::function<bool()>& go_on) {
  constexpr std::size_t kBlock = 8 << 20;
  const auto stop = [&] { return go_on && !go_on(); };
  for (;;) {
    if (stop()) return std::unexpected(ECANCELED);
    const ssize_t n = ::sendfile(out, in, nullptr, kBlock);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;  // no kernel copy between these two: by hand
    return std::unexpected(errno);
  }
  char buffer[1 << 16];
  for (std::size_t since_look = 0;;) {
    if (since_look >= kBlock) {
      if (stop()) return std::unexpected(ECANCELED);
      since_look = 0;
    }
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    if (auto w = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !w) return w;
    since_look += static_cast<std::size_t>(n);
  }
}

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

}  // namespace velora_base
