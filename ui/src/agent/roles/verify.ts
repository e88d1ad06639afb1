// Result verification: checks the runner computes itself from the task's
// file changes, the answer's text and a few tool reads, plus the planner's
// checks. Blocking failures end the task unfinished with what the user must
// supply; live checks keep the task card up to date between steps.

import { dictionary } from "../../i18n/language";
import { joinWords } from "../../i18n/worded";
import { ru, type Dictionary } from "../../i18n/dictionaries";
import { deriveFileChanges, taskFileChanges, type FileChange } from "../files";
import { READING_TOOLS } from "../../catalog";
import type { AgentTask, ToolResult } from "../runtime/task";
import { keepWording, runPlannedChecks, plannedReworkMessage, type CheckResult, type PlannedCheck, type RunTool } from "./checks";
import { isScreenshotArtifact } from "./checker";
import { baseName, folderOf, slashed } from "../../platform/paths";

export interface VerifyInput {
  task: AgentTask;
  request: string;
  finalText: string;
  inPlaceAllowed: boolean;
  writtenCopies: readonly string[];
  workingFolder: string | null;
  plannedChecks: readonly PlannedCheck[];
  runTool: RunTool;
}

export interface Verification {
  summary: string;
  checks: CheckResult[];
  failed: boolean;
  blocking: CheckResult[];
  reworkMessage: string | null;
}

type Agent = Dictionary["agent"];
/** A check's text from the agent's dictionary: its checks' texts, and the agent's own (the list of names). */
type Text = (t: Agent["checks"], a: Agent) => string;

// The check keeps, beside its texts in the language of the moment and in the model's, the words
// that say them again, so the line follows the interface's language when it changes.
const said = (r: CheckResult, field: "title" | "detail", text: Text) => keepWording<Agent>(r, field, "agent", (a) => text(a.checks, a), (d) => d.agent);

function make(id: string, status: CheckResult["status"], title: Text, extra: Partial<CheckResult> & { detailOf?: Text; askOf?: Text } = {}): CheckResult {
  const { detailOf, askOf, ...rest } = extra;
  const local = dictionary().agent;
  const r: CheckResult = { id, title: title(local.checks, local), status, ...rest, modelText: { title: title(ru.agent.checks, ru.agent) } };
  said(r, "title", title);
  if (detailOf) {
    r.detail = detailOf(local.checks, local);
    r.modelText!.detail = detailOf(ru.agent.checks, ru.agent);
    said(r, "detail", detailOf);
  }
  if (askOf) r.ask = askOf(local.checks, local);
  return r;
}

const nameOf = baseName;
/** The first names of a list, and how many more there are. */
const names = (paths: readonly string[], a: Agent, shown = 4) => {
  const first = paths.slice(0, shown).map(nameOf).join(", ");
  return paths.length > shown ? a.andMore(first, paths.length - shown) : first;
};

const DELETE_ASKED = /(?<![а-яё])(?:удал|убер|убра|очист|стер|сотр|вычист|избав)|\b(?:delet|remov|clear|wip|get rid|clean)/iu;
const MOVE_ASKED = /(?<![а-яё])(?:перемест|перенес|перенос|сортир|рассортир|разлож|упорядоч|переимен|архив|заархив|по папк|в папк)|\b(?:move|moving|sort|organi[sz]|arrang|renam|archiv|into folders?)/iu;

// ---- 1. sources -----------------------------------------------------------

