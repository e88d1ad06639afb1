#include "velora_ru_office/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "text_util.hpp"
#include "velora_ru_office/money.hpp"

namespace velora_ru_office {

namespace {

constexpr std::array<const char*, 20> kOnes{
    "ноль",       "один",        "два",          "три",          "четыре",
    "пять",       "шесть",       "семь",         "восемь",       "девять",
    "десять",     "одиннадцать", "двенадцать",   "тринадцать",   "четырнадцать",
    "пятнадцать", "шестнадцать", "семнадцать",   "восемнадцать", "девятнадцать"};
constexpr std::array<const char*, 10> kTens{"",         "",          "двадцать",   "тридцать",
                                            "сорок",    "пятьдесят", "шестьдесят", "семьдесят",
                                            "восемьдесят", "девяносто"};
constexpr std::array<const char*, 10> kHundreds{"",        "сто",      "двести",   "триста",
                                                "четыреста", "пятьсот", "шестьсот", "семьсот",
                                                "восемьсот", "девятьсот"};

struct Forms {
  const char* one;
  const char* few;
  const char* many;
  const char* pick(std::uint64_t n) const { return plural_word(n, one, few, many); }
};

// Scale words of the thousands, millions, billions and trillions groups.
constexpr std::array<Forms, 4> kScales{{
    {"тысяча", "тысячи", "тысяч"},
    {"миллион", "миллиона", "миллионов"},
    {"миллиард", "миллиарда", "миллиардов"},
    {"триллион", "триллиона", "триллионов"},
}};

struct Currency {
  std::array<const char*, 3> codes;
  Forms unit;
  Forms hundredth;
  bool hundredth_feminine;
};

constexpr std::array<Currency, 6> kCurrencies{{
    {{"RUB", "RUR", "₽"}, {"рубль", "рубля", "рублей"}, {"копейка", "копейки", "копеек"}, true},
    {{"USD", "$", nullptr}, {"доллар", "доллара", "долларов"}, {"цент", "цента", "центов"}, false},
    {{"EUR", "€", nullptr}, {"евро", "евро", "евро"}, {"цент", "цента", "центов"}, false},
    {{"CNY", nullptr, nullptr}, {"юань", "юаня", "юаней"}, {"фэнь", "фэня", "фэней"}, false},
    {{"KZT", nullptr, nullptr}, {"тенге", "тенге", "тенге"}, {"тиын", "тиына", "тиынов"}, false},
    {{"BYN", nullptr, nullptr},
     {"белорусский рубль", "белорусских рубля", "белорусских рублей"},
     {"копейка", "копейки", "копеек"},
     true},
}};

const Currency* find_currency(const std::string& code) {
  for (const auto& c : kCurrencies)
    for (const char* accepted : c.codes)
      if (accepted && code == accepted) return &c;
  return nullptr;
}

}  // namespace

bool is_currency_code(std::string_view text) {
  const std::string code = text::to_upper(text);
  const Currency* currency = find_currency(code);
  // The letter codes only: a sign alone ("$", "₽") is a sign, not a code.
  return currency && !code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

namespace {

void group_words(unsigned group, bool feminine, std::vector<const char*>& words) {
  if (group >= 100) words.push_back(kHundreds[group / 100]);
  const unsigned rest = group % 100;
  unsigned last = 0;
  if (rest >= 20) {
    words.push_back(kTens[rest / 10]);
    last = rest % 10;
  } else {
    last = rest;
  }
  if (last == 0) return;
  if (feminine && last == 1) words.push_back("одна");
  else if (feminine && last == 2) words.push_back("две");
  else words.push_back(kOnes[last]);
}

}  // namespace

PluralForm plural_form(std::uint64_t n) {
  const auto r100 = n % 100;
  if (r100 >= 11 && r100 <= 14) return PluralForm::many;
  const auto r10 = n % 10;
  if (r10 == 1) return PluralForm::one;
  if (r10 >= 2 && r10 <= 4) return PluralForm::few;
  return PluralForm::many;
}

const char* plural_word(std::uint64_t n, const char* one, const char* few, const char* many) {
  switch (plural_form(n)) {
    case PluralForm::one: return one;
    case PluralForm::few: return few;
    case PluralForm::many: break;
  }
  return many;
}

std::string number_in_words(std::uint64_t n, bool feminine) {
  if (n == 0) return "ноль";
  if (n >= 1'000'000'000'000'000ULL) return fmt::format("{}", n);
  std::array<unsigned, 5> groups{};
  std::uint64_t rest = n;
  for (auto& g : groups) {
    g = unsigned(rest % 1000);
    rest /= 1000;
  }
  std::vector<const char*> words;
  for (int i = 4; i >= 0; --i) {
    const unsigned g = groups[size_t(i)];
    if (g == 0) continue;
    const bool fem = i == 1 || (i == 0 && feminine);
    group_words(g, fem, words);
    if (i > 0) words.push_back(kScales[size_t(i - 1)].pick(g));
  }
  std::string out;
  for (const char* w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::expected<nlohmann::json, std::string> amount_in_words(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("amount"))
    return std::unexpected(std::string("Нужна сумма amount"));
  const auto amount = parse_kopecks(args.at("amount"));
  if (!amount) return std::unexpected(amount.error());
  if (*amount < 0)
    return std::unexpected(std::string("Сумма прописью пишется для неотрицательных чисел"));

  std::string code = "RUB";
  if (const auto it = args.find("currency"); it != args.end() && it->is_string())
    code = text::to_upper(it->get_ref<const std::string&>());
  const Currency* currency = find_currency(code);
  if (!currency)
    return std::unexpected(
        fmt::format("Валюта {} не поддерживается: RUB, USD, EUR, CNY, KZT, BYN", code));

  bool fraction_in_words = false;
  if (const auto it = args.find("fraction_in_words"); it != args.end() && it->is_boolean())
    fraction_in_words = it->get<bool>();

  const auto units = static_cast<std::uint64_t>(*amount / 100);
  const auto hundredths = static_cast<std::uint64_t>(*amount % 100);
  std::string words = number_in_words(units, false) + " " + currency->unit.pick(units);
  if (fraction_in_words) {
    words += " " + number_in_words(hundredths, currency->hundredth_feminine) + " " +
             currency->hundredth.pick(hundredths);
  } else {
    words += fmt::format(" {:02} {}", hundredths, currency->hundredth.pick(hundredths));
  }

  nlohmann::json out = nlohmann::json::object();
  out["amount"] = money_text(*amount);
  out["currency"] = code;
  out["words"] = text::upper_first(words);
  out["words_lowercase"] = words;
  return out;
}

}  // namespace velora_ru_office
