// Opening workbooks and loading one sheet (or a CSV file) as a grid of cells.

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "velora_tools/workspace.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/paging.hpp"
#include "sheets/xlsx_tools/recalculation.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {

struct SparseRow {
  std::uint32_t row;
  std::uint32_t first_col;
  std::vector<Cell> cells;
};

void place(SparseRow& r, std::uint32_t col, Cell&& cell) {
  if (r.cells.empty()) r.first_col = col;
  if (col < r.first_col) {
    r.cells.insert(r.cells.begin(), r.first_col - col, Cell());
    r.first_col = col;
  }
  const std::size_t index = col - r.first_col;
  if (index >= r.cells.size()) r.cells.resize(index + 1);
  r.cells[index] = std::move(cell);
}
}  // namespace

bool is_csv(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = detail::unicode_lower(detail::valid_utf8(name.substr(dot + 1)));
  return ext == "csv" || ext == "tsv";
}

std::expected<sheets::Workbook, std::string> open_workbook(const std::filesystem::path& path) {
  auto book = sheets::Workbook::open(path);
  if (book) return book;
  const std::string& error = book.error();
  if (workspace::is_refusal(error)) return std::unexpected(error);
  if (error.find("Permission denied") != std::string::npos || error.find("used by another process") != std::string::npos)
    return std::unexpected(
        fmt::format("Файл занят другой программой (скорее всего открыт в Excel): {}", detail::path_text(path.string())));
  return std::unexpected(fmt::format("Не удалось открыть книгу {}: {}", detail::path_text(path.string()), error));
}

std::expected<std::string, std::string> pick_sheet(const std::vector<std::string>& names,
                                                   const std::optional<std::string>& wanted) {
  if (!wanted) {
    if (names.empty()) return std::unexpected("В книге нет листов");
    return names.front();
  }
  const std::string key = detail::unicode_lower(detail::trim_unicode(*wanted));
  for (const auto& name : names)
    if (detail::unicode_lower(name) == key) return name;
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
  return std::unexpected(fmt::format("Лист «{}» не найден; есть: {}", *wanted, list));
}

std::expected<Grid, std::string> read_sheet_grid(sheets::Workbook& book, const std::string& sheet) {
  return read_sheet_grid(book, sheet, sheets::SheetPass{});
}

