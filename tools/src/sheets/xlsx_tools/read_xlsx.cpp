// read_xlsx: typed cell values of a workbook or CSV file, one page of rows per sheet.

#include <fmt/format.h>

#include "velora_tools/args.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/paging.hpp"
#include "sheets/xlsx_tools/parsed_cache.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {
constexpr std::size_t kMaxFormulas = 500;

nlohmann::json formula_map(const std::vector<FormulaCell>& formulas) {
  nlohmann::json map = nlohmann::json::object();
  std::size_t count = 0;
  for (const auto& f : formulas) {
    if (count == kMaxFormulas) {
      map["_truncated"] = true;
      break;
    }
    map[cell_text(f.row + 1, f.col + 1)] = "=" + f.text;
    ++count;
  }
  return map;
}
}  // namespace

nlohmann::json sheet_page(const nlohmann::json& args, const Grid& grid, std::optional<std::array<std::uint32_t, 4>> range,
                          std::optional<nlohmann::json> formulas) {
  struct Numbered {
    std::uint32_t number;
    const Row* cells;
  };
  std::vector<Numbered> rows;
  rows.reserve(grid.rows.size());
  for (std::size_t i = 0; i < grid.rows.size(); ++i)
    rows.push_back(Numbered{static_cast<std::uint32_t>(grid.start_row + i + 1), &grid.rows[i]});
  const std::uint32_t s = grid.start_col;
  std::uint32_t first_col = s;
  std::size_t skip = 0, keep = SIZE_MAX;
  if (range) {
    const auto [r1, c1, r2, c2] = *range;
    std::erase_if(rows, [&](const Numbered& n) { return n.number < r1 || n.number > r2; });
    const std::uint32_t k = std::max(c1 - 1, s);
    skip = k - s;
    keep = c2 > k ? c2 - k : 0;
    first_col = k;
  }
  const std::size_t total = rows.size();
  const auto page = detail::page_of(args, total);
  nlohmann::json out_rows = nlohmann::json::array();
  nlohmann::json numbers = nlohmann::json::array();
  for (std::size_t i = page.offset; i < page.offset + page.count; ++i) {
    const Row& cells = *rows[i].cells;
    nlohmann::json row = nlohmann::json::array();
    for (std::size_t j = skip; j < cells.size() && j - skip < keep; ++j) row.push_back(cells[j].to_json());
    out_rows.push_back(std::move(row));
    numbers.push_back(rows[i].number);
  }
  nlohmann::json page_object = nlohmann::json::object();
  if (formulas) page_object["formulas"] = std::move(*formulas);
  page_object["offset"] = page.offset;
  page_object["returned"] = page.count;
  page_object["row_numbers"] = std::move(numbers);
  page_object["rows"] = std::move(out_rows);
  page_object["start_cell"] = column_letter(first_col) + std::to_string(rows.empty() ? 1u : rows.front().number);
  page_object["total_rows"] = total;
  page_object["truncated"] = page.offset + page.count < total;
  return page_object;
}

std::expected<nlohmann::json, std::string> read_xlsx(const nlohmann::json& args) {
  auto input = detail::input_file(args);
  if (!input) return std::unexpected(input.error());
  const std::filesystem::path& file = input->path;
  const std::string& shown = input->shown;
  std::optional<std::string> sheet;
  if (auto it = args.find("sheet"); it != args.end() && it->is_string()) sheet = it->get<std::string>();
  std::optional<std::array<std::uint32_t, 4>> range;
  if (auto it = args.find("range"); it != args.end() && it->is_string()) {
    const std::string text = it->get<std::string>();
    const auto colon = text.find(':');
    std::optional<std::pair<std::uint32_t, std::uint32_t>> a, b;
    if (colon != std::string::npos) {
      a = parse_cell_ref(std::string_view(text).substr(0, colon));
      b = parse_cell_ref(std::string_view(text).substr(colon + 1));
    }
    if (!a || !b) return std::unexpected(fmt::format("Диапазон «{}» не распознан: нужен вид A1:D50", text));
    range = std::array<std::uint32_t, 4>{std::min(a->first, b->first), std::min(a->second, b->second),
                                         std::max(a->first, b->first), std::max(a->second, b->second)};
  }
  bool want_formulas = false;
  if (auto it = args.find("formulas"); it != args.end() && it->is_boolean()) want_formulas = it->get<bool>();

  nlohmann::json out = nlohmann::json::object();
  out["path"] = shown;
  if (is_csv(file)) {
    auto grid = detail::cached<Grid>(file, "grid", [&] { return load_grid(file, std::nullopt); }, detail::grid_bytes);
    if (!grid) return std::unexpected(grid.error());
    out["sheet_names"] = nlohmann::json::array({"CSV"});
    out["sheets"] = nlohmann::json::object({{"CSV", sheet_page(args, **grid, range, std::nullopt)}});
    return out;
  }
  auto book = open_workbook(file);
  if (!book) return std::unexpected(book.error());
  const std::vector<std::string> names = book->sheet_names();
  std::vector<std::string> to_read;
  if (sheet) {
    auto chosen = pick_sheet(names, sheet);
    if (!chosen) return std::unexpected(chosen.error());
    to_read.push_back(*chosen);
  } else {
    to_read = names;
  }
  nlohmann::json sheets = nlohmann::json::object();
  for (const auto& name : to_read) {
    // Paging through a sheet asks for it again and again: it is parsed once while the file stays as it is.
    auto grid = detail::cached<Grid>(
        file, "sheet\n" + name, [&] { return read_sheet_grid(*book, name); }, detail::grid_bytes);
    if (!grid) {
      sheets[name] = nlohmann::json{{"error", grid.error()}};
      continue;
    }
    std::optional<nlohmann::json> formulas;
    if (want_formulas) {
      if (auto list = read_sheet_formulas(*book, name)) formulas = formula_map(*list);
    }
    sheets[name] = sheet_page(args, **grid, range, std::move(formulas));
  }
  out["sheet_names"] = names;
  out["sheets"] = std::move(sheets);
  return out;
}

}  // namespace velora_tools::xlsx_tools
