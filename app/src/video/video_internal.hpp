#pragma once
// Shared inside the video module only.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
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
  // The same without waiting: none when another holder has it.
  static std::optional<RuntimeLock> try_take(const fs::path& root, bool exclusive);
  RuntimeLock(RuntimeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RuntimeLock& operator=(RuntimeLock&&) = delete;
  ~RuntimeLock();

 private:
  explicit RuntimeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- the kept bundle of a project ----
// The project's cache folder: the kept bundle, its stamp and the lock that lets one run at a time
// use or replace them.
inline constexpr const char* kBundleCacheFolder = ".velora-cache";

// The key a project's bundle is kept under: every file of the project apart from its stills
// folder, its cache and a render's video and cover at its top (each by content and modification
// time), and the runtime that bundles it. None when the project cannot be read in whole.
std::optional<std::string> bundle_key(const fs::path& project);

struct BundlePlan {
  fs::path folder;                 // where the bundle is kept (or is to be made)
  std::optional<std::string> key;  // the project's key now
  bool reuse = false;              // the kept bundle was made under this very key
};
using convert_file::HeldFolder;
// With the project's cache folder held and its lock taken: whether the kept bundle may be drawn
// from; when not, the old bundle and its stamp are removed first.
BundlePlan plan_bundle(const HeldFolder& cache, const fs::path& project);
// After a run that made a new bundle and succeeded: the bundle is stamped with the key taken
// before the run (a file changed meanwhile gives another key next time, so the stamp is never
// newer than what was bundled).
void keep_bundle(const HeldFolder& cache, const BundlePlan& plan);

}  // namespace velora_lib::video
