#pragma once
// The agent's file tools: reading, writing and editing text files; copying, moving and renaming
// files; creating folders; listing a folder and searching below one within bounded time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::filesystem {

using ToolResult = std::expected<nlohmann::json, std::string>;
using ChangeResult = std::expected<dispatch::FileChange, std::string>;

// read_file refuses files above this size.
inline constexpr std::uintmax_t kReadCap = 5 * 1024 * 1024;

// ---- text files ----

// {"path", "content"[, "offset", "limit"]} -> {"bytes", "content", "encoding", "path",
// window: "lines_returned", "start_line", "total_lines"}.
ToolResult read_file(const nlohmann::json& args);
// {"path", "content"}: writes UTF-8 (with a byte-order mark for PowerShell scripts).
ChangeResult write_file(const nlohmann::json& args);
// {"path", "edits": [{"old", "new", "replace_all"?}], "output"?}: all edits or none; the result
// carries {"replaced": n}. A stop of `guard`'s call while it reads or writes leaves every file as it
// was; a result far larger than the file, or larger than the room on its volume, is refused; and
// the result is put in place only while the file is still the one read.
ChangeResult edit_file(const nlohmann::json& args, const cancel::CancelGuardPtr& guard = nullptr);
// PowerShell scripts (ps1, psm1, psd1) need a UTF-8 byte-order mark to be read as UTF-8.
bool needs_bom(const std::filesystem::path& path);

// ---- rearranging ----

// {"from", "to"}. A stop of the call ends a copy between blocks: nothing is left at "to" (a file
// that stood there stays as it was) and a moved file stays where it was.
ChangeResult copy_file(const nlohmann::json& args, const cancel::CancelGuardPtr& guard = nullptr);
ChangeResult move_file(const nlohmann::json& args, const cancel::CancelGuardPtr& guard = nullptr);
ChangeResult rename_file(const nlohmann::json& args);  // {"path", "new_name"}
// {"path"} -> the absolute folder path.
std::expected<std::string, std::string> create_directory(const nlohmann::json& args);
// Both exist and resolve to one canonical path.
bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- bounded walks ----

using Job = std::function<ToolResult()>;
// Runs the job on a new detached thread and waits at most `wait_seconds` for its result; nothing
// when the wait runs out or the job ended without a result. A thread that cannot be started gives
// an error result.
std::optional<ToolResult> with_deadline(std::uint64_t wait_seconds, Job job);

inline constexpr std::uint64_t kListWaitSeconds = 20;
inline constexpr std::uint64_t kSearchWaitSeconds = 30;
inline constexpr std::chrono::seconds kWalkBudget{10};
inline constexpr std::size_t kListCap = 3000;
inline constexpr std::size_t kSearchCap = 2000;

// {"path"} -> {"count", "entries": [{"modified", "name", "path", "size", "type"}], "note"?, "path",
// "truncated"?}; one level, sorted by lower-cased name.
ToolResult list_directory(const nlohmann::json& args);
ToolResult list_directory_now(const nlohmann::json& args);

// {"path", "pattern"?, "name_contains"?, "contains"?, "extensions"?, "modified_after"?,
// "modified_before"?, "min_size"?, "max_size"?} -> {"count", "matches", "pattern", "root",
// "not_searched"?: [{"reason", "count", "files"}], "searched_content"?, "skipped_dirs"?,
// "skipped_heavy_files"?, "skipped_large_files"?, "stopped_by"?, "truncated"}.
ToolResult search_files(const nlohmann::json& args);
ToolResult search_files_now(const nlohmann::json& args);

enum class DayEnd { start, end };
// Nothing when the key is absent, not a string or blank; else seconds since 1970 (UTC) of the
// local start or end of that day.
std::expected<std::optional<std::int64_t>, std::string> optional_date_bound(const nlohmann::json& args,
                                                                            std::string_view key, DayEnd end);
// Up to 80 characters either side of the first occurrence of the lower-cased needle, whitespace
// runs folded into single blanks.
std::string snippet_around(std::string_view text, std::string_view needle_lower);

// The snippet around the first place the lower-cased needle stands in the text of a document
// (documents::extract_text: a PDF, a workbook, a Word document, a plain text file); nothing when
// it stands nowhere or the file gives no text. A content search has a worker do this for every
// document, so a hostile one takes the worker, never the program.
std::optional<std::string> find_in_document(const std::filesystem::path& path, std::string_view needle_lower);

namespace test_hooks {
// Another time for the searches started from now on to walk and read in (none: kWalkBudget).
void set_search_budget(std::optional<std::chrono::milliseconds> budget);
}  // namespace test_hooks

}  // namespace velora_tools::filesystem
