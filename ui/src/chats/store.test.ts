import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { preloadChatStore, preloadedChats, type StoredChat } from "./preload";
import { slimChat } from "./slim";
import { ChatList, serialiseForDisk, TASK_END_SAVE_WAIT_MS } from "./store";
import { namesOf, storedChat } from "./testing";
import { ACTIVE_CHAT_KEY, CHATS_STORAGE_KEY, type ChatRecord, type ChatTask } from "./types";

let shell: FakeShell;

function chat(id: string, updatedAt: string, extra: Partial<ChatRecord> = {}): ChatRecord {
  return { id, title: id, titleSource: "user", createdAt: updatedAt, updatedAt, messages: [], ...extra };
}

function task(id: string, status: string, extra: Record<string, unknown> = {}): ChatTask {
  return {
    id,
    title: id,
    request: "r",
    amendments: [],
    plan: [],
    logs: [],
    toolCalls: [],
    provider: "velora",
    model: "auto",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: "2026-01-01T10:00:00.000Z",
    status,
    source: "main",
    events: [],
    heartbeatAt: "",
    artifacts: [],
    resourceWait: { key: "screen", label: "экрану", ownerTaskId: "x", ownerTitle: "x" },
    ...extra,
  } as ChatTask;
}

function withTask(id: string, t: ChatTask, updatedAt = "2026-01-01T10:00:00.000Z"): ChatRecord {
  return chat(id, updatedAt, {
    messages: [
      { id: `${id}-u`, role: "user", content: "do it", createdAt: updatedAt },
      { id: `${id}-a`, role: "assistant", content: "", createdAt: updatedAt, task: t },
    ],
  });
}

const disk = (chats: unknown[]) => ({ diskStore: true, chats: chats as StoredChat[] });
const written = () => shell.calls("chat_store_write").map((c) => c.args.chatId as string);
const indexed = () => shell.calls("chat_store_index").map((c) => c.args.ids as string[]);

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
  shell.on("chat_store_write", ok(null));
  shell.on("chat_store_index", ok(null));
  shell.on("session_prune", ok(null));
  shell.on("session_delete", ok(null));
  shell.on("api_request", ok(null));
});

afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

