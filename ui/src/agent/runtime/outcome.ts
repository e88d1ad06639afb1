// What a completed task's actions came to. A task is "completed" once the model gives its final
// answer, whatever its tools answered; the outcome says whether the actions it was asked for went
// through, so that a task whose file steps all failed is not announced as done.

import { BOOKKEEPING_TOOLS, READ_ONLY_TOOLS } from "../../catalog/catalog";
import { dictionary } from "../../i18n/language";

/** The answer for a call the person did not allow on its permission card. */
export const PERMISSION_REFUSED_TEXT = "Пользователь не разрешил действие. Не повторяй его; выбери безопасную альтернативу или заверши задачу.";
/** The code of that answer: the call was the person's choice not to run, not a failure. */
export const DECLINED_CODE = "permission_declined";

/**
 * "done": every action went through (or a failed one was made good later); "partial": some did;
 * "not_done": none that acts did; "declined": nothing failed, but the person did not allow what it
 * was to do and nothing else that acts went through.
 */
export type TaskOutcome = "done" | "partial" | "not_done" | "declined";

const OUTCOMES: ReadonlySet<string> = new Set<TaskOutcome>(["done", "partial", "not_done", "declined"]);

interface CallLike {
  call?: { name?: unknown; args?: unknown } | null;
  result?: { ok?: unknown; artifacts?: unknown; error?: unknown; errorCode?: unknown } | null;
}

/**
 * A call the person did not allow on its permission card: not run, and no failure of the task's.
 * A record written before the refusal carried its code is known by the refusal's text.
 */
export function declinedByPerson(result: CallLike["result"] | undefined): boolean {
  return !!result && result.ok === false && (result.errorCode === DECLINED_CODE || result.error === PERMISSION_REFUSED_TEXT);
}

/** The calls that came back failed, the ones the person did not allow left out. */
export function failedCalls<T extends CallLike>(toolCalls: unknown): T[] {
  return (Array.isArray(toolCalls) ? toolCalls : []).filter(
    (c): c is T => !!c && typeof c === "object" && !!(c as CallLike).result && (c as CallLike).result!.ok === false && !declinedByPerson((c as CallLike).result),
  );
}

// The argument that names what a call acts on, in the order the tools name it.
const TARGET_ARGS = ["path", "from", "source", "destination", "to", "folder", "file", "url"];

function targetOf(args: unknown): string {
  if (!args || typeof args !== "object" || Array.isArray(args)) return JSON.stringify(args ?? null);
  const record = args as Record<string, unknown>;
  for (const key of TARGET_ARGS) {
    const v = record[key];
    if (typeof v === "string" && v.trim() !== "") return v.trim().replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
  }
  return JSON.stringify(record);
}

const nameOf = (c: CallLike) => (typeof c.call?.name === "string" ? c.call.name : "");
const succeeded = (c: CallLike) => c.result?.ok === true;

/**
 * Whether a call that went through made anything: a folder that was there already (the call's
 * answer then names no folder of its own) is no result.
 */
function madeSomething(c: CallLike): boolean {
  if (nameOf(c) !== "create_directory") return true;
  return Array.isArray(c.result?.artifacts) && c.result.artifacts.length > 0;
}

/**
 * The outcome of a list of tool calls. A failed call is made good by a later call that went
 * through: for a tool that only reads, any later reading call (the task looked elsewhere and went
 * on); for one that acts, the same tool on the same target (the task mended the cause and tried
 * again). A failure left standing makes the task partial, or not done when nothing that acts went
 * through; a task whose only calls read and failed is not done either. A call the person did not
 * allow is no failure: with nothing that acts gone through beside it, the task is "declined".
 */
export function actionsOutcome(toolCalls: unknown): TaskOutcome {
  const all = (Array.isArray(toolCalls) ? toolCalls : []).filter(
    (c): c is CallLike => !!c && typeof c === "object" && !BOOKKEEPING_TOOLS.has(nameOf(c as CallLike)),
  );
  const calls = all.filter((c) => !declinedByPerson(c.result));
  const declined = calls.length < all.length;
  const standing: CallLike[] = [];
  calls.forEach((c, i) => {
    if (c.result?.ok !== false) return;
    const name = nameOf(c);
    const reads = READ_ONLY_TOOLS.has(name);
    const target = targetOf(c.call?.args);
    const later = calls.slice(i + 1).filter(succeeded);
    const mended = reads ? later.some((l) => READ_ONLY_TOOLS.has(nameOf(l))) : later.some((l) => nameOf(l) === name && targetOf(l.call?.args) === target);
    if (!mended) standing.push(c);
  });
  const went = calls.filter(succeeded);
  const acted = went.some((c) => !READ_ONLY_TOOLS.has(nameOf(c)) && madeSomething(c));
  if (standing.length === 0) return declined && !acted ? "declined" : "done";
  if (went.length === 0) return "not_done";
  const actionFailed = standing.some((c) => !READ_ONLY_TOOLS.has(nameOf(c)));
  return actionFailed && !acted ? "not_done" : "partial";
}

/**
 * A finished task's outcome: the one stored when it ended, else worked out from its calls (a task
 * stored before outcomes were kept); null for a task that is not "completed".
 */
export function taskOutcome(task: { status?: unknown; outcome?: unknown; toolCalls?: unknown } | null | undefined): TaskOutcome | null {
  if (!task || task.status !== "completed") return null;
  if (typeof task.outcome === "string" && OUTCOMES.has(task.outcome)) return task.outcome as TaskOutcome;
  return actionsOutcome(task.toolCalls);
}

/** The state a task is in, with one word for it wherever the window names it. */
export type TaskState = "completed" | "partial" | "notDone" | "declined" | "needsHuman" | "failed" | "stopped" | "waitingPermission" | "waitingAnswer";

const OUTCOME_STATES: Record<TaskOutcome, TaskState> = { done: "completed", partial: "partial", not_done: "notDone", declined: "declined" };

/**
 * The state a finished task ended in: one that waits for the person first, then how far a
 * completed task's actions went; null for a task that is not finished.
 */
export function finishedTaskState(
  task: { status?: unknown; outcome?: unknown; toolCalls?: unknown; needsHuman?: unknown } | null | undefined,
): TaskState | null {
  if (!task) return null;
  if (task.status === "failed") return "failed";
  if (task.status === "stopped") return "stopped";
  if (task.status !== "completed") return null;
  if (Array.isArray(task.needsHuman) && task.needsHuman.length > 0) return "needsHuman";
  return OUTCOME_STATES[taskOutcome(task) ?? "done"];
}

/** The word of a task's state, in the language of the moment. */
export function taskStateWord(state: TaskState): string {
  return dictionary().chat.taskState[state];
}
