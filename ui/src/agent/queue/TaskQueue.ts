// The one queue of the main window: at most two tasks run at once, the rest
// wait in arrival order; a chat has at most one task running or waiting.
// It routes the user's later messages, stops tasks, turns the runners'
// permission, question and mailbox requests into cards, and owns the lock
// table shared by all running tasks.

import { trackEvent } from "../../errors/telemetry";
import { sessionAppend, sessionLoad, sessionWrite } from "../../platform/native/sessions";
import { diagnosticText } from "../../platform/backend";
import { dictionary } from "../../i18n/language";
import { AgentRuntime, type QuestionRequest, type RunOptions, type RuntimeCallbacks } from "../runtime/AgentRuntime";
import { isComputerUseRequest, type PermissionAnswer, type PermissionRequest } from "../permissions";
import type { ModelMode } from "../model/client";
import type { AgentTask, Amendment } from "../runtime/task";
import type { LegacyHistoryFn, SessionAccess, SessionMemory } from "../session/types";
import { ToolResourceLocks, type LockRequest } from "./locks";
import { placeholderRecord } from "./records";
import { isStatusQuestion, type AmendVerdict } from "../runtime/status";
import type { ConversationTurn } from "./conversation";
import { runTask } from "../loop";

export const RUN_SLOTS = 2;
export const SESSION_MEMORY_IDLE_MS = 15 * 60_000;

export interface ConnectRequest {
  provider?: string | null;
  [field: string]: unknown;
}
export interface ConnectResult {
  connected: boolean;
  account?: unknown;
  reason?: string;
  code?: string;
}

/** The options the workspace starts a task with. */
export interface QueueStartOptions {
  chatId: string;
  assistantMessageId?: string | null;
  taskId: string;
  title?: string | null;
  source?: string | null;
  remote?: AgentTask["remote"];
  createdAt?: string | null;
  request: string;
  amendments?: Amendment[] | null;
  mode: ModelMode;
  workspacePath?: string | null;
  workspaceAutoCreated?: boolean;
  triageEnabled?: boolean;
  plannerEnabled?: boolean;
  checkerEnabled?: boolean;
  checkerScope?: "complex" | "all";
  complexTier?: "plus" | "max";
  integrations?: RunOptions["integrations"];
  homePath?: string | null;
  desktopContext?: unknown;
  conversation?: ConversationTurn[];
  features?: Record<string, boolean>;
  userContext?: string | null;
  appVersion?: string | { current: string; previous?: string | null; updatedAt?: string | null } | null;
  memory?: RunOptions["memory"];
  section?: RunOptions["section"];
  legacyHistory?: LegacyHistoryFn | null;
  chatCreatedFiles?: unknown[];
  permissionMode?: string;
  onUpdate?: (task: AgentTask) => void;
  onTaskStarted?: RuntimeCallbacks["onTaskStarted"];
  onTitleChanged?: RuntimeCallbacks["onTitleChanged"];
  onGatewayUsage?: RuntimeCallbacks["onGatewayUsage"];
  onBalance?: RuntimeCallbacks["onBalance"];
  onTaskFinished?: RuntimeCallbacks["onTaskFinished"];
  onTriage?: RuntimeCallbacks["onTriage"];
  onTierEscalated?: RuntimeCallbacks["onTierEscalated"];
  onPlanned?: RuntimeCallbacks["onPlanned"];
  onChecked?: RuntimeCallbacks["onChecked"];
  onVerified?: RuntimeCallbacks["onVerified"];
  onSkillActivated?: RuntimeCallbacks["onSkillActivated"];
  onTaskSkills?: RuntimeCallbacks["onTaskSkills"];
  onBrowserPanelActivity?: RuntimeCallbacks["onBrowserPanelActivity"];
  financeSync?: RuntimeCallbacks["financeSync"];
  vaultSync?: RuntimeCallbacks["vaultSync"];
}

/** An open permission card; `resolve` takes the user's or an automatic answer, the first one wins. */
export interface OpenPermission extends PermissionRequest {
  taskId: string;
  resolve: (allowed: boolean, remember?: boolean, automatic?: boolean) => void;
}
export interface OpenQuestion extends QuestionRequest {
  taskId: string;
  /** False when the question was already answered or is no longer open. */
  resolve: (answers: Record<string, unknown> | null) => boolean;
}
export interface OpenConnect {
  taskId: string;
  request: ConnectRequest;
  resolve: (result: ConnectResult) => boolean;
}

