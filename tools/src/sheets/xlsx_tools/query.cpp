// table_query: filters, sorting, duplicate rows and grouping over one table, computed exactly by
// the tool instead of by the model.

#include "velora_tools/sheets/query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/exact_sum.hpp"
#include "sheets/xlsx_tools/columns.hpp"
#include "sheets/xlsx_tools/paging.hpp"
#include "sheets/xlsx_tools/recalculation.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "velora_ru_office/dates.hpp"

namespace velora_tools::xlsx_tools {

using nlohmann::json;

namespace {

std::string lower(std::string_view s) { return detail::unicode_lower(s); }
std::string trimmed_lower(std::string_view s) { return detail::unicode_lower(detail::trim_unicode(s)); }

// ASCII digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> decimal_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> json_non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<double> cell_number(const Cell& c, Currency& currency) {
  currency = Currency::Rouble;
  switch (c.kind()) {
    case Cell::Kind::Number: return c.as_number();
    case Cell::Kind::Text: return parse_number_ru(c.as_text(), currency);
    case Cell::Kind::Bool: return c.as_bool() ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

std::optional<double> cell_number(const Cell& c) {
  Currency currency = Currency::Rouble;
  return cell_number(c, currency);
}

// A calendar date as one comparable number.
std::optional<CellDateTime> text_date(std::string_view text) {
  auto d = velora_ru_office::parse_date(text);
  if (!d) return std::nullopt;
  CellDateTime out;
  out.year = static_cast<int>(d->year());
  out.month = static_cast<std::uint8_t>(static_cast<unsigned>(d->month()));
  out.day = static_cast<std::uint8_t>(static_cast<unsigned>(d->day()));
  return out;
}

std::optional<CellDateTime> cell_date(const Cell& c) {
  if (c.kind() == Cell::Kind::DateTime) {
    const CellDateTime d = c.as_date_time();
    if (d.is_time_of_day()) return std::nullopt;  // no calendar day: ordered and compared by its text
    return d;
  }
  if (c.kind() == Cell::Kind::Text) return text_date(c.as_text());
  return std::nullopt;
}

std::int64_t day_number(const CellDateTime& d) {
  return static_cast<std::int64_t>(d.year) * 10000 + d.month * 100 + d.day;
}

template <typename T>
CompareResult ordered(T a, T b) {
  return a < b ? CompareResult::Less : (b < a ? CompareResult::Greater : CompareResult::Equal);
}

CompareResult compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char>::compare is unsigned byte order
  return c < 0 ? CompareResult::Less : (c > 0 ? CompareResult::Greater : CompareResult::Equal);
}

std::weak_ordering to_weak(CompareResult r) {
  switch (r) {
    case CompareResult::Less: return std::weak_ordering::less;
    case CompareResult::Greater: return std::weak_ordering::greater;
    default: return std::weak_ordering::equivalent;
  }
}

struct OpName {
  const char* name;
  FilterOp op;
};
constexpr OpName kOpNames[] = {
    {"eq", FilterOp::Eq},           {"=", FilterOp::Eq},          {"==", FilterOp::Eq},
    {"равно", FilterOp::Eq},        {"ne", FilterOp::Ne},         {"!=", FilterOp::Ne},
    {"<>", FilterOp::Ne},           {"не равно", FilterOp::Ne},   {"gt", FilterOp::Gt},
    {">", FilterOp::Gt},            {"больше", FilterOp::Gt},     {"gte", FilterOp::Gte},
    {">=", FilterOp::Gte},          {"не меньше", FilterOp::Gte}, {"lt", FilterOp::Lt},
    {"<", FilterOp::Lt},            {"меньше", FilterOp::Lt},     {"lte", FilterOp::Lte},
    {"<=", FilterOp::Lte},          {"не больше", FilterOp::Lte}, {"contains", FilterOp::Contains},
    {"содержит", FilterOp::Contains}, {"not_contains", FilterOp::NotContains},
    {"не содержит", FilterOp::NotContains}, {"starts_with", FilterOp::StartsWith},
    {"начинается", FilterOp::StartsWith}, {"ends_with", FilterOp::EndsWith},
    {"заканчивается", FilterOp::EndsWith}, {"empty", FilterOp::Empty}, {"пусто", FilterOp::Empty},
    {"not_empty", FilterOp::NotEmpty}, {"не пусто", FilterOp::NotEmpty}, {"in", FilterOp::In},
    {"в списке", FilterOp::In},     {"between", FilterOp::Between}, {"между", FilterOp::Between},
};

std::string_view leading_trimmed(std::string_view t) {
  const std::string_view core = detail::trim_unicode(t);
  if (core.empty()) return {};
  return t.substr(static_cast<std::size_t>(core.data() - t.data()));
}

std::string_view trailing_trimmed(std::string_view t) {
  const std::string_view core = detail::trim_unicode(t);
  if (core.empty()) return {};
  return t.substr(0, static_cast<std::size_t>(core.data() + core.size() - t.data()));
}

const Cell& cell_at(const Row& row, std::size_t column) {
  static const Cell empty;
  return column < row.size() ? row[column] : empty;
}

double round6(double x) {
  // Whole from 2^52 up; scaling the largest values would overflow to infinity.
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  const double r = std::round(x * 1'000'000.0) / 1'000'000.0;
  return r == 0 ? 0.0 : r;
}

const char* date_part_display(DatePart p) {
  switch (p) {
    case DatePart::Day: return "день";
    case DatePart::Month: return "месяц";
    case DatePart::Quarter: return "квартал";
    case DatePart::Year: return "год";
  }
  return "";
}

const char* agg_name(AggFn f) {
  static const char* names[] = {"sum", "avg", "min", "max", "count", "count_distinct"};
  return names[static_cast<int>(f)];
}

json rows_json(const std::vector<Row>& rows, std::size_t offset, std::size_t count) {
  json out = json::array();
  for (std::size_t i = offset; i < offset + count; ++i) {
    json r = json::array();
    for (const auto& c : rows[i]) r.push_back(c.to_json());
    out.push_back(std::move(r));
  }
  return out;
}

void put_page(json& answer, const json& args, const std::vector<Row>& rows) {
  const auto [offset, limit] = page_bounds(args, rows.size());
  const std::size_t count = std::min(limit, rows.size() - offset);
  answer["offset"] = offset;
  answer["returned"] = count;
  answer["rows"] = rows_json(rows, offset, count);
  answer["truncated"] = offset + count < rows.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Column references and filters

std::expected<std::size_t, std::string> resolve_column(const Table& table, const json& reference) {
  const std::size_t n = table.headers.size();
  if (auto k = json_non_negative(reference)) {
    if (*k >= 1 && *k <= n) return static_cast<std::size_t>(*k - 1);
    return std::unexpected(fmt::format("Колонки № {} нет: колонок {}", *k, n));
  }
  if (reference.is_string()) {
    const std::string& raw = reference.get_ref<const std::string&>();
    const std::string s(detail::trim_unicode(raw));
    if (!s.empty()) {
      const std::string key = normalize_header(s);
      for (std::size_t i = 0; i < n; ++i)
        if (normalize_header(table.headers[i]) == key) return i;
      if (auto c = letter_index(s); c && *c >= table.start_col && *c - table.start_col < n)
        return static_cast<std::size_t>(*c - table.start_col);
      if (auto k = decimal_number(s); k && *k >= 1 && *k <= n) return static_cast<std::size_t>(*k - 1);
      std::string all;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) all += ", ";
        all += table.headers[i];
      }
      return std::unexpected(fmt::format("Колонка «{}» не найдена; есть: {}", s, all));
    }
  }
  return std::unexpected(std::string("Колонка задаётся заголовком, буквой или номером"));
}

std::expected<FilterOp, std::string> parse_filter_op(std::string_view name) {
  const std::string key = trimmed_lower(name);
  for (const auto& entry : kOpNames)
    if (key == entry.name) return entry.op;
  return std::unexpected(fmt::format(
      "Оператор «{}» неизвестен: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, empty, "
      "not_empty, in, between",
      key));
}

std::expected<std::vector<Filter>, std::string> read_filters(const Table& table, const json& args) {
  std::vector<Filter> filters;
  const json& where = member(args, "where");
  if (!where.is_array()) return filters;
  for (const auto& element : where) {
    auto column = resolve_column(table, member(element, "column"));
    if (!column) return std::unexpected(column.error());
    const json& op_value = member(element, "op");
    auto op = parse_filter_op(op_value.is_string() ? op_value.get_ref<const std::string&>() : std::string("eq"));
    if (!op) return std::unexpected(op.error());
    filters.push_back(Filter{*column, *op, member(element, "value")});
  }
  return filters;
}

CompareResult compare_cell(const Cell& cell, const json& value) {
  std::optional<double> value_number;
  if (value.is_number()) value_number = value.get<double>();
  else if (value.is_boolean()) value_number = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_string()) value_number = parse_number_ru(value.get_ref<const std::string&>());
  if (value_number) {
    if (auto n = cell_number(cell)) {
      if (std::isnan(*n) || std::isnan(*value_number)) return CompareResult::Unordered;
      return ordered(*n, *value_number);
    }
  }
  if (value.is_string()) {
    if (auto cd = cell_date(cell)) {
      if (auto vd = text_date(value.get_ref<const std::string&>())) return ordered(day_number(*cd), day_number(*vd));
    }
  }
  return compare_bytes(trimmed_lower(cell.display()), trimmed_lower(value_display(value)));
}

