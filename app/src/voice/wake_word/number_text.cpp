#include "voice/wake_word/number_text.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "velora_base/decimal.hpp"

namespace velora_lib::wake_word::number_text {

namespace {

// value = 0 or digits[0].digits[1..] x 10^exp, digits without leading or trailing zeros.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

Decimal decompose(const std::string& text) {
  Decimal d;
  std::string s = text;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.erase(0, 1);
  }
  int e = 0;
  if (auto pos = s.find_first_of("eE"); pos != std::string::npos) {
    e = std::atoi(s.c_str() + pos + 1);
    s.resize(pos);
  }
  auto point = s.find('.');
  std::string mantissa = s;
  int int_digits = static_cast<int>(s.size());
  if (point != std::string::npos) {
    int_digits = static_cast<int>(point);
    mantissa.erase(point, 1);
  }
  std::size_t lead = 0;
  while (lead < mantissa.size() && mantissa[lead] == '0') ++lead;
  if (lead == mantissa.size()) return Decimal{d.negative, "", 0};
  d.digits = mantissa.substr(lead);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.exp = int_digits - 1 - static_cast<int>(lead) + e;
  return d;
}

std::string render_plain(const Decimal& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  if (d.digits.empty()) return out + (point_zero ? "0.0" : "0");
  if (d.exp >= 0) {
    std::string int_part = d.digits.substr(0, std::min<std::size_t>(d.digits.size(), d.exp + 1));
    while (static_cast<int>(int_part.size()) < d.exp + 1) int_part.push_back('0');
    std::string frac = d.digits.size() > static_cast<std::size_t>(d.exp + 1) ? d.digits.substr(d.exp + 1) : "";
    out += int_part;
    if (!frac.empty()) out += "." + frac;
    else if (point_zero) out += ".0";
    return out;
  }
  return out + "0." + std::string(static_cast<std::size_t>(-d.exp - 1), '0') + d.digits;
}

// `exponent`: the magnitude is nonzero and below 0.0001 or at least 1e16, compared in the
// value's own type (0.0001f is not below 1e-4f, though its double is below 1e-4).
std::string render_debug(const std::string& text, bool exponent) {
  auto d = decompose(text);
  if (exponent) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exp);
  }
  return render_plain(d, true);
}

}  // namespace

std::string shortest(float value) { return fmt::format("{}", value); }

double json_number(float value) {
  if (!std::isfinite(value)) return value;
  return velora_base::parse_decimal(shortest(value)).value_or(value);
}

std::string plain(float value) {
  if (!std::isfinite(value)) return shortest(value);
  return render_plain(decompose(shortest(value)), false);
}

std::string debug(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  double m = std::fabs(value);
  return render_debug(fmt::format("{}", value), m != 0 && (m < 1e-4 || m >= 1e16));
}

std::string debug(float value) {
  if (!std::isfinite(value)) return shortest(value);
  float m = std::fabs(value);
  return render_debug(shortest(value), m != 0 && (m < 1e-4f || m >= 1e16f));
}

}  // namespace velora_lib::wake_word::number_text
