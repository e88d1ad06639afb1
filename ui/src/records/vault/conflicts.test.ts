// How two devices' writes meet: one table of cases, run against the in-page
// fake and against the fake backend program over loopback, so the engine and
// both backends agree on the same rules.

import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { inPageHarness, programHarness, type RecordsHarness } from "../testing/harness";
import { indexedDbKv, kvStorage } from "./kv";
import type { VaultChange } from "./types";
import { VaultSync } from "./VaultSync";

const BASE = "/vault/v1/notes";

interface Rig {
  h: RecordsHarness;
  engine: VaultSync;
  clock: { t: number };
  sent: Array<{ changes: VaultChange[]; floor?: number }>;
  /** Runs once, while the next batch is on its way. */
  duringBatch: (() => Promise<void>) | null;
}

function rig(h: RecordsHarness, options: { batchBytes?: number; userId?: string } = {}): Rig {
  const transport = h.transport(BASE);
  const clock = { t: 1_000 };
  const r: Rig = { h, engine: null as unknown as VaultSync, clock, sent: [], duringBatch: null };
  r.engine = new VaultSync({
    userId: options.userId ?? "u1",
    storage: kvStorage(indexedDbKv(new IDBFactory(), IDBKeyRange), options.userId ?? "u1", "notes"),
    now: () => clock.t,
    batchBytes: options.batchBytes,
    transport: {
      changes: (since, limit) => transport.changes(since, limit),
      batch: async (changes, extra) => {
        r.sent.push({ changes: JSON.parse(JSON.stringify(changes)), ...extra });
        const answer = transport.batch(changes, extra);
        const hook = r.duringBatch;
        r.duringBatch = null;
        if (hook) await hook();
        return answer;
      },
    },
  });
  return r;
}

const data = (r: Rig, id: string) => r.engine.records.get(id)?.data;

type Case = [name: string, run: (h: RecordsHarness) => Promise<void>];

