// The functions of formulas the evaluator computes. Each gives what the spreadsheet program the file
// format is made for gives; where another program in common use answers otherwise for the same
// cells (LibreOffice holds a logical value as the number 1 or 0, reads a text of digits as a number
// in more places, matches a pattern against the text of a number), the formula is not computed
// rather than given one program's answer.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sheets/formula_machine.hpp"
#include "velora_base/icu_utf8.hpp"
#include "velora_base/text.hpp"

namespace velora_tools::sheets::formula_result::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Arguments

std::size_t arg_count(const Node& call) { return call.count; }
bool arg_missing(Machine& m, const Node& call, std::size_t i) {
  return i >= call.count || m.arg(call, i).kind == Node::Kind::missing;
}
double number_arg(Machine& m, const Node& call, std::size_t i) { return to_number(m.scalar_arg(call, i)); }
// A reference argument: where a function needs cells (a criteria range, a lookup table), a value or
// an expression is not computed here.
Area area_arg(Machine& m, const Node& call, std::size_t i) {
  Operand o = m.eval(m.arg(call, i));
  if (const auto* v = std::get_if<Value>(&o); v && std::holds_alternative<Error>(*v)) raise(std::get<Error>(*v).kind);
  const auto* a = std::get_if<Area>(&o);
  if (!a) not_computed();
  return *a;
}
void raise_if_error(const Value& v) {
  if (const auto* e = std::get_if<Error>(&v)) raise(e->kind);
}
// A count or a position given as a number: its whole part, within what a sheet can have.
double whole(double x) {
  if (!std::isfinite(x)) not_computed();
  return std::trunc(x);
}

// Every value of a reference (the cells that may hold anything) or of an array, with how many
// cells it stands for.
template <class F>
void each_cell(Machine& m, const Operand& o, F take) {
  if (const auto* a = std::get_if<Area>(&o)) {
    const auto [rows, cols] = m.extent(a->sheet);
    for (std::uint32_t r = a->r1; r < rows && r <= a->r2; ++r)
      for (std::uint32_t c = a->c1; c < cols && c <= a->c2; ++c) {
        m.spend(1);
        take(m.cell(a->sheet, r, c), std::uint64_t{1});
      }
    return;
  }
  const Array& array = std::get<Array>(o);
  for (std::uint32_t r = 0; r < array.rows; ++r)
    for (std::uint32_t c = 0; c < array.cols; ++c)
      take(array.at(r, c), r + 1 == array.rows ? 1 + array.tail : std::uint64_t{1});
}

// The numbers of the arguments as SUM and its kin take them: in a reference or an array only the
// cells that hold numbers count; a value given directly counts as a number, a logical value as 1
// or 0. An error anywhere is the result; a text given directly is not computed here.
template <class F>
void each_number(Machine& m, const Node& call, std::size_t from, std::size_t to, F take) {
  for (std::size_t i = from; i < to; ++i) {
    if (arg_missing(m, call, i)) not_computed();
    const Operand o = m.eval(m.arg(call, i));
    if (const auto* v = std::get_if<Value>(&o)) {
      raise_if_error(*v);
      if (const auto* d = std::get_if<double>(v)) take(*d, 1);
      else if (const auto* b = std::get_if<bool>(v)) take(*b ? 1.0 : 0.0, 1);
      else if (!std::holds_alternative<Blank>(*v)) not_computed();
      continue;
    }
    each_cell(m, o, [&](const Value& v, std::uint64_t times) {
      raise_if_error(v);
      if (const auto* d = std::get_if<double>(&v)) take(*d, times);
    });
  }
}

