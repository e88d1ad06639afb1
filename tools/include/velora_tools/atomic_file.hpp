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
// folder must exist. Errors are the system's text prefixed with the path; a full disk is the one
// sentence of velora_base::disk_full_text, naming the path.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool sync_dir = true);

struct AtomicWriteOptions {
  bool sync_dir = true;
  // A fixed temporary sibling, created or truncated, in place of a fresh hidden name: for stores
  // whose tidy-up deletes exactly that name. The caller serialises writes that share it.
  std::optional<std::filesystem::path> temp_path;
  // Errors as the bare "{description} (os error {n})", without the path in front.
  bool bare_os_error = false;
  // When set, words every system error of the write (its errno) in place of the texts above, the
  // full disk's too: a store that answers a person in sentences of its own.
  std::function<std::string(int error_number)> describe_os_error;
  // Runs after the temporary file is synced and closed, right before the rename (crash tests).
  std::function<void()> before_rename;
  // A write a person's call makes: a stop of that call (cancel::stopped()) seen right before the
  // rename drops the temporary and answers the stop, the file left as it was. The stores' own
  // writes (a journal that must record even a stopped call's undo) leave it off.
  bool stoppable = false;
};
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   const AtomicWriteOptions& options);
// Removes what writers killed mid-write left in `folder` (not below it): `.velora-write-*.tmp` (and
// `.velora-write-*.tmp.*`, a library's own beside it),
// `.velora-restore-*` and `.velora-backup-*.tmp` items last changed more than an hour ago. Younger ones may
// belong to a write still running. Errors are ignored: the sweep is housekeeping, never the job.
void sweep_stale_temporaries(const std::filesystem::path& folder);

// A writer's hidden temporary beside a user's file, entered in the data root's ledger of writes in
// flight while it exists. The sweep above only reaches a folder when something is written there
// again; the ledger lets the next start remove what a killed run left, wherever it was.
class TemporaryRecord {
 public:
  TemporaryRecord() = default;
  TemporaryRecord(const TemporaryRecord&) = delete;
  TemporaryRecord& operator=(const TemporaryRecord&) = delete;
  ~TemporaryRecord();
  // Enters `temp` (as the writer names it for the system calls; its real path is recorded).
  // Without a data root nothing is recorded: the ledger is housekeeping, never the job.
  void enter(const std::filesystem::path& temp);
  // The temporary is gone (renamed into place or removed): its entry goes too.
  void close();

 private:
  std::filesystem::path entry_;
};

// Removes the temporaries the ledger names whose writing process is no longer running (a pid
// alone could have been reused: the process's start time is part of the entry), then their
// entries. Only names of this program's own writers are ever removed (a conversion's work folders
// and the links to its sources, the backup store's copies in and out, with all they hold). Runs at
// start-up.
void sweep_recorded_temporaries();
// The same for this process's own temporaries still in flight: for a process that must end in the
// middle of a write, so that it leaves none of them behind.
void remove_own_recorded_temporaries();

}  // namespace velora_tools