/** The page settings the queue consults and records into. */
export interface QueueSettings {
  currentPermissionMode: () => string | null | undefined;
  isComputerUseGranted: () => boolean;
  recordComputerUseGrant: () => void;
  isExternalEndpointTrusted: (endpoint: string) => boolean;
  addTrustedEndpoint: (endpoint: string) => void;
}

export interface TaskQueueOptions {
  settings?: Partial<QueueSettings>;
  userPresent?: () => boolean;
  locks?: ToolResourceLocks;
  /** Makes the runtime of a task (tests hand in their own). */
  createRuntime?: (callbacks: RuntimeCallbacks) => AgentRuntime;
  now?: () => number;
}

interface RunningEntry {
  runtime: AgentRuntime;
  taskId: string;
  amendmentIds: Set<string>;
  permission: OpenPermission | null;
  supersedePermission: (() => void) | null;
  question: OpenQuestion | null;
  connect: OpenConnect | null;
}

interface QueuedEntry {
  options: QueueStartOptions;
  resolve: (task: AgentTask) => void;
}

function defaultUserPresent(): boolean {
  if (typeof document === "undefined") return true;
  return document.visibilityState === "visible" && (typeof document.hasFocus !== "function" || document.hasFocus());
}

const NEUTRAL_SETTINGS: QueueSettings = {
  currentPermissionMode: () => null,
  isComputerUseGranted: () => false,
  recordComputerUseGrant: () => undefined,
  isExternalEndpointTrusted: () => false,
  addTrustedEndpoint: () => undefined,
};

function track(event: string, properties: Record<string, unknown>, taskId: string): void {
  try {
    trackEvent(event, properties, taskId);
  } catch {
    // Telemetry never changes what a task does.
  }
}

export class TaskQueue {
  readonly locks: ToolResourceLocks;
  /** Chat id → open card; the screens read these. */
  readonly permissions = new Map<string, OpenPermission>();
  readonly questions = new Map<string, OpenQuestion>();
  readonly connects = new Map<string, OpenConnect>();
  /** Chat id → the assistant message that carries the task. */
  readonly runningTasks = new Map<string, string>();
  readonly queuedTasks = new Map<string, string>();

  private readonly running = new Map<string, RunningEntry>();
  private readonly line: QueuedEntry[] = [];
  private readonly snapshots = new Map<string, AgentTask>();
  private readonly memories = new Map<string, SessionMemory>();
  private readonly listeners = new Set<() => void>();
  private readonly settings: QueueSettings;
  private readonly userPresent: () => boolean;
  private readonly createRuntime: (callbacks: RuntimeCallbacks) => AgentRuntime;
  private readonly now: () => number;

  constructor(options: TaskQueueOptions = {}) {
    this.locks = options.locks ?? new ToolResourceLocks();
    this.settings = { ...NEUTRAL_SETTINGS, ...(options.settings ?? {}) };
    this.userPresent = options.userPresent ?? defaultUserPresent;
    this.createRuntime = options.createRuntime ?? ((callbacks) => new AgentRuntime(callbacks, runTask));
    this.now = options.now ?? Date.now;
  }

  /** Called after every change of the published maps. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A screen's listener must not break the queue.
      }
    }
  }

  hasRuntime(chatId: string): boolean {
    return this.running.has(chatId);
  }

  hasTask(chatId: string): boolean {
    return this.running.has(chatId) || this.line.some((q) => q.options.chatId === chatId);
  }

  getTaskSnapshot(chatId: string): AgentTask | null {
    return this.snapshots.get(chatId) ?? null;
  }

  resumeCredits(): void {
    for (const entry of this.running.values()) entry.runtime.resumeCredits();
  }

  /** The chat's session memory: reused within 15 idle minutes, else fresh with only the last browser address. */
  sessionMemory(chatId: string): SessionMemory {
    const now = this.now();
    const old = this.memories.get(chatId);
    if (old && now - old.touchedAt <= SESSION_MEMORY_IDLE_MS) {
      old.touchedAt = now;
      return old;
    }
    const fresh: SessionMemory = { remembered: new Set(), lastBrowserUrl: old?.lastBrowserUrl ?? null, knownWindows: [], touchedAt: now };
    this.memories.set(chatId, fresh);
    return fresh;
  }

