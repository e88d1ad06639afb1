// The planner's machine checks: read from its brief, described for the
// model, and run after the final answer against the task's file changes,
// the tools and the answer's text.

import type { Dictionary } from "../../i18n/dictionaries";
import { ru } from "../../i18n/dictionaries";
import { dictionary } from "../../i18n/language";
import { wordingOf, type WordArg } from "../../i18n/worded";
import type { ToolResult } from "../runtime/task";
import type { FileChange } from "../files";
import { baseName, pathParts, separatorOf } from "../../platform/paths";

export type CheckKind = "artifact_exists" | "totals_match" | "rows_match" | "typed" | "no_text" | "tool_used" | "answer_mentions";
export interface WhereCondition {
  column: string;
  value: unknown;
  op?: string;
}
export interface PlannedCheck {
  kind: CheckKind;
  name?: string;
  source?: string;
  output?: string;
  column?: string;
  output_column?: string;
  where?: WhereCondition[];
  sheet?: string;
  output_sheet?: string;
  file?: string;
  type?: "number" | "date";
  text?: string[];
  tool?: string;
  args?: Record<string, unknown>;
  values?: string[];
}

export type CheckStatus = "pass" | "fail" | "unknown" | "pending";
export interface CheckResult {
  id: string;
  title: string;
  status: CheckStatus;
  detail?: string;
  quiet?: boolean;
  blocking?: boolean;
  ask?: string;
  diagnostic?: string;
  modelText?: { title: string; detail?: string };
  /** The dictionary path and arguments of the title (and of the detail), to say it in the language of the moment. */
  titleKey?: string;
  titleArgs?: WordArg[];
  detailKey?: string;
  detailArgs?: WordArg[];
}

export const MAX_CHECKS = 6;
const FIELD = 120;

const str = (v: unknown): string => (typeof v === "string" ? v.trim().slice(0, FIELD) : "");
function strings(v: unknown): string[] {
  const list = typeof v === "string" ? [v] : Array.isArray(v) ? v : [];
  return list.map(str).filter(Boolean).slice(0, 6);
}
function firstOf(o: Record<string, unknown>, ...keys: string[]): string {
  for (const k of keys) {
    const v = str(o[k]);
    if (v) return v;
  }
  return "";
}

function parseWhere(v: unknown): WhereCondition[] | null | undefined {
  if (v === undefined || v === null) return undefined;
  if (!Array.isArray(v)) return null;
  const out: WhereCondition[] = [];
  for (const c of v.slice(0, 6)) {
    if (!c || typeof c !== "object") return null;
    const column = str((c as Record<string, unknown>).column);
    if (!column) return null;
    const cond: WhereCondition = { column, value: (c as Record<string, unknown>).value ?? null };
    const op = str((c as Record<string, unknown>).op);
    if (op) cond.op = op;
    out.push(cond);
  }
  return out;
}

export function typeWord(raw: unknown): "number" | "date" | null {
  const t = typeof raw === "string" ? raw.trim().toLowerCase() : "";
  if (/^(?:number|numeric|num|int|float|числ)/.test(t)) return "number";
  if (/^(?:date|дат)/.test(t)) return "date";
  return null;
}

