#pragma once
// The backup store: every native tool hands the current version of a user's file to this store
// before it overwrites, moves aside or deletes it. The store keeps the item under `backups/files`,
// records it in the change journal `backups/journal.jsonl` and cleans itself up by age and size.
//
// Every change to the store happens under one process-wide lock (`lock()`); `snapshot` and `prune`
// expect the caller to hold it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::backup {

// Retention: entries older than 90 days always go; while the store is above 2 GiB, entries older
// than 7 days go, oldest first.
inline constexpr std::int64_t kMaxAgeSeconds = 7'776'000;
inline constexpr std::int64_t kSizePruneAgeSeconds = 604'800;
inline constexpr std::uint64_t kMaxStoreBytes = 2'147'483'648ULL;

inline constexpr std::string_view kStoreUnavailable =
    "Каталог резервных копий недоступен — операция отменена, чтобы не потерять данные";

// How a journal line names its file. Earlier builds wrote the path and the name part of the id as
// lossy text (each byte outside UTF-8 became U+FFFD) and marked nothing; this build writes the
// shown form (args::shown_path) and marks every such line with "name_form": "shown", so a line is
// always read in the form it was written in.
enum class NameForm { shown, lossy };

// One line of the change journal; the members are written in this order.
struct Entry {
  std::string id;
  std::int64_t created_at = 0;  // Unix seconds, UTC
  std::string operation;        // the tool on whose behalf the backup was taken
  std::string original_path;    // absolute path as the caller passed it, in `name_form`
  std::string kind;             // "file" or "directory"
  std::uint64_t bytes = 0;      // file size, or the sum of the regular files of a folder
  NameForm name_form = NameForm::shown;
  bool operator==(const Entry&) const = default;
};

// ---- clock (injectable so that tests get fixed ids and journal lines) ----
std::int64_t now_seconds();
// Replaces the clock used by the guards and tools; an empty function restores the system clock.
void set_clock(std::function<std::int64_t()> clock);

// ---- the store ----
using StoreLock = std::unique_lock<std::mutex>;
[[nodiscard]] StoreLock lock();

// `backups` under the data root, created on demand; the error is kStoreUnavailable.
std::expected<std::filesystem::path, std::string> store_root();
// `files` inside the store, created on demand; "Хранилище копий недоступно: {}".
std::expected<std::filesystem::path, std::string> files_dir(const std::filesystem::path& store);
std::filesystem::path journal_path(const std::filesystem::path& store);

std::string entry_id(const std::filesystem::path& path, std::int64_t created_at);
// The compact journal line of an entry, without its "\n": a line of an earlier build comes out as
// that build wrote it.
std::string journal_line(const Entry& entry);
// One journal line back into an entry (tolerates a trailing "\r" and reordered keys); a line
// without the form's mark is an earlier build's (NameForm::lossy).
std::optional<Entry> parse_journal_line(std::string_view line);

// Appends one line and syncs it to disk; "Журнал копий недоступен: {}".
std::expected<void, std::string> append_entry(const std::filesystem::path& store, const Entry& entry);
// All valid entries in file order; a missing or unreadable journal reads as empty.
std::vector<Entry> read_journal(const std::filesystem::path& store);
// Replaces the journal through a temporary sibling; the error is the bare system text.
std::expected<void, std::string> write_journal(const std::filesystem::path& store, const std::vector<Entry>& entries);
void remove_entry(const std::filesystem::path& store, std::string_view id);

// Moves the item at `source` into the store (rename, else copy and delete) and prunes.
// Caller holds lock().
std::expected<Entry, std::string> snapshot(const std::filesystem::path& store, const std::filesystem::path& source,
                                           std::string_view operation, std::int64_t now);
// Backs up the item at `source` and leaves it in place (a hard link, else a copy), for a caller that
// then replaces it in one rename. Without `may_link` the store always gets a copy of its own, for a
// file another program then changes in place. Caller holds lock().
std::expected<Entry, std::string> keep_copy(const std::filesystem::path& store, const std::filesystem::path& source,
                                            std::string_view operation, std::int64_t now, bool may_link = true);
// Applies the retention rules. Caller holds lock().
void prune(const std::filesystem::path& store, std::int64_t now);
// For the start's sweep of writes in flight, once the writer of a backup has ended in the middle of
// it (a kill during the copy): `partial` is the store's temporary name for that backup's copy. The
// backup's journal line goes unless its item reached its place, so every version the store lists
// can be given back. Takes lock().
void forget_unfinished(const std::filesystem::path& partial);

