#include "number_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace velora_ru_office::detail {

std::string plain_number_text(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::string(text);
  std::string_view mant = text.substr(0, e);
  std::string_view exp_text = text.substr(e + 1);
  std::string sign;
  if (!mant.empty() && (mant.front() == '-' || mant.front() == '+')) {
    if (mant.front() == '-') sign = "-";
    mant.remove_prefix(1);
  }
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  long exponent = 0;
  const auto res = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (res.ec != std::errc() || res.ptr != exp_text.data() + exp_text.size() || exponent > 4000 ||
      exponent < -4000)
    return std::string(text);

  std::string digits;
  long point = -1;
  for (char c : mant) {
    if (c == '.') point = long(digits.size());
    else if (c >= '0' && c <= '9') digits.push_back(c);
    else return std::string(text);
  }
  if (digits.empty()) return std::string(text);
  if (point < 0) point = long(digits.size());
  point += exponent;  // position of the decimal point inside digits

  std::string int_part;
  std::string frac_part;
  if (point <= 0) {
    int_part = "0";
    frac_part = std::string(size_t(-point), '0') + digits;
  } else if (point >= long(digits.size())) {
    int_part = digits + std::string(size_t(point - long(digits.size())), '0');
  } else {
    int_part = digits.substr(0, size_t(point));
    frac_part = digits.substr(size_t(point));
  }
  while (int_part.size() > 1 && int_part.front() == '0') int_part.erase(int_part.begin());
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  std::string out = sign + int_part;
  if (!frac_part.empty()) out += "." + frac_part;
  return out;
}

std::string shortest_double_text(double value) {
  return plain_number_text(fmt::format("{}", value));
}

std::optional<double> parse_decimal_double(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses to round to infinity or zero; the usual reading does.
    const bool negative = s.front() == '-';
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<long long> hundredths_rounded(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  long point = -1;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.' && point < 0) point = long(digits.size());
    else if (s[i] >= '0' && s[i] <= '9') digits.push_back(s[i]);
    else return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = long(digits.size());
  if (i < s.size()) {
    std::string_view exp_text = s.substr(i + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    long exponent = 0;
    const auto res = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_text.empty() || res.ec != std::errc() || res.ptr != exp_text.data() + exp_text.size()) return std::nullopt;
    if (exponent > 4000 || exponent < -4000) {
      if (exponent > 0 && digits.find_first_not_of('0') != std::string::npos) return std::nullopt;
      return 0;  // zero, or a number too small to reach a hundredth
    }
    point += exponent;
  }
  point += 2;  // times 100
  // Leading zeros move nothing.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  point -= long(first);
  if (point > 15) return std::nullopt;
  long long whole = 0;
  for (long k = 0; k < point; ++k) whole = whole * 10 + (k < long(digits.size()) ? digits[std::size_t(k)] - '0' : 0);
  const long next = point < 0 ? -1 : point;  // the first digit after the point, when it is written
  if (next >= 0 && next < long(digits.size()) && digits[std::size_t(next)] >= '5') ++whole;
  return negative ? -whole : whole;
}

}  // namespace velora_ru_office::detail
