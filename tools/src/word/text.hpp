#pragma once
// Character-level helpers of the Word tools over valid UTF-8 (what the XML reader hands out).

#include <string.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/core_text.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools::text {

// `s` decoded onto the end of `out` (a text read in pieces keeps one buffer).
inline void append_u32(std::u32string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
}

inline std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  append_u32(out, s);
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

// Characters of the Symbol font at its codes 0x20..0xFF (0: a glyph Unicode has no character for).
inline constexpr std::array<char16_t, 224> kSymbolFont = {
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220D, 0x0028, 0x0029, 0x2217, 0x002B,
    0x002C, 0x2212, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7,
    0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F,
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F, 0x0000, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3,
    0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x03D2, 0x2032, 0x2264,
    0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192, 0x2193,
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x0000, 0x0000, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229,
    0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9,
    0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3,
    0x22C4, 0x2329, 0x0000, 0x0000, 0x0000, 0x2211, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x232A, 0x222B, 0x2320, 0x0000, 0x2321, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

// The text a run element other than w:t stands for: a no-break hyphen is U+2011, a symbol the
// character its font shows at its code (a Symbol-font code through that font's table, a code of an
// ordinary font as itself). Nothing for an optional hyphen (Word shows it only at a line's end), for
// picture fonts and for anything else.
inline std::optional<std::string> run_character(std::string_view name, const xml::Attrs& attrs) {
  if (name == "w:noBreakHyphen") return std::string("\u2011");
  if (name != "w:sym") return std::nullopt;
  const auto code_text = attrs.get("w:char");
  if (!code_text) return std::nullopt;
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(code_text->data(), code_text->data() + code_text->size(), code, 16);
  if (ec != std::errc{} || end != code_text->data() + code_text->size()) return std::nullopt;
  const std::string font = core_text::ascii_lower(attrs.get("w:font").value_or(""));
  char32_t c = 0;
  if (font == "symbol") {
    // Word writes a symbol font's codes shifted into U+F000..U+F0FF.
    const unsigned low = code >= 0xF000 && code <= 0xF0FF ? code - 0xF000 : code;
    if (low >= 0x20 && low <= 0xFF) c = kSymbolFont[low - 0x20];
  } else if (!font.starts_with("wingdings") && font != "webdings" && font != "marlett" && font != "zapfdingbats") {
    const bool private_use = code >= 0xE000 && code <= 0xF8FF;
    const bool character = code >= 0x20 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    if (character && !private_use) c = code;
  }
  if (c == 0) return std::nullopt;
  std::string out;
  core_text::append_utf8(out, c);
  return out;
}

// Where `needle` stands in `hay` from `from` on, else npos. The library's own search looks for the
// needle's first byte and compares from there, which in Cyrillic text (two bytes a letter, most of
// them starting alike) means a comparison at nearly every letter; memmem does not.
inline std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

inline std::string trimmed(std::string_view s) { return std::string(core_text::trim_ws(s)); }

// Pieces between runs of white space, joined by single blanks.
inline std::string normalise_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t len = core_text::ws_length_at(s, i)) {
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
