#include "sheets/formula_result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::sheets::formula_result {

namespace {

constexpr std::uint32_t kRows = 1'048'576;
constexpr std::uint32_t kCols = 16'384;
constexpr int kDepth = 100;

// A rectangle of cells, 0-based and inclusive.
struct Area {
  std::size_t sheet = 0;
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  bool single() const { return r1 == r2 && c1 == c2; }
};
using Operand = std::variant<Value, Area>;

bool is_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || u >= 0x80;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "B", "$AB": a column alone; "C7", "$C$7": a cell. 0-based.
std::optional<std::uint32_t> column_of(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  const auto col = xlsx_tools::letter_index(s);
  if (!col || *col >= kCols) return std::nullopt;
  return col;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_of(std::string_view s) {
  std::size_t split = s.find_first_of("0123456789$", s.empty() || s.front() != '$' ? 0 : 1);
  if (split == std::string_view::npos) return std::nullopt;
  const auto col = column_of(s.substr(0, split));
  std::string_view digits = s.substr(split);
  if (!digits.empty() && digits.front() == '$') digits.remove_prefix(1);
  std::uint32_t row = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  if (!col || digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || row == 0 || row > kRows)
    return std::nullopt;
  return std::pair{row - 1, *col};
}

// Sums as the spreadsheet programs do: the error each addition leaves is carried along, so a long
// column of cents adds up to the cents.
struct Sum {
  double sum = 0, carry = 0;
  void add(double v) {
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  double total() const { return sum + carry; }
};

// Two numbers that differ only in their last bits, as the programs compare them before they call
// a difference zero: 0.3 - 0.1 - 0.2 is 0 there, not -2.8e-17.
bool nearly_equal(double a, double b) {
  if (a == b) return true;
  if (a == 0.0 || b == 0.0 || std::signbit(a) != std::signbit(b)) return false;
  const double d = std::fabs(a - b);
  constexpr double k2_48 = 1.0 / (16777216.0 * 16777216.0);
  return std::isfinite(d) && d < std::fabs(a) * k2_48 && d < std::fabs(b) * k2_48;
}
double add(double a, double b) {
  if (((a < 0 && b > 0) || (a > 0 && b < 0)) && nearly_equal(a, -b)) return 0.0;
  return a + b;
}

// ROUND: halves away from zero, on the number's 15 significant digits as the programs hold them, so
// 2.675 rounds to 2.68 although the double lies just below it.
std::optional<double> round_to(double x, double places) {
  if (!std::isfinite(x) || !std::isfinite(places)) return std::nullopt;
  const int digits = static_cast<int>(std::clamp(std::trunc(places), -400.0, 400.0));
  if (x == 0) return x;
  const std::string s = fmt::format("{:.14e}", std::fabs(x));  // d.dddddddddddddde±X
  const std::size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  std::string mantissa = s.substr(0, 1) + s.substr(2, e - 2);  // 15 digits, the first before the point
  const int keep = exponent + 1 + digits;  // significant digits that stay
  if (keep >= 15) return x;
  if (keep < 0) return std::copysign(0.0, x);
  std::uint64_t kept = 0;
  for (int i = 0; i < keep; ++i) kept = kept * 10 + static_cast<std::uint64_t>(mantissa[static_cast<std::size_t>(i)] - '0');
  if (mantissa[static_cast<std::size_t>(keep)] >= '5') ++kept;
  const std::string text = fmt::format("{}e{}", kept, exponent + 1 - keep);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return std::copysign(out, x);
}

}  // namespace

class Parser {
 public:
  Parser(Evaluator& ev, std::size_t sheet, std::string_view text) : ev_(ev), sheet_(sheet), s_(text) {}

  std::optional<Value> run() {
    auto v = comparison();
    space();
    if (!v || at_ != s_.size()) return std::nullopt;
    auto value = scalar(*v);
    if (value && std::holds_alternative<Blank>(*value)) return Value(0.0);
    return value;
  }

 private:
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool take(std::string_view token) {
    space();
    if (s_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }
  char peek() {
    space();
    return at_ < s_.size() ? s_[at_] : '\0';
  }

  // The value an operand stands for where one value is wanted.
  std::optional<Value> scalar(const Operand& o) {
    if (skipping_) return Value(Blank{});
    if (const auto* v = std::get_if<Value>(&o)) return *v;
    const Area& a = std::get<Area>(o);
    if (!a.single()) return std::nullopt;
    return ev_.value_at(a.sheet, a.r1, a.c1);
  }
  std::optional<double> number(const Operand& o) {
    auto v = scalar(o);
    if (!v) return std::nullopt;
    if (const auto* d = std::get_if<double>(&*v)) return *d;
    if (const auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
    if (std::holds_alternative<Blank>(*v)) return 0.0;
    return std::nullopt;  // a text where a number is wanted: the programs' conversions depend on the locale
  }
  std::optional<Operand> numeric(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return Operand(Value(*v));
  }

  std::optional<Operand> comparison() {
    auto left = additive();
    while (left) {
      space();
      std::string_view op;
      for (std::string_view candidate : {"<=", ">=", "<>", "=", "<", ">"})
        if (s_.substr(at_, candidate.size()) == candidate) {
          op = candidate;
          break;
        }
      if (op.empty()) break;
      at_ += op.size();
      auto right = additive();
      if (!right) return std::nullopt;
      left = compare(*left, *right, op);
    }
    return left;
  }

  std::optional<Operand> compare(const Operand& l, const Operand& r, std::string_view op) {
    auto a = scalar(l), b = scalar(r);
    if (!a || !b) return std::nullopt;
    if (skipping_) return Operand(Value(false));
    // An empty cell is the zero of the other side's kind.
    const auto zero_like = [](const Value& other) -> Value {
      if (std::holds_alternative<double>(other)) return 0.0;
      if (std::holds_alternative<std::string>(other)) return std::string();
      if (std::holds_alternative<bool>(other)) return false;
      return Blank{};
    };
    if (std::holds_alternative<Blank>(*a)) a = zero_like(*b);
    if (std::holds_alternative<Blank>(*b)) b = zero_like(*a);
    int order = 0;  // -1, 0, 1
    if (a->index() != b->index()) {
      // Kinds apart are never equal; their order is the program's own convention: not computed here.
      if (op == "=") return Operand(Value(false));
      if (op == "<>") return Operand(Value(true));
      return std::nullopt;
    }
    if (const auto* x = std::get_if<double>(&*a)) {
      const double y = std::get<double>(*b);
      order = nearly_equal(*x, y) ? 0 : *x < y ? -1 : 1;
    } else if (const auto* t = std::get_if<std::string>(&*a)) {
      // Texts are equal without regard to case; their order follows a collation: not computed here.
      const bool same = velora_base::text::lower(*t) == velora_base::text::lower(std::get<std::string>(*b));
      if (op == "=") return Operand(Value(same));
      if (op == "<>") return Operand(Value(!same));
      return std::nullopt;
    } else if (const auto* p = std::get_if<bool>(&*a)) {
      order = static_cast<int>(*p) - static_cast<int>(std::get<bool>(*b));
    }
    const bool result = op == "=" ? order == 0 : op == "<>" ? order != 0 : op == "<" ? order < 0
                        : op == ">" ? order > 0 : op == "<=" ? order <= 0 : order >= 0;
    return Operand(Value(result));
  }

  std::optional<Operand> additive() {
    auto left = term();
    while (left) {
      const char op = peek();
      if (op != '+' && op != '-') break;
      ++at_;
      auto right = term();
      if (!right) return std::nullopt;
      if (skipping_) continue;
      auto a = number(*left), b = number(*right);
      if (!a || !b) return std::nullopt;
      left = numeric(add(*a, op == '+' ? *b : -*b));
    }
    return left;
  }

  std::optional<Operand> term() {
    auto left = power();
    while (left) {
      const char op = peek();
      if (op != '*' && op != '/') break;
      ++at_;
      auto right = power();
      if (!right) return std::nullopt;
      if (skipping_) continue;
      auto a = number(*left), b = number(*right);
      if (!a || !b || (op == '/' && *b == 0)) return std::nullopt;
      left = numeric(op == '*' ? *a * *b : *a / *b);
    }
    return left;
  }

  std::optional<Operand> power() {
    auto left = unary();
    while (left && peek() == '^') {
      ++at_;
      auto right = unary();
      if (!right) return std::nullopt;
      if (skipping_) continue;
      auto a = number(*left), b = number(*right);
      if (!a || !b || (*a == 0 && *b <= 0)) return std::nullopt;
      left = numeric(std::pow(*a, *b));
    }
    return left;
  }

  std::optional<Operand> unary() {
    const char c = peek();
    if (c == '-' || c == '+') {
      ++at_;
      auto inner = unary();
      if (!inner || skipping_ || c == '+') return inner;
      auto v = number(*inner);
      if (!v) return std::nullopt;
      return numeric(-*v);
    }
    auto value = primary();
    while (value && peek() == '%') {
      ++at_;
      if (skipping_) continue;
      auto v = number(*value);
      if (!v) return std::nullopt;
      value = numeric(*v / 100);
    }
    return value;
  }

  std::optional<Operand> primary() {
    const char c = peek();
    if (c == '(') {
      ++at_;
      auto inner = comparison();
      if (!inner || !take(")")) return std::nullopt;
      return inner;
    }
    if (c == '"') {
      auto text = quoted('"');
      if (!text) return std::nullopt;
      return Operand(Value(std::move(*text)));
    }
    if ((c >= '0' && c <= '9') || c == '.') return literal_number();
    if (c == '\'') {
      // 'Sheet name'!A1
      auto name = quoted('\'');
      if (!name || at_ >= s_.size() || s_[at_] != '!') return std::nullopt;
      ++at_;
      return reference_on(*name);
    }
    const std::size_t start = at_;
    while (at_ < s_.size() && is_name_byte(s_[at_])) ++at_;
    if (at_ == start) return std::nullopt;
    const std::string_view word = s_.substr(start, at_ - start);
    if (at_ < s_.size() && s_[at_] == '(') {
      ++at_;
      return call(ascii_upper(word));
    }
    if (at_ < s_.size() && s_[at_] == '!') {
      ++at_;
      return reference_on(word);
    }
    const std::string upper = ascii_upper(word);
    if (upper == "TRUE" || upper == "FALSE") return Operand(Value(upper == "TRUE"));
    return area(sheet_, word);
  }

  // A text between two `quote`s, the quote itself doubled inside it.
  std::optional<std::string> quoted(char quote) {
    std::string out;
    ++at_;
    for (;;) {
      if (at_ >= s_.size()) return std::nullopt;
      if (s_[at_] == quote) {
        if (at_ + 1 < s_.size() && s_[at_ + 1] == quote) {
          out += quote;
          at_ += 2;
          continue;
        }
        ++at_;
        return out;
      }
      out += s_[at_++];
    }
  }

  std::optional<Operand> literal_number() {
    const std::size_t start = at_;
    while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || s_[at_] == '.')) ++at_;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      std::size_t k = at_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        at_ = k;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      }
    }
    if (at_ < s_.size() && (s_[at_] == ':' || is_name_byte(s_[at_]))) return std::nullopt;  // rows 2:3, names
    double v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + at_, v);
    if (ec != std::errc{} || end != s_.data() + at_) return std::nullopt;
    return numeric(v);
  }

  std::optional<Operand> reference_on(std::string_view sheet_name) {
    const std::size_t start = at_;
    while (at_ < s_.size() && is_name_byte(s_[at_])) ++at_;
    const auto sheet = ev_.source_.sheet_named(sheet_name);
    if (!sheet && !skipping_) return std::nullopt;
    return area(sheet.value_or(sheet_), s_.substr(start, at_ - start));
  }

  // A cell, a range of cells or of whole columns, starting with the word already read.
  std::optional<Operand> area(std::size_t sheet, std::string_view first) {
    std::optional<std::string_view> second;
    if (at_ < s_.size() && s_[at_] == ':') {
      const std::size_t start = ++at_;
      while (at_ < s_.size() && is_name_byte(s_[at_])) ++at_;
      second = s_.substr(start, at_ - start);
    }
    if (second) {
      if (auto a = cell_of(first), b = cell_of(*second); a && b)
        return Operand(Area{sheet, std::min(a->first, b->first), std::min(a->second, b->second),
                            std::max(a->first, b->first), std::max(a->second, b->second)});
      if (auto a = column_of(first), b = column_of(*second); a && b)
        return Operand(Area{sheet, 0, std::min(*a, *b), kRows - 1, std::max(*a, *b)});
      return std::nullopt;
    }
    auto cell = cell_of(first);
    if (!cell) return std::nullopt;  // a defined name or another word: not known here
    return Operand(Area{sheet, cell->first, cell->second, cell->first, cell->second});
  }

  // The arguments up to the closing bracket; an empty one is nothing.
  std::optional<std::vector<std::optional<Operand>>> arguments() {
    std::vector<std::optional<Operand>> out;
    if (take(")")) return out;
    for (;;) {
      const char c = peek();
      if (c == ',' || c == ')') {
        out.emplace_back();
      } else {
        auto arg = comparison();
        if (!arg) return std::nullopt;
        out.push_back(std::move(arg));
      }
      if (take(",")) continue;
      if (take(")")) return out;
      return std::nullopt;
    }
  }

  std::optional<Operand> call(const std::string& name) {
    if (name == "IF") return if_call();
    auto args = arguments();
    if (!args) return std::nullopt;
    if (skipping_) return Operand(Value(Blank{}));
    if (name == "ROUND") {
      if (args->size() != 2 || !(*args)[0] || !(*args)[1]) return std::nullopt;
      auto x = number(*(*args)[0]), places = number(*(*args)[1]);
      if (!x || !places) return std::nullopt;
      return numeric(round_to(*x, *places));
    }
    const bool known = name == "SUM" || name == "AVERAGE" || name == "MIN" || name == "MAX" || name == "COUNT";
    if (!known || args->empty()) return std::nullopt;
    // Numbers of the arguments: in a reference only the cells that hold numbers count; a value given
    // directly counts as a number, a logical value as 1 or 0.
    Sum sum;
    std::size_t count = 0;
    std::optional<double> low, high;
    const auto take_number = [&](double v) {
      sum.add(v);
      ++count;
      low = low ? std::min(*low, v) : v;
      high = high ? std::max(*high, v) : v;
    };
    for (const auto& arg : *args) {
      if (!arg) return std::nullopt;
      if (const auto* a = std::get_if<Area>(&*arg)) {
        const auto [rows, cols] = ev_.source_.extent(a->sheet);
        if (rows == 0 || cols == 0) continue;
        for (std::uint32_t r = a->r1; r <= std::min(a->r2, rows - 1); ++r)
          for (std::uint32_t c = a->c1; c <= std::min(a->c2, cols - 1); ++c) {
            if (!ev_.spend(1)) return std::nullopt;
            auto v = ev_.value_at(a->sheet, r, c);
            if (!v) return std::nullopt;
            if (const auto* d = std::get_if<double>(&*v)) take_number(*d);
          }
        continue;
      }
      const Value& v = std::get<Value>(*arg);
      if (const auto* d = std::get_if<double>(&v)) take_number(*d);
      else if (const auto* b = std::get_if<bool>(&v)) take_number(*b ? 1.0 : 0.0);
      else return std::nullopt;
    }
    if (name == "SUM") return numeric(sum.total());
    if (name == "COUNT") return numeric(static_cast<double>(count));
    if (name == "AVERAGE") return count == 0 ? std::nullopt : numeric(sum.total() / static_cast<double>(count));
    if (name == "MIN") return numeric(low.value_or(0.0));
    return numeric(high.value_or(0.0));
  }

  // IF(condition, then, else): only the branch taken is computed, so an error in the other one (a
  // division by a zero the condition rules out) does not count.
  std::optional<Operand> if_call() {
    auto condition = comparison();
    if (!condition) return std::nullopt;
    bool truth = false;
    if (!skipping_) {
      auto v = scalar(*condition);
      if (!v || std::holds_alternative<std::string>(*v)) return std::nullopt;
      if (const auto* d = std::get_if<double>(&*v)) truth = *d != 0;
      else if (const auto* b = std::get_if<bool>(&*v)) truth = *b;
    }
    std::optional<Operand> chosen = Operand(Value(false));  // no else part: FALSE
    for (int branch = 0; branch < 2; ++branch) {
      if (!take(",")) break;
      const bool wanted = (branch == 0) == truth;
      if (!wanted) ++skipping_;
      const char c = peek();
      std::optional<Operand> arg = c == ',' || c == ')' ? std::optional<Operand>(Value(Blank{})) : comparison();
      if (!wanted) --skipping_;
      if (!arg) return std::nullopt;
      if (wanted) chosen = std::move(arg);
    }
    if (!take(")")) return std::nullopt;
    if (skipping_) return Operand(Value(Blank{}));
    auto v = scalar(*chosen);
    if (!v) return std::nullopt;
    return Operand(std::move(*v));
  }

  Evaluator& ev_;
  std::size_t sheet_;
  std::string_view s_;
  std::size_t at_ = 0;
  int skipping_ = 0;
};

