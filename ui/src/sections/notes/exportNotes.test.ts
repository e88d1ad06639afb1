// File names of the export as one table, then the export through the real
// file tools of the built velora-tool into a temporary folder.

import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answerWithVeloraTool, veloraToolBinary } from "../../agent/testing/veloraTool";
import { installFakeShell, ok } from "../../testing/fakeShell";
import type { Note } from "../../records/notes/model";
import { exportNotes, fileNames, noteMarkdown } from "./exportNotes";

const note = (title: string, body = "текст"): Note => ({ id: title, title, body, source: "form", createdAt: "", updatedAt: 0, extra: {} });

describe("export file names", () => {
  it.each([
    ["two notes of one title are numbered", ["План", "План"], ["План.md", "План (2).md"]],
    ["duplicates differ only in case", ["план", "ПЛАН", "План"], ["план.md", "ПЛАН (2).md", "План (3).md"]],
    ["a numbered name already taken by a title", ["План (2)", "План", "План"], ["План (2).md", "План.md", "План (3).md"]],
    ["device names in any case", ["CON", "nul", "Com1", "lpt9", "CONSOLE", "COM10"], ["CON_.md", "nul_.md", "Com1_.md", "lpt9_.md", "CONSOLE.md", "COM10.md"]],
    ["forbidden characters become one space", ['а<б>в:г"д/е\\ж|з?и*к', "табуляция\tи\u0001код"], ["а б в г д е ж з и к.md", "табуляция и код.md"]],
    ["points and spaces at the ends go", ["  ...скрытая. ", "..."], ["скрытая.md", "Заметка.md"]],
    ["empty names", ["", "   "], ["Заметка.md", "Заметка (2).md"]],
    ["cut to 80 characters", ["я".repeat(100), `${"я".repeat(79)} хвост`], [`${"я".repeat(80)}.md`, `${"я".repeat(79)}.md`]],
  ])("%s", (_, titles, names) => {
    // An empty title with an empty body has no display title.
    expect(fileNames(titles.map((t) => note(t, t.trim() ? "текст" : "")), "Заметка")).toEqual(names);
  });

  it("names an untitled note by its first line", () => {
    expect(fileNames([note("", "## Идея: кофе\nдальше")], "Заметка")).toEqual(["Идея кофе.md"]);
  });

  it.each([
    ["title and body", { title: "Покупки", body: "- [ ] хлеб  \n\n" }, "# Покупки\n\n- [ ] хлеб\n"],
    ["no title", { title: "", body: "просто текст" }, "просто текст\n"],
    ["title only", { title: "Пусто", body: "  " }, "# Пусто\n"],
  ])("writes %s", (_, n, text) => {
    expect(noteMarkdown(n)).toBe(text);
  });
});

const binary = veloraToolBinary();

describe.skipIf(!(binary.present || binary.required))("the export through velora-tool", () => {
  let root: string;
  let target: string;
  let result: Awaited<ReturnType<typeof exportNotes>>;
  let second: Awaited<ReturnType<typeof exportNotes>>;
  const calls: string[] = [];
  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), "velora-notes-export-"));
    const home = join(root, "home");
    target = join(root, "Выгрузка");
    mkdirSync(home, { recursive: true });
    // An earlier export of the same day is already there.
    mkdirSync(join(target, "Заметки 2026-12-17"), { recursive: true });
    const shell = installFakeShell();
    shell.on("select_directory", () => ok(target));
    answerWithVeloraTool(shell, home);
    try {
      const list = [note("План", "первый"), note("план", "- [x] второй"), note("CON", "устройство"), note("", "Без заголовка\nстрока")];
      result = await exportNotes(list, "Заметки 2026-12-17", "Заметка");
      second = await exportNotes(list.slice(0, 1), "Заметки 2026-12-17", "Заметка");
    } finally {
      for (const c of shell.calls("execute_tool")) calls.push(String((c.args.request as { call_id?: unknown }).call_id));
      shell.remove();
    }
  }, 60_000);
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it("writes every note into the next numbered folder", () => {
    expect(result).toEqual({ count: 4, folder: "Заметки 2026-12-17 (2)", path: join(target, "Заметки 2026-12-17 (2)") });
    const dir = join(target, "Заметки 2026-12-17 (2)");
    expect(readdirSync(dir).sort()).toEqual(["Без заголовка.md", "CON_.md", "План.md", "план (2).md"].sort());
    expect(readFileSync(join(dir, "План.md"), "utf8")).toBe("# План\n\nпервый\n");
    expect(readFileSync(join(dir, "план (2).md"), "utf8")).toBe("# план\n\n- [x] второй\n");
    expect(readFileSync(join(dir, "Без заголовка.md"), "utf8")).toBe("Без заголовка\nстрока\n");
    expect(second?.folder).toBe("Заметки 2026-12-17 (3)");
    expect(calls.length).toBeGreaterThan(0);
    expect(calls.every((id) => /^notes-export-[0-9a-f-]{36}$/.test(id))).toBe(true);
  });
});
