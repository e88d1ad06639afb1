#include "velora_ru_office/ids.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "text_util.hpp"
#include "velora_ru_office/money.hpp"

namespace velora_ru_office {

namespace {

struct Verdict {
  bool valid;
  std::string details;
};

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int digit(std::string_view s, size_t i) { return s[i] - '0'; }

template <size_t N>
int weighted_check(std::string_view s, const std::array<int, N>& weights) {
  int sum = 0;
  for (size_t i = 0; i < N; ++i) sum += weights[i] * digit(s, i);
  return sum % 11 % 10;
}

std::string detect_kind(std::string_view n) {
  const bool digits = all_digits(n);
  switch (n.size()) {
    case 9:
      return digits && n.substr(0, 2) == "04" ? "bik" : "kpp";
    case 10:
    case 12:
      return digits ? "inn" : "unknown";
    case 11:
      return digits ? "snils" : "unknown";
    case 13:
      return digits ? "ogrn" : "unknown";
    case 15:
      return digits ? "ogrnip" : "unknown";
    case 20:
      return digits ? "account" : "unknown";
    default:
      return "unknown";
  }
}

Verdict check_inn(std::string_view n) {
  if (!all_digits(n)) return {false, "ИНН состоит только из цифр"};
  if (n.size() == 10) {
    const int c = weighted_check(n, std::array{2, 4, 10, 3, 5, 9, 4, 6, 8});
    if (c == digit(n, 9)) return {true, "ИНН юридического лица, контрольная цифра сходится"};
    return {false, fmt::format("ИНН юридического лица: контрольная цифра должна быть {}, а стоит {}",
                               c, digit(n, 9))};
  }
  if (n.size() == 12) {
    const int c11 = weighted_check(n, std::array{7, 2, 4, 10, 3, 5, 9, 4, 6, 8});
    const int c12 = weighted_check(n, std::array{3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8});
    if (c11 == digit(n, 10) && c12 == digit(n, 11))
      return {true, "ИНН физического лица или ИП, обе контрольные цифры сходятся"};
    return {false, fmt::format("ИНН физического лица: контрольные цифры должны быть {}{}, а стоят {}{}",
                               c11, c12, digit(n, 10), digit(n, 11))};
  }
  return {false,
          fmt::format("ИНН — 10 цифр у организации или 12 у физического лица и ИП, здесь {}", n.size())};
}

Verdict check_kpp(std::string_view n) {
  const auto chars = text::decode(n);
  if (chars.size() != 9) return {false, fmt::format("КПП — 9 знаков, здесь {}", chars.size())};
  bool ok = true;
  for (size_t i = 0; i < 9; ++i) {
    const char32_t c = chars[i].cp;
    const bool is_digit = c >= U'0' && c <= U'9';
    const bool is_latin_capital = c >= U'A' && c <= U'Z';
    if (i == 4 || i == 5) ok = ok && (is_digit || is_latin_capital);
    else ok = ok && is_digit;
  }
  if (ok) return {true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"};
  return {false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"};
}

Verdict check_ogrn(std::string_view n, bool sole_trader) {
  const char* name = sole_trader ? "ОГРНИП" : "ОГРН";
  const size_t length = sole_trader ? 15 : 13;
  if (!all_digits(n)) return {false, fmt::format("{} состоит только из цифр", name)};
  if (n.size() != length) return {false, fmt::format("{} — {} цифр, здесь {}", name, length, n.size())};
  unsigned long long body = 0;
  for (size_t i = 0; i + 1 < length; ++i) body = body * 10 + unsigned(digit(n, i));
  const int expected = int(body % (sole_trader ? 13 : 11) % 10);
  const int found = digit(n, length - 1);
  if (expected == found) return {true, fmt::format("{}: контрольная цифра сходится", name)};
  return {false, fmt::format("{}: контрольная цифра должна быть {}, а стоит {}", name, expected, found)};
}

Verdict check_snils(std::string_view n) {
  if (!all_digits(n)) return {false, "СНИЛС состоит только из цифр"};
  if (n.size() != 11) return {false, fmt::format("СНИЛС — 11 цифр, здесь {}", n.size())};
  long number = 0;
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) {
    number = number * 10 + digit(n, i);
    sum += int(9 - i) * digit(n, i);
  }
  if (number <= 1001998)
    return {true, "СНИЛС с номером до 001-001-998 контрольным числом не проверяется"};
  int check = 0;
  if (sum < 100) check = sum;
  else if (sum == 100 || sum == 101) check = 0;
  else check = sum % 101 == 100 ? 0 : sum % 101;
  const int found = digit(n, 9) * 10 + digit(n, 10);
  if (check == found) return {true, "СНИЛС: контрольное число сходится"};
  return {false, fmt::format("СНИЛС: контрольное число должно быть {:02}, а стоит {:02}", check, found)};
}

Verdict check_bik(std::string_view n) {
  if (!all_digits(n)) return {false, "БИК состоит только из цифр"};
  if (n.size() != 9) return {false, fmt::format("БИК — 9 цифр, здесь {}", n.size())};
  if (n.substr(0, 2) == "04") return {true, "БИК российского банка по форме верен (начинается с 04)"};
  return {false, "БИК российского банка начинается с 04"};
}

Verdict check_account(std::string_view n, std::optional<std::string_view> bik) {
  if (!all_digits(n)) return {false, "Номер счёта состоит только из цифр"};
  if (n.size() != 20) return {false, fmt::format("Номер счёта — 20 цифр, здесь {}", n.size())};
  const std::string_view b = bik ? text::trim(*bik) : std::string_view{};
  if (b.size() != 9 || !all_digits(b))
    return {false, "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)"};
  const bool correspondent = n.substr(0, 3) == "301";
  std::string key = correspondent ? std::string("0") + std::string(b.substr(4, 2)) : std::string(b.substr(6, 3));
  key += n;
  static constexpr std::array<int, 3> kWeights{7, 1, 3};
  int sum = 0;
  for (size_t i = 0; i < key.size(); ++i) sum += kWeights[i % 3] * digit(key, i);
  const char* what = correspondent ? "корреспондентский" : "расчётный";
  if (sum % 10 == 0) return {true, fmt::format("Счёт ({}) соответствует БИК: ключ сходится", what)};
  return {false, fmt::format(
                     "Счёт ({}) не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК",
                     what)};
}

}  // namespace

nlohmann::json validate_one(std::string_view value, std::optional<std::string_view> kind,
                            std::optional<std::string_view> bik) {
  std::string normalized;
  for (const auto& ch : text::decode(value))
    if (!text::is_space(ch.cp) && ch.cp != U'-') normalized += ch.bytes;

  const bool detect = !kind || text::trim(*kind).empty() || *kind == "auto";
  const std::string applied = detect ? detect_kind(normalized) : text::to_lower(*kind);

  Verdict v;
  if (applied == "inn") v = check_inn(normalized);
  else if (applied == "kpp") v = check_kpp(normalized);
  else if (applied == "ogrn") v = check_ogrn(normalized, false);
  else if (applied == "ogrnip") v = check_ogrn(normalized, true);
  else if (applied == "snils") v = check_snils(normalized);
  else if (applied == "bik") v = check_bik(normalized);
  else if (applied == "account") v = check_account(normalized, bik);
  else
    v = {false, fmt::format(
                    "Неизвестный вид реквизита «{}»: inn, kpp, ogrn, ogrnip, snils, bik, account",
                    applied)};

  nlohmann::json out = nlohmann::json::object();
  out["value"] = std::string(value);
  out["normalized"] = normalized;
  out["kind"] = applied;
  out["valid"] = v.valid;
  out["details"] = std::move(v.details);
  return out;
}

std::expected<nlohmann::json, std::string> validate_ids(const nlohmann::json& args) {
  std::vector<std::string> values;
  std::optional<std::string> kind;
  std::optional<std::string> bik;
  if (args.is_object()) {
    if (const auto it = args.find("values"); it != args.end() && it->is_array())
      for (const auto& item : *it)
        if (auto t = scalar_text(item)) values.push_back(std::move(*t));
    if (const auto it = args.find("value"); it != args.end())
      if (auto t = scalar_text(*it)) values.push_back(std::move(*t));
    if (const auto it = args.find("kind"); it != args.end() && it->is_string())
      kind = it->get<std::string>();
    if (const auto it = args.find("bik"); it != args.end()) bik = scalar_text(*it);
  }
  if (values.empty()) return std::unexpected(std::string("Нужен реквизит: value или массив values"));

  nlohmann::json results = nlohmann::json::array();
  int valid = 0;
  for (const auto& v : values) {
    auto r = validate_one(v, kind, bik);
    if (r["valid"].get<bool>()) ++valid;
    results.push_back(std::move(r));
  }
  nlohmann::json out = nlohmann::json::object();
  out["results"] = std::move(results);
  out["checked"] = values.size();
  out["valid"] = valid;
  return out;
}

}  // namespace velora_ru_office