describe("loading the chat list", () => {
  it("stays on page storage for the whole run when the preload lost the 3 s race", async () => {
    vi.useFakeTimers();
    shell.on("chat_store_load", "pending");
    const preload = preloadChatStore();
    await vi.advanceTimersByTimeAsync(3000);
    await preload;
    shell.answer(shell.calls("chat_store_load")[0].id, true, [JSON.stringify(chat("late", "2026-02-01"))]);
    await vi.advanceTimersByTimeAsync(0);

    const list = new ChatList({ preload: preloadedChats() });
    expect(list.chats.map((c) => c.id)).not.toContain("late");
    expect(shell.calls("session_prune")).toHaveLength(0);
    list.renameChat(list.activeChatId, "Отчёт");
    await vi.advanceTimersByTimeAsync(400);
    expect(JSON.parse(localStorage.getItem(CHATS_STORAGE_KEY)!)[0].title).toBe("Отчёт");
    expect(shell.calls("chat_store_write")).toHaveLength(0);
  });

  it.each([
    { name: "same time: the disk copy wins and the local key goes at once", local: "2026-01-01T10:00:00Z", title: "disk", keyKept: false },
    { name: "newer local copy wins and the key stays until a disk save", local: "2026-01-02T10:00:00Z", title: "local", keyKept: true },
  ])("merge: $name", ({ local, title, keyKept }) => {
    localStorage.setItem(CHATS_STORAGE_KEY, JSON.stringify([chat("a", local, { title: "local" })]));
    const list = new ChatList({ preload: disk([chat("a", "2026-01-01T10:00:00Z", { title: "disk" }), chat("b", "2025-12-01T00:00:00Z")]) });
    expect(list.getChat("a")!.title).toBe(title);
    expect(list.chats.map((c) => c.id)).toEqual(["a", "b"]);
    expect(localStorage.getItem(CHATS_STORAGE_KEY) !== null).toBe(keyKept);
    expect(shell.calls("session_prune")[0].args.keep).toEqual(["a", "b"]);
  });

  it("repairs every live status the previous run left behind and remembers the tasks that used credits", () => {
    const live = ["queued", "planning", "running", "waiting_resource", "waiting_permission", "waiting_input", "paused"];
    const chats = [
      ...live.map((s, i) => withTask(`c${i}`, task(`t-${s}`, s, { creditsUsed: s === "running" ? 3 : 0 }))),
      withTask("credits", task("t-credits", "waiting_credits", { creditsUsed: 2 })),
      withTask("done", task("t-done", "completed")),
    ];
    const now = new Date("2026-01-01T10:00:05.000Z");
    const list = new ChatList({ preload: disk(chats), now: () => now });
    const byTask = (id: string) => list.chats.flatMap((c) => c.messages).find((m) => m.task?.id === id)!.task!;
    for (const s of live) {
      const t = byTask(`t-${s}`);
      expect(t).toMatchObject({ status: "failed", interruptedAt: now.toISOString(), finishedAt: now.toISOString(), durationMs: 5000 });
      expect(t.summary).toBe("Выполнение прервано закрытием приложения. Можно повторить задачу и посмотреть сделанные изменения.");
      expect(t.resourceWait).toBeUndefined();
      expect(t.logs.at(-1)).toMatchObject({ kind: "error", title: "Выполнение прервано закрытием приложения" });
      expect(t.events.at(-1)).toMatchObject({ kind: "task_failed", label: "Прервано закрытием приложения" });
    }
    expect(byTask("t-credits")).toMatchObject({ status: "stopped", stopReason: "credits", durationMs: 5000 });
    expect(byTask("t-credits").events.at(-1)).toMatchObject({ kind: "task_stopped", label: "Остановлено закрытием приложения на паузе по кредитам" });
    expect(byTask("t-done")).toEqual(chats.at(-1)!.messages[1].task);
    expect(list.takeRepairedTasks().map((t) => t.id).sort()).toEqual(["t-credits", "t-running"]);
    expect(list.takeRepairedTasks()).toEqual([]);
  });

  it("skips and normalises bad stored data and never starts without a visible chat", () => {
    localStorage.setItem(CHATS_STORAGE_KEY, "{not json");
    localStorage.setItem(ACTIVE_CHAT_KEY, "gone");
    const huge = "x".repeat(3_000_000);
    const list = new ChatList({
      preload: disk([
        { id: "s", section: "finance", titleSource: "robot", permissionMode: "partial", model: "  ", title: "", messages: [] },
        { id: "h", title: "Новый чат", titleSource: "weird", updatedAt: 7, messages: [null, 5, { role: "bot" }, { role: "user", content: huge }] },
      ]),
    });
    expect(localStorage.getItem(CHATS_STORAGE_KEY)).toBeNull();
    const section = list.getChat("s")!;
    expect(section).toEqual({ id: "s", title: "Новая задача", titleSource: "local", createdAt: "", updatedAt: "", nameForm: "shown", section: "finance", messages: [] });
    const h = list.getChat("h")!;
    expect(h.titleSource).toBe("local");
    expect(h.messages).toHaveLength(1);
    expect(h.messages[0].content).toHaveLength(3_000_000);
    expect(list.activeChatId).toBe("h");
    expect(localStorage.getItem(ACTIVE_CHAT_KEY)).toBe("h");

    const onlySection = new ChatList({ preload: disk([{ id: "s", section: "notes", messages: [] }]) });
    expect(onlySection.chats).toHaveLength(2);
    expect(onlySection.activeChat?.section).toBeUndefined();
  });
});