// ---------------------------------------------------------------------------------------------
// Sorting

std::vector<OrderSpec> parse_order(const json& args) {
  std::vector<OrderSpec> specs;
  const json& order = member(args, "order_by");
  if (!order.is_array()) return specs;
  for (const auto& e : order) {
    if (e.is_string()) {
      const std::string& s = e.get_ref<const std::string&>();
      if (!s.empty() && s.front() == '-') specs.push_back({s.substr(1), true});
      else specs.push_back({s, false});
    } else if (e.is_object()) {
      const json& column = member(e, "column");
      if (!column.is_string()) continue;
      const json& desc = member(e, "desc");
      specs.push_back({column.get<std::string>(), desc.is_boolean() && desc.get<bool>()});
    }
  }
  return specs;
}

std::optional<std::size_t> aggregate_column_index(const std::vector<std::string>& columns, std::string_view n) {
  struct Candidate {
    std::size_t index;
    std::string fn;
  };
  auto collect = [&](bool inner) {
    std::vector<Candidate> found;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string key = normalize_header(columns[i]);
      if (key.empty() || key.back() != ')') continue;
      const auto open = key.find('(');
      if (open == std::string::npos) continue;
      const std::string before = key.substr(0, open);
      const std::string between = key.substr(open + 1, key.size() - open - 2);
      if ((inner ? between : before) == n) found.push_back({i, before});
    }
    return found;
  };
  auto found = collect(true);
  if (found.empty()) found = collect(false);
  if (found.size() == 1) return found.front().index;
  for (const char* fn : {"sum", "avg", "max", "min", "count_distinct", "count"})
    for (const auto& c : found)
      if (c.fn == fn) return c.index;
  return std::nullopt;
}

std::optional<std::size_t> column_index_by_name(const std::vector<std::string>& columns, std::string_view name) {
  const std::string n = normalize_header(name);
  std::vector<std::string> keys;
  keys.reserve(columns.size());
  for (const auto& c : columns) keys.push_back(normalize_header(c));
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == n) return i;
  std::optional<std::size_t> prefixed;
  std::size_t prefix_count = 0;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].starts_with(n + " (")) {
      prefixed = i;
      ++prefix_count;
    }
  if (prefix_count == 1) return prefixed;
  if (auto a = aggregate_column_index(columns, n)) return a;
  if (auto k = decimal_number(name); k && *k >= 1 && *k <= columns.size()) return static_cast<std::size_t>(*k - 1);
  return std::nullopt;
}

namespace {

// What the sort order reads from one cell, worked out at most once per cell instead of once per
// comparison: its number, its calendar day and its lowered text, each only when first asked for.
class SortKey {
 public:
  explicit SortKey(const Cell& cell) : cell_(&cell) {}
  bool empty() const { return cell_->is_empty(); }
  const std::optional<double>& number() {
    if (!(ready_ & kNumber)) {
      number_ = cell_number(*cell_);
      ready_ |= kNumber;
    }
    return number_;
  }
  const std::optional<std::int64_t>& day() {
    if (!(ready_ & kDay)) {
      if (auto d = cell_date(*cell_)) day_ = day_number(*d);
      ready_ |= kDay;
    }
    return day_;
  }
  const std::string& text() {
    if (!(ready_ & kText)) {
      text_ = lower(cell_->display());
      ready_ |= kText;
    }
    return text_;
  }

 private:
  static constexpr std::uint8_t kNumber = 1, kDay = 2, kText = 4;
  const Cell* cell_;
  std::uint8_t ready_ = 0;
  std::optional<double> number_;
  std::optional<std::int64_t> day_;
  std::string text_;
};

// The sort order of two cells: empty cells last; two numbers by value (a NaN ties with any number),
// two calendar days by day; otherwise the lowered texts byte by byte.
std::weak_ordering cmp_keys(SortKey& a, SortKey& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::weak_ordering::equivalent;
    return a.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (const auto& na = a.number()) {
    if (const auto& nb = b.number()) {
      if (std::isnan(*na) || std::isnan(*nb)) return std::weak_ordering::equivalent;
      return to_weak(ordered(*na, *nb));
    }
  }
  if (const auto& da = a.day()) {
    if (const auto& db = b.day()) return to_weak(ordered(*da, *db));
  }
  return to_weak(compare_bytes(a.text(), b.text()));
}

}  // namespace