export function sourcesCheck(toolCalls: AgentTask["toolCalls"], request: string, inPlaceAllowed: boolean): CheckResult {
  const changes = deriveFileChanges(toolCalls as never, true);
  const modified = changes.filter((c) => c.kind === "modified").map((c) => c.path);
  const deleted = changes.filter((c) => c.kind === "deleted").map((c) => c.path);
  const moved = changes.filter((c) => c.kind === "moved").map((c) => c.path);
  if (!modified.length && !deleted.length && !moved.length) return make("sources", "pass", (t) => t.sourcesUntouched, { quiet: true });
  if (!deleted.length && !moved.length) {
    return inPlaceAllowed
      ? make("sources", "pass", (t, a) => t.sourcesModifiedAsked(names(modified, a)), { detailOf: (t) => t.sourcesModifiedAskedDetail })
      : make("sources", "fail", (t, a) => t.sourcesModified(names(modified, a)), { detailOf: (t) => t.sourcesModifiedDetail });
  }
  const deleteAsked = DELETE_ASKED.test(request);
  const moveAsked = MOVE_ASKED.test(request);
  const parts = (t: Agent["checks"], a: Agent) =>
    joinWords(
      [
        modified.length ? t.sourcesModifiedPart(inPlaceAllowed, names(modified, a)) : null,
        deleted.length ? t.sourcesDeletedPart(deleteAsked, deleted.length, names(deleted, a)) : null,
        moved.length ? t.sourcesMovedPart(moveAsked, moved.length, names(moved, a)) : null,
      ].filter((part): part is string => part !== null),
      "; ",
    );
  const ok = (!modified.length || inPlaceAllowed) && (!deleted.length || deleteAsked) && (!moved.length || moveAsked);
  return make("sources", ok ? "pass" : "fail", (t, a) => t.sources(parts(t, a)), { detailOf: (t) => t.sourcesDetail });
}

// ---- 3. files named in the answer -------------------------------------------

const NAMED_EXT = "(?:xlsx|xlsm|docx|pdf|csv|txt|zip|pptx|png|jpg|jpeg|json|md)";
const NAMED_PATH = new RegExp(String.raw`(?:[A-Za-z]:\\|\/)[^\s"'«»<>|*?]*?\.` + NAMED_EXT + String.raw`(?![A-Za-z0-9])`, "gi");

/** Absolute paths (drive or POSIX) with the listed extensions, at most 8, trailing punctuation dropped. */
export function pathsInAnswer(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(NAMED_PATH)) {
    const start = m.index ?? 0;
    // A POSIX path starts at a line start or after a space or an opening mark, not inside a word or URL.
    if (m[0].startsWith("/") && start > 0 && !/[\s(«"'`]/.test(text[start - 1])) continue;
    const path = m[0].replace(/[.,;:)»]+$/, "");
    if (!out.some((p) => p.toLowerCase() === path.toLowerCase())) out.push(path);
    if (out.length === 8) break;
  }
  return out;
}

async function filesCheck(finalText: string, changes: readonly FileChange[], runTool: RunTool): Promise<CheckResult | null> {
  const made = new Set(changes.filter((c) => c.kind !== "deleted").map((c) => c.path.toLowerCase()));
  const named = pathsInAnswer(finalText).filter((p) => !made.has(p.toLowerCase()));
  if (named.length) {
    const missing: string[] = [];
    const unknown: string[] = [];
    for (const path of named) {
      let info: ToolResult | null = null;
      try {
        info = await runTool("file_info", { path });
      } catch {
        info = null;
      }
      if (info && info.ok) continue;
      if (info && !info.ok && /не найден|не существует|no such file|not found|does not exist/i.test(String(info.error ?? ""))) missing.push(path);
      else unknown.push(path);
    }
    if (missing.length) return make("files", "fail", (t, a) => t.claimedMissing(names(missing, a)));
    if (unknown.length) return make("files", "unknown", (t) => t.claimedUnknown);
    return make("files", "pass", (t) => t.claimedPresent(named.length));
  }
  const created = changes.filter((c) => c.kind === "created" && !c.directory).map((c) => c.path);
  if (created.length) return make("files", "pass", (t, a) => t.created(created.length, names(created, a)));
  return null;
}

// ---- 4. numbers ----------------------------------------------------------------

const ANSWER_NUMBER = /(?<![\d.,])(?:\d{1,3}(?:[ \u00a0\u202f]\d{3})+(?:[.,]\d+)?|\d{4,}(?:[.,]\d+)?|\d+[.,]\d{2}(?!\d))(?![\d])/g;
const ANY_NUMBER = /\d{1,3}(?:[ \u00a0\u202f]\d{3})+(?:[.,]\d+)?|\d+(?:[.,]\d+)?/g;

export function normaliseNumber(raw: string): string {
  let n = raw.replace(/[ \u00a0\u202f]/g, "").replace(",", ".");
  if (n.includes(".")) n = n.replace(/0+$/, "").replace(/\.$/, "");
  n = n.replace(/^0+(?=\d)/, "");
  return n;
}

function answerNumbers(text: string): Array<{ raw: string; norm: string }> {
  const out: Array<{ raw: string; norm: string }> = [];
  for (const m of text.matchAll(ANSWER_NUMBER)) {
    const raw = m[0];
    const end = (m.index ?? 0) + raw.length;
    if (/^\.\d{2,4}(?!\d)/.test(text.slice(end))) continue;
    const dm = /^(\d{1,2})[.,](\d{2})$/.exec(raw);
    if (dm && Number(dm[1]) >= 1 && Number(dm[1]) <= 31 && Number(dm[2]) >= 1 && Number(dm[2]) <= 12) continue;
    const norm = normaliseNumber(raw);
    if (norm.replace(/\D/g, "").length < 4 || /^(?:19|20)\d\d$/.test(norm)) continue;
    out.push({ raw, norm });
  }
  return out;
}

function numbersCheck(finalText: string, request: string, toolCalls: AgentTask["toolCalls"]): CheckResult | null {
  const found = answerNumbers(finalText);
  if (!found.length) return null;
  const pool = new Set<string>();
  const collect = (text: string) => {
    for (const m of text.matchAll(ANY_NUMBER)) pool.add(normaliseNumber(m[0]));
  };
  collect(request);
  for (const e of toolCalls) {
    collect(JSON.stringify(e.call.args ?? null));
    collect(JSON.stringify(e.result.data ?? null));
  }
  const missing = found.filter((f) => !pool.has(f.norm));
  if (!missing.length) return make("numbers", "pass", (t) => t.numbersGrounded(found.length), { quiet: true });
  return make("numbers", "unknown", (t) => t.numbersUngrounded(missing.slice(0, 5).map((m) => m.raw).join(", ")), { detailOf: (t) => t.numbersUngroundedDetail });
}

// ---- 5. placeholders ------------------------------------------------------------

const MARKERS = /\{\{[^{}]{0,40}\}\}|\[(?:уточнить|проверьте|проверить|заполнить)[^\]]{0,80}\]/giu;
const UNDERSCORES = /_{6,}/g;

