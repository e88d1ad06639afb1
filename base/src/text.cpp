#include "velora_base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string.h>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "velora_base/icu_utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velora_base::text {

namespace {

// The bounds of the second byte after a lead byte (the later ones are always 80..BF), and how
// many continuation bytes the lead needs; 0 for a byte that starts no sequence.
struct Lead {
  std::size_t need;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};  // no overlongs
  if (c == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing past U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

// Length of the well-formed sequence at `i` (0 when there is none); `bad` gets the length of the
// maximal invalid subpart there otherwise.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  const Lead lead = lead_of(c);
  if (lead.need == 0) return 0;
  for (std::size_t k = 1; k <= lead.need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto x = static_cast<unsigned char>(s[i + k]);
    if (x < (k == 1 ? lead.lo : 0x80) || x > (k == 1 ? lead.hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return lead.need + 1;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
  if (pos >= s.size()) return 0;
  std::size_t bad = 0;
  const std::size_t n = sequence_at(s, pos, bad);
  if (n == 0) return 0;
  const auto c = static_cast<unsigned char>(s[pos]);
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  cp = v;
  return n;
}

namespace {

// How many of the kWord bytes at `data` (a character starting at the first) are whole characters of
// ASCII and two-byte letters (Cyrillic among them): all of them, one less when the last byte leads a
// letter the next word ends, 0 when the word holds anything else and the general rule must look.
#if defined(__SSE2__)
constexpr std::size_t kWord = 16;
std::size_t ascii_and_letters(const char* data) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  // Bit k of each mask is a bit of byte k: 0x80, then 0x40 and 0x20 (each byte doubled in place).
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
  if (high == 0) return kWord;
  const __m128i twice = _mm_add_epi8(v, v);
  const auto sixth = static_cast<unsigned>(_mm_movemask_epi8(twice));
  const auto fifth = static_cast<unsigned>(_mm_movemask_epi8(_mm_add_epi8(twice, twice)));
  const unsigned lead = high & sixth;    // 11xxxxxx
  const unsigned trail = high & ~sixth;  // 10xxxxxx
  if (lead & fifth) return 0;            // 111xxxxx: a longer sequence, or no lead at all
  // C0 and C1 would lead overlong forms.
  const __m128i c0 = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                    _mm_set1_epi8(static_cast<char>(0xC0)));
  if (_mm_movemask_epi8(c0) != 0) return 0;
  // Each lead followed by a continuation byte, each continuation byte led (none first).
  if (((lead << 1) & 0xFFFFu) != trail) return 0;
  return lead & 0x8000u ? kWord - 1 : kWord;
}
#else
constexpr std::size_t kWord = 8;
std::size_t ascii_and_letters(const char* data) {
  // Little-endian: byte k of memory is bits 8k..8k+7.
  if constexpr (std::endian::native != std::endian::little) return 0;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, data, 8);
  const std::uint64_t high = w & kHigh;
  if (high == 0) return kWord;
  const std::uint64_t sixth = (w << 1) & kHigh;    // each byte's 0x40 bit, in its high bit's place
  const std::uint64_t lead = high & sixth;         // 11xxxxxx
  const std::uint64_t trail = high & ~sixth;       // 10xxxxxx
  if (lead & (w << 2)) return 0;                   // 111xxxxx: a longer sequence, or no lead at all
  // C0 and C1 would lead overlong forms: a lead needs a bit of 0x3E.
  const std::uint64_t some = ((w & 0x3E3E3E3E3E3E3E3Eull) + 0x7F7F7F7F7F7F7F7Full) & kHigh;
  if (lead & ~some) return 0;
  // Each lead followed by a continuation byte, each continuation byte led (none first).
  if ((lead << 8) != trail) return 0;
  return lead >> 63 ? kWord - 1 : kWord;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  const std::size_t size = bytes.size();
  const char* data = bytes.data();
  while (i < size) {
    // ASCII and two-byte letters are the common case: a word at a time while they are all.
    while (i + kWord <= size) {
      const std::size_t n = ascii_and_letters(data + i);
      if (n == 0) break;
      i += n;
    }
    // The word that held something else (or the last bytes) a character at a time, then words again.
    for (const std::size_t stop = std::min(size, i + kWord); i < stop;) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      // Two-byte letters (Cyrillic among them) without the general rule's table.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < size && (static_cast<unsigned char>(data[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      const std::size_t n = sequence_at(bytes, i, bad);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? size - back : size;
  }
  return size;
}

std::string repair_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0 || !is_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Forward, since UTF-8 cannot be decoded backwards safely when it may be invalid.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      n = 1;
      end = i + 1;
    } else if (!is_space(cp)) {
      end = i + n;
    }
    i += n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The lowering of one code point as the full mapping has it wherever it does not depend on the
// letters around (the Greek capital sigma does).
void append_lowered(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    return;
  }
  if (cp == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  // Basic Cyrillic capitals map by a fixed offset; everything else through ICU's tables.
  const char32_t lo = cp >= 0x410 && cp <= 0x42F   ? cp + 0x20
                      : cp >= 0x400 && cp <= 0x40F ? cp + 0x50
                      : (cp >= 0x430 && cp <= 0x45F) ? cp
                                                     : static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
  append_utf8(out, lo);
}

}  // namespace

