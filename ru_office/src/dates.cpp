#include "velora_ru_office/dates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "text_util.hpp"

namespace velora_ru_office {

namespace {

using namespace std::chrono;

struct MonthDayName {
  unsigned month;
  unsigned day;
  const char* name;
};

constexpr const char* kNewYear = "Новогодние каникулы";

constexpr std::array<MonthDayName, 14> kFixedHolidays{{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 3, kNewYear},
    {1, 4, kNewYear},
    {1, 5, kNewYear},
    {1, 6, kNewYear},
    {1, 7, "Рождество Христово"},
    {1, 8, kNewYear},
    {2, 23, "День защитника Отечества"},
    {3, 8, "Международный женский день"},
    {5, 1, "Праздник Весны и Труда"},
    {5, 9, "День Победы"},
    {6, 12, "День России"},
    {11, 4, "День народного единства"},
}};

// Days off of each year with a decree beyond plain Saturdays and Sundays, as the decree sets them.
constexpr std::array<MonthDayName, 13> kDecree2023{{
    {1, 2, kNewYear},
    {1, 3, kNewYear},
    {1, 4, kNewYear},
    {1, 5, kNewYear},
    {1, 6, kNewYear},
    {2, 23, "День защитника Отечества"},
    {2, 24, "Перенос с 1 января"},
    {3, 8, "Международный женский день"},
    {5, 1, "Праздник Весны и Труда"},
    {5, 8, "Перенос с 8 января"},
    {5, 9, "День Победы"},
    {6, 12, "День России"},
    {11, 6, "Перенос с 4 ноября"},
}};

constexpr std::array<MonthDayName, 17> kDecree2024{{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 3, kNewYear},
    {1, 4, kNewYear},
    {1, 5, kNewYear},
    {1, 8, kNewYear},
    {2, 23, "День защитника Отечества"},
    {3, 8, "Международный женский день"},
    {4, 29, "Перенос с 27 апреля"},
    {4, 30, "Перенос с 2 ноября"},
    {5, 1, "Праздник Весны и Труда"},
    {5, 9, "День Победы"},
    {5, 10, "Перенос с 6 января"},
    {6, 12, "День России"},
    {11, 4, "День народного единства"},
    {12, 30, "Перенос с 28 декабря"},
    {12, 31, "Перенос с 7 января"},
}};

constexpr std::array<MonthDayName, 15> kDecree2025{{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 3, kNewYear},
    {1, 6, kNewYear},
    {1, 7, "Рождество Христово"},
    {1, 8, kNewYear},
    {5, 1, "Праздник Весны и Труда"},
    {5, 2, "Перенос с 4 января"},
    {5, 8, "Перенос с 23 февраля"},
    {5, 9, "День Победы"},
    {6, 12, "День России"},
    {6, 13, "Перенос с 8 марта"},
    {11, 3, "Перенос с 1 ноября"},
    {11, 4, "День народного единства"},
    {12, 31, "Перенос с 5 января"},
}};

constexpr std::array<MonthDayName, 14> kDecree2026{{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 5, kNewYear},
    {1, 6, kNewYear},
    {1, 7, "Рождество Христово"},
    {1, 8, kNewYear},
    {1, 9, "Перенос с 3 января"},
    {2, 23, "День защитника Отечества"},
    {3, 9, "Перенос с 8 марта"},
    {5, 1, "Праздник Весны и Труда"},
    {5, 11, "Перенос с 9 мая"},
    {6, 12, "День России"},
    {11, 4, "День народного единства"},
    {12, 31, "Перенос с 4 января"},
}};

struct MonthDay {
  unsigned month;
  unsigned day;
};

constexpr std::array<MonthDay, 3> kWorkingSaturdays2024{{{4, 27}, {11, 2}, {12, 28}}};
constexpr std::array<MonthDay, 1> kWorkingSaturdays2025{{{11, 1}}};
constexpr std::array<MonthDay, 3> kShortened2023{{{2, 22}, {3, 7}, {11, 3}}};
constexpr std::array<MonthDay, 5> kShortened2024{{{2, 22}, {3, 7}, {5, 8}, {6, 11}, {11, 2}}};
constexpr std::array<MonthDay, 5> kShortened2025{{{3, 7}, {4, 30}, {5, 8}, {6, 11}, {11, 1}}};
constexpr std::array<MonthDay, 4> kShortened2026{{{4, 30}, {5, 8}, {6, 11}, {11, 3}}};

// A year's production calendar as its decree publishes it.
struct Decree {
  int year;
  std::span<const MonthDayName> days_off;
  std::span<const MonthDay> working_saturdays;
  std::span<const MonthDay> shortened;
};

constexpr std::array<Decree, 4> kDecrees{{
    {2023, kDecree2023, {}, kShortened2023},
    {2024, kDecree2024, kWorkingSaturdays2024, kShortened2024},
    {2025, kDecree2025, kWorkingSaturdays2025, kShortened2025},
    {2026, kDecree2026, {}, kShortened2026},
}};

const Decree* decree_of(int year) {
  for (const auto& decree : kDecrees)
    if (decree.year == year) return &decree;
  return nullptr;
}

constexpr std::array<const char*, 7> kWeekdays{
    "понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"};

template <typename Table>
const char* find_name(const Table& table, unsigned m, unsigned d) {
  for (const auto& row : table)
    if (row.month == m && row.day == d) return row.name;
  return nullptr;
}

