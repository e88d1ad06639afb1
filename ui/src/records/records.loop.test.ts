// The records as the agent loop uses them: the memory tool and block, and the
// section tools' store handling, on the loop harness with a scripted model.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../agent/testing/harness";
import type { RunOptions } from "../agent/runtime/AgentRuntime";
import type { SessionAccess } from "../agent/session/types";
import { MEMORY_RULES } from "./memory/block";
import { MemoryStore } from "./memory/store";
import { registerSection, sectionStoreOver, unregisterSection } from "./sections";
import { financeModule } from "./finance";
import { CARD_ID } from "./finance/model";
import { DEFAULT_RATES, InPageRecordsBackend } from "./testing/inPageBackend";
import { inMemoryStorage } from "./vault/memoryStorage";
import type { VaultTransport } from "./vault/types";
import { VaultSync } from "./vault/VaultSync";
import { calendarModule } from "./calendar/section";
import { deviceZone, localText } from "./calendar/zones";
import { addDays } from "./dates";
import { notesModule } from "./notes/section";
import { sectionDef } from "../catalog";

let h: Harness;
beforeEach(() => {
  h = installHarness();
  localStorage.clear();
});
afterEach(() => {
  h.remove();
  unregisterSection("notes");
});

function backendTransport(backend: InPageRecordsBackend, base: string): VaultTransport {
  const call = async (method: string, path: string, body?: unknown) => {
    const r = backend.handle(method, path, body ?? null);
    if (r.status !== 200) throw { code: "provider_error", message: `status ${r.status}` };
    return r.body;
  };
  return {
    changes: (since, limit) => call("GET", `${base}/changes?since=${since}&limit=${limit}`),
    batch: (changes, extra) => call("POST", `${base}/batch`, { changes, ...extra }),
  };
}

function session(): SessionAccess & { log(): string } {
  let text = "";
  return {
    chatId: "chat-1",
    store: { load: async () => text || null, append: async (l) => void (text += l), write: async (c) => void (text = c) },
    memory: { remembered: new Set(), lastBrowserUrl: null, knownWindows: [], touchedAt: 0 },
    // The chat knows every task the log holds, so the log is kept between tasks.
    legacyHistory: () => ({ messages: [], anyKnown: true, lastTaskId: null }),
    log: () => text,
  };
}

function memoryOption(store: MemoryStore): NonNullable<RunOptions["memory"]> {
  return {
    enabled: store.enabled,
    rules: MEMORY_RULES,
    block: () => store.block(true),
    run: async (args, context) => {
      const r = await store.runCommand(args, context as never);
      return r.ok ? { ok: true, data: r.result, change: r.change } : { ok: false, error: r.error, code: r.code };
    },
  };
}

const systemText = (h: Harness, index: number) => String(h.modelCalls()[index].messages.find((m) => m.role === "system")?.content ?? "");

describe("the memory tool in a task", () => {
  it("an add lands in the task's memory changes and the block is logged once per session", async () => {
    const backend = new InPageRecordsBackend();
    const vault = new VaultSync({ userId: "u1", transport: backendTransport(backend, "/memory/v1"), storage: inMemoryStorage() });
    const store = new MemoryStore({ userId: "u1", vault, transport: { erase: async () => ({}) } });
    await store.load();
    const s = session();
    const features = { memory: true } as unknown as RunOptions["features"];

    h.script("t1-1", calls(toolCall("memory", { command: "add", kind: "about", text: "Бухгалтер в агентстве" }, "m1")));
    h.script("t1-2", reply("Запомнила."));
    const first = await h.run({ taskId: "t1", request: "Я бухгалтер в агентстве, запомни", memory: memoryOption(store), session: s, features });
    expect(first.status).toBe("completed");
    expect(first.memoryChanges).toEqual([{ action: "add", text: "Бухгалтер в агентстве" }]);
    expect(backend.dump("/memory/v1").records.map((r) => (r.data as { text: string }).text)).toEqual(["Бухгалтер в агентстве"]);
    expect(systemText(h, 0)).toContain("Пока пусто.");
    expect(systemText(h, 0)).toContain("Пополняй её инструментом memory");

    h.script("t2-1", reply("Готово."));
    await h.run({ taskId: "t2", request: "Что ещё?", memory: memoryOption(store), session: s, features });
    // The same session keeps the block it started with; the new fact shows in the next session.
    const second = h.modelCalls().find((c) => c.callId === "t2-1")!;
    expect(String(second.messages.find((m) => m.role === "system")?.content)).toContain("Пока пусто.");
    expect(s.log().split("\n").filter((l) => l.includes('"kind":"memory"'))).toHaveLength(1);
  });

  it("a switched-off memory gives the task no block, no rules and a refusing tool", async () => {
    const store = new MemoryStore({ userId: "u1", vault: new VaultSync({ userId: "u1", transport: backendTransport(new InPageRecordsBackend(), "/memory/v1"), storage: inMemoryStorage() }), transport: { erase: async () => ({}) } });
    await store.load();
    h.script("t1-1", calls(toolCall("memory", { command: "view" }, "m1")));
    h.script("t1-2", reply("Ок."));
    const task = await h.run({ request: "Покажи память", memory: { ...memoryOption(store), enabled: false }, features: { memory: true } as unknown as RunOptions["features"] });
    expect(systemText(h, 0)).not.toContain("Память — что ты знаешь");
    expect(systemText(h, 0)).not.toContain("Пополняй её инструментом memory");
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: false, error: "Память для этой задачи выключена" });
  });
});