std::vector<double> numbers_of(Machine& m, const Node& call, std::size_t from, std::size_t to) {
  std::vector<double> out;
  each_number(m, call, from, to, [&](double v, std::uint64_t times) {
    m.spend(times);
    out.insert(out.end(), static_cast<std::size_t>(times), v);
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sums, counts and their kin

Operand fn_sum(Machine& m, const Node& call) {
  Sum sum;
  each_number(m, call, 0, arg_count(call), [&](double v, std::uint64_t times) { sum.add(v * static_cast<double>(times)); });
  return Value(finite(sum.total()));
}

Operand fn_count(Machine& m, const Node& call) {
  std::uint64_t n = 0;
  each_number(m, call, 0, arg_count(call), [&](double, std::uint64_t times) { n += times; });
  return Value(static_cast<double>(n));
}

Operand fn_average(Machine& m, const Node& call) {
  Sum sum;
  std::uint64_t n = 0;
  each_number(m, call, 0, arg_count(call), [&](double v, std::uint64_t times) {
    sum.add(v * static_cast<double>(times));
    n += times;
  });
  if (n == 0) raise(ErrorKind::Div0);
  return Value(finite(sum.total() / static_cast<double>(n)));
}

template <bool kMax>
Operand fn_extreme(Machine& m, const Node& call) {
  std::optional<double> best;
  each_number(m, call, 0, arg_count(call), [&](double v, std::uint64_t) {
    if (!best || (kMax ? v > *best : v < *best)) best = v;
  });
  return Value(best.value_or(0.0));
}

Operand fn_median(Machine& m, const Node& call) {
  std::vector<double> v = numbers_of(m, call, 0, arg_count(call));
  if (v.empty()) raise(ErrorKind::Num);
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return Value(v.size() % 2 ? v[h] : finite((v[h - 1] + v[h]) / 2));
}

template <bool kLarge>
Operand fn_kth(Machine& m, const Node& call) {
  std::vector<double> v = numbers_of(m, call, 0, 1);
  const double k = number_arg(m, call, 1);
  if (k != std::trunc(k)) not_computed();  // the programs round a fractional k differently
  if (k < 1 || k > static_cast<double>(v.size())) raise(ErrorKind::Num);
  const auto at = static_cast<std::size_t>(k) - 1;
  if (kLarge) std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end(), std::greater<>());
  else std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return Value(v[at]);
}

// AND and OR: the logical values of the arguments (numbers count as their truth, texts and empty
// cells in references do not count); none at all is an error.
template <bool kAll>
Operand fn_logic(Machine& m, const Node& call) {
  bool any = false, result = kAll;
  const auto take = [&](bool truth) {
    any = true;
    result = kAll ? result && truth : result || truth;
  };
  for (std::size_t i = 0; i < arg_count(call); ++i) {
    if (arg_missing(m, call, i)) not_computed();
    const Operand o = m.eval(m.arg(call, i));
    if (const auto* v = std::get_if<Value>(&o)) {
      raise_if_error(*v);
      if (const auto* s = std::get_if<std::string>(v)) {
        const std::string t = velora_base::text::ascii_lower(*s);
        if (t == "true" || t == "false") not_computed();
        raise(ErrorKind::Value);
      }
      if (!std::holds_alternative<Blank>(*v)) take(to_truth(*v));
      continue;
    }
    each_cell(m, o, [&](const Value& v, std::uint64_t) {
      raise_if_error(v);
      if (std::holds_alternative<double>(v) || std::holds_alternative<bool>(v)) take(to_truth(v));
    });
  }
  if (!any) raise(ErrorKind::Value);
  return Value(result);
}

Value fn_not(Machine&, std::span<const Value> a) {
  if (std::holds_alternative<std::string>(a[0])) raise(ErrorKind::Value);
  return !to_truth(a[0]);
}

// SUMPRODUCT: its arguments computed cell by cell over their ranges, all of one shape; cells that
// hold no number count as 0.
Operand fn_sumproduct(Machine& m, const Node& call) {
  const bool was = m.array_mode();
  m.set_array_mode(true);
  std::vector<Array> arrays;
  try {
    for (std::size_t i = 0; i < arg_count(call); ++i) {
      if (arg_missing(m, call, i)) not_computed();
      arrays.push_back(m.to_array(m.eval(m.arg(call, i))));
    }
  } catch (...) {
    m.set_array_mode(was);
    throw;
  }
  m.set_array_mode(was);
  const Array& first = arrays.front();
  std::uint32_t rows = 0;
  for (const auto& a : arrays) {
    if (a.cols != first.cols || a.total_rows() != first.total_rows()) raise(ErrorKind::Value);
    rows = std::max(rows, a.rows);
  }
  const std::uint64_t tail = first.total_rows() - rows;
  Sum sum;
  m.spend(static_cast<std::uint64_t>(rows) * first.cols * arrays.size());
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < first.cols; ++c) {
      double product = 1;
      for (const auto& a : arrays) {
        const Value& v = a.at(r, c);
        raise_if_error(v);
        // A logical value is 1 or 0 to one program and no number to another.
        if (std::holds_alternative<bool>(v)) not_computed();
        const auto* d = std::get_if<double>(&v);
        product *= d ? *d : 0.0;
      }
      sum.add(r + 1 == rows ? product * static_cast<double>(1 + tail) : product);
    }
  return Value(finite(sum.total()));
}

// ---------------------------------------------------------------------------------------------
// Criteria (SUMIF, COUNTIF and their kin) and the matching of lookups

// A pattern with "*" (any run), "?" (any one character) and "~" (the next character as itself),
// matched against a whole text, both folded.
bool wildcard_match(const std::u32string& pattern, const std::u32string& text) {
  std::size_t p = 0, t = 0, star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = ++p;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      const bool escaped = pattern[p] == U'~' && p + 1 < pattern.size();
      const char32_t want = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && want == U'?') || want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star == std::u32string::npos) return false;
    p = star;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// A text one of the programs may read as a number or a date, in some locale ("1 200,50", "01.02.2026",
// "12:30"): compared with numbers the programs differ on it.
bool may_read_as_number(std::string_view s) {
  bool digit = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    const std::size_t n = velora_base::text::decode_utf8(s, i, cp);
    i += n ? n : 1;
    if (cp >= U'0' && cp <= U'9') digit = true;
    else if (!(std::u32string_view(U".,:/-+ eE%$\u00A0\u202F\u20AC\u20BD").find(cp) != std::u32string_view::npos ||
               velora_base::text::is_space(cp)))
      return false;
  }
  return digit;
}

// A text that every program reads as the same whole number: an optional sign and up to 15 digits.
std::optional<double> whole_number_text(std::string_view s) {
  std::size_t i = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
  if (s.size() == i || s.size() - i > 15 || s.find_first_not_of("0123456789", i) != std::string_view::npos)
    return std::nullopt;
  double v = 0;
  for (std::size_t k = i; k < s.size(); ++k) v = v * 10 + (s[k] - '0');
  return s.front() == '-' ? -v : v;
}

