// One object per running task: it keeps the task record, replaces it on
// every change, counts work time apart from waits and answers a stop.

import { randomUuid } from "../../platform/uuid";
import { monotonicNow } from "../../platform/clock";
import { dictionary } from "../../i18n/language";
import { DEFAULT_FEATURES, type FeatureSet, type ToolDefinition } from "../../catalog";
import type { PermissionRequest, PermissionAnswer } from "../permissions";
import type { ModelClient, ModelMode } from "../model/client";
import type { SessionAccess } from "../session/types";
import { amendTask } from "./status";
import {
  HEARTBEAT_MS,
  TERMINAL_STATUSES,
  WAITING_STATUSES,
  progressNote,
  stopError,
  withNote,
  type AgentTask,
  type Amendment,
  type EventKind,
  type LogEntry,
  type LogKind,
  type TaskStatus,
} from "./task";

export interface QuestionRequest {
  call: { id: string; name: string; args: unknown };
  questions: unknown[];
  step: { index: number; total: number };
}

export interface RuntimeCallbacks {
  onUpdate: (task: AgentTask) => void;
  onPermission?: (request: PermissionRequest) => Promise<PermissionAnswer>;
  onQuestion?: (request: QuestionRequest, signal: AbortSignal) => Promise<Record<string, unknown> | null>;
  userPresent?: () => boolean;
  isExternalEndpointTrusted?: (endpoint: string) => boolean;
  isComputerUseGranted?: () => boolean;
  currentPermissionMode?: () => string | null | undefined;
  onTaskStarted?: (taskId: string) => void;
  onTitleChanged?: (title: string) => void;
  onGatewayUsage?: (usage: unknown) => void;
  /** The backend's /usage answer (its `balance` and `free_tier`) as a wait for credits read it. */
  onBalance?: (usage: Record<string, unknown>) => void;
  onTaskFinished?: (task: AgentTask) => void;
  onTierEscalated?: (change: { from: string; to: string; reason: string }) => void;
  onTaskSkills?: (summary: unknown) => void;
  onBrowserPanelActivity?: (active: boolean) => void;
  readSitePage?: (args: unknown) => Promise<unknown>;
  acquireToolResources?: (request: unknown) => Promise<() => void>;
  /** A mailbox connection card; resolves with the outcome. */
  onConnect?: (request: { call: { id: string; name: string; args: unknown }; provider: string | null; providers: string[] }, signal: AbortSignal) => Promise<{ connected: boolean; account?: unknown; reason?: string; code?: string } | null>;
  onSkillActivated?: (activation: { skill: string; source: string; step: number; pack: string | number | null }) => void;
  onUnavailableTools?: (groups: string[]) => void;
  /** The page's shared copy of the finance records. */
  financeSync?: () => RecordStore | null | undefined;
  /** The page's shared copy of the notes or the calendar. */
  vaultSync?: (kind: "notes" | "calendar") => RecordStore | null | undefined;
  /** Hands a file to the phone app; resolves with what the relay stored. */
  uploadToPhone?: (path: string) => Promise<{ fileId: string; name: string; size: number | null }>;
  onTriage?: (report: Record<string, unknown>) => void;
  onPlanned?: (report: Record<string, unknown>) => void;
  onChecked?: (report: Record<string, unknown>) => void;
  onVerified?: (report: Record<string, unknown>) => void;
}

/**
 * A personal-records store as the runner uses it: loaded and synchronised
 * before a call, then asked to run one of its section's tools.
 */
export interface RecordStore {
  loaded?: boolean | (() => boolean);
  load?: () => Promise<void>;
  sync?: () => Promise<void>;
  runTool: (name: string, args: Record<string, unknown>, context: Record<string, unknown>) => Promise<{ ok: boolean; data?: unknown; error?: string; errorCode?: string }>;
  /** The store's context block for the prompt, or null. */
  contextBlock?: (options?: { section?: string | null; skills?: readonly string[]; previousResults?: readonly { name?: string; content?: unknown }[] }) => string | null;
}

