// The finance and memory copies: the whole snapshot as one JSON text under a
// local-storage key. A write that fails (a full quota) fails the save, so the
// engine keeps its full-save mark and shows the copy as not saved instead of
// silently losing pending offline changes. A full disk does not fail the write
// itself (the storage takes it in memory and loses it later), so the disk's
// room is asked first where there is a disk to ask.

import { defaultPageStorageCheck, pageStorageBytes } from "../../platform/native/pageStorage";
import type { Snapshot, VaultStorage } from "./types";

export function localSnapshotStorage(
  key: string,
  storage: () => Storage | null = () => globalThis.localStorage ?? null,
  room: ((bytes: number) => Promise<void>) | null = defaultPageStorageCheck(),
): VaultStorage {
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
      const text = JSON.stringify(snapshot);
      // Refused before the write: the copy the disk holds stays the one the page holds.
      if (room) await room(pageStorageBytes(text.length));
      s.setItem(key, text);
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
