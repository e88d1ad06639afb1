// The task record of one agent task, the failure with a fixed user text,
// the stop signal and the progress note appended to every stop and failure.

import { changingCommandCount, taskFileChanges, type FileChange } from "../files";
import { BOOKKEEPING_TOOLS } from "../../catalog/catalog";
import { dictionary } from "../../i18n/language";
import type { TaskOutcome } from "./outcome";
import { baseName } from "../../platform/paths";

export type TaskStatus =
  | "queued"
  | "planning"
  | "running"
  | "waiting_input"
  | "waiting_permission"
  | "waiting_credits"
  | "waiting_resource"
  | "completed"
  | "failed"
  | "stopped";

export const TERMINAL_STATUSES: ReadonlySet<TaskStatus> = new Set(["completed", "failed", "stopped"]);
export const WAITING_STATUSES: ReadonlySet<TaskStatus> = new Set([
  "queued",
  "waiting_input",
  "waiting_permission",
  "waiting_credits",
  "waiting_resource",
]);

export type PlanStatus = "active" | "pending" | "completed" | "stopped" | "failed";
export interface PlanStep {
  id: string;
  title: string;
  status: PlanStatus;
}

export type LogKind = "system" | "permission" | "question" | "tool" | "observation" | "error" | "plan" | "result";
export interface LogEntry {
  id: string;
  at: string;
  kind: LogKind;
  title: string;
  detail?: string;
  durationMs?: number;
  toolCall?: { name: string; callId: string; target: string | null };
  service?: true;
  /** Dictionary paths of a fixed title and detail, so the timeline shows them in the current language. */
  titleKey?: string;
  /** The arguments of the text function `titleKey` names. */
  titleArgs?: string[];
  detailKey?: string;
}

export type EventKind =
  | "task_created"
  | "understanding_started"
  | "permission_required"
  | "tool_started"
  | "tool_timed_out"
  | "resource_wait_started"
  | "credits_wait_started"
  | "credits_wait_resolved"
  | "credits_finished_on_us"
  | "cost_checkpoint_asked"
  | "stage_started"
  | "task_title_updated"
  | "answer_required"
  | "result_ready"
  | "task_stopped"
  | "task_failed";
export interface TaskEvent {
  id: string;
  kind: EventKind;
  at: string;
  label: string;
  resource?: string;
}

export interface ToolResult {
  ok: boolean;
  data?: unknown;
  error?: string;
  artifacts?: TaskArtifact[];
  notice?: string;
  errorCode?: string;
}
export interface ToolCallEntry {
  call: { id: string; name: string; args: unknown };
  result: ToolResult;
  durationMs: number;
}
export interface TaskArtifact {
  name: string;
  path: string;
  kind: string;
}

export interface Amendment {
  id: string;
  text: string;
  source?: string;
  desktopContext?: unknown;
  kind?: "status";
  appliedAt?: string | null;
  reply?: string | null;
  repliedAt?: string | null;
}

export interface TaskUsage {
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningTokens?: number;
}

export interface AgentTask {
  id: string;
  title: string;
  request: string;
  amendments: Amendment[];
  plan: PlanStep[];
  logs: LogEntry[];
  toolCalls: ToolCallEntry[];
  provider: string;
  model: string;
  usage: TaskUsage;
  startedAt: string;
  status: TaskStatus;
  source: string;
  remote?: { channel: string; [field: string]: unknown };
  events: TaskEvent[];
  heartbeatAt: string;
  artifacts: TaskArtifact[];
  desktopContext?: unknown;
  narration?: { text: string; at: string };
  summary?: string;
  diagnostic?: string;
  stopReason?: "user" | "credits" | "offline" | "before_start";
  finishedAt?: string;
  durationMs?: number;
  workMs?: number;
  creditsWait?: { code: string; message: string; available: number | null; since: string } | null;
  resourceWait?: { key: string; label: string; ownerTaskId: string; ownerTitle: string } | null;
  creditsUsed?: number;
  creditsWrittenOff?: number;
  creditsRefund?: { reason: "provider_error"; state: "pending" };
  checks?: unknown[];
  needsHuman?: string[];
  /** Set when the task completes: whether the actions it was asked for went through. */
  outcome?: TaskOutcome;
  memoryChanges?: unknown[];
  phoneFiles?: unknown[];
  phoneResults?: unknown[];
  interruptedAt?: string;
  fileChanges?: FileChange[];
}

