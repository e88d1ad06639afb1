#pragma once
// Cell texts as the workbook format stores them. A text may hold characters XML 1.0 cannot carry
// at all (NUL and the other C0 controls, U+FFFE, U+FFFF, lone surrogates): one written raw makes
// the whole part unreadable, and a NUL cut short by a C string loses the rest of the text. The
// format writes each such character as "_xHHHH_" (its UTF-16 unit in hexadecimal), and a text that
// itself holds such a sequence has its "_" written as "_x005F_", so every reader gets the text back
// as it was.

#include <string>
#include <string_view>

namespace velora_tools::sheets {

// The text in the stored form: every character XML cannot carry, and a carriage return (which XML
// readers turn into a line feed), as "_xHHHH_"; a sequence "_xHHHH_" of the text kept by its
// escaped underscore. Tab and line feed stay as they are. Bytes that are not UTF-8 are kept.
std::string escaped_xstring(std::string_view text);

// The stored form read back: "_xHHHH_" (either case of hexadecimal digits) is the character, a
// surrogate pair written as two is the one character, and a lone surrogate becomes U+FFFD.
std::string unescaped_xstring(std::string_view stored);

}  // namespace velora_tools::sheets
