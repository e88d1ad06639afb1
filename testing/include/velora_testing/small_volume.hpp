#pragma once
// A real full disk for tests: a small tmpfs mounted over one folder, seen only by a child process
// (a mount namespace of its own, so nothing outside the child sees it and it goes with the child).
// The child does its writes there and answers what it saw as a text (a test's JSON, say): the
// folder's content is gone once it ends. SharedSmallVolume at the end mounts one that other
// processes of the test see.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace velora_testing {

namespace small_volume_detail {

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Root here (in CI) needs only a mount namespace; anyone else becomes root of a user namespace.
inline std::string enter_namespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    return {};
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "user namespace maps refused";
  return {};
}

}  // namespace small_volume_detail

// Runs `body` in a child in which `folder` (made when missing) is a tmpfs of `bytes`. Answers what
// `body` answered, or, as the error, why the child could not mount it or what became of the child.
inline std::expected<std::string, std::string> on_small_volume(const std::filesystem::path& folder, std::size_t bytes,
                                                               const std::function<std::string()>& body) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    std::string refused = small_volume_detail::enter_namespace();
    if (refused.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refused = std::string("making mounts private: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes);
    if (refused.empty() && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
      refused = std::string("mount: ") + std::strerror(errno);
    // An error must not reach the test framework in the child: it would carry on as the test there.
    try {
      out = refused.empty() ? "1" + body() : "0" + refused;
    } catch (const std::exception& e) {
      out = std::string("2") + e.what();
    } catch (...) {
      out = "2unknown exception";
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.empty()) return std::unexpected("the child ended without an answer (status " + std::to_string(status) + ")");
  if (got[0] == '1') return got.substr(1);
  if (got[0] == '0') return std::unexpected("cannot mount a small volume here: " + got.substr(1));
  return std::unexpected("the child failed: " + got.substr(1));
}

// Inside on_small_volume's body: takes every free block of the volume holding `filler` with that
// file, then gives back `leave` bytes (whole pages), so a write past that much fails part-way with
// ENOSPC. False when the filler could not be written.
inline bool fill_volume(const std::filesystem::path& filler, std::size_t leave = 0) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      size += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const bool full = errno == ENOSPC;
  const bool ok = full && ::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) == 0;
  ::close(fd);
  return ok;
}

// The same small volume mounted in this process's own mount namespace, for writers that are other
// processes (velora-tool, the program itself): a child's private mount would not reach them.
// Unmounted when it goes. Mounting here needs root (CAP_SYS_ADMIN), which the suites have on these
// machines; without it `error()` says why and the test skips.
class SharedSmallVolume {
 public:
  // A tmpfs of `bytes` on `at` (made here; a fresh temporary folder when empty), with at most
  // `inodes` files and folders in it when given.
  explicit SharedSmallVolume(std::size_t bytes = 1 << 20, std::filesystem::path at = {}, std::size_t inodes = 0) {
    if (at.empty()) {
      char name[] = "/tmp/velora-small-volume-XXXXXX";
      if (!::mkdtemp(name)) {
        error_ = std::string("no folder for the volume: ") + std::strerror(errno);
        return;
      }
      at = name;
    }
    path_ = std::move(at);
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("velora-small-volume", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("cannot mount a small volume here (needs root): ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SharedSmallVolume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SharedSmallVolume(const SharedSmallVolume&) = delete;
  SharedSmallVolume& operator=(const SharedSmallVolume&) = delete;

  // Empty when the volume is there.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  // Every free block taken but `leave` bytes (fill_volume above).
  bool fill(std::size_t leave = 8 * 1024) const { return fill_volume(path_ / ".filler", leave); }
  // Every inode taken by empty files, so that no file or folder can be made there (the disk
  // full of small files, with blocks to spare). False when the volume never said ENOSPC.
  bool fill_inodes() const {
    for (int i = 0;; ++i) {
      const int fd = ::open((path_ / (".inode-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
    }
  }
  // The volume mounted for reading only from now on, as a write-protected stick is.
  bool make_read_only() const {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }
  // The space given back, as a user who freed some would.
  void free_all() const {
    std::error_code ec;
    std::filesystem::remove(path_ / ".filler", ec);
    for (int i = 0; std::filesystem::remove(path_ / (".inode-" + std::to_string(i)), ec); ++i) {
    }
  }

 private:
  std::filesystem::path path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace velora_testing
