#include <gtest/gtest.h>

#include <string>

#include "velora_ru_office/calc.hpp"
#include "velora_ru_office/format.hpp"
#include "velora_ru_office/money.hpp"
#include "velora_ru_office/words.hpp"

using nlohmann::json;
using namespace velora_ru_office;

TEST(MoneyText, ParsesRussianAndInternationalNotation) {
  struct Case {
    std::string text;
    std::int64_t kopecks;
  };
  const Case cases[] = {
      {"1 234,56 руб", 123456},
      {"$1,234.56", 123456},
      {"1.234.567", 123456700},
      {"1,234,567", 123456700},
      {"\u221212,5", -1250},
      {"-12.5", -1250},
      {"1,234", 123},
      {"1.000", 100},
      {"1234.5", 123450},
      {".", 0},
      {"--5", -500},
      {"0,995", 100},
      {"12.3", 1230},
      {"1.005", 101},
      {"1.004", 100},
      {"10 000,00 ₽", 1000000},
      {"1\u00A0234\u202F567,8 €", 123456780},
      {"+7", 700},
      {"5-3", 5300},
      {"1,2,3", 1230},  // two commas: the last one is the decimal separator  // a later minus is dropped, digits join
      // A separator with nothing after it closes an abbreviation, not a fraction.
      {"1 234,50 руб.", 123450},
      {"руб. 1 234,50", 123450},
      {"1.234.567 руб.", 123456700},
      {"92233720368547758.07", 9223372036854775807},
      // An en dash typed for a minus, and brackets around the whole amount, are negatives too.
      {"\u20135", -500},
      {"\u2013 1 234,50 руб.", -123450},
      {"(5)", -500},
      {" (1 234,50 руб.) ", -123450},
      {"(-5)", -500},
      {"5\u20133", 5300},
      {"(5", 500},
  };
  for (const auto& c : cases) {
    const auto r = parse_money_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.kopecks) << c.text;
  }
}

TEST(MoneyText, Errors) {
  EXPECT_EQ(parse_money_text("abc").error(), "Не удалось прочитать сумму из «abc»");
  EXPECT_EQ(parse_money_text("").error(), "Не удалось прочитать сумму из «»");
  EXPECT_EQ(parse_money_text("92233720368547758.08").error(), "Слишком большая сумма: «92233720368547758.08»");
  EXPECT_EQ(parse_money_text("99999999999999999999 руб").error(), "Слишком большая сумма: «99999999999999999999 руб»");
}

TEST(Kopecks, FromJsonNumbersAndStrings) {
  EXPECT_EQ(*parse_kopecks(json(12000)), 1200000);
  EXPECT_EQ(*parse_kopecks(json(1234.56)), 123456);
  EXPECT_EQ(*parse_kopecks(json(-0.05)), -5);
  EXPECT_EQ(*parse_kopecks(json("1 500,5")), 150050);
  // Floats the writer prints with an exponent are read by their value, not their digits.
  EXPECT_EQ(*parse_kopecks(json(0.00001)), 0);
  EXPECT_EQ(*parse_kopecks(json(0.005)), 1);
  EXPECT_EQ(*parse_kopecks(json(1e16)), 1000000000000000000);
  EXPECT_EQ(*parse_kopecks(json(1.5e16)), 1500000000000000000);
  EXPECT_EQ(parse_kopecks(json(1e300)).error().rfind("Слишком большая сумма: «", 0), 0u);
  EXPECT_EQ(parse_kopecks(json(true)).error(), "Сумма должна быть числом или строкой");
  EXPECT_EQ(parse_kopecks(json(nullptr)).error(), "Сумма должна быть числом или строкой");
  EXPECT_EQ(parse_kopecks(json::array()).error(), "Сумма должна быть числом или строкой");
}

