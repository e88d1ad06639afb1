#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velora_ru_office/ids.hpp"

using nlohmann::json;
using namespace velora_ru_office;

namespace {

json one(const std::string& value, std::optional<std::string> kind = std::nullopt,
         std::optional<std::string> bik = std::nullopt) {
  return validate_one(value, kind ? std::optional<std::string_view>(*kind) : std::nullopt,
                      bik ? std::optional<std::string_view>(*bik) : std::nullopt);
}

}  // namespace

TEST(ValidateIds, Table) {
  struct Case {
    std::string value;
    std::optional<std::string> kind;
    std::optional<std::string> bik;
    std::string applied;
    bool valid;
    std::string details;
  };
  const std::string unknown_tail = ": inn, kpp, ogrn, ogrnip, snils, bik, account";
  const Case cases[] = {
      {"1234567894", {}, {}, "inn", true, "ИНН юридического лица, контрольная цифра сходится"},
      {"1234567890", {}, {}, "inn", false, "ИНН юридического лица: контрольная цифра должна быть 4, а стоит 0"},
      {"123456789047", {}, {}, "inn", true, "ИНН физического лица или ИП, обе контрольные цифры сходятся"},
      {"123456789048", {}, {}, "inn", false, "ИНН физического лица: контрольные цифры должны быть 47, а стоят 48"},
      {"12345678904", "inn", {}, "inn", false, "ИНН — 10 цифр у организации или 12 у физического лица и ИП, здесь 11"},
      {"12345678a4", "inn", {}, "inn", false, "ИНН состоит только из цифр"},
      {"1234567894", "INN", {}, "inn", true, "ИНН юридического лица, контрольная цифра сходится"},
      {"1234567894", " inn", {}, " inn", false, "Неизвестный вид реквизита « inn»" + unknown_tail},
      {"1234567894", "AUTO", {}, "auto", false, "Неизвестный вид реквизита «auto»" + unknown_tail},
      {"1234567894", "", {}, "inn", true, "ИНН юридического лица, контрольная цифра сходится"},
      {"1234567894", "  ", {}, "inn", true, "ИНН юридического лица, контрольная цифра сходится"},
      {"123-456-789 64", {}, {}, "snils", true, "СНИЛС: контрольное число сходится"},
      {"123-456-789 65", {}, {}, "snils", false, "СНИЛС: контрольное число должно быть 64, а стоит 65"},
      {"001-001-998 00", {}, {}, "snils", true, "СНИЛС с номером до 001-001-998 контрольным числом не проверяется"},
      {"1234567890", "snils", {}, "snils", false, "СНИЛС — 11 цифр, здесь 10"},
      {"1234567890127", {}, {}, "ogrn", true, "ОГРН: контрольная цифра сходится"},
      {"1234567890128", {}, {}, "ogrn", false, "ОГРН: контрольная цифра должна быть 7, а стоит 8"},
      {"123456789012343", {}, {}, "ogrnip", true, "ОГРНИП: контрольная цифра сходится"},
      {"123456789012343", "ogrn", {}, "ogrn", false, "ОГРН — 13 цифр, здесь 15"},
      {"12345678901234x", "ogrnip", {}, "ogrnip", false, "ОГРНИП состоит только из цифр"},
      {"773601001", {}, {}, "kpp", true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"},
      {"7736AB001", {}, {}, "kpp", true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"},
      {"7736ab001", {}, {}, "kpp", false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"},
      {"77360100", "kpp", {}, "kpp", false, "КПП — 9 знаков, здесь 8"},
      {"7736ЖЖ001", "kpp", {}, "kpp", false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"},
      {"045678999", {}, {}, "bik", true, "БИК российского банка по форме верен (начинается с 04)"},
      {"145678999", "bik", {}, "bik", false, "БИК российского банка начинается с 04"},
      {"04567899", "bik", {}, "bik", false, "БИК — 9 цифр, здесь 8"},
      {"40702810600000012345", {}, "045678999", "account", true, "Счёт (расчётный) соответствует БИК: ключ сходится"},
      {"40702810700000012345", {}, "045678999", "account", false,
       "Счёт (расчётный) не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК"},
      {"30101810800000000999", {}, "045678999", "account", true, "Счёт (корреспондентский) соответствует БИК: ключ сходится"},
      {"40702810600000012345", {}, {}, "account", false, "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)"},
      {"40702810600000012345", {}, "04567899", "account", false, "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)"},
      {"30101810800000000999", {}, {}, "account", false, "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)"},
      {"4070281060000001234", "account", "045678999", "account", false, "Номер счёта — 20 цифр, здесь 19"},
      {"12345678901234", {}, {}, "unknown", false, "Неизвестный вид реквизита «unknown»" + unknown_tail},
      {"", {}, {}, "unknown", false, "Неизвестный вид реквизита «unknown»" + unknown_tail},
  };
  for (const auto& c : cases) {
    const json r = one(c.value, c.kind, c.bik);
    EXPECT_EQ(r["kind"], c.applied) << c.value;
    EXPECT_EQ(r["valid"], c.valid) << c.value;
    EXPECT_EQ(r["details"], c.details) << c.value;
    EXPECT_EQ(r["value"], c.value);
  }
}

TEST(ValidateIds, NormalizedDropsSpacesAndHyphensOnly) {
  const json r = one("123\u00A0456\u2009789\t64");
  EXPECT_EQ(r["normalized"], "12345678964");
  EXPECT_EQ(r["kind"], "snils");
  EXPECT_EQ(one("1234567894\u2013")["normalized"], "1234567894\u2013");  // an en dash stays
  EXPECT_EQ(one("773601001")["normalized"], "773601001");
  EXPECT_EQ(one("7736ЖЖ001")["kind"], "unknown");  // 11 bytes, not all digits
}

TEST(ValidateIds, ToolCollectsValuesInOrder) {
  const auto r = validate_ids(json{{"values", json::array({"1234567894", 7707, true})}, {"value", "773601001"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["results"].size(), 3u);
  EXPECT_EQ((*r)["results"][0]["value"], "1234567894");
  EXPECT_EQ((*r)["results"][1]["value"], "7707");
  EXPECT_EQ((*r)["results"][1]["kind"], "unknown");
  EXPECT_EQ((*r)["results"][2]["kind"], "kpp");
  EXPECT_EQ((*r)["checked"], 3);
  EXPECT_EQ((*r)["valid"], 2);

  const auto acc = validate_ids(json{{"value", "30101810800000000999"}, {"bik", 45678999}});
  EXPECT_EQ((*acc)["results"][0]["valid"], false);  // a number drops the leading zero: 8 digits
  const auto acc2 = validate_ids(json{{"value", "30101810800000000999"}, {"bik", " 045678999 "}, {"kind", "auto"}});
  EXPECT_EQ((*acc2)["results"][0]["valid"], true);
  EXPECT_EQ(acc2->dump().find("\"checked\":1"), acc2->dump().find("\"checked\""));

  EXPECT_EQ(validate_ids(json::object()).error(), "Нужен реквизит: value или массив values");
  EXPECT_EQ(validate_ids(json{{"values", json::array({true, nullptr})}}).error(),
            "Нужен реквизит: value или массив values");
  EXPECT_EQ(validate_ids(json{{"value", json::object()}}).error(), "Нужен реквизит: value или массив values");
}
