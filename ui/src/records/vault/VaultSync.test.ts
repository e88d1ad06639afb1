// The engine on its own: write-through outcomes, page storage, and answers of
// the wrong shape. The backend is the in-page fake, called directly.

import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { InPageRecordsBackend } from "../testing/inPageBackend";
import { VaultConflictError, VaultNotSavedError } from "./errors";
import { indexedDbKv, kvStorage, memoryKv, wipeKvScope, type KvDatabase } from "./kv";
import { localSnapshotStorage } from "./localSnapshot";
import type { VaultStorage, VaultTransport } from "./types";
import { utf8Length, VaultSync } from "./VaultSync";

const BASE = "/memory/v1";

function direct(backend: InPageRecordsBackend, base = BASE): VaultTransport & { erase(): Promise<unknown> } {
  const call = async (method: string, path: string, body?: unknown) => {
    const r = backend.handle(method, path, body ?? null);
    if (r.status !== 200) throw { code: "provider_error", message: `status ${r.status}`, status: r.status };
    return r.body;
  };
  return {
    changes: (since, limit) => call("GET", `${base}/changes?since=${since}&limit=${limit}`),
    batch: (changes, extra) => call("POST", `${base}/batch`, { changes, ...extra }),
    erase: () => call("POST", `${base}/erase`, { confirm: "erase" }),
  };
}

function memoryStorage(): VaultStorage {
  let snap: unknown = null;
  return {
    load: async () => snap,
    save: async (s) => void (snap = JSON.parse(JSON.stringify(s))),
  };
}

function engine(transport: VaultTransport, storage: VaultStorage = memoryStorage(), clock = { t: 1_000 }) {
  return new VaultSync({ userId: "u1", transport, storage, now: () => clock.t++ });
}

describe("writeThrough", () => {
  it("restores the records and throws VaultNotSavedError when both attempts fail", async () => {
    const backend = new InPageRecordsBackend();
    const e = engine(direct(backend));
    await e.putData("keep", "entry", { v: "before" });
    await e.sync();
    backend.failNext(BASE, 2);
    const failure = await e
      .writeThrough(async () => {
        await e.putData("keep", "entry", { v: "after" });
        await e.putData("new", "entry", { v: 1 });
      })
      .catch((x: unknown) => x);
    expect((failure as Error).name).toBe("VaultNotSavedError");
    expect((failure as Error).message).toBe("status 503");
    expect(failure).toBeInstanceOf(VaultNotSavedError);
    expect(e.records.get("keep")?.data).toEqual({ v: "before" });
    expect(e.records.has("new")).toBe(false);
    expect(e.pending).toBe(0);
  });

  it("throws conflict when the backend answered conflict at the call's own time", async () => {
    const backend = new InPageRecordsBackend();
    const clock = { t: 1_000 };
    const e = engine(direct(backend), memoryStorage(), clock);
    await e.putData("a", "entry", { v: 0 });
    await e.sync();
    backend.put(BASE, { id: "a", kind: "entry", updatedAt: 900_000, data: { v: "elsewhere" } });
    const failure = await e.writeThrough(() => e.putData("a", "entry", { v: "mine" })).catch((x: unknown) => x);
    expect(failure).toBeInstanceOf(VaultConflictError);
    expect((failure as Error).message).toBe("conflict");
    expect(e.records.get("a")?.data).toEqual({ v: "elsewhere" });
  });

  it("succeeds when the sync failed after its changes already left the queue", async () => {
    const backend = new InPageRecordsBackend();
    const t = direct(backend);
    let pulls = 0;
    const e = engine({
      batch: t.batch,
      changes: async (since, limit) => {
        if (pulls++ >= 0) throw new Error("pull failed");
        return t.changes(since, limit);
      },
    });
    await expect(e.writeThrough(async () => (await e.putData("a", "entry", { v: 1 }), "written"))).resolves.toBe("written");
    expect(backend.dump(BASE).records.map((r) => r.id)).toEqual(["a"]);
  });

  it("of two concurrent write-throughs, the failing one takes back only its own record", async () => {
    const backend = new InPageRecordsBackend();
    const e = engine(direct(backend));
    backend.failNext(BASE, 2);
    const first = e.writeThrough(async () => {
      await e.putData("first", "entry", { v: 1 });
    });
    const second = e.writeThrough(async () => {
      await e.putData("second", "entry", { v: 2 });
      return "written";
    });
    const [a, b] = await Promise.allSettled([first, second]);
    expect(a.status).toBe("rejected");
    expect(b).toEqual({ status: "fulfilled", value: "written" });
    expect(e.records.has("first")).toBe(false);
    expect(e.records.get("second")?.data).toEqual({ v: 2 });
    expect(backend.dump(BASE).records.map((r) => r.id)).toEqual(["second"]);
  });

  it("rolls back when its function throws, and runs no sync", async () => {
    const backend = new InPageRecordsBackend();
    const e = engine(direct(backend));
    await expect(
      e.writeThrough(async () => {
        await e.putData("a", "entry", { v: 1 });
        throw new Error("tool failed");
      }),
    ).rejects.toThrow("tool failed");
    expect(e.records.has("a")).toBe(false);
    expect(backend.requests).toEqual([]);
  });
});

