// The finance records as a workbook: the sheet of operations and the sheet of
// accounts, written by the native create_xlsx tool where the user chose.

import { executeNativeTool } from "../../platform/native/toolCall";
import { selectSaveFile } from "../../platform/native/files";
import { randomUuid } from "../../platform/uuid";
import { accountOf, balances, categoryOf, type FinanceState, type Operation } from "../../records/finance/model";
import { categoryName } from "./names";

export interface ExportTexts {
  operations: string;
  accounts: string;
  operationHeaders: readonly string[];
  accountHeaders: readonly string[];
  archived: (name: string) => string;
  types: Record<"expense" | "income" | "transfer" | "adjust", string>;
  accountTypes: Record<string, string>;
}

/** A text cell never starts a formula in the spreadsheet that opens it. */
export const cellText = (value: string): string => (value.startsWith("=") ? ` ${value}` : value);

const units = (k: number) => k / 100;

function signed(o: Operation): number {
  if (o.type === "adjust") return o.delta ?? 0;
  return o.type === "income" ? o.amount : -o.amount;
}

export function workbookSheets(state: FinanceState, texts: ExportTexts, test: (date: string) => boolean = () => true) {
  const ops = state.operations.filter((o) => test(o.date)).sort((a, b) => (a.date !== b.date ? (a.date < b.date ? -1 : 1) : a.createdAt - b.createdAt));
  const rows: (string | number)[][] = [];
  for (const o of ops) {
    const from = accountOf(state, o.accountId)?.name ?? "";
    const to = o.type === "transfer" ? accountOf(state, o.toAccountId) : undefined;
    const received = o.type === "transfer" && to && (to.currency !== o.currency || (o.toAmount !== undefined && o.toAmount !== o.amount));
    rows.push([
      o.date,
      texts.types[o.type],
      units(signed(o)),
      o.currency,
      cellText(o.type === "expense" || o.type === "income" ? categoryName(categoryOf(state, o.categoryId)) ?? "" : ""),
      cellText(to ? `${from} → ${to.name}` : from),
      cellText(o.counterparty ?? ""),
      cellText(o.note ?? ""),
      received ? units(o.toAmount ?? o.amount) : "",
      received ? to!.currency : "",
    ]);
  }
  const accounts: (string | number)[][] = [];
  for (const { account, balance } of balances(state, true))
    accounts.push([cellText(account.archived ? texts.archived(account.name) : account.name), texts.accountTypes[account.type] ?? account.type, account.currency, units(balance)]);
  return [
    { name: texts.operations, headers: [...texts.operationHeaders], rows },
    { name: texts.accounts, headers: [...texts.accountHeaders], rows: accounts },
  ];
}

/** Asks where to save and writes the workbook; the path, null when the user cancelled. */
export async function exportWorkbook(state: FinanceState, texts: ExportTexts, fileName: string, test?: (date: string) => boolean): Promise<string | null> {
  const path = await selectSaveFile(fileName, "xlsx");
  if (!path) return null;
  const answer = await executeNativeTool({ id: `finance-export-${randomUuid()}`, name: "create_xlsx", args: { path, sheets: workbookSheets(state, texts, test) } });
  if (!answer.ok) throw new Error(answer.error ?? "create_xlsx");
  return path;
}
