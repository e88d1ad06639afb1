#include "velora_tools/sheets/formula.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "velora_base/icu_utf8.hpp"

namespace velora_tools::xlsx_tools {

namespace {

// Longer names first where one begins another; names are matched as whole words anyway.
// "ПРОСМОТРX" ends with the Latin X, as the spreadsheet spells it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kNames = {{
    {"СУММЕСЛИМН", "SUMIFS"},   {"СЧЁТЕСЛИМН", "COUNTIFS"}, {"СЧЕТЕСЛИМН", "COUNTIFS"},
    {"СУММПРОИЗВ", "SUMPRODUCT"}, {"ОКРУГЛВВЕРХ", "ROUNDUP"}, {"ОКРУГЛВНИЗ", "ROUNDDOWN"},
    {"ЕСЛИОШИБКА", "IFERROR"},  {"СЦЕПИТЬ", "CONCATENATE"}, {"ПРОСМОТРX", "XLOOKUP"},
    {"СЖПРОБЕЛЫ", "TRIM"},      {"СУММЕСЛИ", "SUMIF"},      {"СЧЁТЕСЛИ", "COUNTIF"},
    {"СЧЕТЕСЛИ", "COUNTIF"},    {"СРЗНАЧ", "AVERAGE"},      {"ПОИСКПОЗ", "MATCH"},
    {"ЛЕВСИМВ", "LEFT"},        {"ПРАВСИМВ", "RIGHT"},      {"ОКРУГЛ", "ROUND"},
    {"СЕГОДНЯ", "TODAY"},       {"ЗНАЧЕН", "VALUE"},        {"ИНДЕКС", "INDEX"},
    {"СЧЁТЗ", "COUNTA"},        {"СЧЕТЗ", "COUNTA"},        {"ДЛСТР", "LEN"},
    {"ТДАТА", "NOW"},           {"ТЕКСТ", "TEXT"},          {"СУММ", "SUM"},
    {"СЧЁТ", "COUNT"},          {"СЧЕТ", "COUNT"},          {"ЕСЛИ", "IF"},
    {"МАКС", "MAX"},            {"МИН", "MIN"},             {"ВПР", "VLOOKUP"},
    {"ГПР", "HLOOKUP"},         {"ПСТР", "MID"},            {"ИЛИ", "OR"},
    {"И", "AND"},               {"НЕ", "NOT"},
}};

struct Char {
  UChar32 cp;
  std::string_view bytes;
};

std::vector<Char> split(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
  }
  return out;
}

bool is_cyrillic(UChar32 c) { return c >= 0x0400 && c <= 0x04FF; }
bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }
bool is_letter(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
bool is_word_char(UChar32 c) {
  return is_letter(c) || is_digit(c) || c == '_' || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim(std::string_view s) {
  auto chars = split(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && u_hasBinaryProperty(chars[b].cp, UCHAR_WHITE_SPACE)) ++b;
  while (e > b && u_hasBinaryProperty(chars[e - 1].cp, UCHAR_WHITE_SPACE)) --e;
  if (b == e) return {};
  const char* first = chars[b].bytes.data();
  const char* last = chars[e - 1].bytes.data() + chars[e - 1].bytes.size();
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

std::string upper(std::string_view word) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.toUpper(icu::Locale::getRoot());
  return velora_base::text::utf8_of(u);
}

}  // namespace

std::string normalize_formula(std::string_view formula) {
  std::string_view body = trim(formula);
  while (!body.empty() && body.front() == '=') body.remove_prefix(1);
  body = trim(body);

  auto chars = split(body);
  bool russian_names = false;
  {
    bool quoted = false;
    for (const auto& c : chars) {
      if (c.cp == '"') quoted = !quoted;
      else if (!quoted && is_cyrillic(c.cp)) russian_names = true;
    }
  }

  std::string named;
  if (russian_names) {
    bool quoted = false;
    for (std::size_t i = 0; i < chars.size();) {
      const auto& c = chars[i];
      if (c.cp == '"') {
        quoted = !quoted;
        named += c.bytes;
        ++i;
      } else if (quoted || !is_letter(c.cp)) {
        named += c.bytes;
        ++i;
      } else {
        std::size_t j = i + 1;
        while (j < chars.size() && is_word_char(chars[j].cp)) ++j;
        const char* first = chars[i].bytes.data();
        const char* last = chars[j - 1].bytes.data() + chars[j - 1].bytes.size();
        std::string_view word(first, static_cast<std::size_t>(last - first));
        std::string_view replacement;
        if (j < chars.size() && chars[j].cp == '(') {
          std::string up = upper(word);
          for (const auto& [ru, en] : kNames)
            if (up == ru) {
              replacement = en;
              break;
            }
        }
        named += replacement.empty() ? word : replacement;
        i = j;
      }
    }
  } else {
    named.assign(body);
  }

  auto text = split(named);
  bool russian_separators = russian_names;
  if (!russian_separators) {
    bool quoted = false;
    for (const auto& c : text) {
      if (c.cp == '"') quoted = !quoted;
      else if (!quoted && c.cp == ';') russian_separators = true;
    }
  }

  std::string out;
  out.reserve(named.size());
  bool quoted = false;
  long depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    UChar32 c = text[i].cp;
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == ';' && russian_separators) {
        out += ',';
        continue;
      } else if (c == ',' && i > 0 && i + 1 < text.size() && is_digit(text[i - 1].cp) && is_digit(text[i + 1].cp) &&
                 (russian_separators || depth == 0)) {
        out += '.';
        continue;
      }
    }
    out += text[i].bytes;
  }
  return out;
}

