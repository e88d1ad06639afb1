// One section's records on this device and their exchange with the backend:
// local writes queue a change per record, `sync` sends the queue in batches and
// pulls the backend's pages, a conflict goes to the later write (the backend's
// on a tie, a deletion from elsewhere always), and every change is saved to
// page storage before listeners hear of it.

import { messageOf, VaultConflictError, VaultNotSavedError } from "./errors";
import type { BatchResult, Data, IncrementalSave, Snapshot, VaultChange, VaultRecord, VaultStorage, VaultTransport } from "./types";

export interface SupersededNotice {
  at: number;
  deleted: boolean;
  ids: string[];
}

export interface VaultOptions {
  userId: string;
  transport: VaultTransport;
  storage: VaultStorage;
  now?: () => number;
  batchLimit?: number;
  batchBytes?: number;
  onSuperseded?: (local: VaultChange, remote: VaultRecord) => void;
}

type Pair = [VaultChange, VaultRecord];

const PAGE = 500;

/** UTF-8 length of a text, counted per UTF-16 unit as the backend measures a batch. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

/** A backend record as the engine keeps it, or null when it lacks what a record needs. */
function readRecord(v: unknown): VaultRecord | null {
  if (!isObj(v) || typeof v.id !== "string" || !v.id) return null;
  const updatedAt = num(v.updatedAt);
  if (updatedAt === undefined) return null;
  const deleted = v.deleted === true;
  const out: VaultRecord = {
    id: v.id,
    kind: typeof v.kind === "string" ? v.kind : "",
    updatedAt,
    deleted,
    data: deleted ? null : isObj(v.data) ? (v.data as Data) : null,
  };
  const rev = num(v.rev);
  if (rev !== undefined) out.rev = rev;
  return out;
}

function readChange(v: unknown): VaultChange | null {
  if (!isObj(v) || typeof v.id !== "string" || !v.id) return null;
  const updatedAt = num(v.updatedAt);
  if (updatedAt === undefined) return null;
  const c: VaultChange = { id: v.id, kind: typeof v.kind === "string" ? v.kind : "", updatedAt, baseRev: num(v.baseRev) ?? 0 };
  if (v.deleted === true) c.deleted = true;
  else c.data = isObj(v.data) ? (v.data as Data) : null;
  return c;
}

class ShapeError extends Error {
  constructor(what: string) {
    super(`Сервер ответил в неожиданном виде: ${what}`);
  }
}

interface Capture {
  before: Map<string, { record: VaultRecord | undefined; change: VaultChange | undefined }>;
}

export class VaultSync {
  readonly userId: string;
  readonly transport: VaultTransport;
  readonly storage: VaultStorage;
  readonly now: () => number;
  readonly batchLimit: number;
  readonly batchBytes: number;
  onSuperseded?: (local: VaultChange, remote: VaultRecord) => void;

  records = new Map<string, VaultRecord>();
  queue = new Map<string, VaultChange>();
  rejected = new Map<string, { change: VaultChange; status: string }>();
  conflicts = new Map<string, number>();
  erasedSeen = false;
  floor: number | null = null;
  dirty = new Set<string>();
  fullSave = false;
  rev = 0;
  listeners = new Set<() => void>();
  running: Promise<void> | null = null;
  again = false;
  notice: SupersededNotice | null = null;
  capture: Capture | null = null;
  version = 0;
  loaded = false;
  lastError: unknown = null;
  /** Write-throughs wait their turn here, so one call's rollback never takes another's writes. */
  private turn: Promise<unknown> = Promise.resolve();
  /** A load in progress: a synchronisation waits for it, so the loaded copy cannot overwrite what it pulls. */
  private loading: Promise<void> | null = null;

  constructor(options: VaultOptions) {
    this.userId = options.userId;
    this.transport = options.transport;
    this.storage = options.storage;
    this.now = options.now ?? (() => Date.now());
    const limit = Math.floor(options.batchLimit ?? 200);
    this.batchLimit = Number.isFinite(limit) && limit >= 1 ? limit : 200;
    this.batchBytes = options.batchBytes ?? Infinity;
    this.onSuperseded = options.onSuperseded;
  }

