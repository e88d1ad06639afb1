#include <gtest/gtest.h>

#include <string>

#include "velora_ru_office/format.hpp"

using nlohmann::json;
using namespace velora_ru_office;

namespace {

const std::string N = "\u00A0";      // no-break space
const std::string MINUS = "\u2212";  // minus sign

json fmt_ru(const json& args) {
  const auto r = format_ru(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

}  // namespace

TEST(FormatRu, Numbers) {
  struct Case {
    json args;
    std::string formatted;
    std::string value;
  };
  const Case cases[] = {
      {{{"kind", "number"}, {"value", 1234567.891}}, "1" + N + "234" + N + "567,89", "1234567.89"},
      {{{"kind", "number"}, {"value", 1500}}, "1" + N + "500", "1500.00"},
      {{{"kind", "number"}, {"value", 1500}, {"decimals", 2}}, "1" + N + "500,00", "1500.00"},
      {{{"kind", "number"}, {"value", 1500.5}, {"decimals", 7}}, "1" + N + "500,50", "1500.50"},
      {{{"kind", "number"}, {"value", 12.99}, {"decimals", 1}}, "12,9", "12.99"},
      {{{"kind", "number"}, {"value", 12.99}, {"decimals", 0}}, "12", "12.99"},
      {{{"kind", "number"}, {"value", 1234.99}, {"decimals", 0}}, "1" + N + "234", "1234.99"},
      {{{"kind", "number"}, {"value", 12.05}, {"decimals", -1}}, "12,05", "12.05"},
      {{{"kind", "number"}, {"value", 12}, {"decimals", 1.0}}, "12", "12.00"},
      {{{"kind", "number"}, {"value", 999}}, "999", "999.00"},
      {{{"kind", "number"}, {"value", "-1000000"}}, MINUS + "1" + N + "000" + N + "000", "-1000000.00"},
      {{{"kind", "money"}, {"value", 1500}}, "1" + N + "500,00" + N + "₽", "1500.00"},
      {{{"kind", "money"}, {"value", "1 500,5 руб"}, {"currency", "руб."}}, "1" + N + "500,50" + N + "руб.", "1500.50"},
      {{{"kind", "money"}, {"value", -1234.5}}, MINUS + "1" + N + "234,50" + N + "₽", "-1234.50"},
      {{{"kind", "money"}, {"value", -0.05}}, MINUS + "0,05" + N + "₽", "-0.05"},
      {{{"kind", "money"}, {"value", 1234.5}, {"nbsp", false}}, "1 234,50 ₽", "1234.50"},
      {{{"kind", "money"}, {"value", 1234.5}, {"nbsp", "false"}}, "1" + N + "234,50" + N + "₽", "1234.50"},
      {{{"kind", "money"}, {"value", 7}, {"decimals", 0}, {"currency", "$"}}, "7" + N + "$", "7.00"},
  };
  for (const auto& c : cases) {
    const json r = fmt_ru(c.args);
    EXPECT_EQ(r["formatted"], c.formatted) << c.args;
    EXPECT_EQ(r["value"], c.value) << c.args;
    EXPECT_EQ(r["kind"], c.args["kind"]) << c.args;
  }
}

TEST(FormatRu, GroupedExtremes) {
  EXPECT_EQ(format_grouped(INT64_MIN, 2, " "), MINUS + "92 233 720 368 547 758,08");
  EXPECT_EQ(format_grouped(0, 2, " "), "0,00");
  EXPECT_EQ(format_grouped(100000, 0, "_"), "1_000");
}

TEST(FormatRu, Dates) {
  const json long_form = fmt_ru({{"kind", "date"}, {"value", "2026-09-05"}});
  EXPECT_EQ(long_form.dump(), json({{"kind", "date"},
                                    {"formatted", "5 сентября 2026" + N + "г."},
                                    {"iso", "2026-09-05"},
                                    {"weekday", "суббота"}})
                                  .dump());
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "05.09.2026"}, {"style", "short"}})["formatted"], "05.09.2026");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "5.9.2026"}, {"style", "iso"}})["formatted"], "2026-09-05");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "2026-09-05"}, {"style", "iso"}})["iso"], "2026-09-05");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "2026-01-01"}, {"nbsp", false}})["formatted"], "1 января 2026 г.");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "2025-12-31"}, {"style", "Long"}})["formatted"],
            "31 декабря 2025" + N + "г.");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", 20260905}})["error"],
            "Дата «20260905» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", "31.02.2025"}})["error"],
            "Дата «31.02.2025» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  EXPECT_EQ(fmt_ru({{"kind", "date"}, {"value", true}})["error"], "Дата должна быть строкой");
}

TEST(FormatRu, Initials) {
  struct Case {
    json args;
    std::string formatted;
    std::string surname;
  };
  const Case cases[] = {
      {{{"kind", "initials"}, {"value", "Фамилия Имя Отчество"}}, "Фамилия" + N + "И." + N + "О.", "Фамилия"},
      {{{"kind", "initials"}, {"value", "Фамилия Имя Отчество"}, {"order", "initials_first"}},
       "И." + N + "О." + N + "Фамилия", "Фамилия"},
      {{{"kind", "initials"}, {"value", "фамилия имя"}}, "фамилия" + N + "И.", "фамилия"},
      {{{"kind", "initials"}, {"value", "Фамилия"}}, "Фамилия", "Фамилия"},
      {{{"kind", "initials"}, {"value", "Фамилия"}, {"order", "initials_first"}}, "Фамилия", "Фамилия"},
      {{{"kind", "initials"}, {"value", "Фамилия И.О."}}, "Фамилия" + N + "И.", "Фамилия"},
      {{{"kind", "initials"}, {"value", "  Петров\u00A0 пётр\tёлкин  "}, {"nbsp", false}}, "Петров П. Ё.", "Петров"},
      {{{"kind", "initials"}, {"value", "smith john"}}, "smith" + N + "J.", "smith"},
  };
  for (const auto& c : cases) {
    const json r = fmt_ru(c.args);
    EXPECT_EQ(r["formatted"], c.formatted) << c.args;
    EXPECT_EQ(r["surname"], c.surname) << c.args;
    EXPECT_EQ(r["kind"], "initials");
  }
  EXPECT_EQ(fmt_ru({{"kind", "initials"}, {"value", "   "}})["error"], "Пустое ФИО");
  EXPECT_EQ(fmt_ru({{"kind", "initials"}, {"value", nullptr}})["error"], "ФИО должно быть строкой");
}

TEST(FormatRu, Errors) {
  const std::string kind_message = "Нужен kind: date, number, money или initials";
  EXPECT_EQ(fmt_ru({{"value", 1}})["error"], kind_message);
  EXPECT_EQ(fmt_ru({{"kind", 1}, {"value", 1}})["error"], kind_message);
  EXPECT_EQ(fmt_ru({{"kind", "number"}})["error"], "Нужно значение value");
  EXPECT_EQ(fmt_ru({{"kind", "weird"}})["error"], "Нужно значение value");
  EXPECT_EQ(fmt_ru({{"kind", "Date"}, {"value", "2026-09-05"}})["error"],
            "kind «Date» неизвестен: date, number, money или initials");
  EXPECT_EQ(fmt_ru({{"kind", "money"}, {"value", "xyz"}})["error"], "Не удалось прочитать сумму из «xyz»");
  EXPECT_EQ(fmt_ru({{"kind", "money"}, {"value", nullptr}})["error"], "Сумма должна быть числом или строкой");
}
