// The seven tools of the Russian office calculations, each
// std::expected<nlohmann::json, std::string> NAME(const nlohmann::json& args):
// calc, vat_calc, amount_in_words, format_ru, business_days, vacation_period, validate_ids.
#pragma once

#include "velora_ru_office/business_days.hpp"
#include "velora_ru_office/calc.hpp"
#include "velora_ru_office/dates.hpp"
#include "velora_ru_office/format.hpp"
#include "velora_ru_office/ids.hpp"
#include "velora_ru_office/money.hpp"
#include "velora_ru_office/words.hpp"
