// The main window's chat list: built once from the start-up preload and the
// older page-storage copy, changed only through the operations below (each
// replaces the records it changes), and written back debounced through the
// native chat store, or to page storage when the store is unavailable. Every
// chat the user keeps stays in the store: the start reads the newest ones, and
// the older ones are read when the list asks for them.

import { reportError } from "../errors/telemetry";
import { readItem, removeItem, writeItemOrError, writeItem } from "../platform/storage";
import { chatStoreRead } from "../platform/native/chatStore";
import { sessionDelete, sessionPrune } from "../platform/native/sessions";
import { randomUuid } from "../platform/uuid";
import { parseChats, type ChatPreload } from "./preload";
import { createChat, mergeChats, normaliseChats } from "./normalise";
import { splitEarlier } from "./earlier";
import { LOCAL_LIMIT, LOCAL_RETRY_LIMIT, saveLadder, serialiseList, slimChat } from "./slim";
import { serialiseForDisk, storedOver, STORE_READ_LIMIT_BYTES } from "./stored";
import { cleanTitle, shortTitle } from "./titles";
import { DiskWriter, type WriteResult, type WriterBackend } from "./writer";
import {
  ACTIVE_CHAT_KEY,
  CHATS_OWNER_KEY,
  CHATS_STORAGE_KEY,
  FINAL_STATUSES,
  type ChatRecord,
  type ChatTask,
  type MessageRecord,
  type SectionId,
} from "./types";

export const DISK_SAVE_DELAY_MS = 1000;
export const LOCAL_SAVE_DELAY_MS = 400;
/** However often the chats keep changing, no change waits longer than this to be saved. */
export const SAVE_LONGEST_WAIT_MS = 2000;
/**
 * A task's end waits this long for its closing notes (its log saved, its title), so that a long
 * chat is written once for them rather than once for the end and again for each note.
 */
export const TASK_END_SAVE_WAIT_MS = 400;
/** Older chats read from the store at a time when the list asks for them. */
export const EARLIER_CHATS_STEP = 100;
/** A save the store refused is tried again this often, with no change to wait for: space may come back. */
export const SAVE_RETRY_MS = 5000;

/**
 * The store's refusal of the last save (its own sentence, a full disk's say), until a save succeeds.
 * `failures` counts the run's refused saves of changes, not the retries in between, so a banner put
 * away comes back at the next change that could not be written.
 */
export interface SaveProblem {
  text: string;
  failures: number;
}

export interface ChatListSnapshot {
  chats: readonly ChatRecord[];
  activeChatId: string;
}

export interface ChatListOptions {
  preload: ChatPreload;
  /** The native store's calls; the shell's commands unless a test gives others. */
  backend?: WriterBackend;
  now?: () => Date;
  /** The largest chat file the store reads back, in bytes; the store's own limit unless a test gives another. */
  diskChatBytes?: number;
}

export interface NewChatOptions {
  workspacePath?: string | null;
  model?: string | null;
  activate?: boolean;
  section?: SectionId | null;
}

const isVisible = (chat: ChatRecord) => !chat.section;
const newestFirst = (a: ChatRecord, b: ChatRecord) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0);
const isFinalTask = (task: ChatTask | undefined) => !!task && FINAL_STATUSES.has(String(task.status));
const amendmentCount = (task: ChatTask | undefined) => (Array.isArray(task?.amendments) ? task.amendments.length : 0);

/**
 * A task's end and a message of the user are what a crash must not take: the change that brings a
 * message is saved at once, the one that ends a task after a short wait for its closing notes,
 * neither after the debounce.
 */
function saveOf(before: ChatTask | undefined, after: ChatTask | undefined): Urgency {
  if (!after) return "debounced";
  if (amendmentCount(after) > amendmentCount(before)) return "soon";
  return isFinalTask(after) && !isFinalTask(before) ? "ended" : "debounced";
}

/** "soon": saved in the next turn of the page's loop; "ended": within the task's end wait. */
type Urgency = "debounced" | "soon" | "ended";

// The chat's text as the store receives it, for its callers outside the list (the benchmark).
export { serialiseForDisk };

export class ChatList {
  private snapshot: ChatListSnapshot;
  private listeners = new Set<() => void>();
  private diskStore: boolean;
  private repaired = new Map<string, ChatTask>();
  private writer: DiskWriter;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** When the oldest change not yet saved was made (ms), or null when everything is saved. */
  private unsavedSince: number | null = null;
  /** When the waiting save must run at the latest (ms), for a change that cannot wait for the debounce. */
  private urgentDue: number | null = null;
  /** Ids of the stored chats not read yet, in the store's order (oldest last). */
  private stored: string[] = [];
  private loadingEarlier: Promise<number> | null = null;
  private diskErrorReported = false;
  private localErrorReported = false;
  private problem: SaveProblem | null = null;
  /** Refused saves of changes this run, counted on across saves that went through. */
  private refusals = 0;
  private problemListeners = new Set<() => void>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly now: () => Date;
  private readonly diskChatBytes: number;
  /** The last save's promise, for tests and the exit flush. */
  lastSave: Promise<void> = Promise.resolve();

