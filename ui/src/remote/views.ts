// What the phone shows of each task that came from it, and the publisher that
// sends those views to the hub: attention at once, other changes after a
// short quiet spell, nothing twice, and result files handed over first.

import { asksEveryTime } from "../agent/permissions/asks";
import {
  applyPhoneResults,
  nativeUpload,
  phoneReplyFiles,
  phoneReplySummary,
  remoteLog,
  sendResultsToPhone,
  shouldSendResultsToPhone,
  type Log,
  type PhoneHandOver,
  type PhoneTask,
  type Upload,
} from "../attachments/phone";
import { dictionary } from "../i18n/language";
import { buildPanelView, canUndo } from "../panel-bridge/view";
import { taskOutcome } from "../agent/runtime/outcome";
import { bindingTask } from "../panel-bridge/view";
import type { ChatBinding, PanelTaskRecord } from "../panel-bridge/types";
import { failureText, type HubChain } from "./hub";

export const PUBLISH_DELAY_MS = 2_000;
export const OLD_FINISHED_MS = 5 * 60_000;
export const CACHE_LIMIT = 200;
const MEMORY_SHOWN = 10;
const MODEL_CONSENT_TOOL = "send_to_model";

/** A chat as the phone side reads it: the panel's binding plus its section and connection wait. */
export interface PhoneChat extends ChatBinding {
  section?: string | null;
  connectPending?: boolean;
}

export type PhoneStatus =
  | "waiting_desktop"
  | "waiting_answer"
  | "waiting_permission"
  | "queued"
  | "waiting_credits"
  | "done"
  | "failed"
  | "stopped"
  | "working";

export interface PhoneTaskView {
  taskId: string;
  chatId: string;
  seq?: number;
  title: string;
  origin: { kind: "remote"; linkId: string | null };
  status: PhoneStatus;
  stage: string | null;
  startedAt: number | null;
  question: { id: string; text: string; options: string[]; multiSelect: boolean; step: unknown } | null;
  permission: {
    id: string;
    title: string;
    details: string | null;
    risk: "dangerous" | "safe" | "confirm";
    desktopOnly: false;
    canAllowUntilTaskEnd: boolean;
  } | null;
  desktopWait: string | null;
  result: {
    summary: string;
    canUndo: boolean;
    /** A "done" task whose actions did not all go through: how far they went (absent when they did). */
    outcome?: "partial" | "not_done";
    memory?: unknown[];
    files?: { fileId: string; name: string; size: number | null }[];
  } | null;
  error: string | null;
  section?: string;
}

const FINISHED: ReadonlySet<PhoneStatus> = new Set(["done", "failed", "stopped"]);
const ATTENTION: ReadonlySet<PhoneStatus> = new Set(["waiting_answer", "waiting_permission", "waiting_desktop", "waiting_credits", "done", "failed", "stopped"]);

type PhoneRecord = PanelTaskRecord & PhoneTask & { remote?: { channel?: string | null; linkId?: unknown; via?: { linkId?: unknown } } | null };

const str = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

function isRunning(chat: PhoneChat, task: PanelTaskRecord): boolean {
  // The record may end a moment before the queue lets go of it.
  if (task.status === "completed" || task.status === "failed" || task.status === "stopped") return false;
  const id = chat.runningMessageId;
  return id !== null && chat.messages.some((m) => m?.id === id && m.task?.id === task.id);
}

function linkIdOf(task: PhoneRecord): string | null {
  const remote = task.remote;
  return str(remote?.linkId) ?? str(remote?.via?.linkId) ?? null;
}

function baseStatus(status: unknown): PhoneStatus {
  switch (status) {
    case "queued":
      return "queued";
    case "waiting_credits":
      return "waiting_credits";
    case "completed":
      return "done";
    case "failed":
    case "stopped":
      return status;
    default:
      return "working";
  }
}

/** The chat's current task with result files merged in, or null when it did not come from the phone. */
export function phoneTaskOf(chat: PhoneChat, handOvers?: ReadonlyMap<string, PhoneHandOver>): PhoneRecord | null {
  const task = bindingTask(chat) as PhoneRecord | null;
  if (!task || !task.remote || typeof task.id !== "string") return null;
  const handOver = handOvers?.get(task.id);
  return handOver ? applyPhoneResults(task, handOver) : task;
}

