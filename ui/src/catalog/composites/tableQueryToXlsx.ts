// table_query_to_xlsx: every page of a query's selection straight into a new workbook.

import type { ToolResponse } from "../client";
import {
  columnLabels,
  columnTotals,
  failed,
  given,
  isTotalRow,
  pagedRead,
  sheetName,
  without,
  workbookArtifact,
  type Args,
  type StepRunner,
} from "./runtime";

export const NEED_OUTPUT = "Нужен output — путь новой книги Excel";
export const NO_COLUMNS = "table_query не вернул колонок: проверь путь, лист и header_row";
const NOTE = "Значения перенесены движком из результата table_query без участия модели";

/** The engine's own column of Excel row numbers in a selection. */
const ROW_NUMBER_COLUMN = "_row";

export async function tableQueryToXlsx(args: Args, runner: StepRunner): Promise<ToolResponse> {
  if (!given(args.output)) return failed(NEED_OUTPUT);
  const output = args.output;
  const read = await pagedRead(runner, "table_query", without(args, "output", "sheet_name", "limit", "offset"));
  if (!read.ok) return failed(read.error);
  const columns = Array.isArray(read.first.columns) ? read.first.columns.map((c) => (typeof c === "string" ? c : String(c ?? ""))) : [];
  if (columns.length === 0) return failed(NO_COLUMNS);
  const sheet = sheetName(args.sheet_name, "Итог");
  const written = await runner.call("create_xlsx", { path: output, sheets: [{ name: sheet, headers: columns, rows: read.rows }] });
  if (!written.ok) return failed(written.error ?? "create_xlsx не удался");
  const labels = columnLabels(columns);
  // The row-number column is the engine's, not the table's: it neither gets a
  // total nor hides the label of a total row behind a number.
  const rowNumber = columns.indexOf(ROW_NUMBER_COLUMN);
  const content = (row: unknown[]) => (rowNumber < 0 ? row : row.filter((_, c) => c !== rowNumber));
  const summed = read.rows.filter((row) => !isTotalRow(content(row)));
  const data: Record<string, unknown> = {
    output,
    sheet,
    columns,
    rows_written: read.rows.length,
    mode: read.first.mode ?? null,
    groups: read.first.groups ?? null,
    header_row: read.first.header_row ?? null,
    matched: read.first.matched ?? null,
    column_totals: columnTotals(labels, summed, (c) => c === rowNumber),
    sample: read.rows.slice(0, 5),
    note: NOTE,
  };
  if (read.cut) data.truncated = true;
  return { ok: true, data, artifacts: [workbookArtifact(output)] };
}
