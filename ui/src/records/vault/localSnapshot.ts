// The finance and memory copies: the whole snapshot as one JSON text under a
// local-storage key. A write that fails (a full quota) fails the save, so the
// engine keeps its full-save mark and shows the copy as not saved instead of
// silently losing pending offline changes.

import type { Snapshot, VaultStorage } from "./types";

export function localSnapshotStorage(key: string, storage: () => Storage | null = () => globalThis.localStorage ?? null): VaultStorage {
  return {
    async load() {
      try {
        const text = storage()?.getItem(key);
        return text ? (JSON.parse(text) as unknown) : null;
      } catch {
        return null;
      }
    },
    async save(snapshot: Snapshot) {
      const s = storage();
      if (!s) throw new Error("Хранилище страницы недоступно");
      s.setItem(key, JSON.stringify(snapshot));
    },
  };
}

export function removeLocalKeys(keys: readonly string[]): void {
  for (const key of keys) {
    try {
      globalThis.localStorage?.removeItem(key);
    } catch {
      // A storage that cannot be written has nothing of ours to lose.
    }
  }
}