namespace {

// One sort column of numbers and empty cells, packed: each value beside its place.
struct Numbered {
  double value;
  std::uint32_t place;
  bool empty;
};

// The first `need` places of `packed` (in place order) by value: empty cells after the numbers,
// before them when descending, ties in place order as a stable sort leaves them.
std::vector<std::uint32_t> numbered_order(std::vector<Numbered>& packed, bool desc, std::size_t need) {
  auto before = [desc](const Numbered& a, const Numbered& b) {
    if (a.empty || b.empty) {
      if (a.empty != b.empty) return b.empty ? !desc : desc;
    } else if (a.value != b.value) {
      return desc ? a.value > b.value : a.value < b.value;
    }
    return a.place < b.place;
  };
  need = std::min(need, packed.size());
  if (need == packed.size()) std::sort(packed.begin(), packed.end(), before);
  else std::partial_sort(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(need), packed.end(), before);
  std::vector<std::uint32_t> order(need);
  for (std::size_t k = 0; k < need; ++k) order[k] = packed[k].place;
  return order;
}

// The order of `n` rows by the sort columns, `cell_of(i, column)` giving row i's cell: row numbers
// are sorted, comparing keys read once per cell, so the rows themselves never move.
template <class CellOf>
std::expected<std::vector<std::uint32_t>, std::string> sorted_order(std::size_t n, const std::vector<std::string>& columns,
                                                                   const std::vector<OrderSpec>& specs, CellOf cell_of) {
  std::vector<std::pair<std::size_t, bool>> keys;
  for (const auto& s : specs) {
    auto index = column_index_by_name(columns, s.column);
    if (!index) {
      std::string all;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) all += ", ";
        all += columns[i];
      }
      return std::unexpected(fmt::format("Колонка сортировки «{}» не найдена; есть: {}", s.column, all));
    }
    keys.emplace_back(*index, s.desc);
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (keys.empty()) return order;
  if (keys.size() == 1) {
    // One column of numbers (and empty cells): the same comparisons over a packed array, each
    // value beside its row number, so the sort reads memory in order.
    std::vector<Numbered> packed;
    packed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Cell& c = cell_of(i, keys[0].first);
      if (c.is_empty()) {
        packed.push_back({0, static_cast<std::uint32_t>(i), true});
        continue;
      }
      const auto v = cell_number(c);
      if (!v || std::isnan(*v)) break;
      packed.push_back({*v, static_cast<std::uint32_t>(i), false});
    }
    if (packed.size() == n) return numbered_order(packed, keys[0].second, n);
  }
  std::vector<std::vector<SortKey>> key_cells(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    key_cells[k].reserve(n);
    for (std::size_t i = 0; i < n; ++i) key_cells[k].emplace_back(cell_of(i, keys[k].first));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto c = cmp_keys(key_cells[k][x], key_cells[k][y]);
      if (c == 0) continue;
      return keys[k].second ? c > 0 : c < 0;
    }
    return false;
  });
  return order;
}

}  // namespace

