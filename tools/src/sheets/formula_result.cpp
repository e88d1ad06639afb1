#include "sheets/formula_result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "sheets/formula_machine.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::sheets::formula_result {

namespace detail {

// A chain of formulas each waiting for the next, the nesting of one formula's parts, and both
// together: bounds on the stack a book's formulas may take.
constexpr int kChainDepth = 100;
constexpr int kParseDepth = 200;
constexpr int kNesting = 500;
// Formulas of a spreadsheet program are at most 8192 characters long.
constexpr std::size_t kFormulaBytes = 16'384;
// The most cells an expression over ranges may hold at once.
constexpr std::uint64_t kArrayCells = 1'048'576;

bool formula_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || u >= 0x80;
}

std::string formula_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "B", "$AB": a column alone; "C7", "$C$7": a cell. 0-based.
std::optional<std::uint32_t> formula_column(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  const auto col = xlsx_tools::letter_index(s);
  if (!col || *col >= kSheetCols) return std::nullopt;
  return col;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> formula_cell(std::string_view s) {
  std::size_t split = s.find_first_of("0123456789$", s.empty() || s.front() != '$' ? 0 : 1);
  if (split == std::string_view::npos) return std::nullopt;
  const auto col = formula_column(s.substr(0, split));
  std::string_view digits = s.substr(split);
  if (!digits.empty() && digits.front() == '$') digits.remove_prefix(1);
  std::uint32_t row = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  if (!col || digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || row == 0 ||
      row > kSheetRows)
    return std::nullopt;
  return std::pair{row - 1, *col};
}

// The formula's text into the nodes of `ast`; any part not understood fails the whole.
class Parser {
 public:
  Parser(std::string_view text, std::size_t sheet, const Source& source, Ast& ast)
      : s_(text), sheet_(sheet), source_(source), ast_(ast) {}

  bool run() {
    if (s_.size() > kFormulaBytes) return false;
    ast_.nodes.reserve(s_.size() / 2 + 2);
    ast_.kids.reserve(s_.size() / 2 + 2);
    const auto root = comparison();
    space();
    if (!root || at_ != s_.size()) return false;
    ast_.root = *root;
    return true;
  }

 private:
  using Index = std::optional<std::uint32_t>;

  std::uint32_t add(Node node, std::initializer_list<std::uint32_t> kids) { return add(std::move(node), kids.begin(), kids.size()); }
  std::uint32_t add(Node node, const std::vector<std::uint32_t>& kids) { return add(std::move(node), kids.data(), kids.size()); }
  std::uint32_t add(Node node, const std::uint32_t* kids, std::size_t count) {
    node.first = static_cast<std::uint32_t>(ast_.kids.size());
    node.count = static_cast<std::uint32_t>(count);
    ast_.kids.insert(ast_.kids.end(), kids, kids + count);
    ast_.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(ast_.nodes.size() - 1);
  }
  std::uint32_t binary(Node::Op op, std::uint32_t l, std::uint32_t r) {
    Node n;
    n.kind = Node::Kind::binary;
    n.op = op;
    return add(std::move(n), {l, r});
  }
  std::uint32_t literal(Value v) {
    Node n;
    n.kind = Node::Kind::literal;
    n.value = std::move(v);
    return add(std::move(n), {});
  }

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

  // One level deeper; false past the bound.
  struct Deeper {
    int& depth;
    bool ok;
    explicit Deeper(int& d) : depth(d), ok(++d <= kParseDepth) {}
    ~Deeper() { --depth; }
  };

  using Spelling = std::pair<std::string_view, Node::Op>;

  // One level of left-associative operators: operands of the level below, joined by any of `ops`
  // (a spelling before any that is its prefix).
  template <Index (Parser::*Operand)()>
  Index joined(std::span<const Spelling> ops) {
    auto left = (this->*Operand)();
    while (left) {
      const char c = peek();
      const auto found = std::ranges::find_if(
          ops, [&](const Spelling& o) { return o.first[0] == c && s_.substr(at_, o.first.size()) == o.first; });
      if (found == ops.end()) break;
      at_ += found->first.size();
      auto right = (this->*Operand)();
      if (!right) return std::nullopt;
      left = binary(found->second, *left, *right);
    }
    return left;
  }

  Index comparison() {
    static constexpr Spelling ops[] = {{"<=", Node::Op::le}, {">=", Node::Op::ge}, {"<>", Node::Op::ne},
                                       {"=", Node::Op::eq},  {"<", Node::Op::lt},  {">", Node::Op::gt}};
    return joined<&Parser::concatenation>(ops);
  }
  Index concatenation() {
    static constexpr Spelling ops[] = {{"&", Node::Op::concat}};
    return joined<&Parser::additive>(ops);
  }
  Index additive() {
    static constexpr Spelling ops[] = {{"+", Node::Op::add}, {"-", Node::Op::sub}};
    return joined<&Parser::term>(ops);
  }
  Index term() {
    static constexpr Spelling ops[] = {{"*", Node::Op::mul}, {"/", Node::Op::div}};
    return joined<&Parser::power>(ops);
  }
  Index power() {
    static constexpr Spelling ops[] = {{"^", Node::Op::pow}};
    return joined<&Parser::unary>(ops);
  }

  Index unary() {
    Deeper deeper(depth_);
    if (!deeper.ok) return std::nullopt;
    const char c = peek();
    if (c == '-' || c == '+') {
      ++at_;
      auto inner = unary();
      if (!inner || c == '+') return inner;
      Node n;
      n.kind = Node::Kind::negate;
      return add(std::move(n), {*inner});
    }
    auto value = primary();
    while (value && peek() == '%') {
      ++at_;
      Node n;
      n.kind = Node::Kind::percent;
      value = add(std::move(n), {*value});
    }
    return value;
  }

  Index primary() {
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
      return literal(Value(std::move(*text)));
    }
    if (c == '#') return error_literal();
    if ((c >= '0' && c <= '9') || c == '.') return literal_number();
    if (c == '\'') {
      // 'Sheet name'!A1
      auto name = quoted('\'');
      if (!name || at_ >= s_.size() || s_[at_] != '!') return std::nullopt;
      ++at_;
      return reference_on(*name);
    }
    const std::size_t start = at_;
    while (at_ < s_.size() && formula_name_byte(s_[at_])) ++at_;
    if (at_ == start) return std::nullopt;
    const std::string_view word = s_.substr(start, at_ - start);
    if (at_ < s_.size() && s_[at_] == '(') {
      ++at_;
      return call(formula_upper(word));
    }
    if (at_ < s_.size() && s_[at_] == '!') {
      ++at_;
      return reference_on(word);
    }
    if (word.size() == 4 || word.size() == 5) {
      const std::string upper = formula_upper(word);
      if (upper == "TRUE" || upper == "FALSE") return literal(Value(upper == "TRUE"));
    }
    return area(sheet_, word);
  }

  // "#DIV/0!", "#N/A", ... written in the formula (a reference that was deleted leaves "#REF!").
  Index error_literal() {
    static constexpr std::string_view codes[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!",
                                                 "#GETTING_DATA"};
    for (std::string_view code : codes) {
      if (formula_upper(s_.substr(at_, code.size())) != code) continue;
      at_ += code.size();
      return literal(Value(Error{*error_kind_from_code(code)}));
    }
    return std::nullopt;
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

  Index literal_number() {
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
    if (at_ < s_.size() && (s_[at_] == ':' || formula_name_byte(s_[at_]))) return std::nullopt;  // rows 2:3, names
    double v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + at_, v);
    if (ec != std::errc{} || end != s_.data() + at_ || !std::isfinite(v)) return std::nullopt;
    return literal(Value(v));
  }

  Index reference_on(std::string_view sheet_name) {
    const auto sheet = source_.sheet_named(sheet_name);
    if (!sheet) return std::nullopt;
    if (at_ < s_.size() && s_[at_] == '#') return error_literal();  // Sheet1!#REF!
    const std::size_t start = at_;
    while (at_ < s_.size() && formula_name_byte(s_[at_])) ++at_;
    return area(*sheet, s_.substr(start, at_ - start));
  }

  // A cell, a range of cells or of whole columns, starting with the word already read.
  Index area(std::size_t sheet, std::string_view first) {
    std::optional<std::string_view> second;
    if (at_ < s_.size() && s_[at_] == ':') {
      const std::size_t start = ++at_;
      while (at_ < s_.size() && formula_name_byte(s_[at_])) ++at_;
      second = s_.substr(start, at_ - start);
    }
    Node n;
    n.kind = Node::Kind::reference;
    if (second) {
      if (auto a = formula_cell(first), b = formula_cell(*second); a && b)
        n.area = Area{sheet, std::min(a->first, b->first), std::min(a->second, b->second), std::max(a->first, b->first),
                      std::max(a->second, b->second)};
      else if (auto x = formula_column(first), y = formula_column(*second); x && y)
        n.area = Area{sheet, 0, std::min(*x, *y), kSheetRows - 1, std::max(*x, *y)};
      else
        return std::nullopt;
      return add(std::move(n), {});
    }
    auto cell = formula_cell(first);
    if (!cell) return std::nullopt;  // a defined name or another word: not known here
    n.area = Area{sheet, cell->first, cell->second, cell->first, cell->second};
    return add(std::move(n), {});
  }

  // A function's arguments up to the closing bracket; an empty one is a missing argument.
  Index call(const std::string& name) {
    Deeper deeper(depth_);
    if (!deeper.ok) return std::nullopt;
    const FunctionSpec* spec = find_function(name);
    if (!spec) return std::nullopt;
    std::vector<std::uint32_t> args;
    if (!take(")")) {
      for (;;) {
        const char c = peek();
        if (c == ',' || c == ')') {
          Node missing;
          missing.kind = Node::Kind::missing;
          args.push_back(add(std::move(missing), {}));
        } else {
          auto arg = comparison();
          if (!arg) return std::nullopt;
          args.push_back(*arg);
        }
        if (take(",")) continue;
        if (take(")")) break;
        return std::nullopt;
      }
    }
    if (args.size() < spec->min_args || args.size() > spec->max_args) return std::nullopt;
    Node n;
    n.kind = Node::Kind::call;
    n.function = spec;
    return add(std::move(n), args);
  }

  std::string_view s_;
  std::size_t sheet_;
  const Source& source_;
  Ast& ast_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

bool parse_formula(std::string_view text, std::size_t sheet, const Source& source, Ast& out) {
  return Parser(text, sheet, source, out).run();
}

// ---------------------------------------------------------------------------------------------
// Values

bool nearly_equal(double a, double b) {
  if (a == b) return true;
  if (a == 0.0 || b == 0.0 || std::signbit(a) != std::signbit(b)) return false;
  const double d = std::fabs(a - b);
  constexpr double k2_48 = 1.0 / (16777216.0 * 16777216.0);
  return std::isfinite(d) && d < std::fabs(a) * k2_48 && d < std::fabs(b) * k2_48;
}

double add_numbers(double a, double b) {
  if (((a < 0 && b > 0) || (a > 0 && b < 0)) && nearly_equal(a, -b)) return 0.0;
  return a + b;
}

double finite(double x) {
  if (!std::isfinite(x)) not_computed();
  return x;
}

double to_number(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (std::holds_alternative<Blank>(v)) return 0.0;
  if (const auto* e = std::get_if<Error>(&v)) raise(e->kind);
  not_computed();
}

std::string to_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<Blank>(v)) return {};
  if (const auto* e = std::get_if<Error>(&v)) raise(e->kind);
  if (const auto* d = std::get_if<double>(&v); d && std::fabs(*d) < 1e15 && *d == std::trunc(*d))
    return fmt::format("{}", static_cast<std::int64_t>(*d));
  not_computed();
}

