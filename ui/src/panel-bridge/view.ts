// The display model of one task and of the task overview, built fresh on every
// render of the main window: pure, no I/O, texts from the current dictionary.

import { changesToReview, type TaskWithChanges } from "../agent/files";
import { asksEveryTime, isComputerUseRequest } from "../agent/permissions/asks";
import { finishedTaskState, taskStateWord, type TaskState } from "../agent/runtime/outcome";
import { toolCallKey } from "../catalog/labels";
import { currentLanguage, dictionary } from "../i18n/language";
import { isShowableMessage } from "../platform/backend";
import type {
  ChatBinding,
  ConfirmScope,
  PanelOverview,
  PanelTaskRecord,
  PanelTaskRow,
  PanelView,
  PanelViewInput,
  PermissionRequest,
  ShortOutcome,
  TaskRowStatus,
} from "./types";

export const NARRATION_FRESH_MS = 90_000;
export const CAPSULE_LABEL_MAX = 18;
export const FINISHED_ROWS_SHOWN = 3;

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const arr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** A stage text cut for the capsule: never more than 18 characters. */
export function shortenLabel(text: string | null | undefined): string {
  const trimmed = (text ?? "").trim();
  if (!trimmed) return dictionary().panel.status.acting;
  const chars = [...trimmed];
  if (chars.length <= CAPSULE_LABEL_MAX) return trimmed;
  return `${chars.slice(0, CAPSULE_LABEL_MAX - 1).join("").trimEnd()}…`;
}

function stageOfTool(name: string): string {
  return dictionary().agent.stages[toolCallKey(name)];
}

/** What a running task is doing now: fresh narration, the pending tool, the last tool. */
export function runningStage(task: PanelTaskRecord, now: number): string | null {
  const narration = task.narration;
  if (narration && typeof narration.text === "string" && narration.text.trim()) {
    const at = Date.parse(narration.at);
    if (Number.isFinite(at) && now - at < NARRATION_FRESH_MS) return narration.text;
  }
  const logs = arr<NonNullable<PanelTaskRecord["logs"]>[number]>(task.logs);
  const answered = new Set<string>();
  for (let i = logs.length - 1; i >= 0; i--) {
    const entry = logs[i];
    if (!entry || typeof entry !== "object") continue;
    const callId = entry.toolCall?.callId;
    if (entry.kind === "observation" || entry.kind === "error") {
      if (typeof callId === "string") answered.add(callId);
    } else if (entry.kind === "tool" && entry.toolCall && typeof entry.toolCall.name === "string") {
      if (!answered.has(String(callId))) return stageOfTool(entry.toolCall.name);
    }
  }
  const calls = arr<NonNullable<PanelTaskRecord["toolCalls"]>[number]>(task.toolCalls);
  const last = calls[calls.length - 1];
  if (last && typeof last.call?.name === "string") return stageOfTool(last.call.name);
  return null;
}

function lastCompletedStep(task: PanelTaskRecord): string | null {
  const plan = arr<{ title: string; status: string }>(task.plan);
  for (let i = plan.length - 1; i >= 0; i--) if (plan[i]?.status === "completed") return str(plan[i].title);
  return null;
}

function activeStep(task: PanelTaskRecord): string | null {
  return str(arr<{ title: string; status: string }>(task.plan).find((s) => s?.status === "active")?.title);
}

export function confirmScope(call: PermissionRequest["call"]): ConfirmScope {
  if (asksEveryTime(call)) return "once";
  if (isComputerUseRequest(call)) return "always";
  return "task";
}

/** The task has a file change that can still be undone. */
export function canUndo(task: PanelTaskRecord): boolean {
  try {
    return changesToReview(task as TaskWithChanges).length > 0;
  } catch {
    return false;
  }
}

const SHORT_OUTCOMES: Partial<Record<TaskState, ShortOutcome>> = { partial: "partial", notDone: "not_done", declined: "declined", needsHuman: "needs_human" };
const OUTCOME_STATES: Record<ShortOutcome, TaskState> = { partial: "partial", not_done: "notDone", declined: "declined", needs_human: "needsHuman" };

/**
 * How a completed task ended when it is not plainly done: its actions did not all go through, the
 * person did not allow them, or it waits for the person; null for a task that did what it was
 * asked, or that is not completed.
 */
export function shortOutcome(task: PanelTaskRecord | null | undefined): ShortOutcome | null {
  if (task?.status !== "completed") return null;
  const state = finishedTaskState(task);
  return (state && SHORT_OUTCOMES[state]) ?? null;
}

/** The word for such a task, as the task's own header and the bell say it. */
export function outcomeWord(outcome: ShortOutcome): string {
  return taskStateWord(OUTCOME_STATES[outcome]);
}

/** A task row's word: the one its state has in the main window, the panel's own for the rest. */
export function rowWord(row: Pick<PanelTaskRow, "status" | "outcome">): string {
  if (row.outcome) return outcomeWord(row.outcome);
  const shared: Partial<Record<TaskRowStatus, TaskState>> = {
    completed: "completed",
    failed: "failed",
    stopped: "stopped",
    waiting_answer: "waitingAnswer",
    waiting_permission: "waitingPermission",
  };
  const state = shared[row.status];
  if (state) return taskStateWord(state);
  return (dictionary().panel.taskStatus as Record<string, string>)[row.status] ?? row.status;
}

