#pragma once
// Character-level helpers of the Word tools over valid UTF-8 (what the XML reader hands out).

#include <string>
#include <string_view>

#include "runtime/core_text.hpp"

namespace velora_tools::docx_tools::text {

inline std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

inline std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) core_text::append_utf8(out, c);
  return out;
}

// The length of a character XML 1.0 cannot hold even as a reference (a C0 control other than tab,
// line feed and carriage return; U+FFFE, U+FFFF) at `i`, else 0. Written into a part, one makes the
// whole document unreadable, so the writers leave such characters out.
inline std::size_t xml_forbidden_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? 0 : 1;
  if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
    return 3;
  return 0;
}

inline std::string trimmed(std::string_view s) { return std::string(core_text::trim_ws(s)); }

// Pieces between runs of white space, joined by single blanks.
inline std::string normalise_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (core_text::is_ws_at(s, i, &len) && len > 0) {
      pending = !out.empty();
      i += len;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

}  // namespace velora_tools::docx_tools::text
