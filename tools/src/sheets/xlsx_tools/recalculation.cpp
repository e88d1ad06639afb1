// The values of the formula cells of a book to be calculated on load, and the sentences naming those
// that are not computed here.

#include "sheets/xlsx_tools/recalculation.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/formula_result.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "velora_base/text.hpp"
#include "velora_ru_office/words.hpp"

namespace velora_tools::xlsx_tools::detail {

namespace {

namespace fr = sheets::formula_result;

std::uint64_t place_key(std::uint32_t row, std::uint32_t col) { return (static_cast<std::uint64_t>(row) << 32) | col; }

// A formula body the evaluator never computes: the content of a cell whose value formulas must not
// take as known (a cell of a sheet that cannot be read).
const fr::Formula kUnknown{""};

// The error value a cell holds, by its kind's name.
fr::Content error_content(std::string_view name) {
  for (auto kind : {sheets::ErrorKind::Div0, sheets::ErrorKind::NA, sheets::ErrorKind::Name, sheets::ErrorKind::Null,
                    sheets::ErrorKind::Num, sheets::ErrorKind::Ref, sheets::ErrorKind::Value, sheets::ErrorKind::GettingData})
    if (name == sheets::error_kind_name(kind)) return fr::Error{kind};
  return kUnknown;
}

// One sheet as the book's formulas see it: its cells as read, its formulas by place.
struct SheetCells {
  const Grid* grid = nullptr;
  std::unique_ptr<Grid> owned;  // a sheet other than the one being read
  std::vector<FormulaCell> formulas;
  std::unordered_map<std::uint64_t, std::uint32_t> formula_at;  // place -> index into formulas
  bool readable = true;
  std::uint32_t width = 0;

  void index() {
    formula_at.reserve(formulas.size());
    for (std::size_t i = 0; i < formulas.size(); ++i)
      formula_at.emplace(place_key(formulas[i].row, formulas[i].col), static_cast<std::uint32_t>(i));
    for (const auto& row : grid->rows) width = std::max(width, static_cast<std::uint32_t>(row.size()));
  }
};

class BookCells {
 public:
  BookCells(sheets::Workbook& book, bool date1904) : book_(book), date1904_(date1904), sheets_(book.sheet_names().size()) {}

  void set_current(std::size_t sheet, const Grid& grid, std::vector<FormulaCell> formulas) {
    SheetCells& s = sheets_[sheet];
    s.grid = &grid;
    s.formulas = std::move(formulas);
    s.index();
  }
  const std::vector<FormulaCell>& formulas_of(std::size_t sheet) { return sheets_[sheet].formulas; }

  // Each name the formulas use is looked up once: a column of formulas names the same sheet in every row.
  std::optional<std::size_t> sheet_named(std::string_view name) {
    if (auto it = named_.find(std::string(name)); it != named_.end()) return it->second;
    const std::string wanted = velora_base::text::lower(name);
    const auto& names = book_.sheet_names();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < names.size() && !found; ++i)
      if (velora_base::text::lower(names[i]) == wanted) found = i;
    if (named_.size() < 4096) named_.emplace(std::string(name), found);
    return found;
  }

  fr::Content cell(std::size_t sheet, std::uint32_t row, std::uint32_t col) {
    SheetCells& s = loaded(sheet);
    if (!s.readable) return kUnknown;
    if (auto it = s.formula_at.find(place_key(row, col)); it != s.formula_at.end()) return fr::Formula{s.formulas[it->second].text};
    const Grid& g = *s.grid;
    if (row < g.start_row || col < g.start_col) return fr::Blank{};
    const std::size_t r = row - g.start_row, c = col - g.start_col;
    if (r >= g.rows.size() || c >= g.rows[r].size()) return fr::Blank{};
    const Cell& x = g.rows[r][c];
    switch (x.kind()) {
      case Cell::Kind::Empty: return fr::Blank{};
      case Cell::Kind::Number: return x.as_number();
      case Cell::Kind::Text: return std::string(x.as_text());
      case Cell::Kind::Bool: return x.as_bool();
      case Cell::Kind::DateTime: return sheets::datetime_to_serial(x.as_date_time(), date1904_);
      case Cell::Kind::Error: return error_content(x.error_name());
    }
    return kUnknown;
  }

  std::pair<std::uint32_t, std::uint32_t> extent(std::size_t sheet) {
    SheetCells& s = loaded(sheet);
    if (!s.readable || s.grid->rows.empty()) return {0, 0};
    return {static_cast<std::uint32_t>(s.grid->start_row + s.grid->rows.size()), s.grid->start_col + s.width};
  }

