#pragma once
// Small helpers shared by the file tools' sources: operating-system error texts, paths as text,
// Unicode lower-casing and UTF-8 repair.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velora_base/text.hpp"

namespace velora_tools::filetools_detail {

// "{description} (os error {n})", the one shape in which system failures reach the agent.
std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }
inline std::string last_os_error() { return os_error_text(errno); }

inline bool is_valid_utf8(std::string_view bytes) { return velora_base::text::is_valid_utf8(bytes); }
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
inline std::string utf8_lossy(std::string_view bytes) { return velora_base::text::repair_utf8(bytes); }
inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Full Unicode lower-case mapping (root locale); invalid UTF-8 is repaired first.
inline std::string lower(std::string_view text) { return velora_base::text::lower(text); }
// ASCII letters only.
inline std::string ascii_lower(std::string_view text) { return velora_base::text::ascii_lower(text); }

// The part of the final component after its last "."; empty when there is none or the only "."
// is the first character.
std::optional<std::string> extension_of(const std::filesystem::path& path);

// The whole content of a regular file. A folder fails with the system's text, a pipe, device or
// socket with a text of its own, at once (they could block or never end). With a cap, a longer
// file fails with an empty error text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::optional<std::uintmax_t> cap);

std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// Copies everything from one descriptor to another.
std::expected<void, std::string> copy_fd(int in, int out);

using ContentWriter = std::function<std::expected<void, std::string>(int fd)>;
// Puts a new file at `target` without ever leaving it half-written: the content goes to a hidden
// temporary sibling first (with the permission bits of the file it replaces, or `mode`, or the
// defaults), then the old file goes to the backup store (guard_overwrite with `operation`) and the
// sibling is renamed into place. Answers the backup id; on an error nothing is left behind except
// what the store took.
std::expected<std::optional<std::string>, std::string> replace_file(const std::filesystem::path& target,
                                                                    std::string_view operation,
                                                                    const ContentWriter& write,
                                                                    std::optional<unsigned> mode = std::nullopt);

}  // namespace velora_tools::filetools_detail
