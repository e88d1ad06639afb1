// The four record sections' engines, their backend paths and page storage,
// one store per signed-in user.

import { kvStorage, pageKv, wipeKvScope } from "./kv";
import { localSnapshotStorage, removeLocalKeys } from "./localSnapshot";
import { apiTransport, type SectionTransport } from "./transport";
import type { VaultStorage } from "./types";
import { VaultSync, type VaultOptions } from "./VaultSync";

export type VaultSection = "notes" | "calendar" | "finance" | "memory";

export interface SectionSpec {
  base: string;
  batchLimit: number;
  batchBytes: number;
  /** Local-storage keys of the section (finance, memory); the others live in the key-value database. */
  localKeys: readonly string[];
}

export const SECTION_SPECS: Readonly<Record<VaultSection, SectionSpec>> = {
  notes: { base: "/vault/v1/notes", batchLimit: 50, batchBytes: 900_000, localKeys: [] },
  calendar: { base: "/vault/v1/calendar", batchLimit: 200, batchBytes: 900_000, localKeys: [] },
  finance: { base: "/finance/v1", batchLimit: 200, batchBytes: Infinity, localKeys: ["velora-finance-v1"] },
  memory: { base: "/memory/v1", batchLimit: 200, batchBytes: Infinity, localKeys: ["velora-memory-v1", "velora-memory-device-v1"] },
};

export function sectionStorage(section: VaultSection, userId: string): VaultStorage {
  const spec = SECTION_SPECS[section];
  return spec.localKeys.length ? localSnapshotStorage(spec.localKeys[0]) : kvStorage(pageKv(), userId, section);
}

export function sectionTransport(section: VaultSection): SectionTransport {
  return apiTransport(SECTION_SPECS[section].base);
}

/** A section's engine for one user with its own transport and storage. */
export function makeVault(section: VaultSection, userId: string, extra: Partial<VaultOptions> = {}): VaultSync {
  const spec = SECTION_SPECS[section];
  return new VaultSync({
    userId,
    transport: extra.transport ?? sectionTransport(section),
    storage: extra.storage ?? sectionStorage(section, userId),
    batchLimit: spec.batchLimit,
    batchBytes: spec.batchBytes,
    ...extra,
  });
}

export interface Slot<S> {
  userId: string;
  store: S;
  loading: Promise<void>;
}

/** One store per signed-in user: asking for another user replaces it. */
export class UserSlot<S extends { load(): Promise<void> }> {
  private slot: Slot<S> | null = null;
  constructor(private readonly make: (userId: string) => S) {}

  get(userId: string): Slot<S> {
    if (!this.slot || this.slot.userId !== userId) {
      const store = this.make(userId);
      const loading = store.load();
      loading.catch(() => undefined);
      this.slot = { userId, store, loading };
    }
    return this.slot;
  }

  current(): Slot<S> | null {
    return this.slot;
  }

  forget(): void {
    this.slot = null;
  }
}

/** Sign-out: the section's page storage goes; errors are ignored. */
export async function wipeSection(section: VaultSection): Promise<void> {
  const spec = SECTION_SPECS[section];
  if (spec.localKeys.length) removeLocalKeys(spec.localKeys);
  else await wipeKvScope(pageKv(), section);
}

/** Erasing a section: the backend first, then the device's copy. */
export async function eraseSection(vault: VaultSync, transport: SectionTransport): Promise<void> {
  await transport.erase();
  await vault.clear();
}
