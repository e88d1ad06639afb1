#include <gtest/gtest.h>

#include <string>

#include "velora_ru_office/words.hpp"

using nlohmann::json;
using namespace velora_ru_office;

namespace {

json words(const json& args) {
  const auto r = amount_in_words(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

}  // namespace

TEST(AmountInWords, RoublesWithDigitKopecks) {
  struct Case {
    json amount;
    std::string words;
  };
  const Case cases[] = {
      {0, "Ноль рублей 00 копеек"},
      {1, "Один рубль 00 копеек"},
      {2, "Два рубля 00 копеек"},
      {5, "Пять рублей 00 копеек"},
      {11, "Одиннадцать рублей 00 копеек"},
      {21, "Двадцать один рубль 00 копеек"},
      {1000000, "Один миллион рублей 00 копеек"},
      {"1 001,01", "Одна тысяча один рубль 01 копейка"},
      {1234.56, "Одна тысяча двести тридцать четыре рубля 56 копеек"},
      {21.01, "Двадцать один рубль 01 копейка"},
      {0.21, "Ноль рублей 21 копейка"},
      {0.05, "Ноль рублей 05 копеек"},
      {0.02, "Ноль рублей 02 копейки"},
      {0.12, "Ноль рублей 12 копеек"},
      {111, "Сто одиннадцать рублей 00 копеек"},
      {1011, "Одна тысяча одиннадцать рублей 00 копеек"},
      {2000, "Две тысячи рублей 00 копеек"},
      {21000, "Двадцать одна тысяча рублей 00 копеек"},
      {5000000, "Пять миллионов рублей 00 копеек"},
      {2000000000, "Два миллиарда рублей 00 копеек"},
      {112, "Сто двенадцать рублей 00 копеек"},
      {1000000000000, "Один триллион рублей 00 копеек"},
      {999999999999999, "Девятьсот девяносто девять триллионов девятьсот девяносто девять миллиардов "
                        "девятьсот девяносто девять миллионов девятьсот девяносто девять тысяч "
                        "девятьсот девяносто девять рублей 00 копеек"},
      {1000000000000000, "1000000000000000 рублей 00 копеек"},
      {"2 022 004,3", "Два миллиона двадцать две тысячи четыре рубля 30 копеек"},
  };
  for (const auto& c : cases) {
    const json r = words({{"amount", c.amount}});
    EXPECT_EQ(r["words"], c.words) << c.amount;
  }
}

TEST(AmountInWords, Answer) {
  const json r = words({{"amount", 1234.5}});
  EXPECT_EQ(r.dump(), R"({"amount":"1234.50","currency":"RUB","words":"Одна тысяча двести тридцать четыре рубля 50 копеек","words_lowercase":"одна тысяча двести тридцать четыре рубля 50 копеек"})");
}

TEST(AmountInWords, FractionInWords) {
  struct Case {
    json amount;
    std::string currency;
    std::string words;
  };
  const Case cases[] = {
      {1234.56, "RUB", "одна тысяча двести тридцать четыре рубля пятьдесят шесть копеек"},
      {21.01, "RUB", "двадцать один рубль одна копейка"},
      {2.02, "RUB", "два рубля две копейки"},
      {1, "RUB", "один рубль ноль копеек"},
      {2.02, "usd", "два доллара два цента"},
      {1.01, "EUR", "один евро один цент"},
      {1.01, "BYN", "один белорусский рубль одна копейка"},
  };
  for (const auto& c : cases) {
    const json r = words({{"amount", c.amount}, {"currency", c.currency}, {"fraction_in_words", true}});
    EXPECT_EQ(r["words_lowercase"], c.words) << c.amount << " " << c.currency;
  }
  // Only the JSON value true switches it on.
  EXPECT_EQ(words({{"amount", 1}, {"fraction_in_words", "true"}})["words"], "Один рубль 00 копеек");
}

TEST(AmountInWords, Currencies) {
  struct Case {
    json amount;
    std::string currency;
    std::string code;
    std::string words;
  };
  const Case cases[] = {
      {2.02, "usd", "USD", "Два доллара 02 цента"},
      {5, "$", "$", "Пять долларов 00 центов"},
      {1, "€", "€", "Один евро 00 центов"},
      {2, "eur", "EUR", "Два евро 00 центов"},
      {5.05, "EUR", "EUR", "Пять евро 05 центов"},
      {2, "BYN", "BYN", "Два белорусских рубля 00 копеек"},
      {5, "KZT", "KZT", "Пять тенге 00 тиынов"},
      {1.01, "kzt", "KZT", "Один тенге 01 тиын"},
      {3, "CNY", "CNY", "Три юаня 00 фэней"},
      {1.02, "cny", "CNY", "Один юань 02 фэня"},
      {1, "₽", "₽", "Один рубль 00 копеек"},
      {5, "rur", "RUR", "Пять рублей 00 копеек"},
  };
  for (const auto& c : cases) {
    const json r = words({{"amount", c.amount}, {"currency", c.currency}});
    EXPECT_EQ(r["words"], c.words) << c.currency;
    EXPECT_EQ(r["currency"], c.code) << c.currency;
  }
  EXPECT_EQ(words({{"amount", 1}, {"currency", 5}})["currency"], "RUB");
}

TEST(AmountInWords, Errors) {
  EXPECT_EQ(words(json::object())["error"], "Нужна сумма amount");
  EXPECT_EQ(words({{"amount", "сто"}})["error"], "Не удалось прочитать сумму из «сто»");
  EXPECT_EQ(words({{"amount", -1}})["error"], "Сумма прописью пишется для неотрицательных чисел");
  for (const char* negative : {"\u20135", "(5)", "\u22125"})
    EXPECT_EQ(words({{"amount", negative}})["error"], "Сумма прописью пишется для неотрицательных чисел") << negative;
  EXPECT_EQ(words({{"amount", -1}, {"currency", "GBP"}})["error"], "Сумма прописью пишется для неотрицательных чисел");
  EXPECT_EQ(words({{"amount", 1}, {"currency", "GBP"}})["error"],
            "Валюта GBP не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
  EXPECT_EQ(words({{"amount", 1}, {"currency", "руб"}})["error"],
            "Валюта РУБ не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
}

TEST(NumberInWords, GenderAndScales) {
  EXPECT_EQ(number_in_words(0, true), "ноль");
  EXPECT_EQ(number_in_words(1, true), "одна");
  EXPECT_EQ(number_in_words(2, false), "два");
  EXPECT_EQ(number_in_words(2002, false), "две тысячи два");
  EXPECT_EQ(number_in_words(1001001, true), "один миллион одна тысяча одна");
  EXPECT_EQ(number_in_words(11000, false), "одиннадцать тысяч");
  EXPECT_EQ(number_in_words(14000000, false), "четырнадцать миллионов");
  EXPECT_EQ(number_in_words(1000000000000000ULL, false), "1000000000000000");
}
