// What a chat keeps on disk: tool-result data is never stored, long texts are
// cut at fixed lengths, and a list over its size limit is reduced stage by
// stage (the save ladder) so that a save always fits.

import { deriveFileChanges, type TaskToolCall } from "../agent/files";
import type { ChatRecord, ChatTask, MessageRecord } from "./types";

const ARG_TEXT_LIMIT = 2000;
const ARG_DEPTH = 6;
const ERROR_LIMIT = 1200;
const CODE_LIMIT = 64;
const LOG_DETAIL_LIMIT = 1200;
const EVENTS_KEPT = 500;
const HARD_EVENTS_KEPT = 50;
const LAST_RESORT_TEXT = 20_000;

export const LOCAL_LIMIT = 2_000_000;
export const LOCAL_RETRY_LIMIT = 500_000;

/** The first n characters of a long text and a note of its full length. */
export function cutText(text: string, limit: number): string {
  return text.length > limit ? `${headOf(text, limit)}…[при сохранении сокращено, было ${text.length} зн.]` : text;
}

/** The first n UTF-16 units, without splitting a surrogate pair. */
function headOf(text: string, n: number): string {
  const code = text.charCodeAt(n - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

function cutArgs(value: unknown, depth: number): unknown {
  if (typeof value === "string") return cutText(value, ARG_TEXT_LIMIT);
  if (value === null || typeof value !== "object" || depth >= ARG_DEPTH) return value;
  if (Array.isArray(value)) return value.map((item) => cutArgs(item, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) out[key] = cutArgs(item, depth + 1);
  return out;
}

type ToolCall = ChatTask["toolCalls"][number];
type Log = ChatTask["logs"][number];

function arr<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function storedFileChanges(task: ChatTask): ChatTask["fileChanges"] {
  if (Array.isArray(task.fileChanges)) return task.fileChanges;
  return deriveFileChanges(arr<TaskToolCall>(task.toolCalls));
}

/** Whether cutArgs would change anything: most arguments are short and are kept as they are. */
function hasLongText(value: unknown, depth: number): boolean {
  if (typeof value === "string") return value.length > ARG_TEXT_LIMIT;
  if (value === null || typeof value !== "object" || depth >= ARG_DEPTH) return false;
  if (Array.isArray(value)) {
    for (const item of value) if (hasLongText(item, depth + 1)) return true;
    return false;
  }
  const record = value as Record<string, unknown>;
  for (const key in record) if (hasLongText(record[key], depth + 1)) return true;
  return false;
}

// The refusal's code is kept with its error: a screen words the refusal from it when the task has ended.
const STORED_RESULT_KEYS: ReadonlySet<string> = new Set(["ok", "error", "errorCode", "artifacts"]);

/** A result that already holds only what is stored, with a short error, is kept as it is. */
function storedAlready(result: Record<string, unknown>): boolean {
  for (const key in result) if (!STORED_RESULT_KEYS.has(key)) return false;
  return (
    typeof result.ok === "boolean" &&
    (typeof result.error !== "string" || result.error.length <= ERROR_LIMIT) &&
    (typeof result.errorCode !== "string" || result.errorCode.length <= CODE_LIMIT)
  );
}

function slimCall(entry: ToolCall): ToolCall {
  const call = entry?.call ?? ({} as ToolCall["call"]);
  const result = entry?.result ?? ({} as ToolCall["result"]);
  let slim: ToolCall["result"];
  if (storedAlready(result as unknown as Record<string, unknown>)) {
    slim = result;
  } else {
    slim = { ok: result.ok === true };
    if (typeof result.error === "string") slim.error = cutText(result.error, ERROR_LIMIT);
    if (typeof result.errorCode === "string") slim.errorCode = cutText(result.errorCode, CODE_LIMIT);
    if (result.artifacts !== undefined) slim.artifacts = result.artifacts;
  }
  const args = hasLongText(call.args, 0) ? cutArgs(call.args, 0) : call.args;
  return { call: { id: call.id, name: call.name, args }, durationMs: entry?.durationMs, result: slim };
}

function slimLog(log: Log): Log {
  if (typeof log?.detail === "string" && log.detail.length > LOG_DETAIL_LIMIT) return { ...log, detail: `${headOf(log.detail, LOG_DETAIL_LIMIT)}…` };
  return log;
}

const slimmedTasks = new WeakMap<object, ChatTask>();

/** The stored form of a task; the same task object gives the same result. */
export function slimTask(task: ChatTask): ChatTask {
  const cached = slimmedTasks.get(task);
  if (cached) return cached;
  const events = arr<ChatTask["events"][number]>(task.events);
  const slim: ChatTask = {
    ...task,
    fileChanges: storedFileChanges(task),
    toolCalls: arr<ToolCall>(task.toolCalls).map(slimCall),
    logs: arr<Log>(task.logs).map(slimLog),
    events: events.length > EVENTS_KEPT ? events.slice(-EVENTS_KEPT) : events,
  };
  slimmedTasks.set(task, slim);
  return slim;
}

function hardSlimTask(task: ChatTask): ChatTask {
  const events = arr<ChatTask["events"][number]>(task.events);
  return {
    ...task,
    toolCalls: arr<ToolCall>(task.toolCalls).map((entry) => {
      const result: ToolCall["result"] = { ok: entry?.result?.ok === true };
      if (typeof entry?.result?.errorCode === "string") result.errorCode = cutText(entry.result.errorCode, CODE_LIMIT);
      if (entry?.result?.artifacts !== undefined) result.artifacts = entry.result.artifacts;
      return { call: { id: entry?.call?.id, name: entry?.call?.name, args: {} }, durationMs: entry?.durationMs, result };
    }),
    logs: arr<Log>(task.logs).map((log) => {
      if (log?.detail === undefined) return log;
      const copy = { ...log };
      delete copy.detail;
      delete copy.detailKey;
      return copy;
    }),
    events: events.length > HARD_EVENTS_KEPT ? events.slice(-HARD_EVENTS_KEPT) : events,
  };
}

function strippedTask(task: ChatTask): ChatTask {
  return { ...task, fileChanges: storedFileChanges(task), toolCalls: [], logs: [], events: [] };
}

const slimmedChats = new WeakMap<object, ChatRecord>();

/** A chat with every task in its stored form; unchanged chats reuse their earlier result. */
export function slimChat(chat: ChatRecord): ChatRecord {
  const cached = slimmedChats.get(chat);
  if (cached) return cached;
  let changed = false;
  const messages = chat.messages.map((m) => {
    if (!m.task) return m;
    changed = true;
    return { ...m, task: slimTask(m.task) };
  });
  const slim = changed ? { ...chat, messages } : chat;
  slimmedChats.set(chat, slim);
  return slim;
}

function mapTasks(chat: ChatRecord, fn: (task: ChatTask, index: number) => ChatTask): ChatRecord {
  return { ...chat, messages: chat.messages.map((m, i) => (m.task ? { ...m, task: fn(m.task, i) } : m)) };
}

// ---------------------------------------------------------------------------
// Sizes, measured without serialising a chat more than once where it can be
// helped: a chat is its members without messages plus each message's text.

const messageSizes = new WeakMap<object, number>();

function messageSize(message: MessageRecord): number {
  let size = messageSizes.get(message);
  if (size === undefined) {
    size = JSON.stringify(message).length;
    messageSizes.set(message, size);
  }
  return size;
}

export function chatSize(chat: ChatRecord): number {
  const shell = JSON.stringify({ ...chat, messages: [] }).length;
  let size = shell;
  for (const m of chat.messages) size += messageSize(m);
  return size + Math.max(0, chat.messages.length - 1);
}

function listSize(sizes: readonly number[]): number {
  let total = 1;
  for (const s of sizes) total += s + 1;
  return total;
}

export interface LadderResult {
  chats: ChatRecord[];
  size: number;
  stage: number;
  slimmed: number;
  dropped: number;
  trimmed: number;
}

/** Reduces a list of (already slimmed) chats to a character limit. */
export function saveLadder(input: readonly ChatRecord[], limit: number): LadderResult {
  const chats = [...input];
  const sizes = chats.map(chatSize);
  const result = { stage: 0, slimmed: 0, dropped: 0, trimmed: 0 };
  const over = () => listSize(sizes) > limit;
  const done = (): LadderResult => ({ chats, size: listSize(sizes), ...result });
  if (!over()) return done();

  // 1: harder slimming of every chat but the first, from the end.
  result.stage = 1;
  for (let i = chats.length - 1; i >= 1 && over(); i--) {
    const hard = mapTasks(chats[i], hardSlimTask);
    const size = chatSize(hard);
    if (size < sizes[i]) {
      chats[i] = hard;
      sizes[i] = size;
      result.slimmed++;
    }
  }
  if (!over()) return done();

  // 2: whole chats but the first go, visible ones before section chats, from the end.
  result.stage = 2;
  for (const sectionPass of [false, true]) {
    for (let i = chats.length - 1; i >= 1 && over(); i--) {
      if (Boolean(chats[i].section) !== sectionPass) continue;
      chats.splice(i, 1);
      sizes.splice(i, 1);
      result.dropped++;
    }
  }
  if (chats.length === 0 || !over()) return done();

  // 3: the first chat slimmed harder.
  result.stage = 3;
  {
    const hard = mapTasks(chats[0], hardSlimTask);
    const size = chatSize(hard);
    if (size < sizes[0]) {
      chats[0] = hard;
      sizes[0] = size;
    }
  }
  if (!over()) return done();

  // 4: only the last task keeps its (hard-slimmed) steps.
  result.stage = 4;
  const first = chats[0];
  let lastTask = -1;
  first.messages.forEach((m, i) => {
    if (m.task) lastTask = i;
  });
  chats[0] = mapTasks(first, (task, i) => (i === lastTask ? task : strippedTask(task)));
  sizes[0] = chatSize(chats[0]);
  if (!over()) return done();

  // 5: the oldest messages go, never the last user message and what follows.
  result.stage = 5;
  let messages = chats[0].messages;
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  const keepFrom = lastUser >= 0 ? lastUser : messages.length - 1;
  let cut = 0;
  let size = sizes[0];
  const others = listSize(sizes) - sizes[0];
  while (cut < keepFrom && others + size > limit) {
    size -= messageSize(messages[cut]) + (messages.length - cut > 1 ? 1 : 0);
    cut++;
  }
  if (cut > 0) {
    messages = messages.slice(cut);
    result.trimmed = cut;
    chats[0] = { ...chats[0], messages };
    sizes[0] = chatSize(chats[0]);
  }
  if (!over()) return done();
  chats[0] = {
    ...chats[0],
    messages: messages.map((m) => {
      const next: MessageRecord = { ...m, content: cutText(m.content, LAST_RESORT_TEXT) };
      if (m.task) {
        const task = strippedTask(m.task);
        if (typeof task.request === "string") task.request = cutText(task.request, LAST_RESORT_TEXT);
        if (typeof task.summary === "string") task.summary = cutText(task.summary, LAST_RESORT_TEXT);
        next.task = task;
      }
      return next;
    }),
  };
  sizes[0] = chatSize(chats[0]);
  return done();
}

/** The serialised form of a reduced list (what page storage receives). */
export function serialiseList(chats: readonly ChatRecord[]): string {
  return `[${chats.map((c) => JSON.stringify(c)).join(",")}]`;
}