function failureText(task: PanelTaskRecord): string {
  const summary = str(task.summary);
  if (summary && summary.trim()) return summary;
  const logs = arr<{ kind: string; title?: string }>(task.logs);
  const language = currentLanguage();
  for (let i = logs.length - 1; i >= 0; i--) {
    const entry = logs[i];
    if (entry?.kind === "error" && isShowableMessage(entry.title, language)) return entry.title as string;
  }
  return dictionary().panel.view.failed;
}

function baseView(input: PanelViewInput): PanelView {
  const t = dictionary().panel;
  const task = input.task;
  const view: PanelView = {
    status: "idle",
    capsuleLabel: t.name,
    taskText: task ? str(task.request) : null,
    doneStage: null,
    currentStage: null,
    question: null,
    confirm: null,
    result: null,
    error: null,
    queuedText: input.running ? (input.queuedText ?? null) : null,
  };
  const amendments = task ? arr<{ kind?: string; reply?: string | null; appliedAt?: string | null }>(task.amendments) : [];
  const last = amendments[amendments.length - 1];
  if (last && typeof last === "object") {
    if (last.kind === "status") {
      view.amendmentStatus = last.reply ? "answered" : "answering";
      if (typeof last.reply === "string" && last.reply) view.statusReply = last.reply;
    } else {
      view.amendmentStatus = last.appliedAt ? "applied" : "accepted";
    }
  }
  return view;
}

/** The display model of one task; the first rule that fits decides. */
export function buildPanelView(input: PanelViewInput): PanelView {
  const t = dictionary().panel;
  const view = baseView(input);
  const { task, running, permission, question } = input;
  if (input.listening) return { ...view, status: "listening", capsuleLabel: t.status.listening };
  if (input.offline) return { ...view, status: "offline", capsuleLabel: t.status.offline };
  if (!task) return view;
  const status = task.status;
  if (status === "queued") return { ...view, status: "queued", capsuleLabel: t.status.inQueue, currentStage: t.stage.waitingSlot };
  if (status === "waiting_credits") {
    return { ...view, status: "queued", capsuleLabel: t.status.needsCredits, currentStage: t.stage.creditsPausedLong };
  }
  if (status === "waiting_resource" && task.resourceWait) {
    return {
      ...view,
      status: "queued",
      capsuleLabel: t.status.waitingResource,
      currentStage: t.stage.waitingAccess(String(task.resourceWait.label ?? "")),
    };
  }
  if (running && permission && permission.call) {
    return {
      ...view,
      status: "waiting_consequence",
      capsuleLabel: t.status.waitingConsequence,
      confirm: {
        id: String(permission.call.id),
        title: permission.title ?? "",
        note: permission.note ?? "",
        command: permission.command ?? "",
        dangerous: permission.risk === "dangerous",
        scope: confirmScope(permission.call),
      },
    };
  }
  if (running && question && question.call) {
    const questions = arr<{ question: string; options?: { label: string }[]; multiSelect?: boolean }>(question.questions);
    const first = questions[0];
    const tooComplex = questions.length !== 1 || first?.multiSelect === true;
    const step = question.step && question.step.total > 1 ? { index: question.step.index, total: question.step.total } : null;
    return {
      ...view,
      status: "waiting_answer",
      capsuleLabel: t.status.waitingAnswer,
      question: {
        id: String(question.call.id),
        prompt: str(first?.question) || t.view.questionFallback,
        tooComplex,
        options: tooComplex ? [] : arr<{ label: string }>(first?.options).slice(0, 3).map((o) => String(o?.label ?? "")),
        step,
      },
    };
  }
  if (running) {
    const stage = runningStage(task, input.now ?? Date.now());
    if (stage !== null) {
      return { ...view, status: "acting", capsuleLabel: shortenLabel(stage), doneStage: lastCompletedStep(task), currentStage: stage };
    }
    const plan = arr(task.plan);
    if (plan.length > 0 && status !== "planning") {
      const title = activeStep(task);
      return { ...view, status: "acting", capsuleLabel: shortenLabel(title), doneStage: lastCompletedStep(task), currentStage: title };
    }
    return { ...view, status: "understanding", capsuleLabel: t.status.understanding, currentStage: t.stage.planning };
  }
  if (status === "completed") {
    const summary = str(task.summary);
    const own = summary && summary.trim() ? summary : null;
    const outcome = shortOutcome(task);
    if (outcome === null) return { ...view, status: "done", capsuleLabel: t.status.done, result: { summary: own ?? t.view.doneSummary, canUndo: canUndo(task) } };
    // The model answered, but what it was asked to do did not all happen: the panel must not call
    // it done. Its own answer stays the text; without one, the fallback says how far it got.
    const fallback = { partial: t.view.partialSummary, not_done: t.view.failed, declined: t.view.declined, needs_human: t.view.doneSummary }[outcome];
    const capsule = outcome === "declined" ? t.status.declined : outcome === "needs_human" ? t.status.waitingYou : outcomeWord(outcome);
    return { ...view, status: "done", capsuleLabel: capsule, result: { summary: own ?? fallback, canUndo: canUndo(task) }, outcome };
  }
  if (status === "failed") return { ...view, status: "error", capsuleLabel: t.status.error, error: failureText(task) };
  return view;
}

