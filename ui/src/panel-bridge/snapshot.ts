// The payload the main window sends to the panel, and the sender that sends
// it only when its JSON text changed (or when the panel asks again).

import { emitTo } from "../ipc/core";
import { PANEL_STATE, WINDOW_FLOATING_PANEL } from "../ipc/labels";
import type { ChatBinding, PanelSnapshot, PanelTaskRecord, PermissionRequest, QuestionRequest } from "./types";
import { bindingTask, buildPanelView, overviewOf, overviewRows, topBinding } from "./view";

export interface SnapshotInput {
  tasks: readonly ChatBinding[];
  chatId: string | null;
  messages?: readonly { id: string; task?: PanelTaskRecord | null }[];
  runningMessageId?: string | null;
  permission?: PermissionRequest | null;
  question?: QuestionRequest | null;
  contextWindow?: { appName: string; windowTitle: string } | null;
  voice?: { enabled?: boolean; sampleRate?: number } | null;
  blockedReason?: string | null;
  computerAccessPending?: boolean;
  firstRun?: boolean;
  update?: { version: string; installing: boolean } | null;
  now?: number;
}

export interface TopTask {
  chatId: string | null;
  task: PanelTaskRecord | null;
  running: boolean;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
}

/** The task the panel shows: the top binding, else the main window's open chat. */
export function topTask(input: SnapshotInput): TopTask {
  const top = topBinding(input.tasks);
  if (top) {
    return {
      chatId: top.chatId,
      task: bindingTask(top),
      running: top.runningMessageId !== null && top.runningMessageId !== undefined,
      permission: top.permission ?? input.permission ?? null,
      question: top.question ?? input.question ?? null,
    };
  }
  const open: ChatBinding = {
    chatId: input.chatId ?? "",
    title: "",
    updatedAt: 0,
    messages: [...(input.messages ?? [])],
    runningMessageId: input.runningMessageId ?? null,
    queuedMessageId: null,
    permission: input.permission ?? null,
    question: input.question ?? null,
  };
  return {
    chatId: input.chatId,
    task: bindingTask(open),
    running: Boolean(input.runningMessageId),
    permission: input.permission ?? null,
    question: input.question ?? null,
  };
}

export function buildPanelSnapshot(input: SnapshotInput): PanelSnapshot {
  const now = input.now ?? Date.now();
  const taskViews: PanelSnapshot["taskViews"] = {};
  for (const b of input.tasks) {
    const task = bindingTask(b);
    if (!task && !b.runningMessageId && !b.queuedMessageId && !b.permission && !b.question) continue;
    taskViews[b.chatId] = {
      taskId: task?.id ?? null,
      view: buildPanelView({
        task,
        running: Boolean(b.runningMessageId),
        permission: b.permission,
        question: b.question,
        listening: false,
        offline: false,
        now,
      }),
    };
  }
  const top = topTask(input);
  const view = buildPanelView({ ...top, listening: false, offline: false, queuedText: null, now });
  if (top.chatId !== null && !taskViews[top.chatId]) taskViews[top.chatId] = { taskId: top.task?.id ?? null, view };
  const rows = overviewRows(input.tasks, now);
  return {
    taskViews,
    view,
    taskId: top.task?.id ?? null,
    chatId: top.chatId,
    tasks: rows,
    overview: overviewOf(rows),
    context: input.contextWindow ?? null,
    voice: {
      enabled: input.voice?.enabled === true,
      sampleRate: typeof input.voice?.sampleRate === "number" ? input.voice.sampleRate : 16_000,
    },
    blockedReason: input.blockedReason ?? null,
    computerAccessPending: input.computerAccessPending === true,
    firstRun: input.firstRun === true,
    update: input.update ?? null,
  };
}

/** Emits the snapshot when its text changed; `resend` sends it whatever it is. */
export class SnapshotSender {
  private lastSent: string | null = null;
  private current: PanelSnapshot | null = null;
  private enabled = false;

  constructor(private readonly emit: (snapshot: PanelSnapshot) => Promise<void> = (s) => emitTo(WINDOW_FLOATING_PANEL, PANEL_STATE, s)) {}

  /** Returns true when an event went out. */
  offer(snapshot: PanelSnapshot, enabled: boolean): boolean {
    this.current = snapshot;
    this.enabled = enabled;
    if (!enabled) return false;
    const text = JSON.stringify(snapshot);
    if (text === this.lastSent) return false;
    this.lastSent = text;
    void this.emit(snapshot).catch(() => undefined);
    return true;
  }

  /** The panel asked (it is ready, or it was shown): it gets the snapshot even while the panel is
   * not the user's surface, since a panel shown by the wake word dictates with the snapshot's voice
   * settings and would otherwise wait for a session it can never start. */
  resend(): void {
    if (!this.current) return;
    if (!this.enabled) {
      // One snapshot with no follow-up: marked, so the panel takes no task state from it.
      void this.emit({ ...this.current, live: false }).catch(() => undefined);
      return;
    }
    this.lastSent = JSON.stringify(this.current);
    void this.emit(this.current).catch(() => undefined);
  }
}
