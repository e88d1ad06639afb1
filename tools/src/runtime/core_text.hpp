#pragma once
// Small text helpers shared by the sources of the tools library (not part of its interface).

#include <cstddef>
#include <string>
#include <string_view>

namespace velora_tools::core_text {

// Unicode white space at both ends (ASCII white space and the common Unicode spaces).
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
bool is_ws_at(std::string_view s, std::size_t pos, std::size_t* len);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of code points of valid UTF-8.
std::size_t char_count(std::string_view utf8);
// Byte length of the first `n` code points.
std::size_t byte_prefix(std::string_view utf8, std::size_t n);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Full Unicode lower-casing of UTF-8 text.
std::string lower(std::string_view utf8);
std::string ascii_lower(std::string_view s);

}  // namespace velora_tools::core_text
