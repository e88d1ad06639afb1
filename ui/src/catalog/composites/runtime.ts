// What every composite shares: the step function that carries one inner call,
// the paged read, column labels and totals, and the total-row test.

import type { ToolArtifact, ToolResponse } from "../client";
import { baseName } from "../../platform/paths";

/** Sends one inner call and answers its ToolResponse (or rejects with the dispatcher's error text). */
export type CompositeStep = (name: string, args: Record<string, unknown>) => Promise<ToolResponse>;

/** A stop ended an inner call; the composite answers that call's failure. */
export class CompositeStopped extends Error {
  constructor(readonly response: ToolResponse) {
    super(response.error ?? "Stopped");
    this.name = "CompositeStopped";
  }
}

export type Args = Record<string, unknown>;

export function failed(error: string): ToolResponse {
  return { ok: false, error };
}

/** Runs inner calls one at a time; a rejection becomes {ok: false} and a stop ends the composite. */
export class StepRunner {
  constructor(
    private readonly step: CompositeStep,
    private readonly signal: AbortSignal | null,
  ) {}

  async call(name: string, args: Args): Promise<ToolResponse> {
    let response: ToolResponse;
    try {
      const value = await this.step(name, args);
      response = value && typeof value === "object" ? value : { ok: false };
    } catch (error) {
      response = { ok: false, error: messageOf(error) };
    }
    if (response.ok !== true) {
      response = { ...response, ok: false };
      if (typeof response.error !== "string" || !response.error) response.error = `${name} не удался`;
      if (this.signal?.aborted) throw new CompositeStopped(response);
    }
    return response;
  }
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** An argument counts as given when it is a text that is not blank. */
export function given(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

export function objectOf(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function without(args: Args, ...keys: string[]): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (!keys.includes(k)) out[k] = v;
  return out;
}

export { baseName };

export function workbookArtifact(path: string): ToolArtifact {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  const ext = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  const kind = ext === "xlsx" || ext === "docx" || ext === "pdf" ? ext : "file";
  return { name, path, kind };
}

export function sheetName(value: unknown, fallback: string): string {
  const trimmed = typeof value === "string" ? value.trim() : "";
  return trimmed ? Array.from(trimmed).slice(0, 31).join("") : fallback;
}

// --- paged read ----------------------------------------------------------------------------

export const PAGE_ROWS = 5_000;
export const MAX_PAGES = 40;
export const MAX_ROWS = PAGE_ROWS * MAX_PAGES;

export type PagedRead =
  | { ok: true; first: Record<string, unknown>; rows: unknown[][]; cut: boolean }
  | { ok: false; error: string };

/**
 * Reads every page of a row-returning tool. The next page starts after the
 * rows actually received: the native tools answer at most 2,000 rows a page
 * whatever the limit asks, and stepping by the asked size would skip the rest.
 */
export async function pagedRead(runner: StepRunner, tool: string, args: Args): Promise<PagedRead> {
  const rows: unknown[][] = [];
  let first: Record<string, unknown> = {};
  let offset = 0;
  let cut = false;
  for (let page = 0; ; page++) {
    const response = await runner.call(tool, { ...args, limit: PAGE_ROWS, offset });
    if (!response.ok) return { ok: false, error: response.error ?? `${tool} не удался` };
    const data = objectOf(response.data);
    if (page === 0) first = data;
    const got = Array.isArray(data.rows) ? data.rows : [];
    for (const row of got) rows.push(Array.isArray(row) ? row : [row]);
    if (data.truncated !== true || got.length === 0) break;
    offset += got.length;
    if (rows.length >= MAX_ROWS) {
      cut = true;
      break;
    }
  }
  return { ok: true, first, rows, cut };
}

// --- labels, totals, total rows ------------------------------------------------------------

export function cellText(cell: unknown): string {
  if (cell === null || cell === undefined) return "";
  return typeof cell === "string" ? cell : String(cell);
}

function isBlank(cell: unknown): boolean {
  return cell === null || cell === undefined || (typeof cell === "string" && cell.trim() === "");
}

/**
 * Column labels: header texts, with a repeated header prefixed by its group
 * header (when a group row has at least two cells) and taken labels counted.
 */
export function columnLabels(headers: readonly unknown[], groupRow?: readonly unknown[] | null): string[] {
  const texts = headers.map(cellText);
  let groups: Array<string | null> | null = null;
  if (groupRow && groupRow.filter((c) => !isBlank(c)).length >= 2) {
    groups = [];
    let last: string | null = null;
    for (let i = 0; i < texts.length; i++) {
      const g = groupRow[i];
      if (!isBlank(g)) last = cellText(g).trim();
      groups.push(last);
    }
  }
  const seen = new Map<string, number>();
  for (const t of texts) seen.set(t, (seen.get(t) ?? 0) + 1);
  const taken = new Set<string>();
  return texts.map((text, i) => {
    let label = text;
    const group = groups?.[i] ?? null;
    if ((seen.get(text) ?? 0) > 1 && group !== null && group !== text) label = `${group}: ${text}`;
    if (taken.has(label)) {
      let n = 2;
      while (taken.has(`${label} (${n})`)) n++;
      label = `${label} (${n})`;
    }
    taken.add(label);
    return label;
  });
}

/** Rounds to 2 decimals, halves upwards; the product is read at 15 digits so 1.005 stays a half. */
export function round2(value: number): number {
  const scaled = Number((value * 100).toPrecision(15));
  const r = Math.round(scaled) / 100;
  return r === 0 ? 0 : r;
}

/**
 * Sums each column's numbers over the rows given; a column gets a total only
 * when numbers are at least half of its non-empty cells.
 */
export function columnTotals(
  labels: readonly string[],
  rows: readonly (readonly unknown[])[],
  skipColumn: (index: number) => boolean = () => false,
): Record<string, number> {
  const width = labels.length;
  const sums = new Float64Array(width);
  const numbers = new Uint32Array(width);
  const filled = new Uint32Array(width);
  for (const row of rows) {
    const n = Math.min(row.length, width);
    for (let c = 0; c < n; c++) {
      const cell = row[c];
      if (typeof cell === "number") {
        filled[c]++;
        if (Number.isFinite(cell)) {
          numbers[c]++;
          sums[c] += cell;
        }
      } else if (!isBlank(cell)) filled[c]++;
    }
  }
  const out: Record<string, number> = {};
  for (let c = 0; c < width; c++) {
    if (skipColumn(c) || numbers[c] === 0 || numbers[c] * 2 < filled[c]) continue;
    out[labels[c]] = round2(sums[c]);
  }
  return out;
}

export function firstFilled(row: readonly unknown[]): unknown {
  for (const cell of row) if (!isBlank(cell)) return cell;
  return undefined;
}

/** Russian text as the total-row words compare it: trimmed, lower-cased, ё read as е. */
export function foldRu(text: string): string {
  return text.trim().toLowerCase().replace(/ё/g, "е");
}

const TOTAL_ROW = /^(?:итог|итого|итога|итоги|всего|сальдо|оборот|обороты|оборота)(?:$|[\s:.,(])/u;
const GRAND_TOTAL_ROW = /^(?:итог|итого|итога|итоги|всего)(?:$|[\s:.,(])/u;

// Every total word begins with и, в, с or о: other rows are told apart without folding their text.
const TOTAL_INITIALS = new Set([0x418, 0x438, 0x412, 0x432, 0x421, 0x441, 0x41e, 0x43e]);

function totalWordsText(row: readonly unknown[]): string | null {
  const first = firstFilled(row);
  if (typeof first !== "string") return null;
  const text = first.trimStart();
  return TOTAL_INITIALS.has(text.charCodeAt(0)) ? foldRu(text) : null;
}

/** A row of totals, turnovers or balances, by its first non-empty cell. */
export function isTotalRow(row: readonly unknown[]): boolean {
  const text = totalWordsText(row);
  return text !== null && TOTAL_ROW.test(text);
}

/** A row of the file's own grand total ("Итого", "Всего"). */
export function isGrandTotalRow(row: readonly unknown[]): boolean {
  const text = totalWordsText(row);
  return text !== null && GRAND_TOTAL_ROW.test(text);
}