std::expected<Grid, std::string> read_sheet_grid(sheets::Workbook& book, const std::string& sheet,
                                                 sheets::SheetPass also) {
  if (!book.calculation().on_load) return detail::read_stored_grid(book, sheet, also);
  // The formulas and the ranges they fill are read in the same pass (a sheet without a formula
  // costs their reading nothing).
  std::vector<FormulaCell> formulas;
  std::vector<sheets::MergedRegion> filled;
  const sheets::FormulaSink* theirs = also.formulas;
  const sheets::FormulaSink ours = [&](std::uint32_t row, std::uint32_t col, std::string&& text) {
    if (theirs) (*theirs)(row, col, std::string(text));
    if (row < kSheetRows && col < kSheetCols && !text.empty()) formulas.push_back(FormulaCell{row, col, std::move(text)});
  };
  const std::function<void(const sheets::MergedRegion&)> filled_sink = [&](const sheets::MergedRegion& r) { filled.push_back(r); };
  std::vector<std::pair<CellPlace, sheets::DateStyle>> places;  // every formula cell, and what it shows
  const sheets::FormulaPlaceSink place_sink = [&](std::uint32_t row, std::uint32_t col, sheets::DateStyle style) {
    places.emplace_back(CellPlace{row, col}, style);
  };
  also.formula_cells = &place_sink;
  also.formulas = &ours;
  also.filled_ranges = &filled_sink;
  auto grid = detail::read_stored_grid(book, sheet, also);
  if (!grid || places.empty()) return grid;
  std::stable_sort(formulas.begin(), formulas.end(), [](const FormulaCell& a, const FormulaCell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  std::vector<std::pair<CellPlace, sheets::DateStyle>> dated;
  for (const auto& place : places)
    if (place.second != sheets::DateStyle::none) dated.push_back(place);
  detail::recalculate(book, *grid, std::move(formulas), dated, filled);
  return grid;
}

namespace detail {

std::expected<Grid, std::string> read_stored_grid(sheets::Workbook& book, const std::string& sheet,
                                                  sheets::SheetPass also) {
  // A deque grows without moving what it holds: no second copy of the rows while it grows.
  std::deque<SparseRow> rows;
  bool ordered = true;
  // The row that takes a cell at (row, col); nothing beyond the sheet's limits.
  auto row_for = [&](std::uint32_t row, std::uint32_t col) -> SparseRow* {
    if (row >= kSheetRows || col >= kSheetCols) return nullptr;
    if (rows.empty() || rows.back().row != row) {
      if (!rows.empty() && row < rows.back().row) ordered = false;
      rows.push_back(SparseRow{row, col, {}});
      // Rows of a sheet are mostly alike: start with the room the previous one needed.
      if (rows.size() > 1) rows.back().cells.reserve(rows[rows.size() - 2].cells.size());
    }
    return &rows.back();
  };
  const sheets::CellSink values = [&](std::uint32_t row, std::uint32_t col, sheets::Data&& data) {
    if (SparseRow* r = row_for(row, col)) place(*r, col, Cell::from_data(std::move(data)));
  };
  // One cell per shared string, copied into every place that shows it: long texts are held once.
  // Strings far beyond the cells seen so far (a sheet of a few cells that shows the last strings of
  // a table of millions) are looked up instead of given a place each up to theirs.
  std::vector<Cell> shared_cells;
  std::vector<bool> shared_made;
  std::unordered_map<std::uint32_t, Cell> shared_far;
  std::size_t shared_seen = 0;
  const sheets::SharedTextSink shared = [&](std::uint32_t row, std::uint32_t col, std::uint32_t index,
                                            std::string_view text) {
    SparseRow* r = row_for(row, col);
    if (!r) return;
    ++shared_seen;
    if (index >= shared_made.size() && index >= 2 * shared_seen + 4096) {
      auto [far, fresh] = shared_far.try_emplace(index);
      if (fresh) far->second = Cell::from_data(sheets::Data(std::string(text)));
      place(*r, col, Cell(far->second));
      return;
    }
    if (index >= shared_made.size()) {
      shared_made.resize(index + 1);
      shared_cells.resize(index + 1);
    }
    if (!shared_made[index]) {
      shared_cells[index] = Cell::from_data(sheets::Data(std::string(text)));
      shared_made[index] = true;
    }
    place(*r, col, Cell(shared_cells[index]));
  };
  also.shared_texts = &shared;
  also.values = &values;
  auto read = book.read_pass(sheet, also);
  shared_cells = {};
  shared_far = {};
  if (!read) return std::unexpected(read.error());
  if (!ordered) {
    std::stable_sort(rows.begin(), rows.end(), [](const SparseRow& a, const SparseRow& b) { return a.row < b.row; });
    std::deque<SparseRow> merged;
    for (auto& r : rows) {
      if (!merged.empty() && merged.back().row == r.row) {
        for (std::size_t k = 0; k < r.cells.size(); ++k)
          place(merged.back(), r.first_col + static_cast<std::uint32_t>(k), std::move(r.cells[k]));
      } else {
        merged.push_back(std::move(r));
      }
    }
    rows = std::move(merged);
  }
  Grid grid;
  grid.sheet = sheet;
  if (rows.empty()) return grid;
  std::uint32_t min_col = kSheetCols, max_col = 0;
  for (const auto& r : rows) {
    min_col = std::min(min_col, r.first_col);
    max_col = std::max<std::uint32_t>(max_col, r.first_col + static_cast<std::uint32_t>(r.cells.size()) - 1);
  }
  const std::uint32_t min_row = rows.front().row, max_row = rows.back().row;
  const std::uint64_t width = max_col - min_col + 1;
  const std::uint64_t height = static_cast<std::uint64_t>(max_row) - min_row + 1;
  if (auto refused = detail::grid_too_large(height, width)) return std::unexpected(std::move(*refused));
  grid.start_row = min_row;
  grid.start_col = min_col;
  grid.rows.reserve(height);
  for (std::uint64_t r = min_row; r <= max_row; ++r) {
    if (!rows.empty() && rows.front().row == r) {
      SparseRow sparse = std::move(rows.front());
      rows.pop_front();  // gives its memory back as the grid fills
      std::vector<Cell> cells = std::move(sparse.cells);
      if (sparse.first_col > min_col) cells.insert(cells.begin(), sparse.first_col - min_col, Cell());
      cells.resize(width);
      grid.rows.push_back(std::move(cells));
    } else {
      grid.rows.emplace_back(width);
    }
  }
  return grid;
}

std::optional<std::string> grid_too_large(std::uint64_t height, std::uint64_t width) {
  return sheets::cells_over_limit(height, width);
}

std::optional<std::expected<SheetWindow, std::string>> read_sheet_window(sheets::Workbook& book,
                                                                         const std::string& sheet,
                                                                         const sheets::RowWindowFn& choose) {
  std::vector<SparseRow> rows;  // in row order: the reader gives up otherwise
  const sheets::CellSink values = [&](std::uint32_t row, std::uint32_t col, sheets::Data&& data) {
    if (rows.empty() || rows.back().row != row) {
      rows.push_back(SparseRow{row, col, {}});
      if (rows.size() > 1) rows.back().cells.reserve(rows[rows.size() - 2].cells.size());
    }
    place(rows.back(), col, Cell::from_data(std::move(data)));
  };
  std::uint32_t first = 0;
  const sheets::RowWindowFn chosen = [&](std::uint32_t first_row) {
    auto window = choose(first_row);
    first = window.first;
    return window;
  };
  sheets::SheetExtent extent;
  if (!book.read_window(sheet, chosen, values, extent)) return std::nullopt;
  SheetWindow out;
  if (!extent.any) return out;
  out.start_row = extent.first_row;
  out.start_col = extent.first_col;
  out.width = extent.last_col - extent.first_col + 1ull;
  out.height = static_cast<std::uint64_t>(extent.last_row) - extent.first_row + 1;
  if (auto refused = grid_too_large(out.height, out.width)) return std::unexpected(std::move(*refused));
  out.first = first;
  for (auto& sparse : rows) {
    while (out.first + out.rows.size() < sparse.row) out.rows.emplace_back(out.width);
    std::vector<Cell> cells = std::move(sparse.cells);
    if (sparse.first_col > out.start_col) cells.insert(cells.begin(), sparse.first_col - out.start_col, Cell());
    cells.resize(out.width);
    out.rows.push_back(std::move(cells));
  }
  return out;
}

}  // namespace detail

std::expected<std::vector<FormulaCell>, std::string> read_sheet_formulas(sheets::Workbook& book,
                                                                         const std::string& sheet) {
  std::vector<FormulaCell> out;
  auto read = book.read_formulas(sheet, [&](std::uint32_t row, std::uint32_t col, std::string&& text) {
    if (row >= kSheetRows || col >= kSheetCols || text.empty()) return;
    out.push_back(FormulaCell{row, col, std::move(text)});
  });
  if (!read) return std::unexpected(read.error());
  std::stable_sort(out.begin(), out.end(), [](const FormulaCell& a, const FormulaCell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  return out;
}

std::expected<Grid, std::string> load_grid(const std::filesystem::path& path, const std::optional<std::string>& sheet) {
  if (is_csv(path)) {
    auto text = read_csv_text(path, std::nullopt, std::nullopt);
    if (!text) return std::unexpected(text.error());
    Grid grid;
    grid.sheet = "CSV";
    // Each row's cells straight from the reader's buffers: the file's rows are never all held as
    // texts beside the cells made of them.
    const std::string shown = detail::path_text(path.string());
    grid.rows.reserve(std::min<std::size_t>(
        static_cast<std::size_t>(std::count(text->text.begin(), text->text.end(), '\n')) + 1, kSheetRows));
    // A text that repeats (a client's name on every row of theirs) is held once, its cells sharing
    // it, as the shared texts of a workbook are. Only texts too long to sit in a cell are looked up,
    // in a fixed table of recent ones (a text takes the place of the one it collides with), so a
    // column of distinct values costs no more memory than before.
    // The table grows with the file (a small one does not pay for 32768 empty slots at every read).
    constexpr std::size_t kInCell = 14, kMaxSlots = 1 << 15;
    const std::size_t slots = std::bit_ceil(std::clamp<std::size_t>(text->text.size() / 64, 64, kMaxSlots));
    std::vector<Cell> recent(slots);
    // No more rows or cells than a sheet may hold, counted as they come.
    std::size_t width = 0;
    std::optional<std::string> refused;
    auto read = for_each_csv_row(text->text, text->delimiter, [&](std::span<std::string> fields) {
      width = std::max(width, fields.size());
      if ((refused = csv_too_large_for_sheet(shown, grid.rows.size() + 1, width))) return false;
      Row& row = grid.rows.emplace_back();
      row.reserve(fields.size());
      for (const auto& f : fields) {
        if (f.size() <= kInCell) {
          row.push_back(Cell::from_field(f));
          continue;
        }
        std::uint64_t h = 14695981039346656037ull;
        for (const unsigned char c : f) h = (h ^ c) * 1099511628211ull;
        Cell& slot = recent[(h ^ (h >> 29)) & (slots - 1)];
        if (slot.is_empty() || slot.as_text() != f) {
          slot = Cell::from_field(f);
          if (slot.is_empty()) {
            row.emplace_back();
            continue;
          }
        }
        row.push_back(slot);
      }
      return true;
    });
    if (!read) return std::unexpected(csv_long_line_text(shown, read.error()));
    if (refused) return std::unexpected(std::move(*refused));
    return grid;
  }
  auto book = open_workbook(path);
  if (!book) return std::unexpected(book.error());
  auto name = pick_sheet(book->sheet_names(), sheet);
  if (!name) return std::unexpected(name.error());
  auto grid = read_sheet_grid(*book, *name);
  if (!grid) return std::unexpected(fmt::format("Лист «{}» не прочитан: {}", *name, grid.error()));
  return grid;
}

}  // namespace velora_tools::xlsx_tools