export interface RunOptions {
  taskId?: string;
  initialTitle?: string;
  source?: string;
  remote?: AgentTask["remote"];
  createdAt?: string;
  request: string;
  amendments?: Amendment[];
  mode: ModelMode;
  workspacePath?: string | null;
  workspaceAutoCreated?: boolean;
  triageEnabled?: boolean;
  plannerEnabled?: boolean;
  checkerEnabled?: boolean;
  checkerScope?: "complex" | "all";
  complexTier?: "plus" | "max";
  homePath?: string | null;
  desktopContext?: unknown;
  conversation?: Array<{ role: string; content: string }>;
  permissionMode?: string;
  features?: Record<string, boolean>;
  userContext?: string | null;
  appVersion?: string | { current: string; previous?: string | null; updatedAt?: string | null } | null;
  browserSessionId?: string | null;
  environment?: "desktop" | "cloud_vm" | "cloud_light";
  opScope?: string;
  retried?: boolean;
  /** The service's integration switches: providers and "{provider}.{action}" actions. */
  integrations?: { providers?: Record<string, { enabled?: boolean } | undefined>; actions?: Record<string, boolean | undefined> } | null;
  /** The memory store, when the page offers one. */
  memory?: { enabled?: boolean; run: (args: Record<string, unknown>, context: Record<string, unknown>) => Promise<{ ok: boolean; data?: unknown; error?: string; code?: string; change?: unknown }>; block?: () => Promise<string | null> | string | null; rules?: string | null } | null;
  section?: string | null;
  /** Tool groups to start with besides the ones the request rules pick. */
  groups?: string[];
  /** The chat's session log; absent when the chat keeps none. */
  session?: SessionAccess | null;
}

/** The task loop the runtime runs; handed in by whoever makes the runtime, so the runtime stays below the loop. */
export type TaskLoop = (rt: AgentRuntime, options: RunOptions) => Promise<AgentTask>;

export const ALREADY_RUNNING_TEXT = "Задача уже выполняется";

export class AgentRuntime {
  readonly callbacks: RuntimeCallbacks;
  task: AgentTask | null = null;
  controller: AbortController | null = null;
  inputBoundary = new AbortController();
  inputRevision = 0;
  options: RunOptions | null = null;
  model: ModelClient | null = null;
  activeTools: ToolDefinition[] = [];
  features: FeatureSet = { ...DEFAULT_FEATURES };
  chatHasHistory = false;
  /** Whether the backend said it finishes this task at its own expense; read when the task fails. */
  finishedOnUs = false;
  /** Anything that was not an error, so a stop may record what it cost. */
  private waitedMs = 0;
  private waitingSince: number | null = null;
  // Durations are read on the monotonic clock: the wall clock may step (a time-server correction,
  // a manual change) while a task runs. `startedMono` is the monotonic time of `startedAt`.
  private startedMono = monotonicNow();
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private resumeCreditsHook: (() => void) | null = null;
  /** Set by the loop while it runs; the e2e entry and the queue read it. */
  running = false;
  /** Model turns of this run that returned tool calls (1 for the first); record ids are made from it. */
  toolBatch = 0;
  /** Operation ids made in this run, so a restart can tell its own writes from the failed run's. */
  readonly madeOps = new Set<string>();

  private readonly loop: TaskLoop;

  constructor(callbacks: RuntimeCallbacks, loop: TaskLoop) {
    this.callbacks = callbacks;
    this.loop = loop;
  }

  // ---- record operations ----------------------------------------------------

  get record(): AgentTask {
    if (!this.task) throw new Error("no task");
    return this.task;
  }

  patch(fields: Partial<AgentTask>): void {
    if (!this.task) return;
    if (fields.status && fields.status !== this.task.status) this.accountStatus(fields.status);
    this.task = { ...this.task, ...fields };
  }

  private accountStatus(next: TaskStatus): void {
    const now = monotonicNow();
    if (WAITING_STATUSES.has(next)) {
      if (this.waitingSince === null) this.waitingSince = now;
    } else if (this.waitingSince !== null) {
      this.waitedMs += now - this.waitingSince;
      this.waitingSince = null;
    }
  }

  /** Starts the clocks of a task created at `startedAt` (wall-clock ms); the time since counts as queued. */
  startAccounting(startedAt: number): void {
    const queued = Math.max(0, Date.now() - startedAt);
    this.startedMono = monotonicNow() - queued;
    this.waitedMs = queued;
    this.waitingSince = null;
  }

