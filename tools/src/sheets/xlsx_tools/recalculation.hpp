#pragma once
// Books that ask to be calculated on load (sheets::Calculation::on_load): the results stored beside
// their formulas are not their values (writers that store none, or 0 for every formula, ask so, and
// so does xlsx_edit once it has dropped the results). Each formula cell of such a book reads as the
// value computed from the book's own cells by the evaluator new workbooks store their results with;
// a formula it does not compute reads as no value, and every answer that holds one says which cell
// or column it is, so no reader sees a stale 0 or a silent gap.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools::detail {

// The sheet's grid with the values its cells store, formulas not computed (read_sheet_grid gives
// them computed in a book to be calculated on load).
std::expected<Grid, std::string> read_stored_grid(sheets::Workbook& book, const std::string& sheet,
                                                  sheets::SheetPass also);

// The formula cells of `grid` (a sheet of `book`, read with its formulas, in row order, the places
// of its formula cells formatted as dates or times, and the ranges its array formulas fill) given the values
// computed for them; those not computed become empty cells listed in Grid::uncomputed, and so do the
// other cells of the filled ranges, whose stored results are no more its values than the others.
// Other sheets the formulas refer to are read from the book as they are needed.
void recalculate(sheets::Workbook& book, Grid& grid, std::vector<FormulaCell> formulas,
                 const std::vector<std::pair<CellPlace, sheets::DateStyle>>& dated,
                 const std::vector<sheets::MergedRegion>& filled);

// The sentence naming the formula cells not computed (sheet places), for a page of a sheet.
std::string uncomputed_cells_note(const std::vector<CellPlace>& cells);
// The sentence naming the columns of the table whose formulas are not computed, and their cells,
// saying that they were left out of the results when `left_out_of_results`. Empty when none.
std::string uncomputed_columns_note(const Table& table, bool left_out_of_results = false);

}  // namespace velora_tools::xlsx_tools::detail