TEST(Money, ValuesAndTexts) {
  EXPECT_EQ(money_text(12345), "123.45");
  EXPECT_EQ(money_text(-5), "-0.05");
  EXPECT_EQ(money_text(100), "1.00");
  EXPECT_EQ(money(120000).dump(), "1200.0");
  EXPECT_EQ(money(123456).dump(), "1234.56");
  EXPECT_EQ(money(-50).dump(), "-0.5");
  EXPECT_EQ(scalar_text(json(5)), "5");
  EXPECT_EQ(scalar_text(json(2.5)), "2.5");
  EXPECT_EQ(scalar_text(json("x")), "x");
  EXPECT_FALSE(scalar_text(json(false)));
}

TEST(Money, DivRoundHalfUp) {
  EXPECT_EQ(div_round_half_up(7500000, 10750), 698);
  EXPECT_EQ(div_round_half_up(5, 10), 1);
  EXPECT_EQ(div_round_half_up(4, 10), 0);
  EXPECT_EQ(div_round_half_up(15, 10), 2);
  // Symmetric: the VAT of a refund mirrors the VAT of the sale.
  EXPECT_EQ(div_round_half_up(-7500000, 10750), -698);
  EXPECT_EQ(div_round_half_up(-5, 10), -1);
}

namespace {

json vat(const json& args) {
  const auto r = vat_calc(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

}  // namespace

TEST(Vat, IncludedAndOnTop) {
  const json a = vat({{"amount", 12000}, {"rate", 20}});
  EXPECT_EQ(a.dump(),
            R"j({"formula":"НДС = 12000.0 × 20 / (100 + 20)","gross":12000.0,"mode":"included","net":10000.0,"rate":20.0,"vat":2000.0})j");

  const json b = vat({{"amount", "10 000,00 ₽"}, {"rate", "22%"}, {"mode", "сверху"}});
  EXPECT_EQ(b["vat"].dump(), "2200.0");
  EXPECT_EQ(b["gross"].dump(), "12200.0");
  EXPECT_EQ(b["net"].dump(), "10000.0");
  EXPECT_EQ(b["mode"], "on_top");
  EXPECT_EQ(b["formula"], "НДС = 10000.0 × 22 / 100");

  const json c = vat({{"amount", 100}, {"rate", "7,5"}});
  EXPECT_EQ(c["vat"].dump(), "6.98");
  EXPECT_EQ(c["net"].dump(), "93.02");
  EXPECT_EQ(c["rate"].dump(), "7.5");
  EXPECT_EQ(c["formula"], "НДС = 100.0 × 7.5 / (100 + 7.5)");

  EXPECT_EQ(vat({{"amount", 1234.56}, {"rate", 10}, {"mode", "top"}})["formula"], "НДС = 1234.56 × 10 / 100");
  EXPECT_EQ(vat({{"amount", 1234.56}, {"rate", 10}, {"mode", "top"}})["vat"].dump(), "123.46");
}

TEST(Vat, AnEnDashOrBracketsMakeTheAmountNegative) {
  for (const char* amount : {"-100", "\u2013100", "(100)"}) {
    const json r = vat({{"amount", amount}, {"rate", 20}});
    EXPECT_EQ(r["gross"].dump(), "-100.0") << amount;
    EXPECT_EQ(r["vat"].dump(), "-16.67") << amount;
  }
}

TEST(Vat, RatesAndRounding) {
  struct Case {
    json amount;
    json rate;
    std::string mode;
    std::string vat;
    std::string net;
    std::string gross;
  };
  const Case cases[] = {
      {1200, 20, "included", "200.0", "1000.0", "1200.0"},
      {1000, 20, "on_top", "200.0", "1000.0", "1200.0"},
      {1220, 22, "incl", "220.0", "1000.0", "1220.0"},
      {1000, 22, "top", "220.0", "1000.0", "1220.0"},
      {1100, 10, "в том числе", "100.0", "1000.0", "1100.0"},
      {1050, 5, "included", "50.0", "1000.0", "1050.0"},
      {1070, 7, "included", "70.0", "1000.0", "1070.0"},
      {0.01, 20, "included", "0.0", "0.01", "0.01"},
      {0.01, 20, "on_top", "0.0", "0.01", "0.01"},
      {0.03, 20, "on_top", "0.01", "0.03", "0.04"},  // 0.6 kopeck rounds up
      {500, 0, "included", "0.0", "500.0", "500.0"},
      {500, 0, "on_top", "0.0", "500.0", "500.0"},
      {500, 100, "included", "250.0", "250.0", "500.0"},
      {100, 16.666, "included", "14.29", "85.71", "100.0"},
      {"-50", 20, "included", "-8.33", "-41.67", "-50.0"},
      {-100, "7,5", "included", "-6.98", "-93.02", "-100.0"},
      {-0.5, 0, "on_top", "0.0", "-0.5", "-0.5"},
  };
  for (const auto& c : cases) {
    const json r = vat({{"amount", c.amount}, {"rate", c.rate}, {"mode", c.mode}});
    ASSERT_FALSE(r.contains("error")) << c.amount << " " << r["error"];
    EXPECT_EQ(r["vat"].dump(), c.vat) << c.amount << " " << c.rate << " " << c.mode;
    EXPECT_EQ(r["net"].dump(), c.net) << c.amount << " " << c.rate << " " << c.mode;
    EXPECT_EQ(r["gross"].dump(), c.gross) << c.amount << " " << c.rate << " " << c.mode;
  }
  EXPECT_EQ(money_text(-50), "-0.50");
}

// On top of 10000 units the VAT in units is the rate's basis points: the rate is scaled from its
// decimal text, so a half in its last place rounds up even where the nearest double lies below it.
TEST(Vat, BasisPointsFromTheRatesDecimalText) {
  const std::pair<json, std::string> cases[] = {
      {78.475, "7848.0"},   {"78,475", "7848.0"}, {"78.475%", "7848.0"}, {0.285, "29.0"},
      {1.005, "101.0"},     {"1,005", "101.0"},   {"78.4749", "7847.0"}, {"7.845e1", "7845.0"},
      {"0.00005e2", "1.0"}, {16.666, "1667.0"},   {20, "2000.0"},        {"0.004", "0.0"},
  };
  for (const auto& [rate, expected] : cases) {
    const json r = vat({{"amount", 10000}, {"rate", rate}, {"mode", "on_top"}});
    EXPECT_EQ(r["vat"].dump(), expected) << rate.dump() << " " << r.dump();
  }
  // Included: 10000 at 78.475 % holds 10000 × 7848 / 17848 = 4397.13 of VAT.
  EXPECT_EQ(vat({{"amount", 10000}, {"rate", 78.475}})["vat"].dump(), "4397.13");
}

TEST(Vat, Errors) {
  const std::string rate_message = "Нужна ставка rate в процентах, например 22, 20, 10, 7, 5 или 0";
  EXPECT_EQ(vat({{"rate", 20}})["error"], "Нужна сумма amount");
  EXPECT_EQ(vat({{"amount", true}, {"rate", 20}})["error"], "Сумма должна быть числом или строкой");
  EXPECT_EQ(vat({{"amount", "много"}, {"rate", 20}})["error"], "Не удалось прочитать сумму из «много»");
  EXPECT_EQ(vat({{"amount", 100}})["error"], rate_message);
  EXPECT_EQ(vat({{"amount", 100}, {"rate", "20 %"}})["error"], rate_message);
  EXPECT_EQ(vat({{"amount", 100}, {"rate", "двадцать"}})["error"], rate_message);
  EXPECT_EQ(vat({{"amount", 100}, {"rate", true}})["error"], rate_message);
  EXPECT_EQ(vat({{"amount", 100}, {"rate", ""}})["error"], rate_message);
  EXPECT_EQ(vat({{"amount", 100}, {"rate", -1}})["error"], "Ставка НДС — от 0 до 100 процентов");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", 100.5}})["error"], "Ставка НДС — от 0 до 100 процентов");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", "nan"}})["error"], "Ставка НДС — от 0 до 100 процентов");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", "1e999"}})["error"], "Ставка НДС — от 0 до 100 процентов");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", 20}, {"mode", "Сверху"}})["error"],
            "Режим «Сверху» неизвестен: included (в том числе) или on_top (сверху)");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", 20}, {"mode", 5}})["mode"], "included");
  EXPECT_EQ(vat({{"amount", 100}, {"rate", " 20%% "}})["rate"].dump(), "20.0");
}