struct Criterion {
  Node::Op op = Node::Op::eq;
  Value value;  // a number, a text (folded in `pattern`), a logical value, or Blank for "" and "="
  std::u32string pattern;
  bool wildcards = false;
};

Criterion text_criterion(Machine& m, Node::Op op, std::string text) {
  Criterion c;
  c.op = op;
  c.pattern = m.folded(text);
  c.wildcards = text.find_first_of("*?~") != std::string::npos;
  c.value = std::move(text);
  return c;
}

// A criterion as SUMIF reads it: a number or a logical value matches cells equal to it; a text may
// start with a comparison ("<>x", ">=5") and may hold wildcards.
Criterion parse_criterion(Machine& m, const Value& v) {
  raise_if_error(v);
  Criterion c;
  if (std::holds_alternative<double>(v) || std::holds_alternative<bool>(v)) {
    c.value = v;
    return c;
  }
  if (std::holds_alternative<Blank>(v)) not_computed();  // an empty cell as the criterion: read apart
  std::string_view s = std::get<std::string>(v);
  static constexpr std::pair<std::string_view, Node::Op> ops[] = {
      {"<=", Node::Op::le}, {">=", Node::Op::ge}, {"<>", Node::Op::ne},
      {"=", Node::Op::eq},  {"<", Node::Op::lt},  {">", Node::Op::gt}};
  for (const auto& [prefix, op] : ops)
    if (s.starts_with(prefix)) {
      c.op = op;
      s.remove_prefix(prefix.size());
      break;
    }
  const bool ordering = c.op != Node::Op::eq && c.op != Node::Op::ne;
  if (s.empty()) {
    if (ordering) not_computed();
    c.value = Blank{};
    return c;
  }
  if (auto n = whole_number_text(s)) {
    c.value = *n;
    return c;
  }
  if (may_read_as_number(s)) not_computed();
  const std::string lowered = velora_base::text::ascii_lower(s);
  if (lowered == "true" || lowered == "false") {
    c.value = lowered == "true";
    if (ordering) not_computed();
    return c;
  }
  if (ordering) not_computed();  // the order of texts follows each program's collation
  return text_criterion(m, c.op, std::string(s));
}

int order_of(double a, double b) { return nearly_equal(a, b) ? 0 : a < b ? -1 : 1; }

// Whether a cell's value meets the criterion. `lookup`: the exact match of VLOOKUP and MATCH, where
// both programs leave a text of digits apart from a number.
bool meets(Machine& m, const Criterion& c, const Value& v, bool lookup = false) {
  const bool ne = c.op == Node::Op::ne;
  if (std::holds_alternative<Error>(v)) {
    if (ne) not_computed();
    return false;
  }
  // A value of the other kind: a match only for "<>".
  const auto apart = [&] { return ne; };
  if (const auto* n = std::get_if<double>(&c.value)) {
    if (const auto* d = std::get_if<double>(&v)) return ordered_holds(c.op, order_of(*d, *n));
    if (std::holds_alternative<Blank>(v)) return apart();
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (!lookup && may_read_as_number(*s)) not_computed();
      return apart();
    }
    // A logical cell: 1 or 0 to one program, no number to the other.
    const bool as_number = ordered_holds(c.op, order_of(std::get<bool>(v) ? 1.0 : 0.0, *n));
    if (as_number != apart()) not_computed();
    return apart();
  }
  if (const auto* b = std::get_if<bool>(&c.value)) {
    if (const auto* x = std::get_if<bool>(&v)) return (*x == *b) != ne;
    if (const auto* d = std::get_if<double>(&v)) {
      if (*d == 0 || *d == 1) not_computed();
      return apart();
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      const std::string t = velora_base::text::ascii_lower(*s);
      if (t == "true" || t == "false") not_computed();
    }
    return apart();
  }
  if (std::holds_alternative<Blank>(c.value)) {
    // "" and "=": empty cells (and empty texts); "<>": every other cell.
    const auto* s = std::get_if<std::string>(&v);
    const bool empty = std::holds_alternative<Blank>(v) || (s && s->empty());
    return empty != ne;
  }
  const auto same = [&](std::string_view text) {
    // A pattern is matched in up to its length times the text's steps: a long text is paid for.
    m.spend(1 + (c.wildcards ? text.size() * c.pattern.size() : text.size() / 16));
    const std::u32string& t = m.folded(text);
    return c.wildcards ? wildcard_match(c.pattern, t) : t == c.pattern;
  };
  if (const auto* s = std::get_if<std::string>(&v)) return same(*s) != ne;
  if (std::holds_alternative<Blank>(v)) {
    if (c.wildcards && same("")) not_computed();  // "*" over an empty cell
    return apart();
  }
  // A number or a logical value: one program matches the pattern against its text.
  std::vector<std::string> texts;
  if (const auto* d = std::get_if<double>(&v)) {
    if (*d == std::trunc(*d) && std::fabs(*d) < 1e15) {
      texts.push_back(fmt::format("{}", static_cast<std::int64_t>(*d)));
    } else {
      // Its decimal separator is the locale's.
      std::string comma = fmt::format("{}", *d);
      texts.push_back(comma);
      std::replace(comma.begin(), comma.end(), '.', ',');
      texts.push_back(std::move(comma));
    }
  } else {
    texts = {"TRUE", "FALSE", "1", "0"};
  }
  if (std::any_of(texts.begin(), texts.end(), same)) not_computed();
  return apart();
}

