#pragma once
// Formulas written the way a Russian-language spreadsheet shows them (СУММ, ";" between
// arguments, a decimal comma) turned into the English syntax that workbook files store.

#include <string>
#include <string_view>

namespace velora_tools::xlsx_tools {

// The formula body in English syntax without a leading "=". Pure; never fails; "=" alone gives
// the empty text. Text inside double quotes is never changed. Callers that store the formula
// with its "=" put it back themselves.
std::string normalize_formula(std::string_view formula);

}  // namespace velora_tools::xlsx_tools
