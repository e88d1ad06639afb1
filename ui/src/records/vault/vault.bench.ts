// Side by side in one run: a device pulling 20,000 records in pages of 500
// from the in-page fake against only parsing those pages (the engine may cost
// at most about three parses), and saving one changed record of a
// 20,000-record store incrementally against a full save (about twenty times
// less work at least).
import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { InPageRecordsBackend } from "../testing/inPageBackend";
import { kvStorage, memoryKv, indexedDbKv } from "./kv";
import type { VaultTransport } from "./types";
import { VaultSync } from "./VaultSync";

const BASE = "/vault/v1/notes";
const COUNT = 20_000;

const backend = new InPageRecordsBackend();
for (let i = 0; i < COUNT; i++) backend.put(BASE, { id: `note-${i}`, kind: "note", updatedAt: 1 + i, data: { title: `Заметка ${i}`, body: "текст заметки ".repeat(8) } });
const pages: string[] = [];
for (let since = 0; ; ) {
  const page = backend.handle("GET", `${BASE}/changes?since=${since}&limit=500`, null).body as { records: unknown[]; rev: number; more: boolean };
  pages.push(JSON.stringify(page));
  if (!page.more) break;
  since = page.rev;
}

/**
 * The backend as the page sees it: each page arrives as text (the fake's own
 * work of making it is the server's, so it is made once) and is parsed here.
 */
const texts = new Map<string, string>();
function overText(): VaultTransport {
  const text = (method: string, path: string, body: unknown) => {
    const key = `${method} ${path}`;
    let t = method === "GET" ? texts.get(key) : undefined;
    if (t === undefined) {
      t = JSON.stringify(backend.handle(method, path, body).body);
      if (method === "GET") texts.set(key, t);
    }
    return JSON.parse(t) as unknown;
  };
  return {
    changes: async (since, limit) => text("GET", `${BASE}/changes?since=${since}&limit=${limit}`, null),
    batch: async (changes) => text("POST", `${BASE}/batch`, { changes }),
  };
}

describe("pulling 20,000 records", () => {
  bench("the engine's pull into a fresh store (in-memory key-value copy)", async () => {
    const engine = new VaultSync({ userId: "u1", transport: overText(), storage: kvStorage(memoryKv(), "u1", "notes") });
    await engine.pull();
  });
  bench("JSON.parse of the same pages", () => {
    for (const p of pages) JSON.parse(p);
  });
});

// Made on first use, so its IndexedDB work does not run beside the pull above.
let loading: Promise<VaultSync> | null = null;
const loaded = () =>
  (loading ??= (async () => {
    const engine = new VaultSync({ userId: "u1", transport: overText(), storage: kvStorage(indexedDbKv(new IDBFactory(), IDBKeyRange), "u1", "notes") });
    await engine.pull();
    return engine;
  })());
let n = 0;

describe("saving one changed record of 20,000", () => {
  bench("incremental save", async () => {
    const engine = await loaded();
    await engine.putData("note-7", "note", { title: `правка ${n++}` });
  });
  bench("full save", async () => {
    const engine = await loaded();
    engine.fullSave = true;
    await engine.putData("note-7", "note", { title: `правка ${n++}` });
  });
});