const LIVE: ReadonlySet<string> = new Set(["listening", "understanding", "acting", "queued", "waiting_answer", "waiting_consequence"]);

/** The capsule's overview label, or null when the view's own label should stand. */
export function panelOverviewLabel(view: Pick<PanelView, "status">, overview: PanelOverview | null | undefined): string | null {
  if (!overview) return null;
  if (overview.label) return overview.label;
  if (LIVE.has(view.status)) return null;
  const t = dictionary().panel.overview;
  if (overview.attention > 0) return t.capsuleAttention(overview.attention);
  if (overview.active > 0) return t.capsuleActive(overview.active);
  return null;
}

/** The task a chat binding stands for: running, else queued, else the newest with a task. */
export function bindingTask(b: ChatBinding): PanelTaskRecord | null {
  const messages = arr<{ id: string; task?: PanelTaskRecord | null }>(b.messages);
  const byId = (id: string | null) => (id === null ? null : (messages.find((m) => m?.id === id)?.task ?? null));
  const task = byId(b.runningMessageId) ?? byId(b.queuedMessageId);
  if (task) return task;
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.task) return messages[i].task ?? null;
  return null;
}

function priority(b: ChatBinding, task: PanelTaskRecord | null): number {
  const status = task?.status;
  if (b.question) return 0;
  if (b.permission || status === "waiting_credits") return 1;
  if (status === "waiting_resource") return 2;
  if (b.runningMessageId) return 3;
  if (b.queuedMessageId || status === "queued") return 4;
  if (status === "completed" || status === "failed") return 5;
  return 7;
}

/** The binding the panel shows first; ties keep the newest-first order. */
export function topBinding(bindings: readonly ChatBinding[]): ChatBinding | null {
  let best: ChatBinding | null = null;
  let bestRank = Infinity;
  for (const b of bindings) {
    const rank = priority(b, bindingTask(b));
    if (rank < bestRank) {
      best = b;
      bestRank = rank;
    }
  }
  return best;
}

function rowStatus(b: ChatBinding, task: PanelTaskRecord): TaskRowStatus {
  if (b.question) return "waiting_answer";
  if (b.permission) return "waiting_permission";
  if (task.status === "waiting_credits") return "waiting_credits";
  if (task.status === "waiting_resource") return "waiting_resource";
  if (b.queuedMessageId || task.status === "queued") return "queued";
  if (b.runningMessageId) return "running";
  if (task.status === "completed") return "completed";
  if (task.status === "stopped") return "stopped";
  return "failed";
}

const FINISHED: ReadonlySet<TaskRowStatus> = new Set(["completed", "failed", "stopped"]);
const ATTENTION: ReadonlySet<TaskRowStatus> = new Set(["waiting_answer", "waiting_permission", "waiting_credits"]);

function rowStage(status: TaskRowStatus, task: PanelTaskRecord, now: number): string | null {
  const t = dictionary().panel.stage;
  if (status === "queued") return t.waitingSlot;
  if (status === "waiting_credits") return t.creditsPaused;
  if (status === "waiting_resource" && task.resourceWait) {
    return t.waitingAccessOwner(String(task.resourceWait.label ?? ""), String(task.resourceWait.ownerTitle ?? ""));
  }
  return runningStage(task, now) ?? activeStep(task) ?? (task.status === "planning" ? t.planning : null);
}

/** Overview rows: unfinished first (attention first among them), then at most three finished. */
export function overviewRows(bindings: readonly ChatBinding[], now: number = Date.now()): PanelTaskRow[] {
  const open: PanelTaskRow[] = [];
  const done: PanelTaskRow[] = [];
  for (const b of bindings) {
    const task = bindingTask(b);
    if (!task || typeof task.id !== "string") continue;
    const status = rowStatus(b, task);
    const row: PanelTaskRow = {
      chatId: b.chatId,
      taskId: task.id,
      title: b.title,
      status,
      stage: rowStage(status, task, now),
      needsAttention: ATTENTION.has(status),
    };
    const outcome = status === "completed" ? shortOutcome(task) : null;
    if (outcome !== null) row.outcome = outcome;
    (FINISHED.has(status) ? done : open).push(row);
  }
  const attentionFirst = [...open.filter((r) => r.needsAttention), ...open.filter((r) => !r.needsAttention)];
  return [...attentionFirst, ...done.slice(0, FINISHED_ROWS_SHOWN)];
}

/** Counts of the overview and its label when more than one task is active. */
export function overviewOf(rows: readonly PanelTaskRow[]): PanelOverview {
  const active = rows.filter((r) => !FINISHED.has(r.status)).length;
  const attention = rows.filter((r) => r.needsAttention).length;
  return { active, attention, label: active > 1 ? dictionary().panel.overview.label(active, attention) : null };
}
