// The main window's chat list: built once from the start-up preload and the
// older page-storage copy, changed only through the operations below (each
// replaces the records it changes), and written back debounced through the
// native chat store, or to page storage when the store is unavailable.

import { reportError } from "../errors/telemetry";
import { readItem, removeItem, writeItemOrError, writeItem } from "../platform/storage";
import { sessionDelete, sessionPrune } from "../platform/native/sessions";
import { randomUuid } from "../platform/uuid";
import type { ChatPreload } from "./preload";
import { createChat, mergeChats, normaliseChats } from "./normalise";
import { DISK_CHAT_LIMIT, LOCAL_LIMIT, LOCAL_RETRY_LIMIT, saveLadder, serialiseList, slimChat } from "./slim";
import { cleanTitle, shortTitle } from "./titles";
import { DiskWriter, type WriteResult, type WriterBackend } from "./writer";
import {
  ACTIVE_CHAT_KEY,
  CHATS_OWNER_KEY,
  CHATS_STORAGE_KEY,
  type ChatRecord,
  type ChatTask,
  type MessageRecord,
  type SectionId,
} from "./types";

export const DISK_SAVE_DELAY_MS = 1000;
export const LOCAL_SAVE_DELAY_MS = 400;
export const VISIBLE_CHATS_SAVED = 100;

export interface ChatListSnapshot {
  chats: readonly ChatRecord[];
  activeChatId: string;
}

export interface ChatListOptions {
  preload: ChatPreload;
  /** The native store's calls; the shell's commands unless a test gives others. */
  backend?: WriterBackend;
  now?: () => Date;
}

export interface NewChatOptions {
  workspacePath?: string | null;
  model?: string | null;
  activate?: boolean;
  section?: SectionId | null;
}

const isVisible = (chat: ChatRecord) => !chat.section;

/** The chat's JSON text, reduced when it alone is over the disk limit. */
export function serialiseForDisk(chat: ChatRecord): string {
  const slim = slimChat(chat);
  const text = JSON.stringify(slim);
  if (text.length <= DISK_CHAT_LIMIT) return text;
  const reduced = saveLadder([slim], DISK_CHAT_LIMIT);
  return JSON.stringify(reduced.chats[0] ?? slim);
}

export class ChatList {
  private snapshot: ChatListSnapshot;
  private listeners = new Set<() => void>();
  private diskStore: boolean;
  private repaired = new Map<string, ChatTask>();
  private writer: DiskWriter;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private diskErrorReported = false;
  private localErrorReported = false;
  private readonly now: () => Date;
  /** The last save's promise, for tests and the exit flush. */
  lastSave: Promise<void> = Promise.resolve();

  constructor(options: ChatListOptions) {
    this.now = options.now ?? (() => new Date());
    this.diskStore = options.preload.diskStore;
    this.writer = new DiskWriter(serialiseForDisk, options.backend);
    const all = this.build(options.preload);
    if (this.diskStore) void sessionPrune(all.map((c) => c.id));
    // Until the account is known, the window shows only the chats of the account it showed last.
    this.owner = readItem(CHATS_OWNER_KEY) || null;
    const chats = this.splitByOwner(all);
    this.snapshot = { chats, activeChatId: this.pickActive(chats, readItem(ACTIVE_CHAT_KEY)) };
  }

  // ---- accounts ---------------------------------------------------------------
  // Chats belong to the account that made them: another account signing in on this computer sees
  // none of them. Chats from before accounts were told apart go to the first account that signs in.

  private owner: string | null = null;
  /** The chats of other accounts: never shown, always saved. */
  private others: ChatRecord[] = [];

  private splitByOwner(all: readonly ChatRecord[]): ChatRecord[] {
    if (this.owner === null) {
      this.others = [];
      return [...all];
    }
    const owner = this.owner;
    let mine = all.filter((c) => !c.owner || c.owner === owner);
    this.others = all.filter((c) => c.owner && c.owner !== owner);
    if (!mine.some(isVisible)) mine = [createChat({}, this.now()), ...mine];
    return mine;
  }