/** The phone task view of one chat's current task (without `seq`), or null. */
export function buildPhoneTaskView(chat: PhoneChat, task: PhoneRecord, now: number): PhoneTaskView {
  const t = dictionary().chat.remote.view;
  const running = isRunning(chat, task);
  const question = running ? chat.question : null;
  const permission = running ? chat.permission : null;
  let status: PhoneStatus;
  if (running && chat.connectPending) status = "waiting_desktop";
  else if (question) status = "waiting_answer";
  else if (permission) status = "waiting_permission";
  else status = baseStatus(task.status);

  const panel = buildPanelView({ task, running, permission, question, listening: false, offline: false, now });
  const startedAt = typeof task.startedAt === "string" ? Date.parse(task.startedAt) : NaN;

  let result: PhoneTaskView["result"] = null;
  const summary = str(task.summary);
  if (status === "done" || (status === "stopped" && summary)) {
    // "done" is what the phone knows for a task that answered; one whose actions failed says how far
    // they went in a line of its own above the answer, which every phone shows, and in `outcome`.
    // A task whose action the person did not allow says that, not that something failed; the phone's
    // `outcome` keeps to how far failed actions went.
    const actions = status === "done" ? taskOutcome(task) : null;
    const outcome = actions === "partial" || actions === "not_done" ? actions : null;
    const line = outcome === "partial" ? t.partial : outcome === "not_done" ? t.notDone : actions === "declined" ? t.declined : null;
    let own: string;
    if (status !== "done") own = summary as string;
    else if (line) own = summary ? `${line}\n\n${summary}` : line;
    else own = summary ?? t.done;
    result = { summary: own, canUndo: status === "done" ? canUndo(task) : false };
    if (outcome) result.outcome = outcome;
    if (Array.isArray(task.memoryChanges) && task.memoryChanges.length > 0) result.memory = task.memoryChanges.slice(0, MEMORY_SHOWN);
    if (task.remote?.channel === "app") {
      result.files = phoneReplyFiles(task);
      result.summary = phoneReplySummary(result.summary, task);
    }
  }

  const first = question?.questions?.[0];
  const view: PhoneTaskView = {
    taskId: task.id,
    chatId: chat.chatId,
    title: str(task.title) ?? chat.title,
    origin: { kind: "remote", linkId: linkIdOf(task) },
    status,
    stage: panel.currentStage ?? null,
    startedAt: Number.isFinite(startedAt) ? startedAt : null,
    question:
      question && first
        ? {
            id: question.call.id,
            text: first.question,
            options: (first.options ?? []).map((o) => o.label),
            multiSelect: first.multiSelect === true,
            step: question.step ?? null,
          }
        : null,
    permission: permission
      ? {
          id: permission.call.id,
          title: permission.title ?? permission.call.name,
          details: [permission.note, permission.command].filter((p): p is string => typeof p === "string" && p.trim() !== "").join("\n") || null,
          risk: permission.risk === "dangerous" || permission.risk === "safe" ? permission.risk : "confirm",
          desktopOnly: false,
          canAllowUntilTaskEnd: permission.call.name !== MODEL_CONSENT_TOOL && !asksEveryTime(permission.call),
        }
      : null,
    desktopWait: status === "waiting_desktop" ? t.desktopWaitMail : null,
    result,
    error: status === "failed" ? (str(task.error) ?? summary ?? t.failed) : null,
  };
  if (chat.section) view.section = chat.section;
  return view;
}

export const needsAttention = (view: PhoneTaskView) => ATTENTION.has(view.status);

function finishedAt(task: PhoneRecord): number | null {
  const at = typeof task.finishedAt === "string" ? Date.parse(task.finishedAt) : NaN;
  return Number.isFinite(at) ? at : null;
}

/** Keeps at most `limit` entries, forgetting the oldest first. */
function remember<K, V>(map: Map<K, V>, key: K, value: V, limit = CACHE_LIMIT): void {
  map.delete(key);
  map.set(key, value);
  while (map.size > limit) map.delete(map.keys().next().value as K);
}

export interface PublisherDeps {
  chain: HubChain;
  post(view: PhoneTaskView): Promise<void>;
  upload?: Upload;
  log?: Log;
  /** Stores a hand-over's files and results into the task. */
  storeResults(chatId: string, taskId: string, handOver: PhoneHandOver): void;
  now?: () => number;
}

export class ViewPublisher {
  private firstPass = true;
  private lastText = new Map<string, string>();
  private lastSeq = new Map<string, number>();
  private timers = new Map<string, { timer: ReturnType<typeof setTimeout>; taskId: string }>();
  private handOvers = new Map<string, PhoneHandOver>();
  private uploading = new Set<string>();
  private latest: readonly PhoneChat[] = [];
  // What each chat's view was last built from: records are replaced on change, never edited in
  // place, so a chat whose inputs are the same objects as before has nothing new to send.
  private seen = new Map<string, unknown[]>();
  private readonly now: () => number;