export function parseChecks(raw: unknown): { checks: PlannedCheck[]; dropped: string[] } {
  const dropped: string[] = [];
  if (raw === undefined || raw === null) return { checks: [], dropped };
  if (!Array.isArray(raw)) return { checks: [], dropped: ["checks — не список"] };
  const checks: PlannedCheck[] = [];
  for (const item of raw) {
    if (checks.length === MAX_CHECKS) {
      dropped.push(`проверок больше ${MAX_CHECKS} — лишние отброшены`);
      break;
    }
    const o = item && typeof item === "object" && !Array.isArray(item) ? (item as Record<string, unknown>) : {};
    const kind = str(o.kind);
    if (!kind) {
      dropped.push("проверка без kind");
      continue;
    }
    const opt = (c: PlannedCheck, key: "sheet" | "output_sheet" | "output_column") => {
      const v = str(o[key]);
      if (v) c[key] = v;
      return c;
    };
    switch (kind) {
      case "artifact_exists": {
        const name = firstOf(o, "name", "file", "path");
        if (!name) dropped.push("artifact_exists без name");
        else checks.push({ kind, name });
        break;
      }
      case "totals_match": {
        const source = str(o.source), output = str(o.output), column = str(o.column);
        if (!source || !output || !column) {
          dropped.push("totals_match без source, output или column");
          break;
        }
        const where = parseWhere(o.where);
        if (where === null) {
          dropped.push("totals_match: where не разобран");
          break;
        }
        const c: PlannedCheck = { kind, source, output, column, ...(where ? { where } : {}) };
        checks.push(opt(opt(opt(c, "output_column"), "sheet"), "output_sheet"));
        break;
      }
      case "rows_match": {
        const source = str(o.source), output = str(o.output);
        if (!source || !output) {
          dropped.push("rows_match без source или output");
          break;
        }
        const where = parseWhere(o.where);
        if (where === null) {
          dropped.push("rows_match: where не разобран");
          break;
        }
        checks.push(opt(opt({ kind, source, output, ...(where ? { where } : {}) }, "sheet"), "output_sheet"));
        break;
      }
      case "typed": {
        const file = firstOf(o, "file", "path"), column = str(o.column);
        if (!file || !column) {
          dropped.push("typed без file или column");
          break;
        }
        const type = typeWord(o.type);
        if (!type) {
          dropped.push(`typed: тип «${str(o.type)}» не number и не date`);
          break;
        }
        checks.push(opt({ kind, file, column, type }, "sheet"));
        break;
      }
      case "no_text": {
        const file = firstOf(o, "file", "path");
        const text = strings(o.text ?? o.values);
        if (!file || !text.length) dropped.push("no_text без file или text");
        else checks.push({ kind, file, text });
        break;
      }
      case "tool_used": {
        const tool = firstOf(o, "tool", "name");
        if (!tool) {
          dropped.push("tool_used без tool");
          break;
        }
        const args = o.args && typeof o.args === "object" && !Array.isArray(o.args) && Object.keys(o.args).length ? (o.args as Record<string, unknown>) : undefined;
        checks.push({ kind, tool, ...(args ? { args } : {}) });
        break;
      }
      case "answer_mentions": {
        const values = strings(o.values ?? o.text);
        if (!values.length) dropped.push("answer_mentions без values");
        else checks.push({ kind, values });
        break;
      }
      default:
        dropped.push(`неизвестная проверка ${kind}`);
    }
  }
  return { checks, dropped };
}

const lastSegment = baseName;

export function describeCheck(c: PlannedCheck, d: Dictionary = ru): string {
  const t = d.agent.planned.describe;
  switch (c.kind) {
    case "artifact_exists":
      return t.artifactExists(lastSegment(c.name ?? ""));
    case "totals_match":
      return t.totalsMatch(c.column ?? "", lastSegment(c.output ?? ""), lastSegment(c.source ?? ""), !!c.where?.length);
    case "rows_match":
      return t.rowsMatch(lastSegment(c.output ?? ""), lastSegment(c.source ?? ""), !!c.where?.length);
    case "typed":
      return t.typed(c.column ?? "", lastSegment(c.file ?? ""), c.type ?? "number");
    case "no_text":
      return t.noText(lastSegment(c.file ?? ""), (c.text ?? []).join(", "));
    case "tool_used":
      return t.toolUsed(c.tool ?? "", c.args ? Object.entries(c.args).map(([k, v]) => `${k}=${typeof v === "string" ? v : JSON.stringify(v)}`).join(", ") : "");
    case "answer_mentions":
      return t.answerMentions((c.values ?? []).join(", "));
  }
}

/** A relative name joined to the working folder with the folder's own separator; absolute names stay. */
export function joinToFolder(name: string, folder: string | null | undefined): string {
  if (/^(?:[A-Za-z]:[\\/]|\\\\|\/)/.test(name) || !folder) return name;
  const sep = separatorOf(folder);
  return folder.replace(/[\\/]+$/, "") + sep + name.replace(/^[\\/]+/, "");
}

export type RunTool = (name: string, args: Record<string, unknown>) => Promise<ToolResult>;

