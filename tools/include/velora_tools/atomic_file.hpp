#pragma once
// The one writer of small state files: a temporary sibling is written, flushed and fsynced, then
// renamed over the target and the folder is fsynced, so a crash leaves either the old or the new
// content, never half of it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora_tools {

// An existing file keeps its permission bits; a new one gets 0666 before the umask. The parent
// folder must exist. Errors are the system's text prefixed with the path.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool sync_dir = true);

// Removes what writers killed mid-write left in `folder` (not below it): `.velora-write-*.tmp`,
// `.velora-restore-*` and `.velora-backup-*.tmp` items last changed more than an hour ago. Younger ones may
// belong to a write still running. Errors are ignored: the sweep is housekeeping, never the job.
void sweep_stale_temporaries(const std::filesystem::path& folder);

}  // namespace velora_tools