  constructor(options: ChatListOptions) {
    this.now = options.now ?? (() => new Date());
    this.diskChatBytes = options.diskChatBytes ?? STORE_READ_LIMIT_BYTES;
    this.diskStore = options.preload.diskStore;
    this.writer = new DiskWriter(serialiseForDisk, options.backend);
    const all = this.build(options.preload);
    if (this.diskStore) void sessionPrune([...all.map((c) => c.id), ...this.stored]);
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
    if (diskUsed) {
      // What came from disk as it is there needs no write until it changes: a start never rewrites
      // the whole history. Tasks repaired at load, and local copies that won, are written.
      const fromDisk = new Set(disk);
      for (const chat of merged.chats) if (fromDisk.has(chat) && !this.holdsRepaired(chat)) this.writer.remember(chat);
    }
    if (this.diskStore) {
      const listed = new Set(merged.chats.map((c) => c.id));
      this.stored = (preload.rest ?? []).filter((id) => !listed.has(id));
    }
    let chats = merged.chats;
    if (!chats.some(isVisible)) chats = [createChat({}, now), ...chats];
    return chats;
  }

  private holdsRepaired(chat: ChatRecord): boolean {
    return chat.messages.some((m) => m.task !== undefined && this.repaired.get(m.task.id) === m.task);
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

  private publish(next: ChatListSnapshot, save: Urgency | "now" | "none" = "debounced"): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
    if (save === "now") void this.saveNow();
    else if (save !== "none") this.scheduleSave(save);
  }

