// Every task the main window starts goes through submit, whatever asked for
// it: the checks in a fixed order, the exchange in the chat, the context the
// task gets, and the start request handed to the queue. Steering from the
// composer and the panel and phone callers are built on it.

import { composeWithAttachments } from "../attachments/block";
import { buildConversation, continueRequest, legacyHistoryOf } from "../agent/queue";
import { filesCreatedByTasks } from "../agent/files";
import type { AgentTask } from "../agent/runtime/task";
import { resolveFeatures } from "../catalog/features";
import { reportTaskStarted, trackEvent } from "../errors/telemetry";
import { dictionary } from "../i18n/language";
import { isDesktopShell } from "../ipc/core";
import { contextSnapshot } from "../platform/native/context";
import { randomUuid } from "../platform/uuid";
import { permissionMode } from "../platform/prefs";
import type { MainQueue, SteerResult } from "../chats/queue";
import type { ChatList } from "../chats/store";
import { shortTitle } from "../chats/titles";
import type { ChatRecord, ChatTask, SectionId } from "../chats/types";
import { finaliseTask } from "./finalise";
import { submitInputs } from "./inputs";

export type SubmitResult = SteerResult;

export interface SubmitRequest {
  text?: string | null;
  desktopContext?: unknown;
  /** The target chat (record or id); the active chat when absent. */
  chat?: ChatRecord | string | null;
  source?: string;
  remote?: { channel: string; via?: { channel?: string }; [field: string]: unknown } | null;
}

const MEMORY_SYNC_EVERY_MS = 60_000;
const MEMORY_SYNC_WAIT_MS = 2_000;

