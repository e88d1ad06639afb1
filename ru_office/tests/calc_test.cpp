#include <gtest/gtest.h>

#include <string>

#include "velora_ru_office/calc.hpp"

using nlohmann::json;
using velora_ru_office::calc;

namespace {

std::string exact_of(const std::string& expression) {
  const auto r = calc(json{{"expression", expression}});
  if (!r) return "ERROR: " + r.error();
  return (*r)["exact"].get<std::string>();
}

std::string error_of(const std::string& expression) {
  const auto r = calc(json{{"expression", expression}});
  if (r) return "OK: " + (*r)["exact"].get<std::string>();
  return r.error();
}

std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

}  // namespace

TEST(Calc, ExactResults) {
  struct Case {
    std::string expression;
    std::string exact;
  };
  const Case cases[] = {
      {"0.1 + 0.2", "0.3"},
      {"12 500 × 85,4594", "1068242.5"},
      {"2 + 3 * 4", "14"},
      {"(2 + 3) * 4", "20"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"1/3", "0.333333"},
      {"2/3", "0.666667"},
      {"-2/3", "-0.666667"},
      {"0.000001*0.5", "0.000001"},
      {"0.000001*0.4", "0"},
      {"0.1234565", "0.123457"},
      {"0.12345649", "0.123456"},
      {"50%", "0.5"},
      {"-5%", "-0.05"},
      {"(1+1)%", "0.02"},
      {"(2+3)%", "0.05"},
      {"200 * 15%", "30"},
      {"100 + 10%", "100.1"},
      {"--1", "1"},
      {"+-+2", "-2"},
      {"1 2", "12"},
      {"2 + 3 4", "36"},
      {"1.5 5", "1.55"},
      {"1\u00A0000\u202F000 \u00F7 4", "250000"},
      {"7 \u00B7 6 \u2212 2", "40"},
      {"-0.001", "-0.001"},
      {"3 - 5", "-2"},
      {"0", "0"},
      {"1/7*7", "0.999999"},
      {"-7 / 2", "-3.5"},
      {"-1 / 3", "-0.333333"},
      {"-2 / -3", "0.666667"},
      {"170141183460469231731687303715884 + 0", "170141183460469231731687303715884"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_of(c.expression), c.exact) << c.expression;
}

TEST(Calc, AnswerRepeatsExpressionAndGivesNumber) {
  const auto r = calc(json{{"expression", "12 500 × 85,4594"}, {"other", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["expression"], "12 500 × 85,4594");
  EXPECT_EQ((*r)["exact"], "1068242.5");
  EXPECT_TRUE((*r)["value"].is_number_float());
  EXPECT_EQ((*r)["value"].get<double>(), 1068242.5);
  EXPECT_EQ(r->dump(), R"({"exact":"1068242.5","expression":"12 500 × 85,4594","value":1068242.5})");
  EXPECT_EQ(calc(json{{"expression", "2*3"}})->dump(), R"({"exact":"6","expression":"2*3","value":6.0})");
}

TEST(Calc, Errors) {
  struct Case {
    std::string expression;
    std::string error;
  };
  const Case cases[] = {
      {"", "Пустое выражение"},
      {"   ", "Пустое выражение"},
      {"1,5,3", "Непонятный символ «,» в выражении"},
      {".5", "Непонятный символ «.» в выражении"},
      {"5.", "Непонятный символ «.» в выражении"},
      {"1\t+ 2", "Непонятный символ «\t» в выражении"},
      {"2 ^ 3", "Непонятный символ «^» в выражении"},
      {"2 x 3", "Непонятный символ «x» в выражении"},
      {"5+", "Выражение обрывается"},
      {"(5", "Не закрыта скобка"},
      {")", "Ожидалось число, а не «)»"},
      {"5)", "Выражение не разобралось целиком, осталось: «)»"},
      {"5%%", "Выражение не разобралось целиком, осталось: «%»"},
      {"2 3 (4)", "Выражение не разобралось целиком, осталось: «( 4 )»"},
      {"1 (2,5 + 1)", "Выражение не разобралось целиком, осталось: «( 2.5 + 1 )»"},
      {"1/0", "Деление на ноль"},
      {"1/0.0000001", "Деление на ноль"},
      {"1/(2-2)", "Деление на ноль"},
      {"1000000000000000000000000000000000000000", "Не число: «1000000000000000000000000000000000000000»"},
      {"1000000000000000000000000000000000", "Слишком большое число: «1000000000000000000000000000000000»"},
      {"170141183460469231731687303715884 + 1", "Слишком большие числа для точного счёта"},
      {"10000000000000000 * 100000000000000000", "Слишком большие числа для точного счёта"},
      {"100000000000000000000000000000 / 0.5", "Слишком большие числа для точного счёта"},
      {"-170141183460469231731687303715884 - 1", "Слишком большие числа для точного счёта"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.expression), c.error) << c.expression;
}

TEST(Calc, ProductFailsWhenScaledOperandsOverflowEvenIfResultFits) {
  // 10^16 × 10^16 = 10^32 fits the range, but the scaled product 10^44 does not.
  EXPECT_EQ(error_of("10000000000000000 * 10000000000000000"), "Слишком большие числа для точного счёта");
  EXPECT_EQ(exact_of("1000000000000 * 1000000000000"), "1000000000000000000000000");
}

TEST(Calc, MissingOrWrongArgument) {
  const std::string message = "Нужно выражение expression, например «12500 * 85.4594»";
  EXPECT_EQ(calc(json::object()).error(), message);
  EXPECT_EQ(calc(json{{"expression", 5}}).error(), message);
  EXPECT_EQ(calc(json(nullptr)).error(), message);
  EXPECT_EQ(calc(json::array({"1+1"})).error(), message);
}

TEST(Calc, DepthLimitCountsSignsAndParentheses) {
  EXPECT_EQ(exact_of(nested(100, "(", "1", ")")), "1");
  EXPECT_EQ(error_of(nested(101, "(", "1", ")")), "Слишком глубокая вложенность скобок или знаков в выражении");
  EXPECT_EQ(exact_of(nested(100, "-", "1", "")), "1");
  EXPECT_EQ(error_of(nested(101, "-", "1", "")), "Слишком глубокая вложенность скобок или знаков в выражении");
  EXPECT_EQ(error_of(nested(50, "-(", "1", ")") + "+" + nested(51, "-(", "1", ")")),
            "Слишком глубокая вложенность скобок или знаков в выражении");
  // Far deeper input is refused without exhausting the stack.
  EXPECT_EQ(error_of(nested(100000, "(", "1", ")")), "Слишком глубокая вложенность скобок или знаков в выражении");
}

TEST(Calc, InvalidUtf8IsReportedNotCrashed) {
  const auto r = calc(json{{"expression", std::string("1 + \xFF")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Непонятный символ «\xFF» в выражении");
}

TEST(Calc, LongSumStaysExact) {
  std::string expression;
  for (int i = 0; i < 10000; ++i) expression += (i ? " + " : "") + std::string("0,1");
  EXPECT_EQ(exact_of(expression), "1000");
}
