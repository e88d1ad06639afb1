// Small UTF-8 helpers shared by the sources of this library. The library depends on nothing but
// the JSON and formatting libraries, so the little Unicode knowledge it needs lives here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora_ru_office::text {

// One decoded character: its code point and the bytes it took in the text. A byte that does not
// start a well-formed sequence is one character of its own with the code point U+FFFD.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

std::vector<Char> decode(std::string_view s);
// The character starting at byte `pos` (pos < s.size()).
Char char_at(std::string_view s, size_t pos);
void append_utf8(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// The White_Space property of Unicode.
bool is_space(char32_t cp);
// A sign people and programs type for a minus: the hyphen-minus, the minus sign, and the hyphens
// and short dashes drawn like them (hyphen, non-breaking hyphen, figure dash, en dash, the small
// and fullwidth hyphen-minus, superscript and subscript minus, heavy minus, modifier minus).
bool is_minus_sign(char32_t cp);
// The other dashes of Unicode (em dash, horizontal bar, small em dash, two- and three-em dashes,
// wave dashes, the hyphens of other scripts): in Russian text the em dash is punctuation, so in
// front of a number such a sign may be a minus or a dash, which the text does not tell.
bool is_other_dash(char32_t cp);
std::string_view trim(std::string_view s);

// Simple case mapping for the scripts Russian office texts use (Latin, Latin-1, Greek, Cyrillic);
// "ß" upper-cases to "SS" as the full mapping does.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::string upper_first(std::string_view s);

}  // namespace velora_ru_office::text