function folderKey(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

interface Snapshot {
  foreground?: { stillOpen?: boolean } | null;
  omittedByUser?: boolean;
}

async function desktopSnapshot(): Promise<Snapshot | null> {
  if (!isDesktopShell()) return null;
  try {
    const snapshot = await contextSnapshot<Snapshot | null>("submit");
    if (!snapshot || typeof snapshot !== "object") return null;
    if (submitInputs().desktop.omitForeground()) return { ...snapshot, foreground: null, omittedByUser: true };
    return snapshot;
  } catch {
    return null;
  }
}

function contextKind(snapshot: Snapshot | null | undefined): string {
  if (!snapshot) return "unavailable";
  if (snapshot.omittedByUser) return "omitted";
  if (snapshot.foreground && snapshot.foreground.stillOpen === false) return "closed";
  return snapshot.foreground ? "captured" : "none";
}

async function syncMemory(): Promise<ReturnType<ReturnType<typeof submitInputs>["memory"]["store"]>> {
  const store = submitInputs().memory.store();
  if (!store || !store.enabled) return null;
  if (Date.now() - store.lastSyncAt() >= MEMORY_SYNC_EVERY_MS) {
    await Promise.race([store.sync().catch(() => undefined), new Promise((resolve) => setTimeout(resolve, MEMORY_SYNC_WAIT_MS))]);
  }
  return store;
}

function memoryChanges(task: AgentTask): Record<string, number> | null {
  const calls = (task.toolCalls ?? []).filter((e) => e?.call?.name === "memory");
  if (calls.length === 0) return null;
  const count = { added: 0, replaced: 0, removed: 0, rejected: 0 };
  for (const e of calls) {
    const command = (e.call.args as { command?: unknown } | null)?.command;
    if (e.result?.ok !== true) count.rejected++;
    else if (command === "add") count.added++;
    else if (command === "replace") count.replaced++;
    else if (command === "remove") count.removed++;
  }
  return count;
}

export class Submitter {
  constructor(
    readonly list: ChatList,
    readonly queue: MainQueue,
  ) {}

  private resolveChat(chat: SubmitRequest["chat"]): ChatRecord | null {
    if (chat === undefined || chat === null) return this.list.activeChat;
    return this.list.getChat(typeof chat === "string" ? chat : chat.id);
  }

  /** Starts a task; answers as soon as the queue has it, never waiting for the task. */
  async submit(request: SubmitRequest = {}): Promise<SubmitResult> {
    const t = dictionary().chat.app;
    const inputs = submitInputs();
    const source = request.source ?? "main";
    const composer = !request.text && !request.chat;

    // 1. Target, text and working folder.
    const chat = this.resolveChat(request.chat);
    const attachments = composer && chat ? inputs.composer.attachments(chat.id) : [];
    const text = composer && chat ? composeWithAttachments(inputs.composer.draft(chat.id), attachments).trim() : (request.text ?? "").trim();
    const attachedFolder = [...attachments].reverse().find((a) => a.kind === "directory")?.path ?? null;
    // 2.
    if (!text || !chat) return { status: "rejected", message: t.routing.writeAndChoose };
    const chatId = chat.id;
    // 3.
    if (this.queue.hasTask(chatId)) return { status: "rejected", message: t.routing.alreadyRunning };
    // 4.
    const firstRun = source !== "remote" && !chat.section ? inputs.firstRun.answer({ chatId, text }) : null;
    // 5.
    if (!inputs.session.signedIn()) {
      const messageId = this.list.beginExchange(chatId, text, firstRun?.greeting ?? null);
      if (messageId) this.list.setMessageContent(chatId, messageId, t.devNoProvider);
      if (composer) inputs.composer.clear(chatId);
      return { status: "accepted", chatId };
    }
    const config = inputs.config.current();
    const mode = {
      kind: "saas" as const,
      maxOutputTokens: config.limits?.maxOutputTokens ?? null,
      model: chat.model ?? null,
      autoRouting: config.model?.router?.enabled === true,
    };
    // 6.
    const gate = inputs.config.gate();
    if (!gate.allowed) return { status: "rejected", message: gate.reason ?? t.offlineComposer };
    // 7.
    const desktopContext = request.desktopContext !== undefined ? (request.desktopContext as Snapshot | null) : await desktopSnapshot();
    // 8. The world may have moved while the snapshot was taken.
    const current = this.list.getChat(chatId);
    if (!current) return { status: "rejected", message: t.routing.deleted };
    if (this.queue.hasTask(chatId)) return { status: "rejected", message: t.routing.startedTextSaved };

    // 9.
    const messages = current.messages;
    const conversation = buildConversation(messages);
    if (desktopContext) inputs.desktop.markUsed(desktopContext);
    const assistantMessageId = this.list.beginExchange(chatId, text, firstRun?.greeting ?? null);
    if (!assistantMessageId) return { status: "rejected", message: t.routing.deleted };
    let workspacePath = current.workspacePath ?? null;
    if (attachedFolder && (!workspacePath || folderKey(attachedFolder) !== folderKey(workspacePath))) {
      workspacePath = attachedFolder;
      this.list.patchChat(chatId, { workspacePath: attachedFolder });
    }
    if (composer) inputs.composer.clear(chatId);

    // 10.
    const taskId = randomUuid();
    const createdAt = new Date().toISOString();
    const memoryStore = await syncMemory();
    const features = resolveFeatures(config.features, "linux") as Record<string, boolean>;
    const starter = inputs.workspace.starterWorkspace();
    const section = (current.section ?? null) as SectionId | null;
    const homePath = await inputs.workspace.homePath().catch(() => null);
    const phoneChannel = request.remote?.via?.channel === "bot" ? "bot" : "app";

    // 11.
    void this.queue
      .start({
        chatId,
        taskId,
        title: shortTitle(text),
        createdAt,
        source,
        ...(request.remote ? { remote: request.remote as AgentTask["remote"] } : {}),
        assistantMessageId,
        request: text,
        mode,
        workspacePath,
        workspaceAutoCreated: !!workspacePath && !!starter && folderKey(workspacePath) === folderKey(starter),
        triageEnabled: config.model?.triage?.enabled === true,
        plannerEnabled: config.model?.planner?.enabled === true,
        checkerEnabled: config.model?.checker?.enabled === true,
        checkerScope: config.model?.checker?.scope === "all" ? "all" : "complex",
        complexTier: config.model?.router?.complexTier === "max" ? "max" : "plus",
        conversation,
        legacyHistory: (isKnown) => legacyHistoryOf(messages, isKnown),
        chatCreatedFiles: filesCreatedByTasks(messages),
        homePath,
        desktopContext: desktopContext ?? undefined,
        userContext: inputs.firstRun.userContext(features.memory === true ? inputs.memory.store() : null),
        ...(memoryStore
          ? {
              memory: {
                enabled: memoryStore.enabled,
                run: (args: Record<string, unknown>, context: Record<string, unknown>) =>
                  memoryStore.run(args, { ...context, channel: source === "remote" ? phoneChannel : "pc", chatId, allowDevice: true }),
                block: memoryStore.block,
                rules: memoryStore.rules ?? null,
              },
            }
          : {}),
        features,
        appVersion: inputs.version.record(),
        integrations: config.integrations,
        section,
        ...inputs.records.sync(section),
        onTitleChanged: (title) => this.list.applyModelTitle(chatId, title),
        onTaskStarted: () => {
          trackEvent("task_started", { context: contextKind(desktopContext), access: permissionMode() }, taskId);
          void reportTaskStarted(taskId);
        },
        onGatewayUsage: (usage) => inputs.session.applyGatewayBalance(usage),
        onBalance: (usage) => inputs.session.applyUsage(usage),
        onTriage: (info) => trackEvent("task_triaged", info as Record<string, unknown>, taskId),
        onTierEscalated: (info) => trackEvent("tier_escalated", info as Record<string, unknown>, taskId),
        onPlanned: (info) => trackEvent("task_planned", info as Record<string, unknown>, taskId),
        onChecked: (info) => trackEvent("task_checked", info as Record<string, unknown>, taskId),
        onVerified: (info) => trackEvent("task_verified", info as Record<string, unknown>, taskId),
        onSkillActivated: (info) => trackEvent("skill_activated", info as Record<string, unknown>, taskId),
        onTaskSkills: (info) => trackEvent("task_skills", info as Record<string, unknown>, taskId),
        onBrowserPanelActivity: () => inputs.workspace.markBrowserPaneDriven(chatId),
        onTaskFinished: (task) => this.finished(task, !!firstRun?.greeting),
      })
      .catch(() => undefined);
    return { status: "accepted", chatId, taskId };
  }

  private finished(task: AgentTask, firstAnswer: boolean): void {
    const inputs = submitInputs();
    void finaliseTask(task as ChatTask).catch(() => undefined);
    if (firstAnswer) {
      try {
        inputs.firstRun.answerEnded(task);
      } catch {
        // The profile is background for later tasks; this task is done either way.
      }
    }
    try {
      inputs.firstRun.offerGuestAccount(task);
    } catch {
      // The offer is a nicety; the task is done either way.
    }
    const changes = memoryChanges(task);
    if (changes) trackEvent("memory_changed", changes, task.id);
  }

  /** The composer's send while the active chat has a task: a clarification to it, else a new task. */
  async steerFromComposer(steerEnabled: boolean): Promise<SubmitResult> {
    const t = dictionary().chat.app.routing;
    const inputs = submitInputs();
    const chat = this.list.activeChat;
    if (!steerEnabled || !chat || !this.queue.hasTask(chat.id)) return this.submit();
    const text = composeWithAttachments(inputs.composer.draft(chat.id), inputs.composer.attachments(chat.id)).trim();
    if (!text) return { status: "rejected", message: t.writeAndChoose };
    const taskId = this.queue.currentTaskId(chat.id);
    if (!taskId) return this.submit();
    return this.queue.steer({
      chatId: chat.id,
      taskId,
      text,
      source: "main",
      rejectedMessage: t.anotherRunCheck,
      onAccepted: () => inputs.composer.clear(chat.id),
      continueChat: () => this.submit(),
    });
  }

  /** A new task from the floating panel: its chat, or a new chat in the starter workspace. */
  submitFromPanel(request: { chatId?: string | null; text: string; voice?: boolean; desktopContext?: unknown }): Promise<SubmitResult> {
    const t = dictionary().chat.app.routing;
    const source = request.voice ? "panel_voice" : "panel_text";
    let chat: ChatRecord | null;
    if (request.chatId) {
      chat = this.list.getChat(request.chatId);
      if (!chat) return Promise.resolve({ status: "rejected", message: t.goneChooseAgain });
    } else {
      chat = this.list.newChat({ workspacePath: submitInputs().workspace.starterWorkspace(), model: this.list.activeChat?.model ?? null, activate: false });
    }
    return this.submit({ text: request.text, desktopContext: request.desktopContext, chat, source });
  }

  /** A clarification from the floating panel to a chat's task. */
  clarifyFromPanel(request: { chatId: string; taskId: string; text: string; voice?: boolean; desktopContext?: unknown }): Promise<SubmitResult> {
    const t = dictionary().chat.app.routing;
    const source = request.voice ? "panel_voice" : "panel_text";
    if (!this.list.getChat(request.chatId)) return Promise.resolve({ status: "rejected", message: t.goneTextSaved });
    return this.queue.steer({
      chatId: request.chatId,
      taskId: request.taskId,
      text: request.text,
      source,
      desktopContext: request.desktopContext,
      verifyChatId: request.chatId,
      rejectedMessage: t.anotherRunCheck,
      continueChat: () => {
        if (!this.list.getChat(request.chatId)) return { status: "rejected", message: t.goneTextSaved };
        return this.submit({ text: request.text, desktopContext: request.desktopContext, chat: request.chatId, source });
      },
    });
  }

  /** A command from the phone: its chat, else the section's chat, else a new chat. */
  submitFromPhone(request: { chatId?: string | null; section?: SectionId | null; text: string; via: { channel?: string; [k: string]: unknown }; desktopContext?: unknown }): Promise<SubmitResult> {
    let chat: ChatRecord | null = null;
    if (request.chatId) {
      chat = this.list.getChat(request.chatId);
      if (!chat) return Promise.resolve({ status: "rejected", message: dictionary().chat.remote.taskGone });
    } else if (request.section) {
      chat = this.list.sectionChat(request.section) ?? this.list.newChat({ section: request.section, activate: false });
    } else {
      chat = this.list.newChat({ activate: false });
    }
    return this.submit({
      text: request.text,
      desktopContext: request.desktopContext,
      chat,
      source: "remote",
      remote: { channel: String(request.via.channel ?? "app"), via: request.via },
    });
  }

  /** "Continue from here" of a task stopped for credits: a new task in the active chat with the continue request. */
  continueAfterCredits(task: ChatTask): Promise<SubmitResult> {
    trackEvent("credits_pause_continue", null, task.id);
    const chat = this.list.activeChat;
    const conversation = chat ? buildConversation(chat.messages) : [];
    return this.submit({ text: continueRequest(task, conversation), chat });
  }

  /** The retry button of a failed task. */
  retry(chatId: string, task: Pick<ChatTask, "request">): Promise<SubmitResult> {
    return this.submit({ text: task.request, chat: chatId, source: "retry" });
  }
}
