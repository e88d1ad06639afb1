#pragma once
// Small text helpers shared by the sources of the tools library (not part of its interface). The
// UTF-8, white space and case rules are the text base's; these are the names the tools use.

#include <cstddef>
#include <string>
#include <string_view>

#include "velora_base/text.hpp"

namespace velora_tools::core_text {

// Unicode white space at both ends.
inline std::string_view trim_ws(std::string_view s) { return velora_base::text::trim(s); }
inline std::string_view trim_ws_end(std::string_view s) { return velora_base::text::trim_end(s); }
// Whether a white-space character starts at `pos`; `len` gets its length in bytes.
bool is_ws_at(std::string_view s, std::size_t pos, std::size_t* len);

// Invalid UTF-8 sequences replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return velora_base::text::repair_utf8(bytes); }

// Number of code points of valid UTF-8.
std::size_t char_count(std::string_view utf8);
// Byte length of the first `n` code points.
std::size_t byte_prefix(std::string_view utf8, std::size_t n);

// Appends one code point as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) { velora_base::text::append_utf8(out, cp); }

// Full Unicode lower-casing of UTF-8 text.
inline std::string lower(std::string_view utf8) { return velora_base::text::lower(utf8); }
inline std::string ascii_lower(std::string_view s) { return velora_base::text::ascii_lower(s); }

}  // namespace velora_tools::core_text