describe("saving the chat list", () => {
  it("writes every chat, not only the first 100; the index names the sections first, then the newest", async () => {
    vi.useFakeTimers();
    const list = new ChatList({ preload: disk([]) });
    for (let i = 100; i >= 0; i--) list.newChat({ activate: false });
    const section = list.newChat({ section: "calendar" });
    await vi.advanceTimersByTimeAsync(999);
    expect(written()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const visible = list.chats.filter((c) => !c.section);
    expect(visible).toHaveLength(102);
    expect(written()).toHaveLength(103);
    expect(indexed()).toEqual([[section.id, ...[...visible].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0)).map((c) => c.id)]]);

    // Only what changed goes out again; the index only when its order changed.
    list.renameChat(visible[101].id, "новое имя");
    await vi.advanceTimersByTimeAsync(1000);
    expect(written().slice(103)).toEqual([visible[101].id]);
    expect(indexed()).toHaveLength(2);
    expect(indexed()[1].slice(0, 2)).toEqual([section.id, visible[101].id]);
  });

  it("a chat's text is its stored form, byte for byte, however its messages were written before", () => {
    const long = "д".repeat(3_000);
    const busy = withTask("a", task("t", "completed", { toolCalls: [{ call: { id: "c", name: "write_file", args: { content: long } }, result: { ok: true, data: { huge: long } }, durationMs: 5 }] }));
    const withFolder = { ...busy, workspacePath: "/home/u/Документы", owner: "u-1", title: 'кавычки " и \\ и $& $1' };
    for (const c of [busy, withFolder, chat("empty", "2026-01-01T00:00:00Z")]) {
      expect(serialiseForDisk(c)).toBe(JSON.stringify(slimChat(c)));
      expect(serialiseForDisk(c)).toBe(JSON.stringify(slimChat(c)));
    }
    expect(serialiseForDisk(busy)).not.toContain("huge");
  });

  it("a refused call keeps its error and its code, and loses its data, in the stored form", () => {
    const refused = { ok: false, error: "date_mismatch — 31.12 — четверг", errorCode: "date_mismatch", data: { choices: ["Четверг", "Пятница"] } };
    const stored = JSON.parse(serialiseForDisk(withTask("a", task("t", "completed", { toolCalls: [{ call: { id: "c", name: "calendar_add", args: {} }, result: refused, durationMs: 5 }] }))));
    const result = stored.messages.find((m: { task?: unknown }) => m.task).task.toolCalls[0].result;
    expect(result).toEqual({ ok: false, error: "date_mismatch — 31.12 — четверг", errorCode: "date_mismatch" });
  });

  it("a burst of saves reaches the store as the first and the last write", async () => {
    const list = new ChatList({ preload: disk([chat("a", "2026-01-01T00:00:00Z")]) });
    const seen: string[] = [];
    shell.on("chat_store_write", (args) => {
      seen.push(JSON.parse(args.content as string).title);
      return seen.length === 1 ? "pending" : ok(null);
    });
    const saves: Promise<void>[] = [];
    for (const title of ["one", "two", "three", "four"]) {
      list.renameChat("a", title);
      saves.push(list.saveNow());
    }
    await vi.waitFor(() => expect(seen).toEqual(["one"]));
    shell.answer(shell.calls("chat_store_write")[0].id, true, null);
    await Promise.all(saves);
    expect(seen).toEqual(["one", "four"]);
    expect(localStorage.getItem(CHATS_STORAGE_KEY)).toBeNull();
  });

  it("a chat over 8,000,000 characters is written whole, and not again at a start that changed nothing", async () => {
    const big = "y".repeat(1_000_000);
    const messages = Array.from({ length: 12 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: big, createdAt: "" }) as const);
    const last = { id: "last", role: "user" as const, content: "the last request", createdAt: "" };
    const list = new ChatList({ preload: disk([chat("big", "2026-01-01T00:00:00Z", { messages: [...messages, last] })]) });
    list.patchChat("big", {});
    await list.saveNow();
    const content = shell.calls("chat_store_write")[0].args.content as string;
    expect(content.length).toBeGreaterThan(12_000_000);
    const stored = JSON.parse(content) as ChatRecord;
    expect(stored.messages).toEqual([...messages, last]);
    expect(list.chats).toHaveLength(1);
    // The next start reads it back as written and writes nothing.
    const again = new ChatList({ preload: disk([stored]) });
    await again.saveNow();
    expect(shell.calls("chat_store_write")).toHaveLength(1);
  });

  describe("a chat past what the store reads back as one file", () => {
    // A small limit stands in for the store's: its exchanges in Cyrillic, two bytes a letter.
    const LIMIT = 40_000;
    const at = (n: number, s: number) => `2026-01-01T${String(Math.floor(n / 60)).padStart(2, "0")}:${String(n % 60).padStart(2, "0")}:0${s}.000Z`;
    const exchange = (n: number) => [
      { id: `u${n}`, role: "user" as const, content: `запрос ${n} `.repeat(40), createdAt: at(n, 0) },
      { id: `a${n}`, role: "assistant" as const, content: `ответ ${n} `.repeat(80), createdAt: at(n, 1) },
    ];
    const long = (count: number) => chat("long", "2026-01-01T09:00:00.000Z", { owner: "u-1", workspacePath: "/home/u/Документы", messages: Array.from({ length: count }, (_, n) => exchange(n)).flat() });
    const stored = () => shell.calls("chat_store_write").map((c) => JSON.parse(c.args.content as string) as ChatRecord);

    it("keeps its newest exchanges, moves every earlier message unchanged to a chat of its own, and says where they went", async () => {
      const original = long(26);
      expect(new TextEncoder().encode(JSON.stringify(original)).length).toBeGreaterThan(LIMIT);
      const list = new ChatList({ preload: disk([original]), diskChatBytes: LIMIT });
      list.patchChat("long", {});
      await list.saveNow();
      const files = stored();
      expect(files).toHaveLength(2);
      for (const file of files) expect(new TextEncoder().encode(JSON.stringify(file)).length).toBeLessThanOrEqual(LIMIT);
      const kept = files.find((c) => c.id === "long")!;
      const aside = files.find((c) => c.id !== "long")!;
      const [note, ...newest] = kept.messages;
      // Nothing lost, nothing changed, in order; the chat still begins with a request.
      expect([...aside.messages, ...newest]).toEqual(original.messages);
      expect(newest[0].role).toBe("user");
      expect(newest.at(-1)).toEqual(original.messages.at(-1));
      expect(aside.title).toBe("long · ранние сообщения");
      expect(note).toMatchObject({ role: "assistant", content: "Ранние сообщения этой задачи перенесены в отдельный чат «long · ранние сообщения»: одним файлом история стала слишком большой." });
      expect(aside).toMatchObject({ owner: "u-1", workspacePath: "/home/u/Документы", updatedAt: original.messages[aside.messages.length - 1].createdAt });
      // Both are listed, the chat itself first, and both are in the window's list.
      expect(indexed().at(-1)).toEqual(["long", aside.id]);
      expect(list.chats.map((c) => c.id)).toEqual(["long", aside.id]);
      // Saved again unchanged, neither is written again.
      await list.saveNow();
      expect(stored()).toHaveLength(2);
    });

    it("far over the limit, moves its history to as many chats as it takes, each one readable and nothing lost", async () => {
      const original = long(120);
      const list = new ChatList({ preload: disk([original]), diskChatBytes: LIMIT });
      list.patchChat("long", {});
      await list.saveNow();
      const files = stored();
      expect(files.length).toBeGreaterThan(3);
      for (const file of files) expect(new TextEncoder().encode(JSON.stringify(file)).length).toBeLessThanOrEqual(LIMIT);
      // Every chat but the oldest begins with the note of where its earlier messages went.
      const own = new Set(original.messages.map((m) => m.id));
      const notes = files.flatMap((f) => f.messages.filter((m) => !own.has(m.id)));
      expect(notes).toHaveLength(files.length - 1);
      const history = files.flatMap((f) => f.messages.filter((m) => own.has(m.id))).sort((a, b) => (a.createdAt < b.createdAt ? -1 : 1));
      expect(history).toEqual(original.messages);
      expect(list.chats).toHaveLength(files.length);
    });

    it("writes a chat under the limit whole, and one whose last exchange alone is over it whole too", async () => {
      const short = long(3);
      const huge = chat("huge", "2026-01-01T00:00:00.000Z", { messages: [exchange(0)[0], { id: "big", role: "user", content: "ж".repeat(LIMIT), createdAt: "" }] });
      const list = new ChatList({ preload: disk([short, huge]), diskChatBytes: LIMIT });
      list.patchChat("long", {});
      list.patchChat("huge", {});
      await list.saveNow();
      expect(Object.fromEntries(stored().map((c) => [c.id, c.messages.length]))).toEqual({ long: 6, huge: 2 });
      expect(list.chats).toHaveLength(2);
    });
  });

  it("a failed disk write falls back to page storage and reports once; a refused page write is retried once smaller", async () => {
    const list = new ChatList({ preload: disk([chat("a", "2026-01-01T00:00:00Z", { messages: [{ id: "u", role: "user", content: "z".repeat(700_000), createdAt: "" }, { id: "u2", role: "user", content: "q", createdAt: "" }] })]) });
    shell.on("chat_store_write", fail("disk full"));
    const sizes: number[] = [];
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === CHATS_STORAGE_KEY) {
        sizes.push(value.length);
        if (value.length > 600_000) throw new DOMException("quota", "QuotaExceededError");
      }
      setItem.call(this, key, value);
    });
    list.patchChat("a", {});
    await list.saveNow();
    expect(sizes).toHaveLength(2);
    expect(sizes[1]).toBeLessThanOrEqual(500_000);
    const stored = JSON.parse(localStorage.getItem(CHATS_STORAGE_KEY)!) as ChatRecord[];
    expect(stored[0].messages.at(-1)!.content).toBe("q");
    list.patchChat("a", {});
    await list.saveNow();
    const errors = shell.calls("api_request").filter((c) => c.args.path === "/telemetry/error").map((c) => c.args.body as Record<string, unknown>);
    expect(errors).toEqual([expect.objectContaining({ component: "chat:storage", error_type: "history_disk_not_saved", message: "disk full; chats=1" })]);
  });

  it("deleting the only visible chat leaves one empty chat with its mode and model, saved at once", async () => {
    const list = new ChatList({ preload: disk([chat("a", "2026-01-01T00:00:00Z", { permissionMode: "full", model: "velora-max", messages: [{ id: "u", role: "user", content: "hi", createdAt: "" }] })]) });
    list.deleteChat("a");
    expect(list.chats).toHaveLength(1);
    const fresh = list.chats[0];
    expect(fresh).toMatchObject({ permissionMode: "full", model: "velora-max", messages: [], title: "Новая задача", titleSource: "local" });
    expect(list.activeChatId).toBe(fresh.id);
    await list.lastSave;
    expect(indexed()).toEqual([[fresh.id]]);
    expect(shell.calls("session_delete")[0].args).toEqual({ chatId: "a" });
  });
});

