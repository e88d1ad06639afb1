// What a completed task's actions came to. A task is "completed" once the model gives its final
// answer, whatever its tools answered; the outcome says whether the actions it was asked for went
// through, so that a task whose file steps all failed is not announced as done.

import { BOOKKEEPING_TOOLS, READ_ONLY_TOOLS } from "../../catalog/catalog";

/** "done": every action went through (or a failed one was made good later); "partial": some did; "not_done": none that acts did. */
export type TaskOutcome = "done" | "partial" | "not_done";

const OUTCOMES: ReadonlySet<string> = new Set<TaskOutcome>(["done", "partial", "not_done"]);

interface CallLike {
  call?: { name?: unknown; args?: unknown } | null;
  result?: { ok?: unknown; artifacts?: unknown } | null;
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
 * through; a task whose only calls read and failed is not done either.
 */
export function actionsOutcome(toolCalls: unknown): TaskOutcome {
  const calls = (Array.isArray(toolCalls) ? toolCalls : []).filter(
    (c): c is CallLike => !!c && typeof c === "object" && !BOOKKEEPING_TOOLS.has(nameOf(c as CallLike)),
  );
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
  if (standing.length === 0) return "done";
  const went = calls.filter(succeeded);
  if (went.length === 0) return "not_done";
  const acted = went.some((c) => !READ_ONLY_TOOLS.has(nameOf(c)) && madeSomething(c));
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