std::expected<void, std::string> sort_rows(std::vector<Row>& rows, const std::vector<std::string>& columns,
                                           const std::vector<OrderSpec>& specs) {
  if (specs.empty()) return {};
  auto order = sorted_order(rows.size(), columns, specs,
                            [&](std::size_t i, std::size_t column) -> const Cell& { return cell_at(rows[i], column); });
  if (!order) return std::unexpected(order.error());
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::uint32_t i : *order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Grouping

std::string date_part_key(DatePart part, const CellDateTime& d) {
  switch (part) {
    case DatePart::Day: return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
    case DatePart::Month: return fmt::format("{:04}-{:02}", d.year, d.month);
    case DatePart::Quarter: return fmt::format("{}-Q{}", d.year, (d.month - 1) / 3 + 1);
    case DatePart::Year: return fmt::format("{:04}", d.year);
  }
  return {};
}

std::expected<GroupKey, std::string> GroupKey::parse(const Table& table, const json& item) {
  GroupKey key;
  if (!item.is_object()) {
    auto c = resolve_column(table, item);
    if (!c) return std::unexpected(c.error());
    key.column = *c;
    return key;
  }
  auto c = resolve_column(table, member(item, "column"));
  if (!c) return std::unexpected(c.error());
  key.column = *c;
  const json& period = item.contains("by") ? item["by"] : member(item, "period");
  if (period.is_string()) {
    const std::string word = trimmed_lower(period.get_ref<const std::string&>());
    static const std::pair<const char*, DatePart> words[] = {
        {"day", DatePart::Day},     {"date", DatePart::Day},        {"день", DatePart::Day},
        {"дата", DatePart::Day},    {"month", DatePart::Month},     {"месяц", DatePart::Month},
        {"quarter", DatePart::Quarter}, {"квартал", DatePart::Quarter}, {"year", DatePart::Year},
        {"год", DatePart::Year}};
    for (const auto& [w, p] : words)
      if (word == w) key.part = p;
    if (!key.part) return std::unexpected(fmt::format("Период группировки «{}» неизвестен: day, month, quarter, year", word));
  }
  return key;
}

Cell GroupKey::cell_of(const Row& row) const {
  const Cell& x = cell_at(row, column);
  if (!part) return x;
  if (auto d = cell_date(x)) return Cell::text(date_part_key(*part, *d));
  return Cell::text("без даты");
}

std::expected<AggFn, std::string> parse_agg(std::string_view name) {
  const std::string key = trimmed_lower(name);
  static const std::pair<const char*, AggFn> names[] = {
      {"sum", AggFn::Sum},     {"сумма", AggFn::Sum},         {"avg", AggFn::Avg},
      {"average", AggFn::Avg}, {"среднее", AggFn::Avg},       {"min", AggFn::Min},
      {"минимум", AggFn::Min}, {"max", AggFn::Max},           {"максимум", AggFn::Max},
      {"count", AggFn::Count}, {"количество", AggFn::Count},  {"count_distinct", AggFn::CountDistinct},
      {"distinct", AggFn::CountDistinct}, {"уникальных", AggFn::CountDistinct}};
  for (const auto& [n, f] : names)
    if (key == n) return f;
  return std::unexpected(fmt::format("Агрегат «{}» неизвестен: sum, avg, min, max, count, count_distinct", key));
}

std::expected<AggregateSpec, std::string> parse_aggregate(const Table& table, const json& item) {
  auto c = resolve_column(table, member(item, "column"));
  if (!c) return std::unexpected(c.error());
  std::string fn_name = "sum";
  if (item.contains("fn")) {
    if (item["fn"].is_string()) fn_name = item["fn"].get<std::string>();
  } else if (member(item, "function").is_string()) {
    fn_name = item["function"].get<std::string>();
  }
  auto fn = parse_agg(fn_name);
  if (!fn) return std::unexpected(fn.error());
  AggregateSpec spec{*c, *fn, {}};
  const json& alias = member(item, "alias");
  spec.name = alias.is_string() ? alias.get<std::string>() : fmt::format("{}({})", agg_name(*fn), table.headers[*c]);
  return spec;
}

Cell aggregate(const std::vector<const Row*>& rows, std::size_t column, AggFn fn) {
  if (fn == AggFn::Count) {
    std::size_t n = 0;
    for (const Row* r : rows) n += cell_at(*r, column).is_empty() ? 0 : 1;
    return Cell::number(static_cast<double>(n));
  }
  if (fn == AggFn::CountDistinct) {
    std::set<std::string> seen;
    for (const Row* r : rows) {
      const Cell& x = cell_at(*r, column);
      if (!x.is_empty()) seen.insert(trimmed_lower(x.display()));
    }
    return Cell::number(static_cast<double>(seen.size()));
  }
  sheets::ExactSum sum;
  double least = INFINITY, greatest = -INFINITY;
  std::size_t count = 0;
  for (const Row* r : rows) {
    const Cell& x = cell_at(*r, column);
    std::optional<double> v;
    if (x.kind() == Cell::Kind::Number || x.kind() == Cell::Kind::Text || x.kind() == Cell::Kind::Bool) v = cell_number(x);
    if (!v) continue;
    ++count;
    sum.add(*v);
    if (*v < least) least = *v;
    if (*v > greatest) greatest = *v;
  }
  if (count == 0) return Cell::empty();
  switch (fn) {
    case AggFn::Sum: return Cell::number(round6(sum.total()));
    case AggFn::Avg: return Cell::number(round6(sum.total() / static_cast<double>(count)));
    case AggFn::Min: return Cell::number(round6(least));
    default: return Cell::number(round6(greatest));
  }
}

// ---------------------------------------------------------------------------------------------
// One query over the rows of a table, whichever way they are held: a sheet's rows of cells, or a
// CSV file's columns. A source answers, for the cell at (row, column), what the cell functions
// above read from a Cell: empty or not, its text when it is a text cell, its display, its number
// (cell_number), its calendar day (cell_date), its JSON and the Cell itself.

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

CellDateTime day_date(std::int64_t day) {
  CellDateTime d;
  const std::int64_t year = floor_div(day, 10000);
  const std::int64_t rest = day - year * 10000;
  d.year = static_cast<int>(year);
  d.month = static_cast<std::uint8_t>(rest / 100);
  d.day = static_cast<std::uint8_t>(rest % 100);
  return d;
}

class RowsSource {
 public:
  explicit RowsSource(const Table& table) : rows_(table.rows) {}
  std::size_t size() const { return rows_.size(); }
  const Cell& cell(std::size_t i, std::size_t c) const { return cell_at(rows_[i], c); }
  bool empty(std::size_t i, std::size_t c) const { return cell(i, c).is_empty(); }
  std::optional<std::string_view> text(std::size_t i, std::size_t c) const {
    const Cell& x = cell(i, c);
    if (x.kind() == Cell::Kind::Text) return x.as_text();
    return std::nullopt;
  }
  std::string display(std::size_t i, std::size_t c) const { return cell(i, c).display(); }
  std::optional<double> number(std::size_t i, std::size_t c) const { return cell_number(cell(i, c)); }
  std::optional<double> number(std::size_t i, std::size_t c, Currency& currency) const {
    return cell_number(cell(i, c), currency);
  }
  std::optional<std::int64_t> day(std::size_t i, std::size_t c) const {
    if (auto d = cell_date(cell(i, c))) return day_number(*d);
    return std::nullopt;
  }
  json to_json(std::size_t i, std::size_t c) const { return cell(i, c).to_json(); }

 private:
  const std::vector<Row>& rows_;
};

// The data rows of a CSV file's columns: grid rows from `first` on. Every cell is a text or empty.
class ColumnsSource {
 public:
  ColumnsSource(const detail::CsvColumns& columns, std::size_t first)
      : columns_(columns), first_(first), size_(columns.rows() > first ? columns.rows() - first : 0),
        numbers_(columns.width()), days_(columns.width()) {}
  std::size_t size() const { return size_; }
  Cell cell(std::size_t i, std::size_t c) const { return columns_.cell(first_ + i, c); }
  bool empty(std::size_t i, std::size_t c) const { return columns_.empty(first_ + i, c); }
  std::optional<std::string_view> text(std::size_t i, std::size_t c) const {
    if (empty(i, c)) return std::nullopt;
    return columns_.text(first_ + i, c);
  }
  std::string display(std::size_t i, std::size_t c) const { return std::string(columns_.text(first_ + i, c)); }
  std::optional<double> number(std::size_t i, std::size_t c) const {
    Currency currency = Currency::Rouble;
    return number(i, c, currency);
  }
  std::optional<double> number(std::size_t i, std::size_t c, Currency& currency) const {
    const auto*& n = numbers_[c];
    if (!n) n = &columns_.numbers(c);
    const std::uint8_t valid = n->valid[first_ + i];
    if (!valid) return std::nullopt;
    currency = static_cast<Currency>(valid - 1);
    return n->value[first_ + i];
  }
  std::optional<std::int64_t> day(std::size_t i, std::size_t c) const {
    const auto*& d = days_[c];
    if (!d) d = &columns_.days(c);
    const std::int64_t v = (*d)[first_ + i];
    if (v == detail::CsvColumns::kNoDay) return std::nullopt;
    return v;
  }
  json to_json(std::size_t i, std::size_t c) const {
    if (empty(i, c)) return nullptr;
    return std::string(columns_.text(first_ + i, c));
  }

 private:
  const detail::CsvColumns& columns_;
  std::size_t first_, size_;
  mutable std::vector<const detail::CsvColumns::Numbers*> numbers_;
  mutable std::vector<const detail::CsvColumns::Days*> days_;
};

// The lowered text of a column's cells (trimmed too, or not), worked out once per distinct text:
// the same few statuses or months recur on every row. A view of it lasts until the next call.
class Lowered {
 public:
  explicit Lowered(bool trim) : trim_(trim) {}
  template <class Src>
  std::string_view of(const Src& src, std::size_t i, std::size_t c) {
    if (auto t = src.text(i, c)) {
      if (auto it = memo_.find(*t); it != memo_.end()) return it->second;
      std::string v = fold(*t);
      if (memo_.size() < kKept) return memo_.emplace(*t, std::move(v)).first->second;
      scratch_ = std::move(v);
      return scratch_;
    }
    scratch_ = fold(src.display(i, c));
    return scratch_;
  }

 private:
  static constexpr std::size_t kKept = 1 << 16;
  std::string fold(std::string_view t) const { return trim_ ? trimmed_lower(t) : lower(t); }
  bool trim_;
  std::unordered_map<std::string_view, std::string> memo_;
  std::string scratch_;
};

// A filter's value with what compare_cell derives from it worked out once for the whole table.
struct PreparedValue {
  std::optional<double> number;
  std::optional<std::int64_t> day;
  std::string folded;
  explicit PreparedValue(const json& value) {
    if (value.is_number()) number = value.get<double>();
    else if (value.is_boolean()) number = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string()) number = parse_number_ru(value.get_ref<const std::string&>());
    if (value.is_string())
      if (auto d = text_date(value.get_ref<const std::string&>())) day = day_number(*d);
    folded = trimmed_lower(value_display(value));
  }
  // The same answer as compare_cell(cell, value), `folds` giving the cell's trimmed lowered text.
  template <class Src>
  CompareResult compare(const Src& src, std::size_t i, std::size_t c, Lowered& folds) const {
    if (number) {
      if (auto n = src.number(i, c)) {
        if (std::isnan(*n) || std::isnan(*number)) return CompareResult::Unordered;
        return ordered(*n, *number);
      }
    }
    if (day)
      if (auto cd = src.day(i, c)) return ordered(*cd, *day);
    return compare_bytes(folds.of(src, i, c), folded);
  }
};

