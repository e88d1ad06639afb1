#pragma once
// The one writer of small state files: a temporary sibling is written, flushed and fsynced, then
// renamed over the target and the folder is fsynced, so a crash leaves either the old or the new
// content, never half of it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velora_tools {

// An existing file keeps its permission bits; a new one gets 0666 before the umask. The parent
// folder must exist. Errors are the system's text prefixed with the path.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool sync_dir = true);

struct AtomicWriteOptions {
  bool sync_dir = true;
  // A fixed temporary sibling, created or truncated, in place of a fresh hidden name: for stores
  // whose tidy-up deletes exactly that name. The caller serialises writes that share it.
  std::optional<std::filesystem::path> temp_path;
  // Errors as the bare "{description} (os error {n})", without the path in front.
  bool bare_os_error = false;
  // Runs after the temporary file is synced and closed, right before the rename (crash tests).
  std::function<void()> before_rename;
};
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   const AtomicWriteOptions& options);
// Removes what writers killed mid-write left in `folder` (not below it): `.velora-write-*.tmp` (and
// `.velora-write-*.tmp.*`, a library's own beside it),
// `.velora-restore-*` and `.velora-backup-*.tmp` items last changed more than an hour ago. Younger ones may
// belong to a write still running. Errors are ignored: the sweep is housekeeping, never the job.
void sweep_stale_temporaries(const std::filesystem::path& folder);

}  // namespace velora_tools
