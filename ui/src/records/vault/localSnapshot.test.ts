import { describe, expect, it } from "vitest";
import { localSnapshotStorage } from "./localSnapshot";
import type { Snapshot } from "./types";

function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, v),
  };
}

const snapshot = (text: string): Snapshot => ({ v: 1, userId: "u1", rev: 3, records: [{ id: "r1", kind: "note", updatedAt: 1, deleted: false, data: { text } }], queue: [] });

describe("the page-storage copy on a disk that may be full", () => {
  it.each([
    ["the disk has room", null, "после"],
    ["the disk is full", "На диске не хватает места: /home/u/.local/share/velora/webview/localstorage не записан. Освободите место и повторите.", "до"],
  ])("%s: the save and what the storage keeps", async (_case, refusal, kept) => {
    const storage = memoryStorage();
    const asked: number[] = [];
    const room = async (bytes: number) => {
      asked.push(bytes);
      if (refusal) throw new Error(refusal);
    };
    const copy = localSnapshotStorage("velora-finance-v1", () => storage, room);
    storage.setItem("velora-finance-v1", JSON.stringify(snapshot("до")));
    const saving = copy.save(snapshot("после"));
    if (refusal) await expect(saving).rejects.toThrow(refusal);
    else await expect(saving).resolves.toBeUndefined();
    // The room asked covers the text at two bytes a character, twice over.
    expect(asked).toHaveLength(1);
    expect(asked[0]).toBeGreaterThanOrEqual(JSON.stringify(snapshot("после")).length * 4);
    expect(((await copy.load()) as Snapshot).records[0].data).toEqual({ text: kept });
  });
});