struct PreparedFilter {
  std::size_t column;
  FilterOp op;
  std::vector<PreparedValue> values;  // one; In: each of the list; Between: the two ends
  bool list = false;                  // In with a list, Between with its two ends
  std::string lowered;                // the value's lowered text, for the text operators
  Lowered folds{true}, lowers{false};
};

std::vector<PreparedFilter> prepare(const std::vector<Filter>& filters) {
  std::vector<PreparedFilter> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    PreparedFilter& p = out.emplace_back(PreparedFilter{f.column, f.op, {}, false, lower(value_display(f.value))});
    if (f.op == FilterOp::In && f.value.is_array()) {
      p.list = true;
      for (const auto& e : f.value) p.values.emplace_back(e);
    } else if (f.op == FilterOp::Between) {
      p.list = f.value.is_array() && f.value.size() == 2;
      if (p.list) {
        p.values.emplace_back(f.value[0]);
        p.values.emplace_back(f.value[1]);
      }
    } else {
      p.values.emplace_back(f.value);
    }
  }
  return out;
}

// Whether the cell at (i, its column) passes the filter it was prepared from.
template <class Src>
bool holds_prepared(PreparedFilter& f, const Src& src, std::size_t i) {
  const std::size_t c = f.column;
  const bool empty = src.empty(i, c);
  auto text = [&] { return f.lowers.of(src, i, c); };
  auto cmp = [&] { return f.values.front().compare(src, i, c, f.folds); };
  switch (f.op) {
    case FilterOp::Eq: return !empty && cmp() == CompareResult::Equal;
    case FilterOp::Ne: return empty || cmp() != CompareResult::Equal;
    case FilterOp::Gt: return !empty && cmp() == CompareResult::Greater;
    case FilterOp::Gte: {
      if (empty) return false;
      const auto r = cmp();
      return r == CompareResult::Equal || r == CompareResult::Greater;
    }
    case FilterOp::Lt: return !empty && cmp() == CompareResult::Less;
    case FilterOp::Lte: {
      if (empty) return false;
      const auto r = cmp();
      return r == CompareResult::Equal || r == CompareResult::Less;
    }
    case FilterOp::Contains: return text().find(f.lowered) != std::string::npos;
    case FilterOp::NotContains: return text().find(f.lowered) == std::string::npos;
    case FilterOp::StartsWith: return leading_trimmed(text()).starts_with(detail::trim_unicode(f.lowered));
    case FilterOp::EndsWith: return trailing_trimmed(text()).ends_with(detail::trim_unicode(f.lowered));
    case FilterOp::Empty: return empty || detail::trim_unicode(text()).empty();
    case FilterOp::NotEmpty: return !empty && !detail::trim_unicode(text()).empty();
    case FilterOp::In:
      if (f.list) {
        for (const auto& v : f.values)
          if (v.compare(src, i, c, f.folds) == CompareResult::Equal) return true;
        return false;
      }
      return cmp() == CompareResult::Equal;
    case FilterOp::Between: {
      if (empty || !f.list) return false;
      const auto lo = f.values[0].compare(src, i, c, f.folds);
      const auto hi = f.values[1].compare(src, i, c, f.folds);
      return (lo == CompareResult::Equal || lo == CompareResult::Greater) &&
             (hi == CompareResult::Equal || hi == CompareResult::Less);
    }
  }
  return false;
}

template <class Src>
std::expected<json, std::string> duplicates_mode(const Table& table, const Src& src,
                                                 const std::vector<std::uint32_t>& matched, const json& spec) {
  std::vector<std::size_t> keys;
  for (const auto& item : spec) {
    auto c = resolve_column(table, item);
    if (!c) return std::unexpected(c.error());
    keys.push_back(*c);
  }
  struct Group {
    std::vector<std::size_t> rows;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Lowered> folds(keys.size(), Lowered(true));
  for (std::size_t i : matched) {
    std::string joined;
    bool any = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::string_view text = folds[k].of(src, i, keys[k]);
      any = any || !text.empty();
      joined += std::to_string(text.size());
      joined += ':';
      joined += text;
    }
    if (!any) continue;
    auto [it, added] = index.emplace(std::move(joined), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].rows.push_back(i);
  }
  std::vector<const Group*> dup;
  std::uint64_t dup_rows = 0;
  for (const auto& g : groups)
    if (g.rows.size() >= 2) {
      dup.push_back(&g);
      dup_rows += g.rows.size() - 1;
    }
  std::stable_sort(dup.begin(), dup.end(), [](const Group* a, const Group* b) { return a->rows.size() > b->rows.size(); });
  json list = json::array();
  for (std::size_t g = 0; g < dup.size() && g < 200; ++g) {
    json key = json::array();
    for (std::size_t k : keys) key.push_back(src.to_json(dup[g]->rows.front(), k));
    json rows = json::array();
    for (std::size_t i : dup[g]->rows) rows.push_back(static_cast<std::uint64_t>(table.first_data_row) + i);
    // Keys in the order count, key, rows: alphabetical anyway.
    list.push_back(json{{"count", dup[g]->rows.size()}, {"key", std::move(key)}, {"rows", std::move(rows)}});
  }
  json answer = json::object();
  answer["duplicate_groups"] = dup.size();
  answer["duplicate_rows"] = dup_rows;
  answer["groups_listed"] = list.size();
  answer["groups"] = std::move(list);
  json key_columns = json::array();
  for (std::size_t k : keys) key_columns.push_back(table.headers[k]);
  answer["key_columns"] = std::move(key_columns);
  answer["mode"] = "duplicates";
  return answer;
}

// Each matched row's group, numbered in the order groups first appear, and the groups' key cells:
// one pass, each key column's text worked out once per distinct text (a date's period once per
// distinct day), rows of equal keys meeting in one group.
template <class Src>
struct Grouping {
  std::vector<std::uint32_t> group_of;   // per matched row
  std::vector<std::uint32_t> first_row;  // per group
  std::vector<Row> key_cells;            // per group