  constructor(private readonly deps: PublisherDeps) {
    this.now = deps.now ?? (() => Date.now());
  }

  /** Looks at every chat after a change; sends what changed. */
  offer(chats: readonly PhoneChat[]): void {
    this.latest = chats;
    const now = this.now();
    const first = this.firstPass;
    this.firstPass = false;
    for (const chat of chats) {
      const task = phoneTaskOf(chat, this.handOvers);
      if (!task) continue;
      const inputs = [task, chat.title, chat.section, chat.runningMessageId, chat.permission, chat.question, chat.connectPending];
      const before = this.seen.get(chat.chatId);
      if (before && before.length === inputs.length && before.every((v, i) => v === inputs[i])) continue;
      this.seen.set(chat.chatId, inputs);
      const view = buildPhoneTaskView(chat, task, now);
      const text = JSON.stringify(view);
      if (first && FINISHED.has(view.status)) {
        const at = finishedAt(task);
        if (at !== null && now - at > OLD_FINISHED_MS) {
          remember(this.lastText, task.id, text);
          continue;
        }
      }
      if (this.lastText.get(task.id) === text) continue;
      if (shouldSendResultsToPhone(task)) {
        this.startUpload(chat.chatId, task);
        continue;
      }
      if (needsAttention(view)) {
        this.cancel(chat.chatId);
        this.publish(view, text);
      } else {
        this.cancel(chat.chatId);
        const timer = setTimeout(() => {
          this.timers.delete(chat.chatId);
          this.publishLatest(chat.chatId, task.id);
        }, PUBLISH_DELAY_MS);
        this.timers.set(chat.chatId, { timer, taskId: task.id });
      }
    }
  }

  /** Drops pending timers (the socket is no longer wanted); the next offer looks at every chat again. */
  stop(): void {
    this.seen.clear();
    for (const { timer } of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  /** The unfinished phone tasks, for a "status" command. */
  openTasks(chats: readonly PhoneChat[] = this.latest): { taskId: string; chatId: string; title: string; status: PhoneStatus; stage: string | null }[] {
    const now = this.now();
    const out = [];
    for (const chat of chats) {
      const task = phoneTaskOf(chat, this.handOvers);
      if (!task) continue;
      const view = buildPhoneTaskView(chat, task, now);
      if (FINISHED.has(view.status)) continue;
      out.push({ taskId: view.taskId, chatId: view.chatId, title: view.title, status: view.status, stage: view.stage });
    }
    return out;
  }

  private cancel(chatId: string): void {
    const pending = this.timers.get(chatId);
    if (pending) clearTimeout(pending.timer);
    this.timers.delete(chatId);
  }

  private publishLatest(chatId: string, taskId: string): void {
    const chat = this.latest.find((c) => c.chatId === chatId);
    const task = chat ? phoneTaskOf(chat, this.handOvers) : null;
    if (!chat || !task || task.id !== taskId) return;
    const view = buildPhoneTaskView(chat, task, this.now());
    const text = JSON.stringify(view);
    if (this.lastText.get(task.id) !== text) this.publish(view, text);
  }

  private publish(view: PhoneTaskView, text: string): void {
    remember(this.lastText, view.taskId, text);
    const seq = Math.max((this.lastSeq.get(view.taskId) ?? 0) + 1, this.now());
    remember(this.lastSeq, view.taskId, seq);
    const body = { ...view, seq };
    void this.deps.chain.run(() => this.deps.post(body));
  }

  private startUpload(chatId: string, task: PhoneRecord): void {
    if (this.uploading.has(task.id)) return;
    this.uploading.add(task.id);
    const log = this.deps.log ?? remoteLog;
    const noFiles: PhoneHandOver = { files: [], results: { skipped: 0, folder: null } };
    void sendResultsToPhone(task, this.deps.upload ?? nativeUpload, log)
      .catch((error: unknown): PhoneHandOver => {
        log(`файлы результата не ушли: ${failureText(error)}`);
        return noFiles;
      })
      .then((handOver) => {
        this.uploading.delete(task.id);
        remember(this.handOvers, task.id, handOver);
        this.deps.storeResults(chatId, task.id, handOver);
        this.offer(this.latest);
      });
  }
}