describe("chat operations", () => {
  it("titles: the short title, a model title once and never over the user's", () => {
    const list = new ChatList({ preload: disk([]) });
    const id = list.activeChatId;
    list.beginExchange(id, "раз два  три\nчетыре пять шесть семь");
    expect(list.getChat(id)!.title).toBe("раз два три четыре пять шесть…");
    list.applyModelTitle(id, "  Модель   думает  ");
    expect(list.getChat(id)).toMatchObject({ title: "Модель думает", titleSource: "model" });
    list.applyModelTitle(id, "Другое");
    expect(list.getChat(id)!.title).toBe("Модель думает");
    list.renameChat(id, "Моё");
    list.applyModelTitle(id, "Снова модель");
    expect(list.getChat(id)).toMatchObject({ title: "Моё", titleSource: "user" });
  });

  it("replaces only the records it changes", () => {
    const list = new ChatList({ preload: disk([withTask("a", task("t1", "completed")), chat("b", "2025-01-01T00:00:00Z")]) });
    const [a, b] = list.chats;
    const updated = a.updatedAt;
    list.patchTask("t1", (t) => ({ ...t, summary: "done" }));
    expect(list.chats[1]).toBe(b);
    expect(list.chats[0]).not.toBe(a);
    expect(list.chats[0].updatedAt).toBe(updated);
    expect(a.messages[1].task!.summary).toBeUndefined();
  });
});