describe("section tools in a task", () => {
  const seen: Array<{ name: string; context: Record<string, unknown>; live: number }> = [];
  beforeEach(() => {
    seen.length = 0;
    registerSection({
      id: "notes",
      runTool: async (vault, name, _args, context) => {
        seen.push({ name, context, live: vault.liveRecords().length });
        return { ok: true, data: { notes: vault.liveRecords().map((r) => r.data) } };
      },
    });
  });

  it("a switched-off section answers its text without touching a store", async () => {
    let asked = 0;
    h.script("t1-1", calls(toolCall("notes_query", {}, "n1")));
    h.script("t1-2", reply("Ок."));
    const task = await h.run(
      { request: "Что в заметках?", features: { sections: { notes: false } } as unknown as RunOptions["features"] },
      { vaultSync: () => (asked++, null) },
    );
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: false, error: "Заметки для этого аккаунта недоступны" });
    expect(asked).toBe(0);
    expect(seen).toEqual([]);
  });

  it("with the backend down the tool works on the shared store's device copy", async () => {
    const down: VaultTransport = { changes: () => Promise.reject(new Error("offline")), batch: () => Promise.reject(new Error("offline")) };
    const storage = inMemoryStorage();
    await storage.save({ v: 1, userId: "u1", rev: 3, records: [{ id: "n1", kind: "note", updatedAt: 1, deleted: false, data: { title: "Список покупок" }, rev: 3 }], queue: [] });
    const shared = sectionStoreOver("notes", new VaultSync({ userId: "u1", transport: down, storage }))!;
    h.script("t1-1", calls(toolCall("notes_query", {}, "n1")));
    h.script("t1-2", reply("Ок."));
    const task = await h.run(
      { request: "Что в заметках?", features: { sections: { notes: true } } as unknown as RunOptions["features"], opScope: "scope-1" },
      { vaultSync: (kind) => (kind === "notes" ? (shared as never) : null) },
    );
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: true, data: { notes: [{ title: "Список покупок" }] } });
    expect(seen[0].context.op).toBe("scope-1:1:n1");
  });

  it("without a shared store the call gets its own, which fails when the backend is down", async () => {
    h.script("t1-1", calls(toolCall("notes_query", {}, "n1")));
    h.script("t1-2", reply("Ок."));
    const task = await h.run({ request: "Что в заметках?", features: { sections: { notes: true } } as unknown as RunOptions["features"] });
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: false, error: "Заметки сейчас не ответили. Скажи человеку, что не вышло, — пусть повторит позже." });
    expect(seen).toEqual([]);
  });
});

