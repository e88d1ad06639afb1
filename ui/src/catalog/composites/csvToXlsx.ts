// csv_to_xlsx: a CSV into a workbook with real numbers and dates, codes kept
// as text, column totals and the check against the file's own total row.

import type { ToolResponse } from "../client";
import { ACCOUNT_CODE, TRIAL_BALANCE, ACCOUNTING_REGISTER, headText, typeRows } from "./csvTyping";
import {
  baseName,
  cellText,
  columnLabels,
  columnTotals,
  failed,
  firstFilled,
  given,
  isGrandTotalRow,
  isTotalRow,
  pagedRead,
  round2,
  sheetName,
  workbookArtifact,
  type Args,
  type StepRunner,
} from "./runtime";

export const NEED_CSV = "Нужен path — CSV-файл";
export const noHeaderRow = (n: number) => `В CSV нет строки заголовков № ${n}`;

const NOTE =
  "Книга собрана движком из CSV без участия модели. Числа в русской записи («1 234,56», «-12,5») записаны числами, " +
  "даты дд.мм.гггг и гггг-мм-дд — датами Excel. Текстом оставлены колонки кодов и реквизитов (code_columns: счета, " +
  "коды, ИНН, КПП, БИК, ОГРН, СНИЛС, телефоны, артикулы; значения с ведущим нулём или из 12 и более цифр, субсчета с " +
  "буквой) и отдельные такие значения в других колонках. column_totals — суммы колонок, где числа составляют не меньше " +
  "половины заполненных ячеек, без строк итогов, оборотов и сальдо; в оборотно-сальдовой ведомости суммируются только " +
  "счета верхнего уровня, без субсчетов. totals_row — сверка с итоговой строкой самого файла (differences — расхождения). " +
  "Называй эти итоги, а не пересчитывай их в уме.";

/** The first free workbook name beside the CSV: "name.xlsx", then "name (2).xlsx" to " (99)", then the time. */
async function freeOutput(csv: string, runner: StepRunner): Promise<string> {
  const name = baseName(csv);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? csv.slice(0, csv.length - (name.length - dot)) : csv;
  const free = async (candidate: string) => !(await runner.call("file_info", { path: candidate })).ok;
  if (await free(`${stem}.xlsx`)) return `${stem}.xlsx`;
  for (let n = 2; n <= 99; n++) {
    const candidate = `${stem} (${n}).xlsx`;
    if (await free(candidate)) return candidate;
  }
  return `${stem} (${Date.now()}).xlsx`;
}

/** The parent codes of an account code: "60.01.1" has "60" and "60.01". */
function parentCodes(code: string): string[] {
  const out: string[] = [];
  for (let i = code.indexOf("."); i >= 0; i = code.indexOf(".", i + 1)) out.push(code.slice(0, i));
  return out;
}

function accountOf(row: readonly unknown[]): string | null {
  const first = firstFilled(row);
  if (first === undefined) return null;
  const text = cellText(first).trim();
  return ACCOUNT_CODE.test(text) ? text : null;
}

export async function csvToXlsx(args: Args, runner: StepRunner): Promise<ToolResponse> {
  if (!given(args.path)) return failed(NEED_CSV);
  const csv = args.path;
  const output = given(args.output) ? args.output : await freeOutput(csv, runner);
  const readArgs: Args = { path: csv };
  if (given(args.delimiter)) readArgs.delimiter = args.delimiter;
  if (given(args.encoding)) readArgs.encoding = args.encoding;
  const read = await pagedRead(runner, "csv_read", readArgs);
  if (!read.ok) return failed(read.error);

  const headerRow = typeof args.header_row === "number" && args.header_row >= 1 ? Math.floor(args.header_row) : 1;
  if (read.rows.length < headerRow) return failed(noHeaderRow(headerRow));
  const headerCells = read.rows[headerRow - 1];
  const raw = read.rows.slice(headerRow);
  let width = headerCells.length;
  for (const row of raw) if (row.length > width) width = row.length;
  const headers: string[] = [];
  for (let c = 0; c < width; c++) {
    const text = cellText(headerCells[c]);
    headers.push(text.trim() === "" ? `Колонка ${c + 1}` : text);
  }

  const head = headText(read.rows);
  const typed = typeRows(headers, raw, width, ACCOUNTING_REGISTER.test(head));
  const sheet = sheetName(args.sheet_name, "Данные");
  const written = await runner.call("create_xlsx", { path: output, sheets: [{ name: sheet, headers, rows: typed.rows }] });
  if (!written.ok) return failed(written.error ?? "create_xlsx не удался");

  // Totals: without total, turnover and balance rows; in a trial balance only
  // accounts whose parents are not on the sheet, so sub-accounts count once.
  const labels = columnLabels(headers, headerRow > 1 ? read.rows[headerRow - 2] : null);
  let summed: unknown[][] = [];
  if (TRIAL_BALANCE.test(head)) {
    const codes = new Set<string>();
    for (const row of raw) {
      const code = accountOf(row);
      if (code !== null) codes.add(code);
    }
    raw.forEach((row, i) => {
      const code = accountOf(row);
      if (code !== null && !parentCodes(code).some((p) => codes.has(p))) summed.push(typed.rows[i]);
    });
  } else {
    summed = typed.rows.filter((_, i) => !isTotalRow(raw[i]));
  }
  const totals = columnTotals(labels, summed);

  const data: Record<string, unknown> = {
    output,
    sheet,
    columns: headers,
    rows_written: typed.rows.length,
    typed: typed.counts,
  };
  if (typed.codeColumns.length > 0) data.code_columns = typed.codeColumns.map((c) => headers[c]);
  data.encoding = read.first.encoding ?? null;
  data.delimiter = read.first.delimiter ?? null;
  data.column_totals = totals;
  if (summed.length < typed.rows.length) data.totals_from_rows = summed.length;

  const grand = raw.map((row, i) => (isGrandTotalRow(row) ? i : -1)).filter((i) => i >= 0);
  if (grand.length === 1) {
    const at = grand[0];
    const differences: Record<string, { rows: number; file: number }> = {};
    let compared = 0;
    labels.forEach((label, c) => {
      const cell = typed.rows[at][c];
      if (!(label in totals) || typeof cell !== "number") return;
      compared++;
      const file = round2(cell);
      if (Math.abs(totals[label] - file) > 0.001) differences[label] = { rows: totals[label], file };
    });
    if (compared > 0) {
      const matches = Object.keys(differences).length === 0;
      data.totals_row = {
        label: cellText(firstFilled(raw[at])).trim(),
        matches,
        ...(matches ? {} : { differences }),
      };
    }
  }
  data.sample = typed.rows.slice(0, 5);
  data.note = NOTE;
  if (read.cut) data.truncated = true;
  return { ok: true, data, artifacts: [workbookArtifact(output)] };
}
