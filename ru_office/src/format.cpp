#include "velora_ru_office/format.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common.hpp"
#include "text_util.hpp"
#include "velora_ru_office/dates.hpp"
#include "velora_ru_office/money.hpp"

namespace velora_ru_office {

namespace {

constexpr std::array<const char*, 12> kMonthsGenitive{
    "января", "февраля", "марта",    "апреля",  "мая",    "июня",
    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

using detail::fail;

std::expected<nlohmann::json, std::string> format_date(const nlohmann::json& value,
                                                       const nlohmann::json& args,
                                                       const std::string& sep) {
  const auto text = scalar_text(value);
  if (!text) return fail("Дата должна быть строкой");
  const auto date = parse_date(*text);
  if (!date) return std::unexpected(date.error());
  std::string style;
  if (const auto it = args.find("style"); it != args.end() && it->is_string())
    style = it->get<std::string>();
  const std::string iso = format_iso(*date);
  std::string formatted;
  if (style == "iso") {
    formatted = iso;
  } else if (style == "short") {
    formatted = fmt::format("{:02}.{:02}.{}", unsigned(date->day()), unsigned(date->month()),
                            iso.substr(0, iso.size() - 6));
  } else {
    formatted = fmt::format("{} {} {}{}г.", unsigned(date->day()),
                            kMonthsGenitive[unsigned(date->month()) - 1], iso.substr(0, iso.size() - 6),
                            sep);
  }
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = "date";
  out["formatted"] = formatted;
  out["iso"] = iso;
  out["weekday"] = weekday_name(*date);
  return out;
}

std::expected<nlohmann::json, std::string> format_amount(const std::string& kind,
                                                         const nlohmann::json& value,
                                                         const nlohmann::json& args,
                                                         const std::string& sep) {
  const auto amount = parse_kopecks(value);
  if (!amount) return std::unexpected(amount.error());
  const bool is_money = kind == "money";
  int decimals = is_money ? 2 : (*amount % 100 != 0 ? 2 : 0);
  if (const auto it = args.find("decimals"); it != args.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      decimals = n > 2 ? 2 : int(n);
    } else if (const auto n = it->get<std::int64_t>(); n >= 0) {
      decimals = n > 2 ? 2 : int(n);
    }
  }
  std::string formatted = format_grouped(*amount, decimals, sep);
  if (is_money) {
    std::string currency = "₽";
    if (const auto it = args.find("currency"); it != args.end() && it->is_string())
      currency = it->get<std::string>();
    formatted += sep + currency;
  }
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind;
  out["formatted"] = formatted;
  out["value"] = money_text(*amount);
  return out;
}

std::expected<nlohmann::json, std::string> format_initials(const nlohmann::json& value,
                                                           const nlohmann::json& args,
                                                           const std::string& sep) {
  const auto text = scalar_text(value);
  if (!text) return fail("ФИО должно быть строкой");
  std::vector<std::string> words;
  std::string current;
  for (const auto& ch : text::decode(*text)) {
    if (text::is_space(ch.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += ch.bytes;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return fail("Пустое ФИО");

  const std::string& surname = words.front();
  std::string initials;
  for (size_t i = 1; i < words.size(); ++i) {
    const auto first = text::decode(words[i]).front();
    if (!initials.empty()) initials += sep;
    initials += (first.cp == U'\uFFFD' ? std::string(first.bytes) : text::to_upper(first.bytes)) + ".";
  }
  bool initials_first = false;
  if (const auto it = args.find("order"); it != args.end() && it->is_string())
    initials_first = it->get_ref<const std::string&>() == "initials_first";
  std::string formatted;
  if (initials.empty()) formatted = surname;
  else if (initials_first) formatted = initials + sep + surname;
  else formatted = surname + sep + initials;

  nlohmann::json out = nlohmann::json::object();
  out["kind"] = "initials";
  out["formatted"] = formatted;
  out["surname"] = surname;
  return out;
}

}  // namespace

std::string format_grouped(std::int64_t kopecks, int decimals, std::string_view separator) {
  const std::uint64_t m = kopecks < 0 ? std::uint64_t(-(kopecks + 1)) + 1 : std::uint64_t(kopecks);
  const std::string digits = fmt::format("{}", m / 100);
  const unsigned hundredths = unsigned(m % 100);
  std::string out;
  if (kopecks < 0) out += "\u2212";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out.push_back(digits[i]);
  }
  if (decimals == 1) out += fmt::format(",{}", hundredths / 10);
  else if (decimals >= 2) out += fmt::format(",{:02}", hundredths);
  return out;
}

std::expected<nlohmann::json, std::string> format_ru(const nlohmann::json& args) {
  const bool object = args.is_object();
  const auto kind_it = object ? args.find("kind") : args.end();
  if (!object || kind_it == args.end() || !kind_it->is_string())
    return fail("Нужен kind: date, number, money или initials");
  const auto value_it = args.find("value");
  if (value_it == args.end()) return fail("Нужно значение value");
  const auto nbsp_it = args.find("nbsp");
  const bool plain_spaces = nbsp_it != args.end() && nbsp_it->is_boolean() && !nbsp_it->get<bool>();
  const std::string sep(plain_spaces ? " " : "\u00A0");

  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "date") return format_date(*value_it, args, sep);
  if (kind == "number" || kind == "money") return format_amount(kind, *value_it, args, sep);
  if (kind == "initials") return format_initials(*value_it, args, sep);
  return fail(fmt::format("kind «{}» неизвестен: date, number, money или initials", kind));
}

}  // namespace velora_ru_office
