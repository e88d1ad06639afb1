#include "velora_ru_office/money.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common.hpp"
#include "number_text.hpp"
#include "text_util.hpp"

namespace velora_ru_office {

namespace {

using detail::magnitude;
using detail::u128_text;
using detail::UInt128;

bool is_sep(char c) { return c == ',' || c == '.'; }

bool is_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0x400 && c <= 0x4FF); }

// A word of the text that counts the amount in thousands or more, as written, with the dot after
// it: "тыс.", "млн", "тысяч", "миллиона"..., the thousands of roubles people abbreviate ("т.р.",
// "т. р.", "т.руб.", "тр") and a "к" or "k" right after the number ("5к", "5 k", "2кк"). Nothing
// when there is none. Dropping it would read "5 тыс. руб." or "5 т.р." as five roubles.
std::optional<std::string> scale_word(std::string_view text, const std::vector<text::Char>& chars) {
  const auto scales = [](std::string_view w) {
    return w == "тыс" || w == "млн" || w == "млрд" || w == "трлн" || w == "тр" || w.starts_with("тысяч") ||
           w.starts_with("миллион") || w.starts_with("миллиард") || w.starts_with("триллион");
  };
  const auto offset = [&](std::size_t i) { return static_cast<std::size_t>(chars[i].bytes.data() - text.data()); };
  const auto word_end = [&](std::size_t i) {
    while (i < chars.size() && is_letter(chars[i].cp)) ++i;
    return i;
  };
  const auto lower_word = [&](std::size_t from, std::size_t to) {
    return text::to_lower(text.substr(offset(from), offset(to - 1) + chars[to - 1].bytes.size() - offset(from)));
  };
  // The abbreviation from character `from` up to character `to` (exclusive), with a dot after it.
  const auto written = [&](std::size_t from, std::size_t to) {
    if (to < chars.size() && chars[to].cp == U'.') ++to;
    const std::size_t end = to < chars.size() ? offset(to) : text.size();
    return std::string(text.substr(offset(from), end - offset(from)));
  };
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_letter(chars[i].cp)) {
      ++i;
      continue;
    }
    const std::size_t end = word_end(i);
    const std::string word = lower_word(i, end);
    if (scales(word)) return written(i, end);
    if (word == "т") {
      // "т" then "р", "руб" or "₽", a dot and spaces between them or not.
      std::size_t j = end;
      if (j < chars.size() && chars[j].cp == U'.') ++j;
      while (j < chars.size() && text::is_space(chars[j].cp)) ++j;
      if (j < chars.size() && chars[j].cp == U'₽') return written(i, j + 1);
      if (j < chars.size() && is_letter(chars[j].cp)) {
        const std::size_t unit_end = word_end(j);
        const std::string unit = lower_word(j, unit_end);
        if (unit == "р" || unit.starts_with("руб")) return written(i, unit_end);
      }
    }
    if (word == "к" || word == "k" || word == "кк" || word == "kk") {
      std::size_t before = i;
      while (before > 0 && text::is_space(chars[before - 1].cp)) --before;
      if (before > 0 && chars[before - 1].cp >= U'0' && chars[before - 1].cp <= U'9') return written(i, end);
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

bool is_minus_sign(char32_t cp) { return text::is_minus_sign(cp); }

std::optional<std::string> scalar_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::expected<std::int64_t, std::string> parse_kopecks(const nlohmann::json& value) {
  if (value.is_string()) return parse_money_text(value.get_ref<const std::string&>());
  if (value.is_number()) {
    // The writer prints very small and very large floats with an exponent ("1e-05"); the money
    // reader keeps only digits, so the exponent is spelled out first or 0.00001 would read as 105.
    return parse_money_text(detail::plain_number_text(value.dump()));
  }
  return std::unexpected(std::string("Сумма должна быть числом или строкой"));
}

std::expected<std::int64_t, std::string> parse_money_text(std::string_view text) {
  const std::vector<text::Char> chars = text::decode(text);
  if (auto word = scale_word(text, chars))
    return std::unexpected(fmt::format("В сумме «{}» стоит «{}»: тысячи и миллионы здесь не пересчитываются — напишите "
                                       "сумму полностью цифрами, например 5000 вместо 5 тыс.",
                                       text, *word));
  // A minus written after the amount ("1 234,56-", as accounting programs print negatives) is the
  // amount's sign; one after something else that follows the digits ("5.-", "5 руб.-") says nothing
  // clear, and dropping it could turn a negative amount into a positive one.
  bool trailing_minus = false;
  {
    std::size_t last_digit = chars.size();
    for (std::size_t i = chars.size(); i-- > 0;)
      if (chars[i].cp >= U'0' && chars[i].cp <= U'9') {
        last_digit = i;
        break;
      }
    bool only_space = true;
    for (std::size_t i = last_digit + 1; last_digit < chars.size() && i < chars.size(); ++i) {
      if (text::is_minus_sign(chars[i].cp)) {
        if (!only_space)
          return std::unexpected(fmt::format("Знак «{}» после суммы в «{}» непонятен: минус пишется перед числом, «-5»",
                                             chars[i].bytes, text));
        trailing_minus = true;
        break;
      }
      if (!text::is_space(chars[i].cp)) only_space = false;
    }
  }
  std::string kept;
  bool digit_seen = false;
  for (const auto& ch : chars) {
    const char32_t c = ch.cp;
    if ((c >= U'0' && c <= U'9') || c == U',' || c == U'.') {
      kept.push_back(char(c));
      digit_seen = digit_seen || (c >= U'0' && c <= U'9');
    } else if (text::is_minus_sign(c)) {
      kept.push_back('-');  // every sign typed for a minus, not only the hyphen-minus
    } else if (text::is_other_dash(c) && !digit_seen) {
      // An em dash or the like in front of the amount: a minus or a dash? Dropping it would give a
      // positive amount for what may be a negative one.
      return std::unexpected(fmt::format("Знак «{}» перед суммой в «{}» непонятен: минус пишется «-» или «−»",
                                         ch.bytes, text));
    }
  }
  // An accountant's negative: the whole amount in brackets, "(1 234,50)".
  const std::string_view whole = text::trim(text);
  const bool bracketed = whole.size() >= 2 && whole.front() == '(' && whole.back() == ')';
  const auto too_big = [&] {
    return std::unexpected(fmt::format("Слишком большая сумма: «{}»", text));
  };
  if (kept.empty()) return std::unexpected(fmt::format("Не удалось прочитать сумму из «{}»", text));

  const bool negative = kept.front() == '-' || bracketed || trailing_minus;
  std::string_view rest(kept);
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  // A separator with no digit after it ends an abbreviation ("руб.", "тыс."), not a fraction:
  // "1 234,50 руб." is 1234 units 50 kopecks.
  while (!rest.empty() && is_sep(rest.back())) rest.remove_suffix(1);

  std::string_view int_part = rest;
  std::string_view frac_part;
  const size_t sep = rest.find_last_of(",.");
  if (sep != std::string_view::npos) {
    const std::string_view before = rest.substr(0, sep);
    const std::string_view after = rest.substr(sep + 1);
    bool all_digits = after.size() >= 3;
    for (char c : after)
      if (c < '0' || c > '9') all_digits = false;
    const bool grouping = all_digits && before.find_first_of(",.") != std::string_view::npos;
    if (!grouping) {
      int_part = before;
      frac_part = after;
    }
  }

  std::int64_t units = 0;
  for (char c : int_part) {
    if (c < '0' || c > '9') continue;
    if (__builtin_mul_overflow(units, std::int64_t{10}, &units) ||
        __builtin_add_overflow(units, std::int64_t(c - '0'), &units))
      return too_big();
  }
  std::int64_t kop = 0;
  int taken = 0;
  for (char c : frac_part) {
    if (c < '0' || c > '9') continue;
    if (taken == 0) kop += 10 * (c - '0');
    else if (taken == 1) kop += c - '0';
    else if (taken == 2) {
      if (c >= '5') kop += 1;
      break;
    }
    ++taken;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(units, std::int64_t{100}, &total) ||
      __builtin_add_overflow(total, kop, &total))
    return too_big();
  return negative ? -total : total;
}

Int128 div_round_half_up(Int128 numerator, Int128 divisor) {
  const UInt128 n = magnitude(numerator);
  const UInt128 d = magnitude(divisor);
  UInt128 q = n / d;
  const UInt128 r = n % d;
  if (r >= d - r) q += 1;  // twice the remainder at least the divisor, without overflow
  const bool negative = (numerator < 0) != (divisor < 0);
  return negative ? -Int128(q) : Int128(q);
}

std::string money_text(Int128 kopecks) {
  const UInt128 m = magnitude(kopecks);
  return fmt::format("{}{}.{:02}", kopecks < 0 ? "-" : "", u128_text(m / 100), unsigned(m % 100));
}

nlohmann::json money(Int128 kopecks) {
  const std::string text = money_text(kopecks);
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec != std::errc() || !std::isfinite(d)) return text;
  return d;
}

