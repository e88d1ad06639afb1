// Money as an exact count of kopecks (hundredths of the currency unit): reading amounts the
// model passes, half-up division, money values for answers, and the VAT tool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velora_ru_office {

using Int128 = __int128;

// A sign people and programs type for a minus in front of an amount (the hyphen-minus, the minus
// sign, and the hyphens and short dashes drawn like them: en and figure dash, the small and fullwidth
// hyphen-minus...): every reader of amounts and numbers takes the same ones.
bool is_minus_sign(char32_t cp);

// Whether a text is the letter code of a currency the amounts are written in (RUB, RUR, USD, EUR,
// CNY, KZT, BYN, in any letter case): such a code beside a number names its currency.
bool is_currency_code(std::string_view text);

// A JSON string's text, or a JSON number's text as the JSON writer prints it; nothing otherwise.
std::optional<std::string> scalar_text(const nlohmann::json& value);

// A JSON number or string read as kopecks.
std::expected<std::int64_t, std::string> parse_kopecks(const nlohmann::json& value);

// An amount written in Russian or international notation ("1 234,56 руб.", "$1,234.56").
std::expected<std::int64_t, std::string> parse_money_text(std::string_view text);

// Quotient rounded half up on the magnitude (a negative quotient rounds half away from zero, so
// that the amount of a refund mirrors the amount of the sale). The divisor must not be zero.
Int128 div_round_half_up(Int128 numerator, Int128 divisor);

// "-" for a negative amount, whole units, ".", two digits of hundredths.
std::string money_text(Int128 kopecks);

// The amount as a JSON number (1200.0, 123.45); the text when the number is not finite.
nlohmann::json money(Int128 kopecks);

// Tool vat_calc: {"amount", "rate", "mode"?}.
std::expected<nlohmann::json, std::string> vat_calc(const nlohmann::json& args);

}  // namespace velora_ru_office
