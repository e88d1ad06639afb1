#pragma once
// The one text base of every library: UTF-8 validation and repair, Unicode white space, trimming and
// lower-casing. Whatever reaches JSON, a page or a log from the outside (file names, bodies, cells)
// is repaired here, by one rule, so the same bytes read the same everywhere.
//
// The repair rule: every maximal invalid subpart becomes one U+FFFD. A maximal subpart is the
// longest start of a well-formed sequence (lead byte plus the continuation bytes allowed after it,
// overlongs, surrogates and code points past U+10FFFF excluded) that is cut short; a byte that can
// start nothing is a subpart of its own. "\xE2\x82" is one U+FFFD, "\xFF\xFE" two, "\xC0\xAF" two.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velora_base::text {

// U+FFFD REPLACEMENT CHARACTER as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes);
// How much of `bytes` is whole sequences: all of it, or all up to a sequence that its end cuts short
// (at most three bytes, which the next piece of a stream may complete).
std::size_t complete_utf8_prefix(std::string_view bytes);
// The bytes with each maximal invalid subpart replaced by U+FFFD (valid text comes back unchanged).
std::string repair_utf8(std::string_view bytes);

// The code point at byte `pos`: answers its length in bytes and sets `cp`, or answers 0 when no
// well-formed sequence starts there (`cp` is then untouched).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space: the ASCII spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// Leading and trailing white space removed; bytes that are not UTF-8 are never white space.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Full Unicode lower-case mapping, independent of the user's locale ("İ" becomes "i̇", a final "Σ"
// becomes "ς"); invalid bytes are repaired first.
std::string lower(std::string_view utf8);
// ASCII letters only; every other byte unchanged.
std::string ascii_lower(std::string_view bytes);

// A size as a person reads it: whole КБ below a MiB, whole МБ below a GiB (both rounded up), then
// ГБ with one decimal, written with a comma.
std::string size_text(std::uint64_t bytes);

// Whether lower(utf8) holds `needle` (a lowered text), found without lowering the whole text: it
// is lowered into a buffer kLowerBlock bytes at a time, and only a text with a Greek capital sigma
// (whose lowering depends on its neighbours) is lowered whole.
bool lower_contains(std::string_view utf8, std::string_view needle);
inline constexpr std::size_t kLowerBlock = 64 * 1024;

}  // namespace velora_base::text
