// Usage events, task telemetry, feedback and error telemetry. All of it is
// fire-and-forget except feedback, whose caller tells the user when it failed.

import { apiRequest, diagnosticText } from "../platform/backend";
import { scrubCrashText } from "./redact";

// ---------------------------------------------------------------------------
// Usage events

export interface UsageEvent {
  event: string;
  at: number;
  task_id?: string;
  properties?: Record<string, unknown>;
}

const FLUSH_SIZE = 100;
const FLUSH_DELAY_MS = 4000;

let queue: UsageEvent[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

/** Queues one usage event; a full queue goes out at once, otherwise within four seconds. */
export function trackEvent(event: string, properties?: Record<string, unknown> | null, taskId?: string | null): void {
  const entry: UsageEvent = { event, at: Date.now() };
  if (taskId) entry.task_id = taskId;
  if (properties) entry.properties = properties;
  queue.push(entry);
  if (queue.length >= FLUSH_SIZE) {
    void flushEvents();
  } else if (timer === null) {
    timer = setTimeout(() => void flushEvents(), FLUSH_DELAY_MS);
  }
}

/** Sends what is queued in one post; events of a failed post are dropped. Never rejects. */
export function flushEvents(): Promise<void> {
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (queue.length === 0) return Promise.resolve();
  // Swapped before posting: events tracked during the post go into the next batch.
  const events = queue;
  queue = [];
  return apiRequest("POST", "/telemetry/events", { events }).then(
    () => undefined,
    () => undefined,
  );
}

/** Drops the queue and its timer (tests). */
export function resetEventQueue(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  queue = [];
}

// ---------------------------------------------------------------------------
// Task records as the runner keeps them (the fields read here)

export interface TaskLogEntry {
  kind: string;
  at: string;
  title: string;
  detail?: string | null;
  durationMs?: number | null;
}

export interface TaskArtifact {
  name?: string;
  path?: string;
  kind?: string;
}

export interface TaskToolCall {
  call: { name: string; args?: unknown };
  result?: { ok?: boolean; error?: string | null; errorCode?: string | null; artifacts?: TaskArtifact[] | null } | null;
  durationMs?: number | null;
}

export interface TaskRecord {
  id: string;
  request?: string;
  startedAt?: string | null;
  finishedAt?: string | null;
  durationMs?: number | null;
  status: string;
  summary?: string | null;
  diagnostic?: string | null;
  provider?: string | null;
  model?: string | null;
  usage?: unknown;
  creditsUsed?: number | null;
  interruptedAt?: string | null;
  stopReason?: string | null;
  logs?: TaskLogEntry[];
  toolCalls?: TaskToolCall[];
}

/** A failed task that was cut short (the app closed or crashed under it). */
export function isInterrupted(task: Pick<TaskRecord, "interruptedAt" | "status"> | null | undefined): boolean {
  return Boolean(task?.interruptedAt) && task?.status === "failed";
}

// ---------------------------------------------------------------------------
// Posting that never rejects

function post(path: string, body: unknown): Promise<void> {
  return apiRequest("POST", path, body).then(
    () => undefined,
    (err: unknown) => {
      console.warn(`telemetry ${path} failed: ${diagnosticText(err)}`);
    },
  );
}

export function reportTaskStarted(taskId: string): Promise<void> {
  return post("/telemetry/task", { task_id: taskId, status: "running" });
}

const RUNNING_STATES = new Set([
  "planning",
  "running",
  "waiting_resource",
  "waiting_credits",
  "waiting_permission",
  "waiting_input",
]);
const FINAL_STATES = new Set(["completed", "failed", "stopped"]);
const MAX_TOOL_CALLS = 500;
const MAX_ERROR_MESSAGE = 500;

/** The class of a tool's error text, for telemetry that must not carry the text itself. */
export function toolErrorClass(text: string | null | undefined): string {
  const lower = (text ?? "").toLowerCase();
  if (!lower) return "unknown";
  if (lower.includes("не разрешил") || lower.includes("permission")) return "permission_denied";
  if (lower.includes("не найден") || lower.includes("not found") || lower.includes("enoent")) return "not_found";
  if (lower.includes("доступ") || lower.includes("eacces") || lower.includes("denied")) return "access_denied";
  if (lower.includes("timeout") || lower.includes("время ожидания")) return "timeout";
  if (lower.includes("заблокирован")) return "repeated_failure";
  if (lower.includes("не существует")) return "unknown_tool";
  if (lower.includes("аргумент") || lower.includes("argument")) return "bad_arguments";
  return "tool_error";
}

function reportedStatus(task: TaskRecord): string | null {
  if (isInterrupted(task)) return "stopped";
  if (RUNNING_STATES.has(task.status)) return "running";
  return FINAL_STATES.has(task.status) ? task.status : null;
}

/** The end of a task: sent only for a completed, failed or stopped one. Never rejects. */
export function reportTaskFinished(task: TaskRecord): Promise<void> {
  let body: Record<string, unknown>;
  try {
    const status = reportedStatus(task);
    if (status === null || !FINAL_STATES.has(status)) return Promise.resolve();
    const interrupted = isInterrupted(task);
    const calls = Array.isArray(task.toolCalls) ? task.toolCalls : [];
    body = {
      task_id: task.id,
      status,
      duration_ms: typeof task.durationMs === "number" ? task.durationMs : null,
      tool_calls_count: calls.length,
      tool_calls: calls.slice(0, MAX_TOOL_CALLS).map((entry) => {
        const success = entry.result?.ok === true;
        const item: Record<string, unknown> = {
          tool: entry.call?.name,
          duration_ms: typeof entry.durationMs === "number" ? entry.durationMs : null,
          success,
        };
        if (!success) item.error_type = entry.result?.errorCode || toolErrorClass(entry.result?.error);
        return item;
      }),
    };
    // Finance tools fail on the user's own records; their texts stay on the computer.
    const financeCall = calls.some((entry) => (entry.call?.name ?? "").startsWith("finance_"));
    if (task.status === "failed" && !interrupted && !financeCall) {
      body.error_message = scrubCrashText(task.diagnostic || task.summary || "").slice(0, MAX_ERROR_MESSAGE);
    }
    if (interrupted) body.stop_reason = "interrupted";
    else if (status === "stopped" && task.stopReason) body.stop_reason = task.stopReason;
  } catch (err) {
    console.warn(`telemetry /telemetry/task failed: ${diagnosticText(err)}`);
    return Promise.resolve();
  }
  return post("/telemetry/task", body);
}

/** A user's rating of a task; rejects when the backend call fails. */
export async function sendFeedback(
  taskId: string,
  feedback: string,
  reason?: string | null,
  comment?: string | null,
): Promise<void> {
  await apiRequest("POST", "/telemetry/feedback", {
    task_id: taskId,
    feedback,
    reason: reason ?? null,
    comment: comment ?? null,
  });
}

export interface ErrorReport {
  component: string;
  errorType: string;
  message: string;
  stack?: string | null;
  taskId?: string | null;
}

/** Error telemetry for failures a screen or the runner handled. Never rejects. */
export function reportError(report: ErrorReport): Promise<void> {
  const body: Record<string, unknown> = {
    component: report.component,
    error_type: report.errorType,
    message: scrubCrashText(report.message).slice(0, 2000),
    task_id: report.taskId ?? null,
  };
  if (report.stack) body.stack = scrubCrashText(report.stack).slice(0, 8000);
  return post("/telemetry/error", body);
}