async function placeholderChecks(task: AgentTask, changes: readonly FileChange[], runTool: RunTool): Promise<CheckResult[]> {
  const docs = changes.filter((c) => (c.kind === "created" || c.kind === "modified") && /\.docx$/i.test(c.path)).slice(0, 4);
  const out: CheckResult[] = [];
  for (const doc of docs) {
    let read: ToolResult;
    try {
      read = await runTool("read_docx", { path: doc.path });
    } catch {
      continue;
    }
    if (!read.ok) continue;
    const text = typeof read.data === "string" ? read.data : JSON.stringify(read.data ?? "");
    const name = nameOf(doc.path);
    const markers = [...new Set([...text.matchAll(MARKERS)].map((m) => m[0]))];
    const lines = [...text.matchAll(UNDERSCORES)].map((m) => m[0]);
    const filled = task.toolCalls.some(
      (e) => e.call.name === "docx_edit" && e.result.ok && JSON.stringify(e.call.args ?? {}).includes('"fill"') && String((e.call.args as Record<string, unknown>)?.path ?? "").toLowerCase() === doc.path.toLowerCase(),
    );
    const id = `placeholders:${name}`;
    if (markers.length || (lines.length && filled)) {
      const samples = (markers.length ? markers : lines).slice(0, 3).join(", ");
      out.push(make(id, "fail", (t) => t.placeholders(name, samples), { blocking: true, askOf: (t) => t.placeholdersAsk(name, samples) }));
    } else if (lines.length) {
      out.push(make(id, "unknown", (t) => t.blankLines(name, lines.slice(0, 2).join(", ")), { detailOf: (t) => t.blankLinesDetail }));
    } else out.push(make(id, "pass", (t) => t.noPlaceholders(name)));
  }
  return out;
}