template <typename Table>
bool contains(const Table& table, unsigned m, unsigned d) {
  for (const auto& row : table)
    if (row.month == m && row.day == d) return true;
  return false;
}

bool is_weekend(Date date) {
  const weekday wd{sys_days{date}};
  return wd == Saturday || wd == Sunday;
}

// Reads 1..max_digits ASCII digits at pos; advances pos.
std::optional<int> read_number(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  int value = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  // A longer run of digits than the field allows is not this pattern.
  if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') return std::nullopt;
  return value;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::optional<Date> make_date(int y, int m, int d) {
  const Date date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Pattern letters: Y year (4 digits), m month, d day (1-2 digits), H M S time of day.
std::optional<Date> read_pattern(std::string_view s, std::string_view pattern) {
  size_t pos = 0;
  int y = -1, m = -1, d = -1;
  for (char p : pattern) {
    switch (p) {
      case 'Y': {
        auto v = read_number(s, pos, 4, 4);
        if (!v) return std::nullopt;
        y = *v;
        break;
      }
      case 'm':
      case 'd': {
        auto v = read_number(s, pos, 1, 2);
        if (!v) return std::nullopt;
        (p == 'm' ? m : d) = *v;
        break;
      }
      case 'H':
      case 'M':
      case 'S': {
        auto v = read_number(s, pos, 1, 2);
        const int limit = p == 'H' ? 23 : p == 'M' ? 59 : 60;
        if (!v || *v > limit) return std::nullopt;
        break;
      }
      default:
        if (!expect(s, pos, p)) return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  return make_date(y, m, d);
}

}  // namespace

std::expected<Date, std::string> parse_date(std::string_view text) {
  const std::string_view t = text::trim(text);
  for (std::string_view pattern : {"Y-m-d", "d.m.Y", "d/m/Y", "Y-m-dTH:M:S"}) {
    if (auto d = read_pattern(t, pattern)) return *d;
  }
  std::string spaced(t);
  for (auto& c : spaced)
    if (c == 'T') c = ' ';
  if (auto d = read_pattern(spaced, "Y-m-d H:M:S")) return *d;
  return std::unexpected(
      fmt::format("Дата «{}» не распознана: нужен формат 2026-09-05 или 05.09.2026", text));
}

std::optional<std::string> public_holiday_name(Date date) {
  if (const char* name = find_name(kFixedHolidays, unsigned(date.month()), unsigned(date.day())))
    return std::string(name);
  return std::nullopt;
}

bool transfers_known(int y) { return decree_of(y) != nullptr; }

namespace {

// The Labour Code's own transfer for a year without a decree: a holiday that falls on a Saturday
// or Sunday gives its day off to the next working day after it, except the holidays of January
// 1-8 (only a decree moves those). The holiday a date takes the day off of, if any.
std::optional<Date> holiday_moved_to(Date date) {
  const year y = date.year();
  std::array<Date, kFixedHolidays.size()> taken{};
  std::size_t n = 0;
  for (const auto& h : kFixedHolidays) {
    const Date holiday{y, month{h.month}, day{h.day}};
    if (h.month == 1 || !is_weekend(holiday)) continue;
    Date to = add_days(holiday, 1);
    while (is_weekend(to) || public_holiday_name(to) || std::find(taken.begin(), taken.begin() + n, to) != taken.begin() + n)
      to = add_days(to, 1);
    if (to == date) return holiday;
    taken[n++] = to;
  }
  return std::nullopt;
}

}  // namespace

DayStatus day_status(Date date) {
  const int y = int(date.year());
  const unsigned m = unsigned(date.month());
  const unsigned d = unsigned(date.day());
  DayStatus st;
  if (const Decree* decree = decree_of(y)) {
    const bool shortened = contains(decree->shortened, m, d);
    if (const char* name = find_name(decree->days_off, m, d)) {
      st.working = false;
      st.reason = name;
      return st;
    }
    if (contains(decree->working_saturdays, m, d)) {
      st.working = true;
      st.reason = "Рабочая суббота по переносу";
      st.shortened = shortened;
      return st;
    }
    if (is_weekend(date)) {
      st.working = false;
      st.reason = "Выходной";
      return st;
    }
    st.shortened = shortened;
    return st;
  }

  if (auto name = public_holiday_name(date)) {
    st.working = false;
    st.reason = std::move(name);
    return st;
  }
  if (is_weekend(date)) {
    st.working = false;
    st.reason = "Выходной";
    return st;
  }
  if (const auto holiday = holiday_moved_to(date)) {
    st.working = false;
    st.reason = fmt::format("Перенос праздника с {:02}.{:02}", unsigned(holiday->day()), unsigned(holiday->month()));
    return st;
  }
  // The Labour Code shortens the working day right before a non-working holiday by an hour.
  st.shortened = public_holiday_name(add_days(date, 1)).has_value();
  return st;
}

std::string weekday_name(Date date) {
  const weekday wd{sys_days{date}};
  return kWeekdays[wd.iso_encoding() - 1];
}

std::string format_iso(Date date) {
  const int y = int(date.year());
  const std::string year_text = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  return fmt::format("{}-{:02}-{:02}", year_text, unsigned(date.month()), unsigned(date.day()));
}

Date add_days(Date date, long long n) { return Date{sys_days{date} + days{n}}; }

long long days_between(Date from, Date to) {
  return (sys_days{to} - sys_days{from}).count();
}

}  // namespace velora_ru_office