 private:
  // A sheet the formulas refer to, read with its formulas the first time.
  SheetCells& loaded(std::size_t sheet) {
    SheetCells& s = sheets_[sheet];
    if (s.grid || !s.readable) return s;
    std::vector<FormulaCell> formulas;
    const sheets::FormulaSink take = [&](std::uint32_t row, std::uint32_t col, std::string&& text) {
      if (row < kSheetRows && col < kSheetCols && !text.empty()) formulas.push_back(FormulaCell{row, col, std::move(text)});
    };
    sheets::SheetPass pass;
    pass.formulas = &take;
    auto grid = read_stored_grid(book_, book_.sheet_names()[sheet], pass);
    if (!grid) {
      s.readable = false;
      return s;
    }
    s.owned = std::make_unique<Grid>(std::move(*grid));
    s.grid = s.owned.get();
    s.formulas = std::move(formulas);
    s.index();
    return s;
  }

  sheets::Workbook& book_;
  bool date1904_;
  std::vector<SheetCells> sheets_;
  std::unordered_map<std::string, std::optional<std::size_t>> named_;
};

const char* cells_word(std::uint64_t n) { return velora_ru_office::plural_word(n, "ячейка", "ячейки", "ячеек"); }
// "ячейки" or "ячеек" after "формулы {n}" (the genitive).
const char* of_cells(std::uint64_t n) { return n % 10 == 1 && n % 100 != 11 ? "ячейки" : "ячеек"; }

std::string place_text(const CellPlace& p) { return cell_text(p.row + 1, p.col + 1); }

// The first `shown` cells, and "…" for the rest, whose count the sentence gives.
std::string listed(const std::vector<CellPlace>& cells, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < cells.size() && i < shown; ++i) out += (i ? ", " : "") + place_text(cells[i]);
  if (cells.size() > shown) out += ", …";
  return out;
}

}  // namespace

