// The floating panel page's state and behaviour, kept out of React so that
// its timers, receipts and mode changes are driven and tested directly. The
// component re-renders on every change.

import { emitTo, follow, isDesktopShell, type Unlisten } from "../ipc/core";
import { demoScriptRead, panelBootDone, panelGetPrefs, panelLaunchState, panelMenuOpen } from "../platform/native/panel";
import { contextSnapshot } from "../platform/native/context";
import { fireAndForget } from "../ipc/conventions";
import {
  PANEL_ATTENTION,
  PANEL_INTENT,
  PANEL_LAUNCH,
  PANEL_MENU_ACTION,
  PANEL_MENU_CLOSED,
  PANEL_READY,
  PANEL_RECEIPT,
  PANEL_STATE,
  WINDOW_MAIN,
} from "../ipc/labels";
import { trackEvent } from "../errors/telemetry";
import { getWakeWordSettings, getWakeWordStatus, toggleWakeWord, wakeWordOn, wakeWordOnAtStart } from "../voice/wakeWord";
import type { VoiceCapture } from "../voice/pageCapture";
import { dictionary } from "../i18n/language";
import { readItem, writeItem } from "../platform/storage";
import { randomUuid } from "../platform/uuid";
import type { PanelIntent, PanelSnapshot, PanelStatus, PanelView } from "../panel-bridge/types";

export const RECEIPT_TIMEOUT_MS = 5_000;
export const ARM_DELAY_MS = 400;
export const AUTO_SEND_MS = 1_200;
export const AUTO_CLOSE_MS = 1_500;
export const ATTENTION_MS = 1_400;
export const TIP_SEEN_KEY = "velora-panel-tip-seen";

export type PanelMode = "capsule" | "input" | "dialog" | "voice";
export type TargetMode = "new" | "steer" | "continue";

export interface ComposerTarget {
  chatId: string | null;
  taskId: string | null;
  title: string;
  mode: TargetMode;
}

export interface PendingIntent {
  id: string;
  kind: "command" | "answer" | "voice";
  key: string;
  text: string;
  chatId: string | null;
  intent: PanelIntent | null;
  carryTarget?: ComposerTarget;
  waiting: boolean;
  stale: boolean;
}

export interface AnswerRef {
  chatId: string;
  questionId: string;
  prompt: string;
}

export class SimulatedCapture implements VoiceCapture {
  available = false;
  recording = false;
  partial = "";
  note: string | null = null;
  constructor(private readonly changed: () => void = () => undefined) {}
  start(): void {
    this.recording = false;
    this.note = null;
  }
  simulate(text: string, onPhrase: (text: string) => void): void {
    this.recording = true;
    onPhrase(text);
    this.changed();
  }
  cancel(): void {
    this.recording = false;
    this.partial = "";
  }
}

export interface PanelState {
  mode: PanelMode;
  boot: boolean | null;
  snapshot: PanelSnapshot | null;
  selectedChat: string | null | undefined;
  dismissedTaskId: string | null;
  drafts: Record<string, { text: string; target: ComposerTarget }>;
  answerDrafts: Record<string, string>;
  composerError: string | null;
  pending: PendingIntent | null;
  pendingKind: PendingIntent["kind"] | null;
  sending: boolean;
  voiceText: string;
  voiceError: string | null;
  voiceTarget: ComposerTarget | null;
  voiceAnswerTarget: AnswerRef | null;
  voiceContext: { appName: string; windowTitle: string } | null;
  voicePrefixHeard: boolean;
  wasRecording: boolean;
  lastPhraseAt: number | null;
  wakeAt: number | null;
  wakeListening: boolean | null;
  showInCapture: boolean;
  menuOpen: boolean;
  exitConfirm: boolean;
  hiddenByUser: boolean;
  offline: boolean;
  attention: boolean;
  confirmArmed: boolean;
  tipVisible: boolean;
  demoCounter: number;
  /** What was last sent to each chat and taken: the panel shows it while it has no snapshot of the task. */
  sent: Record<string, string>;
}

const LIVE: ReadonlySet<PanelStatus> = new Set(["understanding", "acting", "queued", "waiting_answer", "waiting_consequence"]);
const OPENS_DIALOG: ReadonlySet<string> = new Set([...LIVE, "done", "error"]);
const SEPARATORS = ":;,—–.-";

export function idleView(): PanelView {
  return {
    status: "idle",
    capsuleLabel: dictionary().panel.name,
    taskText: null,
    doneStage: null,
    currentStage: null,
    question: null,
    confirm: null,
    result: null,
    error: null,
    queuedText: null,
  };
}