  /** Time since the task's start, whatever the wall clock did meanwhile. */
  elapsedMs(at = monotonicNow()): number {
    return Math.max(0, Math.round(at - this.startedMono));
  }

  /** Work time at the monotonic moment `at`: the elapsed time less every wait. */
  workMs(at = monotonicNow()): number {
    if (!this.task) return 0;
    const waiting = this.waitingSince !== null ? at - this.waitingSince : 0;
    return Math.max(0, Math.round(at - this.startedMono - this.waitedMs - waiting));
  }

  finishTiming(): void {
    if (!this.task) return;
    const now = monotonicNow();
    this.patch({
      finishedAt: new Date().toISOString(),
      durationMs: this.elapsedMs(now),
      workMs: this.workMs(now),
    });
  }

  log(kind: LogKind, title: string, detail?: string | null, extra: Partial<LogEntry> = {}): void {
    if (!this.task) return;
    const entry: LogEntry = { id: randomUuid(), at: new Date().toISOString(), kind, title, ...extra };
    if (detail !== undefined && detail !== null && detail !== "") entry.detail = detail;
    this.task = { ...this.task, logs: [...this.task.logs, entry] };
  }

  logService(title: string, detail?: string | null): void {
    this.log("system", title, detail, { service: true });
  }

  event(kind: EventKind, label = "", resource?: string): void {
    if (!this.task) return;
    const entry = { id: randomUuid(), kind, at: new Date().toISOString(), label, ...(resource ? { resource } : {}) };
    this.task = { ...this.task, events: [...this.task.events, entry] };
  }

  emit(): void {
    if (!this.task) return;
    try {
      this.callbacks.onUpdate(this.task);
    } catch {
      // The page's display must never end the task.
    }
  }

  isFinished(): boolean {
    return !!this.task && TERMINAL_STATUSES.has(this.task.status);
  }

  throwIfStopped(): void {
    if (this.controller?.signal.aborted || this.task?.status === "stopped") throw stopError();
  }

  get signal(): AbortSignal {
    return this.controller?.signal ?? AbortSignal.abort();
  }

  progressNote(): string {
    return this.task ? progressNote(this.task, this.chatHasHistory) : "";
  }

  startHeartbeat(): void {
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => {
      if (!this.task || this.isFinished()) return;
      this.patch({ heartbeatAt: new Date().toISOString() });
      this.emit();
    }, HEARTBEAT_MS);
  }

  stopHeartbeat(): void {
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  setResumeCreditsHook(hook: (() => void) | null): void {
    this.resumeCreditsHook = hook;
  }

  // ---- public operations ----------------------------------------------------

  async run(options: RunOptions): Promise<AgentTask> {
    if (this.running) throw new Error(ALREADY_RUNNING_TEXT);
    this.running = true;
    try {
      return await this.loop(this, options);
    } finally {
      this.running = false;
    }
  }

  stop(): void {
    this.halt();
  }

  halt(text?: string): void {
    this.controller?.abort(stopError());
    this.inputBoundary.abort(stopError());
    if (!this.task || this.isFinished()) return;
    const t = dictionary().run.stop;
    const credits = this.task.status === "waiting_credits";
    const note = this.progressNote();
    const plan = this.task.plan.map((s) => (s.status === "active" ? { ...s, status: "stopped" as const } : s));
    let summary = this.task.summary;
    if (text) summary = withNote(text, note);
    else if (credits) summary = withNote(t.credits, note);
    else if (!summary) summary = withNote(t.user, note);
    this.patch({ plan, status: "stopped", stopReason: credits ? "credits" : "user", summary });
    this.finishTiming();
    this.log("system", credits ? t.credits : t.log, note);
    this.event("task_stopped", credits ? "Остановлено: закончились кредиты" : "Остановлено пользователем");
    this.emit();
  }

  /** A later message of the user to the running task. */
  amend(amendment: Amendment, taskId?: string): "stale" | "inactive" | "accepted" {
    return amendTask(this, amendment, taskId);
  }

  resumeCredits(): void {
    this.resumeCreditsHook?.();
  }
}