describe("chats of different accounts on one computer", () => {
  it("shows each account its own chats only, gives old unowned chats to the first account, and saves every account's", async () => {
    const list = new ChatList({
      preload: disk([
        chat("legacy", "2026-01-01T09:00:00.000Z"),
        chat("theirs", "2026-01-02T09:00:00.000Z", { owner: "u-other" }),
        chat("theirs-notes", "2026-01-02T09:00:00.000Z", { owner: "u-other", section: "notes" }),
      ]),
    });
    const ids = () => list.chats.map((c) => c.id).sort();

    list.setOwner("u-first");
    expect(ids()).toEqual(["legacy"]);
    expect(list.getChat("legacy")?.owner).toBe("u-first");
    expect(list.sectionChat("notes")).toBeNull();
    const made = list.newChat();
    expect(made.owner).toBe("u-first");

    // A new account (a guest after sign-out): none of the first account's chats, an empty one of its own.
    list.setOwner("u-guest");
    expect(list.chats.filter((c) => !c.section)).toHaveLength(1);
    expect(list.chats[0].messages).toEqual([]);
    expect(list.chats.every((c) => c.owner === "u-guest")).toBe(true);
    expect(list.activeChat?.owner).toBe("u-guest");

    await list.saveNow();
    const saved = list.savedSet().map((c) => c.id);
    for (const id of ["legacy", made.id, "theirs", "theirs-notes"]) expect(saved).toContain(id);

    // Back to the first account: its chats as they were.
    list.setOwner("u-first");
    expect(ids()).toEqual(["legacy", made.id].sort());
  });

  it("a start shows the last account's chats only, before the session is known", () => {
    localStorage.setItem("velora-chats-owner", "u-b");
    const list = new ChatList({ preload: disk([chat("a1", "2026-01-01T09:00:00.000Z", { owner: "u-a" }), chat("b1", "2026-01-01T09:00:00.000Z", { owner: "u-b" })]) });
    expect(list.chats.map((c) => c.id)).toEqual(["b1"]);
    expect(list.activeChatId).toBe("b1");
  });
});