  Grouping(const Src& src, const std::vector<GroupKey>& keys, const std::vector<std::uint32_t>& matched) {
    group_of.reserve(matched.size());
    if (keys.empty()) {
      for (std::size_t m = 0; m < matched.size(); ++m) group_of.push_back(0);
      if (!matched.empty()) {
        first_row.push_back(matched.front());
        key_cells.emplace_back();
      }
      return;
    }
    // Per key column: the distinct key texts, and what leads to them.
    struct Column {
      std::unordered_map<std::string, std::uint32_t> ids;
      std::vector<std::string> texts;
      std::unordered_map<std::string_view, std::uint32_t> by_text;
      std::unordered_map<std::int64_t, std::uint32_t> by_day;
      std::uint32_t id(std::string key) {
        auto [it, added] = ids.emplace(std::move(key), static_cast<std::uint32_t>(texts.size()));
        if (added) texts.push_back(it->first);
        return it->second;
      }
    };
    std::vector<Column> columns(keys.size());
    std::vector<std::uint32_t> single;  // one key: group by its id
    std::unordered_map<std::string, std::uint32_t> joined_groups;
    std::string joined;
    for (const std::uint32_t i : matched) {
      joined.clear();
      std::uint32_t last = 0;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const GroupKey& key = keys[k];
        Column& col = columns[k];
        std::uint32_t id;
        if (key.part) {
          if (auto d = src.day(i, key.column)) {
            auto it = col.by_day.find(*d);
            if (it == col.by_day.end()) it = col.by_day.emplace(*d, col.id(date_part_key(*key.part, day_date(*d)))).first;
            id = it->second;
          } else {
            id = col.id(std::string());
          }
        } else if (auto t = src.text(i, key.column)) {
          auto it = col.by_text.find(*t);
          if (it == col.by_text.end()) it = col.by_text.emplace(*t, col.id(trimmed_lower(*t))).first;
          id = it->second;
        } else {
          id = col.id(trimmed_lower(src.display(i, key.column)));
        }
        last = id;
        if (keys.size() > 1) joined.append(reinterpret_cast<const char*>(&id), sizeof id);
      }
      std::uint32_t g;
      if (keys.size() == 1) {
        if (last >= single.size()) single.resize(last + 1, UINT32_MAX);
        if (single[last] == UINT32_MAX) single[last] = static_cast<std::uint32_t>(first_row.size());
        g = single[last];
      } else {
        g = joined_groups.emplace(joined, static_cast<std::uint32_t>(first_row.size())).first->second;
      }
      if (g == first_row.size()) {
        first_row.push_back(i);
        Row cells;
        for (std::size_t k = 0; k < keys.size(); ++k) {
          if (!keys[k].part) cells.push_back(Cell(src.cell(i, keys[k].column)));
          else if (auto d = src.day(i, keys[k].column)) cells.push_back(Cell::text(date_part_key(*keys[k].part, day_date(*d))));
          else cells.push_back(Cell::text("без даты"));
        }
        key_cells.push_back(std::move(cells));
      }
      group_of.push_back(g);
    }
  }
};

// "значения" or "значений" after "из {n}", "группе" or "группах" after "в {n}".
const char* of_values(std::size_t n) { return n % 10 == 1 && n % 100 != 11 ? "значения" : "значений"; }
const char* in_groups(std::size_t n) { return n % 10 == 1 && n % 100 != 11 ? "группе" : "группах"; }

// A field's text as an example in a sentence: at most 40 characters.
std::string example_text(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < 40; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return end < text.size() ? std::string(text.substr(0, end)) + "…" : std::string(text);
}

// The aggregates of every group in one pass over the matched rows, in row order within each group
// (the order aggregate() adds them up in). A sum, mean, least or greatest left empty although the
// group's cells were not (none of them reads as a number) is said in `notes`, naming the column and
// a value of it: an empty answer beside a count of 8 tells the model nothing. So is one that left
// some of its cells out, with how many: a partial sum beside a full count reads as the whole.
template <class Src>
std::vector<Row> aggregate_groups(const Src& src, const std::vector<std::uint32_t>& matched,
                                  const Grouping<Src>& grouping, const std::vector<AggregateSpec>& aggs,
                                  const std::vector<std::string>& headers, std::vector<std::string>& notes) {
  struct Acc {
    sheets::ExactSum sum;
    double least = INFINITY, greatest = -INFINITY;
    std::size_t count = 0, filled = 0;
    std::size_t first_unread = SIZE_MAX;  // among the matched rows
    std::array<std::size_t, kCurrencies> by_currency{};  // the values read, by the currency they name
    bool mixed() const { return std::count_if(by_currency.begin(), by_currency.end(), [](std::size_t n) { return n != 0; }) > 1; }
  };
  const std::size_t groups = grouping.first_row.size();
  std::vector<Row> out(groups);
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const std::size_t c = aggs[a].column;
    const AggFn fn = aggs[a].fn;
    if (fn == AggFn::CountDistinct) {
      std::vector<std::set<std::string>> seen(groups);
      Lowered folds(true);
      for (std::size_t m = 0; m < matched.size(); ++m)
        if (!src.empty(matched[m], c)) seen[grouping.group_of[m]].insert(std::string(folds.of(src, matched[m], c)));
      for (std::size_t g = 0; g < groups; ++g) out[g].push_back(Cell::number(static_cast<double>(seen[g].size())));
      continue;
    }
    std::vector<Acc> acc(groups);
    for (std::size_t m = 0; m < matched.size(); ++m) {
      Acc& x = acc[grouping.group_of[m]];
      if (fn == AggFn::Count) {
        x.count += src.empty(matched[m], c) ? 0 : 1;
        continue;
      }
      if (src.empty(matched[m], c)) continue;
      ++x.filled;
      Currency currency = Currency::Rouble;
      const auto v = src.number(matched[m], c, currency);
      if (!v) {
        x.first_unread = std::min(x.first_unread, m);
        continue;
      }
      ++x.count;
      ++x.by_currency[static_cast<std::size_t>(currency)];
      x.sum.add(*v);
      if (*v < x.least) x.least = *v;
      if (*v > x.greatest) x.greatest = *v;
    }
    for (std::size_t g = 0; g < groups; ++g) {
      const Acc& x = acc[g];
      if (fn == AggFn::Count) out[g].push_back(Cell::number(static_cast<double>(x.count)));
      else if (x.count == 0) out[g].push_back(Cell::empty());
      else if (fn == AggFn::Sum) out[g].push_back(Cell::number(round6(x.sum.total())));
      else if (fn == AggFn::Avg) out[g].push_back(Cell::number(round6(x.sum.total() / static_cast<double>(x.count))));
      else if (fn == AggFn::Min) out[g].push_back(Cell::number(round6(x.least)));
      else out[g].push_back(Cell::number(round6(x.greatest)));
    }
    if (fn == AggFn::Count) continue;
    // Groups left empty by cells none of which reads as a number, and the values left out of the
    // groups that have a result: a partial sum is said as such, never given as the whole.
    std::size_t empty_groups = 0, unread = 0, example = SIZE_MAX;
    std::size_t partial_groups = 0, left_out = 0, of_filled = 0, left_example = SIZE_MAX;
    for (const Acc& x : acc) {
      if (x.count == 0 && x.filled != 0) {
        ++empty_groups;
        unread += x.filled;
        example = std::min(example, x.first_unread);
      } else if (x.count != 0 && x.filled > x.count) {
        ++partial_groups;
        left_out += x.filled - x.count;
        of_filled += x.filled;
        left_example = std::min(left_example, x.first_unread);
      }
    }
    if (empty_groups != 0) {
      const std::string value = example_text(src.display(matched[example], c));
      const std::string why =
          unread == 1 ? fmt::format("значение «{}» колонки «{}» не прочитано как число", value, headers[c])
                      : fmt::format("ни одно из {} {} колонки «{}» не прочитано как число, например «{}»", unread,
                                    of_values(unread), headers[c], value);
      if (empty_groups == groups) notes.push_back(fmt::format("{} — пусто: {}.", aggs[a].name, why));
      else
        notes.push_back(fmt::format("{} — пусто в {} {} из {}: в них {}.", aggs[a].name, empty_groups,
                                    in_groups(empty_groups), groups, why));
    }
    // Values in more than one currency taken into one figure: said, with how many of each.
    std::size_t mixed_groups = 0;
    std::array<std::size_t, kCurrencies> mixed_counts{};
    for (const Acc& x : acc) {
      if (!x.mixed()) continue;
      ++mixed_groups;
      for (std::size_t k = 0; k < kCurrencies; ++k) mixed_counts[k] += x.by_currency[k];
    }
    if (mixed_groups != 0) {
      std::string counts;
      for (std::size_t k = 0; k < kCurrencies; ++k)
        if (mixed_counts[k] != 0)
          counts += fmt::format("{}{} — {}", counts.empty() ? "" : ", ", currency_code(static_cast<Currency>(k)), mixed_counts[k]);
      if (groups == 1)
        notes.push_back(fmt::format("{} — значения колонки «{}» в разных валютах ({}) посчитаны вместе, как одна валюта.",
                                    aggs[a].name, headers[c], counts));
      else
        notes.push_back(fmt::format("{} — в {} {} из {} значения колонки «{}» в разных валютах ({}) посчитаны вместе, как "
                                    "одна валюта.",
                                    aggs[a].name, mixed_groups, in_groups(mixed_groups), groups, headers[c], counts));
    }
    if (partial_groups != 0) {
      const std::string value = example_text(src.display(matched[left_example], c));
      const std::string where =
          groups == 1 ? std::string() : fmt::format(" в {} {} из {}", partial_groups, in_groups(partial_groups), groups);
      const std::string why = left_out == 1 ? fmt::format("значение «{}» не прочитано как число", value)
                                            : fmt::format("они не прочитаны как число, например «{}»", value);
      notes.push_back(fmt::format("{} — без {} из {} {} колонки «{}»{}: {}.", aggs[a].name, left_out, of_filled,
                                  of_values(of_filled), headers[c], where, why));
    }
  }
  return out;
}