std::string with_file_prefixes(std::string_view body) {
  // Functions added after the 2007 file format: stored under a prefix, or spreadsheet programs
  // show #NAME?. FILTER and SORT live in a second namespace of their own.
  static const std::array<std::string_view, 86> kNewer = {
      "ACOT", "ACOTH", "AGGREGATE", "ARABIC", "ARRAYTOTEXT", "BASE", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT",
      "BITXOR", "CEILING.MATH", "CHISQ.DIST", "CHISQ.TEST", "CHOOSECOLS", "CHOOSEROWS", "COMBINA", "CONCAT",
      "COT", "COTH", "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH", "DAYS", "DECIMAL", "DROP", "ENCODEURL",
      "EXPAND", "FILTERXML", "FLOOR.MATH", "FORECAST.LINEAR", "FORMULATEXT", "GAMMA", "HSTACK", "IFNA", "IFS",
      "ISFORMULA", "ISOWEEKNUM", "LAMBDA", "LET", "MAXIFS", "MINIFS", "MODE.SNGL", "NETWORKDAYS.INTL",
      "NORM.DIST", "NORM.INV", "NORM.S.DIST", "NORM.S.INV", "NUMBERVALUE", "PDURATION", "PERCENTILE.EXC",
      "PERCENTILE.INC", "QUARTILE.EXC", "QUARTILE.INC", "RANDARRAY", "RANK.AVG", "RANK.EQ", "RRI", "SEC", "SECH",
      "SEQUENCE", "SHEET", "SHEETS", "SORTBY", "STDEV.P", "STDEV.S", "SWITCH", "TAKE", "TEXTAFTER", "TEXTBEFORE",
      "TEXTJOIN", "TEXTSPLIT", "TOCOL", "TOROW", "UNICHAR", "UNICODE", "UNIQUE", "VALUETOTEXT", "VAR.P", "VAR.S",
      "VSTACK", "WORKDAY.INTL", "WRAPCOLS", "WRAPROWS", "XLOOKUP"};
  static const std::array<std::string_view, 3> kWorksheetNewer = {"FILTER", "SORT", "XMATCH"};
  std::string out;
  out.reserve(body.size() + 16);
  bool quoted = false;
  std::size_t i = 0;
  auto word_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  };
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') quoted = !quoted;
    const bool starts = !quoted && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
                        (i == 0 || (!word_char(body[i - 1]) && body[i - 1] != '!' && body[i - 1] != '\''));
    if (!starts) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && word_char(body[end])) ++end;
    std::string upper(body.substr(i, end - i));
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (end < body.size() && body[end] == '(') {
      if (std::find(kNewer.begin(), kNewer.end(), upper) != kNewer.end()) out += "_xlfn.";
      else if (std::find(kWorksheetNewer.begin(), kWorksheetNewer.end(), upper) != kWorksheetNewer.end())
        out += upper == "XMATCH" ? "_xlfn." : "_xlfn._xlws.";
    }
    out.append(body.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace velora_tools::xlsx_tools
