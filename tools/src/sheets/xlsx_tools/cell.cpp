// Cell values, their display and JSON forms, Russian number reading and A1 references.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "velora_ru_office/money.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {

bool days_valid(int y, int m, int d) {
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int limit = mdays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
  return d <= limit;
}

// Reads 1..max_digits decimal digits at pos.
bool read_int(std::string_view s, std::size_t& pos, std::size_t max_digits, int& out) {
  std::size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
  return pos > start;
}

// The whole text as "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%d".
std::optional<CellDateTime> parse_iso(std::string_view s) {
  std::size_t pos = 0;
  int y, m, d;
  if (!read_int(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_int(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_int(s, pos, 2, d)) return std::nullopt;
  if (!days_valid(y, m, d)) return std::nullopt;
  CellDateTime out;
  out.year = y;
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
  if (pos == s.size()) return out;
  int hh, mm, ss;
  if (s[pos++] != 'T') return std::nullopt;
  if (!read_int(s, pos, 2, hh) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_int(s, pos, 2, mm) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_int(s, pos, 2, ss) || pos != s.size()) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  out.seconds = static_cast<std::uint32_t>(hh * 3600 + mm * 60 + ss);
  return out;
}

bool is_integer_number(double x) { return std::fabs(x) < 9e15 && x == std::trunc(x); }

double round6(double x) {
  // From 2^52 up every double is whole, and the scaling below would overflow to infinity for the
  // largest ones (a finite value that then reads as empty).
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  double scaled = std::round(x * 1'000'000.0);  // halves away from zero
  double r = scaled / 1'000'000.0;
  return r == 0 ? 0.0 : r;
}

}  // namespace

struct Cell::Block {
  std::atomic<std::size_t> refs{1};
  std::size_t size = 0;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

Cell::Block* Cell::block() const {
  Block* b;
  std::memcpy(&b, bits_, sizeof b);
  return b;
}

void Cell::release() noexcept {
  Block* b = block();
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
}

Cell::Cell(const Cell& other) noexcept {
  bits_[0] = other.bits_[0];
  bits_[1] = other.bits_[1];
  if (held()) block()->refs.fetch_add(1, std::memory_order_relaxed);
}

Cell& Cell::operator=(const Cell& other) noexcept {
  if (this == &other) return *this;
  if (other.held()) other.block()->refs.fetch_add(1, std::memory_order_relaxed);
  if (held()) release();
  bits_[0] = other.bits_[0];
  bits_[1] = other.bits_[1];
  return *this;
}

Cell& Cell::operator=(Cell&& other) noexcept {
  if (this == &other) return *this;
  if (held()) release();
  bits_[0] = other.bits_[0];
  bits_[1] = other.bits_[1];
  other.bits_[0] = other.bits_[1] = 0;
  return *this;
}

Cell Cell::with_text(Kind kind, std::string_view text) {
  Cell c;
  if (text.size() <= kInline) {
    std::memcpy(c.bytes(), text.data(), text.size());
    c.bytes()[kSizeByte] = static_cast<unsigned char>(text.size());
  } else {
    void* memory = ::operator new(sizeof(Block) + text.size());
    Block* b = new (memory) Block;
    b->size = text.size();
    std::memcpy(b->data(), text.data(), text.size());
    std::memcpy(c.bits_, &b, sizeof b);
    c.bytes()[kSizeByte] = kHeld;
  }
  c.bytes()[kKindByte] = static_cast<unsigned char>(kind);
  return c;
}

std::string_view Cell::text_view() const {
  if (held()) {
    Block* b = block();
    return {b->data(), b->size};
  }
  return {reinterpret_cast<const char*>(bytes()), bytes()[kSizeByte]};
}

std::size_t Cell::outside_bytes() const {
  if (!held()) return 0;
  Block* b = block();
  // Shared by every copy: each carries its part.
  return (sizeof(Block) + b->size) / std::max<std::size_t>(1, b->refs.load(std::memory_order_relaxed));
}

Cell Cell::number(double x) {
  Cell c;
  std::memcpy(c.bits_, &x, sizeof x);
  c.bytes()[kKindByte] = static_cast<unsigned char>(Kind::Number);
  return c;
}

double Cell::as_number() const {
  double x;
  std::memcpy(&x, bits_, sizeof x);
  return x;
}

Cell Cell::boolean(bool b) {
  Cell c;
  c.bytes()[0] = b ? 1 : 0;
  c.bytes()[kKindByte] = static_cast<unsigned char>(Kind::Bool);
  return c;
}

// A date's fields side by side in the cell's first 14 bytes.
Cell Cell::date_time(CellDateTime d) {
  Cell c;
  unsigned char* p = c.bytes();
  std::memcpy(p, &d.year, 4);
  p[4] = d.month;
  p[5] = d.day;
  std::memcpy(p + 6, &d.seconds, 4);
  std::memcpy(p + 10, &d.nanos, 4);
  p[kKindByte] = static_cast<unsigned char>(Kind::DateTime);
  return c;
}

CellDateTime Cell::as_date_time() const {
  CellDateTime d;
  const unsigned char* p = bytes();
  std::memcpy(&d.year, p, 4);
  d.month = p[4];
  d.day = p[5];
  std::memcpy(&d.seconds, p + 6, 4);
  std::memcpy(&d.nanos, p + 10, 4);
  return d;
}

bool Cell::operator==(const Cell& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Empty: return true;
    case Kind::Number: return as_number() == other.as_number();
    case Kind::Text:
    case Kind::Error: return text_view() == other.text_view();
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::DateTime: return as_date_time() == other.as_date_time();
  }
  return false;
}

Cell Cell::from_data(const Data& data) { return from_data(Data(data)); }

Cell Cell::from_data(Data&& data) {
  switch (data.index()) {
    case 0: return Cell();
    case 1: return number(static_cast<double>(std::get<std::int64_t>(data)));
    case 2: return number(std::get<double>(data));
    case 3: {
      auto& s = std::get<std::string>(data);
      if (detail::is_blank(s)) return Cell();
      return text(std::move(s));
    }
    case 4: return boolean(std::get<bool>(data));
    case 5: {
      const auto& serial = std::get<sheets::SerialDateTime>(data);
      auto dt = sheets::serial_cell_datetime(serial);
      if (dt) return date_time(*dt);
      return number(serial.serial);
    }
    case 6: {
      auto& iso = std::get<sheets::IsoDateTime>(data).text;
      if (auto dt = parse_iso(iso)) return date_time(*dt);
      return text(std::move(iso));
    }
    case 7: return text(std::move(std::get<sheets::IsoDuration>(data).text));
    case 8: return error(sheets::error_kind_name(std::get<sheets::ErrorKind>(data)));
  }
  return Cell();
}

Cell Cell::from_text(std::string t) {
  if (detail::is_blank(t)) return Cell();
  return text(std::move(t));
}

Cell Cell::from_field(std::string_view t) {
  if (detail::is_blank(t)) return Cell();
  return with_text(Kind::Text, t);
}

std::string number_text(double x) {
  if (is_integer_number(x)) return fmt::format("{}", static_cast<std::int64_t>(x));
  const double r = round6(x);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, r, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", r);
  return std::string(buffer, end);
}

std::string format_datetime(const CellDateTime& v) {
  if (v.is_time_of_day())
    return fmt::format("{:02}:{:02}:{:02}", v.seconds / 3600, (v.seconds / 60) % 60, v.seconds % 60);
  if (v.seconds == 0) return fmt::format("{:04}-{:02}-{:02}", v.year, v.month, v.day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month, v.day, v.seconds / 3600,
                     (v.seconds / 60) % 60, v.seconds % 60);
}

std::string Cell::display() const {
  switch (kind()) {
    case Kind::Empty: return {};
    case Kind::Number: return number_text(as_number());
    case Kind::Text: return std::string(as_text());
    case Kind::Bool: return as_bool() ? "TRUE" : "FALSE";
    case Kind::DateTime: return format_datetime(as_date_time());
    case Kind::Error: return "#" + std::string(error_name());
  }
  return {};
}

nlohmann::json Cell::to_json() const {
  switch (kind()) {
    case Kind::Empty: return nullptr;
    case Kind::Number: {
      const double x = as_number();
      if (!std::isfinite(x)) return nullptr;
      if (is_integer_number(x)) return static_cast<std::int64_t>(x);
      return round6(x);
    }
    case Kind::Text: return std::string(as_text());
    case Kind::Bool: return as_bool();
    case Kind::DateTime: return format_datetime(as_date_time());
    case Kind::Error: return "#" + std::string(error_name());
  }
  return nullptr;
}

std::string value_display(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A plain decimal in ASCII ("-12", "3.5", "2000,5"): what the full reading below gives for it,
// without its copies. Anything else is left to the full reading.
std::optional<std::optional<double>> plain_decimal(std::string_view s) {
  std::size_t i = 0, digits = 0, marks = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  char buffer[64];
  if (s.size() > sizeof buffer) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' || c == ',') ++marks;
    else return std::nullopt;
  }
  if (digits == 0 || marks > 1) return std::nullopt;
  const std::size_t n = s.size() - i;
  std::memcpy(buffer, s.data() + i, n);
  for (std::size_t j = 0; j < n; ++j)
    if (buffer[j] == ',') buffer[j] = '.';
  double v = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + n, v, std::chars_format::fixed);
  if (ec != std::errc() || end != buffer + n || !std::isfinite(v)) return std::optional<double>();
  return std::optional<double>(s[0] == '-' ? -v : v);
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::array<std::string_view, kCurrencies> kCurrencyCodes = {"RUB", "USD", "EUR", "CNY", "KZT", "BYN"};

// The currency of a letter code the money tools know ("RUR" is the rouble's old code).
Currency currency_of_code(std::string_view code) {
  std::string upper(code);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (upper == "RUR") return Currency::Rouble;
  for (std::size_t i = 0; i < kCurrencyCodes.size(); ++i)
    if (upper == kCurrencyCodes[i]) return static_cast<Currency>(i);
  return Currency::Rouble;
}

// A currency's letter code standing apart at the end or the start of the text ("1 234,56 RUB",
// "USD 100"), as bank statements write it, names the amount's currency as "₽" does: it is dropped,
// and its currency noted.
void drop_currency_code(std::string& s, Currency& currency) {
  constexpr std::size_t kCode = 3;
  if (s.size() <= kCode) return;
  // Three letters standing apart, at the end or at the start: only those are looked up.
  const auto code_at = [&](std::size_t from) {
    const std::string_view code = std::string_view(s).substr(from, kCode);
    return std::all_of(code.begin(), code.end(), ascii_letter) && velora_ru_office::is_currency_code(code);
  };
  if (!ascii_letter(s[s.size() - kCode - 1]) && code_at(s.size() - kCode)) {
    currency = currency_of_code(std::string_view(s).substr(s.size() - kCode));
    s.erase(s.size() - kCode);
  } else if (!ascii_letter(s[kCode]) && code_at(0)) {
    currency = currency_of_code(std::string_view(s).substr(0, kCode));
    s.erase(0, kCode);
  }
}

// A minus after the number's last digit, white space between them or none ("1 234,56-", "1 234,56 -"),
// as bank statements and accounting programs print negatives: taken out of `s`, as the money parser
// reads it. One after anything else ("5 руб.-") stays and leaves the text no number.
bool take_trailing_minus(std::string& s) {
  const std::size_t last_digit = s.find_last_of("0123456789");
  if (last_digit == std::string::npos) return false;
  auto i = static_cast<int32_t>(last_digit + 1);
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (c == '-' || (c > 0x7F && velora_ru_office::is_minus_sign(static_cast<char32_t>(c)))) {
      s.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

std::string_view currency_code(Currency currency) { return kCurrencyCodes[static_cast<std::size_t>(currency)]; }

std::optional<double> parse_number_ru(std::string_view input) {
  Currency currency = Currency::Rouble;
  return parse_number_ru(input, currency);
}

std::optional<double> parse_number_ru(std::string_view input, Currency& currency) {
  currency = Currency::Rouble;
  if (auto plain = plain_decimal(input)) return *plain;
  std::string s(detail::trim_unicode(input));
  if (s.empty()) return std::nullopt;
  const bool trailing_minus = take_trailing_minus(s);
  drop_currency_code(s, currency);
  auto erase_all = [&](std::string_view what) {
    bool found = false;
    for (std::size_t pos; (pos = s.find(what)) != std::string::npos; found = true) s.erase(pos, what.size());
    return found;
  };
  if (erase_all("$")) currency = Currency::Dollar;
  if (erase_all("€")) currency = Currency::Euro;
  for (std::string_view sign : {"%", "₽"}) erase_all(sign);
  for (std::string_view word : {"руб.", "руб", "р."}) erase_all(word);
  // Drop white space, turn every sign typed for a minus into "-", refuse letters.
  std::string t;
  t.reserve(s.size());
  {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c < 0) {
        t.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        continue;
      }
      if (u_isUWhiteSpace(c)) continue;
      if (c >= 0x80 && velora_ru_office::is_minus_sign(static_cast<char32_t>(c))) {
        t += '-';
        continue;
      }
      if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return std::nullopt;
      t.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  if (t.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const auto points = static_cast<std::size_t>(std::count(t.begin(), t.end(), '.'));
  const auto commas = static_cast<std::size_t>(std::count(t.begin(), t.end(), ','));
  auto group_check = [&](char sep) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == '-') ++i;
    std::string_view rest(t);
    rest.remove_prefix(i);
    std::size_t pos = rest.find(sep);
    while (pos != std::string_view::npos) {
      std::size_t next = rest.find(sep, pos + 1);
      std::string_view part = rest.substr(pos + 1, (next == std::string_view::npos ? rest.size() : next) - pos - 1);
      if (part.size() != 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
      pos = next;
    }
    return true;
  };
  auto remove_char = [&](char c) { t.erase(std::remove(t.begin(), t.end(), c), t.end()); };
  if (points == 0 && commas == 1) {
    std::replace(t.begin(), t.end(), ',', '.');
  } else if (points == 0 && commas >= 2) {
    if (!group_check(',')) return std::nullopt;
    remove_char(',');
  } else if (points >= 2 && commas == 0) {
    if (!group_check('.')) return std::nullopt;
    remove_char('.');
  } else if (points >= 1 && commas >= 1) {
    if (t.rfind(',') > t.rfind('.')) {
      remove_char('.');
      std::replace(t.begin(), t.end(), ',', '.');
    } else {
      remove_char(',');
    }
  }
  // Strict decimal: sign, digits, at most one point, digits on at least one side.
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (trailing_minus) return std::nullopt;  // a sign on both sides says nothing clear
    negative = t[i++] == '-';
  }
  negative = negative || trailing_minus;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (i != t.size() || int_digits + frac_digits == 0) return std::nullopt;
  std::string_view body(t);
  body.remove_prefix(t[0] == '+' || t[0] == '-' ? 1 : 0);
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<double> parse_number_lost_sign(std::string_view input) {
  std::string_view t = detail::trim_unicode(input);
  if (t.size() < 2 || t.back() != '?' || std::count(t.begin(), t.end(), '?') != 1) return std::nullopt;
  t.remove_suffix(1);
  // The sign stood after the number's last digit, a blank or a no-break space between them or none.
  const std::string_view number = detail::trim_unicode(t);
  if (number.empty() || number.back() < '0' || number.back() > '9') return std::nullopt;
  return parse_number_ru(number);
}

std::string column_letter(std::uint32_t index) {
  std::string out;
  for (std::uint64_t n = static_cast<std::uint64_t>(index) + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::optional<std::uint32_t> letter_index(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') return std::nullopt;
    n = n * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  return n - 1;
}

std::expected<std::uint32_t, std::string> column_number(std::string_view text) {
  const std::string trimmed(detail::trim_unicode(text));
  bool cyrillic = false;
  {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(trimmed.size());
    const auto* p = reinterpret_cast<const uint8_t*>(trimmed.data());
    while (i < n) {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c >= 0x400 && c <= 0x4FF) cyrillic = true;
    }
  }
  const char* hint = cyrillic ? "буква написана кириллицей — нужна латинская (A, B, C…)"
                              : "нужна латинская буква колонки (A…XFD, A — первая) или диапазон вида A:C";
  auto index = letter_index(trimmed);
  if (!index) return std::unexpected(fmt::format("Колонка «{}» не распознана: {}", trimmed, hint));
  if (*index >= 16384) return std::unexpected(fmt::format("Колонка «{}» за пределами листа Excel: последняя — XFD", trimmed));
  return *index + 1;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view text) {
  std::string s(detail::trim_unicode(text));
  s.erase(std::remove(s.begin(), s.end(), '$'), s.end());
  const auto digit = s.find_first_of("0123456789");
  if (digit == std::string::npos) return std::nullopt;
  auto col = letter_index(std::string_view(s).substr(0, digit));
  if (!col) return std::nullopt;
  std::string_view number = std::string_view(s).substr(digit);
  if (number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t row = 0;
  for (char c : number) {
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    if (row > 0xFFFFFFFFull) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row), *col + 1};
}

std::string cell_text(std::uint32_t row, std::uint32_t column) {
  return column_letter(column - 1) + std::to_string(row);
}

}  // namespace velora_tools::xlsx_tools