std::string lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(utf8);
  const std::string repaired = repair_utf8(utf8);
  // The final-sigma rule depends on context; leave Greek capital sigma to ICU's full algorithm.
  if (repaired.find("\xCE\xA3") != std::string::npos) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    u.toLower(icu::Locale::getRoot());
    return utf8_of(u);
  }
  // Otherwise the full mapping is the simple one per character, except U+0130 (two characters).
  std::string out;
  out.reserve(repaired.size());
  std::size_t i = 0;
  while (i < repaired.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(repaired, i, cp);  // never 0: the text is repaired
    i += n;
    append_lowered(out, cp);
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1'048'576;
  constexpr std::uint64_t kGiB = 1'073'741'824;
  if (bytes < kMiB) return fmt::format("{} КБ", (bytes + 1023) / 1024);
  if (bytes < kGiB) return fmt::format("{} МБ", (bytes + kMiB - 1) / kMiB);
  std::string number = fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(kGiB));
  std::replace(number.begin(), number.end(), '.', ',');
  return number + " ГБ";
}

namespace {

// Whether `needle` stands in the `n` lowered bytes at `data`.
bool holds(const char* data, std::size_t n, std::string_view needle) {
  return ::memmem(data, n, needle.data(), needle.size()) != nullptr;
}

// An ASCII needle in the text lowered by its ASCII letters alone, a block at a time, the blocks
// overlapping by the needle's length less one.
bool ascii_lower_contains(std::string_view text, std::string_view needle) {
  char buffer[kLowerBlock];
  const std::size_t overlap = needle.size() - 1;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = std::min(kLowerBlock, text.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[start + i];
      buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::string_view(buffer, n).find(needle) != std::string_view::npos) return true;
    if (start + n >= text.size()) break;
    start += n - overlap;
  }
  return false;
}

// What lower() makes of each two-byte character: its bytes (one to three), or none for the Greek
// capital sigma, whose lowering depends on the letters around it.
struct TwoByte {
  unsigned char size;
  char bytes[3];
};
constexpr std::size_t kTwoByteLeads = 0xDF - 0xC2 + 1;

const std::array<TwoByte, kTwoByteLeads * 64>& two_byte_lowering() {
  static const auto table = [] {
    std::array<TwoByte, kTwoByteLeads * 64> t{};
    for (std::size_t k = 0; k < t.size(); ++k) {
      const char32_t cp = static_cast<char32_t>(((0xC2 + k / 64) & 0x1F) << 6 | (k % 64));
      if (cp == 0x3A3) continue;
      std::string out;
      append_lowered(out, cp);
      t[k].size = static_cast<unsigned char>(out.size());
      std::memcpy(t[k].bytes, out.data(), out.size());
    }
    return t;
  }();
  return table;
}

}  // namespace

bool lower_contains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  // A needle that spans most of a block: rare enough to be looked for in the whole lowered text.
  if (needle.size() - 1 >= kLowerBlock / 2) return lower(text).find(needle) != std::string::npos;
  if (std::all_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (ascii_lower_contains(text, needle)) return true;
    // Only two letters outside ASCII lower to ASCII ones (U+0130 to "i" and a combining dot, the
    // Kelvin sign U+212A to "k"): a text without them needs no more.
    if (text.find("\xC4\xB0") == std::string_view::npos && text.find("\xE2\x84\xAA") == std::string_view::npos)
      return false;
  }
  // The text lowered a block at a time as lower() lowers it (repaired on the way, a character at a
  // time), each block beginning with the last bytes of the one before, as many as the needle has
  // less one: an occurrence that spans two blocks stands whole in the second.
  const auto& two_byte = two_byte_lowering();
  const std::size_t overlap = needle.size() - 1;
  char buffer[kLowerBlock + 4];  // a character's lowering (at most four bytes) past a full block
  std::size_t used = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < size) {
    while (i < size && used < kLowerBlock) {
      const unsigned char c = bytes[i];
      if (c < 0x80) {
        buffer[used++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        ++i;
        continue;
      }
      if (c >= 0xC2 && c <= 0xDF && i + 1 < size && (bytes[i + 1] & 0xC0) == 0x80) {
        const TwoByte& lowered = two_byte[(c - 0xC2) * 64 + (bytes[i + 1] & 0x3F)];
        // The sigma: the whole text by lower()'s own rule.
        if (lowered.size == 0) return lower(text).find(needle) != std::string::npos;
        std::memcpy(buffer + used, lowered.bytes, 3);
        used += lowered.size;
        i += 2;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t n = sequence_at(text, i, bad);
      if (n == 0) {
        std::memcpy(buffer + used, kReplacement.data(), kReplacement.size());
        used += kReplacement.size();
        i += bad;
        continue;
      }
      char32_t cp = 0;
      (void)decode_utf8(text, i, cp);
      i += n;
      std::string one;
      append_lowered(one, cp);
      std::memcpy(buffer + used, one.data(), one.size());
      used += one.size();
    }
    if (holds(buffer, used, needle)) return true;
    if (i >= size) break;
    std::memmove(buffer, buffer + used - overlap, overlap);
    used = overlap;
  }
  return false;
}

}  // namespace velora_base::text