namespace {

constexpr const char* kRateMessage = "Нужна ставка rate в процентах, например 22, 20, 10, 7, 5 или 0";

// The rate and the decimal text it was given in: the basis points are counted from the text, since
// a rate's last half (78.475) is lost in the double nearest it (78.47499...).
struct Rate {
  double value;
  std::string text;
};

std::optional<Rate> read_rate(const nlohmann::json& args) {
  const auto it = args.find("rate");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_float()) return Rate{it->get<double>(), fmt::format("{}", it->get<double>())};
  if (it->is_number()) return Rate{it->get<double>(), it->dump()};
  if (!it->is_string()) return std::nullopt;
  std::string s(text::trim(it->get_ref<const std::string&>()));
  while (!s.empty() && s.back() == '%') s.pop_back();
  for (auto& c : s)
    if (c == ',') c = '.';
  const auto value = detail::parse_decimal_double(s);
  if (!value) return std::nullopt;
  return Rate{*value, std::move(s)};
}

}  // namespace

std::expected<nlohmann::json, std::string> vat_calc(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("amount"))
    return std::unexpected(std::string("Нужна сумма amount"));
  const auto amount = parse_kopecks(args.at("amount"));
  if (!amount) return std::unexpected(amount.error());

  const auto rate_read = read_rate(args);
  if (!rate_read) return std::unexpected(std::string(kRateMessage));
  double rate = rate_read->value;
  if (std::isnan(rate) || rate < 0 || rate > 100)
    return std::unexpected(std::string("Ставка НДС — от 0 до 100 процентов"));
  if (rate == 0) rate = 0;  // "-0" is zero

  bool included = true;
  if (const auto it = args.find("mode"); it != args.end() && it->is_string()) {
    const auto& mode = it->get_ref<const std::string&>();
    if (mode == "included" || mode == "incl" || mode == "в том числе") included = true;
    else if (mode == "on_top" || mode == "top" || mode == "сверху") included = false;
    else
      return std::unexpected(fmt::format(
          "Режим «{}» неизвестен: included (в том числе) или on_top (сверху)", mode));
  }

  const auto hundredths = detail::hundredths_rounded(rate_read->text);
  const Int128 bp = static_cast<Int128>(hundredths ? *hundredths : std::llround(rate * 100));
  const Int128 a = *amount;
  Int128 vat = 0, net = 0, gross = 0;
  const std::string amount_text = money(a).dump();
  const std::string rate_text = detail::shortest_double_text(rate);
  std::string formula;
  if (included) {
    vat = div_round_half_up(a * bp, 10000 + bp);
    net = a - vat;
    gross = a;
    formula = fmt::format("НДС = {} × {} / (100 + {})", amount_text, rate_text, rate_text);
  } else {
    vat = div_round_half_up(a * bp, 10000);
    net = a;
    gross = a + vat;
    formula = fmt::format("НДС = {} × {} / 100", amount_text, rate_text);
  }
  nlohmann::json out = nlohmann::json::object();
  out["rate"] = rate;
  out["mode"] = included ? "included" : "on_top";
  out["net"] = money(net);
  out["vat"] = money(vat);
  out["gross"] = money(gross);
  out["formula"] = formula;
  return out;
}

}  // namespace velora_ru_office
