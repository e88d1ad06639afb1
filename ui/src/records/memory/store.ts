// The agent's memory of one user: facts about the person in the synced memory
// section, facts about this computer in this page's storage only, the switch,
// and the `memory` tool's commands over them.

import { randomUuid } from "../../platform/uuid";
import { isDiskFullText } from "../../i18n/native";
import { defaultPageStorageCheck, pageStorageBytes } from "../../platform/native/pageStorage";
import { CONFLICT_TEXT, isConflict, messageOf } from "../vault/errors";
import type { SectionTransport } from "../vault/transport";
import type { VaultSync } from "../vault/VaultSync";
import {
  ACCOUNT_CAPACITY,
  DEVICE_CAPACITY,
  ENTRY_KINDS,
  memoryBlock,
  resolveId,
  shortId,
  type EntryKind,
  type MemoryEntry,
  type MemorySource,
} from "./block";
import { checkFact, copiedFact, FACT_LIMIT, REFUSAL_TEXTS, type RefusalCode } from "./filter";

export const DEVICE_KEY = "velora-memory-device-v1";
/**
 * The users for whom this computer has put the first-run profile into memory.
 * It outlives sign-out and erasing on purpose: a fact the person removed,
 * edited or cleared must not come back at the next sign-in.
 */
export const PROFILE_ADDED_KEY = "velora-memory-profile-v1";
const SETTINGS_ID = "settings";
const CHANNELS = ["pc", "app", "cloud", "bot", "manual", "profile"];

export const NOT_SAVED_MEMORY = "Память сейчас не записалась: нет связи с сервером. Скажи человеку, что запомнить не вышло, — пусть повторит позже.";

export interface MemoryChange {
  action: "add" | "replace" | "remove";
  text: string;
  previous?: string;
}

export type CommandResult =
  | { ok: true; result: Record<string, unknown>; change?: MemoryChange }
  | { ok: false; error: string; code?: RefusalCode };

export interface CommandContext {
  source?: Partial<MemorySource> | null;
  allowDevice?: boolean;
  provenance?: { userText?: string; toolText?: string } | null;
}

const isKind = (k: unknown): k is EntryKind => typeof k === "string" && (ENTRY_KINDS as readonly string[]).includes(k);

function readSource(v: unknown): MemorySource {
  const s = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const out: MemorySource = { channel: typeof s.channel === "string" && CHANNELS.includes(s.channel) ? s.channel : "pc" };
  if (typeof s.chatId === "string") out.chatId = s.chatId;
  if (typeof s.taskId === "string") out.taskId = s.taskId;
  if (typeof s.title === "string" && s.title.trim()) out.title = s.title.trim().slice(0, 200);
  return out;
}

function readEntry(id: string, v: unknown): MemoryEntry | null {
  const d = (v && typeof v === "object" ? v : null) as Record<string, unknown> | null;
  if (!d || !isKind(d.kind) || typeof d.text !== "string") return null;
  return { id, kind: d.kind, text: d.text, source: readSource(d.source), createdAt: typeof d.createdAt === "string" ? d.createdAt : new Date(0).toISOString() };
}

const classOf = (kind: EntryKind) => (kind === "device" ? "device" : "account");
const capacityOf = (kind: EntryKind) => (kind === "device" ? DEVICE_CAPACITY : ACCOUNT_CAPACITY);

export interface MemoryStoreOptions {
  userId: string;
  vault: VaultSync;
  transport: Pick<SectionTransport, "erase">;
  now?: () => number;
  storage?: () => Storage | null;
  /** Room on disk for the page's storage (the desktop shell's check by default). */
  room?: ((bytes: number) => Promise<void>) | null;
}

export class MemoryStore {
  readonly userId: string;
  readonly sync: VaultSync;
  private readonly transport: Pick<SectionTransport, "erase">;
  private readonly now: () => number;
  private readonly storage: () => Storage | null;
  private readonly room: ((bytes: number) => Promise<void>) | null;
  private device: MemoryEntry[] = [];
  private deviceVersion = 0;
  private listeners = new Set<() => void>();
  private lastSync = 0;