// ---- 6. method rules -----------------------------------------------------------

interface MethodRule {
  id: "vacation_tool" | "duplicates_tool" | "compare_tool";
  tools: string[];
  applies: (request: string) => boolean;
}

const VACATION = /(?<![а-яё])отпуск|\bvacation|\b(?:annual|paid) leave|\btime off\b/iu;
const VACATION_CALC =
  /(?<![а-яё])(?:посчита|рассчита|расчёт|расчет|сколько|дн[ея]й|дней|дата|даты|дат[уы]|выход на работу|выйти на работу|конец|окончани|таблиц|график)|(?<![а-яё])(?:с|по)\s+\d{1,2}(?!\d)|\b(?:count|how many|days?|dates?|return to work|end date|table|schedule)\b/iu;
const DUPLICATES = /(?<![а-яё])(?:дубл|дублик|одинаковые файлы|копии файлов)|\b(?:duplicates?|identical files|same files|copies of files)\b/iu;
const COMPARE =
  /(?<![а-яё])(?:сравни\s+(?:редакци|верси|договор|два|две|файл)|что\s+(?:поменялось|изменилось))|\bcompare\s+(?:the\s+)?(?:versions|revisions|drafts|contracts|files|documents)\b|\bwhat changed\b|\bdifferences between\b/iu;

export const METHOD_RULES: readonly MethodRule[] = [
  { id: "vacation_tool", tools: ["vacation_period"], applies: (r) => VACATION.test(r) && VACATION_CALC.test(r) },
  { id: "duplicates_tool", tools: ["find_duplicates", "duplicates_report", "remove_duplicates"], applies: (r) => DUPLICATES.test(r) },
  { id: "compare_tool", tools: ["docx_compare", "word_compare"], applies: (r) => COMPARE.test(r) },
];

function methodChecks(request: string, toolCalls: AgentTask["toolCalls"], pending: boolean): CheckResult[] {
  return METHOD_RULES.filter((rule) => rule.applies(request)).map((rule) => {
    const used = rule.tools.find((tool) => toolCalls.some((e) => e.call.name === tool && e.result.ok));
    const title = (t: Agent["checks"]) => t.methods[rule.id];
    if (used) return make(rule.id, "pass", (t) => t.methodCalled(title(t), used));
    if (pending) return make(rule.id, "pending", (t) => t.methodPending(title(t)));
    return make(rule.id, "fail", (t) => t.methodMissing(title(t), rule.tools.join(", ")));
  });
}

// ---- 7. unread files and failed steps --------------------------------------------

const FAILURE_WORDS =
  /не удалось|не смог|не получилось|не читается|не открывается|не прочитан|не распознан|нечитаем|повреждён|поврежден|ошибка|пустой файл|без текстового слоя|битый|не найден|нет доступа|не хватает места|не хватило места|\b(?:couldn't|could not|can't|cannot|unable to|failed to|unreadable|corrupt|damaged|error|empty file|no text layer|broken|not found|no space|access denied|permission denied)\b/iu;

/**
 * Why a reading or converting step failed, as its answer says: the file is not there, it could not
 * be read, or — the source read — its result had nowhere to go: a folder that refuses writes, or a
 * disk with no room left (in the temporary folder the engine works in, or where the result goes).
 */
type StepCause =
  | { cause: "missing" }
  | { cause: "unreadable" }
  | { cause: "refused"; folder: string }
  | { cause: "noRoom"; temporary: boolean };

const CONVERTING_TOOLS: ReadonlySet<string> = new Set(["convert_file", "convert_document"]);
const NOT_FOUND = /не найден|Нет такого файла|No such file or directory|\(os error 2\)/iu;
// The sentences every file tool gives for a refused access and a full disk, naming the place.
const NO_ACCESS = /^Нет доступа: (.+)$/u;
const DISK_FULL = /^На диске не хватает места: (.+?) не записан\./u;
const DISK_FULL_WORDS = /No space left on device|Disk quota exceeded|\(os error (?:28|122)\)/iu;
// A destination on a file system mounted read-only: the system's words, with no place named.
const READ_ONLY_WORDS = /Диск только для чтения|Read-only file system|The disk is read-only|\(os error 30\)/iu;

