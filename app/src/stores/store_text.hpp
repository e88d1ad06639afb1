#pragma once
// The text helpers the shell's stores use, in one place: UTF-8 checks and repair, Unicode trimming
// and letter classes, and the one shape of operating-system error texts.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velora_lib::store_text {

bool valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }
// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
// Letters and digits in the Unicode sense (alphabetic or numeric).
bool is_alphanumeric(char32_t cp);
// Full Unicode upper-casing of UTF-8 text.
std::string upper(std::string_view text);

// "{description} (os error {n})".
std::string os_error(int error_number);
inline std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }
// A write of `path` that the system refused, as the person reads it: a full disk (the one sentence
// every writer gives), a disk that turned read-only, no permission to write there, each naming
// `path`; any other error as os_error words it.
std::string write_refused(const std::filesystem::path& path, int error_number);
// Rust-like text of a read that met bytes that are not UTF-8.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace velora_lib::store_text