  start(options: QueueStartOptions): Promise<AgentTask> {
    const t = dictionary().run.queue;
    if (this.hasTask(options.chatId)) {
      return Promise.resolve(placeholderRecord(options, "failed", t.alreadyRunning));
    }
    if (this.running.size >= RUN_SLOTS) {
      return new Promise<AgentTask>((resolve) => {
        this.line.push({ options, resolve });
        this.queuedTasks.set(options.chatId, options.assistantMessageId ?? options.taskId);
        this.publish(options, placeholderRecord(options, "queued"));
        track("task_queued", { position: this.line.length }, options.taskId);
        this.changed();
      });
    }
    return this.runEntry(options);
  }

  private publish(options: QueueStartOptions, record: AgentTask): void {
    this.snapshots.set(options.chatId, record);
    try {
      options.onUpdate?.(record);
    } catch {
      // The page's display must not stop the queue.
    }
  }

  private current(chatId: string, runtime: AgentRuntime): RunningEntry | null {
    const entry = this.running.get(chatId);
    return entry && entry.runtime === runtime ? entry : null;
  }

  private async runEntry(options: QueueStartOptions): Promise<AgentTask> {
    const chatId = options.chatId;
    let runtime!: AgentRuntime;
    const isCurrent = () => this.current(chatId, runtime) !== null;
    const pass = <K extends keyof RuntimeCallbacks>(key: K) => (options as unknown as RuntimeCallbacks)[key];
    const callbacks: RuntimeCallbacks = {
      onUpdate: (task) => {
        if (!isCurrent()) return;
        this.publish(options, task);
      },
      onPermission: (request) => this.askPermission(chatId, runtime, request),
      onQuestion: (request, signal) => this.askQuestion(chatId, runtime, request, signal),
      onConnect: (request) => this.askConnect(chatId, runtime, request as ConnectRequest),
      userPresent: () => this.userPresent(),
      isExternalEndpointTrusted: (endpoint) => this.settings.isExternalEndpointTrusted(endpoint),
      isComputerUseGranted: () => this.settings.isComputerUseGranted(),
      currentPermissionMode: () => this.settings.currentPermissionMode(),
      acquireToolResources: (request) => this.locks.acquire(request as LockRequest),
      onTaskStarted: pass("onTaskStarted"),
      onTitleChanged: pass("onTitleChanged"),
      onGatewayUsage: pass("onGatewayUsage"),
      onBalance: pass("onBalance"),
      onTaskFinished: pass("onTaskFinished"),
      onTriage: pass("onTriage"),
      onTierEscalated: pass("onTierEscalated"),
      onPlanned: pass("onPlanned"),
      onChecked: pass("onChecked"),
      onVerified: pass("onVerified"),
      onSkillActivated: pass("onSkillActivated"),
      onTaskSkills: pass("onTaskSkills"),
      onBrowserPanelActivity: pass("onBrowserPanelActivity"),
      financeSync: options.financeSync,
      vaultSync: options.vaultSync,
    };
    runtime = this.createRuntime(callbacks);
    const entry: RunningEntry = {
      runtime,
      taskId: options.taskId,
      amendmentIds: new Set((options.amendments ?? []).map((a) => a.id)),
      permission: null,
      supersedePermission: null,
      question: null,
      connect: null,
    };
    this.running.set(chatId, entry);
    this.queuedTasks.delete(chatId);
    this.runningTasks.set(chatId, options.assistantMessageId ?? options.taskId);
    this.changed();

    let result: AgentTask | null | undefined = null;
    let diagnostic = "";
    try {
      result = await runtime.run(this.runInput(options));
      if (!result) diagnostic = "AgentRuntime.run завершился без результата";
    } catch (error) {
      result = null;
      diagnostic = `AgentRuntime.run бросил исключение: ${diagnosticText(error)}`;
    } finally {
      const memory = this.memories.get(chatId);
      if (memory) memory.touchedAt = this.now();
      if (this.current(chatId, runtime)) {
        this.running.delete(chatId);
        this.runningTasks.delete(chatId);
        this.locks.releaseTask(options.taskId);
        this.permissions.delete(chatId);
        this.questions.delete(chatId);
        this.connects.delete(chatId);
        this.changed();
      }
      this.startNext();
    }
    if (result) {
      this.snapshots.set(chatId, result);
      return result;
    }
    const failed = placeholderRecord(options, "failed", dictionary().run.queue.interrupted, diagnostic);
    this.publish(options, failed);
    return failed;
  }

