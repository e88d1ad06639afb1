// The one line that tells where a task stands.

import { failedCalls as failedCallsOf, finishedTaskState, taskStateWord } from "../../agent/runtime/outcome";
import { dictionary } from "../../i18n/language";
import { asArray, asText, type TaskLike } from "../types";

export const LONG_ANSWER_AFTER_MS = 15_000;
export const LONG_ANSWER_UNTIL_MS = 10 * 60_000;

export interface Headline {
  text: string;
  hint: string | null;
  /** The long-answer timer is running: refresh every second. */
  ticking: boolean;
}

function time(value: unknown): number {
  const t = typeof value === "string" ? Date.parse(value) : NaN;
  return Number.isFinite(t) ? t : NaN;
}

function clock(ms: number): string {
  const seconds = Math.floor(ms / 1_000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function taskHeadline(task: TaskLike, now: number): Headline {
  const t = dictionary().chat.execution;
  const status = asText(task.status);
  const calls = asArray(task.toolCalls).length;
  const withCount = (text: string) => (calls > 0 ? `${text} · ${t.actions(calls)}` : text);
  if (status === "waiting_resource" && task.resourceWait) {
    return { text: withCount(t.waitingResource(asText(task.resourceWait.label), asText(task.resourceWait.ownerTitle))), hint: null, ticking: false };
  }
  if (status === "planning" || status === "running") {
    const plan = asArray<{ title?: string; status?: string }>(task.plan).filter((s) => typeof s === "object" && asText(s.title));
    const open = plan.filter((s) => s.status !== "completed" && s.status !== "failed" && s.status !== "stopped");
    const step = [...open].reverse().find((s) => s.status === "active") ?? open[0];
    if (step) return { text: withCount(asText(step.title)), hint: null, ticking: false };
    const logs = asArray<{ at?: string }>(task.logs);
    const since = Math.max(time(logs.length > 0 ? logs[logs.length - 1]?.at : undefined) || -Infinity, time(task.startedAt) || -Infinity);
    const elapsed = Number.isFinite(since) ? now - since : 0;
    if (elapsed >= LONG_ANSWER_AFTER_MS && elapsed < LONG_ANSWER_UNTIL_MS) {
      return { text: withCount(`${t.longThinking} · ${clock(elapsed)}`), hint: t.longThinkingHint, ticking: true };
    }
    return { text: withCount(t.thinking), hint: null, ticking: Number.isFinite(since) && elapsed < LONG_ANSWER_AFTER_MS };
  }
  // A finished task, and one that waits on the person, reads the word its state has in the bell
  // and the panel too.
  const finished = finishedTaskState(task);
  if (finished) {
    // A finished task whose actions failed says so in its folded line, not only inside the steps.
    const failed = status === "completed" ? failedCalls(task) : 0;
    const text = withCount(taskStateWord(finished));
    return { text: failed > 0 ? `${text} · ${t.failedActions(failed)}` : text, hint: null, ticking: false };
  }
  if (status === "waiting_permission" || status === "waiting_input") {
    return { text: withCount(taskStateWord(status === "waiting_permission" ? "waitingPermission" : "waitingAnswer")), hint: null, ticking: false };
  }
  const statuses = t.status as Record<string, string>;
  return { text: withCount(statuses[status] ?? t.status.idle), hint: null, ticking: false };
}

/** How many of the task's tool calls came back failed; a step the person did not allow is none. */
export function failedCalls(task: TaskLike): number {
  return failedCallsOf(task.toolCalls).length;
}
