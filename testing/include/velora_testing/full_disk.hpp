#pragma once
// A real full file system for one test: a small tmpfs mounted on a fresh folder and filled up to a
// few kilobytes, so writers meet ENOSPC from the kernel itself. Mounting needs root (or
// CAP_SYS_ADMIN), which the suites have on these machines; without it `error()` says why and the
// test skips.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace velora_testing {

class FullDisk {
 public:
  // A volume of `size` bytes, mounted on `at` (made here; a fresh temporary folder when empty).
  explicit FullDisk(std::size_t size = 1 << 20, std::filesystem::path at = {}) {
    std::random_device rd;
    path_ = at.empty() ? std::filesystem::temp_directory_path() / ("velora-full-disk-" + std::to_string(rd()) + std::to_string(rd()))
                       : std::move(at);
    std::error_code ec;
    if (!std::filesystem::create_directories(path_, ec)) {
      error_ = "no folder for the volume: " + ec.message();
      return;
    }
    const std::string options = "size=" + std::to_string(size) + ",mode=0777";
    if (::mount("velora-full-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("a tmpfs cannot be mounted here (needs root): ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Empty when the volume is there.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free block, then gives back `left` bytes (whole pages): a write larger than that fails.
  void fill(std::size_t left = 8 * 1024) {
    const auto filler = path_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const std::string block(64 * 1024, 'x');
    for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2) {
      while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t keep = size > static_cast<off_t>(left) ? size - static_cast<off_t>(left) : 0;
    (void)!::ftruncate(fd, keep);
    ::close(fd);
  }

  // Gives the whole volume back, as a user who freed space would.
  void free_all() {
    std::error_code ec;
    std::filesystem::remove(path_ / ".filler", ec);
  }

  std::uintmax_t available() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::filesystem::path path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace velora_testing
