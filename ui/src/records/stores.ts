// The records' stores as the main window's root sees them, and the one place
// the records code registers itself once it is part of the program.

import type { ReminderSource } from "./calendar/notifications";
import type { SectionId } from "./sections";

export interface SupersededNotice {
  at: number;
  deleted: boolean;
  ids: readonly string[];
}

/** A finance, notes or calendar store of one user. */
export interface RecordStore {
  readonly loaded: boolean;
  load(): Promise<void>;
  sync(): Promise<void>;
  readonly supersededNotice: SupersededNotice | null;
  dismissSuperseded(): void;
  /** Section screens and tasks read the rest of the store's own shape. */
  readonly [field: string]: unknown;
}

export interface MemoryEntry {
  kind?: string;
  text?: string;
  source?: { channel?: string } | null;
}

export interface MemoryStoreRecord {
  readonly enabled: boolean;
  sync: { sync(): Promise<void> };
  entries(): readonly MemoryEntry[];
  /** Adds the first-run profile's fact once, when memory is on and the fact passes its filter. */
  addProfileFact(text: string, createdAt: string): Promise<boolean>;
}

export interface RecordStores {
  memory: MemoryStoreRecord | null;
  finance: RecordStore | null;
  notes: RecordStore | null;
  calendar: (RecordStore & { reminders?: ReminderSource | null }) | null;
}

export interface SectionSwitches {
  memory: boolean;
  finance: boolean;
  notes: boolean;
  calendar: boolean;
}

/** What the records code gives the root: stores per user, their removal, the section names. */
export interface RecordsProvider {
  create(userId: string, switches: SectionSwitches): Partial<RecordStores>;
  /** Drops the stores and their page copies (sign-out, another user). */
  drop(userId: string, stores: RecordStores): void;
  label(section: SectionId): string;
}

let provider: RecordsProvider | null = null;
const listeners = new Set<() => void>();

/** Registers the records code; `null` takes it away (tests). */
export function provideRecords(next: RecordsProvider | null): void {
  provider = next;
  for (const l of [...listeners]) l();
}

export const currentProvider = () => provider;
export const subscribeProvider = (l: () => void) => {
  listeners.add(l);
  return () => void listeners.delete(l);
};