describe("saving while chats keep changing", () => {
  // A task in another chat changes its record every 300 ms for 12 s, as a long task's quick steps do.
  // Stored live tasks come back repaired: the running ones are started here.
  const listOf = (...ids: string[]) => {
    const list = new ChatList({ preload: disk(ids.map((id) => withTask(id, task(`t-${id}`, "completed")))) });
    for (const id of ids) list.setMessageTask(id, `${id}-a`, task(`t-${id}`, "running"));
    return list;
  };
  async function busySpell(list: ChatList, around: (at: number) => void = () => undefined) {
    list.patchChat("busy", { title: "busy" });
    for (let at = 300; at <= 12_000; at += 300) {
      around(at);
      await vi.advanceTimersByTimeAsync(300);
      list.patchTask("t-busy", (t) => ({ ...t, logs: [...t.logs, { id: `l${at}`, at: "", kind: "tool", title: `step ${at}` }] }));
    }
  }
  const writesOf = (id: string) => shell.calls("chat_store_write").filter((c) => c.args.chatId === id);
  const storedTask = (id: string) => JSON.parse(writesOf(id).at(-1)!.args.content as string).messages.at(-1).task as ChatTask;

  it("no change waits longer than 2 s for the disk however often they come", async () => {
    vi.useFakeTimers();
    const list = listOf("busy");
    await vi.advanceTimersByTimeAsync(3_000);
    const times: number[] = [];
    const started = Date.now();
    shell.on("chat_store_write", () => {
      times.push(Date.now() - started);
      return ok(null);
    });
    await busySpell(list);
    expect(times.length).toBeGreaterThanOrEqual(5);
    expect(times[0]).toBeLessThanOrEqual(2_000);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeLessThanOrEqual(2_100);
  });

  it.each([
    { what: "a task that completes", change: (l: ChatList) => l.patchTask("t-other", (t) => ({ ...t, status: "completed", summary: "готово" })), status: "completed" },
    { what: "a task that fails", change: (l: ChatList) => l.patchTask("t-other", (t) => ({ ...t, status: "failed" })), status: "failed" },
    { what: "a task that is stopped", change: (l: ChatList) => l.setMessageTask("other", "other-a", { ...task("t-other", "stopped"), stopReason: "user" }), status: "stopped" },
    {
      what: "a task that completes with more changes right after it",
      change: (l: ChatList) => {
        l.patchTask("t-other", (t) => ({ ...t, status: "completed", summary: "готово" }));
        l.setMessageContent("other", "other-a", "готово");
        l.patchChat("other", { title: "готово" });
      },
      status: "completed",
    },
  ])("$what reaches the disk within a second while another chat keeps changing", async ({ change, status }) => {
    vi.useFakeTimers();
    const list = listOf("busy", "other");
    await vi.advanceTimersByTimeAsync(3_000);
    const started = Date.now();
    let endedAt = -1;
    let storedAt = -1;
    shell.on("chat_store_write", (args) => {
      const stored = JSON.parse(args.content as string).messages.at(-1).task as ChatTask;
      if (args.chatId === "other" && stored.status === status && storedAt < 0) storedAt = Date.now() - started;
      return ok(null);
    });
    await busySpell(list, (at) => {
      if (at !== 3_000) return;
      change(list);
      endedAt = Date.now() - started;
    });
    expect(endedAt).toBeGreaterThan(0);
    expect(storedAt).toBeGreaterThanOrEqual(endedAt);
    expect(storedAt - endedAt).toBeLessThanOrEqual(1_000);
  });

  it("a task's end and the notes that follow it shortly (its saved log, its title) go to the disk in one write", async () => {
    vi.useFakeTimers();
    const list = listOf("other");
    await vi.advanceTimersByTimeAsync(3_000);
    const before = writesOf("other").length;
    list.patchTask("t-other", (t) => ({ ...t, status: "completed", summary: "готово" }));
    await vi.advanceTimersByTimeAsync(150);
    list.patchTask("t-other", (t) => ({ ...t, logs: [...t.logs, { id: "saved", at: "", kind: "system", title: "Журнал задачи сохранён" }] }));
    list.patchChat("other", { title: "готово" });
    await vi.advanceTimersByTimeAsync(TASK_END_SAVE_WAIT_MS);
    expect(writesOf("other").length - before).toBe(1);
    expect(storedTask("other")).toMatchObject({ status: "completed", logs: [{ id: "saved" }] });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(writesOf("other").length - before).toBe(1);
  });

  it("a message of the user, new or added to a running task, reaches the disk at once", async () => {
    vi.useFakeTimers();
    const list = listOf("busy");
    list.newChat({ activate: false });
    const mine = list.chats[0].id;
    await vi.advanceTimersByTimeAsync(3_000);
    list.patchChat("busy", { title: "busy" });
    await vi.advanceTimersByTimeAsync(100);
    list.beginExchange(mine, "Сверь отчёты");
    await vi.advanceTimersByTimeAsync(0);
    expect(JSON.parse(writesOf(mine).at(-1)!.args.content as string).messages[0]).toMatchObject({ role: "user", content: "Сверь отчёты" });
    list.patchTask("t-busy", (t) => ({ ...t, amendments: [{ id: "am", text: "и ещё за май" }] }));
    await vi.advanceTimersByTimeAsync(0);
    expect(storedTask("busy").amendments).toEqual([{ id: "am", text: "и ещё за май" }]);
  });

  it("writes the changed chat alone, whatever the size of the list", async () => {
    vi.useFakeTimers();
    const many = Array.from({ length: 2000 }, (_, i) => withTask(`c${i}`, task(`t${i}`, "completed"), new Date(Date.UTC(2025, 0, 1) + i * 60_000).toISOString()));
    const list = new ChatList({ preload: disk(many) });
    list.renameChat("c7", "только этот");
    await vi.advanceTimersByTimeAsync(1000);
    expect(written()).toEqual(["c7"]);
  });
});