  constructor(options: MemoryStoreOptions) {
    this.userId = options.userId;
    this.sync = options.vault;
    this.transport = options.transport;
    this.now = options.now ?? (() => Date.now());
    this.storage = options.storage ?? (() => globalThis.localStorage ?? null);
    this.room = options.room === undefined ? defaultPageStorageCheck() : options.room;
    this.sync.subscribe(() => this.emit());
  }

  // ---- state ---------------------------------------------------------------

  get loaded(): boolean {
    return this.sync.loaded;
  }

  async load(): Promise<void> {
    this.device = this.readDevice();
    await this.sync.load();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private emit(): void {
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch {
        // A screen's fault is its own.
      }
    }
  }

  get version(): number {
    return this.sync.version + this.deviceVersion;
  }

  get enabled(): boolean {
    const s = this.sync.records.get(SETTINGS_ID);
    return !(s && !s.deleted && s.data && s.data.enabled === false);
  }

  async setEnabled(value: boolean): Promise<void> {
    await this.sync.putData(SETTINGS_ID, "settings", { enabled: value });
    await this.syncNow().catch(() => undefined);
  }

  /** Synchronises and notes when it last succeeded (tasks sync at most once a minute). */
  async syncNow(): Promise<void> {
    await this.sync.sync();
    this.lastSync = this.now();
  }

  lastSyncAt(): number {
    return this.lastSync;
  }

  entries(): MemoryEntry[] {
    const out: MemoryEntry[] = [];
    for (const r of this.sync.liveRecords()) {
      if (r.kind !== "entry") continue;
      const e = readEntry(r.id, r.data);
      if (e && e.kind !== "device") out.push(e);
    }
    return out.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
  }

  deviceEntries(): MemoryEntry[] {
    return [...this.device];
  }

  promptEntries(allowDevice: boolean): MemoryEntry[] {
    return allowDevice ? [...this.entries(), ...this.device] : this.entries();
  }

  block(allowDevice = true): string {
    return memoryBlock(this.promptEntries(allowDevice));
  }

  // ---- device entries ------------------------------------------------------

  private readDevice(): MemoryEntry[] {
    try {
      const text = this.storage()?.getItem(DEVICE_KEY);
      const parsed = text ? (JSON.parse(text) as { userId?: unknown; entries?: unknown }) : null;
      if (!parsed || parsed.userId !== this.userId || !Array.isArray(parsed.entries)) return [];
      return parsed.entries
        .map((e) => readEntry(typeof (e as { id?: unknown })?.id === "string" ? (e as { id: string }).id : "", e))
        .filter((e): e is MemoryEntry => !!e && !!e.id && e.kind === "device");
    } catch {
      return [];
    }
  }

  private writeDevice(entries: MemoryEntry[]): void {
    const s = this.storage();
    if (!s) throw new Error("Хранилище страницы недоступно");
    s.setItem(DEVICE_KEY, JSON.stringify({ userId: this.userId, entries }));
    this.device = entries;
    this.deviceVersion++;
    this.emit();
  }

  // ---- writes --------------------------------------------------------------

  /** Stores an entry as given (screens, the profile fact); an entry without id or time gets them. */
  async put(entry: Partial<MemoryEntry> & { kind: string; text: string }): Promise<MemoryEntry> {
    const full: MemoryEntry = {
      id: entry.id ?? randomUuid(),
      kind: isKind(entry.kind) ? entry.kind : "about",
      text: entry.text,
      source: readSource(entry.source),
      createdAt: entry.createdAt ?? new Date(this.now()).toISOString(),
    };
    if (full.kind === "device") {
      const entries = [...this.device.filter((e) => e.id !== full.id), full];
      // Page storage takes a write on a full disk and loses it later: the disk is asked first.
      if (this.room) await this.room(pageStorageBytes(JSON.stringify({ userId: this.userId, entries }).length));
      this.writeDevice(entries);
    } else {
      await this.sync.putData(full.id, "entry", { kind: full.kind, text: full.text, source: { ...full.source }, createdAt: full.createdAt });
    }
    return full;
  }