// The places of ranges of one shape, row by row: those within the cells any of their sheets may
// hold are visited; the others are empty in every range and are only counted (the answer).
template <class F>
std::uint64_t walk(Machine& m, const std::vector<Area>& areas, F visit) {
  const std::uint32_t rows = areas.front().rows(), cols = areas.front().cols();
  std::uint32_t reach_rows = 0, reach_cols = 0;
  for (const Area& a : areas) {
    const auto [er, ec] = m.extent(a.sheet);
    reach_rows = std::max(reach_rows, er > a.r1 ? std::min(rows, er - a.r1) : 0u);
    reach_cols = std::max(reach_cols, ec > a.c1 ? std::min(cols, ec - a.c1) : 0u);
  }
  for (std::uint32_t r = 0; r < reach_rows; ++r)
    for (std::uint32_t c = 0; c < reach_cols; ++c) {
      m.spend(areas.size());
      visit(r, c);
    }
  return static_cast<std::uint64_t>(rows) * cols - static_cast<std::uint64_t>(reach_rows) * reach_cols;
}

// The cell at a place of a range (past the sheet's cells it is empty).
Value at(Machine& m, const Area& a, std::uint32_t r, std::uint32_t c) { return m.cell(a.sheet, a.r1 + r, a.c1 + c); }

// SUMIF's sum range: the cells of the given one's corner in the shape of the criteria range.
Area sum_area(const Area& range, const Area& given) {
  Area out = given;
  out.r2 = given.r1 + range.rows() - 1;
  out.c2 = given.c1 + range.cols() - 1;
  if (out.r2 >= kSheetRows || out.c2 >= kSheetCols) not_computed();
  return out;
}

struct Conditional {
  Sum sum;
  std::uint64_t count = 0;  // places that met every criterion
  std::uint64_t numbers = 0;  // numbers summed
};

// The places of `ranges` meeting each of `criteria`, and the numbers of `summed` there.
Conditional conditional(Machine& m, const std::vector<Area>& ranges, const std::vector<Criterion>& criteria,
                        const std::optional<Area>& summed) {
  for (const Area& a : ranges)
    if (a.rows() != ranges.front().rows() || a.cols() != ranges.front().cols()) raise(ErrorKind::Value);
  if (summed && (summed->rows() != ranges.front().rows() || summed->cols() != ranges.front().cols()))
    raise(ErrorKind::Value);
  std::vector<Area> all = ranges;
  if (summed) all.push_back(*summed);
  Conditional out;
  const std::uint64_t unvisited = walk(m, all, [&](std::uint32_t r, std::uint32_t c) {
    for (std::size_t k = 0; k < ranges.size(); ++k)
      if (!meets(m, criteria[k], at(m, ranges[k], r, c))) return;
    ++out.count;
    if (!summed) return;
    const Value v = at(m, *summed, r, c);
    raise_if_error(v);
    if (std::holds_alternative<bool>(v)) not_computed();  // 1 to one program, nothing to the other
    if (const auto* d = std::get_if<double>(&v)) {
      out.sum.add(*d);
      ++out.numbers;
    }
  });
  if (unvisited && std::all_of(criteria.begin(), criteria.end(), [&](const Criterion& c) { return meets(m, c, Blank{}); }))
    out.count += unvisited;
  return out;
}

Operand fn_countif(Machine& m, const Node& call) {
  std::vector<Area> ranges;
  std::vector<Criterion> criteria;
  for (std::size_t i = 0; i + 1 < arg_count(call); i += 2) {
    ranges.push_back(area_arg(m, call, i));
    criteria.push_back(parse_criterion(m, m.scalar_arg(call, i + 1)));
  }
  if (arg_count(call) % 2) not_computed();
  return Value(static_cast<double>(conditional(m, ranges, criteria, std::nullopt).count));
}

template <bool kAverage>
Operand fn_sumif(Machine& m, const Node& call) {
  const Area range = area_arg(m, call, 0);
  const Criterion criterion = parse_criterion(m, m.scalar_arg(call, 1));
  const Area summed = arg_count(call) > 2 ? sum_area(range, area_arg(m, call, 2)) : range;
  const Conditional got = conditional(m, {range}, {criterion}, summed);
  if (!kAverage) return Value(finite(got.sum.total()));
  if (got.numbers == 0) raise(ErrorKind::Div0);
  return Value(finite(got.sum.total() / static_cast<double>(got.numbers)));
}

Operand fn_sumifs(Machine& m, const Node& call) {
  if (arg_count(call) % 2 == 0) not_computed();
  const Area summed = area_arg(m, call, 0);
  std::vector<Area> ranges;
  std::vector<Criterion> criteria;
  for (std::size_t i = 1; i + 1 < arg_count(call); i += 2) {
    ranges.push_back(area_arg(m, call, i));
    criteria.push_back(parse_criterion(m, m.scalar_arg(call, i + 1)));
  }
  return Value(finite(conditional(m, ranges, criteria, summed).sum.total()));
}

// ---------------------------------------------------------------------------------------------
// Lookups

