#pragma once
// The table query engine: column references, row filters, the order of cells, sorting, duplicate
// rows, grouping with aggregates, and the tool table_query that puts them together over one sheet
// or CSV file.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools {

// A column of the table named by its header, its sheet letters or its 1-based number.
std::expected<std::size_t, std::string> resolve_column(const Table& table, const nlohmann::json& reference);

enum class FilterOp : std::uint8_t {
  Eq, Ne, Gt, Gte, Lt, Lte, Contains, NotContains, StartsWith, EndsWith, Empty, NotEmpty, In, Between
};

struct Filter {
  std::size_t column = 0;
  FilterOp op = FilterOp::Eq;
  nlohmann::json value;
};

enum class CompareResult : std::uint8_t { Less, Equal, Greater, Unordered };

std::expected<FilterOp, std::string> parse_filter_op(std::string_view name);
std::expected<std::vector<Filter>, std::string> read_filters(const Table& table, const nlohmann::json& args);
CompareResult compare_cell(const Cell& cell, const nlohmann::json& value);

// Sorting.
struct OrderSpec {
  std::string column;
  bool desc = false;
};
std::vector<OrderSpec> parse_order(const nlohmann::json& args);
std::optional<std::size_t> column_index_by_name(const std::vector<std::string>& columns, std::string_view name);
std::optional<std::size_t> aggregate_column_index(const std::vector<std::string>& columns, std::string_view normalized);
std::expected<void, std::string> sort_rows(std::vector<Row>& rows, const std::vector<std::string>& columns,
                                           const std::vector<OrderSpec>& specs);

// Grouping.
enum class DatePart : std::uint8_t { Day, Month, Quarter, Year };
std::string date_part_key(DatePart part, const CellDateTime& date);

struct GroupKey {
  std::size_t column = 0;
  std::optional<DatePart> part;
  static std::expected<GroupKey, std::string> parse(const Table& table, const nlohmann::json& item);
  Cell cell_of(const Row& row) const;
};

enum class AggFn : std::uint8_t { Sum, Avg, Min, Max, Count, CountDistinct };
std::expected<AggFn, std::string> parse_agg(std::string_view name);

struct AggregateSpec {
  std::size_t column = 0;
  AggFn fn = AggFn::Sum;
  std::string name;
};
std::expected<AggregateSpec, std::string> parse_aggregate(const Table& table, const nlohmann::json& item);
Cell aggregate(const std::vector<const Row*>& rows, std::size_t column, AggFn fn);

// (offset, limit) of a page of `total` rows.
std::pair<std::size_t, std::size_t> page_bounds(const nlohmann::json& args, std::size_t total);

std::expected<nlohmann::json, std::string> table_query(const nlohmann::json& args);

}  // namespace velora_tools::xlsx_tools