  // ---- reading -------------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  notify(): void {
    this.version++;
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch {
        // A listener's fault is its own.
      }
    }
  }

  liveRecords(): VaultRecord[] {
    return [...this.records.values()].filter((r) => !r.deleted);
  }

  get pending(): number {
    return this.queue.size;
  }

  get supersededNotice(): SupersededNotice | null {
    return this.notice;
  }

  dismissSuperseded(): void {
    if (!this.notice) return;
    this.notice = null;
    this.notify();
  }

  nextTime(id: string): number {
    const last = Math.max(this.records.get(id)?.updatedAt ?? 0, this.queue.get(id)?.updatedAt ?? 0);
    return Math.max(this.now(), last + 1);
  }

  baseRevOf(id: string): number {
    const pending = this.queue.get(id);
    if (pending) return pending.baseRev;
    return this.records.get(id)?.rev ?? 0;
  }

  // ---- loading and saving --------------------------------------------------

  load(): Promise<void> {
    const loading = this.loadNow();
    this.loading = loading;
    loading.then(
      () => this.loading === loading && (this.loading = null),
      () => this.loading === loading && (this.loading = null),
    );
    return loading;
  }

  private async loadNow(): Promise<void> {
    let snap: unknown = null;
    try {
      snap = await this.storage.load();
    } catch {
      snap = null;
    }
    this.records.clear();
    this.queue.clear();
    if (isObj(snap) && snap.v === 1 && snap.userId === this.userId) {
      this.rev = num(snap.rev) ?? 0;
      this.floor = num(snap.floor) ?? null;
      for (const r of Array.isArray(snap.records) ? snap.records : []) {
        const rec = readRecord(r);
        if (rec) this.records.set(rec.id, rec);
      }
      for (const c of Array.isArray(snap.queue) ? snap.queue : []) {
        const ch = readChange(c);
        if (ch) this.queue.set(ch.id, ch);
      }
    } else {
      this.rev = 0;
      this.floor = null;
      // Another version's or another user's copy is overwritten by the next save.
      if (snap !== null && snap !== undefined) this.fullSave = true;
    }
    this.rejected.clear();
    this.dirty.clear();
    this.loaded = true;
    this.notify();
  }

  snapshot(): Snapshot {
    const s: Snapshot = { v: 1, userId: this.userId, rev: this.rev, records: [...this.records.values()], queue: [...this.queue.values()] };
    if (typeof this.floor === "number") s.floor = this.floor;
    return s;
  }

  async persist(): Promise<void> {
    const storage = this.storage;
    if (storage.saveChanges && !this.fullSave) {
      const ids = this.dirty;
      this.dirty = new Set();
      const save: IncrementalSave = { userId: this.userId, rev: this.rev, put: [], removed: [], queue: [...this.queue.values()] };
      if (typeof this.floor === "number") save.floor = this.floor;
      for (const id of ids) {
        const r = this.records.get(id);
        if (r) save.put.push(r);
        else save.removed.push(id);
      }
      try {
        await storage.saveChanges(save);
      } catch (e) {
        for (const id of ids) this.dirty.add(id);
        this.lastError = e;
        throw e;
      }
      return;
    }
    this.fullSave = false;
    this.dirty = new Set();
    try {
      await storage.save(this.snapshot());
    } catch (e) {
      this.fullSave = true;
      this.lastError = e;
      throw e;
    }
  }

  // ---- local writes --------------------------------------------------------

  private remember(id: string): void {
    const c = this.capture;
    if (c && !c.before.has(id)) {
      const r = this.records.get(id);
      const q = this.queue.get(id);
      c.before.set(id, { record: r && { ...r }, change: q && { ...q } });
    }
  }

  private async write(id: string, kind: string, updatedAt: number, data: Data | null, deleted: boolean): Promise<void> {
    this.remember(id);
    const baseRev = this.baseRevOf(id);
    const old = this.records.get(id);
    const record: VaultRecord = { id, kind, updatedAt, deleted, data: deleted ? null : data };
    if (old?.rev !== undefined) record.rev = old.rev;
    this.records.set(id, record);
    const change: VaultChange = deleted ? { id, kind, updatedAt, deleted: true, baseRev } : { id, kind, updatedAt, data, baseRev };
    this.queue.set(id, change);
    this.dirty.add(id);
    try {
      await this.persist();
    } finally {
      this.notify();
    }
  }

  async putData(id: string, kind: string, data: Data): Promise<number> {
    const at = this.nextTime(id);
    await this.write(id, kind, at, data, false);
    return at;
  }

  writeRecord(id: string, kind: string, updatedAt: number, data: Data): Promise<void> {
    return this.write(id, kind, updatedAt, data, false);
  }

  async remove(id: string, kind: string): Promise<void> {
    await this.write(id, kind, this.nextTime(id), null, true);
  }

  // ---- synchronisation -----------------------------------------------------

  sync(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    const run = (async () => {
      try {
        if (this.loading) await this.loading;
        do {
          this.again = false;
          await this.flush();
          await this.pull();
        } while (this.again || this.queue.size > 0);
        this.lastError = null;
      } catch (e) {
        this.lastError = e;
        throw e;
      } finally {
        this.running = null;
        this.notify();
      }
    })();
    this.running = run;
    return run;
  }

  private nextBatch(): VaultChange[] {
    const batch: VaultChange[] = [];
    let bytes = 0;
    for (const change of this.queue.values()) {
      if (batch.length >= this.batchLimit) break;
      if (Number.isFinite(this.batchBytes)) {
        const size = utf8Length(JSON.stringify(change));
        if (batch.length > 0 && bytes + size > this.batchBytes) break;
        bytes += size;
      }
      batch.push(change);
    }
    return batch;
  }

  /** One sending step of `sync`: every pending change, batch by batch. */
  async flush(): Promise<void> {
    while (this.queue.size > 0) {
      const batch = this.nextBatch();
      const answer = await this.transport.batch(batch, typeof this.floor === "number" ? { floor: this.floor } : {});
      if (!isObj(answer)) throw new ShapeError("ответ на пакет изменений");
      if (answer.erased === true) {
        this.queue.clear();
        this.rejected.clear();
        this.erasedSeen = true;
        this.fullSave = true;
        await this.persist();
        this.notify();
        return;
      }
      // Without a list of results nothing is known to have arrived, so nothing leaves the queue.
      if (!Array.isArray(answer.results)) throw new ShapeError("results");
      const results: BatchResult[] = answer.results.filter(
        (r): r is BatchResult => isObj(r) && typeof r.id === "string" && typeof r.status === "string",
      );
      const superseded: Pair[] = [];
      const answered = new Set<string>();
      const sent = new Map(batch.map((c) => [c.id, c]));
      for (const r of results) {
        const change = sent.get(r.id);
        if (!change) continue;
        answered.add(r.id);
        if (this.queue.get(r.id)?.updatedAt !== change.updatedAt) continue;
        this.queue.delete(r.id);
        if (r.status === "conflict") {
          const remote = readRecord(r.record);
          if (remote) {
            this.conflicts.set(r.id, change.updatedAt);
            this.records.set(remote.id, remote);
            this.dirty.add(remote.id);
            superseded.push([change, { ...remote }]);
          } else this.rejected.set(r.id, { change, status: "conflict" });
        } else if (r.status !== "applied") {
          this.rejected.set(r.id, { change, status: r.status });
        }
      }
      for (const r of results) {
        const change = sent.get(r.id);
        const rev = num(r.rev);
        if (!change || r.status !== "applied" || !rev) continue;
        const local = this.records.get(r.id);
        if (local && local.updatedAt === change.updatedAt) {
          local.rev = rev;
          this.dirty.add(r.id);
        }
      }
      for (const change of batch) {
        if (!answered.has(change.id) && this.queue.get(change.id)?.updatedAt === change.updatedAt) this.queue.delete(change.id);
      }
      await this.persist();
      if (superseded.length) {
        this.notify();
        this.report(superseded);
      }
    }
  }

  /** One pulling step of `sync`: the backend's pages since the known revision. */
  async pull(): Promise<void> {
    for (;;) {
      const page = await this.transport.changes(this.rev, PAGE);
      if (!isObj(page)) throw new ShapeError("страница изменений");
      if (!Array.isArray(page.records)) throw new ShapeError("records");
      const floor = num(page.floor);
      if (floor !== undefined) this.floor = floor;
      let base = this.rev;
      if (page.reset === true) {
        for (const id of [...this.records.keys()]) {
          if (!this.queue.has(id)) {
            this.records.delete(id);
            this.dirty.add(id);
          }
        }
        base = 0;
        this.rev = 0;
        this.fullSave = true;
      }
      const incoming = page.records.map(readRecord).filter((r): r is VaultRecord => r !== null);
      const superseded: Pair[] = [];
      for (const rec of incoming) {
        const pending = this.queue.get(rec.id);
        if (pending && pending.updatedAt > rec.updatedAt && !(rec.deleted && !pending.deleted)) continue;
        const refusal = this.rejected.get(rec.id);
        const local = pending ?? refusal?.change;
        const refusedConflict = !pending && refusal?.status === "conflict";
        this.queue.delete(rec.id);
        this.rejected.delete(rec.id);
        this.records.set(rec.id, rec);
        this.dirty.add(rec.id);
        if (local && (refusedConflict || local.updatedAt < rec.updatedAt || (rec.deleted && !local.deleted))) superseded.push([local, { ...rec }]);
      }
      const more = page.more === true;
      const last = incoming.length ? incoming[incoming.length - 1].rev : undefined;
      const pageRev = more && incoming.length ? last : num(page.rev);
      this.rev = Math.max(base, pageRev ?? 0);
      await this.persist();
      this.notify();
      if (superseded.length) this.report(superseded);
      if (!(more && page.records.length > 0)) break;
    }
    // Edits the backend called "gone" were of records deleted elsewhere: they end as tombstones.
    const gone: Pair[] = [];
    for (const [id, { change, status }] of this.rejected) {
      if (status !== "gone" || change.deleted || this.queue.has(id)) continue;
      const tomb: VaultRecord = { id, kind: change.kind, updatedAt: change.updatedAt, deleted: true, data: null };
      const old = this.records.get(id)?.rev;
      if (old !== undefined) tomb.rev = old;
      this.records.set(id, tomb);
      this.dirty.add(id);
      gone.push([change, { ...tomb }]);
    }
    this.rejected.clear();
    if (gone.length) {
      await this.persist();
      this.notify();
      this.report(gone);
    }
  }

  private report(pairs: Pair[]): void {
    this.notice = { at: this.now(), deleted: pairs.every(([, r]) => r.deleted), ids: pairs.map(([c]) => c.id) };
    this.notify();
    for (const [local, remote] of pairs) {
      try {
        this.onSuperseded?.(local, { ...remote });
      } catch {
        // The section's own handling of a superseded copy cannot undo the pull.
      }
    }
  }

  // ---- write-through -------------------------------------------------------

  /**
   * Runs `fn` and returns its result once its writes reached the backend.
   * Write-throughs of one store run one after another: a running one records
   * every write made while its function runs, so two at once could roll back
   * each other's records after one had already answered "written".
   */
  writeThrough<T>(fn: () => T | Promise<T>): Promise<T> {
    const mine = this.turn.then(() => this.throughOne(fn));
    this.turn = mine.catch(() => undefined);
    return mine;
  }

  private async throughOne<T>(fn: () => T | Promise<T>): Promise<T> {
    const capture: Capture = { before: new Map() };
    this.capture = capture;
    let result: T;
    try {
      result = await fn();
    } catch (e) {
      this.capture = null;
      await this.rollback(this.ownOf(capture), capture);
      throw e;
    }
    this.capture = null;
    const own = this.ownOf(capture);
    if (own.size === 0) return result;
    this.conflicts.clear();
    this.erasedSeen = false;
    let last: unknown = null;
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        await this.sync();
      } catch (e) {
        if (![...own].some(([id, at]) => this.queue.get(id)?.updatedAt === at)) return result;
        last = e;
        continue;
      }
      if ([...own].some(([id, at]) => this.conflicts.get(id) === at)) throw new VaultConflictError("conflict");
      if (this.erasedSeen) throw new VaultConflictError("erased");
      return result;
    }
    await this.rollback(own, capture);
    throw new VaultNotSavedError(messageOf(last));
  }

  /** The captured ids whose pending change is not the one from before, with its time. */
  private ownOf(capture: Capture): Map<string, number> {
    const own = new Map<string, number>();
    for (const [id, before] of capture.before) {
      const now = this.queue.get(id);
      if (now && before.change?.updatedAt !== now.updatedAt) own.set(id, now.updatedAt);
    }
    return own;
  }

  private async rollback(own: Map<string, number>, capture: Capture): Promise<void> {
    const before = capture.before;
    let restored = false;
    for (const [id, at] of own) {
      if (this.queue.get(id)?.updatedAt !== at) continue;
      const b = before.get(id);
      if (b?.record) this.records.set(id, { ...b.record });
      else this.records.delete(id);
      if (b?.change) this.queue.set(id, { ...b.change });
      else this.queue.delete(id);
      this.rejected.delete(id);
      this.dirty.add(id);
      restored = true;
    }
    if (!restored) return;
    try {
      await this.persist();
    } finally {
      this.notify();
    }
  }

  // ---- clearing ------------------------------------------------------------

  async clear(): Promise<void> {
    this.records.clear();
    this.queue.clear();
    this.rejected.clear();
    this.notice = null;
    this.rev = 0;
    this.floor = null;
    this.fullSave = true;
    try {
      await this.persist();
    } finally {
      this.notify();
    }
  }
}
