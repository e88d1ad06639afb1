// Calendar questions of office work on top of the production calendar: the status of a date,
// working days between dates, a date so many working days away, and vacation periods.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "velora_ru_office/dates.hpp"

namespace velora_ru_office {

// {"year", "transfers_known", "note"?} for answers of business_days.
nlohmann::json calendar_info(int year);

// Where a vacation of `days` calendar days starting on `first` ends and when work resumes;
// fixed public holidays inside it are not counted and lengthen it.
std::expected<nlohmann::json, std::string> vacation_from(Date first, long long days);

// Tool business_days: {"date"} | {"from", "vacation_days"} | {"from", "add_days"} | {"from", "to"}.
std::expected<nlohmann::json, std::string> business_days(const nlohmann::json& args);

// Tool vacation_period: {"from", "days"}.
std::expected<nlohmann::json, std::string> vacation_period(const nlohmann::json& args);

}  // namespace velora_ru_office