/** Ends a task as failed with a fixed sentence for the user and the technical cause. */
export class TaskFailure extends Error {
  readonly userText: string;
  readonly diagnostic: string;
  constructor(userText: string, diagnostic: string) {
    super(diagnostic);
    this.name = "TaskFailure";
    this.userText = userText;
    this.diagnostic = diagnostic;
  }
}

export const STOPPED_MESSAGE = "Stopped";

/** The one error every wait of the runner ends with after a stop. */
export function stopError(): Error {
  const error = new Error(STOPPED_MESSAGE);
  error.name = "AbortError";
  return error;
}

export function isStopError(value: unknown): boolean {
  return value instanceof Error && value.name === "AbortError";
}

/** Constants shared by the runner's parts. */
/** The answer for a call the user's later message overtook before it ran. */
export const AMENDED_TEXT =
  "Действие не запускалось: пользователь уточнил текущую задачу. Учти новое сообщение до следующих действий.";

export const HEARTBEAT_MS = 10_000;
export const REPEATED_CALL_REFUSED_AFTER = 2;
export const CALL_FAILURES_END_TASK = 5;
export const READ_ONLY_PARALLEL = 8;
export const OVERLAY_WAIT_MS = 1_500;
export const SLOW_TOOL_MS = 8_000;
export const CREDIT_POLL_MS = 15_000;
export const CREDIT_WAIT_MS = 30 * 60_000;
export const GENERATION_TIMEOUT_RETRIES = 2;
export const CONTENT_REJECTION_RETRIES = 3;
export const INPUT_SETTLE_MS = 450;

const KEEP_FULL_ENTRIES = 30;
const ENTRY_TEXT_LIMIT = 20_000;

function cutLongTexts(value: unknown, depth: number): unknown {
  if (typeof value === "string") {
    return value.length > ENTRY_TEXT_LIMIT
      ? `${value.slice(0, ENTRY_TEXT_LIMIT)}…[сокращено, было ${value.length} зн.]`
      : value;
  }
  if (depth >= 6 || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((item) => cutLongTexts(item, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) out[key] = cutLongTexts(item, depth + 1);
  return out;
}

/** Appends an entry; the one that falls 31 places from the end keeps only shortened texts. */
export function appendToolCall(entries: readonly ToolCallEntry[], entry: ToolCallEntry): ToolCallEntry[] {
  const next = [...entries, entry];
  const index = next.length - 1 - KEEP_FULL_ENTRIES;
  if (index >= 0) next[index] = cutLongTexts(next[index], 0) as ToolCallEntry;
  return next;
}

/** What the task did so far, for the end of every stop and failure summary. */
export function progressNote(task: AgentTask, chatHasHistory = false): string {
  const t = dictionary().run.progress;
  const calls = task.toolCalls.filter((entry) => !BOOKKEEPING_TOOLS.has(entry.call.name)).length;
  let changes: FileChange[] = [];
  let commands = 0;
  try {
    changes = taskFileChanges(task as never);
    commands = changingCommandCount(task as never);
  } catch {
    changes = [];
  }
  if (changes.length === 0) {
    if (calls === 0) return chatHasHistory ? t.nothingThisTime : t.nothing;
    return commands > 0 ? t.noFileChangesButCommands(calls, commands) : t.noFileChanges(calls);
  }
  const order = ["created", "modified", "deleted", "moved", "restored", "unpacked"] as const;
  const groups: string[] = [];
  for (const kind of order) {
    const names = changes.filter((c) => (c as { kind?: string }).kind === kind).map((c) => nameOf(c));
    if (names.length === 0) continue;
    groups.push(t.group(t.kinds[kind], names.length, names.slice(0, 4).join(", "), Math.max(0, names.length - 4)));
  }
  const main = t.withChanges(calls, groups.join("; "));
  return commands > 0 ? `${main} ${t.alsoCommands(commands)}` : main;
}

function nameOf(change: FileChange): string {
  const path = String((change as { path?: unknown }).path ?? "");
  return baseName(path);
}

/** A text followed by the progress note. */
export function withNote(text: string, note: string): string {
  return text ? `${text} ${note}` : note;
}
