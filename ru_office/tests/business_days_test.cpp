#include <gtest/gtest.h>

#include <string>

#include "velora_ru_office/business_days.hpp"

using nlohmann::json;
using namespace velora_ru_office;

namespace {

json bd(const json& args) {
  const auto r = business_days(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

json vac(const json& args) {
  const auto r = vacation_period(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

std::string dates_of(const json& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ",") + e["date"].get<std::string>();
  return out;
}

const std::string kBusinessNote =
    "Постановление о переносах на этот год в сборке нет: учтены выходные и праздники ТК РФ, перенос праздника с "
    "выходного на следующий рабочий день (кроме 1–8 января) и сокращённые предпраздничные дни; уточните по "
    "производственному календарю";
const std::string kVacationNote =
    "Постановления о переносах выходных на этот год ещё нет: праздники учтены, переносы — нет";

}  // namespace

TEST(BusinessDays, OneDate) {
  EXPECT_EQ(bd({{"date", "2026-01-03"}}).dump(),
            json({{"date", "2026-01-03"},
                  {"weekday", "суббота"},
                  {"working", false},
                  {"shortened", false},
                  {"reason", "Выходной"},
                  {"next_working_day", "2026-01-12"},
                  {"calendar", {{"year", 2026}, {"transfers_known", true}}}})
                .dump());
  const json sat = bd({{"date", "01.11.2025"}});
  EXPECT_EQ(sat["working"], true);
  EXPECT_EQ(sat["shortened"], true);
  EXPECT_EQ(sat["reason"], "Рабочая суббота по переносу");
  EXPECT_EQ(sat["next_working_day"], "2025-11-01");
  const json plain = bd({{"date", "2026-09-07"}});
  EXPECT_TRUE(plain["reason"].is_null());
  EXPECT_EQ(plain["next_working_day"], "2026-09-07");
  const json y2027 = bd({{"date", "2027-01-01"}});
  EXPECT_EQ(y2027["calendar"].dump(),
            json({{"year", 2027}, {"transfers_known", false}, {"note", kBusinessNote}}).dump());
  EXPECT_EQ(y2027["next_working_day"], "2027-01-11");  // Jan 1-8 holidays, 9-10 weekend
  // Across the year end: 31 December 2025 and the New Year holidays of 2026.
  EXPECT_EQ(bd({{"date", "2025-12-31"}})["next_working_day"], "2026-01-12");
}

// The working days and shortened days of whole years as the published calendars give them (the
// hours of a 40-hour week are eight a day, one less on a shortened day).
TEST(BusinessDays, WholeYearsAsPublished) {
  struct Case {
    int year;
    int working, shortened, hours;
  };
  for (const auto& c : std::vector<Case>{{2023, 247, 3, 1973}, {2024, 248, 5, 1979}, {2025, 247, 4, 1972}}) {
    const json r = bd({{"from", std::to_string(c.year) + "-01-01"}, {"to", std::to_string(c.year) + "-12-31"}});
    EXPECT_EQ(r["working_days"], c.working) << c.year;
    EXPECT_EQ(r["shortened_days"], c.shortened) << c.year;
    EXPECT_EQ(r["working_days"].get<int>() * 8 - r["shortened_days"].get<int>(), c.hours) << c.year;
  }
}

TEST(BusinessDays, CountAcrossNewYear) {
  const json jan = bd({{"from", "2026-01-01"}, {"to", "2026-01-31"}});
  EXPECT_EQ(jan["calendar_days"], 31);
  EXPECT_EQ(jan["working_days"], 15);
  EXPECT_EQ(jan["shortened_days"], 0);
  EXPECT_EQ(dates_of(jan["holidays"]), "2026-01-01,2026-01-02,2026-01-05,2026-01-06,2026-01-07,2026-01-08,2026-01-09");
  EXPECT_EQ(jan["holidays"][6].dump(), R"({"date":"2026-01-09","reason":"Перенос с 3 января"})");
  EXPECT_EQ(jan["calendar"].dump(), R"({"transfers_known":true,"year":2026})");

  const json ny = bd({{"from", "2025-12-29"}, {"to", "2026-01-12"}});
  EXPECT_EQ(ny["calendar_days"], 15);
  EXPECT_EQ(ny["working_days"], 3);  // 29 and 30 December, 12 January
  EXPECT_EQ(dates_of(ny["holidays"]),
            "2025-12-31,2026-01-01,2026-01-02,2026-01-05,2026-01-06,2026-01-07,2026-01-08,2026-01-09");
  EXPECT_EQ(ny["calendar"]["year"], 2025);

  const json nov = bd({{"from", "2025-11-01"}, {"to", "2025-11-04"}});
  EXPECT_EQ(nov["working_days"], 1);
  EXPECT_EQ(nov["shortened_days"], 1);
  EXPECT_EQ(dates_of(nov["holidays"]), "2025-11-03,2025-11-04");

  const json year2025 = bd({{"from", "2025-01-01"}, {"to", "2025-12-31"}});
  EXPECT_EQ(year2025["working_days"], 247);
  EXPECT_EQ(year2025["shortened_days"], 5 - 1);  // 8 May is a day off
  const json year2026 = bd({{"from", "2026-01-01"}, {"to", "2026-12-31"}});
  EXPECT_EQ(year2026["working_days"], 247);
  EXPECT_EQ(year2026["shortened_days"], 4);

  const json same = bd({{"from", "2026-03-09"}, {"to", "2026-03-09"}});
  EXPECT_EQ(same["calendar_days"], 1);
  EXPECT_EQ(same["working_days"], 0);
}

TEST(BusinessDays, AddDays) {
  struct Case {
    std::string from;
    int n;
    std::string date;
    int year;
  };
  const Case cases[] = {
      {"2026-04-29", 1, "2026-04-30", 2026}, {"2026-04-29", 2, "2026-05-04", 2026},
      {"2026-01-12", -1, "2025-12-30", 2025}, {"2026-01-03", 0, "2026-01-03", 2026},
      {"2025-12-30", 1, "2026-01-12", 2026},  {"2026-01-12", 5, "2026-01-19", 2026},
  };
  for (const auto& c : cases) {
    const json r = bd({{"from", c.from}, {"add_days", c.n}});
    EXPECT_EQ(r["date"], c.date) << c.from << " " << c.n;
    EXPECT_EQ(r["add_days"], c.n);
    EXPECT_EQ(r["calendar"]["year"], c.year);
  }
  const json r = bd({{"from", "2026-04-29"}, {"add_days", 2}});
  EXPECT_EQ(r["weekday"], "понедельник");
  EXPECT_EQ(r["from"], "2026-04-29");
  EXPECT_FALSE(bd({{"from", "2026-01-01"}, {"add_days", 3660}}).contains("error"));
  EXPECT_FALSE(bd({{"from", "2026-01-01"}, {"add_days", -3660}}).contains("error"));
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"add_days", 3661}})["error"], "add_days — не больше 3660 рабочих дней");
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"add_days", -3661}})["error"], "add_days — не больше 3660 рабочих дней");
  // A fractional number counts as absent.
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"add_days", 1.5}})["error"], "Нужна дата to или число add_days");
}

