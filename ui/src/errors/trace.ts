// The task trace a problem report uploads: the task's log and tool calls,
// redacted, and kept under 4 MiB by dropping the oldest ordinary events first.

import { cutAndRedact, redactArgs, redactSecrets } from "./redact";
import type { TaskRecord } from "./telemetry";

export const TRACE_CAP = 4 * 1024 * 1024;

export interface TraceEvent {
  type: string;
  at: string;
  [field: string]: unknown;
}

export interface TaskTrace {
  taskId: string;
  request: string;
  startedAt: string | null;
  finishedAt: string | null;
  durationMs: number | null;
  status: string;
  summary?: string;
  diagnostic?: string;
  provider: string | null;
  model: string | null;
  usage: unknown;
  creditsUsed: number | null;
  toolCallsCount: number;
  events: TraceEvent[];
  truncated: boolean;
}

const LOG_TYPES = new Set(["result", "plan", "permission", "error"]);
const KEPT_TYPES = new Set(["error", "result"]);

function byTime(a: TraceEvent, b: TraceEvent): number {
  return a.at < b.at ? -1 : a.at > b.at ? 1 : 0;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function orNull<T>(value: T | null | undefined): T | null {
  return value === undefined ? null : value;
}

function jsonLength(value: unknown): number {
  try {
    return JSON.stringify(value)?.length ?? 0;
  } catch {
    return 0;
  }
}

/** The trace document of a task, at most 4 MiB as JSON text. */
export function buildTaskTrace(task: TaskRecord, cap: number = TRACE_CAP): TaskTrace {
  const builtAt = new Date().toISOString();
  const events: TraceEvent[] = [];
  for (const entry of Array.isArray(task.logs) ? task.logs : []) {
    if (!entry || entry.kind === "tool" || entry.kind === "observation") continue;
    const event: TraceEvent = {
      type: LOG_TYPES.has(entry.kind) ? entry.kind : "system",
      at: text(entry.at),
      title: redactSecrets(text(entry.title)),
    };
    if (entry.detail !== undefined && entry.detail !== null) event.detail = cutAndRedact(entry.detail);
    event.durationMs = orNull(entry.durationMs);
    events.push(event);
  }
  for (const entry of Array.isArray(task.toolCalls) ? task.toolCalls : []) {
    if (!entry) continue;
    const name = text(entry.call?.name);
    const success = entry.result?.ok === true;
    const event: TraceEvent = {
      type: "tool",
      at: builtAt,
      tool: name,
      durationMs: orNull(entry.durationMs),
      success,
      args: redactArgs(entry.call?.args ?? {}, name),
    };
    if (!success) event.error = cutAndRedact(entry.result?.error ?? "");
    event.artifacts = (Array.isArray(entry.result?.artifacts) ? entry.result!.artifacts! : [])
      .map((artifact) => artifact?.name)
      .filter((name): name is string => typeof name === "string");
    events.push(event);
  }
  events.sort(byTime);

  // The members in their fixed order, the optional ones in their place.
  const ordered: TaskTrace = {
    taskId: task.id,
    request: cutAndRedact(task.request ?? ""),
    startedAt: orNull(task.startedAt),
    finishedAt: orNull(task.finishedAt),
    durationMs: orNull(task.durationMs),
    status: task.status,
    ...(task.summary ? { summary: cutAndRedact(task.summary) } : {}),
    ...(task.diagnostic ? { diagnostic: cutAndRedact(task.diagnostic) } : {}),
    provider: orNull(task.provider),
    model: orNull(task.model),
    usage: orNull(task.usage),
    creditsUsed: orNull(task.creditsUsed),
    toolCallsCount: Array.isArray(task.toolCalls) ? task.toolCalls.length : 0,
    events: [],
    truncated: false,
  };

  // Each event is measured once: re-serialising the document per event would
  // make a long task's report quadratic.
  const sizes = events.map(jsonLength);
  const base = jsonLength(ordered);
  let total = base;
  for (const size of sizes) total += size + 1;
  if (total <= cap) {
    ordered.events = events;
    return ordered;
  }
  const keep = new Array<boolean>(events.length).fill(false);
  let size = base;
  events.forEach((event, i) => {
    if (KEPT_TYPES.has(event.type)) {
      keep[i] = true;
      size += sizes[i] + 1;
    }
  });
  for (let i = events.length - 1; i >= 0; i--) {
    if (keep[i]) continue;
    if (size + sizes[i] + 1 > cap) break;
    keep[i] = true;
    size += sizes[i] + 1;
  }
  ordered.events = events.filter((_, i) => keep[i]);
  ordered.truncated = true;
  return ordered;
}