export interface CheckContext {
  finalText: string;
  workingFolder: string | null;
  fileChanges: readonly FileChange[];
  toolCalls: ReadonlyArray<{ call: { name: string; args: unknown }; result: ToolResult }>;
  runTool: RunTool;
}

type Texts = Dictionary["agent"]["planned"];

/** Keeps the words of a check's title or detail beside its text (see `CheckResult`). */
export function keepWording<T>(r: CheckResult, field: "title" | "detail", root: string, text: (part: T) => unknown, part: (d: Dictionary) => T): void {
  const local = dictionary();
  const wording = wordingOf<T>(root, text, [
    [local, part(local)],
    [ru, part(ru)],
  ]);
  if (!wording) return;
  r[`${field}Key`] = wording.key;
  if (wording.args?.length) r[`${field}Args`] = wording.args;
}

const planned = (d: Dictionary) => d.agent.planned;

function result(id: string, status: CheckStatus, title: (t: Texts) => string, detail?: (t: Texts) => string | undefined): CheckResult {
  const local = dictionary().agent.planned;
  const model = ru.agent.planned;
  const r: CheckResult = { id, title: title(local), status, modelText: { title: title(model) } };
  keepWording(r, "title", "agent.planned", title, planned);
  const d = detail?.(local);
  if (d) {
    r.detail = d;
    r.modelText!.detail = detail!(model);
    keepWording(r, "detail", "agent.planned", detail!, planned);
  }
  return r;
}

function segmentsMatch(pattern: string, segment: string): boolean {
  if (!pattern.includes("*")) return pattern === segment;
  const rx = new RegExp(`^${pattern.split("*").map((p) => p.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join(".*")}$`);
  return rx.test(segment);
}

/** Where the name's segments sit in the path: at its end (a file), before it (a folder), or nowhere. */
function pathMatch(path: string, name: string): "file" | "folder" | null {
  const p = pathParts(path.toLowerCase()).filter(Boolean);
  const n = pathParts(name.toLowerCase()).filter(Boolean);
  if (!n.length) return null;
  let folder = false;
  for (let end = p.length; end >= n.length; end--) {
    let ok = true;
    for (let i = 0; i < n.length && ok; i++) {
      const seg = p[end - n.length + i];
      ok = i === n.length - 1 ? segmentsMatch(n[i], seg) : n[i] === seg;
    }
    if (!ok) continue;
    if (end === p.length) return "file";
    folder = true;
  }
  return folder ? "folder" : null;
}

function numberOf(cell: unknown): number | null {
  if (typeof cell === "number" && Number.isFinite(cell)) return cell;
  if (typeof cell === "string") {
    const n = Number(cell.replace(/\s/g, "").replace(",", "."));
    return cell.trim() && Number.isFinite(n) ? n : null;
  }
  if (cell && typeof cell === "object" && "value" in (cell as Record<string, unknown>)) return numberOf((cell as Record<string, unknown>).value);
  return null;
}

function firstNumber(data: unknown): number | null {
  const rows = (data as { rows?: unknown })?.rows;
  const first = Array.isArray(rows) ? rows[0] : null;
  const cells = Array.isArray(first) ? first : first && typeof first === "object" ? Object.values(first) : [];
  for (const c of cells) {
    const n = numberOf(c);
    if (n !== null) return n;
  }
  return null;
}

const normalise = (s: string) => s.toLowerCase().replace(/\s+/g, "").replace(/,/g, ".");
const sameValue = (a: unknown, b: unknown) =>
  typeof a === "string" && typeof b === "string" ? a.trim().toLowerCase() === b.trim().toLowerCase() : JSON.stringify(a) === JSON.stringify(b);

