#pragma once
// Shared inside the video module only.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "velora_base/text.hpp"
#include "velora_lib/video.hpp"

namespace velora_lib::video {

// A path as text for messages and results; bytes that are not UTF-8 become U+FFFD.
inline std::string lossy(const fs::path& p) { return velora_base::text::repair_utf8(p.native()); }

std::string hex(const unsigned char* bytes, std::size_t n);
// The stamps and markers the module writes name their time in UTC, to the second.
std::string utc_now_rfc3339();

// flock on "{root}/.lock": exclusive for setup, shared for the runs that read node_modules. Waiting
// looks at the call's cancellation; released when the object goes.
class RuntimeLock {
 public:
  static std::expected<RuntimeLock, std::string> take(const fs::path& root, bool exclusive, const CancelGuard* guard);
  RuntimeLock(RuntimeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RuntimeLock& operator=(RuntimeLock&&) = delete;
  ~RuntimeLock();

 private:
  explicit RuntimeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velora_lib::video
