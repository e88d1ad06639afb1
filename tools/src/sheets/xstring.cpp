#include "sheets/xstring.hpp"

#include <fmt/format.h>

#include <optional>

#include "velora_base/text.hpp"

namespace velora_tools::sheets {

namespace {

int xstring_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of "_xHHHH_" at `at`, when one stands there.
std::optional<char16_t> xstring_unit_at(std::string_view s, std::size_t at) {
  if (at + 7 > s.size() || s[at] != '_' || s[at + 1] != 'x' || s[at + 6] != '_') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = xstring_hex_digit(s[k]);
    if (d < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(d);
  }
  return static_cast<char16_t>(unit);
}

}  // namespace

std::string escaped_xstring(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto unit = [&](unsigned u) { out += fmt::format("_x{:04X}_", u); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n') {
      unit(c);
    } else if (c == '_' && xstring_unit_at(text, i)) {
      unit('_');
    } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      unit(0xFFFE | (static_cast<unsigned char>(text[i + 2]) & 1));
      i += 2;
    } else if (c == 0xED && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) <= 0xBF && (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
      // A surrogate written on its own as three bytes.
      unit(0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(text[i + 2]) & 0x3F));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescaped_xstring(std::string_view stored) {
  if (stored.find("_x") == std::string_view::npos) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    const auto u = xstring_unit_at(stored, i);
    if (!u) {
      out += stored[i++];
      continue;
    }
    i += 7;
    char32_t c = *u;
    if (c >= 0xD800 && c <= 0xDBFF) {
      const auto low = xstring_unit_at(stored, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    velora_base::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace velora_tools::sheets