async function runOne(c: PlannedCheck, id: string, ctx: CheckContext): Promise<CheckResult> {
  const join = (n: string) => joinToFolder(n, ctx.workingFolder);
  switch (c.kind) {
    case "artifact_exists": {
      const name = c.name ?? "";
      for (const change of ctx.fileChanges) {
        if (change.kind === "deleted") continue;
        const where = pathMatch(String(change.path ?? ""), name);
        if (!where) continue;
        const x = lastSegment(String(change.path));
        if (where === "folder" || change.directory) return result(id, "pass", (t) => t.folderPresent(where === "folder" ? lastSegment(name) : x));
        const kind = change.kind;
        return result(id, "pass", (t) =>
          kind === "created" ? t.fileCreated(x) : kind === "moved" ? t.fileMoved(x) : kind === "unpacked" ? t.unpacked(x) : t.fileChanged(x),
        );
      }
      const info = await ctx.runTool("file_info", { path: join(name) });
      const data = (info.data ?? {}) as Record<string, unknown>;
      const shown = lastSegment(name);
      if (info.ok && data.type === "directory") return result(id, "pass", (t) => t.folderPresent(shown));
      if (info.ok && typeof data.size === "number") return result(id, "pass", (t) => t.filePresent(shown));
      return result(id, "fail", (t) => t.fileMissing(shown));
    }
    case "totals_match": {
      const column = c.column ?? "";
      const where = c.where ?? [];
      const src = await ctx.runTool("table_query", { path: join(c.source ?? ""), ...(c.sheet ? { sheet: c.sheet } : {}), ...(where.length ? { where } : {}), aggregate: [{ column, fn: "sum" }] });
      const out = await ctx.runTool("table_query", { path: join(c.output ?? ""), ...(c.output_sheet ? { sheet: c.output_sheet } : {}), aggregate: [{ column: c.output_column || column, fn: "sum" }] });
      const a = src.ok ? firstNumber(src.data) : null;
      const b = out.ok ? firstNumber(out.data) : null;
      const detail = (t: Texts) => t.totalsDetail(c.source ?? "", c.output ?? "");
      if (a === null || b === null) {
        const why = !src.ok ? src.error : !out.ok ? out.error : null;
        return result(id, "unknown", (t) => t.totalsUnknown(column), (t) => why || t.totalsNoNumber);
      }
      if (Math.abs(a - b) <= 0.005) return result(id, "pass", (t) => t.totalsMatch(column, String(b)), detail);
      return result(id, "fail", (t) => t.totalsMismatch(column, String(a), String(b)), detail);
    }
    case "rows_match": {
      const where = c.where ?? [];
      const src = await ctx.runTool("table_query", { path: join(c.source ?? ""), ...(c.sheet ? { sheet: c.sheet } : {}), ...(where.length ? { where } : {}), limit: 1 });
      const out = await ctx.runTool("table_query", { path: join(c.output ?? ""), ...(c.output_sheet ? { sheet: c.output_sheet } : {}), limit: 1 });
      const m = src.ok ? (src.data as { matched?: unknown })?.matched : null;
      const n = out.ok ? (out.data as { matched?: unknown })?.matched : null;
      const output = c.output ?? "";
      if (typeof m !== "number" || typeof n !== "number") {
        const why = !src.ok ? src.error : !out.ok ? out.error : null;
        return result(id, "unknown", (t) => t.rowsUnknown(output), (t) => why || t.rowsNoNumber);
      }
      if (m === n) return result(id, "pass", (t) => t.rowsMatch(output, n));
      return result(id, "fail", (t) => t.rowsMismatch(output, n, m));
    }
    case "typed": {
      const file = c.file ?? "";
      const column = c.column ?? "";
      const kind = c.type ?? "number";
      const inspected = await ctx.runTool("xlsx_inspect", { path: join(file) });
      const sheets = inspected.ok ? ((inspected.data as { sheets?: unknown })?.sheets as Array<Record<string, unknown>> | undefined) : undefined;
      if (!Array.isArray(sheets) || !sheets.length) return result(id, "unknown", (t) => t.typeUnknown(column, file));
      const sheet = (c.sheet && sheets.find((s) => s.name === c.sheet || s.sheet === c.sheet)) || sheets[0];
      const info = Array.isArray(sheet.column_info) ? (sheet.column_info as Array<Record<string, unknown>>) : [];
      const wanted = column.trim().toLowerCase();
      const col = info.find((x) => String(x.header ?? "").trim().toLowerCase() === wanted) ?? info.find((x) => String(x.letter ?? "").toLowerCase() === wanted);
      if (!col) return result(id, "fail", (t) => t.columnMissing(column, file));
      const type = typeof col.type === "string" ? col.type : null;
      if (type === kind) return result(id, "pass", (t) => t.typeMatch(column, file, kind));
      return result(id, "fail", (t) => t.typeMismatch(column, file, kind, type));
    }
    case "no_text": {
      const file = c.file ?? "";
      const ext = file.toLowerCase().split(".").pop() ?? "";
      const tool = ext === "docx" ? "read_docx" : ext === "xlsx" || ext === "xlsm" ? "read_xlsx" : ext === "pdf" ? "read_pdf" : "read_file";
      const read = await ctx.runTool(tool, { path: join(file) });
      if (!read.ok) return result(id, "unknown", (t) => t.textUnknown(file));
      const haystack = JSON.stringify(read.data ?? "").toLowerCase();
      const found = (c.text ?? []).filter((x) => haystack.includes(x.toLowerCase()) || haystack.includes(JSON.stringify(x).slice(1, -1).toLowerCase()));
      if (!found.length) return result(id, "pass", (t) => t.textAbsent(file, (c.text ?? []).join(", ")));
      return result(id, "fail", (t) => t.textLeft(file, found.join(", ")));
    }
    case "tool_used": {
      const tool = c.tool ?? "";
      const used = ctx.toolCalls.some((e) => {
        if (e.call.name !== tool || !e.result.ok) return false;
        if (!c.args) return true;
        const args = (e.call.args ?? {}) as Record<string, unknown>;
        return Object.entries(c.args).every(([k, v]) => sameValue(args[k], v));
      });
      return result(id, used ? "pass" : "fail", (t) => (used ? t.toolCalled(tool) : t.toolNotCalled(tool)));
    }
    case "answer_mentions": {
      const text = normalise(ctx.finalText);
      const missing = (c.values ?? []).filter((v) => !text.includes(normalise(v)));
      if (!missing.length) return result(id, "pass", (t) => t.answerMentions((c.values ?? []).join(", ")));
      return result(id, "fail", (t) => t.answerMissing(missing.join(", ")));
    }
  }
}