  async removeEntry(entry: Pick<MemoryEntry, "id" | "kind">): Promise<void> {
    if (entry.kind === "device") this.writeDevice(this.device.filter((e) => e.id !== entry.id));
    else await this.sync.remove(entry.id, "entry");
  }

  /** Everything goes, on the backend first; a switched-off memory stays switched off. */
  async erase(): Promise<void> {
    const wasEnabled = this.enabled;
    await this.transport.erase();
    await this.sync.clear();
    this.writeDeviceSafely([]);
    if (!wasEnabled) {
      await this.sync.putData(SETTINGS_ID, "settings", { enabled: false });
      await this.syncNow().catch(() => undefined);
    }
  }

  private writeDeviceSafely(entries: MemoryEntry[]): void {
    try {
      this.writeDevice(entries);
    } catch {
      this.device = entries;
      this.deviceVersion++;
      this.emit();
    }
  }

  // ---- the first-run profile ------------------------------------------------

  /**
   * The person's own words from the first conversation, as one fact about
   * them, added once: only while memory is on, through the same filter as
   * the agent's facts, dated when the words were written, and sent at once.
   * True when it was added.
   */
  async addProfileFact(text: string, createdAt: string): Promise<boolean> {
    if (!this.enabled || this.profileAdded()) return false;
    const checked = checkFact(text);
    if (!checked.ok) return false;
    if (this.entries().some((e) => e.source.channel === "profile" || e.text === checked.text)) {
      this.markProfileAdded();
      return false;
    }
    await this.put({ kind: "about", text: checked.text, source: { channel: "profile" }, createdAt });
    this.markProfileAdded();
    await this.syncNow().catch(() => undefined);
    return true;
  }

  private profileUsers(): string[] {
    try {
      const list: unknown = JSON.parse(this.storage()?.getItem(PROFILE_ADDED_KEY) ?? "[]");
      return Array.isArray(list) ? list.filter((u): u is string => typeof u === "string") : [];
    } catch {
      return [];
    }
  }

  private profileAdded(): boolean {
    return this.profileUsers().includes(this.userId);
  }

  private markProfileAdded(): void {
    try {
      this.storage()?.setItem(PROFILE_ADDED_KEY, JSON.stringify([...this.profileUsers().filter((u) => u !== this.userId), this.userId]));
    } catch {
      // Without page storage the entry itself, or its channel, still keeps it from being added twice.
    }
  }

  /** Sign-out: the device's copies go, the backend keeps its own. */
  clearLocal(): void {
    this.device = [];
    this.deviceVersion++;
    for (const key of ["velora-memory-v1", DEVICE_KEY]) {
      try {
        this.storage()?.removeItem(key);
      } catch {
        // Nothing of ours is left in a storage that cannot be written.
      }
    }
  }

  /** Whether a text fits its class with `replacing` taken out. */
  fits(kind: EntryKind, text: string, replacing?: string): boolean {
    const cls = classOf(kind);
    const pool = cls === "device" ? this.device : this.entries();
    const used = pool.filter((e) => e.id !== replacing && classOf(e.kind) === cls).reduce((n, e) => n + e.text.length, 0);
    return used + text.length <= capacityOf(kind);
  }

  // ---- the memory tool -----------------------------------------------------

