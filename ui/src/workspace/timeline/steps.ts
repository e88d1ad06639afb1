// The task's steps as the timeline shows them: tool calls grouped by their
// stage, with the results that came back for them.

import { formatToolCallLabel, toolCallLabel } from "../../catalog/labels";
import { dictionary, dictionaryFor, fixedText } from "../../i18n/language";
import { nativeText } from "../../i18n/native";
import { wordedText } from "../../i18n/worded";
import { systemErrorSentence } from "../../i18n/systemErrors";
import { finishedTaskState } from "../../agent/runtime/outcome";
import { asArray, asText, isLive, type ArtifactLike, type TaskLike, type TaskLogLike } from "../types";

export interface StepItem {
  id: string;
  kind: "call" | "note";
  title: string;
  args: string;
  result: string;
  durationMs: number | null;
  failed: boolean;
  /** A call the person did not allow, or the note of that refusal: not run, and no fault. */
  declined: boolean;
  pending: boolean;
  files: ArtifactLike[];
  logKind: string;
  /** The dictionary path the line was written from, when it was. */
  titleKey?: string;
}

export interface StepGroup {
  id: string;
  label: string;
  target: string | null;
  /**
   * "declined": the person did not allow its call; "paused": the task waited for credits there;
   * "ended": the closing step of a task that ended without all it was to do.
   */
  status: "ok" | "failed" | "running" | "declined" | "paused" | "ended";
  count: number;
  durationMs: number | null;
  failed: boolean;
  items: StepItem[];
}

const SOLO_KINDS = new Set(["plan", "permission", "question", "result"]);

// The log kind of the note that stands for each waiting status.
const WAIT_NOTE_KINDS: Record<string, string> = { waiting_permission: "permission", waiting_input: "question", queued: "system", waiting_resource: "system" };

// A line written from a fixed dictionary text keeps its path (and the arguments of a text function):
// it is shown in the language of the moment, and as written when the path is unknown.
function logTitle(log: TaskLogLike): string {
  const args = Array.isArray(log.titleArgs) ? log.titleArgs.filter((a): a is string => typeof a === "string") : null;
  const worded = args && typeof log.titleKey === "string" ? wordedText(dictionary(), { key: log.titleKey, args }) : null;
  return worded ?? fixedText(dictionary(), log.titleKey) ?? asText(log.title);
}

const DECLINED_KEYS = new Set(["run.steps.declined", "run.permission.denied"]);
const ASKED_KEY = "run.permission.required";
const PAUSE_KEY = "run.credits.paused";

// The note of a pause for credits; a line written before lines kept their path is known by its words.
function isCreditsPause(log: TaskLogLike): boolean {
  if (log.titleKey === PAUSE_KEY) return true;
  return log.titleKey === undefined && (["ru", "en"] as const).some((l) => asText(log.title) === dictionaryFor(l).run.credits.paused);
}

// A failure's detail is most often a native tool's own words, kept in Russian for the model; the
// person reads them in the language of the moment, and the system's bare words for a file that
// cannot be read or written as a sentence naming the call's file (`path`).
function logDetail(log: TaskLogLike, path: string | null = null): string {
  const fixed = fixedText(dictionary(), log.detailKey);
  if (fixed !== null) return fixed;
  const detail = asText(log.detail);
  if (asText(log.kind) !== "error") return detail;
  return systemErrorSentence(detail, path, dictionary()) ?? nativeText(detail);
}

// The file a call acted on, by the names the file tools give it.
const PATH_ARGS = ["path", "source", "folder"];

/** The file named by each call's arguments, by call id. */
function pathsByCall(task: TaskLike): Map<string, string> {
  const out = new Map<string, string>();
  for (const entry of asArray<NonNullable<TaskLike["toolCalls"]>[number]>(task.toolCalls)) {
    const id = asText(entry?.call?.id);
    const args = (entry?.call as { args?: unknown } | undefined)?.args;
    if (!id || !args || typeof args !== "object") continue;
    const path = PATH_ARGS.map((k) => asText((args as Record<string, unknown>)[k])).find((p) => p.trim() !== "");
    if (path) out.set(id, path);
  }
  return out;
}

/**
 * A call's arguments or answer as a person reads them: a JSON object becomes
 * "name: value" lines (texts without quotes); anything else is shown as written.
 */