/** Runs the checks in order; a check that throws is "unknown" with the error as its detail. */
export async function runPlannedChecks(checks: readonly PlannedCheck[], ctx: CheckContext): Promise<CheckResult[]> {
  const out: CheckResult[] = [];
  const guarded: CheckContext = {
    ...ctx,
    runTool: async (name, args) => {
      try {
        const r = await ctx.runTool(name, args);
        return r && typeof r === "object" ? r : { ok: false, error: `${name}: инструмент не ответил` };
      } catch {
        return { ok: false, error: `${name}: инструмент не ответил` };
      }
    },
  };
  for (let i = 0; i < checks.length; i++) {
    const c = checks[i];
    const id = `plan:${c.kind}:${i + 1}`;
    try {
      out.push(await runOne(c, id, guarded));
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      const r: CheckResult = { id, title: dictionary().agent.planned.couldNotCheck(describeCheck(c, dictionary())), status: "unknown", detail: message };
      r.modelText = { title: ru.agent.planned.couldNotCheck(describeCheck(c, ru)), detail: message };
      keepWording(r, "title", "", (d: Dictionary) => d.agent.planned.couldNotCheck(describeCheck(c, d)), (d) => d);
      out.push(r);
    }
  }
  return out;
}

export function plannedReworkMessage(failed: readonly CheckResult[]): string | null {
  if (!failed.length) return null;
  const lines = ["Проверки постановки после итога не пройдены:"];
  for (const f of failed) {
    const title = f.modelText?.title ?? f.title;
    const detail = f.modelText?.detail ?? f.detail;
    lines.push(`- ${title}${detail ? ` (${detail})` : ""}`);
  }
  lines.push("Исправь инструментами то, что можно исправить, и дай новый итог. Что исправить нельзя — назови прямо, не заявляй сделанным.");
  lines.push("Если проверка не подходит задаче — просили не файл, результат уже на месте, действие невозможно, — скажи это в итоге словами. Файлы ради проверки не создавай, вызовы не выдумывай.");
  return lines.join("\n");
}
