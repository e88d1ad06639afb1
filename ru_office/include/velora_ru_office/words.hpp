// Sums of money in Russian words ("сумма прописью").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace velora_ru_office {

// The number in Russian words joined by single spaces ("двадцать одна тысяча"); the words for 1
// and 2 of the last group are feminine when asked. 10^15 and above come back as digits.
std::string number_in_words(std::uint64_t n, bool feminine);

// The plural form for a count: one (…1), few (…2-4) or many (…0, …5-9, …11-14).
enum class PluralForm { one, few, many };
PluralForm plural_form(std::uint64_t n);
// The one of three word forms a count takes: plural_word(2, "файл", "файла", "файлов") is "файла".
const char* plural_word(std::uint64_t n, const char* one, const char* few, const char* many);

// Tool amount_in_words: {"amount", "currency"?, "fraction_in_words"?}.
std::expected<nlohmann::json, std::string> amount_in_words(const nlohmann::json& args);

}  // namespace velora_ru_office