  private runInput(options: QueueStartOptions): RunOptions {
    const features = options.features ?? {};
    const session: SessionAccess | null =
      options.legacyHistory && features.chatSession !== false
        ? {
            chatId: options.chatId,
            store: {
              load: () => sessionLoad(options.chatId),
              append: (lines) => sessionAppend(options.chatId, lines),
              write: (content) => sessionWrite(options.chatId, content),
            },
            memory: this.sessionMemory(options.chatId),
            legacyHistory: options.legacyHistory,
            createdFiles: options.chatCreatedFiles ?? [],
          }
        : null;
    return {
      taskId: options.taskId,
      initialTitle: options.title ?? undefined,
      source: options.source ?? undefined,
      remote: options.remote,
      createdAt: options.createdAt ?? undefined,
      request: options.request,
      amendments: options.amendments ?? [],
      mode: options.mode,
      workspacePath: options.workspacePath ?? null,
      workspaceAutoCreated: options.workspaceAutoCreated ?? false,
      triageEnabled: options.triageEnabled,
      plannerEnabled: options.plannerEnabled,
      checkerEnabled: options.checkerEnabled,
      checkerScope: options.checkerScope,
      complexTier: options.complexTier,
      integrations: options.integrations,
      homePath: options.homePath ?? null,
      desktopContext: options.desktopContext,
      conversation: options.conversation ?? [],
      features: options.features,
      userContext: options.userContext ?? null,
      appVersion: options.appVersion ?? null,
      memory: options.memory,
      section: options.section,
      browserSessionId: options.chatId,
      ...(options.permissionMode ? { permissionMode: options.permissionMode } : {}),
      session,
    };
  }

  private startNext(): void {
    while (this.running.size < RUN_SLOTS && this.line.length > 0) {
      const next = this.line.shift() as QueuedEntry;
      void this.runEntry(next.options).then(next.resolve);
    }
  }

  stop(chatId: string): void {
    const index = this.line.findIndex((q) => q.options.chatId === chatId);
    if (index >= 0) {
      const [queued] = this.line.splice(index, 1);
      this.queuedTasks.delete(chatId);
      const record = placeholderRecord(queued.options, "stopped");
      this.publish(queued.options, record);
      try {
        queued.options.onTaskFinished?.(record);
      } catch {
        // The page's hook must not keep the task in the queue.
      }
      this.changed();
      queued.resolve(record);
      return;
    }
    const entry = this.running.get(chatId);
    if (!entry) return;
    entry.permission?.resolve(false, false, false);
    entry.question?.resolve(null);
    entry.runtime.stop();
  }

  amend(chatId: string, amendment: Amendment, taskId?: string | null): AmendVerdict {
    const entry = this.running.get(chatId);
    if (entry) {
      if (taskId && taskId !== entry.taskId) return "stale";
      if (entry.amendmentIds.has(amendment.id)) return "accepted";
      const verdict = entry.runtime.amend(amendment, taskId ?? undefined);
      if (verdict !== "accepted") return verdict;
      entry.amendmentIds.add(amendment.id);
      const recorded = entry.runtime.task?.amendments.find((a) => a.id === amendment.id);
      const status = recorded ? recorded.kind === "status" : isStatusQuestion(amendment.text);
      track("task_amended", { source: amendment.source ?? null, kind: status ? "status" : "amendment" }, entry.taskId);
      if (!status) {
        if (entry.permission && entry.permission.call.name !== "send_to_model") entry.supersedePermission?.();
        entry.question?.resolve(null);
      }
      return verdict;
    }
    const queued = this.line.find((q) => q.options.chatId === chatId);
    if (!queued) return "inactive";
    if (taskId && taskId !== queued.options.taskId) return "stale";
    const text = typeof amendment.text === "string" ? amendment.text.trim() : "";
    if (!text) return "inactive";
    const list = queued.options.amendments ?? [];
    if (list.some((a) => a.id === amendment.id)) return "accepted";
    const now = new Date(this.now()).toISOString();
    const status = isStatusQuestion(text);
    const stored: Amendment = status
      ? { ...amendment, text, kind: "status", reply: dictionary().run.statusReply.queued, repliedAt: now, appliedAt: now }
      : { ...amendment, text };
    if (!status) delete stored.kind;
    queued.options.amendments = [...list, stored];
    track("task_amended", { source: amendment.source ?? null, kind: status ? "status" : "amendment", queued: true }, queued.options.taskId);
    this.publish(queued.options, placeholderRecord(queued.options, "queued"));
    this.changed();
    return "accepted";
  }