const cases: Case[] = [
  [
    "two edits before a flush send one change with the first base revision, the second time, at the first place",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      const revA = r.engine.records.get("a")!.rev!;
      r.clock.t = 2_000;
      await r.engine.putData("a", "note", { v: 1 });
      await r.engine.putData("b", "note", { v: 1 });
      r.clock.t = 3_000;
      await r.engine.putData("a", "note", { v: 2 });
      r.sent = [];
      await r.engine.sync();
      expect(r.sent).toHaveLength(1);
      expect(r.sent[0].changes.map((c) => [c.id, c.updatedAt, c.baseRev])).toEqual([
        ["a", 3_000, revA],
        ["b", 2_000, 0],
      ]);
      const stored = (await h.dump(BASE)).records.find((x) => x.id === "a");
      expect(stored?.data).toEqual({ v: 2 });
    },
  ],
  [
    "a change larger than the byte limit goes alone in its batch",
    async (h) => {
      const r = rig(h, { batchBytes: 300 });
      await r.engine.putData("s1", "note", { t: "x" });
      await r.engine.putData("big", "note", { t: "ж".repeat(400) });
      await r.engine.putData("s2", "note", { t: "y" });
      await r.engine.sync();
      expect(r.sent.map((b) => b.changes.map((c) => c.id))).toEqual([["s1"], ["big"], ["s2"]]);
      expect((await h.dump(BASE)).records.map((x) => x.id).sort()).toEqual(["big", "s1", "s2"]);
    },
  ],
  [
    "an edit made while its earlier change is in flight stays pending and goes out next, with no conflict",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 1 });
      r.duringBatch = async () => {
        r.clock.t = 5_000;
        await r.engine.putData("a", "note", { v: 2 });
      };
      await r.engine.sync();
      expect(r.engine.conflicts.size).toBe(0);
      expect(r.engine.pending).toBe(0);
      expect(r.sent).toHaveLength(2);
      expect((await h.dump(BASE)).records.find((x) => x.id === "a")?.data).toEqual({ v: 2 });
      expect(data(r, "a")).toEqual({ v: 2 });
    },
  ],
  [
    "an incoming record with the same time as a pending change replaces it without a notice",
    async (h) => {
      const r = rig(h);
      await r.engine.writeRecord("a", "note", 7_000, { v: "mine" });
      await h.put(BASE, { id: "a", kind: "note", updatedAt: 7_000, data: { v: "theirs" } });
      await r.engine.pull();
      expect(data(r, "a")).toEqual({ v: "theirs" });
      expect(r.engine.pending).toBe(0);
      expect(r.engine.supersededNotice).toBeNull();
    },
  ],
  [
    "an incoming deletion replaces a newer pending edit and shows the deletion notice",
    async (h) => {
      const r = rig(h);
      r.clock.t = 9_000;
      await r.engine.putData("a", "note", { v: "mine" });
      await h.put(BASE, { id: "a", kind: "note", updatedAt: 8_000, deleted: true });
      await r.engine.pull();
      expect(r.engine.records.get("a")).toMatchObject({ deleted: true, data: null });
      expect(r.engine.pending).toBe(0);
      expect(r.engine.supersededNotice).toMatchObject({ deleted: true, ids: ["a"] });
    },
  ],
  [
    "a later edit from another device wins over the local one; the local one is reported superseded",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      r.clock.t = 2_000;
      await r.engine.putData("a", "note", { v: "mine" });
      await h.put(BASE, { id: "a", kind: "note", updatedAt: 3_000, data: { v: "theirs" } });
      const superseded: string[] = [];
      r.engine.onSuperseded = (local) => superseded.push(local.id);
      await r.engine.sync();
      expect(data(r, "a")).toEqual({ v: "theirs" });
      expect(superseded).toEqual(["a"]);
      expect(r.engine.supersededNotice).toMatchObject({ deleted: false });
    },
  ],
  [
    "a later local edit wins over an older one from another device",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      await h.put(BASE, { id: "a", kind: "note", updatedAt: 2_000, data: { v: "theirs" } });
      r.clock.t = 4_000;
      await r.engine.putData("a", "note", { v: "mine" });
      await r.engine.sync();
      expect(data(r, "a")).toEqual({ v: "mine" });
      expect((await h.dump(BASE)).records.find((x) => x.id === "a")?.data).toEqual({ v: "mine" });
    },
  ],
  [
    "an edit of a record deleted later elsewhere ends as a tombstone with the deletion notice",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      await h.put(BASE, { id: "a", kind: "note", updatedAt: 50_000, deleted: true });
      r.clock.t = 2_000;
      await r.engine.putData("a", "note", { v: "mine" });
      await r.engine.sync();
      expect(r.engine.records.get("a")).toMatchObject({ deleted: true });
      expect(r.engine.liveRecords()).toEqual([]);
      expect(r.engine.supersededNotice?.deleted).toBe(true);
      expect(r.engine.pending).toBe(0);
    },
  ],
  [
    "a reset after compaction drops records that have no pending change",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.putData("b", "note", { v: 0 });
      await r.engine.sync();
      await h.put(BASE, { id: "b", kind: "note", updatedAt: 10_000, deleted: true });
      await h.compact(BASE);
      r.clock.t = 20_000;
      await r.engine.putData("a", "note", { v: 1 });
      await r.engine.sync();
      expect(r.engine.records.has("b")).toBe(false);
      expect(data(r, "a")).toEqual({ v: 1 });
      expect(r.engine.rev).toBe((await h.dump(BASE)).rev);
    },
  ],
  [
    "a batch sent after the section was erased elsewhere drops the pending work and the records",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      await h.transport(BASE).erase();
      r.clock.t = 2_000;
      await r.engine.putData("a", "note", { v: 1 });
      await r.engine.sync();
      expect(r.engine.erasedSeen).toBe(true);
      expect(r.engine.pending).toBe(0);
      expect(r.engine.liveRecords()).toEqual([]);
      expect((await h.dump(BASE)).records).toEqual([]);
    },
  ],
  [
    "the floor of a pull goes with the next batch",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 0 });
      await r.engine.sync();
      expect(r.sent[0].floor).toBeUndefined();
      const floor = r.engine.floor;
      expect(floor).toBe((await h.dump(BASE)).epoch);
      await r.engine.putData("a", "note", { v: 1 });
      await r.engine.sync();
      expect(r.sent[1].floor).toBe(floor);
    },
  ],
  [
    "a failed batch keeps the change queued and the error; the next sync delivers it",
    async (h) => {
      const r = rig(h);
      await r.engine.putData("a", "note", { v: 1 });
      await h.failNext(BASE, 1);
      await expect(r.engine.sync()).rejects.toBeTruthy();
      expect(r.engine.pending).toBe(1);
      expect(r.engine.lastError).not.toBeNull();
      await r.engine.sync();
      expect(r.engine.pending).toBe(0);
      expect(r.engine.lastError).toBeNull();
      expect((await h.dump(BASE)).records.map((x) => x.id)).toEqual(["a"]);
    },
  ],
  [
    "pages of 500 carry a device past many records to the backend's revision",
    async (h) => {
      await h.putMany(BASE, Array.from({ length: 1_203 }, (_, i) => ({ id: `r${i}`, kind: "note", updatedAt: 1 + i, data: { i } })));
      const r = rig(h);
      await r.engine.sync();
      expect(r.engine.liveRecords()).toHaveLength(1_203);
      expect(r.engine.rev).toBe((await h.dump(BASE)).rev);
    },
  ],
];

const backends: Array<[string, () => Promise<RecordsHarness> | RecordsHarness]> = [
  ["in-page fake", inPageHarness],
  ["fake backend program", programHarness],
];

describe.each(backends)("record conflicts against the %s", (_name, make) => {
  let h: RecordsHarness;
  beforeAll(async () => {
    h = await make();
  });
  afterAll(() => h?.stop());
  beforeEach(async () => {
    await h.reset();
  });
  it.each(cases)("%s", async (_case, run) => {
    await run(h);
  });
});