bool Evaluator::spend(std::uint64_t steps) {
  if (budget_ < steps) {
    budget_ = 0;
    return false;
  }
  budget_ -= steps;
  return true;
}

std::optional<Value> Evaluator::value_at(std::size_t sheet, std::uint32_t row, std::uint32_t col) {
  Content content = source_.cell(sheet, row, col);
  if (std::holds_alternative<Formula>(content)) return result(sheet, row, col);
  return std::visit(
      [](auto&& v) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Formula>) return Blank{};
        else return std::move(v);
      },
      std::move(content));
}

std::optional<Value> Evaluator::result(std::size_t sheet, std::uint32_t row, std::uint32_t col) {
  const std::uint64_t key = (static_cast<std::uint64_t>(sheet) << 36) | (static_cast<std::uint64_t>(row) << 15) | col;
  if (auto it = memo_.find(key); it != memo_.end()) {
    if (it->second.state == State::done) return it->second.value;
    return std::nullopt;  // computed without a result, or a circle back to a formula being computed
  }
  // Too deep a chain of formulas, or the book's work spent: no result, and none remembered, so the
  // formula is tried again where the chain is shorter.
  if (depth_ >= kDepth || !spend(1)) {
    cut_ = true;
    return std::nullopt;
  }
  Content content = source_.cell(sheet, row, col);
  const auto* formula = std::get_if<Formula>(&content);
  if (!formula) return std::nullopt;
  memo_[key] = Memo{};
  const bool was_cut = cut_;
  cut_ = false;
  ++depth_;
  auto value = Parser(*this, sheet, formula->body).run();
  --depth_;
  const bool cut_here = cut_;
  cut_ = was_cut || cut_here;
  if (!value && cut_here) {
    memo_.erase(key);
    return std::nullopt;
  }
  Memo& memo = memo_[key];
  memo.state = value ? State::done : State::failed;
  if (value) memo.value = *value;
  return value;
}

}  // namespace velora_tools::sheets::formula_result
