#pragma once
// Whole reads and writes on a file descriptor, the one copy every library uses: again after an
// interruption (EINTR) and after a short transfer, so no caller loses the tail of what it wrote or
// read. Errors are errno's value, for the caller to word (os_error_text) or to weigh.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora_base {

// Writes all of `bytes`. A write that takes nothing fails with EIO rather than spinning.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// Reads `fd` to its end.
std::expected<std::string, int> read_all(int fd);
// The whole file at `path`.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace velora_base