  /** The signed-in account: the window shows its chats and keeps every other account's out of view. */
  setOwner(userId: string): void {
    if (!userId) return;
    const all = [...this.snapshot.chats, ...this.others];
    const switched = userId !== this.owner;
    const unowned = all.some((c) => !c.owner);
    if (!switched && !unowned) return;
    // Another account's active chat means nothing here; the first account known keeps what is open.
    const keepActive = !switched || this.owner === null;
    this.owner = userId;
    writeItem(CHATS_OWNER_KEY, userId);
    const chats = this.splitByOwner(all).map((c) => (c.owner ? c : { ...c, owner: userId }));
    const activeChatId = this.pickActive(chats, keepActive ? this.snapshot.activeChatId : null);
    this.publish({ chats, activeChatId }, "now");
  }

  private owned(chat: ChatRecord): ChatRecord {
    return this.owner ? { ...chat, owner: this.owner } : chat;
  }

  // ---- building -------------------------------------------------------------

  private build(preload: ChatPreload): ChatRecord[] {
    const now = this.now();
    let local: ChatRecord[] = [];
    const localText = readItem(CHATS_STORAGE_KEY);
    if (localText !== null) {
      try {
        const parsed = JSON.parse(localText) as unknown;
        if (Array.isArray(parsed) && parsed.length > 0) local = normaliseChats(parsed, this.repaired, now);
      } catch {
        removeItem(CHATS_STORAGE_KEY);
      }
    }
    let disk: ChatRecord[] = [];
    let diskUsed = false;
    if (this.diskStore && preload.chats.length > 0) {
      try {
        disk = normaliseChats(preload.chats, this.repaired, now);
        diskUsed = true;
      } catch (err) {
        console.error("Chat history on disk could not be parsed; using localStorage", err);
        this.diskStore = false;
        disk = [];
      }
    }
    const merged = mergeChats(disk, local);
    if (diskUsed && merged.localOnDisk && localText !== null) removeItem(CHATS_STORAGE_KEY);
    let chats = merged.chats;
    if (!chats.some(isVisible)) chats = [createChat({}, now), ...chats];
    return chats;
  }

  private pickActive(chats: readonly ChatRecord[], wanted: string | null): string {
    const visible = chats.filter(isVisible);
    const found = visible.find((c) => c.id === wanted) ?? visible[0];
    const id = found?.id ?? "";
    if (id !== wanted) writeItem(ACTIVE_CHAT_KEY, id);
    return id;
  }

  // ---- reading --------------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ChatListSnapshot => this.snapshot;

  get chats(): readonly ChatRecord[] {
    return this.snapshot.chats;
  }

  get activeChatId(): string {
    return this.snapshot.activeChatId;
  }

  get activeChat(): ChatRecord | null {
    return this.snapshot.chats.find((c) => c.id === this.snapshot.activeChatId && isVisible(c)) ?? null;
  }

  getChat(chatId: string): ChatRecord | null {
    return this.snapshot.chats.find((c) => c.id === chatId) ?? null;
  }

  /** The chat of a record section: the most recently updated one. */
  sectionChat(section: SectionId): ChatRecord | null {
    let best: ChatRecord | null = null;
    for (const chat of this.snapshot.chats) if (chat.section === section && (!best || chat.updatedAt > best.updatedAt)) best = chat;
    return best;
  }

  get diskStoreOn(): boolean {
    return this.diskStore;
  }

  // ---- changing -------------------------------------------------------------

