#pragma once
// Small UTF-8 helpers of the PDF tools.

#include <cstddef>
#include <string_view>

namespace velora_tools::pdf_tools {

// The length of a Unicode white-space character at the start of `s` (0 when there is none).
inline std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                // U+3000
  }
  return 0;
}

// The length of a Unicode white-space character ending at `end` (0 when there is none).
inline std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s.substr(end - len, len)) == len) return len;
  }
  return 0;
}

// White space trimmed at both ends.
inline std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before(s, s.size())) s.remove_suffix(n);
  return s;
}

// Characters (Unicode scalar values) of valid UTF-8.
inline std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace velora_tools::pdf_tools