// The first `need` places of the order of the chosen rows by `specs` (the rest of the order is not
// worked out when it is not needed): columns are "_row" (the rows' numbers) and then `selected`.
template <class Src>
std::expected<std::vector<std::uint32_t>, std::string> chosen_order(const Src& src, const Table& table,
                                                                    const std::vector<std::uint32_t>& chosen,
                                                                    const std::vector<std::size_t>& selected,
                                                                    const std::vector<std::string>& columns,
                                                                    const std::vector<OrderSpec>& specs,
                                                                    std::size_t need) {
  const std::size_t n = chosen.size();
  auto row_number = [&](std::size_t k) {
    return static_cast<double>(static_cast<std::uint64_t>(table.first_data_row) + chosen[k]);
  };
  if (specs.size() == 1) {
    // One column of numbers (and empty cells): a packed array of each value beside its place,
    // only its first `need` put in order (ties in the order of the rows, as a stable sort leaves
    // them).
    auto index = column_index_by_name(columns, specs[0].column);
    if (index) {
      std::vector<Numbered> packed;
      packed.reserve(n);
      for (std::size_t k = 0; k < n; ++k) {
        if (*index == 0) {
          packed.push_back({row_number(k), static_cast<std::uint32_t>(k), false});
          continue;
        }
        const std::size_t c = selected[*index - 1];
        if (src.empty(chosen[k], c)) {
          packed.push_back({0, static_cast<std::uint32_t>(k), true});
          continue;
        }
        const auto v = src.number(chosen[k], c);
        if (!v || std::isnan(*v)) break;
        packed.push_back({*v, static_cast<std::uint32_t>(k), false});
      }
      if (packed.size() == n) return numbered_order(packed, specs[0].desc, need);
    }
  }
  // Otherwise the cells of the sort columns, compared as sort_rows compares them.
  std::vector<std::pair<std::size_t, std::vector<Cell>>> held;
  for (const auto& s : specs) {
    auto index = column_index_by_name(columns, s.column);
    if (!index || std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.first == *index; })) continue;
    std::vector<Cell> cells;
    cells.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
      cells.push_back(*index == 0 ? Cell::number(row_number(k)) : Cell(src.cell(chosen[k], selected[*index - 1])));
    held.emplace_back(*index, std::move(cells));
  }
  return sorted_order(n, columns, specs, [&](std::size_t k, std::size_t column) -> const Cell& {
    for (const auto& [index, cells] : held)
      if (index == column) return cells[k];
    static const Cell none;
    return none;
  });
}