bool to_truth(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  if (std::holds_alternative<Blank>(v)) return false;
  if (const auto* e = std::get_if<Error>(&v)) raise(e->kind);
  not_computed();
}

Value compare_values(const Value& a0, const Value& b0, Node::Op op) {
  if (const auto* e = std::get_if<Error>(&a0)) raise(e->kind);
  if (const auto* e = std::get_if<Error>(&b0)) raise(e->kind);
  // An empty cell is the zero of the other side's kind.
  const auto zero_like = [](const Value& other) -> Value {
    if (std::holds_alternative<double>(other)) return 0.0;
    if (std::holds_alternative<std::string>(other)) return std::string();
    if (std::holds_alternative<bool>(other)) return false;
    return Blank{};
  };
  const Value a = std::holds_alternative<Blank>(a0) ? zero_like(b0) : a0;
  const Value b = std::holds_alternative<Blank>(b0) ? zero_like(a0) : b0;
  int order = 0;  // -1, 0, 1
  if (a.index() != b.index()) {
    // Kinds apart are never equal; their order is the program's own convention: not computed here.
    if (op == Node::Op::eq) return false;
    if (op == Node::Op::ne) return true;
    not_computed();
  }
  if (const auto* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    order = nearly_equal(*x, y) ? 0 : *x < y ? -1 : 1;
  } else if (const auto* t = std::get_if<std::string>(&a)) {
    // Texts are equal without regard to case; their order follows a collation: not computed here.
    const bool same = velora_base::text::lower(*t) == velora_base::text::lower(std::get<std::string>(b));
    if (op == Node::Op::eq) return same;
    if (op == Node::Op::ne) return !same;
    not_computed();
  } else if (const auto* p = std::get_if<bool>(&a)) {
    order = static_cast<int>(*p) - static_cast<int>(std::get<bool>(b));
  }
  return ordered_holds(op, order);
}

