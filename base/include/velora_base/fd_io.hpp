#pragma once
// Whole reads and writes on a file descriptor, the one copy every library uses: again after an
// interruption (EINTR) and after a short transfer, so no caller loses the tail of what it wrote or
// read. Errors are errno's value, for the caller to word (os_error_text) or to weigh.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velora_base {

// Writes all of `bytes`. A write that takes nothing fails with EIO rather than spinning.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// Appends all of `bytes` to a log opened with O_APPEND, or nothing: when the write fails part-way
// (a full disk), what of it landed is cut off again, so the log keeps only whole records and the
// next one is not glued to half of this. The caller keeps its own appends to the log one at a time;
// a log that grew meanwhile from elsewhere is not cut (that would take the other writer's bytes).
// Safe in a signal handler.
std::expected<void, int> append_whole(int fd, std::string_view bytes);
// Copies `in` from its offset to its end into `out`, by the kernel where it can. A failure is the
// errno the write met (ENOSPC for a full disk, where a library's copy would answer EIO for a copy
// the disk cut short). With `go_on`, it is asked before every block of 8 MiB, the first included:
// false ends the copy with ECANCELED (a stopped call's copy of gigabytes ends within a block).
std::expected<void, int> copy_all(int in, int out, const std::function<bool()>& go_on = {});
// Reads `fd` to its end.
std::expected<std::string, int> read_all(int fd);
// The whole file at `path`.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace velora_base
