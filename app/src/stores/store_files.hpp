#pragma once
// File helpers shared by the shell's stores: whole-file reads without blocking on special files,
// ages of modification times to the nanosecond, and the folders under the data root.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velora_lib::store_files {

// The whole content of `path` (links followed). The error is the system's error number. A file that
// is not a regular one fails with EINVAL at once instead of blocking (a pipe) or never ending; a
// folder with EISDIR. With `max_bytes`, a file larger than that fails with EFBIG before (or, when it
// grows while read, as soon as) more than that is held in memory.
std::expected<std::string, int> read_regular(const std::filesystem::path& path,
                                             std::optional<std::uintmax_t> max_bytes = std::nullopt);

// True when more than `seconds` have passed since `mtime` (exactly `seconds` and 0 ns is not more);
// a time in the future is never old.
bool older_than(const struct timespec& mtime, std::int64_t seconds);
bool older_than(const struct timespec& mtime, std::int64_t seconds, const struct timespec& now);

// `<data root>/<name>`, created when missing.
std::optional<std::filesystem::path> folder(std::string_view name);

}  // namespace velora_lib::store_files