namespace {

// A tool's answer, or its refusal, as one JSON value.
template <typename Tool>
json answer(Tool tool, const json& args) {
  const auto r = tool(args);
  if (!r) return json{{"error", r.error()}};
  return *r;
}

}  // namespace

// Every sign typed or pasted for a minus in front of an amount is the minus, in every tool that
// reads amounts: each answers as it answers the same amount written with "-", with or without a
// blank after the sign, and before a grouped amount. The em dash and its kin, which in Russian text
// are punctuation, are refused in front of an amount rather than dropped.
TEST(MinusSigns, EverySignTypedForAMinusIsTheMinusInEveryTool) {
  const std::vector<std::string> signs = {
      "\u2012", "\uFE63", "\uFF0D",  // figure dash, small and fullwidth hyphen-minus
      "\u2212", "\u2013", "\u2010", "\u2011", "\u207B", "\u208B", "\u2796", "\u02D7"};
  for (const std::string& sign : signs) {
    for (const std::string& amount : {std::string("5"), std::string(" 5"), std::string("1 234,50"),
                                      std::string(" 100 000 руб.")}) {
      const std::string text = sign + amount, plain = "-" + amount;
      SCOPED_TRACE(text);
      const auto kopecks = parse_money_text(text);
      ASSERT_TRUE(kopecks) << kopecks.error();
      EXPECT_LT(*kopecks, 0);
      EXPECT_EQ(*kopecks, *parse_money_text(plain));
      EXPECT_EQ(answer(vat_calc, {{"amount", text}, {"rate", 20}}), answer(vat_calc, {{"amount", plain}, {"rate", 20}}));
      EXPECT_EQ(answer(vat_calc, {{"amount", text}, {"rate", 22}, {"mode", "on_top"}}),
                answer(vat_calc, {{"amount", plain}, {"rate", 22}, {"mode", "on_top"}}));
      EXPECT_EQ(answer(amount_in_words, {{"amount", text}})["error"], "Сумма прописью пишется для неотрицательных чисел");
      for (const char* kind : {"money", "number"}) {
        EXPECT_EQ(answer(format_ru, {{"kind", kind}, {"value", text}}), answer(format_ru, {{"kind", kind}, {"value", plain}}));
      }
    }
    EXPECT_EQ(answer(vat_calc, {{"amount", sign + "5"}, {"rate", 20}})["gross"].dump(), "-5.0");
    EXPECT_EQ(answer(calc, {{"expression", "10 " + sign + " 3"}})["exact"], "7") << sign;
    EXPECT_EQ(answer(calc, {{"expression", sign + "5 * 2"}})["exact"], "-10") << sign;
  }
  // A plain amount beside them reads as before.
  EXPECT_EQ(answer(amount_in_words, {{"amount", "5"}})["words"], "Пять рублей 00 копеек");
  EXPECT_EQ(answer(vat_calc, {{"amount", "5"}, {"rate", 20}})["gross"].dump(), "5.0");

  for (const std::string& text : {std::string("\u20145"), std::string("\u2014 1 234,50"), std::string("\u20155"),
                                  std::string("Итого \u2014 5 000 руб.")}) {
    SCOPED_TRACE(text);
    const std::string dash = text.substr(text.find("\xE2"), 3);
    const std::string refusal = "Знак «" + dash + "» перед суммой в «" + text + "» непонятен: минус пишется «-» или «−»";
    EXPECT_EQ(parse_money_text(text).error(), refusal);
    EXPECT_EQ(answer(vat_calc, {{"amount", text}, {"rate", 20}})["error"], refusal);
    EXPECT_EQ(answer(amount_in_words, {{"amount", text}})["error"], refusal);
    EXPECT_EQ(answer(format_ru, {{"kind", "money"}, {"value", text}})["error"], refusal);
  }
  // After the amount's first digit a dash is no sign: it goes as other punctuation goes.
  EXPECT_EQ(*parse_money_text("5\u20143"), 5300);
}

