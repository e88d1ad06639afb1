// Reading stored chats: every record from disk or page storage passes through
// here, so that unknown values, missing fields and tasks that a previous run
// left unfinished never reach the screens.

import { dictionary } from "../i18n/language";
import { SHOWN_FORM, shownText } from "../platform/paths";
import { randomUuid } from "../platform/uuid";
import { inEarlierForm, shownContent, shownTask } from "./nameForm";
import { isPlaceholderTitle, newTaskTitle } from "./titles";
import {
  LIVE_STATUSES,
  PERMISSION_MODES,
  SECTION_IDS,
  TITLE_SOURCES,
  type ChatRecord,
  type ChatTask,
  type MessageRecord,
  type PermissionMode,
  type SectionId,
  type TitleSource,
} from "./types";

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/**
 * A task that was still live when the application closed: a credits pause
 * becomes "stopped" (it can be continued), anything else "failed".
 * Final tasks come back as they were (the same object).
 */
export function repairInterruptedTask(task: ChatTask, now: Date = new Date()): ChatTask {
  if (!LIVE_STATUSES.has(String(task.status))) return task;
  const t = dictionary().chat.interrupted;
  const at = now.toISOString();
  const started = Date.parse(String(task.startedAt ?? ""));
  const durationMs = Number.isFinite(started) ? Math.max(0, now.getTime() - started) : 0;
  const events = list<ChatTask["events"][number]>(task.events);
  if (task.status === "waiting_credits") {
    return {
      ...task,
      status: "stopped",
      stopReason: "credits",
      summary: t.creditsSummary,
      interruptedAt: at,
      finishedAt: at,
      durationMs,
      events: [...events, { id: randomUuid(), at, kind: "task_stopped", label: t.creditsEvent }],
    };
  }
  const repaired: ChatTask = {
    ...task,
    status: "failed",
    summary: t.summary,
    interruptedAt: at,
    finishedAt: at,
    durationMs,
    logs: [...list<ChatTask["logs"][number]>(task.logs), { id: randomUuid(), at, kind: "error", title: t.logTitle }],
    events: [...events, { id: randomUuid(), at, kind: "task_failed", label: t.event }],
  };
  delete repaired.resourceWait;
  return repaired;
}

// `earlier`: the message is of a chat an earlier build wrote, whose names are put in the shown form.
function normaliseMessage(value: unknown, repaired: Map<string, ChatTask>, now: Date, earlier: boolean): MessageRecord | null {
  if (!isObject(value)) return null;
  const role = value.role === "user" || value.role === "assistant" ? value.role : null;
  if (!role) return null;
  const content = textOr(value.content, "");
  const message: MessageRecord = {
    id: typeof value.id === "string" && value.id ? value.id : randomUuid(),
    role,
    content: earlier && role === "user" ? shownContent(content) : content,
    createdAt: textOr(value.createdAt, ""),
  };
  if (isObject(value.task) && typeof value.task.id === "string") {
    const task = earlier ? shownTask(value.task as ChatTask) : (value.task as ChatTask);
    const fixed = repairInterruptedTask(task, now);
    if (fixed !== task) repaired.set(fixed.id, fixed);
    message.task = fixed;
  }
  return message;
}

/** One stored chat in the shape the screens expect, or null when it is no chat at all. */
export function normaliseChat(value: unknown, repaired: Map<string, ChatTask> = new Map(), now: Date = new Date()): ChatRecord | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  const titleSource: TitleSource = typeof value.titleSource === "string" && TITLE_SOURCES.has(value.titleSource) ? (value.titleSource as TitleSource) : "local";
  const earlier = inEarlierForm(value);
  const messages = list<unknown>(value.messages)
    .map((m) => normaliseMessage(m, repaired, now, earlier))
    .filter((m): m is MessageRecord => m !== null);
  let title = textOr(value.title, "");
  if (titleSource !== "user" && isPlaceholderTitle(title) && messages.length === 0) title = newTaskTitle();
  const chat: ChatRecord = {
    id: value.id,
    title,
    titleSource,
    createdAt: textOr(value.createdAt, ""),
    updatedAt: textOr(value.updatedAt, ""),
    nameForm: SHOWN_FORM,
    messages,
  };
  if (typeof value.workspacePath === "string" && value.workspacePath) chat.workspacePath = earlier ? shownText(value.workspacePath) : value.workspacePath;
  if (typeof value.permissionMode === "string" && PERMISSION_MODES.has(value.permissionMode)) chat.permissionMode = value.permissionMode as PermissionMode;
  if (typeof value.model === "string" && value.model.trim() !== "") chat.model = value.model;
  if (typeof value.section === "string" && SECTION_IDS.has(value.section)) chat.section = value.section as SectionId;
  if (typeof value.owner === "string" && value.owner !== "") chat.owner = value.owner;
  return chat;
}

/** Stored chats in order; what is not a chat is skipped. */
export function normaliseChats(values: readonly unknown[], repaired: Map<string, ChatTask>, now: Date = new Date()): ChatRecord[] {
  const chats: ChatRecord[] = [];
  for (const value of values) {
    const chat = normaliseChat(value, repaired, now);
    if (chat) chats.push(chat);
  }
  return chats;
}

/** A fresh chat with the current language's new-task title. */
export function createChat(options: { workspacePath?: string | null; model?: string | null; section?: SectionId | null; permissionMode?: PermissionMode | null } = {}, now: Date = new Date()): ChatRecord {
  const at = now.toISOString();
  const chat: ChatRecord = { id: randomUuid(), title: newTaskTitle(), titleSource: "local", createdAt: at, updatedAt: at, nameForm: SHOWN_FORM, messages: [] };
  if (options.workspacePath) chat.workspacePath = options.workspacePath;
  if (options.model) chat.model = options.model;
  if (options.section) chat.section = options.section;
  if (options.permissionMode) chat.permissionMode = options.permissionMode;
  return chat;
}

/** Disk chats first; a local copy wins only when it is newer or missing on disk. */
export function mergeChats(disk: readonly ChatRecord[], local: readonly ChatRecord[]): { chats: ChatRecord[]; localOnDisk: boolean } {
  const byId = new Map<string, ChatRecord>();
  for (const chat of disk) if (!byId.has(chat.id)) byId.set(chat.id, chat);
  let localOnDisk = true;
  for (const chat of local) {
    const existing = byId.get(chat.id);
    if (existing && existing.updatedAt >= chat.updatedAt) continue;
    byId.set(chat.id, chat);
    localOnDisk = false;
  }
  const chats = [...byId.values()].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  return { chats, localOnDisk };
}
