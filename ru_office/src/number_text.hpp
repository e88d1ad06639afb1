// Decimal texts of floating-point numbers, for the few places where a double meets text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velora_ru_office::detail {

// A number text with an exponent ("1e-05", "1.5e+20") written out in plain decimal digits
// ("0.00001", "150000000000000000000"); other texts come back unchanged.
std::string plain_number_text(std::string_view text);

// The shortest decimal text that reads back as the same double, never with an exponent
// (20.0 -> "20", 7.5 -> "7.5").
std::string shortest_double_text(double value);

// A double in the usual decimal notation (an optional sign, digits, point, exponent, or
// inf/nan), covering the whole text; nothing otherwise. Independent of the process locale.
std::optional<double> parse_decimal_double(std::string_view text);

// The number a decimal text (an optional sign, digits with an optional point, an optional
// exponent) stands for, times 100 and rounded to the nearest integer, halves away from zero,
// worked out on the digits themselves: "78.475" gives 7848, where the double nearest 78.475 times
// 100 is 7847.4999... Nothing for another text (inf, nan) or a result beyond 10^15.
std::optional<long long> hundredths_rounded(std::string_view text);

}  // namespace velora_ru_office::detail
