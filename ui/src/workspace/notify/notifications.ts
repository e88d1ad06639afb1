// What happened while the user looked elsewhere: finished tasks and tasks
// that wait for the user, with read marks, and the window's attention.

import { finishedTaskState, taskOutcome, taskStateWord } from "../../agent/runtime/outcome";
import { markdownToPlain } from "../../answer/plain";
import { dictionary, currentLanguage } from "../../i18n/language";
import { isDesktopShell } from "../../ipc/core";
import {
  isWindowFocused,
  isWindowMinimized,
  isWindowVisible,
  requestUserAttention,
  showWindow,
  unminimizeWindow,
} from "../../ipc/window";
import { isShowableMessage } from "../../platform/backend";
import { readItem, writeItem } from "../../platform/storage";
import { asArray, asText, chatTitle, type ChatLike, type TaskLike } from "../types";

export const SINCE_KEY = "velora-notifications-since";
export const SEEN_KEY = "velora-notifications-seen";
export const SEEN_LIMIT = 300;
export const HORIZON_DAYS = 7;
const DAY_MS = 86_400_000;

export interface Wait {
  chatId: string;
  callId: string;
  kind: "permission" | "question";
  prompt: string;
  at: string;
  step?: number | null;
}

export type NotificationKind = "task_waiting" | "task_completed" | "task_failed" | "task_stopped" | "update";

export interface NotificationItem {
  id: string;
  kind: NotificationKind;
  title: string;
  status: string;
  detail?: string;
  at: string;
  chatId?: string;
  action?: { label: string; run(): void };
}

/** Whitespace runs to one blank; over 140 characters cut to 139 and "…". */
export function shorten(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > 140 ? `${flat.slice(0, 139).trimEnd()}…` : flat;
}

/** The stored start of the list, written with now when missing or broken. */
export function readSince(now: Date = new Date()): string {
  const stored = readItem(SINCE_KEY);
  if (stored && Number.isFinite(Date.parse(stored))) return stored;
  const value = now.toISOString();
  writeItem(SINCE_KEY, value);
  return value;
}