const sameFile = (a: string, b: string) => slashed(a).replace(/\/+$/, "").toLowerCase() === slashed(b).replace(/\/+$/, "").toLowerCase();

function stepCause(name: string, args: Record<string, unknown>, source: string, error: string): StepCause {
  // Where the result was to go: the folder asked for, else beside the source.
  const output = typeof args.output === "string" && args.output.trim() ? args.output.trim() : folderOf(source);
  const full = DISK_FULL.exec(error);
  if (full || DISK_FULL_WORDS.test(error)) {
    const place = full?.[1] ?? "";
    return { cause: "noRoom", temporary: place !== "" && !sameFile(place, output) && !sameFile(folderOf(place), output) && !sameFile(place, source) };
  }
  const refused = NO_ACCESS.exec(error);
  if (refused && CONVERTING_TOOLS.has(name) && !sameFile(refused[1], source)) {
    // The refused place is the folder, or the result's own file in it.
    const place = refused[1];
    const format = typeof args.format === "string" ? args.format.trim().toLowerCase().replace(/^\./, "") : "";
    const isResult = format !== "" && baseName(place).toLowerCase().endsWith(`.${format}`);
    return { cause: "refused", folder: isResult ? folderOf(place) : place };
  }
  if (CONVERTING_TOOLS.has(name) && READ_ONLY_WORDS.test(error)) return { cause: "refused", folder: output };
  if (NOT_FOUND.test(error)) return { cause: "missing" };
  return { cause: "unreadable" };
}

interface FailedStep {
  path: string;
  how: StepCause;
}

/** One check of the failed steps of one cause: a fail when the answer is silent about them, else a pass. */
function causeCheck(id: string, steps: readonly FailedStep[], finalText: string, ask: Text): CheckResult | null {
  if (!steps.length) return null;
  const paths = steps.map((s) => s.path);
  const read = steps[0].how.cause === "missing" || steps[0].how.cause === "unreadable";
  const lower = finalText.toLowerCase();
  const silent = paths.filter((p) => {
    const name = nameOf(p).toLowerCase();
    const stem = name.replace(/\.[^.]+$/, "");
    return !lower.includes(name) && !(stem.length >= 4 && lower.includes(stem));
  });
  if (silent.length && !FAILURE_WORDS.test(finalText)) {
    const title: Text = read ? (t, a) => t.unreadSilent(names(silent, a)) : (t, a) => t.unwrittenSilent(names(silent, a));
    return make(id, "fail", title, { blocking: true, askOf: ask });
  }
  return make(id, "pass", read ? (t, a) => t.unreadNamed(names(paths, a)) : (t, a) => t.unwrittenNamed(names(paths, a)));
}

// A call refused before it ran (a tool not enabled, a card answered «Не надо») read nothing and
// failed at nothing: it is no cause of the file's.
const NOT_RUN_KEYS: ReadonlySet<string> = new Set(["run.steps.rejected", "run.steps.declined"]);

function unreadCheck(finalText: string, task: Pick<AgentTask, "toolCalls" | "logs">): CheckResult[] {
  const notRun = new Set((task.logs ?? []).filter((l) => l.toolCall && NOT_RUN_KEYS.has(l.titleKey ?? "")).map((l) => l.toolCall!.callId));
  const last = new Map<string, FailedStep | null>();
  for (const e of task.toolCalls) {
    if (!READING_TOOLS.has(e.call.name) || notRun.has(e.call.id)) continue;
    const args = (e.call.args ?? {}) as Record<string, unknown>;
    const path = [args.path, args.source, args.file].find((v) => typeof v === "string" && v.trim()) as string | undefined;
    if (!path) continue;
    const error = typeof e.result.error === "string" ? e.result.error : "";
    last.set(path.toLowerCase(), e.result.ok ? null : { path, how: stepCause(e.call.name, args, path, error) });
  }
  const failed = [...last.values()].filter((v): v is FailedStep => v !== null);
  const of = (cause: StepCause["cause"]) => failed.filter((f) => f.how.cause === cause);
  const missing = of("missing");
  const unreadable = of("unreadable");
  const refused = of("refused");
  const noRoom = of("noRoom");
  const folders = [...new Map(refused.map((f) => [slashed((f.how as { folder: string }).folder).toLowerCase(), (f.how as { folder: string }).folder])).values()];
  const temporary = noRoom.every((f) => (f.how as { temporary: boolean }).temporary);
  return [
    causeCheck("unread", unreadable, finalText, (t, a) => t.unreadAsk(names(unreadable.map((f) => f.path), a))),
    causeCheck("missing", missing, finalText, (t, a) => t.missingAsk(names(missing.map((f) => f.path), a), missing.length)),
    causeCheck("refused", refused, finalText, (t) => t.refusedAsk(folders.join(", "), folders.length)),
    causeCheck("no_room", noRoom, finalText, (t, a) => t.noRoomAsk(names(noRoom.map((f) => f.path), a), temporary)),
  ].filter((c): c is CheckResult => c !== null);
}