describe("a long history", () => {
  const stored = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `old-${from + i}`);
  const older = (id: string, i: number, extra: Partial<ChatRecord> = {}) => chat(id, new Date(Date.UTC(2024, 0, 1) - i * 60_000).toISOString(), extra);

  it("keeps the chats a start did not read: named in every index and spared by the session pruning", async () => {
    const first = Array.from({ length: 100 }, (_, i) => chat(`new-${i}`, new Date(Date.UTC(2026, 0, 1) - i * 60_000).toISOString()));
    const list = new ChatList({ preload: { diskStore: true, chats: first as unknown as StoredChat[], rest: stored(1900) } });
    expect(list.earlierStored).toBe(1900);
    expect(shell.calls("session_prune")[0].args.keep).toHaveLength(2000);
    // Nothing read from disk is written back at start; the index names all 2000.
    list.renameChat("new-5", "переименован");
    await list.saveNow();
    expect(written()).toEqual(["new-5"]);
    expect(indexed()[0]).toHaveLength(2000);
    expect(indexed()[0].slice(0, 2)).toEqual(["new-5", "new-0"]);
    expect(indexed()[0].slice(100)).toEqual(stored(1900));
    // A deleted chat alone leaves the index.
    list.deleteChat("new-9");
    await list.lastSave;
    expect(indexed().at(-1)).toHaveLength(1999);
    expect(indexed().at(-1)).not.toContain("new-9");
  });

  it("reads the older chats when asked, a hundred at a time, and keeps other accounts' out of view", async () => {
    localStorage.setItem("velora-chats-owner", "u-me");
    const list = new ChatList({ preload: { diskStore: true, chats: [chat("new-0", "2026-01-01T00:00:00Z", { owner: "u-me" })] as unknown as StoredChat[], rest: stored(150) } });
    shell.on("chat_store_load", (args) => {
      const ids = args.ids as string[];
      // One of them is someone else's; one could not be read any more.
      const texts = ids.filter((id) => id !== "old-3").map((id, i) => JSON.stringify(older(id, i, { owner: id === "old-1" ? "u-other" : "u-me" })));
      return ok({ chats: texts, setAside: [] });
    });
    await expect(list.loadEarlier()).resolves.toBe(98);
    expect(shell.calls("chat_store_load")[0].args).toEqual({ withSetAside: true, ids: stored(100) });
    expect(list.earlierStored).toBe(50);
    const ids = list.chats.map((c) => c.id);
    expect(ids).toHaveLength(99);
    expect(ids).not.toContain("old-1");
    expect(ids).not.toContain("old-3");
    await expect(list.loadEarlier()).resolves.toBe(50);
    expect(list.earlierStored).toBe(0);
    await expect(list.loadEarlier()).resolves.toBe(0);
    expect(shell.calls("chat_store_load")).toHaveLength(2);
    // What was read is written only when it changes; the other account's chat is still kept.
    list.renameChat("old-120", "старая");
    await list.saveNow();
    expect(written()).toEqual(["old-120"]);
    expect(indexed()[0]).toContain("old-1");
    expect(indexed()[0]).not.toContain("old-3");
  });

  it("a failed read keeps the older chats where they are", async () => {
    const list = new ChatList({ preload: { diskStore: true, chats: [chat("new-0", "2026-01-01T00:00:00Z")] as unknown as StoredChat[], rest: stored(3) } });
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("chat_store_load", fail("io"));
    await expect(list.loadEarlier()).resolves.toBe(0);
    expect(list.earlierStored).toBe(3);
    list.renameChat("new-0", "x");
    await list.saveNow();
    expect(indexed()[0]).toEqual(["new-0", ...stored(3)]);
  });

  it("a task repaired at load is written back; a chat read as it is stays unwritten", async () => {
    const list = new ChatList({ preload: disk([withTask("live", task("t-live", "running")), withTask("done", task("t-done", "completed"))]) });
    list.renameChat("done", "done");
    await list.saveNow();
    expect(written().sort()).toEqual(["done", "live"]);
  });
});