  async runCommand(args: Record<string, unknown>, context: CommandContext = {}): Promise<CommandResult> {
    const command = args?.command;
    const allowDevice = context.allowDevice === true;
    const source = readSource(context.source);
    const all = [...this.entries(), ...this.device];
    const sid = (id: string) => shortId(id, all);
    const refused = (code: RefusalCode): CommandResult => ({ ok: false, error: REFUSAL_TEXTS[code], code });
    const checked = (kind: EntryKind, raw: unknown) => {
      const c = checkFact(raw);
      if (!c.ok) return refused(c.code);
      const prov = context.provenance;
      if (kind !== "device" && prov && typeof prov.userText === "string" && typeof prov.toolText === "string" && copiedFact(c.text, prov.userText, prov.toolText)) {
        return refused("copied");
      }
      return c.text;
    };
    const same = (kind: EntryKind, text: string, except?: string) =>
      all.find((e) => e.kind === kind && e.id !== except && e.text.toLowerCase() === text.toLowerCase());

    if (command === "view") return { ok: true, result: { memory: this.block(allowDevice) } };
    if (command === "add") {
      if (!isKind(args.kind)) return { ok: false, error: `kind — одно из: ${ENTRY_KINDS.join(", ")}` };
      const kind = args.kind;
      if (kind === "device" && !allowDevice) return { ok: false, error: "kind device — только в задаче на компьютере человека; здесь записывай about, preference или project" };
      const text = checked(kind, args.text);
      if (typeof text !== "string") return text;
      const twin = same(kind, text);
      if (twin) return { ok: true, result: { id: sid(twin.id), already: true, note: "Такая запись уже есть" } };
      if (!this.fits(kind, text)) return refused("memory_full");
      const entry: MemoryEntry = { id: randomUuid(), kind, text, source, createdAt: new Date(this.now()).toISOString() };
      const failed = await this.store(entry);
      if (failed) return failed;
      return { ok: true, result: { id: shortId(entry.id, [...all, entry]), saved: text }, change: { action: "add", text } };
    }
    if (command === "replace" || command === "remove") {
      const entry = resolveId(args.id, all);
      if (!entry) return { ok: false, error: "Записи с таким id нет: возьми id из блока «Память» или вызови memory с command view" };
      if (command === "remove") {
        const failed = await this.write(entry.kind, () => this.removeEntry(entry));
        if (failed) return failed;
        return { ok: true, result: { removed: entry.text }, change: { action: "remove", text: entry.text } };
      }
      const kind = args.kind === undefined || args.kind === null ? entry.kind : args.kind;
      if (!isKind(kind)) return { ok: false, error: `kind — одно из: ${ENTRY_KINDS.join(", ")}` };
      if (classOf(kind) !== classOf(entry.kind)) {
        return { ok: false, error: "Запись этого компьютера и запись о человеке хранятся в разных местах: удали старую (remove) и добавь новую (add)" };
      }
      const text = checked(kind, args.text);
      if (typeof text !== "string") return text;
      if (kind === entry.kind && text.toLowerCase() === entry.text.toLowerCase()) return { ok: true, result: { id: sid(entry.id), already: true, note: "Такая запись уже есть" } };
      const twin = same(kind, text, entry.id);
      if (twin) return { ok: true, result: { id: sid(twin.id), already: true, note: "Такая запись уже есть" } };
      if (!this.fits(kind, text, entry.id)) return refused("memory_full");
      const failed = await this.store({ ...entry, kind, text, source });
      if (failed) return failed;
      return { ok: true, result: { id: sid(entry.id), saved: text, replaced: entry.text }, change: { action: "replace", text, previous: entry.text } };
    }
    return { ok: false, error: "command — одно из: view, add, replace, remove" };
  }

  private store(entry: MemoryEntry): Promise<CommandResult | null> {
    return this.write(entry.kind, () => this.put(entry));
  }

  /** Account writes must reach the backend; device writes are local. */
  private async write(kind: EntryKind, fn: () => Promise<unknown>): Promise<CommandResult | null> {
    try {
      if (kind === "device") await fn();
      else await this.sync.writeThrough(fn);
      return null;
    } catch (e) {
      if (isConflict(e)) return { ok: false, error: CONFLICT_TEXT };
      // A full disk is not a lost connection: its own sentence names what was not written.
      if (isDiskFullText(messageOf(e))) return { ok: false, error: messageOf(e).trim() };
      return { ok: false, error: NOT_SAVED_MEMORY };
    }
  }
}

export { FACT_LIMIT };
