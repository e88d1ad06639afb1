#pragma once
// Pages of rows: "limit" (200 by default, 0 counts as 1, at most 2000) and "offset" (clamped),
// each counted only when it is a JSON integer of 0 or more.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools::detail {

struct Page {
  std::size_t offset = 0;
  std::size_t count = 0;
};

inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The cells the rows of one page may hold together, its first row whatever its width: 2,000 rows of
// 16,384 fields each would be gigabytes as JSON. A page that reaches it ends there, and the answer
// counts the rows it holds.
inline constexpr std::size_t kPageCells = 1'000'000;

// The rows a page may hold.
inline std::uint64_t page_limit(const nlohmann::json& args) {
  return std::clamp<std::uint64_t>(non_negative_integer(args, "limit").value_or(200), 1, 2000);
}

inline Page page_of(const nlohmann::json& args, std::size_t total) {
  const std::uint64_t limit = page_limit(args);
  const std::uint64_t offset = std::min<std::uint64_t>(non_negative_integer(args, "offset").value_or(0), total);
  Page page;
  page.offset = static_cast<std::size_t>(offset);
  page.count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - offset));
  return page;
}

// The refusal of a sheet whose used range holds more cells than a grid may.
std::optional<std::string> grid_too_large(std::uint64_t height, std::uint64_t width);

// Some rows of a sheet's used range, built as cells, and the range itself (as a grid would have it).
struct SheetWindow {
  std::uint32_t start_row = 0, start_col = 0;
  std::uint64_t height = 0, width = 0;  // of the used range
  std::uint32_t first = 0;              // 0-based sheet row of rows[0]
  std::vector<Row> rows;                // consecutive rows from `first`, each `width` cells; missing ones are empty
};
// The rows that `choose` picks, from a read that does not build the others; nothing when the
// sheet must be read whole for that (the error or the grid then comes from the whole read).
std::optional<std::expected<SheetWindow, std::string>> read_sheet_window(sheets::Workbook& book,
                                                                         const std::string& sheet,
                                                                         const sheets::RowWindowFn& choose);

}  // namespace velora_tools::xlsx_tools::detail
