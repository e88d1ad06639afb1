// read_xlsx: typed cell values of a workbook or CSV file, one page of rows per sheet.

#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "velora_tools/args.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/paging.hpp"
#include "sheets/xlsx_tools/parsed_cache.hpp"
#include "sheets/xlsx_tools/recalculation.hpp"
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

namespace {

// The used rows of a sheet as paging sees them: `height` rows numbered from `first_number`, row i
// given by `row_at` (nullptr: a row of `width` empty cells).
struct RowSource {
  std::uint64_t first_number = 1;
  std::uint32_t start_col = 0;
  std::uint64_t height = 0;
  std::size_t width = 0;
  std::function<const Row*(std::uint64_t)> row_at;
};

nlohmann::json page_of_rows(const nlohmann::json& args, const RowSource& source,
                            std::optional<std::array<std::uint32_t, 4>> range, std::optional<nlohmann::json> formulas) {
  // The rows kept are consecutive: [lo, hi) by index.
  std::uint64_t lo = 0, hi = source.height;
  const std::uint32_t s = source.start_col;
  std::uint32_t first_col = s;
  std::size_t skip = 0, keep = SIZE_MAX;
  if (range) {
    const auto [r1, c1, r2, c2] = *range;
    const std::uint64_t last_number = source.first_number + source.height;  // one past
    const std::uint64_t from = std::max<std::uint64_t>(r1, source.first_number);
    const std::uint64_t to = std::min<std::uint64_t>(static_cast<std::uint64_t>(r2) + 1, last_number);
    lo = from < to ? from - source.first_number : 0;
    hi = from < to ? to - source.first_number : 0;
    const std::uint32_t k = std::max(c1 - 1, s);
    skip = k - s;
    keep = c2 > k ? c2 - k : 0;
    first_col = k;
  }
  const std::size_t total = static_cast<std::size_t>(hi - lo);
  const auto page = detail::page_of(args, total);
  nlohmann::json out_rows = nlohmann::json::array();
  nlohmann::json numbers = nlohmann::json::array();
  out_rows.get_ref<nlohmann::json::array_t&>().reserve(page.count);
  numbers.get_ref<nlohmann::json::array_t&>().reserve(page.count);
  for (std::size_t i = page.offset; i < page.offset + page.count; ++i) {
    const std::uint64_t index = lo + i;
    const Row* cells = source.row_at(index);
    const std::size_t size = cells ? cells->size() : source.width;
    nlohmann::json row = nlohmann::json::array();
    if (size > skip) row.get_ref<nlohmann::json::array_t&>().reserve(std::min(size - skip, keep));
    for (std::size_t j = skip; j < size && j - skip < keep; ++j) row.push_back(cells ? (*cells)[j].to_json() : nullptr);
    out_rows.push_back(std::move(row));
    numbers.push_back(static_cast<std::uint32_t>(source.first_number + index));
  }
  nlohmann::json page_object = nlohmann::json::object();
  if (formulas) page_object["formulas"] = std::move(*formulas);
  page_object["offset"] = page.offset;
  page_object["returned"] = page.count;
  page_object["row_numbers"] = std::move(numbers);
  page_object["rows"] = std::move(out_rows);
  page_object["start_cell"] =
      column_letter(first_col) + std::to_string(total == 0 ? 1u : static_cast<std::uint32_t>(source.first_number + lo));
  page_object["total_rows"] = total;
  page_object["truncated"] = page.offset + page.count < total;
  return page_object;
}

// Workbook files from this size on have their sheets answered first by a read that builds only the
// page's rows; a second read of the same sheet reads it whole and keeps it, so paging on costs one
// whole read. Smaller files are read whole at once: that costs little and the next page is ready.
std::atomic<std::uint64_t> window_read_from{1u << 20};

// The page of a sheet not yet read whole, from a read that builds only the rows of the page; nothing
// when the sheet must be read whole.
std::optional<nlohmann::json> window_page(const nlohmann::json& args, sheets::Workbook& book, const std::string& name,
                                          std::optional<std::array<std::uint32_t, 4>> range) {
  const std::uint64_t limit = detail::page_limit(args);
  const std::uint64_t offset = detail::non_negative_integer(args, "offset").value_or(0);
  const sheets::RowWindowFn choose = [&](std::uint32_t first_row) {
    // Sheet row numbers are 1-based; the first row kept is the range's first used row.
    std::uint64_t lo = static_cast<std::uint64_t>(first_row) + 1;
    if (range) lo = std::max<std::uint64_t>(lo, (*range)[0]);
    const std::uint64_t from = std::min<std::uint64_t>(lo - 1 + offset, sheets::kSheetRowLimit);
    const std::uint64_t to = std::min<std::uint64_t>(from + limit, sheets::kSheetRowLimit);
    return std::pair{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
  };
  auto window = detail::read_sheet_window(book, name, choose);
  if (!window) return std::nullopt;
  if (!*window) return nlohmann::json{{"error", window->error()}};
  const detail::SheetWindow& w = **window;
  RowSource source;
  source.first_number = static_cast<std::uint64_t>(w.start_row) + 1;
  source.start_col = w.start_col;
  source.height = w.height;
  source.width = static_cast<std::size_t>(w.width);
  source.row_at = [&](std::uint64_t i) -> const Row* {
    const std::uint64_t row = w.start_row + i;
    if (row < w.first || row - w.first >= w.rows.size()) return nullptr;
    return &w.rows[static_cast<std::size_t>(row - w.first)];
  };
  return page_of_rows(args, source, range, std::nullopt);
}

}  // namespace

void set_window_read_threshold(std::uint64_t file_bytes) { window_read_from = file_bytes; }

nlohmann::json sheet_page(const nlohmann::json& args, const Grid& grid, std::optional<std::array<std::uint32_t, 4>> range,
                          std::optional<nlohmann::json> formulas) {
  RowSource source;
  source.first_number = static_cast<std::uint64_t>(grid.start_row) + 1;
  source.start_col = grid.start_col;
  source.height = grid.rows.size();
  source.row_at = [&](std::uint64_t i) { return &grid.rows[static_cast<std::size_t>(i)]; };
  nlohmann::json page = page_of_rows(args, source, range, std::move(formulas));
  // Formulas not computed in a book to be calculated on load, within the range read.
  std::vector<CellPlace> unknown;
  for (const auto& p : grid.uncomputed)
    if (!range || (p.row + 1ull >= (*range)[0] && p.row + 1ull <= (*range)[2] && p.col + 1ull >= (*range)[1] &&
                   p.col + 1ull <= (*range)[3]))
      unknown.push_back(p);
  if (!unknown.empty()) page["note"] = detail::uncomputed_cells_note(unknown);
  return page;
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
  const auto stamp = detail::stamp_of(file);
  const std::string key = file.string();
  for (const auto& name : to_read) {
    std::optional<nlohmann::json> formulas;
    auto with_formulas = [&] {
      if (want_formulas) {
        if (auto list = read_sheet_formulas(*book, name)) formulas = formula_map(*list);
      }
    };
    // The first page of a large sheet not read before is built from the rows it shows; the sheet is
    // read whole when it is asked for again (paging), and then kept.
    const std::string part = "sheet\n" + name, seen = "window\n" + name;
    if (stamp && stamp->size >= window_read_from && !detail::cache_find(key, part, *stamp) &&
        !detail::cache_find(key, seen, *stamp)) {
      if (auto page = window_page(args, *book, name, range)) {
        if (detail::stamp_of(file) == stamp) detail::cache_put(key, seen, *stamp, std::make_shared<const bool>(true), 64);
        if (!page->contains("error")) {
          with_formulas();
          if (formulas) (*page)["formulas"] = std::move(*formulas);
        }
        sheets[name] = std::move(*page);
        continue;
      }
    }
    // Paging through a sheet asks for it again and again: it is parsed once while the file stays as it is.
    auto grid = detail::cached<Grid>(file, part, [&] { return read_sheet_grid(*book, name); }, detail::grid_bytes);
    if (!grid) {
      sheets[name] = nlohmann::json{{"error", grid.error()}};
      continue;
    }
    with_formulas();
    sheets[name] = sheet_page(args, **grid, range, std::move(formulas));
  }
  out["sheet_names"] = names;
  out["sheets"] = std::move(sheets);
  return out;
}

}  // namespace velora_tools::xlsx_tools