describe("the finance section in a task", () => {
  afterEach(() => unregisterSection("finance"));

  it("a task from the section gets the section note and free money at fetched rates", async () => {
    registerSection(financeModule);
    const backend = new InPageRecordsBackend();
    backend.put("/finance/v1", { id: CARD_ID, kind: "account", updatedAt: 1, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 1_000_000, source: "manual" } });
    backend.put("/finance/v1", { id: "usd", kind: "account", updatedAt: 2, data: { name: "Доллары", type: "cash", currency: "USD", openingBalance: 10_000, source: "manual" } });
    const shared = sectionStoreOver("finance", new VaultSync({ userId: "u1", transport: backendTransport(backend, "/finance/v1"), storage: inMemoryStorage() }))!;
    // No screen has fetched rates in this window: the tool has to.
    h.route("GET", "/finance/v1/rates", () => DEFAULT_RATES);
    h.script("t1-1", calls(toolCall("finance_query", { free: true }, "f1")));
    h.script("t1-2", reply("Свободно около 19 тысяч."));
    const task = await h.run(
      { request: "Сколько у меня свободно?", section: "finance", features: { finance: true } as unknown as RunOptions["features"] },
      { financeSync: () => shared as never },
    );
    expect(systemText(h, 0)).toContain("Человек пишет из раздела «Мои финансы»: вопрос без предмета");
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: true, data: { free: { on_accounts: "19 050 ₽", approximate: "по курсу ЦБ на 2026-01-15" } } });
  });
});

describe("the records' lines for every model call", () => {
  afterEach(() => unregisterSection("calendar"));
  const onFeatures = { sections: { notes: true, calendar: true } } as unknown as RunOptions["features"];
  const store = (section: "notes" | "calendar", backend: InPageRecordsBackend, storage = inMemoryStorage()) =>
    sectionStoreOver(section, new VaultSync({ userId: "u1", transport: backendTransport(backend, `/vault/v1/${section}`), storage }))!;

  it("the call after calendar_add sees tomorrow's new entry", async () => {
    registerSection(calendarModule);
    const backend = new InPageRecordsBackend();
    const shared = store("calendar", backend);
    const tomorrow = addDays(localText(Date.now(), deviceZone()).slice(0, 10), 1);
    h.script("t1-1", calls(toolCall("calendar_add", { items: [{ kind: "event", title: "Стоматолог", date: tomorrow, time: "12:00", minutes: 30 }] }, "c1")));
    h.script("t1-2", reply("Записала."));
    const task = await h.run(
      { request: "завтра в 12 стоматолог", section: "calendar", features: onFeatures },
      { vaultSync: (kind) => (kind === "calendar" ? (shared as never) : null) },
    );
    expect(task.toolCalls[0]?.result, JSON.stringify(task.toolCalls[0]?.result)).toMatchObject({ ok: true });
    expect(systemText(h, 0)).toMatch(/Завтра, [^\n]*: ничего\./);
    expect(systemText(h, 1)).toMatch(/Завтра, [^\n]*«Стоматолог»/);
  });

  it("the notes block counts what another device wrote: the store is synchronised first", async () => {
    registerSection(notesModule);
    const backend = new InPageRecordsBackend();
    const storage = inMemoryStorage();
    const note = (id: string, title: string, rev: number) => ({ id, kind: "note", updatedAt: rev, deleted: false, data: { title, body: title }, rev });
    await storage.save({ v: 1, userId: "u1", rev: 1, records: [note("n1", "Список покупок", 1)], queue: [] });
    backend.put("/vault/v1/notes", { id: "n1", kind: "note", updatedAt: 1, data: { title: "Список покупок", body: "Список покупок" } });
    backend.put("/vault/v1/notes", { id: "n2", kind: "note", updatedAt: 2, data: { title: "С телефона", body: "С телефона" } });
    const shared = store("notes", backend, storage);
    h.script("t1-1", reply("Ок."));
    await h.run({ request: "привет", features: onFeatures }, { vaultSync: (kind) => (kind === "notes" ? (shared as never) : null) });
    expect(systemText(h, 0).match(/Заметки человека[^\n]*/)?.[0]).toBe("Заметки человека: 2.");
  });

  it.each([
    ["no store at all", () => null],
    ["a store that fails to load", () => ({ loaded: false, load: () => Promise.reject(new Error("disk")), runTool: async () => ({ ok: false }) })],
  ])("with %s the calendar line stays", async (_case, calendar) => {
    registerSection(calendarModule);
    h.script("t1-1", reply("Ок."));
    await h.run({ request: "что у меня завтра", section: "calendar", features: onFeatures }, { vaultSync: (kind) => (kind === "calendar" ? (calendar() as never) : null) });
    expect(systemText(h, 0)).toMatch(/Сейчас [^\n]+\.\nДальше: /);
  });

  it("an unknown section is named in plain words", () => {
    expect(sectionDef("calendar").toolPrefix).toBe("calendar_");
    expect(() => sectionDef("budget")).toThrow("Неизвестный раздел: budget");
  });
});