  private replaceChat(chatId: string, fn: (chat: ChatRecord) => ChatRecord | null, save: Urgency = "debounced"): ChatRecord | null {
    const chats = this.snapshot.chats;
    const index = chats.findIndex((c) => c.id === chatId);
    if (index < 0) return null;
    const next = fn(chats[index]);
    if (!next || next === chats[index]) return next;
    const list = [...chats];
    list[index] = next;
    this.publish({ ...this.snapshot, chats: list }, save);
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
      const before = chat.messages[index].task as ChatTask;
      const task = fn(before);
      if (task === before) return;
      this.replaceChat(
        chat.id,
        (c) => {
          const messages = [...c.messages];
          messages[index] = { ...c.messages[index], task };
          return { ...c, messages };
        },
        saveOf(before, task),
      );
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
    }, "soon");
    return changed ? assistantId : null;
  }

  private patchMessage(chatId: string, messageId: string, fn: (m: MessageRecord) => MessageRecord): void {
    const chat = this.getChat(chatId);
    const index = chat ? chat.messages.findIndex((m) => m.id === messageId) : -1;
    if (!chat || index < 0) return;
    const before = chat.messages[index];
    const after = fn(before);
    const save = saveOf(before.task, after.task);
    this.replaceChat(
      chatId,
      (c) => {
        const messages = [...c.messages];
        messages[index] = after;
        return { ...c, messages, updatedAt: this.stamp() };
      },
      save,
    );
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

  /**
   * A change waits for the debounce, restarted by each further change, but never longer than the
   * longest wait counted from the oldest unsaved change; an urgent one is saved at once, a task's
   * end within its end wait.
   */
  private scheduleSave(save: Urgency): void {
    const now = Date.now();
    // A change that follows an urgent one before its save (a task's end brings its answer, title
    // and the note of its saved log along) rides with it rather than pushing it back by a debounce.
    if (save !== "debounced") this.urgentDue = Math.min(this.urgentDue ?? Infinity, save === "soon" ? now : now + TASK_END_SAVE_WAIT_MS);
    else if (this.urgentDue !== null && this.timer !== null) return;
    this.unsavedSince ??= now;
    const debounce = this.diskStore ? DISK_SAVE_DELAY_MS : LOCAL_SAVE_DELAY_MS;
    const due = Math.min(this.urgentDue ?? now + debounce, this.unsavedSince + SAVE_LONGEST_WAIT_MS);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.saveNow();
    }, Math.max(0, due - now));
  }

  /** Whether a debounced save is still waiting. */
  get savePending(): boolean {
    return this.timer !== null;
  }

  /**
   * The chats a save writes, in the order the index names them: every chat read so far, the record
   * sections' first (a start must read them), then the rest newest first, so that the chats a
   * start reads are the newest.
   */
  savedSet(): ChatRecord[] {
    const all = [...this.snapshot.chats, ...this.others];
    return [...all.filter((c) => !isVisible(c)), ...all.filter(isVisible).sort(newestFirst)];
  }

  /** The refusal of the last save, or null while saves go through. */
  getSaveProblem(): SaveProblem | null {
    return this.problem;
  }

  subscribeSaveProblem(listener: () => void): () => void {
    this.problemListeners.add(listener);
    return () => this.problemListeners.delete(listener);
  }

  private setProblem(problem: SaveProblem | null): void {
    if (problem === this.problem) return;
    this.problem = problem;
    for (const listener of [...this.problemListeners]) listener();
  }

  /** Saves at once (also what unload and the exit flush call). */
  saveNow(): Promise<void> {
    return this.save(false);
  }

  private save(retry: boolean): Promise<void> {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.unsavedSince = null;
    this.urgentDue = null;
    if (this.diskStore) this.setEarlierAside();
    const set = this.savedSet();
    const total = this.snapshot.chats.length + this.others.length;
    const run = this.diskStore ? this.saveToDisk(set, total, retry) : Promise.resolve(this.saveToLocal(set, total));
    this.lastSave = run;
    return run;
  }

  /**
   * A chat is written whole while the store can read it back. One that grew past that keeps its
   * newest exchanges and says where the earlier ones went: they move, unchanged, to a chat of their
   * own beside it. Only chats about to be written are measured.
   */
  private setEarlierAside(): void {
    const tried = new Set<ChatRecord>();
    let chats = this.snapshot.chats;
    let changed = false;
    for (;;) {
      const over = [...chats, ...this.others].find((c) => !tried.has(c) && !this.writer.isWritten(c) && storedOver(c, this.diskChatBytes));
      if (!over) break;
      tried.add(over);
      const split = splitEarlier(over, this.diskChatBytes);
      if (!split) continue;
      const place = (list: readonly ChatRecord[]) => list.flatMap((c) => (c === over ? [split.kept, split.aside] : [c]));
      if (chats.includes(over)) chats = place(chats);
      else this.others = place(this.others);
      changed = true;
    }
    if (changed) this.publish({ ...this.snapshot, chats }, "none");
  }

  // ---- older chats ------------------------------------------------------------

  /** How many stored chats have not been read yet. */
  get earlierStored(): number {
    return this.stored.length;
  }

  /**
   * Reads the next older chats from the store into the list; resolves with the number of chats it
   * added to this account's list (other accounts' go to their own). One read at a time.
   */
  loadEarlier(count: number = EARLIER_CHATS_STEP): Promise<number> {
    if (this.loadingEarlier) return this.loadingEarlier;
    if (!this.diskStore || this.stored.length === 0) return Promise.resolve(0);
    const ids = this.stored.slice(0, count);
    const run = chatStoreRead(ids)
      .then((answer) => {
        const known = new Set([...this.snapshot.chats, ...this.others].map((c) => c.id));
        const parsed = parseChats(answer.chats).chats.filter((c) => !known.has(c.id));
        const fresh = normaliseChats(parsed, this.repaired, this.now());
        // An id that did not come back has no readable file any more (gone, or set aside).
        const asked = new Set(ids);
        this.stored = this.stored.filter((id) => !asked.has(id));
        let changed = false;
        const mine: ChatRecord[] = [];
        for (const chat of fresh) {
          if (this.holdsRepaired(chat)) changed = true;
          else this.writer.remember(chat);
          if (this.owner && chat.owner && chat.owner !== this.owner) this.others.push(chat);
          else if (this.owner && !chat.owner) {
            mine.push(this.owned(chat));
            changed = true;
          } else mine.push(chat);
        }
        this.publish({ ...this.snapshot, chats: [...this.snapshot.chats, ...mine] }, changed ? "debounced" : "none");
        return mine.filter(isVisible).length;
      })
      .catch((error: unknown) => {
        console.error("Earlier chats could not be read from disk", error);
        return 0;
      })
      .finally(() => {
        this.loadingEarlier = null;
      });
    this.loadingEarlier = run;
    return run;
  }

  private async saveToDisk(set: ChatRecord[], total: number, retry: boolean): Promise<void> {
    let result: WriteResult;
    try {
      result = await this.writer.write(set, [...set.map((c) => c.id), ...this.stored]);
    } catch (error) {
      result = { saved: false, written: 0, error: error instanceof Error ? error.message : String(error) };
    }
    if (result.saved) {
      removeItem(CHATS_STORAGE_KEY);
      this.setProblem(null);
      return;
    }
    // The page's storage below is no safe copy: on a full disk it takes the write, reads it back and
    // loses it at a kill. The person is told until the store takes a save, which is tried again.
    if (!retry || !this.problem) this.refusals++;
    this.setProblem({ text: result.error ?? "", failures: this.refusals });
    if (this.retryTimer === null) {
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        if (this.timer === null) void this.save(true);
      }, SAVE_RETRY_MS);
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