export function loadSeen(): Set<string> {
  try {
    const parsed: unknown = JSON.parse(readItem(SEEN_KEY) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

/** Keeps the seen ids of the items still listed, the last 300 of them. */
export function saveSeen(seen: ReadonlySet<string>, items: readonly NotificationItem[]): void {
  const kept = items.map((i) => i.id).filter((id) => seen.has(id));
  writeItem(SEEN_KEY, JSON.stringify(kept.slice(-SEEN_LIMIT)));
}

const FINISHED_KIND: Record<string, NotificationKind> = { completed: "task_completed", failed: "task_failed", stopped: "task_stopped" };

function lastShowableError(task: TaskLike): string | null {
  const logs = asArray<{ kind?: string; title?: string }>(task.logs);
  for (let i = logs.length - 1; i >= 0; i--) {
    if (logs[i]?.kind === "error" && isShowableMessage(logs[i].title, currentLanguage())) return asText(logs[i].title);
  }
  return null;
}

export function buildNotifications(chats: readonly ChatLike[], waits: readonly Wait[], since: string | null, now: Date = new Date()): NotificationItem[] {
  const t = dictionary().chat.notifications;
  const newTask = dictionary().chat.titles.newTask;
  const sinceMs = since ? Date.parse(since) : NaN;
  const horizon = Math.max(Number.isFinite(sinceMs) ? sinceMs : now.getTime(), now.getTime() - HORIZON_DAYS * DAY_MS);
  const visible = chats.filter((c) => c && !c.section);
  const byId = new Map(visible.map((c) => [c.id, c]));
  const sectionIds = new Set(chats.filter((c) => c?.section).map((c) => c.id));
  const out: NotificationItem[] = [];
  for (const wait of waits) {
    if (sectionIds.has(wait.chatId)) continue;
    const chat = byId.get(wait.chatId);
    out.push({
      id: `wait:${wait.callId}`,
      kind: "task_waiting",
      title: chat ? chatTitle(chat, newTask) : t.task,
      status: taskStateWord(wait.kind === "permission" ? "waitingPermission" : "waitingAnswer"),
      detail: shorten(wait.prompt ?? ""),
      at: wait.at,
      chatId: wait.chatId,
    });
  }
  const finished: NotificationItem[] = [];
  for (const chat of visible) {
    for (const message of asArray<{ task?: TaskLike | null }>(chat.messages)) {
      const task = message?.task;
      if (!task || typeof task !== "object") continue;
      const finishedKind = FINISHED_KIND[asText(task.status)];
      const at = Date.parse(asText(task.finishedAt));
      if (!finishedKind || !Number.isFinite(at) || at < horizon) continue;
      // A task that answered but whose actions failed is no success: it reads as not done, or
      // partly done, under the mark of a failed one. One whose action the person did not allow is
      // neither: it reads as that choice, under the neutral mark of a task that did not go on.
      const outcome = taskOutcome(task);
      const kind = outcome === "partial" || outcome === "not_done" ? "task_failed" : outcome === "declined" ? "task_stopped" : finishedKind;
      const status = taskStateWord(finishedTaskState(task) ?? "completed");
      // The answer is Markdown, drawn in the chat; here it is a line of plain text.
      const summary = markdownToPlain(asText(task.summary));
      const detail = summary ? shorten(summary) : task.status !== "completed" ? lastShowableError(task) : null;
      finished.push({
        id: `task:${asText(task.id)}:${task.status}`,
        kind,
        title: chatTitle(chat, newTask),
        status,
        ...(detail ? { detail: shorten(detail) } : {}),
        at: asText(task.finishedAt),
        chatId: chat.id,
      });
    }
  }
  finished.sort((a, b) => Date.parse(b.at) - Date.parse(a.at));
  return [...out, ...finished];
}

export interface WindowState {
  focused: boolean;
  visible: boolean;
  minimized: boolean;
}

export interface WindowControl {
  state(): Promise<WindowState>;
  show(): Promise<void>;
  unminimize(): Promise<void>;
  /** Critical attention, or null to withdraw the request. */
  requestAttention(level: "critical" | null): Promise<void>;
}

export const shellWindow: WindowControl = {
  async state() {
    const [focused, visible, minimized] = await Promise.all([
      isWindowFocused(),
      isWindowVisible(),
      isWindowMinimized(),
    ]);
    return { focused: focused === true, visible: visible === true, minimized: minimized === true };
  },
  show: showWindow,
  unminimize: unminimizeWindow,
  requestAttention: (level) => requestUserAttention(level === "critical" ? 1 : null),
};

export const waitKey = (w: Wait) => `${w.kind}:${w.chatId}:${w.callId}:${w.step ?? 1}`;

/** Asks for the window's attention when a new wait appears while the user is not looking. */
export class AttentionWatcher {
  private known = new Set<string>();
  private requested = false;

  constructor(
    private readonly control: WindowControl = shellWindow,
    private readonly enabled: () => boolean = isDesktopShell,
  ) {}

  async update(waits: readonly Wait[], mayShow: (wait: Wait) => boolean): Promise<void> {
    const keys = new Map(waits.map((w) => [waitKey(w), w]));
    const fresh = [...keys.entries()].filter(([k]) => !this.known.has(k)).map(([, w]) => w);
    this.known = new Set(keys.keys());
    if (!this.enabled()) return;
    try {
      if (fresh.length === 0) {
        if (waits.length === 0 && this.requested) {
          this.requested = false;
          await this.control.requestAttention(null);
        }
        return;
      }
      const state = await this.control.state();
      if (state.visible && state.focused && !state.minimized) return;
      const show = fresh.some((w) => mayShow(w));
      if (!state.visible && show) await this.control.show();
      if (state.minimized && show) await this.control.unminimize();
      await this.control.requestAttention("critical");
      this.requested = true;
    } catch (error) {
      console.warn("Не удалось попросить внимания к окну", error);
    }
  }
}
