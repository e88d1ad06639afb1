// Values written the way Russian business documents print them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velora_ru_office {

// Kopecks as "1 234 567,89": digit groups split by the separator, a decimal comma, U+2212 for
// a negative amount. Decimals 0, 1 or 2; dropped digits are cut, not rounded.
std::string format_grouped(std::int64_t kopecks, int decimals, std::string_view separator);

// Tool format_ru: {"kind": date|number|money|initials, "value", "nbsp"?, "style"?, "decimals"?,
// "currency"?, "order"?}.
std::expected<nlohmann::json, std::string> format_ru(const nlohmann::json& args);

}  // namespace velora_ru_office
