// A copy that lives only as long as its engine: the runner's own store for a
// task that was handed no shared one.

import type { Snapshot, VaultStorage } from "./types";

export function inMemoryStorage(): VaultStorage & { last: Snapshot | null } {
  const box = {
    last: null as Snapshot | null,
    async load() {
      return box.last ? JSON.parse(JSON.stringify(box.last)) : null;
    },
    async save(snapshot: Snapshot) {
      box.last = JSON.parse(JSON.stringify(snapshot));
    },
  };
  return box;
}
