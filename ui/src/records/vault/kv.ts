// The key-value database of the notes and calendar copies: one IndexedDB
// database with one object store, every save in one read-write transaction.
// Where the web view has no IndexedDB a map in memory answers the same way.

import type { IncrementalSave, Snapshot, VaultStorage } from "./types";

export interface KvWrite {
  clear?: string;
  delete?: string[];
  put?: Array<[string, unknown]>;
}

export interface KvDatabase {
  get(key: string): Promise<unknown>;
  entries(prefix: string): Promise<Array<[string, unknown]>>;
  write(ops: KvWrite): Promise<void>;
}

export const DB_NAME = "velora-vault";
const STORE = "kv";
const ABORTED = "IndexedDB: транзакция отменена";


function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error ?? new Error(ABORTED));
  });
}

/** IndexedDB under `DB_NAME`; opened on first use, and again on the next use after a failed open. */
export function indexedDbKv(factory: IDBFactory = globalThis.indexedDB, keyRange: typeof IDBKeyRange = globalThis.IDBKeyRange): KvDatabase {
  const range = (prefix: string) => keyRange.bound(prefix, `${prefix}\uffff`);
  let opening: Promise<IDBDatabase> | null = null;
  const db = (): Promise<IDBDatabase> => {
    if (!opening) {
      opening = new Promise<IDBDatabase>((resolve, reject) => {
        let r: IDBOpenDBRequest;
        try {
          r = factory.open(DB_NAME, 1);
        } catch (e) {
          reject(e);
          return;
        }
        r.onupgradeneeded = () => {
          if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE);
        };
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error ?? new Error("IndexedDB не открылась"));
        r.onblocked = () => reject(new Error("IndexedDB занята другой вкладкой"));
      });
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  };
  return {
    async get(key) {
      const d = await db();
      return request(d.transaction(STORE, "readonly").objectStore(STORE).get(key));
    },
    async entries(prefix) {
      const d = await db();
      const store = d.transaction(STORE, "readonly").objectStore(STORE);
      const [keys, values] = await Promise.all([request(store.getAllKeys(range(prefix))), request(store.getAll(range(prefix)))]);
      return keys.map((k, i) => [String(k), values[i]] as [string, unknown]);
    },
    async write(ops) {
      const d = await db();
      await new Promise<void>((resolve, reject) => {
        let tx: IDBTransaction;
        try {
          tx = d.transaction(STORE, "readwrite");
        } catch (e) {
          reject(e);
          return;
        }
        tx.oncomplete = () => resolve();
        tx.onabort = () => reject(tx.error ?? new Error(ABORTED));
        tx.onerror = () => undefined; // the abort that follows carries the error
        try {
          const store = tx.objectStore(STORE);
          if (ops.clear !== undefined) store.delete(range(ops.clear));
          for (const key of ops.delete ?? []) store.delete(key);
          for (const [key, value] of ops.put ?? []) store.put(value, key);
        } catch (e) {
          try {
            tx.abort();
          } catch {
            // already finished
          }
          reject(e);
        }
      });
    },
  };
}

/** The same operations over JSON texts in memory: nothing survives a reload. */
export function memoryKv(): KvDatabase & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    async get(key) {
      const v = map.get(key);
      return v === undefined ? undefined : JSON.parse(v);
    },
    async entries(prefix) {
      const end = `${prefix}\uffff`;
      return [...map.keys()]
        .filter((k) => k >= prefix && k <= end)
        .sort()
        .map((k) => [k, JSON.parse(map.get(k)!)] as [string, unknown]);
    },
    async write(ops) {
      // Texts are made first, so a value that cannot be written changes nothing.
      const puts = (ops.put ?? []).map(([k, v]) => [k, JSON.stringify(v)] as const);
      if (ops.clear !== undefined) {
        const end = `${ops.clear}\uffff`;
        for (const k of [...map.keys()]) if (k >= ops.clear && k <= end) map.delete(k);
      }
      for (const k of ops.delete ?? []) map.delete(k);
      for (const [k, v] of puts) map.set(k, v);
    },
  };
}

let shared: KvDatabase | null = null;

/** The page's one key-value database. */
export function pageKv(): KvDatabase {
  if (!shared) shared = typeof globalThis.indexedDB !== "undefined" && globalThis.indexedDB ? indexedDbKv() : memoryKv();
  return shared;
}

/** A section's copy for one user in the key-value database. */
export function kvStorage(db: KvDatabase, userId: string, scope: string): VaultStorage {
  const prefix = `${userId}/${scope}/`;
  const metaKey = `${prefix}meta`;
  const recordKey = (id: string) => `${prefix}r/${id}`;
  const meta = (s: { rev: number; floor?: number; queue: unknown[] }) => {
    const m: Record<string, unknown> = { v: 1, rev: s.rev, queue: s.queue };
    if (typeof s.floor === "number") m.floor = s.floor;
    return m;
  };
  return {
    async load() {
      const [m, records] = await Promise.all([db.get(metaKey), db.entries(`${prefix}r/`)]);
      if (m === undefined && records.length === 0) return null;
      const mo = (m && typeof m === "object" ? m : {}) as Record<string, unknown>;
      if (m !== undefined && mo.v !== 1) return null;
      const snap: Record<string, unknown> = {
        v: 1,
        userId,
        rev: typeof mo.rev === "number" ? mo.rev : 0,
        queue: Array.isArray(mo.queue) ? mo.queue : [],
        records: records.map(([, v]) => v),
      };
      if (typeof mo.floor === "number") snap.floor = mo.floor;
      return snap;
    },
    save(s: Snapshot) {
      return db.write({ clear: prefix, put: [[metaKey, meta(s)], ...s.records.map((r) => [recordKey(r.id), r] as [string, unknown])] });
    },
    saveChanges(c: IncrementalSave) {
      return db.write({ delete: c.removed.map(recordKey), put: [[metaKey, meta(c)], ...c.put.map((r) => [recordKey(r.id), r] as [string, unknown])] });
    },
  };
}

/** Sign-out: every key of the section in the database goes; failures are left alone. */
export async function wipeKvScope(db: KvDatabase, scope: string): Promise<void> {
  try {
    const all = await db.entries("");
    const gone = all.map(([k]) => k).filter((k) => k.includes(`/${scope}/`));
    if (gone.length) await db.write({ delete: gone });
  } catch {
    // Nothing to do about a database that cannot be read.
  }
}
