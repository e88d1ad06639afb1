#include <gtest/gtest.h>

#include <map>
#include <string>

#include "velora_ru_office/dates.hpp"

using namespace velora_ru_office;
using namespace std::chrono;

namespace {

Date d(int y, unsigned m, unsigned day) { return Date{year{y}, month{m}, std::chrono::day{day}}; }

Date parsed(const std::string& text) {
  auto r = parse_date(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Date{};
}

std::string status_text(const DayStatus& s) {
  return std::string(s.working ? "working" : "off") + (s.shortened ? " shortened" : "") +
         (s.reason ? " " + *s.reason : "");
}

// Every day of a decree year: the days off of the decree table, the working Saturdays and the
// shortened days, all other weekdays plain working days and all other weekends "Выходной".
void check_whole_year(int y, const std::map<std::string, std::string>& days_off,
                      const std::map<std::string, std::string>& special_working) {
  for (Date date = d(y, 1, 1); date.year() == year{y}; date = add_days(date, 1)) {
    const std::string iso = format_iso(date);
    std::string expected;
    if (auto it = days_off.find(iso); it != days_off.end()) {
      expected = "off " + it->second;
    } else if (auto sw = special_working.find(iso); sw != special_working.end()) {
      expected = sw->second;
    } else {
      const weekday wd{sys_days{date}};
      expected = (wd == Saturday || wd == Sunday) ? "off Выходной" : "working";
    }
    EXPECT_EQ(status_text(day_status(date)), expected) << iso;
  }
}

}  // namespace

TEST(ParseDate, AcceptedForms) {
  const Date want = d(2026, 9, 5);
  for (const std::string text : {"2026-09-05", "05.09.2026", "5.9.2026", "05/09/2026", " 2026-09-05 ",
                                 "2026-09-05T10:30:00", "2026-09-05 10:30:00", "2026-9-5", "\u00A02026-09-05\n",
                                 "2026-09-05T23:59:60"}) {
    const auto r = parse_date(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, want) << text;
  }
  EXPECT_EQ(*parse_date("29.02.2028"), d(2028, 2, 29));
  EXPECT_EQ(*parse_date("0001-01-01"), d(1, 1, 1));
}

TEST(ParseDate, Rejected) {
  for (const std::string text : {"2026-09-05T10:30", "05-09-2026", "2026-02-30", "31.02.2025", "29.02.2025", "",
                                 "   ", "2026-13-01", "2026-00-10", "2026-09-05T24:00:00", "2026-09-05 10:61:00",
                                 "26-09-05", "05.09.26", "2026-09-005", "20260905", "2026-09-05x", "2026/09/05",
                                 "2026-09-05  10:30:00", "+2026-09-05"}) {
    const auto r = parse_date(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Дата «" + text + "» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  }
}

TEST(ProductionCalendar, Year2025) {
  check_whole_year(2025,
                   {{"2025-01-01", "Новогодние каникулы"},
                    {"2025-01-02", "Новогодние каникулы"},
                    {"2025-01-03", "Новогодние каникулы"},
                    {"2025-01-06", "Новогодние каникулы"},
                    {"2025-01-07", "Рождество Христово"},
                    {"2025-01-08", "Новогодние каникулы"},
                    {"2025-05-01", "Праздник Весны и Труда"},
                    {"2025-05-02", "Перенос с 4 января"},
                    {"2025-05-08", "Перенос с 23 февраля"},
                    {"2025-05-09", "День Победы"},
                    {"2025-06-12", "День России"},
                    {"2025-06-13", "Перенос с 8 марта"},
                    {"2025-11-03", "Перенос с 1 ноября"},
                    {"2025-11-04", "День народного единства"},
                    {"2025-12-31", "Перенос с 5 января"}},
                   {{"2025-11-01", "working shortened Рабочая суббота по переносу"},
                    {"2025-03-07", "working shortened"},
                    {"2025-04-30", "working shortened"},
                    {"2025-06-11", "working shortened"}});
  // 2025-05-08 is on the shortened list but a day off by the decree: reported as a day off.
  EXPECT_FALSE(day_status(d(2025, 5, 8)).shortened);
}

TEST(ProductionCalendar, Year2026) {
  check_whole_year(2026,
                   {{"2026-01-01", "Новогодние каникулы"},
                    {"2026-01-02", "Новогодние каникулы"},
                    {"2026-01-05", "Новогодние каникулы"},
                    {"2026-01-06", "Новогодние каникулы"},
                    {"2026-01-07", "Рождество Христово"},
                    {"2026-01-08", "Новогодние каникулы"},
                    {"2026-01-09", "Перенос с 3 января"},
                    {"2026-02-23", "День защитника Отечества"},
                    {"2026-03-09", "Перенос с 8 марта"},
                    {"2026-05-01", "Праздник Весны и Труда"},
                    {"2026-05-11", "Перенос с 9 мая"},
                    {"2026-06-12", "День России"},
                    {"2026-11-04", "День народного единства"},
                    {"2026-12-31", "Перенос с 4 января"}},
                   {{"2026-04-30", "working shortened"},
                    {"2026-05-08", "working shortened"},
                    {"2026-06-11", "working shortened"},
                    {"2026-11-03", "working shortened"}});
  EXPECT_EQ(status_text(day_status(d(2026, 1, 3))), "off Выходной");
  EXPECT_EQ(status_text(day_status(d(2026, 3, 8))), "off Выходной");
}

TEST(ProductionCalendar, YearsWithoutDecree) {
  struct Case {
    Date date;
    std::string status;
  };
  const Case cases[] = {
      // The working day right before a non-working holiday is an hour shorter.
      {d(2027, 2, 22), "working shortened"},
      {d(2027, 2, 23), "off День защитника Отечества"},
      {d(2027, 3, 8), "off Международный женский день"},
      {d(2027, 3, 5), "working"},  // a Friday, with the weekend between it and the holiday
      {d(2027, 4, 30), "working shortened"},  // 1 May is a Saturday
      {d(2027, 5, 3), "off Перенос праздника с 01.05"},
      {d(2027, 11, 3), "working shortened"},
      {d(2027, 12, 31), "working shortened"},
      // January's holidays on a weekend move only by a decree.
      {d(2028, 1, 10), "working"},
      {d(2022, 1, 10), "working"},
      {d(2027, 5, 10), "off Перенос праздника с 09.05"},
      {d(2027, 5, 9), "off День Победы"},
      {d(2029, 1, 1), "off Новогодние каникулы"},
      {d(2029, 1, 6), "off Новогодние каникулы"},  // a Saturday that is a holiday keeps its name
      {d(2030, 6, 12), "off День России"},
      {d(2027, 6, 11), "working shortened"},
      {d(2027, 6, 14), "off Перенос праздника с 12.06"},  // Saturday 12 June
      {d(2027, 6, 15), "working"},
      {d(2027, 11, 4), "off День народного единства"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(day_status(c.date)), c.status) << format_iso(c.date);
}

TEST(ProductionCalendar, TheDecreesOf2023And2024) {
  struct Case {
    Date date;
    std::string status;
  };
  const Case cases[] = {
      {d(2023, 1, 9), "working"},
      {d(2023, 2, 22), "working shortened"},
      {d(2023, 2, 24), "off Перенос с 1 января"},
      {d(2023, 5, 8), "off Перенос с 8 января"},
      {d(2023, 11, 6), "off Перенос с 4 ноября"},
      {d(2024, 4, 27), "working Рабочая суббота по переносу"},
      {d(2024, 4, 29), "off Перенос с 27 апреля"},
      {d(2024, 5, 10), "off Перенос с 6 января"},
      {d(2024, 11, 2), "working shortened Рабочая суббота по переносу"},
      {d(2024, 12, 31), "off Перенос с 7 января"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(day_status(c.date)), c.status) << format_iso(c.date);
}

TEST(ProductionCalendar, HolidayNamesAndWeekdays) {
  EXPECT_EQ(public_holiday_name(d(2030, 6, 12)), "День России");
  EXPECT_FALSE(public_holiday_name(d(2030, 6, 13)));
  EXPECT_EQ(public_holiday_name(d(1999, 1, 7)), "Рождество Христово");
  EXPECT_EQ(weekday_name(parsed("2026-09-05")), "суббота");
  EXPECT_EQ(weekday_name(parsed("2026-09-07")), "понедельник");
  EXPECT_EQ(weekday_name(parsed("2026-09-06")), "воскресенье");
  EXPECT_EQ(format_iso(d(987, 3, 4)), "0987-03-04");
}