describe("an earlier build's chat in the chat list", () => {
  it("is not rewritten at a start; once changed it is written marked, and read back it names the same files", async () => {
    const list = new ChatList({ preload: { diskStore: true, chats: [storedChat("old", "/home/u/a\\xE9", false)] } });
    await list.saveNow();
    expect(shell.calls("chat_store_write")).toHaveLength(0);

    list.renameChat("old", "Сверка за март");
    await list.saveNow();
    const writes = shell.calls("chat_store_write");
    expect(writes.map((c) => c.args.chatId)).toEqual(["old"]);
    const text = writes[0].args.content as string;
    const written = JSON.parse(text) as StoredChat;
    expect(written.nameForm).toBe("shown");
    expect(written.workspacePath).toBe("/home/u/a\\x5CxE9");

    // The next start reads the marked chat as written: its names are not turned again.
    const again = new ChatList({ preload: { diskStore: true, chats: [written] } });
    expect(namesOf(again.getChat("old")!)).toEqual(namesOf(list.getChat("old")!));
    expect(again.getChat("old")!.workspacePath).toBe("/home/u/a\\x5CxE9");
  });

  it("a new chat carries the mark from its first save", async () => {
    const list = new ChatList({ preload: { diskStore: true, chats: [] } });
    const chat = list.newChat({ workspacePath: "/home/u/a\\xE9" });
    await list.saveNow();
    const written = shell.calls("chat_store_write").find((c) => c.args.chatId === chat.id)!;
    expect(JSON.parse(written.args.content as string)).toMatchObject({ nameForm: "shown", workspacePath: "/home/u/a\\xE9" });
  });
});
