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

}  // namespace velora_ru_office::detail
