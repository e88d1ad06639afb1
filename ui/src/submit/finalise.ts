// After a task: what is reported about it, the refund it may be owed, the
// balance refresh, the user's rating and the problem report.

import { cutAndRedact } from "../errors/redact";
import { flushEvents, reportError, reportTaskFinished, sendFeedback, trackEvent, isInterrupted } from "../errors/telemetry";
import { buildTaskTrace } from "../errors/trace";
import { apiRequest, uploadTrace } from "../platform/backend";
import { lifecycleLiveTasks, lifecycleTaskFinished } from "../platform/native/lifecycle";
import type { ChatList } from "../chats/store";
import type { ChatRecord, ChatTask } from "../chats/types";
import { submitInputs } from "./inputs";
import { declinedByPerson } from "../agent/runtime/outcome";

type Task = ChatTask;

const UNRECORDED_EVENTS = new Set(["task_created", "task_stopped", "task_failed", "credits_wait_started", "cost_checkpoint_asked"]);
const REPORT_MESSAGE_LIMIT = 4000;
const LABELLED_RATINGS = 3;

function arr<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function failedCalls(task: Task): Task["toolCalls"] {
  return arr<Task["toolCalls"][number]>(task.toolCalls).filter((e) => e?.result && e.result.ok !== true);
}

/** Why a task failed, as one word for telemetry; the first match wins. */
export function failureClass(task: Task): string {
  const text = [task.diagnostic ?? "", ...failedCalls(task).map((e) => e.result.error ?? "")].join("\n").toLowerCase();
  const has = (...words: string[]) => words.some((w) => text.includes(w));
  if (has("контекст", "context")) return "context";
  if (has("разреш", "permission")) return "permission";
  const waitedForCredits = task.stopReason === "credits" || !!task.creditsWait || arr<{ kind?: string }>(task.events).some((e) => e?.kind === "credits_wait_started");
  if (waitedForCredits || has("лимит", "limit", "кредит", "credit")) return "limit";
  if (has("модел", "provider", "gateway", "content_rejected", "generation_timeout")) return "model";
  if (failedCalls(task).length > 0) return "tool";
  if (arr(task.plan).length > 0) return "plan";
  return "environment";
}

function msBetween(from: unknown, to: unknown): number | null {
  const a = Date.parse(String(from ?? ""));
  const b = Date.parse(String(to ?? ""));
  if (!Number.isFinite(a) || !Number.isFinite(b)) return null;
  return Math.max(0, b - a);
}

/** Reports a finished task: telemetry, its record, a refund owed, the balance. */
export async function finaliseTask(task: Task): Promise<void> {
  const inputs = submitInputs();
  const interrupted = isInterrupted(task);
  const events = arr<Task["events"][number]>(task.events);
  const firstEvent = (kind: string) => events.find((e) => e?.kind === kind)?.at;
  const name = task.status === "completed" ? "task_completed" : task.status === "stopped" || interrupted ? "task_stopped" : "task_failed";
  const properties: Record<string, unknown> = {
    tool_calls: arr(task.toolCalls).length,
    source: task.source || "main",
    time_to_first_stage_ms: msBetween(task.startedAt, firstEvent("stage_started")),
    time_to_result_ms: msBetween(task.startedAt, firstEvent("result_ready") ?? task.finishedAt),
    questions: events.filter((e) => e?.kind === "answer_required").length,
  };
  if (interrupted) properties.interrupted = true;
  else if (task.status === "failed") properties.failure_class = failureClass(task);
  trackEvent(name, properties, task.id);

  for (const event of events) {
    if (!event || UNRECORDED_EVENTS.has(event.kind)) continue;
    trackEvent(event.kind, { elapsed_ms: msBetween(task.startedAt, event.at), resource: event.resource ?? null }, task.id);
  }
  if (typeof task.creditsWrittenOff === "number" && task.creditsWrittenOff > 0) {
    trackEvent("credits_written_off", { credits: task.creditsWrittenOff, status: task.status }, task.id);
  }
  // A call the person did not allow is their choice, not a tool that failed.
  for (const entry of failedCalls(task)) {
    if (entry.result.errorCode !== "policy_refusal" && !declinedByPerson(entry.result)) trackEvent("tool_failed", { tool: entry.call?.name }, task.id);
  }
  if (task.creditsRefund?.state === "pending") {
    try {
      inputs.credits.requestPendingRefund(task);
    } catch {
      // A refund that could not be asked for is asked again by the credits screen.
    }
  }
  await reportTaskFinished(task as never);
  await flushEvents();
  try {
    await inputs.session.refreshBalance();
  } catch {
    // The balance shows its last value.
  }
}

/**
 * Once after sign-in: the tasks a closed run left live and that used credits
 * are reported; those the native lifecycle still counts as live are first
 * closed there as failed.
 */
export async function finaliseRepairedTasks(list: ChatList): Promise<void> {
  const tasks = list.takeRepairedTasks();
  if (tasks.length === 0) return;
  const live = new Set(await lifecycleLiveTasks());
  for (const task of tasks) {
    if (live.has(task.id)) await lifecycleTaskFinished(task.id, "failed");
    await finaliseTask(task);
  }
}

// ---- ratings -------------------------------------------------------------------

/** The three earliest finished tasks over all chats get the rating form with reasons. */
export function labelledRatingTasks(chats: readonly ChatRecord[]): Set<string> {
  const finished: Array<{ id: string; at: string }> = [];
  for (const chat of chats) {
    for (const m of chat.messages) {
      const t = m.task;
      if (t && (t.status === "completed" || t.status === "failed")) finished.push({ id: t.id, at: String(t.finishedAt ?? t.startedAt ?? "") });
    }
  }
  finished.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  return new Set(finished.slice(0, LABELLED_RATINGS).map((f) => f.id));
}

export type Rating = "positive" | "negative";

/** Sends a rating; true when the backend took it (the task then keeps it). */
export async function sendTaskFeedback(list: ChatList, taskId: string, rating: Rating, reason?: string | null, comment?: string | null): Promise<boolean> {
  try {
    await sendFeedback(taskId, rating, reason ?? null, comment ?? null);
  } catch (error) {
    void reportError({ component: "FeedbackBar", errorType: "feedback_failed", message: error instanceof Error ? error.message : String(error), taskId });
    return false;
  }
  trackEvent(rating === "positive" ? "feedback_positive" : "feedback_negative", { reason: reason ?? null }, taskId);
  const sentAt = new Date().toISOString();
  list.patchTask(taskId, (t) => ({ ...t, feedback: { rating, reason: reason ?? null, comment: comment ?? null, sentAt } }));
  return true;
}

// ---- problem report ------------------------------------------------------------

/** Uploads the task's trace with the user's message and tells the backend; rejects when the backend refuses. */
export async function sendProblemReport(list: ChatList, task: Task, message: string): Promise<void> {
  const redacted = cutAndRedact(message.trim(), REPORT_MESSAGE_LIMIT);
  const sentAt = new Date().toISOString();
  const record = { ...buildTaskTrace(task as never), report: { message: redacted, sentAt } };
  const objectKey = await uploadTrace(task.id, JSON.stringify(record));
  await apiRequest("POST", "/telemetry/report", { task_id: task.id, message: redacted, object_key: objectKey ?? null });
  trackEvent("problem_report_sent", { has_message: redacted.length > 0 }, task.id);
  list.patchTask(task.id, (t) => ({ ...t, problemReport: { sentAt }, ...(objectKey ? { traceObjectKey: objectKey } : {}) }));
}
