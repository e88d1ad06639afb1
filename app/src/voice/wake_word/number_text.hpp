#pragma once
// Number texts of the wake-word records and messages. fmt's "{}" gives the shortest digits that
// read back as the same value; these helpers only change how those digits are laid out.

#include <string>

namespace velora_lib::wake_word::number_text {

// Shortest round-trip digits, never in exponent form, no fraction part when whole ("2", "0.5").
std::string plain(float value);
// Shortest round-trip digits with ".0" on whole numbers ("80.0"), in exponent form ("1e-10",
// "1.5e16") when the magnitude is nonzero and below 0.0001 or at least 1e16.
std::string debug(double value);
std::string debug(float value);
// fmt's own shortest text (may hold an exponent, "1e-05"); valid JSON for finite values.
std::string shortest(float value);

// The double whose shortest text is the float's own (0.85f -> 0.85), so that a JSON value built
// from it prints as the 32-bit value reads, not as its widened double (0.8500000238418579).
double json_number(float value);

}  // namespace velora_lib::wake_word::number_text