// The criterion an exact lookup of `value` is: equal to it, a text with its wildcards.
Criterion lookup_criterion(Machine& m, const Value& value) {
  raise_if_error(value);
  if (std::holds_alternative<Blank>(value)) not_computed();
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (may_read_as_number(*s)) not_computed();  // one program finds a number by its text
    return text_criterion(m, Node::Op::eq, *s);
  }
  Criterion c;
  c.value = value;
  return c;
}

// The place of `value` among `n` cells read by `cell_at`: the first equal one (`mode` 0), the last
// not above it in cells that rise (1), or the last not below it in cells that fall (-1). An
// approximate search is computed only over numbers in order, which every program searches alike.
template <class CellAt>
std::uint32_t find_place(Machine& m, const Value& value, std::uint32_t n, int mode, CellAt cell_at) {
  if (mode == 0) {
    const Criterion c = lookup_criterion(m, value);
    for (std::uint32_t k = 0; k < n; ++k) {
      m.spend(1);
      if (meets(m, c, cell_at(k), true)) return k;
    }
    raise(ErrorKind::NA);
  }
  raise_if_error(value);
  const auto* x = std::get_if<double>(&value);
  if (!x) not_computed();
  std::optional<std::uint32_t> found;
  std::optional<double> previous;
  bool blank_seen = false;
  for (std::uint32_t k = 0; k < n; ++k) {
    m.spend(1);
    const Value v = cell_at(k);
    if (std::holds_alternative<Blank>(v)) {
      blank_seen = true;
      continue;
    }
    const auto* d = std::get_if<double>(&v);
    if (!d || blank_seen) not_computed();
    if (previous && (mode > 0 ? *d < *previous : *d > *previous)) not_computed();  // not in order
    previous = *d;
    if (mode > 0 ? order_of(*d, *x) <= 0 : order_of(*d, *x) >= 0) found = k;
  }
  if (!found) raise(ErrorKind::NA);
  return *found;
}

// How many cells of a table's first column (or row) may hold anything.
std::uint32_t reach(Machine& m, const Area& a, bool by_rows) {
  const auto [er, ec] = m.extent(a.sheet);
  if (by_rows) return er > a.r1 ? std::min(a.rows(), er - a.r1) : 0;
  return ec > a.c1 ? std::min(a.cols(), ec - a.c1) : 0;
}

// VLOOKUP and HLOOKUP: the value of the table's column (row) `index` beside the place found.
template <bool kVertical>
Operand fn_lookup(Machine& m, const Node& call) {
  const Value value = m.scalar_arg(call, 0);
  const Area table = area_arg(m, call, 1);
  const double index = whole(number_arg(m, call, 2));
  if (index < 1) raise(ErrorKind::Value);
  if (index > (kVertical ? table.cols() : table.rows())) raise(ErrorKind::Ref);
  const bool approximate = arg_count(call) < 4 || to_truth(m.scalar_arg(call, 3));
  const auto offset = static_cast<std::uint32_t>(index) - 1;
  const std::uint32_t k = find_place(m, value, reach(m, table, kVertical), approximate ? 1 : 0, [&](std::uint32_t i) {
    return kVertical ? at(m, table, i, 0) : at(m, table, 0, i);
  });
  return kVertical ? at(m, table, k, offset) : at(m, table, offset, k);
}

Operand fn_match(Machine& m, const Node& call) {
  const Value value = m.scalar_arg(call, 0);
  const Area range = area_arg(m, call, 1);
  double type = 1;
  if (arg_count(call) > 2) type = number_arg(m, call, 2);
  if (range.rows() != 1 && range.cols() != 1) raise(ErrorKind::NA);
  const bool by_rows = range.cols() == 1;
  const int mode = type > 0 ? 1 : type < 0 ? -1 : 0;
  const std::uint32_t k = find_place(m, value, reach(m, range, by_rows), mode, [&](std::uint32_t i) {
    return by_rows ? at(m, range, i, 0) : at(m, range, 0, i);
  });
  return Value(static_cast<double>(k) + 1);
}

// INDEX: the cell of a range at a row and a column (1-based); 0 for either gives the whole column
// or row. One number over a single row or column is the place along it.
Operand fn_index(Machine& m, const Node& call) {
  const Area a = area_arg(m, call, 0);
  double row = whole(number_arg(m, call, 1));
  double col = 0;
  if (arg_count(call) > 2 && !arg_missing(m, call, 2)) {
    col = whole(number_arg(m, call, 2));
  } else if (a.rows() == 1 && a.cols() > 1) {
    col = row;
    row = 0;
    if (col == 0) not_computed();
  } else if (a.cols() != 1) {
    not_computed();  // one number over a table: one program takes its first column, another refuses
  }
  if (row < 0 || col < 0) raise(ErrorKind::Value);
  if (row > a.rows() || col > a.cols()) raise(ErrorKind::Ref);
  Area out = a;
  if (row > 0) out.r1 = out.r2 = a.r1 + static_cast<std::uint32_t>(row) - 1;
  if (col > 0) out.c1 = out.c2 = a.c1 + static_cast<std::uint32_t>(col) - 1;
  return out;
}

Operand fn_choose(Machine& m, const Node& call) {
  const double index = whole(number_arg(m, call, 0));
  if (index < 1 || index >= static_cast<double>(arg_count(call))) raise(ErrorKind::Value);
  return m.eval(m.arg(call, static_cast<std::size_t>(index)));
}