/** Cuts a spoken "new task" prefix; null when it was not said. */
export function stripNewTaskPrefix(text: string): string | null {
  const match = /^\s*(?:новая\s+задача|new\s+task)(?=$|[\s:;,—–.-])/iu.exec(text);
  if (!match) return null;
  let rest = text.slice(match[0].length);
  let i = 0;
  while (i < rest.length && (/\s/u.test(rest[i]) || SEPARATORS.includes(rest[i]))) i++;
  rest = rest.slice(i);
  return rest.trim();
}

function tipSeen(): boolean {
  try {
    return readItem(TIP_SEEN_KEY) !== null;
  } catch {
    return true;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A snapshot with the fields the page relies on; anything else is ignored. */
export function isSnapshot(v: unknown): v is PanelSnapshot {
  return (
    isObject(v) &&
    isObject(v.view) &&
    typeof (v.view as { status?: unknown }).status === "string" &&
    isObject(v.taskViews) &&
    Array.isArray(v.tasks) &&
    (v.chatId === null || typeof v.chatId === "string")
  );
}

export class PanelController {
  state: PanelState;
  private listeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];
  private receiptTimer: ReturnType<typeof setTimeout> | null = null;
  private armTimer: ReturnType<typeof setTimeout> | null = null;
  private attentionTimer: ReturnType<typeof setTimeout> | null = null;
  private autoTimer: ReturnType<typeof setTimeout> | null = null;
  private armKey: string | null = null;
  private armTitle: string | null = null;
  private autoKey = "";
  private wakeContext: Promise<unknown> | null = null;
  private firstRunHandled = false;
  private closed = false;
  readonly capture: VoiceCapture;

  constructor(capture?: VoiceCapture) {
    this.capture = capture ?? new SimulatedCapture(() => this.changed());
    this.state = {
      mode: "capsule",
      boot: null,
      snapshot: null,
      selectedChat: undefined,
      dismissedTaskId: null,
      drafts: {},
      answerDrafts: {},
      composerError: null,
      pending: null,
      pendingKind: null,
      sending: false,
      voiceText: "",
      voiceError: null,
      voiceTarget: null,
      voiceAnswerTarget: null,
      voiceContext: null,
      voicePrefixHeard: false,
      wasRecording: false,
      lastPhraseAt: null,
      wakeAt: null,
      wakeListening: null,
      showInCapture: false,
      menuOpen: false,
      exitConfirm: false,
      hiddenByUser: false,
      offline: typeof navigator !== "undefined" ? !navigator.onLine : false,
      attention: false,
      confirmArmed: false,
      tipVisible: !tipSeen(),
      demoCounter: 0,
      sent: {},
    };
  }

  // ---- store ------------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  getState = (): PanelState => this.state;
  /** The capture reports a change of its own state (recording, partial text, note). */
  captureChanged = (): void => this.changed();

  private set(patch: Partial<PanelState>): void {
    if (this.closed) return;
    const menuWasOpen = this.state.menuOpen;
    this.state = { ...this.state, ...patch };
    if (menuWasOpen && !this.state.menuOpen) void fireAndForget("panel_menu_close");
    this.changed();
  }

  private changed(): void {
    this.state = { ...this.state };
    this.afterChange();
    for (const fn of this.listeners) fn();
  }

  // ---- derived values ---------------------------------------------------------

  shownChat(): string | null {
    const { selectedChat, snapshot } = this.state;
    return selectedChat === undefined ? (snapshot?.chatId ?? null) : selectedChat;
  }

  private entry() {
    const shown = this.shownChat();
    return shown !== null ? this.state.snapshot?.taskViews?.[shown] : undefined;
  }

  taskUnavailable(): boolean {
    const { snapshot, selectedChat } = this.state;
    // An old snapshot cannot tell a gone chat from a new one; the main window answers for it.
    return snapshot !== null && snapshot.live !== false && typeof selectedChat === "string" && !snapshot.taskViews[selectedChat];
  }

  taskId(): string | null {
    const entry = this.entry();
    if (entry) return entry.taskId ?? null;
    const { snapshot } = this.state;
    return snapshot && this.shownChat() === snapshot.chatId ? snapshot.taskId : null;
  }

  private rawView(): PanelView {
    const { selectedChat, snapshot } = this.state;
    if (selectedChat === null) return idleView();
    const entry = this.entry();
    if (entry) return entry.view;
    if (selectedChat === undefined && snapshot) return snapshot.view;
    return idleView();
  }

  private effective(status: PanelStatus, taskId: string | null): PanelStatus {
    return taskId !== null && taskId === this.state.dismissedTaskId && (status === "done" || status === "error") ? "idle" : status;
  }

  view(): PanelView {
    const raw = this.rawView();
    return this.effective(raw.status, this.taskId()) === "idle" && raw.status !== "idle" ? idleView() : raw;
  }

  /**
   * Whether the main window has told the panel anything of the shown task. It does so only while
   * the panel preference is on; without it a task sent from here is followed in the main window.
   */
  hasTaskSnapshot(): boolean {
    const { selectedChat, snapshot } = this.state;
    if (!snapshot || snapshot.live === false) return false;
    if (this.entry()) return true;
    return selectedChat === undefined && snapshot.view.status !== "idle";
  }

  /** The text last sent to the shown chat and taken by the main window, or null. */
  sentText(): string | null {
    const shown = this.shownChat();
    return shown !== null ? (this.state.sent[shown] ?? null) : null;
  }

  taskTitle(): string {
    const shown = this.shownChat();
    const row = this.state.snapshot?.tasks.find((r) => r.chatId === shown);
    if (row?.title) return row.title;
    const text = this.entry()?.view.taskText;
    if (text) return text;
    const draft = shown !== null ? this.state.drafts[shown] : undefined;
    return draft?.target.title || dictionary().panel.composer.fallbackTitle;
  }

  defaultTarget(): ComposerTarget {
    const shown = this.shownChat();
    const status = this.view().status;
    const emptyOpenChat =
      this.state.selectedChat === undefined &&
      shown !== null &&
      !this.state.snapshot?.tasks.some((r) => r.chatId === shown) &&
      !this.entry()?.taskId;
    const mode: TargetMode = shown === null ? "new" : LIVE.has(status) ? "steer" : emptyOpenChat ? "new" : "continue";
    return { chatId: shown, taskId: this.taskId(), title: this.taskTitle(), mode };
  }

  draftKey(): string {
    return this.defaultTarget().chatId ?? "new";
  }

  composerText(): string {
    return this.state.drafts[this.draftKey()]?.text ?? "";
  }

  composerTarget(): ComposerTarget {
    return this.state.drafts[this.draftKey()]?.target ?? this.defaultTarget();
  }

  targetLabel(target: ComposerTarget): string {
    const t = dictionary().panel.composer;
    return target.mode === "new" ? t.newTask : t.toTask(target.title);
  }

  answerRef(): AnswerRef | null {
    const shown = this.shownChat();
    const q = this.view().question;
    return shown !== null && q && q.id && !q.tooComplex ? { chatId: shown, questionId: q.id, prompt: q.prompt } : null;
  }

  answerKey(): string {
    return `${this.shownChat() ?? ""}:${this.view().question?.id ?? ""}`;
  }

  private intentFor(target: ComposerTarget, text: string, source: "text" | "voice", id: string): PanelIntent {
    if (target.mode === "steer" && target.chatId && target.taskId) {
      return { kind: "steer", id, chatId: target.chatId, taskId: target.taskId, text: text.trim(), source };
    }
    return { kind: "submit", id, chatId: target.chatId, text: text.trim(), source };
  }

  // ---- start-up ---------------------------------------------------------------

  async mount(): Promise<void> {
    this.capture.attach?.();
    this.unlisten.push(
      follow(PANEL_LAUNCH, (e) => void this.onLaunch(e.payload)),
      follow(PANEL_STATE, (e) => this.onSnapshot(e.payload)),
      follow(PANEL_RECEIPT, (e) => this.onReceipt(e.payload)),
      follow(PANEL_ATTENTION, () => this.onAttention()),
      follow(PANEL_MENU_ACTION, (e) => this.onMenuAction(e.payload)),
      follow(PANEL_MENU_CLOSED, () => this.set({ menuOpen: false })),
      follow("wake-word-status", (e) => this.set({ wakeListening: wakeWordOn(isObject(e.payload) ? e.payload : null) })),
      follow("wake-word-detected", () => this.onWakeWord()),
    );
    if (typeof window !== "undefined") {
      const online = () => this.set({ offline: false });
      const offline = () => this.set({ offline: true });
      window.addEventListener("online", online);
      window.addEventListener("offline", offline);
      this.unlisten.push(() => {
        window.removeEventListener("online", online);
        window.removeEventListener("offline", offline);
      });
    }
    if (isDesktopShell()) {
      void emitTo(WINDOW_MAIN, PANEL_READY, {}).catch(() => undefined);
      // A menu left open by an earlier page of this window is closed with it.
      void fireAndForget("panel_menu_close");
    }
    // Outside the shell the client answers "off", so the menu offers to switch it on.
    void Promise.all([getWakeWordSettings(), getWakeWordStatus()]).then(
      ([settings, status]) => this.set({ wakeListening: wakeWordOnAtStart(settings, status) }),
      () => this.set({ wakeListening: null }),
    );
    if (!isDesktopShell()) {
      if (this.state.boot === null) this.set({ boot: false });
      return;
    }
    void panelGetPrefs<{ showInCapture?: unknown }>().then(
      (prefs) => this.set({ showInCapture: prefs?.showInCapture === true }),
      () => undefined,
    );
    try {
      const launch = await panelLaunchState<{ boot?: unknown }>();
      if (this.state.boot === null) this.set({ boot: launch?.boot === true });
    } catch {
      if (this.state.boot === null) this.set({ boot: false });
    }
  }

  unmount(): void {
    for (const stop of this.unlisten.splice(0)) stop();
    this.capture.dispose?.();
    for (const t of [this.receiptTimer, this.armTimer, this.attentionTimer, this.autoTimer]) if (t) clearTimeout(t);
    this.closed = true;
  }

  async onLaunch(payload: unknown): Promise<void> {
    const surface = isObject(payload) ? payload.surface : null;
    if (surface !== "capsule" || this.state.boot === false) {
      this.set({ boot: false });
      return;
    }
    try {
      await panelBootDone();
      this.set({ boot: false });
    } catch {
      this.set({ boot: false });
      void fireAndForget("panel_show_main");
    }
  }

  // ---- snapshot and status changes --------------------------------------------

  onSnapshot(received: unknown): void {
    if (!isSnapshot(received)) return;
    // A snapshot the main window will not follow up keeps its settings and context but no tasks:
    // a task drawn from it would stand still at the moment it was taken.
    const payload: PanelSnapshot =
      received.live === false
        ? {
            ...received,
            taskViews: Object.fromEntries(Object.keys(received.taskViews).map((id) => [id, { taskId: null, view: idleView() }])),
            view: idleView(),
            taskId: null,
            tasks: [],
            overview: { active: 0, attention: 0, label: null },
          }
        : received;
    const oldStatus = this.effective(this.view().status, this.taskId());
    const { selectedChat } = this.state;
    let newStatus: PanelStatus;
    if (selectedChat === null) newStatus = "idle";
    else {
      const entry = typeof selectedChat === "string" ? payload.taskViews[selectedChat] : undefined;
      newStatus = this.effective(entry ? entry.view.status : payload.view.status, entry ? entry.taskId : payload.taskId);
    }
    const patch: Partial<PanelState> = { snapshot: payload };
    if (oldStatus !== newStatus) {
      const mode = this.state.mode;
      if (newStatus === "idle") {
        if (mode === "dialog") patch.mode = "capsule";
      } else if (mode === "capsule" && ["waiting_answer", "waiting_consequence", "done", "error"].includes(newStatus)) {
        patch.mode = "dialog";
      }
    }
    this.set(patch);
    if (payload.firstRun && !this.firstRunHandled && this.view().status === "idle") {
      this.firstRunHandled = true;
      this.dismissTip();
      this.set({ mode: "input" });
    }
  }

  // ---- after every change: arming and automatic dictation finishing -----------

  private afterChange(): void {
    const view = this.view();
    const key = view.status === "waiting_consequence" && view.confirm ? `${this.shownChat() ?? ""}:${view.confirm.id || view.confirm.title}` : null;
    const title = view.confirm?.title ?? null;
    if (key !== this.armKey || (key !== null && title !== this.armTitle)) {
      this.armKey = key;
      this.armTitle = title;
      if (this.armTimer) clearTimeout(this.armTimer);
      this.armTimer = null;
      if (key !== null) {
        this.state.confirmArmed = false;
        this.armTimer = setTimeout(() => this.set({ confirmArmed: true }), ARM_DELAY_MS);
      }
    }
    this.scheduleAutoFinish();
  }

  /** The capture records for the first time in this dictation: the wake word's latency ends here,
   * where the user can speak, not where the first phrase comes back. */
  private recordingBegan(): Pick<PanelState, "wasRecording" | "wakeAt"> {
    const wakeAt = this.state.wakeAt;
    if (wakeAt !== null) trackEvent("voice_latency", { kind: "wake_to_listening", ms: Math.round(Date.now() - wakeAt) });
    return { wasRecording: true, wakeAt: null };
  }

  private scheduleAutoFinish(): void {
    const s = this.state;
    const c = this.capture;
    if (s.mode === "voice" && c.recording && !s.wasRecording) Object.assign(s, this.recordingBegan());
    let key = "";
    let action: (() => void) | null = null;
    let delay = 0;
    if (s.mode === "voice" && c.recording && s.voiceText && !c.partial && !s.pending) {
      key = `send:${s.voiceText}`;
      delay = AUTO_SEND_MS;
      action = () => {
        if (this.state.lastPhraseAt !== null) {
          trackEvent("voice_latency", { kind: "speech_end_to_submit", ms: Math.round(Date.now() - this.state.lastPhraseAt) });
        }
        void this.finishDictation(true);
      };
    } else if (s.mode === "voice" && s.wasRecording && !c.recording && !s.voiceText && !c.partial && !c.note && !s.pending) {
      key = "close";
      delay = AUTO_CLOSE_MS;
      action = () => void this.finishDictation(false);
    }
    if (key === this.autoKey) return;
    this.autoKey = key;
    if (this.autoTimer) clearTimeout(this.autoTimer);
    this.autoTimer = action ? setTimeout(() => {
      this.autoTimer = null;
      this.autoKey = "";
      action?.();
    }, delay) : null;
  }

  // ---- editing ----------------------------------------------------------------

  setComposerText(text: string): void {
    const key = this.draftKey();
    const stored = this.state.drafts[key]?.target;
    const target = text !== "" && stored ? stored : this.defaultTarget();
    this.set({ selectedChat: this.shownChat(), composerError: null, drafts: { ...this.state.drafts, [key]: { text, target } } });
  }

  setAnswerText(text: string): void {
    const key = this.answerKey();
    this.set({ selectedChat: this.shownChat(), answerDrafts: { ...this.state.answerDrafts, [key]: text } });
  }

  // ---- sending ----------------------------------------------------------------

  private begin(p: Omit<PendingIntent, "waiting" | "stale">): PendingIntent {
    if (this.receiptTimer) clearTimeout(this.receiptTimer);
    this.receiptTimer = null;
    const pending: PendingIntent = { ...p, waiting: false, stale: false };
    this.set({ pending, pendingKind: pending.kind });
    return pending;
  }

  private send(pending: PendingIntent): void {
    if (!pending.intent || pending.waiting) return;
    const sent: PendingIntent = { ...pending, waiting: true, stale: false };
    this.set({ pending: sent, sending: true, composerError: null, voiceError: null });
    if (this.receiptTimer) clearTimeout(this.receiptTimer);
    this.receiptTimer = setTimeout(() => this.receiptTimedOut(sent.id), RECEIPT_TIMEOUT_MS);
    emitTo(WINDOW_MAIN, PANEL_INTENT, sent.intent).catch(() => {
      if (this.receiptTimer) clearTimeout(this.receiptTimer);
      this.receiptTimedOut(sent.id);
    });
  }

  private receiptTimedOut(id: string): void {
    const p = this.state.pending;
    if (!p || p.id !== id) return;
    const text = dictionary().panel.send.noReceipt;
    this.set({
      pending: { ...p, waiting: false, stale: true },
      sending: false,
      ...(p.kind === "voice" ? { voiceError: text } : { composerError: text }),
    });
  }

  /** True when a new send may start; a stale intent is dropped, a live one re-sent. */
  private pendingAllows(): boolean {
    const p = this.state.pending;
    if (!p) return true;
    if (p.stale) {
      this.dropPending();
      return true;
    }
    this.send(p);
    return false;
  }

  private dropPending(): void {
    if (this.receiptTimer) clearTimeout(this.receiptTimer);
    this.receiptTimer = null;
    this.set({ pending: null, pendingKind: null, sending: false });
  }

  retry(): void {
    const p = this.state.pending;
    if (p) this.send({ ...p, waiting: false });
  }

  onReceipt(payload: unknown): void {
    if (!isObject(payload)) return;
    const p = this.state.pending;
    if (!p || typeof payload.id !== "string" || payload.id !== p.id) return;
    if (this.receiptTimer) clearTimeout(this.receiptTimer);
    this.receiptTimer = null;
    const t = dictionary().panel.send;
    const patch: Partial<PanelState> = { pending: null, pendingKind: null, sending: false };
    if (payload.status !== "accepted") {
      const message = typeof payload.message === "string" && payload.message ? payload.message : t.recipientChanged;
      if (p.kind === "voice") {
        patch.voiceText = p.text;
        patch.voiceError = message;
      } else {
        let carried = false;
        if (p.kind === "answer" && p.carryTarget) {
          const key = p.carryTarget.chatId ?? "new";
          if (!this.state.drafts[key]?.text) {
            patch.drafts = { ...this.state.drafts, [key]: { text: p.text, target: p.carryTarget } };
            carried = true;
          }
        }
        patch.composerError = carried ? t.carried(message) : message;
      }
      this.set(patch);
      return;
    }
    if (p.kind === "command") {
      const draft = this.state.drafts[p.key];
      if (draft && draft.text.trim() === p.text.trim()) patch.drafts = { ...this.state.drafts, [p.key]: { ...draft, text: "" } };
    } else if (p.kind === "answer") {
      if ((this.state.answerDrafts[p.key] ?? "").trim() === p.text.trim()) patch.answerDrafts = { ...this.state.answerDrafts, [p.key]: "" };
    } else {
      patch.voiceText = "";
    }
    const chatId = typeof payload.chatId === "string" ? payload.chatId : null;
    if (chatId && (this.state.selectedChat === undefined || this.state.selectedChat === p.chatId)) patch.selectedChat = chatId;
    const sentTo = chatId ?? p.chatId;
    if (p.kind !== "answer" && sentTo) patch.sent = { ...this.state.sent, [sentTo]: p.text.trim() };
    if (p.kind === "voice" || this.state.mode === "input") patch.mode = "dialog";
    this.set(patch);
  }

  async submitCommand(): Promise<void> {
    const text = this.composerText().trim();
    const status = this.view().status;
    if (!text || this.state.snapshot?.blockedReason || status === "waiting_answer" || status === "waiting_consequence") return;
    if (!this.pendingAllows()) return;
    const target = this.composerTarget();
    const pending = this.begin({ id: randomUuid(), kind: "command", key: this.draftKey(), text, chatId: target.chatId, intent: null });
    this.set({ sending: true, composerError: null });
    try {
      const context = await this.contextSnapshot("submit");
      if (this.state.pending?.id !== pending.id) return;
      const intent = { ...this.intentFor(target, text, "text", pending.id), ...(context ? { context } : {}) } as PanelIntent;
      this.send({ ...this.state.pending, intent });
    } catch {
      if (this.state.pending?.id !== pending.id) return;
      this.dropPending();
      this.set({ composerError: dictionary().panel.send.failed });
    }
  }

  submitAnswer(text: string): void {
    const question = this.view().question;
    const shown = this.shownChat();
    const trimmed = text.trim();
    if (!question?.prompt || shown === null || !trimmed) return;
    if (!this.pendingAllows()) return;
    const key = this.answerKey();
    this.set({ answerDrafts: { ...this.state.answerDrafts, [key]: text } });
    const id = randomUuid();
    const pending = this.begin({
      id,
      kind: "answer",
      key,
      text: trimmed,
      chatId: shown,
      carryTarget: this.composerTarget(),
      intent: { kind: "answer", id, chatId: shown, questionId: question.id, answers: { [question.prompt]: trimmed } },
    });
    this.send(pending);
    this.dropFocus();
  }

  decide(allowed: boolean): void {
    const shown = this.shownChat();
    const confirm = this.view().confirm;
    if (!this.state.confirmArmed || shown === null || !confirm) return;
    this.emit({ kind: "decision", chatId: shown, permissionId: confirm.id, allowed });
  }

  stop(): void {
    const shown = this.shownChat();
    if (shown !== null) this.emit({ kind: "stop", chatId: shown });
  }
  cancelQueue(): void {
    const shown = this.shownChat();
    if (shown !== null) this.emit({ kind: "cancel-queue", chatId: shown });
  }
  undo(): void {
    const shown = this.shownChat();
    if (shown !== null) this.emit({ kind: "undo", chatId: shown });
  }
  installUpdate(): void {
    this.emit({ kind: "install-update" });
  }
  computerAccess(allowed: boolean): void {
    this.emit({ kind: "computer-access", allowed });
  }

  private emit(intent: PanelIntent): void {
    void emitTo(WINDOW_MAIN, PANEL_INTENT, intent).catch(() => undefined);
  }

  private async contextSnapshot(trigger: "submit" | "wake_word"): Promise<unknown> {
    if (!isDesktopShell()) return null;
    try {
      return await contextSnapshot(trigger);
    } catch {
      return null;
    }
  }

  // ---- modes ------------------------------------------------------------------

  clickCapsule(): void {
    if (this.state.mode !== "capsule") return;
    const status = this.state.offline ? "offline" : this.view().status;
    this.set({ mode: OPENS_DIALOG.has(status) ? "dialog" : "input" });
  }

  private dismissFinished(): void {
    const status = this.view().status;
    const taskId = this.taskId();
    if ((status === "done" || status === "error") && taskId) this.set({ dismissedTaskId: taskId, selectedChat: null });
  }

  collapse(): void {
    if (this.state.mode === "voice") {
      void this.finishDictation(false);
      return;
    }
    this.dismissFinished();
    this.set({ mode: "capsule", exitConfirm: false });
    this.dropFocus();
  }

  chooseTask(chatId: string | null): void {
    this.set({ selectedChat: chatId, mode: chatId === null ? "input" : "dialog" });
  }

  continueTask(): void {
    this.set({ selectedChat: this.shownChat(), mode: "input" });
  }

  retryTask(): void {
    const text = this.view().taskText ?? "";
    this.setComposerText(text);
    this.set({ mode: "input" });
  }

  openMain(): void {
    if (this.state.mode === "voice") void this.finishDictation(false);
    this.dismissFinished();
    this.dropFocus();
    this.dismissTip();
    const chatId = this.shownChat();
    this.set({ mode: "capsule" });
    this.emit({ kind: "open-main", chatId });
    void fireAndForget("panel_show_main");
  }

  dismissTip(): void {
    if (!this.state.tipVisible) return;
    try {
      writeItem(TIP_SEEN_KEY, new Date().toISOString());
    } catch {
      // the tip stays dismissed for this page either way
    }
    this.set({ tipVisible: false });
  }

  private activatable = false;

  /** The window takes keyboard focus only while the user types in it. */
  setActivatable(active: boolean): void {
    if (this.activatable === active) return;
    this.activatable = active;
    void fireAndForget("panel_set_activatable", { active });
  }

  dropFocus(): void {
    this.setActivatable(false);
  }

  private onAttention(): void {
    if (this.attentionTimer) clearTimeout(this.attentionTimer);
    this.set({ attention: true });
    this.attentionTimer = setTimeout(() => this.set({ attention: false }), ATTENTION_MS);
  }

  // ---- voice ------------------------------------------------------------------

  startListening(ref: AnswerRef | null, simulated?: string): void {
    const p = this.state.pending;
    if (p && !p.stale) {
      if (p.kind === "voice") this.set({ mode: "voice" });
      return;
    }
    if (p) this.dropPending();
    this.dismissTip();
    const target = this.composerTarget();
    this.set({
      voiceAnswerTarget: ref,
      voiceTarget: target,
      voiceContext: this.state.snapshot?.context ?? null,
      selectedChat: ref?.chatId ?? target.chatId,
      sending: false,
      voiceError: null,
      voiceText: "",
      voicePrefixHeard: false,
      wasRecording: false,
      mode: "voice",
    });
    const onPhrase = (text: string) => {
      const joined = [this.state.voiceText, text].filter(Boolean).join(" ");
      // A phrase is heard only after recording began, whether or not the capture said so first.
      this.set({ ...(this.state.wasRecording ? {} : this.recordingBegan()), voiceText: joined, lastPhraseAt: Date.now() });
    };
    const voice = this.state.snapshot?.voice;
    if (simulated !== undefined) this.capture.simulate(simulated, onPhrase);
    else this.capture.start({ enabled: voice?.enabled === true, sampleRate: voice?.sampleRate ?? 16_000 }, onPhrase);
  }

  async finishDictation(send: boolean): Promise<void> {
    if (send && !this.pendingAllows()) return;
    const t = dictionary().panel.send;
    const text = `${this.state.voiceText} ${this.capture.partial}`.replace(/\s+/gu, " ").trim();
    this.capture.cancel();
    const rest = stripNewTaskPrefix(text);
    const prefixed = rest !== null;
    let ref = this.state.voiceAnswerTarget;
    if (prefixed) ref = null;
    this.set({ voicePrefixHeard: prefixed });
    if (send && text && ref) {
      const id = randomUuid();
      const pending = this.begin({
        id,
        kind: "voice",
        key: `${ref.chatId}:${ref.questionId}`,
        text,
        chatId: ref.chatId,
        intent: { kind: "answer", id, chatId: ref.chatId, questionId: ref.questionId, answers: { [ref.prompt]: text } },
      });
      this.set({ voiceText: text });
      this.send(pending);
      return;
    }
    if (send && text) {
      if (prefixed && !rest) {
        this.set({ voiceText: text, voiceError: t.voiceNewTaskEmpty });
        return;
      }
      const target: ComposerTarget = prefixed
        ? { chatId: null, taskId: null, title: dictionary().panel.composer.newTask, mode: "new" }
        : (this.state.voiceTarget ?? this.composerTarget());
      const sentText = prefixed ? (rest as string) : text;
      const pending = this.begin({ id: randomUuid(), kind: "voice", key: target.chatId ?? "new", text: sentText, chatId: target.chatId, intent: null });
      this.set({ sending: true, voiceText: text });
      try {
        const kept = this.wakeContext;
        this.wakeContext = null;
        const context = kept ? await kept : await this.contextSnapshot("submit");
        if (this.state.pending?.id !== pending.id) return;
        const intent = { ...this.intentFor(target, sentText, "voice", pending.id), ...(context ? { context } : {}) } as PanelIntent;
        this.send({ ...this.state.pending, intent });
      } catch {
        if (this.state.pending?.id !== pending.id) return;
        this.dropPending();
        this.set({ voiceError: t.voiceFailed });
      }
      return;
    }
    const p = this.state.pending;
    if (p && !p.stale) {
      this.set({ mode: "capsule" });
      return;
    }
    if (p) this.dropPending();
    this.wakeContext = null;
    this.set({ sending: false, voiceError: null, voiceText: "", mode: ref ? "dialog" : "capsule" });
  }

  onWakeWord(): void {
    if (this.state.hiddenByUser || this.state.mode === "voice") return;
    this.set({ wakeAt: Date.now() });
    this.wakeContext = this.contextSnapshot("wake_word").catch(() => null);
    void fireAndForget("panel_show");
    this.startListening(this.answerRef());
  }

  async demoKey(): Promise<void> {
    if (this.state.hiddenByUser || this.state.mode === "voice" || this.capture.recording) return;
    let items: string[] = [];
    try {
      const result = await demoScriptRead<{ items?: unknown }>();
      items = Array.isArray(result?.items) ? result.items.filter((i): i is string => typeof i === "string") : [];
    } catch (error) {
      console.error("demo_script_read", error);
      return;
    }
    if (items.length === 0) return;
    const item = items[this.state.demoCounter % items.length];
    this.set({ demoCounter: this.state.demoCounter + 1 });
    void fireAndForget("panel_show");
    this.startListening(this.answerRef(), item);
  }

  // ---- menu -------------------------------------------------------------------

  async toggleMenu(): Promise<void> {
    this.dismissTip();
    if (this.state.menuOpen) {
      this.set({ menuOpen: false });
      return;
    }
    this.set({ menuOpen: true });
    try {
      await panelMenuOpen({ micMuted: this.state.wakeListening === false, showInCapture: this.state.showInCapture });
    } catch {
      this.set({ menuOpen: false });
    }
  }

  closeMenu(): void {
    if (this.state.menuOpen) this.set({ menuOpen: false });
  }

  onMenuAction(payload: unknown): void {
    const kind = isObject(payload) ? payload.kind : null;
    this.set({ menuOpen: false });
    switch (kind) {
      case "mute":
        void this.toggleWake();
        break;
      case "capture": {
        const visible = !this.state.showInCapture;
        this.set({ showInCapture: visible });
        void fireAndForget("panel_set_capture_visibility", { visible });
        break;
      }
      case "open-main":
        this.openMain();
        break;
      case "settings":
        this.set({ mode: "capsule" });
        this.emit({ kind: "open-main" });
        void fireAndForget("panel_show_main");
        break;
      case "hide":
        this.set({ hiddenByUser: true, mode: "capsule" });
        this.emit({ kind: "hidden" });
        void fireAndForget("panel_hide");
        break;
      case "exit":
        if (LIVE.has(this.view().status)) this.set({ exitConfirm: true, mode: "dialog" });
        else void fireAndForget("panel_exit");
        break;
      default:
        break;
    }
  }

  confirmExit(): void {
    this.stop();
    this.set({ exitConfirm: false });
    void fireAndForget("panel_exit");
  }

  stayAfterExit(): void {
    this.set({ exitConfirm: false });
  }

  private async toggleWake(): Promise<void> {
    try {
      this.set({ wakeListening: await toggleWakeWord() });
    } catch {
      // the menu item simply keeps its old state
    }
  }
}