export function readableDetail(text: string): string {
  const trimmed = text.trim();
  if (!trimmed.startsWith("{")) return text;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return text;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return text;
  const lines = Object.entries(value as Record<string, unknown>)
    .filter(([, v]) => v !== null && v !== undefined && v !== "")
    .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`);
  return lines.length > 0 ? lines.join("\n") : "";
}

// A call's line is its stage phrase and target as the run wrote them, in the language of the run;
// it is shown in the language of the moment (a line written otherwise stays as written).
function callTitle(log: TaskLogLike, label: string): string {
  const title = logTitle(log);
  if (!title) return label;
  const target = asText(log.toolCall?.target) || null;
  const now = dictionary().agent.stages as Record<string, unknown>;
  for (const language of ["ru", "en"] as const) {
    for (const [key, phrase] of Object.entries(dictionaryFor(language).agent.stages as Record<string, unknown>)) {
      const current = now[key];
      if (typeof phrase === "string" && typeof current === "string" && formatToolCallLabel({ label: phrase, target }) === title)
        return formatToolCallLabel({ label: current, target });
    }
  }
  return title;
}

function stageLabel(log: TaskLogLike): string {
  const name = asText(log.toolCall?.name);
  if (name) {
    try {
      return toolCallLabel(name).label;
    } catch {
      // the log's title below
    }
  }
  return logTitle(log) || name;
}

/** The screenshots of every call, by call id, from the tool calls' artifacts. */
export function screenshotsByCall(task: TaskLike): Map<string, ArtifactLike[]> {
  const out = new Map<string, ArtifactLike[]>();
  for (const entry of asArray<NonNullable<TaskLike["toolCalls"]>[number]>(task.toolCalls)) {
    const id = asText(entry?.call?.id);
    if (!id) continue;
    const shots = asArray<ArtifactLike>(entry?.result?.artifacts).filter((a) => isScreenshot(a));
    if (shots.length > 0) out.set(id, shots);
  }
  return out;
}

const SHOT_NAME = /^\d{8}[-_]?\d{6}.*-[0-9a-f]{6}\.(png|jpe?g)$/i;
const SHOT_PLAIN = /^shot-\d+\.png$/i;

/** A screenshot the agent took: a file in a "screenshots" folder with a stamped name. */
export function isScreenshot(artifact: ArtifactLike | null | undefined): boolean {
  const path = asText(artifact?.path).replace(/\\/g, "/");
  const parts = path.split("/");
  const name = parts.pop() ?? "";
  if (parts.pop()?.toLowerCase() !== "screenshots") return false;
  return SHOT_NAME.test(name) || SHOT_PLAIN.test(name);
}

export function buildStepGroups(task: TaskLike): StepGroup[] {
  const groups: StepGroup[] = [];
  const calls = new Map<string, StepItem>();
  const shots = screenshotsByCall(task);
  const paths = pathsByCall(task);
  let current: StepGroup | null = null;
  const paused = new Set<StepGroup>();
  const closing = new Set<StepGroup>();
  let n = 0;
  const start = (label: string, target: string | null): StepGroup => {
    const group: StepGroup = { id: `g${groups.length}`, label, target, status: "ok", count: 0, durationMs: null, failed: false, items: [] };
    groups.push(group);
    return group;
  };
  for (const log of asArray<TaskLogLike>(task.logs)) {
    if (typeof log !== "object" || log.service) continue;
    const kind = asText(log.kind);
    const id = asText(log.id) || `l${n}`;
    n++;
    if (kind === "tool") {
      const label = stageLabel(log);
      const target = asText(log.toolCall?.target) || null;
      if (!current || current.label !== label) current = start(label, target);
      else if (current.target !== target) current.target = null;
      const callId = asText(log.toolCall?.callId);
      const item: StepItem = {
        id,
        kind: "call",
        title: callTitle(log, label),
        args: readableDetail(logDetail(log)),
        result: "",
        durationMs: null,
        failed: false,
        declined: false,
        pending: true,
        files: callId ? (shots.get(callId) ?? []) : [],
        logKind: kind,
      };
      current.items.push(item);
      if (callId) calls.set(callId, item);
      continue;
    }
    const callId = asText(log.toolCall?.callId);
    if ((kind === "observation" || kind === "error") && callId && calls.has(callId)) {
      const item = calls.get(callId)!;
      item.result = readableDetail(logDetail(log, paths.get(callId) ?? null)) || logTitle(log);
      item.durationMs = typeof log.durationMs === "number" && Number.isFinite(log.durationMs) ? log.durationMs : null;
      item.pending = false;
      item.failed = kind === "error";
      item.declined = DECLINED_KEYS.has(asText(log.titleKey));
      continue;
    }
    const note: StepItem = {
      id,
      kind: "note",
      title: logTitle(log),
      args: "",
      result: logDetail(log),
      durationMs: typeof log.durationMs === "number" && Number.isFinite(log.durationMs) ? log.durationMs : null,
      failed: kind === "error",
      declined: DECLINED_KEYS.has(asText(log.titleKey)),
      pending: false,
      files: [],
      logKind: kind,
      ...(typeof log.titleKey === "string" ? { titleKey: log.titleKey } : {}),
    };
    // A pause stands on its own, marked as a pause, never as a step done.
    const pause = isCreditsPause(log);
    if (SOLO_KINDS.has(kind) || pause) {
      // The question of a card the person answered «Не надо» was not granted: it is marked as the refusal.
      const asked = groups[groups.length - 1];
      if (note.declined && kind === "permission" && asked?.items.length === 1 && asked.items[0].kind === "note" && asked.items[0].titleKey === ASKED_KEY) asked.items[0].declined = true;
      const group = start(note.title, null);
      group.items.push(note);
      if (pause) paused.add(group);
      if (kind === "result") closing.add(group);
      current = null;
      continue;
    }
    if (!current) current = start(note.title, null);
    current.items.push(note);
  }
  const live = isLive(task.status);
  // The closing step wears the task's own mark: done only for a task that did what it was to do.
  const state = finishedTaskState(task);
  const closingStatus: StepGroup["status"] = state === null || state === "completed" ? "ok" : state === "declined" ? "declined" : "ended";
  let newestPending: StepGroup | null = null;
  for (const group of groups) {
    group.count = group.items.filter((i) => i.kind === "call").length;
    const durations = group.items.map((i) => i.durationMs).filter((d): d is number => d !== null);
    group.durationMs = durations.length > 0 ? durations.reduce((a, b) => a + b, 0) : null;
    group.failed = group.items.some((i) => i.failed);
    group.status = group.failed ? "failed" : group.items.some((i) => i.declined) ? "declined" : paused.has(group) ? "paused" : closing.has(group) ? closingStatus : "ok";
    if (group.items.some((i) => i.pending)) newestPending = group;
  }
  if (live && newestPending) newestPending.status = "running";
  // A task that waits shows the step it waits on as under way, never as done: the last note is
  // the wait itself while the status says the task is waiting for that.
  const last = groups[groups.length - 1];
  const waitsOn = WAIT_NOTE_KINDS[asText(task.status)];
  if (live && !newestPending && last && last.items.length === 1 && last.items[0].kind === "note" && waitsOn === last.items[0].logKind) last.status = "running";
  return groups;
}

/** "{n} мс" under a second, else seconds (one decimal below 10 s). */
export function formatStepDuration(ms: number): string {
  const t = dictionary().chat.execution;
  return ms < 1_000 ? t.durationMs(ms) : t.durationSec(ms / 1_000);
}

/** The caption of a screenshot button. */
export function screenshotCaption(path: string, index: number, count: number): string {
  const t = dictionary().chat.execution;
  const page = /-pdf-p(\d+)-/.exec(path);
  if (page) return t.page(Number(page[1]));
  return count > 1 ? t.snapshotN(index + 1) : t.snapshot;
}

/** The result files: screenshots hidden unless the summary names them; named files first, the rest behind a toggle. */
export function splitResultFiles(task: TaskLike): { shown: ArtifactLike[]; more: ArtifactLike[] } {
  const summary = asText(task.summary).replace(/\\/g, "/").toLowerCase();
  const named = (a: ArtifactLike) => {
    const path = asText(a.path).replace(/\\/g, "/").toLowerCase();
    const name = asText(a.name).toLowerCase();
    return summary !== "" && ((path !== "" && summary.includes(path)) || (name !== "" && summary.includes(name)));
  };
  const all = asArray<ArtifactLike>(task.artifacts).filter((a) => typeof a === "object" && asText(a.path) !== "");
  const files = all.filter((a) => !isScreenshot(a) || named(a));
  const mentioned = files.filter(named);
  if (mentioned.length === 0) return { shown: files, more: [] };
  return { shown: mentioned, more: files.filter((a) => !named(a)) };
}