// ---------------------------------------------------------------------------------------------
// IF and IFERROR: only the branch taken is computed, so an error in the other one (a division by a
// zero the condition rules out) does not count.

Operand fn_if(Machine& m, const Node& call) {
  const Operand condition = m.eval(m.arg(call, 0));
  if (m.array_mode() && Machine::is_array_like(condition)) not_computed();
  const Value v = m.scalar(condition);
  raise_if_error(v);
  if (std::holds_alternative<std::string>(v)) not_computed();
  if (to_truth(v)) {
    if (arg_count(call) < 2) return Value(false);
    return m.eval(m.arg(call, 1));
  }
  if (arg_count(call) < 3) return Value(false);
  return m.eval(m.arg(call, 2));
}

Operand fn_iferror(Machine& m, const Node& call) {
  const Value v = m.scalar_arg(call, 0);
  if (std::holds_alternative<Error>(v)) return m.eval(m.arg(call, 1));
  return v;
}

// ---------------------------------------------------------------------------------------------
// Rounding and arithmetic

enum class Rounding { half_away, up, down };

// `x` at `places` decimal places (negative: tens, hundreds...), on the number's 15 significant
// digits as the programs hold them: 2.675 rounds to 2.68 although the double lies just below it,
// and 0.1*3 rounds up to 0.3.
double round_places(double x, double places, Rounding mode) {
  if (!std::isfinite(x) || !std::isfinite(places)) not_computed();
  const int digits = static_cast<int>(std::clamp(std::trunc(places), -400.0, 400.0));
  if (x == 0) return x;
  const std::string s = fmt::format("{:.14e}", std::fabs(x));  // d.dddddddddddddde±X
  const std::size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  const std::string mantissa = s.substr(0, 1) + s.substr(2, e - 2);  // 15 digits, the first before the point
  const int keep = exponent + 1 + digits;  // significant digits that stay
  if (keep >= 15) {
    double out = 0;
    const std::string text = mantissa + fmt::format("e{}", exponent - 14);
    std::from_chars(text.data(), text.data() + text.size(), out);
    return std::copysign(out, x);
  }
  if (keep < 0) return mode == Rounding::up ? std::copysign(std::pow(10.0, -digits), x) : std::copysign(0.0, x);
  std::uint64_t kept = 0;
  for (int i = 0; i < keep; ++i) kept = kept * 10 + static_cast<std::uint64_t>(mantissa[static_cast<std::size_t>(i)] - '0');
  const std::string_view rest = std::string_view(mantissa).substr(static_cast<std::size_t>(keep));
  if (mode == Rounding::half_away && rest.front() >= '5') ++kept;
  if (mode == Rounding::up && rest.find_first_not_of('0') != std::string_view::npos) ++kept;
  const std::string text = fmt::format("{}e{}", kept, exponent + 1 - keep);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return std::copysign(out, x);
}

// The number on its 15 significant digits.
double significant(double x) { return round_places(x, 400, Rounding::half_away); }

template <Rounding kMode>
Value fn_round(Machine&, std::span<const Value> a) {
  const double places = a.size() > 1 ? to_number(a[1]) : 0;
  return finite(round_places(to_number(a[0]), places, kMode));
}

Value fn_int(Machine&, std::span<const Value> a) { return finite(std::floor(significant(to_number(a[0])))); }
Value fn_abs(Machine&, std::span<const Value> a) { return std::fabs(to_number(a[0])); }

Value fn_mod(Machine&, std::span<const Value> a) {
  const double x = to_number(a[0]), y = to_number(a[1]);
  if (y == 0) raise(ErrorKind::Div0);
  return finite(add_numbers(x, -y * std::floor(significant(x / y))));
}

Value fn_power(Machine&, std::span<const Value> a) {
  const double x = to_number(a[0]), y = to_number(a[1]);
  if (x == 0 && y <= 0) not_computed();  // 0^0, 0^-1: the programs answer differently
  return finite(std::pow(x, y));
}

Value fn_sqrt(Machine&, std::span<const Value> a) {
  const double x = to_number(a[0]);
  if (x < 0) raise(ErrorKind::Num);
  return std::sqrt(x);
}

// ---------------------------------------------------------------------------------------------
// Texts: characters are counted as the programs count them, in UTF-16 units.

icu::UnicodeString unicode(const std::string& s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}
std::int32_t text_count(double n) {
  if (n < 0) raise(ErrorKind::Value);
  return static_cast<std::int32_t>(std::min(whole(n), static_cast<double>(INT32_MAX)));
}

Value fn_concatenate(Machine&, std::span<const Value> a) {
  std::string out;
  for (const auto& v : a) out += to_text(v);
  return out;
}

template <bool kLeft>
Value fn_side(Machine&, std::span<const Value> a) {
  const icu::UnicodeString u = unicode(to_text(a[0]));
  const std::int32_t n = a.size() > 1 ? text_count(to_number(a[1])) : 1;
  return velora_base::text::utf8_of(kLeft ? u.tempSubString(0, n) : u.tempSubString(std::max(0, u.length() - n)));
}