bool ordered_holds(Node::Op op, int order) {
  switch (op) {
    case Node::Op::eq: return order == 0;
    case Node::Op::ne: return order != 0;
    case Node::Op::lt: return order < 0;
    case Node::Op::gt: return order > 0;
    case Node::Op::le: return order <= 0;
    default: return order >= 0;
  }
}

namespace {

Value arithmetic(Node::Op op, const Value& a, const Value& b) {
  if (op >= Node::Op::eq) return compare_values(a, b, op);
  if (const auto* e = std::get_if<Error>(&a)) raise(e->kind);
  if (const auto* e = std::get_if<Error>(&b)) raise(e->kind);
  if (op == Node::Op::concat) return to_text(a) + to_text(b);
  const double x = to_number(a), y = to_number(b);
  switch (op) {
    case Node::Op::add: return finite(add_numbers(x, y));
    case Node::Op::sub: return finite(add_numbers(x, -y));
    case Node::Op::mul: return finite(x * y);
    case Node::Op::div:
      if (y == 0) raise(ErrorKind::Div0);
      return finite(x / y);
    default:
      // 0^0 and a root of a negative number: the programs answer differently.
      if (x == 0 && y <= 0) not_computed();
      return finite(std::pow(x, y));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The machine

std::optional<Value> Machine::run() {
  try {
    Value v = scalar(eval(ast_.nodes[ast_.root]));
    if (std::holds_alternative<Blank>(v)) return Value(0.0);
    return v;
  } catch (const NotComputed&) {
    return std::nullopt;
  }
}

Operand Machine::eval(const Node& n) {
  if (++ev_.nesting_ > kNesting) {
    --ev_.nesting_;
    ev_.cut_ = true;
    not_computed();
  }
  struct Leave {
    int& nesting;
    ~Leave() { --nesting; }
  } leave{ev_.nesting_};
  spend(1);
  try {
    return eval_node(n);
  } catch (const Raised& r) {
    return Value(Error{r.kind});
  }
}

Operand Machine::eval_node(const Node& n) {
  switch (n.kind) {
    case Node::Kind::literal: return n.value;
    case Node::Kind::reference: return n.area;
    case Node::Kind::missing: return Value(Blank{});
    case Node::Kind::negate:
    case Node::Kind::percent: {
      Operand inner = eval(ast_.kid(n, 0));
      if (array_mode_ && is_array_like(inner)) {
        std::vector<Operand> operands;
        operands.push_back(std::move(inner));
        return elementwise(n, std::move(operands));
      }
      const double x = to_number(scalar(inner));
      return Value(n.kind == Node::Kind::negate ? -x : x / 100);
    }
    case Node::Kind::binary: {
      // A chain such as A1+A2+...+A900 is a tree leaning left: its spine is walked in a loop rather
      // than in nested calls, however long it is.
      std::size_t length = 0;
      const Node* bottom = &n;
      for (; bottom->kind == Node::Kind::binary; bottom = &ast_.kid(*bottom, 0)) ++length;
      // The spine's nodes from the bottom up: a short one (the usual) without taking memory.
      const Node* short_spine[8];
      std::vector<const Node*> long_spine;
      const Node** spine = short_spine;
      if (length > std::size(short_spine)) {
        long_spine.resize(length);
        spine = long_spine.data();
      }
      std::size_t k = length;
      for (const Node* at = &n; at->kind == Node::Kind::binary; at = &ast_.kid(*at, 0)) spine[--k] = at;
      Operand left = eval(*bottom);
      for (std::size_t i = 0; i < length; ++i) {
        const Node& step = *spine[i];
        if (i > 0) spend(1);
        Operand right = eval(ast_.kid(step, 1));
        try {
          left = binary_step(step, std::move(left), std::move(right));
        } catch (const Raised& r) {
          left = Value(Error{r.kind});
        }
      }
      return left;
    }
    case Node::Kind::call: {
      const FunctionSpec& f = *n.function;
      if (f.call) return f.call(*this, n);
      std::vector<Operand> operands;
      operands.reserve(n.count);
      for (std::size_t i = 0; i < n.count; ++i) operands.push_back(eval(ast_.kid(n, i)));
      if (array_mode_ && std::any_of(operands.begin(), operands.end(), is_array_like))
        return elementwise(n, std::move(operands));
      std::vector<Value> values;
      values.reserve(operands.size());
      for (const auto& o : operands) values.push_back(scalar(o));
      return f.scalar(*this, values);
    }
  }
  not_computed();
}

Operand Machine::binary_step(const Node& n, Operand left, Operand right) {
  if (array_mode_ && (is_array_like(left) || is_array_like(right))) {
    std::vector<Operand> operands;
    operands.push_back(std::move(left));
    operands.push_back(std::move(right));
    return elementwise(n, std::move(operands));
  }
  return arithmetic(n.op, scalar(left), scalar(right));
}

bool Machine::is_array_like(const Operand& o) {
  if (std::holds_alternative<Array>(o)) return true;
  if (const auto* a = std::get_if<Area>(&o)) return !a->single();
  return false;
}

Value Machine::scalar(const Operand& o) {
  if (const auto* v = std::get_if<Value>(&o)) return *v;
  if (const auto* a = std::get_if<Area>(&o)) {
    if (!a->single()) not_computed();  // the cell of the formula's own row or column: not taken here
    return cell(a->sheet, a->r1, a->c1);
  }
  const Array& array = std::get<Array>(o);
  if (array.total_rows() != 1 || array.cols != 1) not_computed();
  return array.cells.front();
}

Value Machine::cell(std::size_t sheet, std::uint32_t row, std::uint32_t col) {
  auto v = ev_.value_at(sheet, row, col);
  if (!v) not_computed();
  return std::move(*v);
}

std::pair<std::uint32_t, std::uint32_t> Machine::extent(std::size_t sheet) { return ev_.source_.extent(sheet); }

void Machine::spend(std::uint64_t steps) {
  if (!ev_.spend(steps)) {
    ev_.cut_ = true;
    not_computed();
  }
}

bool Machine::date1904() const { return ev_.source_.date1904; }

const std::u32string& Machine::folded(std::string_view text) {
  constexpr std::size_t kFoldedBytes = 16 << 20;
  if (auto it = ev_.folded_.find(text); it != ev_.folded_.end()) return it->second;
  const std::string lowered = velora_base::text::lower(text);
  std::u32string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    char32_t cp = 0xFFFD;
    const std::size_t n = velora_base::text::decode_utf8(lowered, i, cp);
    out.push_back(n ? cp : U'\uFFFD');
    i += n ? n : 1;
  }
  if (ev_.folded_bytes_ > kFoldedBytes) {
    ev_.folded_.clear();
    ev_.folded_bytes_ = 0;
  }
  ev_.folded_bytes_ += text.size() + out.size() * sizeof(char32_t) + 64;
  return ev_.folded_.emplace(std::string(text), std::move(out)).first->second;
}

Array Machine::to_array(const Operand& o) {
  if (const auto* array = std::get_if<Array>(&o)) return *array;
  Array out;
  if (const auto* v = std::get_if<Value>(&o)) {
    out.rows = out.cols = 1;
    out.cells.push_back(*v);
    return out;
  }
  const Area& a = std::get<Area>(o);
  const auto [extent_rows, extent_cols] = extent(a.sheet);
  // The rows that may hold anything, then one blank row standing for all the rest.
  const std::uint32_t filled = extent_rows > a.r1 ? std::min(a.rows(), extent_rows - a.r1) : 0;
  out.rows = filled < a.rows() ? filled + 1 : filled;
  out.cols = a.cols();
  out.tail = a.rows() - out.rows;
  const std::uint64_t cells = static_cast<std::uint64_t>(out.rows) * out.cols;
  if (cells > kArrayCells) not_computed();
  spend(cells);
  out.cells.reserve(static_cast<std::size_t>(cells));
  for (std::uint32_t r = 0; r < out.rows; ++r)
    for (std::uint32_t c = 0; c < out.cols; ++c)
      out.cells.push_back(r < filled && a.c1 + c < extent_cols ? cell(a.sheet, a.r1 + r, a.c1 + c) : Value(Blank{}));
  return out;
}

// The node's operator or function applied cell by cell over ranges of one shape (a value beside
// them stands for every cell); an error in a cell is that cell's value.
Operand Machine::elementwise(const Node& n, std::vector<Operand> operands) {
  std::vector<Array> arrays;
  std::vector<int> which(operands.size(), -1);
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (!is_array_like(operands[i])) {
      operands[i] = scalar(operands[i]);
      continue;
    }
    which[i] = static_cast<int>(arrays.size());
    arrays.push_back(to_array(operands[i]));
  }
  Array out;
  out.cols = arrays.front().cols;
  const std::uint64_t total = arrays.front().total_rows();
  for (const auto& a : arrays) {
    if (a.cols != out.cols || a.total_rows() != total) not_computed();
    out.rows = std::max(out.rows, a.rows);
  }
  out.tail = total - out.rows;
  spend(static_cast<std::uint64_t>(out.rows) * out.cols);
  out.cells.reserve(static_cast<std::size_t>(out.rows) * out.cols);
  std::vector<Value> values(operands.size());
  for (std::uint32_t r = 0; r < out.rows; ++r)
    for (std::uint32_t c = 0; c < out.cols; ++c) {
      for (std::size_t i = 0; i < operands.size(); ++i)
        values[i] = which[i] < 0 ? std::get<Value>(operands[i]) : arrays[static_cast<std::size_t>(which[i])].at(r, c);
      try {
        if (n.kind == Node::Kind::call) out.cells.push_back(n.function->scalar(*this, values));
        else if (n.kind == Node::Kind::binary) out.cells.push_back(arithmetic(n.op, values[0], values[1]));
        else out.cells.push_back(Value(n.kind == Node::Kind::negate ? -to_number(values[0]) : to_number(values[0]) / 100));
      } catch (const Raised& e) {
        out.cells.push_back(Value(Error{e.kind}));
      }
    }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The evaluator

Evaluator::Evaluator(Source source) : source_(std::move(source)) {}
Evaluator::~Evaluator() = default;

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
  if (depth_ >= detail::kChainDepth || !spend(1)) {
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
  std::optional<Value> value;
  // The parsed formulas' memory is taken again by the next ones.
  std::unique_ptr<detail::Ast> ast;
  if (spare_asts_.empty()) {
    ast = std::make_unique<detail::Ast>();
  } else {
    ast = std::move(spare_asts_.back());
    spare_asts_.pop_back();
    ast->nodes.clear();
    ast->kids.clear();
  }
  if (detail::parse_formula(formula->body, sheet, source_, *ast)) value = detail::Machine(*this, *ast, sheet).run();
  spare_asts_.push_back(std::move(ast));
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