TEST(BusinessDays, SpanLimitsAndErrors) {
  EXPECT_FALSE(bd({{"from", "2026-01-01"}, {"to", "2036-01-09"}}).contains("error"));
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"to", "2036-01-10"}})["error"], "Интервал больше десяти лет");
  EXPECT_EQ(bd({{"from", "2026-01-02"}, {"to", "2026-01-01"}})["error"], "Дата to раньше даты from");
  EXPECT_EQ(bd(json::object())["error"], "Нужна дата from (или date)");
  EXPECT_EQ(bd({{"date", 5}})["error"], "Нужна дата from (или date)");
  EXPECT_EQ(bd({{"from", "2026-01-01"}})["error"], "Нужна дата to или число add_days");
  EXPECT_EQ(bd({{"date", "31.02.2025"}})["error"],
            "Дата «31.02.2025» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"to", "завтра"}})["error"],
            "Дата «завтра» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  // The first mode present decides: vacation_days before add_days before to.
  const json v = bd({{"from", "2026-01-01"}, {"vacation_days", 14}, {"add_days", 1}, {"to", "2026-01-02"}});
  EXPECT_EQ(v["last_day"], "2026-01-22");
  EXPECT_EQ(bd({{"from", "2026-01-01"}, {"vacation_days", 0}})["error"], "days — от 1 до 366 календарных дней");
}

