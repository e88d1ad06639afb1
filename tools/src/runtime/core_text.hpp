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
// The length in bytes of the white-space character at `pos` (within `s`), 0 when none starts there:
// is_ws_at's answer, told at once for ASCII and for every byte no white space starts with (the
// readers ask it of each character of a document).
inline std::size_t ws_length_at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  // Beyond ASCII white space starts with one of four bytes: U+0085 and U+00A0, U+1680, U+2000 to
  // U+205F, U+3000.
  if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return 0;
  std::size_t len = 0;
  return is_ws_at(s, pos, &len) ? len : 0;
}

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
