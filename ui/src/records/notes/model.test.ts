import { describe, expect, it } from "vitest";
import { backendTransport } from "../finance/testing";
import { InPageRecordsBackend } from "../testing/inPageBackend";
import { inMemoryStorage } from "../vault/memoryStorage";
import type { VaultRecord } from "../vault/types";
import { VaultSync } from "../vault/VaultSync";
import { appendLines, deriveNotes, displayTitle, NotesVault, progress, removeChecked, searchNotes, setChecked, snippet, toggleLine, uncheckAll, type Note } from "./model";

const BASE = "/vault/v1/notes";
let seq = 0;
const note = (title: string, body: string, extra: Partial<Note> = {}): Note => ({ id: `n${++seq}`, title, body, source: "form", createdAt: "", updatedAt: seq, extra: {}, ...extra });

describe("check-lists", () => {
  const list = "Покупки\n- [ ] хлеб\n- [x] Молоко\n- [ ] сыр";

  it("appending unchecks a done item, skips an open one, drops repeats and keeps the list's form", () => {
    expect(appendLines(list, "молоко\nхлеб\nяйца\nяйца")).toEqual({ body: "Покупки\n- [ ] хлеб\n- [ ] Молоко\n- [ ] сыр\n- [ ] яйца", added: ["яйца"], skipped: ["хлеб"], unchecked: ["Молоко"] });
    expect(appendLines("- один\n\n", "два").body).toBe("- один\n- два");
    expect(appendLines("Просто текст.\n", "ещё строка").body).toBe("Просто текст.\nещё строка");
    expect(appendLines("", "  первая  ").body).toBe("первая");
  });

  it.each([
    ["молоко", true, { ok: true, item: "Молоко" }],
    ["Сыра", true, { ok: true, item: "сыр" }],
    ["ы", true, { ok: false, error: "Пункту «ы» подходят несколько: «сыр», «рыба» — назови точнее" }],
    ["икра", true, { ok: false, error: "Пункта «икра» в заметке нет. Пункты: «хлеб», «Молоко», «сыр»" }],
    ["  ", true, { ok: false, error: "Пустой пункт: назови его текст" }],
  ])("setChecked %j", (item, done, expected) => {
    const r = setChecked(item === "ы" ? "- [ ] сыр\n- [x] Молоко\n- [ ] рыба" : list, item, done);
    expect(r).toMatchObject(expected);
  });

  it("counts, toggles, unchecks and removes done lines", () => {
    expect(progress(list)).toEqual({ done: 1, total: 3 });
    expect(progress("текст")).toBeNull();
    expect(toggleLine(list, 1)).toContain("- [x] хлеб");
    expect(uncheckAll(list)).not.toContain("[x]");
    expect(removeChecked(list)).toBe("Покупки\n- [ ] хлеб\n- [ ] сыр");
    expect(setChecked("просто", "x", true)).toMatchObject({ ok: false, error: "В заметке нет пунктов с отметкой" });
  });

  it("takes the display title from the first line without its marker", () => {
    expect(displayTitle(note("", "\n## Планы на год\nтекст"))).toBe("Планы на год");
    expect(displayTitle(note("", "- [x] купить"))).toBe("купить");
    expect(displayTitle(note("  Своё  ", "x"))).toBe("Своё");
  });
});

describe("search by word forms", () => {
  it("ranks title hits above body hits and finds forms with a fleeting vowel", () => {
    const body = note("Дела", "не забыть молоко и хлеб");
    const title = note("Купить молока", "в магазине");
    const other = note("Поезд", "в 18:40");
    expect(searchNotes([body, title, other], "молоко").map((n) => n.title)).toEqual(["Купить молока", "Дела"]);
    expect(searchNotes([note("Идеи", "подарок маме"), note("Список", "без")], "подарков").map((n) => n.title)).toEqual(["Идеи"]);
    expect(searchNotes([note("Подарки", "")], "подарок").map((n) => n.title)).toEqual(["Подарки"]);
    expect(searchNotes([body, title], "", 1)).toEqual([body]);
  });

  it("cuts the snippet around the first hit with ellipses and returns the hits", () => {
    const long = `${"слово ".repeat(30)}здесь молоко ${"хвост ".repeat(30)}`;
    const s = snippet({ body: long }, "молоко");
    expect(s.text.startsWith("…")).toBe(true);
    expect(s.text.endsWith("…")).toBe(true);
    expect(s.text.length).toBeLessThanOrEqual(121);
    const [a, b] = s.ranges[0];
    expect(s.text.slice(a, b)).toBe("молоко");
    expect(snippet({ body: "коротко  про\nмолоко" }, "молоко")).toEqual({ text: "коротко про молоко", ranges: [[12, 18]] });
  });
});

describe("the notes store", () => {
  async function engine(records: VaultRecord[] = []) {
    const backend = new InPageRecordsBackend();
    for (const r of records) backend.put(BASE, { id: r.id, kind: r.kind, updatedAt: r.updatedAt, data: r.data });
    const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage(), now: () => 1_800_000_000_000 });
    await sync.load();
    await sync.sync();
    return { sync, backend };
  }

  it("purges notes trashed 30 days ago and keeps unknown keys through an edit", async () => {
    const now = Date.parse("2026-12-17T12:00:00Z");
    const { sync } = await engine([
      { id: "old", kind: "note", updatedAt: 1, deleted: false, data: { body: "старое", trashedAt: "2026-11-17T12:00:00.000Z" } },
      { id: "new", kind: "note", updatedAt: 2, deleted: false, data: { body: "недавнее", trashedAt: "2026-12-01T12:00:00.000Z" } },
      { id: "live", kind: "note", updatedAt: 3, deleted: false, data: { body: "живое", colour: "yellow" } },
      { id: "junk", kind: "note", updatedAt: 4, deleted: false, data: { title: "без текста" } },
    ]);
    const vault = new NotesVault(sync, () => now);
    expect(await vault.purgeOld()).toBe(1);
    expect(vault.state.trashed.map((n) => n.id)).toEqual(["new"]);
    expect(vault.state.notes.map((n) => n.id)).toEqual(["live"]);
    await vault.put({ ...vault.state.byId.get("live")!, body: "правка" });
    expect(sync.records.get("live")!.data).toEqual({ body: "правка", colour: "yellow", source: "form", createdAt: new Date(3).toISOString() });
  });

  it("keeps a superseded local version as a copy whose title fits with its suffix", async () => {
    const { sync } = await engine();
    const vault = new NotesVault(sync, () => 0, () => "copy-1");
    const title = "Т".repeat(195);
    vault.keepCopy({ id: "a", kind: "note", updatedAt: 1, baseRev: 0, data: { title, body: "моя версия", extra1: 1 } }, { id: "a", kind: "note", updatedAt: 2, deleted: false, data: { title, body: "чужая" } });
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    const copy = deriveNotes(sync.records.values()).byId.get("copy-1")!;
    expect(copy.title).toHaveLength(200);
    expect(copy.title.endsWith(" (копия с этого устройства)")).toBe(true);
    expect(copy).toMatchObject({ body: "моя версия", extra: { extra1: 1 } });
    // The same text on both sides needs no copy.
    vault.keepCopy({ id: "b", kind: "note", updatedAt: 1, baseRev: 0, data: { body: "одно" } }, { id: "b", kind: "note", updatedAt: 2, deleted: false, data: { body: "одно" } });
    expect(sync.records.size).toBe(1);
  });
});