  private publish(next: ChatListSnapshot, save: "debounced" | "now" | "none" = "debounced"): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
    if (save === "debounced") this.scheduleSave();
    else if (save === "now") void this.saveNow();
  }

  private replaceChat(chatId: string, fn: (chat: ChatRecord) => ChatRecord | null): ChatRecord | null {
    const chats = this.snapshot.chats;
    const index = chats.findIndex((c) => c.id === chatId);
    if (index < 0) return null;
    const next = fn(chats[index]);
    if (!next || next === chats[index]) return next;
    const list = [...chats];
    list[index] = next;
    this.publish({ ...this.snapshot, chats: list });
    return next;
  }

  private stamp(): string {
    return this.now().toISOString();
  }

  setActiveChatId(chatId: string): void {
    const chat = this.getChat(chatId);
    if (!chat || !isVisible(chat) || chatId === this.snapshot.activeChatId) return;
    writeItem(ACTIVE_CHAT_KEY, chatId);
    this.publish({ ...this.snapshot, activeChatId: chatId }, "none");
  }

  patchChat(chatId: string, fields: Partial<Omit<ChatRecord, "id">>): void {
    this.replaceChat(chatId, (chat) => ({ ...chat, ...fields, id: chat.id, updatedAt: this.stamp() }));
  }

  applyModelTitle(chatId: string, title: string): void {
    const clean = cleanTitle(title);
    if (!clean) return;
    this.replaceChat(chatId, (chat) =>
      chat.titleSource === "user" || chat.titleSource === "model" ? chat : { ...chat, title: clean, titleSource: "model", updatedAt: this.stamp() },
    );
  }

  renameChat(chatId: string, title: string): void {
    const clean = cleanTitle(title);
    if (!clean) return;
    this.replaceChat(chatId, (chat) => ({ ...chat, title: clean, titleSource: "user", updatedAt: this.stamp() }));
  }

  /** Replaces the task with this id wherever it is; the chat's time stays. */
  patchTask(taskId: string, fn: (task: ChatTask) => ChatTask): void {
    for (const chat of this.snapshot.chats) {
      const index = chat.messages.findIndex((m) => m.task?.id === taskId);
      if (index < 0) continue;
      this.replaceChat(chat.id, (c) => {
        const message = c.messages[index];
        const task = fn(message.task as ChatTask);
        if (task === message.task) return c;
        const messages = [...c.messages];
        messages[index] = { ...message, task };
        return { ...c, messages };
      });
      return;
    }
  }

  /** Appends the user's request and an empty assistant message; returns the assistant message's id. */
  beginExchange(chatId: string, request: string, greeting?: MessageRecord | null): string | null {
    const at = this.stamp();
    const assistantId = randomUuid();
    const changed = this.replaceChat(chatId, (chat) => {
      const added: MessageRecord[] = [];
      if (greeting) added.push(greeting);
      added.push({ id: randomUuid(), role: "user", content: request, createdAt: at });
      added.push({ id: assistantId, role: "assistant", content: "", createdAt: at });
      const next: ChatRecord = { ...chat, messages: [...chat.messages, ...added], updatedAt: at };
      if (chat.messages.length === 0 && chat.titleSource !== "user") {
        next.title = shortTitle(request);
        next.titleSource = "local";
      }
      return next;
    });
    return changed ? assistantId : null;
  }

  private patchMessage(chatId: string, messageId: string, fn: (m: MessageRecord) => MessageRecord): void {
    this.replaceChat(chatId, (chat) => {
      const index = chat.messages.findIndex((m) => m.id === messageId);
      if (index < 0) return chat;
      const messages = [...chat.messages];
      messages[index] = fn(messages[index]);
      return { ...chat, messages, updatedAt: this.stamp() };
    });
  }

  setMessageContent(chatId: string, messageId: string, content: string): void {
    this.patchMessage(chatId, messageId, (m) => ({ ...m, content }));
  }

  setMessageTask(chatId: string, messageId: string, task: ChatTask): void {
    this.patchMessage(chatId, messageId, (m) => ({ ...m, task }));
  }

  newChat(options: NewChatOptions = {}): ChatRecord {
    const chat = this.owned(createChat({ workspacePath: options.workspacePath, model: options.model, section: options.section }, this.now()));
    const activate = options.activate !== false && !chat.section;
    if (activate) writeItem(ACTIVE_CHAT_KEY, chat.id);
    this.publish({ chats: [chat, ...this.snapshot.chats], activeChatId: activate ? chat.id : this.snapshot.activeChatId });
    return chat;
  }

  deleteChat(chatId: string): void {
    const deleted = this.getChat(chatId);
    if (!deleted) return;
    let chats = this.snapshot.chats.filter((c) => c.id !== chatId);
    if (!chats.some(isVisible)) {
      chats = [this.owned(createChat({ permissionMode: deleted.permissionMode, model: deleted.model }, this.now())), ...chats];
    }
    let activeChatId = this.snapshot.activeChatId;
    if (activeChatId === chatId) {
      activeChatId = chats.find(isVisible)?.id ?? "";
      writeItem(ACTIVE_CHAT_KEY, activeChatId);
    }
    this.publish({ chats, activeChatId }, "now");
    void sessionDelete(chatId);
  }

  /** The tasks repaired at load that used credits, once: the map is emptied. */
  takeRepairedTasks(): ChatTask[] {
    const tasks = [...this.repaired.values()].filter((t) => typeof t.creditsUsed === "number" && t.creditsUsed > 0);
    this.repaired.clear();
    return tasks;
  }

  // ---- saving ---------------------------------------------------------------

  private scheduleSave(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.saveNow();
    }, this.diskStore ? DISK_SAVE_DELAY_MS : LOCAL_SAVE_DELAY_MS);
  }

  /** Whether a debounced save is still waiting. */
  get savePending(): boolean {
    return this.timer !== null;
  }

  /** The chats a save writes: the first 100 visible ones in list order, then every section chat. */
  savedSet(): ChatRecord[] {
    const chats = this.snapshot.chats;
    return [...chats.filter(isVisible).slice(0, VISIBLE_CHATS_SAVED), ...this.others, ...chats.filter((c) => !isVisible(c))];
  }

  /** Saves at once (also what unload and the exit flush call). */
  saveNow(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const set = this.savedSet();
    const total = this.snapshot.chats.length + this.others.length;
    const run = this.diskStore ? this.saveToDisk(set, total) : Promise.resolve(this.saveToLocal(set, total));
    this.lastSave = run;
    return run;
  }

  private async saveToDisk(set: ChatRecord[], total: number): Promise<void> {
    let result: WriteResult;
    try {
      result = await this.writer.write(set);
    } catch (error) {
      result = { saved: false, written: 0, error: error instanceof Error ? error.message : String(error) };
    }
    if (result.saved) {
      removeItem(CHATS_STORAGE_KEY);
      return;
    }
    if (!this.diskErrorReported) {
      this.diskErrorReported = true;
      void reportError({ component: "chat:storage", errorType: "history_disk_not_saved", message: `${result.error ?? "unknown"}; chats=${total}` });
    }
    this.saveToLocal(set, total);
  }

  private saveToLocal(set: ChatRecord[], total: number): void {
    const slim = set.map(slimChat);
    let ladder = saveLadder(slim, LOCAL_LIMIT);
    if (writeItemOrError(CHATS_STORAGE_KEY, serialiseList(ladder.chats)) === null) return;
    ladder = saveLadder(slim, LOCAL_RETRY_LIMIT);
    const error = writeItemOrError(CHATS_STORAGE_KEY, serialiseList(ladder.chats));
    if (error === null) return;
    console.error("Chat history could not be persisted");
    if (this.localErrorReported) return;
    this.localErrorReported = true;
    void reportError({
      component: "chat:storage",
      errorType: "history_not_saved",
      message: `${error}; chats=${total}; size=${ladder.size}; stage=${ladder.stage}; slimmed=${ladder.slimmed}; dropped=${ladder.dropped}; trimmed=${ladder.trimmed}`,
    });
  }
}