// Thousands and millions are not counted here: «5 тыс. руб.» or «5 т.р.» dropped to 5 roubles would
// be off a thousandfold, so every amount written with such a word or abbreviation is refused with a
// sentence that names it as written.
// A minus after the amount («5-», «1 234,56-», as accounting programs print negatives) is its sign,
// and amount_in_words refuses it as it refuses «-5»; one after something else that follows the
// digits says nothing clear and is refused. The ordinary amounts beside them read as before.
TEST(MoneyText, ThousandsAndATrailingMinusAreNeverDropped) {
  const auto refused = [](const std::string& text, const std::string& word) {
    return "В сумме «" + text + "» стоит «" + word +
           "»: тысячи и миллионы здесь не пересчитываются — напишите сумму полностью цифрами, например 5000 вместо 5 тыс.";
  };
  const struct {
    std::string text;
    std::string word;  // empty: read
    std::int64_t kopecks;
  } cases[] = {
      {"5 тыс. руб.", "тыс.", 0},
      {"1,5 тыс. руб.", "тыс.", 0},
      {"12 тыс.", "тыс.", 0},
      {"12 ТЫС", "ТЫС", 0},
      {"2 тысячи рублей", "тысячи", 0},
      {"3 млн.", "млн.", 0},
      {"1,2 млрд руб.", "млрд", 0},
      {"4 миллиона", "миллиона", 0},
      // Thousands of roubles as people abbreviate them, and "к" or "k" after the number.
      {"5 т.р.", "т.р.", 0},
      {"5 т. р.", "т. р.", 0},
      {"5 т.р", "т.р", 0},
      {"5 Т.Р.", "Т.Р.", 0},
      {"5 т.руб.", "т.руб.", 0},
      {"5 т.₽", "т.₽", 0},
      {"12 тр", "тр", 0},
      {"12 тр.", "тр.", 0},
      {"5К", "К", 0},
      {"5 к", "к", 0},
      {"5k", "k", 0},
      {"1,5 K руб.", "K", 0},
      {"2кк", "кк", 0},
      {"5 р.", "", 500},
      {"5 000 р.", "", 500000},
      {"12 000,00 р.", "", 1200000},
      {"5 руб.", "", 500},
      {"к оплате 5 000 р.", "", 500000},
      {"5-", "", -500},
      {"1 234,56-", "", -123456},
      {"1 234,56 -", "", -123456},
      {"1 234,56- руб.", "", -123456},
      {"5\u2013", "", -500},
      {"-5", "", -500},
      {"5", "", 500},
      {"5 000 руб.", "", 500000},
      {"5-3", "", 5300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_money_text(c.text);
    if (!c.word.empty()) {
      EXPECT_EQ(read.error(), refused(c.text, c.word));
      EXPECT_EQ(answer(vat_calc, {{"amount", c.text}, {"rate", 20}})["error"], refused(c.text, c.word));
      EXPECT_EQ(answer(amount_in_words, {{"amount", c.text}})["error"], refused(c.text, c.word));
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.kopecks);
    const json words = answer(amount_in_words, {{"amount", c.text}});
    if (c.kopecks < 0) EXPECT_EQ(words["error"], "Сумма прописью пишется для неотрицательных чисел");
    else EXPECT_FALSE(words.contains("error")) << words.dump();
  }
  EXPECT_EQ(answer(vat_calc, {{"amount", "1 200-"}, {"rate", 20}})["vat"].dump(), "-200.0");
  EXPECT_EQ(answer(amount_in_words, {{"amount", "5 000 руб."}})["words"], "Пять тысяч рублей 00 копеек");
  for (const auto& [text, sign] : {std::pair<std::string, std::string>{"5.-", "-"}, {"5,\u2013", "\u2013"}, {"5 руб.-", "-"}})
    EXPECT_EQ(parse_money_text(text).error(),
              "Знак «" + sign + "» после суммы в «" + text + "» непонятен: минус пишется перед числом, «-5»")
        << text;
}
