#pragma once
// A folder that turns read-only under a running program, as a failing disk remounted read-only
// does: the folder is bound over itself and that mount made read-only, so every write that opens a
// file there from then on meets EROFS, root's too (mode bits would not stop root). Files the
// program had open before keep their old mount, which is why the remount is not refused as busy.
// It is mounted in this process's own mount namespace, so other processes of the test (the program
// itself) see it; it needs root (CAP_SYS_ADMIN), and without it `error()` says why and the test
// skips. The folder is writable again with writable(), or when this goes.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velora_testing {

class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::filesystem::path folder) : path_(std::move(folder)) {
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("cannot bind the folder over itself (needs root): ") + std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::string("cannot make the folder read-only: ") + std::strerror(errno);
      writable();
    }
  }
  ~ReadOnlyMount() { writable(); }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  // Empty when the folder is read-only now.
  const std::string& error() const { return error_; }
  // The disk is back: the read-only mount goes, the folder is the one it was.
  void writable() {
    if (bound_ && ::umount2(path_.c_str(), MNT_DETACH) == 0) bound_ = false;
  }

 private:
  std::filesystem::path path_;
  std::string error_;
  bool bound_ = false;
};

}  // namespace velora_testing
