#include "velora_ru_office/calc.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common.hpp"
#include "text_util.hpp"

namespace velora_ru_office {

namespace {

using detail::fail;
using detail::magnitude;
using detail::u128_text;
using detail::UInt128;
constexpr CalcValue kScale = 1'000'000;

constexpr const char* kTooBig = "Слишком большие числа для точного счёта";
constexpr const char* kTooDeep = "Слишком глубокая вложенность скобок или знаков в выражении";

// A magnitude with a sign back into a value; fails when it leaves the signed range.
std::expected<CalcValue, std::string> signed_value(UInt128 mag, bool negative) {
  constexpr UInt128 kMaxPositive = (UInt128(1) << 127) - 1;
  if (negative) {
    if (mag > kMaxPositive + 1) return fail(kTooBig);
    if (mag == kMaxPositive + 1) return -CalcValue(kMaxPositive) - 1;
    return -CalcValue(mag);
  }
  if (mag > kMaxPositive) return fail(kTooBig);
  return CalcValue(mag);
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_operator(char32_t c) {
  return c == U'+' || c == U'-' || c == U'*' || c == U'/' || c == U'(' || c == U')' || c == U'%';
}

char32_t premap(char32_t c) {
  switch (c) {
    case 0x00A0:
    case 0x2009:
    case 0x202F:
      return U' ';
    case 0x00D7:
    case 0x00B7:
      return U'*';
    case 0x00F7:
      return U'/';
    default:
      // Every sign typed for a minus (the minus sign, an en or figure dash, a fullwidth one...).
      return text::is_minus_sign(c) ? U'-' : c;
  }
}

std::expected<CalcValue, std::string> literal(std::string_view token) {
  const size_t point = token.find('.');
  const std::string_view int_part = token.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? std::string_view{} : token.substr(point + 1);
  CalcValue whole = 0;
  for (char c : int_part) {
    if (__builtin_mul_overflow(whole, CalcValue(10), &whole) ||
        __builtin_add_overflow(whole, CalcValue(c - '0'), &whole))
      return fail(fmt::format("Не число: «{}»", token));
  }
  CalcValue millionths = 0;
  for (size_t i = 0; i < 6; ++i) millionths = millionths * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (frac.size() > 6 && frac[6] >= '5') millionths += 1;
  CalcValue value = 0;
  if (__builtin_mul_overflow(whole, kScale, &value) ||
      __builtin_add_overflow(value, millionths, &value))
    return fail(fmt::format("Слишком большое число: «{}»", token));
  return value;
}

std::expected<CalcValue, std::string> add(CalcValue a, CalcValue b) {
  CalcValue r;
  if (__builtin_add_overflow(a, b, &r)) return fail(kTooBig);
  return r;
}

std::expected<CalcValue, std::string> sub(CalcValue a, CalcValue b) {
  CalcValue r;
  if (__builtin_sub_overflow(a, b, &r)) return fail(kTooBig);
  return r;
}

std::expected<CalcValue, std::string> mul(CalcValue a, CalcValue b) {
  CalcValue product;
  if (__builtin_mul_overflow(a, b, &product)) return fail(kTooBig);
  const UInt128 m = magnitude(product);
  UInt128 q = m / UInt128(kScale);
  if (m % UInt128(kScale) >= UInt128(kScale / 2)) q += 1;
  return signed_value(q, product < 0);
}

std::expected<CalcValue, std::string> divide(CalcValue a, CalcValue b) {
  CalcValue scaled;
  if (__builtin_mul_overflow(a, kScale, &scaled)) return fail(kTooBig);
  if (b == 0) return fail("Деление на ноль");
  const UInt128 n = magnitude(scaled);
  const UInt128 d = magnitude(b);
  UInt128 q = n / d;
  const UInt128 r = n % d;
  if (r >= d - r) q += 1;  // twice the remainder is at least the divisor
  return signed_value(q, (a < 0) != (b < 0));
}

std::expected<CalcValue, std::string> negate(CalcValue v) {
  return signed_value(magnitude(v), v > 0);
}

CalcValue percent_of(CalcValue v) {
  const UInt128 m = magnitude(v);
  UInt128 q = m / 100;
  if (m % 100 >= 50) q += 1;
  return v < 0 ? -CalcValue(q) : CalcValue(q);
}

}  // namespace

bool CalcParser::next_is(char op) const {
  if (pos_ >= tokens_.size()) return false;
  const std::string_view t = tokens_[pos_];
  return t.size() == 1 && t[0] == op;
}

std::string CalcParser::rest() const {
  std::string out;
  for (size_t i = pos_; i < tokens_.size(); ++i) {
    if (i > pos_) out.push_back(' ');
    out.append(tokens_[i]);
  }
  return out;
}

std::expected<CalcValue, std::string> CalcParser::expression() {
  auto left = term();
  if (!left) return left;
  CalcValue value = *left;
  while (next_is('+') || next_is('-')) {
    const bool plus = next_is('+');
    ++pos_;
    auto right = term();
    if (!right) return right;
    auto r = plus ? add(value, *right) : sub(value, *right);
    if (!r) return r;
    value = *r;
  }
  return value;
}

std::expected<CalcValue, std::string> CalcParser::term() {
  auto left = unary();
  if (!left) return left;
  CalcValue value = *left;
  while (next_is('*') || next_is('/')) {
    const bool times = next_is('*');
    ++pos_;
    auto right = unary();
    if (!right) return right;
    auto r = times ? mul(value, *right) : divide(value, *right);
    if (!r) return r;
    value = *r;
  }
  return value;
}

std::expected<CalcValue, std::string> CalcParser::unary() {
  if (pos_ >= tokens_.size()) return fail("Выражение обрывается");
  const std::string_view t = tokens_[pos_];
  if (next_is('+') || next_is('-')) {
    const bool minus = next_is('-');
    ++pos_;
    if (depth_ >= 100) return fail(kTooDeep);
    ++depth_;
    auto v = unary();
    --depth_;
    if (!v) return v;
    return minus ? negate(*v) : v;
  }
  if (next_is('(')) {
    ++pos_;
    if (depth_ >= 100) return fail(kTooDeep);
    ++depth_;
    auto v = expression();
    --depth_;
    if (!v) return v;
    if (!next_is(')')) return fail("Не закрыта скобка");
    ++pos_;
    return percent(*v);
  }
  if (t.empty() || t[0] < '0' || t[0] > '9') return fail(fmt::format("Ожидалось число, а не «{}»", t));
  auto v = literal(t);
  ++pos_;
  if (!v) return v;
  return percent(*v);
}

std::expected<CalcValue, std::string> CalcParser::percent(CalcValue value) {
  if (next_is('%')) {
    ++pos_;
    return percent_of(value);
  }
  return value;
}

std::expected<CalcTokens, std::string> calc_tokens(std::string_view expression) {
  // Characters are decoded and mapped as the scan reaches them: a long expression is read in
  // one pass without a decoded copy of it.
  const std::string_view s(expression);
  struct Mapped {
    char32_t cp;
    text::Char raw;
  };
  const auto at = [&](size_t pos) {
    const text::Char raw = text::char_at(s, pos);
    return Mapped{premap(raw.cp), raw};
  };
  const auto digit_at = [&](size_t pos) { return pos < s.size() && is_digit(at(pos).cp); };

  CalcTokens tokens;
  std::string number;
  size_t i = 0;
  while (i < s.size()) {
    const Mapped m = at(i);
    const char32_t c = m.cp;
    if (c == U' ') {
      i += m.raw.bytes.size();
      continue;
    }
    if (is_digit(c)) {
      number.clear();
      bool point = false;
      while (i < s.size()) {
        const Mapped d = at(i);
        const size_t next = i + d.raw.bytes.size();
        if (is_digit(d.cp)) {
          number.push_back(char(d.cp));
        } else if ((d.cp == U',' || d.cp == U'.') && !point && digit_at(next)) {
          number.push_back('.');
          point = true;
        } else if (d.cp == U' ' && digit_at(next)) {
          // a digit-group space: the number goes on
        } else {
          break;
        }
        i = next;
      }
      tokens.push(number);
      continue;
    }
    if (is_operator(c)) {
      const char op = char(c);
      tokens.push(std::string_view(&op, 1));
      i += m.raw.bytes.size();
      continue;
    }
    // The original bytes for a character we could not decode; the mapped one otherwise.
    const std::string shown = c == U'\uFFFD' ? std::string(m.raw.bytes) : text::encode(c);
    return fail(fmt::format("Непонятный символ «{}» в выражении", shown));
  }
  if (tokens.empty()) return fail("Пустое выражение");
  return tokens;
}

std::string calc_text(CalcValue value) {
  const UInt128 m = magnitude(value);
  std::string out = value < 0 ? "-" : "";
  out += u128_text(m / UInt128(kScale));
  std::string frac = fmt::format("{:06}", unsigned(m % UInt128(kScale)));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

std::expected<nlohmann::json, std::string> calc(const nlohmann::json& args) {
  const auto it = args.is_object() ? args.find("expression") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return fail("Нужно выражение expression, например «12500 * 85.4594»");
  const std::string& expression = it->get_ref<const std::string&>();

  auto tokens = calc_tokens(expression);
  if (!tokens) return std::unexpected(tokens.error());
  CalcParser parser(std::move(*tokens));
  auto value = parser.expression();
  if (!value) return std::unexpected(value.error());
  if (!parser.at_end())
    return fail(fmt::format("Выражение не разобралось целиком, осталось: «{}»", parser.rest()));

  const std::string exact = calc_text(*value);
  nlohmann::json out = nlohmann::json::object();
  out["expression"] = expression;
  out["exact"] = exact;
  double d = 0;
  const auto res = std::from_chars(exact.data(), exact.data() + exact.size(), d);
  if (res.ec == std::errc() && std::isfinite(d)) out["value"] = d;
  else out["value"] = exact;
  return out;
}

}  // namespace velora_ru_office