  // ---- prompts -------------------------------------------------------------

  private askPermission(chatId: string, runtime: AgentRuntime, request: PermissionRequest): Promise<PermissionAnswer> {
    const entry = this.current(chatId, runtime);
    if (!entry) return Promise.resolve({ allowed: false, remember: false });
    const taskId = entry.taskId;
    track("permission_requested", { tool: request.call.name, risk: request.risk }, taskId);
    return new Promise<PermissionAnswer>((done) => {
      let answered = false;
      const finish = (allowed: boolean, remember: boolean, automatic: boolean) => {
        if (answered) return;
        answered = true;
        if (entry.permission === open) {
          entry.permission = null;
          entry.supersedePermission = null;
        }
        if (this.permissions.get(chatId) === open) this.permissions.delete(chatId);
        if (!automatic && !allowed) track("permission_denied", { tool: request.call.name }, taskId);
        if (!automatic && allowed && remember) {
          const args = (request.call.args ?? {}) as Record<string, unknown>;
          if (request.call.name === "send_to_model" && typeof args.endpoint === "string" && args.endpoint) {
            this.settings.addTrustedEndpoint(args.endpoint);
          } else if (isComputerUseRequest(request.call)) {
            this.settings.recordComputerUseGrant();
            track("computer_use_granted", { tool: request.call.name }, taskId);
          }
        }
        this.changed();
        done({ allowed, remember: automatic ? false : remember });
      };
      const open: OpenPermission = { ...request, taskId, resolve: (allowed, remember = false, automatic = false) => finish(!!allowed, !!remember, !!automatic) };
      entry.permission = open;
      entry.supersedePermission = () => finish(false, false, true);
      this.permissions.set(chatId, open);
      this.changed();
    });
  }

  private askQuestion(chatId: string, runtime: AgentRuntime, request: QuestionRequest, signal: AbortSignal): Promise<Record<string, unknown> | null> {
    const entry = this.current(chatId, runtime);
    if (!entry || signal.aborted) return Promise.resolve(null);
    track("question_asked", { questions: Array.isArray(request.questions) ? request.questions.length : 0 }, entry.taskId);
    return new Promise((done) => {
      let answered = false;
      const finish = (answers: Record<string, unknown> | null): boolean => {
        if (answered) return false;
        answered = true;
        signal.removeEventListener("abort", onAbort);
        if (entry.question === open) entry.question = null;
        if (this.questions.get(chatId) === open) this.questions.delete(chatId);
        this.changed();
        done(answers);
        return true;
      };
      const onAbort = () => finish(null);
      const open: OpenQuestion = { ...request, taskId: entry.taskId, resolve: (answers) => (this.current(chatId, runtime) ? finish(answers) : false) };
      signal.addEventListener("abort", onAbort, { once: true });
      entry.question = open;
      this.questions.set(chatId, open);
      this.changed();
    });
  }

  private askConnect(chatId: string, runtime: AgentRuntime, request: ConnectRequest): Promise<ConnectResult> {
    const entry = this.current(chatId, runtime);
    if (!entry) return Promise.resolve({ connected: false, reason: "Задача уже не выполняется", code: "task_ended" });
    const provider = typeof request?.provider === "string" && request.provider ? request.provider : "unknown";
    track("connection_started", { provider }, entry.taskId);
    return new Promise((done) => {
      let answered = false;
      const open: OpenConnect = {
        taskId: entry.taskId,
        request,
        resolve: (result) => {
          if (answered) return false;
          answered = true;
          if (entry.connect === open) entry.connect = null;
          if (this.connects.get(chatId) === open) this.connects.delete(chatId);
          if (result?.connected) track("connection_connected", { provider }, entry.taskId);
          else track("connection_failed", { provider, stage: "card", error_type: result?.code || "unknown" }, entry.taskId);
          this.changed();
          done(result ?? { connected: false });
          return true;
        },
      };
      entry.connect = open;
      this.connects.set(chatId, open);
      this.changed();
    });
  }
}
