// The table model: header row detection, distinct header names, padded data rows, column kinds.

#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "velora_ru_office/dates.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/columns.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {

bool header_candidate(const std::vector<Row>& rows, std::size_t n, std::size_t i) {
  std::size_t non_empty = 0, texts = 0;
  for (const auto& c : rows[i]) {
    if (c.is_empty()) continue;
    ++non_empty;
    if (c.kind() == Cell::Kind::Text && !parse_number_ru(c.as_text())) ++texts;
  }
  if (non_empty < 2 || 10 * texts < 6 * non_empty) return false;
  if (i + 1 >= n) return false;
  for (const auto& c : rows[i + 1])
    if (!c.is_empty()) return true;
  return false;
}

}  // namespace

std::string normalize_header(std::string_view text) { return detail::unicode_lower(detail::collapse_whitespace(text)); }

namespace detail {

std::expected<std::size_t, std::string> find_header(const std::vector<Row>& first, std::size_t n,
                                                    std::uint32_t start_row, std::optional<std::uint32_t> header_row) {
  if (header_row) {
    const std::int64_t index = static_cast<std::int64_t>(*header_row) - static_cast<std::int64_t>(start_row) - 1;
    if (index < 0 || index >= static_cast<std::int64_t>(n))
      return std::unexpected(fmt::format("header_row={} вне данных листа: данные занимают строки {}–{}", *header_row,
                                         static_cast<std::uint32_t>(start_row + 1u),
                                         static_cast<std::uint32_t>(start_row + static_cast<std::uint32_t>(n))));
    return static_cast<std::size_t>(index);
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(kHeaderSearchRows, n); ++i)
    if (header_candidate(first, n, i)) return i;
  return 0;
}

std::vector<std::string> header_names(const Row* header, std::size_t width, std::uint32_t start_col) {
  std::vector<std::string> headers;
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t u = 0; u < width; ++u) {
    std::string name;
    if (header && u < header->size()) name = (*header)[u].display();
    name = detail::collapse_whitespace(name);
    if (name.empty()) name = column_letter(static_cast<std::uint32_t>(start_col + u));
    const std::size_t count = ++seen[detail::unicode_lower(name)];
    if (count >= 2) name = fmt::format("{} ({})", name, count);
    headers.push_back(std::move(name));
  }
  return headers;
}

}  // namespace detail

std::expected<Table, std::string> build_table(Grid grid, std::optional<std::uint32_t> header_row) {
  const std::size_t n = grid.rows.size();
  const std::uint32_t s0 = grid.start_row;
  auto found = detail::find_header(grid.rows, n, s0, header_row);
  if (!found) return std::unexpected(found.error());
  const std::size_t header = *found;
  std::size_t width = 0;
  for (const auto& r : grid.rows) width = std::max(width, r.size());

  Table table;
  table.sheet = std::move(grid.sheet);
  table.start_col = grid.start_col;
  table.header_row = static_cast<std::uint32_t>(s0 + header + 1);
  table.first_data_row = static_cast<std::uint32_t>(s0 + header + 2);
  table.headers = detail::header_names(header < n ? &grid.rows[header] : nullptr, width, grid.start_col);
  for (const auto& p : grid.uncomputed)
    if (p.row + 1ull >= table.first_data_row) table.uncomputed.push_back(p);
  if (n > header + 1) {
    table.rows.reserve(n - header - 1);
    for (std::size_t i = header + 1; i < n; ++i) {
      Row row = std::move(grid.rows[i]);
      row.resize(width);
      table.rows.push_back(std::move(row));
    }
  }
  grid.rows.clear();
  return table;
}

std::string column_type(const std::vector<const Cell*>& cells) {
  // Kinds in a fixed order so that ties are decided the same way on every run.
  static const char* kinds[] = {"number", "number_text", "date_text", "text", "bool", "date", "error"};
  std::size_t counts[7] = {};
  std::size_t total = 0;
  for (const Cell* c : cells) {
    int kind;
    switch (c->kind()) {
      case Cell::Kind::Empty: continue;
      case Cell::Kind::Number: kind = 0; break;
      case Cell::Kind::Text:
        if (parse_number_ru(c->as_text())) kind = 1;
        else if (velora_ru_office::parse_date(c->as_text())) kind = 2;
        else kind = 3;
        break;
      case Cell::Kind::Bool: kind = 4; break;
      case Cell::Kind::DateTime: kind = 5; break;
      case Cell::Kind::Error: kind = 6; break;
      default: continue;
    }
    ++counts[kind];
    ++total;
  }
  if (total == 0) return "empty";
  int best = 0;
  for (int k = 1; k < 7; ++k)
    if (counts[k] > counts[best]) best = k;
  if (counts[best] * 10 < total * 8) return "mixed";
  return kinds[best];
}

}  // namespace velora_tools::xlsx_tools
