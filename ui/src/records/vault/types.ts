// The shapes the record engine keeps, saves and exchanges with the backend.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Data = { [key: string]: unknown };

/** One record of a section; a tombstone keeps id and kind with `deleted` set and no data. */
export interface VaultRecord {
  id: string;
  kind: string;
  updatedAt: number;
  deleted: boolean;
  data: Data | null;
  rev?: number;
}

/** A pending local change: a write carries data, a delete carries `deleted`. */
export interface VaultChange {
  id: string;
  kind: string;
  updatedAt: number;
  data?: Data | null;
  deleted?: true;
  baseRev: number;
}

export interface Snapshot {
  v: 1;
  userId: string;
  rev: number;
  floor?: number;
  records: VaultRecord[];
  queue: VaultChange[];
}

export interface IncrementalSave {
  userId: string;
  rev: number;
  floor?: number;
  put: VaultRecord[];
  removed: string[];
  queue: VaultChange[];
}

/** Where a section keeps its device copy. */
export interface VaultStorage {
  load(): Promise<unknown>;
  save(snapshot: Snapshot): Promise<void>;
  saveChanges?(changes: IncrementalSave): Promise<void>;
}

export interface BatchResult {
  id: string;
  status: string;
  rev?: number;
  record?: VaultRecord;
}

/** The backend side of a section: its change pages and its batch of changes. */
export interface VaultTransport {
  changes(since: number, limit: number): Promise<unknown>;
  batch(changes: VaultChange[], extra: { floor?: number }): Promise<unknown>;
}
