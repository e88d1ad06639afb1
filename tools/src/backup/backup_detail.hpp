#pragma once
// Helpers shared by the sources of the backup store (not part of the library's interface).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velora_tools::backup::detail {

// The path in the listing's shown form (args::shown_path): the journal keeps it so, and every answer
// and message names it so; args::unescape_path takes it back to the bytes.
std::string path_text(const std::filesystem::path& path);

// Eight lower-case hex digits of a fresh random version-4 UUID (its first eight are all random).
std::string random_hex8();

// The saved item of a backup id inside `files`, or nothing when the id is not one plain file name
// (a journal edited by hand must never make the store delete or copy anything outside itself).
std::optional<std::filesystem::path> stored_item(const std::filesystem::path& files, std::string_view id);

// Copies one file's content (following links) and syncs it to disk.
std::error_code copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a regular file's content and permission bits (following links; anything else is refused
// with ENOTSUP), synced to disk when asked. A failure is the system's own error (ENOSPC on a full
// disk); a stop of the call this thread runs for ends it between blocks with ECANCELED.
std::error_code copy_content(const std::filesystem::path& from, const std::filesystem::path& to, bool sync);

// A copy's failure as its caller words it: a stopped call's copy (ECANCELED) is cancel::kStoppedText,
// any other the system's own text.
std::string copy_failure(const std::error_code& ec);

bool is_valid_utf8(std::string_view bytes);

// Marks the elements of `a` missing from `b` (removed) and of `b` missing from `a` (added) along
// a shortest edit script (Myers), bounded in cost for huge unrelated inputs.
// `work_budget` 0 means the default bound.
void diff_sequences(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                    std::vector<char>& removed, std::vector<char>& added, std::uint64_t work_budget = 0);

// Deletes a file or a whole tree; errors ignored.
void remove_quietly(const std::filesystem::path& path);

// A version the store has just taken for a call that was then stopped: its copy and its journal line
// go again (a hard link is only a second name of the file, which stays). Caller holds lock().
void drop_version(const std::filesystem::path& store, std::string_view id);

}  // namespace velora_tools::backup::detail
