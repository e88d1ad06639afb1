// The Russian office tools as the dispatcher answers them: the function's JSON becomes "data",
// its error text rejects the call unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"

using namespace velora_tools::dispatch;
using nlohmann::json;

TEST(RuOfficeDispatch, EveryToolIsWired) {
  velora_testing::TempHome home;
  const auto names = known_names();
  for (const char* name : {"calc", "vat_calc", "amount_in_words", "format_ru", "business_days", "vacation_period",
                           "validate_ids"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    const auto r = dispatch(name, json::object(), nullptr);  // wrong arguments: an error, never a throw
    ASSERT_TRUE(r) << name;
  }
}

TEST(RuOfficeDispatch, DataAndErrors) {
  velora_testing::TempHome home;
  const auto ok = dispatch("calc", json{{"expression", "0,1 + 0,2"}}, nullptr);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->dump(), R"({"ok":true,"data":{"exact":"0.3","expression":"0,1 + 0,2","value":0.3}})");

  const auto vat = dispatch("vat_calc", json{{"amount", 12000}, {"rate", 20}}, nullptr);
  ASSERT_TRUE(vat && *vat);
  EXPECT_EQ((*vat)->data->at("vat").dump(), "2000.0");

  const auto days = dispatch("business_days", json{{"from", "2026-01-01"}, {"to", "2026-01-31"}}, nullptr);
  ASSERT_TRUE(days && *days);
  EXPECT_EQ((*days)->data->at("working_days"), 15);

  const auto bad = dispatch("calc", json{{"expression", "1/0"}}, nullptr);
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error(), "Деление на ноль");

  const auto date = dispatch("business_days", json{{"date", "31.02.2025"}}, nullptr);
  ASSERT_TRUE(date && !*date);
  EXPECT_EQ(date->error(), "Дата «31.02.2025» не распознана: нужен формат 2026-09-05 или 05.09.2026");
}
