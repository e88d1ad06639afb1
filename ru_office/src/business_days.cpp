#include "velora_ru_office/business_days.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "common.hpp"

namespace velora_ru_office {

namespace {

constexpr long long kMaxSpanDays = 3660;
constexpr long long kMaxAddDays = 3660;

using detail::fail;

nlohmann::json reason_json(const DayStatus& st) {
  return st.reason ? nlohmann::json(*st.reason) : nlohmann::json(nullptr);
}

nlohmann::json day_off_entry(Date date, const DayStatus& st) {
  nlohmann::json entry = nlohmann::json::object();
  entry["date"] = format_iso(date);
  entry["reason"] = reason_json(st);
  return entry;
}

// A JSON integer as a signed 64-bit number (huge ones saturate); a fraction counts as absent.
std::optional<long long> integer_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  return it->get<long long>();
}

const std::string* string_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Date next_working_day(Date date) {
  // The longest run of days off is the New Year holidays with their weekends; the bound only
  // guards against a calendar table gone wrong.
  for (int i = 0; i < 366; ++i) {
    if (day_status(date).working) return date;
    date = add_days(date, 1);
  }
  return date;
}

}  // namespace

nlohmann::json calendar_info(int year) {
  nlohmann::json out = nlohmann::json::object();
  out["year"] = year;
  out["transfers_known"] = transfers_known(year);
  if (!transfers_known(year))
    out["note"] =
        "Постановление о переносах на этот год в сборке нет: учтены выходные и праздники ТК РФ, перенос "
        "праздника с выходного на следующий рабочий день (кроме 1–8 января) и сокращённые предпраздничные дни; "
        "уточните по производственному календарю";
  return out;
}

std::expected<nlohmann::json, std::string> vacation_from(Date first, long long days) {
  if (days < 1 || days > 366) return fail("days — от 1 до 366 календарных дней");
  nlohmann::json excluded = nlohmann::json::array();
  Date day = first;
  long long counted = 0;
  while (true) {
    if (auto holiday = public_holiday_name(day)) {
      nlohmann::json entry = nlohmann::json::object();
      entry["date"] = format_iso(day);
      entry["reason"] = *holiday;
      excluded.push_back(std::move(entry));
    } else if (++counted == days) {
      break;
    }
    day = add_days(day, 1);
  }
  const Date last = day;
  const Date back = next_working_day(add_days(last, 1));

  nlohmann::json calendar = nlohmann::json::object();
  const int year = int(last.year());
  calendar["year"] = year;
  calendar["transfers_known"] = transfers_known(year);
  if (!transfers_known(year))
    calendar["note"] =
        "Постановления о переносах выходных на этот год ещё нет: праздники учтены, переносы — нет";

  nlohmann::json out = nlohmann::json::object();
  out["from"] = format_iso(first);
  out["vacation_days"] = days;
  out["last_day"] = format_iso(last);
  out["last_day_weekday"] = weekday_name(last);
  out["return_to_work"] = format_iso(back);
  out["return_weekday"] = weekday_name(back);
  out["holidays_excluded"] = std::move(excluded);
  out["calendar"] = std::move(calendar);
  return out;
}

std::expected<nlohmann::json, std::string> business_days(const nlohmann::json& args) {
  if (!args.is_object()) return fail("Нужна дата from (или date)");

  if (const std::string* date_text = string_arg(args, "date")) {
    const auto date = parse_date(*date_text);
    if (!date) return std::unexpected(date.error());
    const DayStatus st = day_status(*date);
    nlohmann::json out = nlohmann::json::object();
    out["date"] = format_iso(*date);
    out["weekday"] = weekday_name(*date);
    out["working"] = st.working;
    out["shortened"] = st.shortened;
    out["reason"] = reason_json(st);
    out["next_working_day"] = format_iso(next_working_day(*date));
    out["calendar"] = calendar_info(int(date->year()));
    return out;
  }

  const std::string* from_text = string_arg(args, "from");
  if (!from_text) return fail("Нужна дата from (или date)");
  const auto from = parse_date(*from_text);
  if (!from) return std::unexpected(from.error());

  if (const auto days = integer_arg(args, "vacation_days")) return vacation_from(*from, *days);

  if (const auto n = integer_arg(args, "add_days")) {
    if (*n > kMaxAddDays || *n < -kMaxAddDays) return fail("add_days — не больше 3660 рабочих дней");
    const long long step = *n < 0 ? -1 : 1;
    const long long wanted = *n < 0 ? -*n : *n;
    Date date = *from;
    for (long long counted = 0; counted < wanted;) {
      date = add_days(date, step);
      if (day_status(date).working) ++counted;
    }
    nlohmann::json out = nlohmann::json::object();
    out["from"] = format_iso(*from);
    out["add_days"] = *n;
    out["date"] = format_iso(date);
    out["weekday"] = weekday_name(date);
    out["calendar"] = calendar_info(int(date.year()));
    return out;
  }

  if (const std::string* to_text = string_arg(args, "to")) {
    const auto to = parse_date(*to_text);
    if (!to) return std::unexpected(to.error());
    const long long span = days_between(*from, *to);
    if (span < 0) return fail("Дата to раньше даты from");
    if (span > kMaxSpanDays) return fail("Интервал больше десяти лет");
    long long working = 0;
    long long shortened = 0;
    nlohmann::json holidays = nlohmann::json::array();
    for (long long i = 0; i <= span; ++i) {
      const Date date = add_days(*from, i);
      const DayStatus st = day_status(date);
      if (st.working) {
        ++working;
        if (st.shortened) ++shortened;
      } else if (st.reason != "Выходной") {
        holidays.push_back(day_off_entry(date, st));
      }
    }
    nlohmann::json out = nlohmann::json::object();
    out["from"] = format_iso(*from);
    out["to"] = format_iso(*to);
    out["calendar_days"] = span + 1;
    out["working_days"] = working;
    out["shortened_days"] = shortened;
    out["holidays"] = std::move(holidays);
    out["calendar"] = calendar_info(int(from->year()));
    return out;
  }

  return fail("Нужна дата to или число add_days");
}

std::expected<nlohmann::json, std::string> vacation_period(const nlohmann::json& args) {
  const std::string* from_text = args.is_object() ? string_arg(args, "from") : nullptr;
  if (!from_text) return fail("Нужна дата начала отпуска from");
  const auto from = parse_date(*from_text);
  if (!from) return std::unexpected(from.error());
  const auto days = integer_arg(args, "days");
  if (!days) return fail("Нужно число календарных дней отпуска days");
  return vacation_from(*from, *days);
}

}  // namespace velora_ru_office