template <class Src>
std::expected<json, std::string> run_query(const json& args, const Table& table, const Src& src) {
  auto filters = read_filters(table, args);
  if (!filters) return std::unexpected(filters.error());

  std::vector<PreparedFilter> prepared = prepare(*filters);
  std::vector<std::uint32_t> matched;
  matched.reserve(prepared.empty() ? src.size() : 0);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (std::all_of(prepared.begin(), prepared.end(), [&](PreparedFilter& f) { return holds_prepared(f, src, i); }))
      matched.push_back(static_cast<std::uint32_t>(i));
  }
  prepared.clear();
  const std::size_t matched_count = matched.size();

  json answer;
  const json& dup = member(args, "duplicates_by");
  if (dup.is_array() && !dup.empty()) {
    auto d = duplicates_mode(table, src, matched, dup);
    if (!d) return std::unexpected(d.error());
    answer = std::move(*d);
  } else {
    std::vector<GroupKey> keys;
    if (const json& g = member(args, "group_by"); g.is_array())
      for (const auto& item : g) {
        auto k = GroupKey::parse(table, item);
        if (!k) return std::unexpected(k.error());
        keys.push_back(*k);
      }
    std::vector<AggregateSpec> aggs;
    if (const json& a = member(args, "aggregate"); a.is_array())
      for (const auto& item : a) {
        auto s = parse_aggregate(table, item);
        if (!s) return std::unexpected(s.error());
        aggs.push_back(std::move(*s));
      }
    std::vector<OrderSpec> order = parse_order(args);

    std::vector<std::string> columns;
    answer = json::object();
    if (!keys.empty() || !aggs.empty()) {
      for (const auto& k : keys)
        columns.push_back(k.part ? fmt::format("{} ({})", table.headers[k.column], date_part_display(*k.part))
                                 : table.headers[k.column]);
      for (const auto& a : aggs) columns.push_back(a.name);
      Grouping<Src> grouping(src, keys, matched);
      std::vector<std::string> notes;
      std::vector<Row> values = aggregate_groups(src, matched, grouping, aggs, table.headers, notes);
      std::vector<Row> result = std::move(grouping.key_cells);
      for (std::size_t g = 0; g < result.size(); ++g)
        for (auto& cell : values[g]) result[g].push_back(std::move(cell));
      if (order.empty())
        for (std::size_t k = 0; k < keys.size(); ++k)
          if (keys[k].part) order.push_back({columns[k], false});
      if (auto s = sort_rows(result, columns, order); !s) return std::unexpected(s.error());
      answer["groups"] = result.size();
      answer["mode"] = "aggregate";
      if (!notes.empty()) {
        std::string note;
        for (const auto& n : notes) note += (note.empty() ? "" : " ") + n;
        answer["note"] = std::move(note);
      }
      put_page(answer, args, result);
    } else {
      std::vector<std::size_t> selected;
      if (const json& sel = member(args, "select"); sel.is_array() && !sel.empty()) {
        for (const auto& item : sel) {
          auto c = resolve_column(table, item);
          if (!c) return std::unexpected(c.error());
          selected.push_back(*c);
        }
      } else {
        for (std::size_t c = 0; c < table.headers.size(); ++c) selected.push_back(c);
      }
      columns.push_back("_row");
      for (std::size_t c : selected) columns.push_back(table.headers[c]);
      const bool distinct = member(args, "distinct").is_boolean() && args["distinct"].get<bool>();
      // Only the page's rows are ever built: the rest are put in order by number and left where
      // they are.
      std::vector<std::uint32_t> chosen;
      if (distinct) {
        std::set<std::vector<std::string>> seen;
        std::vector<Lowered> folds(selected.size(), Lowered(true));
        for (std::uint32_t i : matched) {
          std::vector<std::string> key;
          key.reserve(selected.size());
          for (std::size_t k = 0; k < selected.size(); ++k) key.emplace_back(folds[k].of(src, i, selected[k]));
          if (seen.insert(std::move(key)).second) chosen.push_back(i);
        }
      } else {
        chosen = std::move(matched);
        matched.clear();
      }
      const std::size_t chosen_count = chosen.size();
      const auto [offset, limit] = page_bounds(args, chosen_count);
      // A page of thousands of columns ends before its cells reach the bound of a page.
      const std::size_t count = std::min({limit, chosen_count - offset,
                                          std::max<std::size_t>(1, detail::kPageCells / (selected.size() + 1))});
      std::vector<std::uint32_t> sorted;
      if (order.empty()) {
        sorted.resize(offset + count);
        for (std::size_t k = 0; k < sorted.size(); ++k) sorted[k] = static_cast<std::uint32_t>(k);
      } else {
        auto o = chosen_order(src, table, chosen, selected, columns, order, offset + count);
        if (!o) return std::unexpected(o.error());
        sorted = std::move(*o);
      }
      json rows = json::array();
      for (std::size_t k = offset; k < offset + count; ++k) {
        const std::uint32_t i = chosen[sorted[k]];
        json r = json::array();
        r.push_back(Cell::number(static_cast<double>(static_cast<std::uint64_t>(table.first_data_row) + i)).to_json());
        for (std::size_t c : selected) r.push_back(src.to_json(i, c));
        rows.push_back(std::move(r));
      }
      answer["offset"] = offset;
      answer["returned"] = count;
      answer["rows"] = std::move(rows);
      answer["truncated"] = offset + count < chosen_count;
      answer["mode"] = "rows";
    }
    answer["columns"] = columns;
  }
  answer["source_rows"] = src.size();
  answer["matched"] = matched_count;
  return answer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tool

std::pair<std::size_t, std::size_t> page_bounds(const json& args, std::size_t total) {
  std::uint64_t limit = detail::non_negative_integer(args, "limit").value_or(200);
  limit = std::clamp<std::uint64_t>(limit, 1, 2000);
  const std::uint64_t offset = std::min<std::uint64_t>(detail::non_negative_integer(args, "offset").value_or(0), total);
  return {static_cast<std::size_t>(offset), static_cast<std::size_t>(limit)};
}

std::expected<json, std::string> table_query(const json& args) {
  auto input = detail::input_file(args);
  if (!input) return std::unexpected(input.error());
  std::optional<std::uint32_t> header_row;
  if (auto h = json_non_negative(member(args, "header_row"))) header_row = static_cast<std::uint32_t>(*h);
  std::optional<std::string> sheet;
  if (member(args, "sheet").is_string()) sheet = args["sheet"].get<std::string>();
  std::expected<json, std::string> answer;
  Table table;
  if (is_csv(input->path)) {
    // A CSV file is read once into columns and kept; each query finds its table in them.
    auto columns = detail::CsvColumns::cached(input->path);
    if (!columns) return std::unexpected(columns.error());
    const detail::CsvColumns& csv = **columns;
    const std::size_t n = csv.rows(), width = csv.width();
    auto row_cells = [&](std::size_t r) {
      Row row;
      row.reserve(width);
      for (std::size_t c = 0; c < width; ++c) row.push_back(csv.cell(r, c));
      return row;
    };
    std::vector<Row> first;
    for (std::size_t r = 0; r < std::min(n, detail::kHeaderSearchRows + 1); ++r) first.push_back(row_cells(r));
    auto header = detail::find_header(first, n, 0, header_row);
    if (!header) return std::unexpected(header.error());
    table.sheet = "CSV";
    table.header_row = static_cast<std::uint32_t>(*header + 1);
    table.first_data_row = static_cast<std::uint32_t>(*header + 2);
    const Row header_cells = *header < n ? row_cells(*header) : Row();
    table.headers = detail::header_names(*header < n ? &header_cells : nullptr, width, 0);
    answer = run_query(args, table, ColumnsSource(csv, *header + 1));
  } else {
    auto grid = load_grid(input->path, sheet);
    if (!grid) return std::unexpected(grid.error());
    auto built = build_table(std::move(*grid), header_row);
    if (!built) return std::unexpected(built.error());
    table = std::move(*built);
    answer = run_query(args, table, RowsSource(table));
  }
  if (!answer) return answer;
  if (std::string unknown = detail::uncomputed_columns_note(table, true); !unknown.empty()) {
    json& note = (*answer)["note"];
    note = note.is_string() ? note.get<std::string>() + " " + unknown : unknown;
  }
  (*answer)["path"] = input->shown;
  (*answer)["sheet"] = table.sheet;
  (*answer)["header_row"] = table.header_row;
  return answer;
}

}  // namespace velora_tools::xlsx_tools