TEST(VacationPeriod, HolidaysLengthenIt) {
  const json ny = vac({{"from", "2026-01-01"}, {"days", 14}});
  EXPECT_EQ(ny["last_day"], "2026-01-22");
  EXPECT_EQ(ny["last_day_weekday"], "четверг");
  EXPECT_EQ(ny["return_to_work"], "2026-01-23");
  EXPECT_EQ(ny["return_weekday"], "пятница");
  EXPECT_EQ(ny["vacation_days"], 14);
  EXPECT_EQ(ny["from"], "2026-01-01");
  ASSERT_EQ(ny["holidays_excluded"].size(), 8u);
  EXPECT_EQ(ny["holidays_excluded"][6].dump(), R"({"date":"2026-01-07","reason":"Рождество Христово"})");
  EXPECT_EQ(ny["calendar"].dump(), R"({"transfers_known":true,"year":2026})");

  const json june = vac({{"from", "2026-06-08"}, {"days", 7}});
  EXPECT_EQ(dates_of(june["holidays_excluded"]), "2026-06-12");
  EXPECT_EQ(june["last_day"], "2026-06-15");
  EXPECT_EQ(june["return_to_work"], "2026-06-16");

  // Decree transfer days count as vacation days, and the return skips the weekend after them.
  const json to_jan = vac({{"from", "2025-12-31"}, {"days", 2}});
  EXPECT_EQ(to_jan["holidays_excluded"].size(), 8u);
  EXPECT_EQ(to_jan["last_day"], "2026-01-09");
  EXPECT_EQ(to_jan["return_to_work"], "2026-01-12");

  const json y2027 = vac({{"from", "2027-07-01"}, {"days", 28}});
  EXPECT_EQ(y2027["calendar"].dump(),
            json({{"year", 2027}, {"transfers_known", false}, {"note", kVacationNote}}).dump());
  EXPECT_EQ(vac({{"from", "2026-01-01"}, {"days", 366}})["last_day"], "2027-01-23");
}

TEST(VacationPeriod, Errors) {
  EXPECT_EQ(vac({{"days", 14}})["error"], "Нужна дата начала отпуска from");
  EXPECT_EQ(vac({{"from", "2026-01-01"}})["error"], "Нужно число календарных дней отпуска days");
  EXPECT_EQ(vac({{"from", "2026-01-01"}, {"days", "14"}})["error"], "Нужно число календарных дней отпуска days");
  EXPECT_EQ(vac({{"from", "2026-01-01"}, {"days", 0}})["error"], "days — от 1 до 366 календарных дней");
  EXPECT_EQ(vac({{"from", "2026-01-01"}, {"days", 367}})["error"], "days — от 1 до 366 календарных дней");
  EXPECT_EQ(vac({{"from", "2026-01-01"}, {"days", 18446744073709551615ULL}})["error"],
            "days — от 1 до 366 календарных дней");
  EXPECT_EQ(vac({{"from", "32.01.2026"}, {"days", 14}})["error"],
            "Дата «32.01.2026» не распознана: нужен формат 2026-09-05 или 05.09.2026");
}