Value fn_mid(Machine&, std::span<const Value> a) {
  const icu::UnicodeString u = unicode(to_text(a[0]));
  const double start = whole(to_number(a[1]));
  if (start < 1) raise(ErrorKind::Value);
  const std::int32_t n = text_count(to_number(a[2]));
  if (start > u.length()) return std::string();
  return velora_base::text::utf8_of(u.tempSubString(static_cast<std::int32_t>(start) - 1, n));
}

Value fn_len(Machine&, std::span<const Value> a) { return static_cast<double>(unicode(to_text(a[0])).length()); }

template <bool kUpper>
Value fn_case(Machine&, std::span<const Value> a) {
  icu::UnicodeString u = unicode(to_text(a[0]));
  if (kUpper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  return velora_base::text::utf8_of(u);
}

// TRIM: the spaces at the ends go, and each run of spaces inside becomes one.
Value fn_trim(Machine&, std::span<const Value> a) {
  const std::string s = to_text(a[0]);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += s[i];
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Value fn_substitute(Machine&, std::span<const Value> a) {
  std::string text = to_text(a[0]);
  const std::string old = to_text(a[1]), replacement = to_text(a[2]);
  double instance = 0;
  if (a.size() > 3) {
    instance = whole(to_number(a[3]));
    if (instance < 1) raise(ErrorKind::Value);
  }
  if (old.empty()) return text;
  std::string out;
  std::size_t from = 0, seen = 0;
  for (std::size_t at; (at = text.find(old, from)) != std::string::npos; from = at + old.size()) {
    ++seen;
    out.append(text, from, at - from);
    out += instance == 0 || static_cast<double>(seen) == instance ? replacement : old;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Dates, as day counts of the book's date system. The 1900 system counts as its spreadsheet
// program does: day 1 is 1 January 1900, day 0 the "0 January", and day 60 the 29 February 1900
// that never was.

struct Day {
  std::int32_t year;
  unsigned month, day;
};

constexpr double kLastSerial1900 = 2'958'465;  // 31 December 9999

// The calendar day of a serial (its time of day dropped, to the millisecond as dates are read).
Day day_of(Machine& m, double serial) {
  if (!std::isfinite(serial) || serial < 0) raise(ErrorKind::Num);
  const double day = std::floor(std::round(serial * 86'400'000.0) / 86'400'000.0);
  if (!m.date1904()) {
    if (day == 0) return {1900, 1, 0};
    if (day == 60) return {1900, 2, 29};
  }
  const auto d = serial_to_datetime(day, m.date1904());
  if (!d) raise(ErrorKind::Num);
  return {d->year, d->month, d->day};
}

unsigned days_in_month(std::int32_t year, unsigned month, bool date1904) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 || (year == 1900 && !date1904);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The serial of day `day` (1-based, any whole number) of the month `months` months after January of
// year 0 (any whole number): DATE's arithmetic.
double serial_of(Machine& m, double months, double day) {
  const double year = std::floor(months / 12);
  const double month = months - year * 12 + 1;
  if (year < (m.date1904() ? 1904 : 1900) || year > 9999) raise(ErrorKind::Num);
  CellDateTime first;
  first.year = static_cast<std::int32_t>(year);
  first.month = static_cast<std::uint8_t>(month);
  first.day = 1;
  const double serial = datetime_to_serial(first, m.date1904()) + day - 1;
  const double last = m.date1904() ? kLastSerial1900 - 1462 : kLastSerial1900;
  if (serial < 0 || serial > last) raise(ErrorKind::Num);
  return serial;
}

Value fn_date(Machine& m, std::span<const Value> a) {
  double year = whole(to_number(a[0]));
  const double month = whole(to_number(a[1])), day = whole(to_number(a[2]));
  if (year < 0 || year > 9999) raise(ErrorKind::Num);
  if (year < 1900) not_computed();  // years before 1900: one program adds 1900, another takes them as they are
  if (std::fabs(month) > 1e6 || std::fabs(day) > 1e8) raise(ErrorKind::Num);
  return serial_of(m, year * 12 + month - 1, day);
}

template <unsigned Day::* kPart>
Value fn_day_part(Machine& m, std::span<const Value> a) {
  return static_cast<double>(day_of(m, to_number(a[0])).*kPart);
}
Value fn_year(Machine& m, std::span<const Value> a) { return static_cast<double>(day_of(m, to_number(a[0])).year); }

// EDATE and EOMONTH: the same day `months` months on (the month's last when it has fewer), or the
// last day of that month.
template <bool kEndOfMonth>
Value fn_months_on(Machine& m, std::span<const Value> a) {
  const Day start = day_of(m, to_number(a[0]));
  const double months = whole(to_number(a[1]));
  if (std::fabs(months) > 1e6) raise(ErrorKind::Num);
  const double total = static_cast<double>(start.year) * 12 + (start.month - 1) + months;
  const double year = std::floor(total / 12);
  const auto month = static_cast<unsigned>(total - year * 12 + 1);
  if (year < 0 || year > 9999) raise(ErrorKind::Num);
  const unsigned last = days_in_month(static_cast<std::int32_t>(year), month, m.date1904());
  return serial_of(m, total, kEndOfMonth ? last : std::min(std::max(start.day, 1u), last));
}

Value fn_weekday(Machine& m, std::span<const Value> a) {
  const double serial = to_number(a[0]);
  if (!std::isfinite(serial) || serial < 0 || serial > kLastSerial1900 + 1) raise(ErrorKind::Num);
  // Days counted as in the 1900 system, whose day 1 its program takes for a Sunday.
  auto day = static_cast<std::int64_t>(std::floor(std::round(serial * 86'400'000.0) / 86'400'000.0));
  if (m.date1904()) day += 1462;
  double type = 1;
  if (a.size() > 1 && !std::holds_alternative<Blank>(a[1])) type = whole(to_number(a[1]));
  std::int64_t first_day;  // days after Sunday the week starts on
  if (type == 1 || type == 17) first_day = 0;
  else if (type == 2 || type == 3) first_day = 1;
  else if (type >= 11 && type <= 16) first_day = static_cast<std::int64_t>(type) - 10;
  else raise(ErrorKind::Num);
  const std::int64_t index = ((day - 1 - first_day) % 7 + 7) % 7;  // 0 for the week's first day
  return static_cast<double>(type == 3 ? index : index + 1);
}

// ---------------------------------------------------------------------------------------------

constexpr std::uint8_t kMany = 255;

constexpr FunctionSpec call_fn(std::string_view name, std::uint8_t lo, std::uint8_t hi, Operand (*f)(Machine&, const Node&)) {
  return FunctionSpec{name, lo, hi, f, nullptr};
}
constexpr FunctionSpec value_fn(std::string_view name, std::uint8_t lo, std::uint8_t hi, Value (*f)(Machine&, std::span<const Value>)) {
  return FunctionSpec{name, lo, hi, nullptr, f};
}

constexpr FunctionSpec kFunctions[] = {
    value_fn("ABS", 1, 1, fn_abs),
    call_fn("AND", 1, kMany, fn_logic<true>),
    call_fn("AVERAGE", 1, kMany, fn_average),
    call_fn("AVERAGEIF", 2, 3, fn_sumif<true>),
    call_fn("CHOOSE", 2, kMany, fn_choose),
    value_fn("CONCATENATE", 1, kMany, fn_concatenate),
    call_fn("COUNT", 1, kMany, fn_count),
    call_fn("COUNTIF", 2, 2, fn_countif),
    call_fn("COUNTIFS", 2, kMany, fn_countif),
    value_fn("DATE", 3, 3, fn_date),
    value_fn("DAY", 1, 1, fn_day_part<&Day::day>),
    value_fn("EDATE", 2, 2, fn_months_on<false>),
    value_fn("EOMONTH", 2, 2, fn_months_on<true>),
    call_fn("HLOOKUP", 3, 4, fn_lookup<false>),
    call_fn("IF", 1, 3, fn_if),
    call_fn("IFERROR", 2, 2, fn_iferror),
    call_fn("INDEX", 2, 3, fn_index),
    value_fn("INT", 1, 1, fn_int),
    call_fn("LARGE", 2, 2, fn_kth<true>),
    value_fn("LEFT", 1, 2, fn_side<true>),
    value_fn("LEN", 1, 1, fn_len),
    value_fn("LOWER", 1, 1, fn_case<false>),
    call_fn("MATCH", 2, 3, fn_match),
    call_fn("MAX", 1, kMany, fn_extreme<true>),
    call_fn("MEDIAN", 1, kMany, fn_median),
    value_fn("MID", 3, 3, fn_mid),
    call_fn("MIN", 1, kMany, fn_extreme<false>),
    value_fn("MOD", 2, 2, fn_mod),
    value_fn("MONTH", 1, 1, fn_day_part<&Day::month>),
    value_fn("NOT", 1, 1, fn_not),
    call_fn("OR", 1, kMany, fn_logic<false>),
    value_fn("POWER", 2, 2, fn_power),
    value_fn("RIGHT", 1, 2, fn_side<false>),
    value_fn("ROUND", 2, 2, fn_round<Rounding::half_away>),
    value_fn("ROUNDDOWN", 2, 2, fn_round<Rounding::down>),
    value_fn("ROUNDUP", 2, 2, fn_round<Rounding::up>),
    call_fn("SMALL", 2, 2, fn_kth<false>),
    value_fn("SQRT", 1, 1, fn_sqrt),
    value_fn("SUBSTITUTE", 3, 4, fn_substitute),
    call_fn("SUM", 1, kMany, fn_sum),
    call_fn("SUMIF", 2, 3, fn_sumif<false>),
    call_fn("SUMIFS", 3, kMany, fn_sumifs),
    call_fn("SUMPRODUCT", 1, kMany, fn_sumproduct),
    value_fn("TRIM", 1, 1, fn_trim),
    value_fn("TRUNC", 1, 2, fn_round<Rounding::down>),
    value_fn("UPPER", 1, 1, fn_case<true>),
    call_fn("VLOOKUP", 3, 4, fn_lookup<true>),
    value_fn("WEEKDAY", 1, 2, fn_weekday),
    value_fn("YEAR", 1, 1, fn_year),
};

static_assert(std::is_sorted(std::begin(kFunctions), std::end(kFunctions),
                             [](const FunctionSpec& a, const FunctionSpec& b) { return a.name < b.name; }));

}  // namespace

const FunctionSpec* find_function(std::string_view name) {
  const auto* end = std::end(kFunctions);
  const auto* it = std::lower_bound(std::begin(kFunctions), end, name,
                                    [](const FunctionSpec& f, std::string_view n) { return f.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

}  // namespace velora_tools::sheets::formula_result::detail