namespace testing {
// Runs once a copy into the store is written whole, before it is given its id (a test stops the
// copy there to end the process in the middle of it). Empty: none.
void set_copy_hook(std::function<void()> hook);
}  // namespace testing
// Copies a folder tree without following links inside it (links are copied as their content).
std::expected<void, std::string> copy_directory(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);
// Local "%Y-%m-%d %H:%M", or the decimal number outside the calendar range.
std::string format_time(std::int64_t created_at);

// ---- guards and store protection ----
// "\" read as "/", lower-cased, the "//?/" prefixes stripped: the form every store comparison uses.
std::string normalized_text(std::string_view text);
// The path as given and, when different, its resolved real path; both normalised.
std::vector<std::string> spellings(const std::filesystem::path& path);
// True when the path is the folder or lies inside it, under any spelling of either.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

std::string store_refusal(const std::filesystem::path& store);
std::string folder_holds_store_refusal(const std::filesystem::path& folder, const std::filesystem::path& store);
std::string read_only_refusal(const std::filesystem::path& path, std::string_view action);

std::optional<std::string> refuse_source_at(const std::filesystem::path& store, const std::filesystem::path& source);
// For a path a tool is about to move, rename or delete.
std::optional<std::string> refuse_store_source(const std::filesystem::path& path);
// For a path a tool is about to create or write.
std::optional<std::string> refuse_store_target(const std::filesystem::path& path);
// For a shell command line: refuses destructive commands that name the store or a folder holding it.
std::optional<std::string> refuse_store_command(std::string_view command);

// Before a tool writes a new file at `path`: moves the old file into the store.
// Empty optional = nothing to back up; value = the new backup id; error = refuse, change nothing.
// Every guard below refuses a call that was stopped (cancel::stopped, the call this thread runs for)
// with cancel::kStoppedText, and one that copies the file and keeps it in place drops the copy again
// when the stop came while it copied: a stopped call's writer changes nothing and leaves no version.
std::expected<std::optional<std::string>, std::string> guard_overwrite(const std::filesystem::path& path,
                                                                       std::string_view operation);
// The same for a caller that then renames the new file over the old one: the old file is backed up
// where it stands (a hard link, else a copy), so the path never stands empty in between.
std::expected<std::optional<std::string>, std::string> guard_replace(const std::filesystem::path& path,
                                                                     std::string_view operation);
// guard_replace for many files written into a few folders (an extraction): the same answers, with
// the store's place worked out once and each folder's real path once while it is the same folder
// (the folder is looked at again for every path, so one swapped for another is resolved afresh).
class ReplaceGuard {
 public:
  explicit ReplaceGuard(std::string operation) : operation_(std::move(operation)) {}
  std::expected<std::optional<std::string>, std::string> operator()(const std::filesystem::path& path);

 private:
  bool inside_store(const std::filesystem::path& path, bool path_is_link);

  std::string operation_;
  std::optional<std::filesystem::path> store_;
  std::vector<std::string> store_spellings_;
  std::filesystem::path folder_;  // the folder whose real path is kept, as given
  std::uint64_t folder_dev_ = 0, folder_ino_ = 0;
  std::filesystem::path real_folder_;
};
// Drops the version `id` that a guard has just taken for a change then not made (refused right
// before it was put in place): its copy and its journal line go. Takes lock().
void discard(std::string_view id);
// Before an outside program changes the file in place: copies the old content into the store.
std::expected<std::optional<std::string>, std::string> guard_copy(const std::filesystem::path& path,
                                                                  std::string_view operation);

// ---- agent tools ----
std::expected<nlohmann::json, std::string> delete_file(const nlohmann::json& args);   // delete_file
std::expected<nlohmann::json, std::string> list_backups(const nlohmann::json& args);  // list_file_backups
// restore_file_backup. A stop of `guard`'s call while the version is copied out of the store, or
// before it is put in place, leaves the file as it was, with no temporary beside it and no version
// of it made.
std::expected<dispatch::FileChange, std::string> restore_backup(const nlohmann::json& args,
                                                               const cancel::CancelGuardPtr& guard = nullptr);

}  // namespace velora_tools::backup
