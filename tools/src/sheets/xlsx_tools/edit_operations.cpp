// xlsx_edit's operations by name: the table apply_operation looks them up in, and the handlers that
// change cells, rows and columns and sheets (those that format are in edit_format_operations.cpp).

#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools {

namespace edit_detail {

// set_cell: one value or formula.
OperationResult set_cell_op(Impl& book, const json& op, const std::string&) {
  VELORA_TRY(text, required(op, "cell"));
  VELORA_TRY(cell, edit_cell(*text));
  VELORA_TRY(sheet, sheet_for(book, op));
  const json* value = op.contains("value") ? &op["value"] : nullptr;
  const json* formula = op.contains("formula") ? &op["formula"] : nullptr;
  VELORA_TRY(claimed, claim_array_cells(*sheet, WriteBlock{cell->row, cell->column, {1}}));
  write_cell(*sheet, cell_node(sheet->data(), cell->row, cell->column), value, formula);
  return "set_cell " + cell_text(cell->row, cell->column);
}

// set_range and append_rows: rows of values from a cell, or under the last row with cells.
OperationResult set_range_op(Impl& book, const json& op, const std::string& name) {
  const bool append = name == "append_rows";
  std::string start;
  EditCell at{1, 1};
  if (!append) {
    VELORA_TRY(text, required(op, "start"));
    VELORA_TRY(cell, edit_cell(*text));
    start = *text;
    at = *cell;
  }
  if (!op.contains("rows") || !op["rows"].is_array())
    return std::unexpected(fmt::format("{}: нужен массив rows", name));
  if (append && op.contains("start_column") && op["start_column"].is_string()) {
    VELORA_TRY(c, column_number(op["start_column"].get_ref<const std::string&>()));
    at.column = *c;
  }
  VELORA_TRY(sheet, sheet_for(book, op));
  if (append) at.row = highest_row(*sheet) + 1;
  VELORA_TRY(written, write_rows(*sheet, at.row, at.column, op["rows"]));
  if (append) return fmt::format("append_rows: {} строк со строки {} ({} ячеек)", op["rows"].size(), at.row, *written);
  return fmt::format("set_range от {}: {} ячеек", start, *written);
}

// insert_rows, delete_rows, insert_columns, delete_columns.
OperationResult shift_op(Impl& book, const json& op, const std::string& name) {
  const bool rows = name.ends_with("rows");
  const bool remove = name.starts_with("delete");
  VELORA_TRY(at, rows ? index_arg(op, kMaxRows, "строки") : column_at(op));
  const std::uint32_t count = count_arg(op, rows ? 10'000 : 1'000);
  VELORA_TRY(sheet, sheet_for(book, op));
  const Axis axis = rows ? Axis::Rows : Axis::Columns;
  if (!remove) {
    // Cells pushed past the sheet's last row or column make a file spreadsheet programs call
    // damaged (and drop those cells): refuse, as writing rows beyond the edge is refused.
    const std::uint32_t last = furthest_at_or_after(*sheet, axis, *at);
    if (last != 0 && static_cast<std::uint64_t>(last) + count > (rows ? kMaxRows : kMaxCols)) {
      if (rows)
        return std::unexpected(fmt::format(
            "Строки не помещаются в лист: занятая строка {} сдвинется на {}, а последняя строка Excel — {}", last,
            count, kMaxRows));
      return std::unexpected(fmt::format(
          "Колонки не помещаются в лист: занятая колонка {} сдвинется на {}, а последняя колонка Excel — XFD",
          column_letter(last - 1), count));
    }
  }
  if (remove) {
    VELORA_TRY(kept, keep_array_formulas(*sheet, axis, *at, count));
    prepare_ranges_for_removal(*sheet, axis, *at, count);
    book.cells_removed = true;
  }
  const std::int64_t delta = remove ? -static_cast<std::int64_t>(count) : count;
  book.results_stale = true;
  pass_on_shared_formulas(book);
  ungroup_shared_formulas(book, sheet->part_name);
  shift(*sheet, axis, *at, delta);
  shift_formulas(book, sheet->name, sheet->part_name, axis, *at, delta);
  sheet->part->arrays.reset();  // their ranges moved with the cells
  if (name == "insert_rows") return fmt::format("insert_rows: {} строк перед строкой {}", count, *at);
  if (name == "delete_rows") return fmt::format("delete_rows: {} строк со строки {}", count, *at);
  if (name == "insert_columns") return fmt::format("insert_columns: {} колонок перед колонкой {}", count, column_letter(*at - 1));
  return fmt::format("delete_columns: {} колонок с колонки {}", count, column_letter(*at - 1));
}

OperationResult add_sheet_op(Impl& book, const json& op, const std::string&) {
  VELORA_TRY(title, required(op, "name"));
  if (auto added = add_sheet(book, *title); !added)
    return std::unexpected(fmt::format("Лист «{}» не добавлен: {}", *title, added.error()));
  return "add_sheet " + *title;
}

OperationResult rename_sheet_op(Impl& book, const json& op, const std::string&) {
  VELORA_TRY(title, required(op, "name"));
  VELORA_TRY(sheet, sheet_for(book, op));
  if (auto fit = check_sheet_name(book, *title, &sheet->name); !fit)
    return std::unexpected(fmt::format("Лист «{}» не переименован: {}", sheet->name, fit.error()));
  pass_on_shared_formulas(book);
  for (auto s : book.workbook().child("sheets").children("sheet"))
    if (sheet->name == s.attribute("name").value()) {
      s.attribute("name").set_value(title->c_str());
      break;
    }
  book.parts[book.workbook_part]->dirty = true;
  rename_references(book, sheet->name, *title);
  retitle(book, sheet->name, *title);
  return fmt::format("rename_sheet {} → {}", sheet->name, *title);
}

OperationResult delete_sheet_op(Impl& book, const json& op, const std::string&) {
  VELORA_TRY(title, required(op, "sheet"));
  // A workbook without sheets is a damaged file to every spreadsheet program.
  const auto list = book.sheets();
  if (!list.empty() && std::all_of(list.begin(), list.end(), [&](const auto& s) { return s.name == *title; }))
    return std::unexpected(fmt::format("Лист «{}» не удалён: в книге должен остаться хотя бы один лист", *title));
  pass_on_shared_formulas(book);
  if (!delete_sheet(book, *title)) return std::unexpected(fmt::format("Лист «{}» не найден", *title));
  // Formulas that read the sheet now read #REF!, and so does whatever is computed from them.
  book.results_stale = true;
  return "delete_sheet " + *title;
}

struct Operation {
  std::string_view name;
  OperationHandler run;
};

// Every operation by its name, in the order the refusal of an unknown one lists them.
constexpr Operation kOperations[] = {
    {"set_cell", set_cell_op},
    {"set_range", set_range_op},
    {"append_rows", set_range_op},
    {"insert_rows", shift_op},
    {"delete_rows", shift_op},
    {"insert_columns", shift_op},
    {"delete_columns", shift_op},
    {"set_number_format", set_number_format_op},
    {"set_style", set_style_op},
    {"set_column_width", set_column_width_op},
    {"autofilter", range_mark_op},
    {"freeze", freeze_op},
    {"add_sheet", add_sheet_op},
    {"rename_sheet", rename_sheet_op},
    {"delete_sheet", delete_sheet_op},
    {"merge", range_mark_op},
};

}  // namespace edit_detail

std::expected<std::string, std::string> apply_operation(EditWorkbook& workbook, const json& op) {
  EditWorkbook::Impl& book = workbook.impl();
  if (!op.is_object() || !op.contains("op") || !op["op"].is_string())
    return std::unexpected(std::string("У операции нет поля op"));
  const std::string name = op["op"].get<std::string>();
  for (const auto& operation : edit_detail::kOperations)
    if (operation.name == name) return operation.run(book, op, name);
  std::string known;
  for (const auto& operation : edit_detail::kOperations) known += (known.empty() ? "" : ", ") + std::string(operation.name);
  return std::unexpected(fmt::format("Операция «{}» неизвестна: {}", name, known));
}

}  // namespace velora_tools::xlsx_tools
