import { describe, expect, it } from "vitest";
import { backendTransport } from "../finance/testing";
import { InPageRecordsBackend } from "../testing/inPageBackend";
import { inMemoryStorage } from "../vault/memoryStorage";
import { VaultSync } from "../vault/VaultSync";
import { notesContextBlock, runNotesTool, type NotesContext } from "./tools";
import { deriveNotes } from "./model";

const BASE = "/vault/v1/notes";
const NOW = Date.parse("2026-12-17T09:00:00Z");

async function engine(notes: { id: string; data: Record<string, unknown> }[] = []) {
  const backend = new InPageRecordsBackend();
  for (const n of notes) backend.put(BASE, { id: n.id, kind: "note", updatedAt: 1000, data: n.data });
  const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage(), now: () => NOW });
  await sync.load();
  await sync.sync();
  return { sync, backend, stored: () => backend.dump(BASE).records.filter((r) => !r.deleted) };
}
const ctx = (op = "task1:1:c1"): NotesContext => ({ now: NOW, op, timeZone: "Europe/Moscow" });

describe("notes tools", () => {
  it("adds once, answers a replay, refuses a restart's earlier note", async () => {
    const { sync, stored } = await engine();
    const first = await runNotesTool(sync, "notes_add", { text: "- [ ] хлеб\n- [ ] молоко", title: "Покупки" }, ctx());
    expect(first).toMatchObject({ ok: true, data: { written: [{ title: "Покупки" }] } });
    expect(await runNotesTool(sync, "notes_add", { text: "- [ ] хлеб\n- [ ] молоко", title: "Покупки" }, ctx())).toEqual(first);
    const restart = await runNotesTool(sync, "notes_add", { text: "ещё" }, { now: NOW, tag: { id: "task1:2:c9", scope: "task1", retry: { mine: () => false } } });
    expect(restart.error).toMatch(/^retry — .*заметка «Покупки»/);
    expect(stored()).toHaveLength(1);
  });

  it("appends, checks and answers the change; the agent's edit keeps unknown keys", async () => {
    const { sync, stored } = await engine([{ id: "n1", data: { title: "Покупки", body: "- [ ] хлеб\n- [x] молоко", colour: "red" } }]);
    const r = await runNotesTool(sync, "notes_edit", { id: " N1 ", append: "Молоко\nсыр", check: { item: "хлеб", done: true } }, ctx());
    expect(r).toMatchObject({ ok: true, data: { written: [{ change: ["append", "check"], added: ["сыр"], unchecked: ["молоко"], item: "хлеб" }] } });
    expect(stored()[0].data).toMatchObject({ body: "- [x] хлеб\n- [ ] молоко\n- [ ] сыр", colour: "red", op: "task1:1:c1" });
    expect(await runNotesTool(sync, "notes_edit", { id: "n1", append: "сыр" }, ctx())).toMatchObject({ ok: true, data: { written: [{ already: "эта правка уже сделана" }] } });
  });

  it.each([
    ["notes_add", {}, "text — текст заметки, обязателен"],
    ["notes_add", { text: "x".repeat(20_001) }, "Текст длиннее 20000 знаков"],
    ["notes_add", { text: "x", title: "a\u0007b" }, "title — одна строка без управляющих символов"],
    ["notes_edit", { id: "nope", text: "x" }, "Заметки с таким id нет"],
    ["notes_edit", { id: "n1" }, "Нечего менять"],
    ["notes_edit", { id: "n1", append: "a", text: "b" }, "append и text — что-то одно"],
    ["notes_edit", { id: "n1", replace: { find: "о", with: "а" } }, "replace: фрагмент встречается 3 раза"],
    ["notes_edit", { id: "n1", check: { item: "икра", done: true } }, "Пункта «икра» в заметке нет"],
    ["notes_edit", { id: "n1", restore: true }, "Эта заметка не в корзине — возвращать нечего. Удалённые заметки — notes_query с trashed: true"],
    ["notes_edit", { id: "n1", append: "x".repeat(20_000) }, "Текст станет длиннее 20000 знаков: начни новую заметку"],
  ])("%s %j is refused and writes nothing", async (name, args, text) => {
    const { sync } = await engine([{ id: "n1", data: { body: "- [ ] хлеб\n- [ ] молоко" } }]);
    const version = sync.version;
    const r = await runNotesTool(sync, name, args, ctx());
    expect(r.ok).toBe(false);
    expect(r.error).toContain(text);
    expect(sync.version).toBe(version);
  });

  it("queries by word form, pages a long note, and lists pinned notes in the block", async () => {
    const long = "а".repeat(12_000);
    const { sync } = await engine([
      { id: "a", data: { body: "не забыть молоко" } },
      { id: "b", data: { title: "Купить молока", body: "в магазине", pinned: true } },
      { id: "c", data: { body: long } },
    ]);
    const found = await runNotesTool(sync, "notes_query", { text: "молоко" }, ctx());
    expect(found).toMatchObject({ ok: true, data: { total: 2, notes: [{ id: "b", title: "Купить молока" }, { id: "a", snippet: "не забыть молоко" }] } });
    const first = await runNotesTool(sync, "notes_query", { id: "c" }, ctx());
    expect(first).toMatchObject({ data: { next_offset: 8000, length: 12_000 } });
    const rest = (await runNotesTool(sync, "notes_query", { id: "c", offset: 8000 }, ctx())).data as Record<string, unknown>;
    expect([(rest.body as string).length, rest.next_offset]).toEqual([4000, undefined]);
    expect((await runNotesTool(sync, "notes_query", { id: "c", offset: 12_000 }, ctx())).error).toBe("offset за концом: в заметке 12000 знаков");
    expect(notesContextBlock(deriveNotes(sync.records.values()))).toBe("Заметки человека: 3. Закреплённые: «Купить молока» (id b).");
    expect(notesContextBlock(deriveNotes(sync.records.values()), { fromSection: true })).toMatch(/^Заметки человека: 3\. .*\nЧеловек пишет из раздела «Заметки»: .* без инструментов\.$/);
  });
});