describe("page storage", () => {
  it("the key-value database reloaded through a new connection gives the same records and queue", async () => {
    const factory = new IDBFactory();
    const backend = new InPageRecordsBackend();
    const first = engine(direct(backend, "/vault/v1/notes"), kvStorage(indexedDbKv(factory, IDBKeyRange), "u1", "notes"));
    await first.load();
    await first.putData("synced", "note", { text: "при" });
    await first.sync();
    await first.putData("offline", "note", { text: "ещё не отправлено" });
    await first.remove("synced", "note");
    const again = engine(direct(backend, "/vault/v1/notes"), kvStorage(indexedDbKv(factory, IDBKeyRange), "u1", "notes"));
    await again.load();
    const byId = (e: VaultSync) => [...e.records.values()].sort((a, b) => a.id.localeCompare(b.id));
    expect(byId(again)).toEqual(byId(first));
    expect([...again.queue.values()]).toEqual([...first.queue.values()]);
    expect(again.rev).toBe(first.rev);
    expect(again.floor).toBe(first.floor);
  });

  it.each<[string, (db: KvDatabase) => Promise<void>]>([
    ["a meta of another version", (db) => db.write({ put: [["u1/notes/meta", { v: 2, rev: 5, queue: [] }]] })],
    ["nothing stored", async () => undefined],
  ])("the key-value copy with %s loads empty", async (_name, prepare) => {
    const db = memoryKv();
    await prepare(db);
    const e = engine(direct(new InPageRecordsBackend()), kvStorage(db, "u1", "notes"));
    await e.load();
    expect(e.records.size).toBe(0);
    expect(e.rev).toBe(0);
  });

  it("another user's snapshot is replaced at the next save", async () => {
    const other = new VaultSync({ userId: "someone-else", transport: direct(new InPageRecordsBackend()), storage: localSnapshotStorage("velora-memory-v1") });
    await other.load();
    await other.putData("theirs", "entry", { v: 1 });
    const mine = engine(direct(new InPageRecordsBackend()), localSnapshotStorage("velora-memory-v1"));
    await mine.load();
    expect(mine.records.size).toBe(0);
    await mine.putData("mine", "entry", { v: 1 });
    const saved = JSON.parse(localStorage.getItem("velora-memory-v1")!);
    expect(saved.userId).toBe("u1");
    expect(saved.records.map((r: { id: string }) => r.id)).toEqual(["mine"]);
  });

  it.each(["{not json", JSON.stringify({ v: 1, userId: "u1", rev: "7", records: "junk", queue: [null, { id: 3 }] })])(
    "a local snapshot of junk loads as what can be read: %s",
    async (text) => {
      localStorage.setItem("velora-finance-v1", text);
      const e = engine(direct(new InPageRecordsBackend()), localSnapshotStorage("velora-finance-v1"));
      await e.load();
      expect(e.records.size).toBe(0);
      expect(e.pending).toBe(0);
      expect(e.rev).toBe(0);
    },
  );

  it("a local-storage write that fails keeps the full-save mark and reports the error", async () => {
    const full: Storage = Object.assign(Object.create(localStorage), {
      getItem: () => null,
      setItem: () => {
        throw new DOMException("quota", "QuotaExceededError");
      },
    });
    const e = engine(direct(new InPageRecordsBackend()), localSnapshotStorage("velora-finance-v1", () => full));
    await e.load();
    await expect(e.putData("a", "op", { sum: 1 })).rejects.toThrow("quota");
    expect(e.fullSave).toBe(true);
    expect(e.lastError).toBeTruthy();
    expect(e.pending).toBe(1);
  });

  it("sign-out deletes only the section's keys", async () => {
    const db = memoryKv();
    await db.write({ put: [["u1/notes/meta", { v: 1 }], ["u1/notes/r/a", {}], ["u1/calendar/r/b", {}], ["u2/notes/r/c", {}]] });
    await wipeKvScope(db, "notes");
    expect([...db.map.keys()]).toEqual(["u1/calendar/r/b"]);
  });

  it("an IndexedDB that fails to open is opened again on the next use", async () => {
    const real = new IDBFactory();
    let opens = 0;
    const flaky = {
      open: (name: string, version?: number) => {
        if (opens++ === 0) throw new Error("blocked");
        return real.open(name, version);
      },
    } as unknown as IDBFactory;
    const db = indexedDbKv(flaky, IDBKeyRange);
    await expect(db.get("x")).rejects.toThrow("blocked");
    await db.write({ put: [["x", { ok: true }]] });
    expect(await db.get("x")).toEqual({ ok: true });
  });
});

