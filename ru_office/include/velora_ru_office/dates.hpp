// Calendar dates and the Russian production calendar: the one date reader of the program, the
// status of a day (working, day off and why, shortened), and the built-in holiday tables.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velora_ru_office {

// A calendar date without time of day or zone (proleptic Gregorian).
using Date = std::chrono::year_month_day;

// Reads "2026-09-05", "05.09.2026", "05/09/2026", "2026-09-05T10:30:00" or
// "2026-09-05 10:30:00" (surrounding whitespace ignored, day and month with one or two digits,
// the year with four). A date that does not exist fails like unreadable text; the error repeats
// the text as it came.
std::expected<Date, std::string> parse_date(std::string_view text);

struct DayStatus {
  std::optional<std::string> reason;  // why the day is off, or why a Saturday is worked
  bool working = true;
  bool shortened = false;  // a shortened pre-holiday working day
};

// Whether a date is a working day. Years 2025 and 2026 follow the government's transfer decree;
// other years the Labour Code's holidays, weekends and the Monday after a holiday weekend.
DayStatus day_status(Date date);

// The fixed public holiday on the date's month and day, whatever the year.
std::optional<std::string> public_holiday_name(Date date);

// "понедельник" … "воскресенье".
std::string weekday_name(Date date);

// "%Y-%m-%d" ("2026-09-05"); years outside 0..9999 keep their sign and extra digits.
std::string format_iso(Date date);

// Whether the year's transfer decree is built in.
bool transfers_known(int year);

Date add_days(Date date, long long days);
long long days_between(Date from, Date to);  // to - from

}  // namespace velora_ru_office