void recalculate(sheets::Workbook& book, Grid& grid, std::vector<FormulaCell> formulas,
                 const std::vector<std::pair<CellPlace, sheets::DateStyle>>& dated,
                 const std::vector<sheets::MergedRegion>& filled) {
  const sheets::Calculation calc = book.calculation();
  const auto& names = book.sheet_names();
  const auto current = std::find(names.begin(), names.end(), grid.sheet);
  if (current == names.end() || (formulas.empty() && filled.empty())) return;
  const auto sheet = static_cast<std::size_t>(current - names.begin());
  BookCells cells(book, calc.date1904);
  cells.set_current(sheet, grid, std::move(formulas));
  fr::Evaluator evaluator(fr::Source{
      [&](std::string_view name) { return cells.sheet_named(name); },
      [&](std::size_t s, std::uint32_t row, std::uint32_t col) { return cells.cell(s, row, col); },
      [&](std::size_t s) { return cells.extent(s); }, calc.date1904});
  std::vector<std::pair<std::uint64_t, sheets::DateStyle>> dated_keys;
  dated_keys.reserve(dated.size());
  for (const auto& [p, style] : dated) dated_keys.emplace_back(place_key(p.row, p.col), style);
  std::sort(dated_keys.begin(), dated_keys.end());
  // Every value first, then the grid's cells: the formulas see the cells as the book holds them.
  std::vector<std::pair<CellPlace, Cell>> values;
  const auto& list = cells.formulas_of(sheet);
  values.reserve(list.size());
  for (const auto& f : list) {
    const CellPlace at{f.row, f.col};
    const auto v = evaluator.result(sheet, f.row, f.col);
    if (!v) {
      values.emplace_back(at, Cell());
      grid.uncomputed.push_back(at);
      continue;
    }
    Cell value;
    if (const auto* d = std::get_if<double>(&*v)) {
      const auto key = place_key(f.row, f.col);
      const auto style = std::lower_bound(dated_keys.begin(), dated_keys.end(), std::pair{key, sheets::DateStyle::none});
      const bool date = style != dated_keys.end() && style->first == key;
      const auto day = date ? sheets::serial_cell_datetime(sheets::SerialDateTime{
                                  *d, calc.date1904, style->second == sheets::DateStyle::time_of_day})
                            : std::nullopt;
      value = day ? Cell::date_time(*day) : Cell::number(*d);
    } else if (const auto* t = std::get_if<std::string>(&*v)) {
      value = Cell::from_data(sheets::Data(*t));
    } else if (const auto* b = std::get_if<bool>(&*v)) {
      value = Cell::boolean(*b);
    } else if (const auto* e = std::get_if<fr::Error>(&*v)) {
      value = Cell::error(sheets::error_kind_name(e->kind));
    }
    values.emplace_back(at, std::move(value));
  }
  for (auto& [at, value] : values) {
    if (at.row < grid.start_row || at.col < grid.start_col) continue;
    const std::size_t r = at.row - grid.start_row, c = at.col - grid.start_col;
    if (r < grid.rows.size() && c < grid.rows[r].size()) grid.rows[r][c] = std::move(value);
  }
  // The other cells of a filled range, within the sheet's cells (a range may claim far more), each
  // taken once however many ranges claim it, and no more steps than a sheet may have cells.
  std::vector<bool> taken;
  std::uint64_t steps = 0;
  for (const auto& range : filled) {
    if (grid.rows.empty() || steps > sheets::kSheetCellLimit) break;
    if (taken.empty()) taken.resize(grid.rows.size() * grid.rows.front().size());
    const std::uint64_t top = std::max<std::uint64_t>(range.first_row, grid.start_row);
    const std::uint64_t bottom = std::min<std::uint64_t>(range.last_row, grid.start_row + grid.rows.size() - 1);
    for (std::uint64_t row = top; row <= bottom; ++row) {
      Row& cells = grid.rows[row - grid.start_row];
      const std::uint64_t left = std::max<std::uint64_t>(range.first_col, grid.start_col);
      const std::uint64_t right = std::min<std::uint64_t>(range.last_col, grid.start_col + cells.size() - 1);
      for (std::uint64_t col = left; !cells.empty() && col <= right && ++steps <= sheets::kSheetCellLimit; ++col) {
        const std::size_t index = (row - grid.start_row) * cells.size() + (col - grid.start_col);
        if (index < taken.size()) {
          if (taken[index]) continue;
          taken[index] = true;
        }
        const FormulaCell here{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), {}};
        const bool formula = std::binary_search(list.begin(), list.end(), here, [](const FormulaCell& a, const FormulaCell& b) {
          return a.row != b.row ? a.row < b.row : a.col < b.col;
        });
        if (formula) continue;  // the range's own formula, or one of its own
        cells[col - grid.start_col] = Cell();
        grid.uncomputed.push_back(CellPlace{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)});
      }
    }
  }
  std::sort(grid.uncomputed.begin(), grid.uncomputed.end(),
            [](const CellPlace& a, const CellPlace& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  grid.uncomputed.erase(std::unique(grid.uncomputed.begin(), grid.uncomputed.end()), grid.uncomputed.end());
}

std::string uncomputed_cells_note(const std::vector<CellPlace>& cells) {
  const std::size_t n = cells.size();
  if (n == 1)
    return fmt::format("Книга просит пересчитать формулы при открытии: формула ячейки {} здесь не вычислена, её значение — "
                       "null.",
                       place_text(cells[0]));
  if (n <= 10)
    return fmt::format("Книга просит пересчитать формулы при открытии: формулы ячеек {} здесь не вычислены, их значения — "
                       "null.",
                       listed(cells, 10));
  return fmt::format("Книга просит пересчитать формулы при открытии: формулы {} {} ({}) здесь не вычислены, их значения — "
                     "null.",
                     n, of_cells(n), listed(cells, 10));
}

std::string uncomputed_columns_note(const Table& table, bool left_out_of_results) {
  // The data cells not computed, by column in table order.
  std::map<std::size_t, std::vector<CellPlace>> by_column;
  std::size_t total = 0;
  for (const auto& p : table.uncomputed) {
    if (p.row + 1ull < table.first_data_row || p.col < table.start_col || p.col - table.start_col >= table.headers.size())
      continue;
    by_column[p.col - table.start_col].push_back(p);
    ++total;
  }
  if (total == 0) return {};
  constexpr std::size_t kColumns = 10, kCells = 5;
  std::string columns;
  std::size_t k = 0;
  for (const auto& [column, cells] : by_column) {
    if (k == kColumns) break;
    const std::string which =
        cells.size() <= kCells ? fmt::format("{} {}", cells.size() == 1 ? "ячейка" : "ячейки", listed(cells, kCells))
                               : fmt::format("{} {}: {}", cells.size(), cells_word(cells.size()), listed(cells, kCells));
    const bool last = k + 1 == std::min(by_column.size(), kColumns) && by_column.size() <= kColumns;
    columns += fmt::format("{}«{}» ({})", k == 0 ? "" : last ? " и " : ", ", table.headers[column], which);
    ++k;
  }
  if (by_column.size() > kColumns) {
    const std::size_t rest = by_column.size() - kColumns;
    columns += fmt::format(fmt::runtime(velora_ru_office::plural_word(rest, " и ещё {} колонка", " и ещё {} колонки", " и ещё {} колонок")), rest);
  }
  if (total == 1)
    return fmt::format("Книга просит пересчитать формулы при открытии: формула колонки {} здесь не вычислена, её значение "
                       "— null{}.",
                       columns, left_out_of_results ? " и в расчёты не вошло" : "");
  const char* left_out = left_out_of_results ? " и в расчёты не вошли" : "";
  if (by_column.size() == 1)
    return fmt::format("Книга просит пересчитать формулы при открытии: формулы колонки {} здесь не вычислены, их значения "
                       "— null{}.",
                       columns, left_out);
  return fmt::format("Книга просит пересчитать формулы при открытии: формулы колонок {} здесь не вычислены, их значения "
                     "— null{}.",
                     columns, left_out);
}

}  // namespace velora_tools::xlsx_tools::detail