describe("answers of the wrong shape", () => {
  const scripted = (answers: { batch?: unknown; changes?: unknown }): VaultTransport => ({
    batch: async () => answers.batch,
    changes: async () => answers.changes ?? { records: [], rev: 0, more: false },
  });

  it.each<[string, { batch?: unknown; changes?: unknown }]>([
    ["results not a list", { batch: { results: "ok" } }],
    ["no answer at all", { batch: null }],
    ["records not a list", { batch: { results: [{ id: "a", status: "applied", rev: 1 }] }, changes: { records: {}, rev: 1, more: false } }],
  ])("%s fails the sync and keeps the pending change", async (_name, answers) => {
    const e = engine(scripted(answers));
    await e.putData("a", "entry", { v: 1 });
    if (_name === "records not a list") {
      await expect(e.sync()).rejects.toBeTruthy();
      expect(e.records.get("a")?.data).toEqual({ v: 1 });
      return;
    }
    await expect(e.sync()).rejects.toBeTruthy();
    expect(e.pending).toBe(1);
    expect(e.lastError).toBeTruthy();
  });

  it("an unknown status is a refusal, and a text revision is not stored", async () => {
    const e = engine(
      scripted({
        batch: { results: [{ id: "a", status: "maybe" }, { id: "b", status: "applied", rev: "7" }] },
        changes: { records: [], rev: "9", more: false },
      }),
    );
    await e.putData("a", "entry", { v: 1 });
    await e.putData("b", "entry", { v: 2 });
    await e.flush();
    expect(e.rejected.get("a")?.status).toBe("maybe");
    expect(e.records.get("b")?.rev).toBeUndefined();
    await e.pull();
    expect(e.rev).toBe(0);
  });

  it("a page that says more but holds no records ends the pull", async () => {
    let calls = 0;
    const e = engine({ batch: async () => ({ results: [] }), changes: async () => (calls++, { records: [], rev: 4, more: true }) });
    await e.pull();
    expect(calls).toBe(1);
    expect(e.rev).toBe(4);
  });
});

describe("batch sizing", () => {
  it.each<[string, number]>([
    ["abc", 3],
    ["жё", 4],
    ["€", 3],
    ["😀", 4],
    ["\ud800", 3],
  ])("%s is %i bytes", (text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
  });
});