// ---- the result checks and live checks -----------------------------------------------

function copyCheck(copies: readonly string[]): CheckResult | null {
  if (!copies.length) return null;
  return make("copy", "pass", (t, a) => t.copy(names(copies, a, 3)));
}

export async function resultChecks(input: VerifyInput): Promise<CheckResult[]> {
  const { task, request, finalText } = input;
  const changes = taskFileChanges(task as never);
  const out: CheckResult[] = [sourcesCheck(task.toolCalls, request, input.inPlaceAllowed)];
  const copy = copyCheck(input.writtenCopies);
  if (copy) out.push(copy);
  const files = await filesCheck(finalText, changes, input.runTool);
  if (files) out.push(files);
  const numbers = numbersCheck(finalText, request, task.toolCalls);
  if (numbers) out.push(numbers);
  out.push(...(await placeholderChecks(task, changes, input.runTool)));
  out.push(...methodChecks(request, task.toolCalls, false));
  out.push(...unreadCheck(finalText, task));
  return out;
}

export async function verifyResult(input: VerifyInput, log: (title: string, detail: string) => void): Promise<Verification> {
  let checks: CheckResult[];
  try {
    checks = await resultChecks(input);
  } catch {
    const t = dictionary().run.verify;
    log(t.failed, t.failedDetail);
    return { summary: input.finalText, checks: [], failed: false, blocking: [], reworkMessage: null };
  }
  const planned = await runPlannedChecks(input.plannedChecks, {
    finalText: input.finalText,
    workingFolder: input.workingFolder,
    fileChanges: taskFileChanges(input.task as never),
    toolCalls: input.task.toolCalls,
    runTool: input.runTool,
  });
  checks.push(...planned);
  const reworkMessage = plannedReworkMessage(planned.filter((c) => c.status === "fail"));
  let summary = input.finalText;
  const copy = checks.find((c) => c.id === "copy" && c.status === "pass");
  if (copy && input.writtenCopies.some((p) => !input.finalText.toLowerCase().includes(nameOf(p).toLowerCase()))) {
    summary = `${summary}\n\n${copy.title}.`;
  }
  const failed = checks.some((c) => c.status === "fail");
  return { summary, checks, failed, blocking: checks.filter((c) => c.status === "fail" && c.blocking), reworkMessage };
}

/** The checks shown on the task card between steps. */
export function liveChecks(task: AgentTask, request: string, inPlaceAllowed: boolean, writtenCopies: readonly string[]): CheckResult[] {
  const changes = taskFileChanges(task as never);
  const out: CheckResult[] = [];
  if (changes.length || writtenCopies.length) out.push(sourcesCheck(task.toolCalls, request, inPlaceAllowed));
  const copy = copyCheck(writtenCopies);
  if (copy) out.push(copy);
  const created = changes.filter((c) => c.kind === "created" && !c.directory).map((c) => c.path);
  if (created.length) out.push(make("files", "pass", (t, a) => t.created(created.length, names(created, a))));
  out.push(...methodChecks(request, task.toolCalls, true));
  return out;
}

export { isScreenshotArtifact };
