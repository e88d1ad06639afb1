import { describe, expect, it } from "vitest";
import { CATALOGUE, SECTIONS } from "./catalogue";
import { ru } from "./dictionaries";
import { en } from "./en";

type Tree = Record<string, unknown>;

function leaves(tree: unknown, prefix = ""): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [key, value] of Object.entries(tree as Tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === "object" && !Array.isArray(value)) {
      for (const [p, v] of leaves(value, path)) out.set(p, v);
    } else {
      out.set(path, value);
    }
  }
  return out;
}

const dictionaries = { ru: leaves(ru), en: leaves(en) };

// Texts that must never reach the user: a placeholder left unfilled, or a
// missing or broken argument printed as it is.
const LEFTOVER = /\{[A-Za-z_0-9]*\}|undefined|NaN|\[object |\bnull\b/;

// Argument sets of every kind a screen passes: numbers across plural and
// sign boundaries, texts, flags, null, and a mixture.
function argumentSets(arity: number): unknown[][] {
  const fill = (value: unknown) => Array.from({ length: arity }, () => value);
  const mixed = Array.from({ length: arity }, (_, i) => [3, "Отчёт.xlsx", true, null, 21][i % 5]);
  return [
    ...[0, 1, 2, 5, 11, 21, 1.5, -4, 1_234_567].map(fill),
    fill("«Отчёт за март.xlsx»"),
    fill(""),
    fill(true),
    fill(false),
    fill(null),
    mixed,
    [], // a screen bug: no arguments at all
  ];
}

describe("the catalogue", () => {
  it("holds 2,689 leaves in nine sections, 539 functions and 15 lists", () => {
    expect(CATALOGUE).toHaveLength(2689);
    const counts = Object.fromEntries(SECTIONS.map((s) => [s, CATALOGUE.filter((l) => l.path.startsWith(`${s}.`)).length]));
    expect(counts).toEqual({
      common: 28,
      account: 555,
      chat: 549,
      panel: 164,
      agent: 413,
      run: 230,
      finance: 410,
      notes: 130,
      calendar: 210,
    });
    expect(CATALOGUE.filter((l) => l.kind === "function")).toHaveLength(539);
    expect(CATALOGUE.filter((l) => l.kind === "list")).toHaveLength(15);
    const paths = new Set(CATALOGUE.map((l) => l.path));
    expect(paths.size).toBe(2689);
    for (const { path } of CATALOGUE) {
      const parts = path.split(".");
      for (let i = 1; i < parts.length; i += 1) expect(paths.has(parts.slice(0, i).join("."))).toBe(false);
    }
  });
});

describe.each(["ru", "en"] as const)("the %s dictionary", (language) => {
  const dict = dictionaries[language];

  it("carries exactly the catalogue's paths", () => {
    const expected = CATALOGUE.map((l) => l.path).sort();
    expect([...dict.keys()].sort()).toEqual(expected);
  });

  it("gives every leaf the catalogue's kind, with texts free of placeholders", () => {
    for (const leaf of CATALOGUE) {
      const value = dict.get(leaf.path);
      const where = `${language}:${leaf.path}`;
      if (leaf.kind === "text") {
        expect(typeof value, where).toBe("string");
        expect((value as string).trim(), where).not.toBe("");
        expect(value, where).not.toMatch(LEFTOVER);
      } else if (leaf.kind === "list") {
        expect(Array.isArray(value), where).toBe(true);
        const list = value as unknown[];
        expect(list.length, where).toBeGreaterThan(0);
        expect(list.length, where).toBe((dictionaries.ru.get(leaf.path) as unknown[]).length);
        for (const item of list) expect(typeof item === "string" && item.trim() !== "", where).toBe(true);
      } else {
        expect(typeof value, where).toBe("function");
        // A trailing flag with a default does not count in length, so the
        // declared parameters may be fewer, never more.
        expect((value as (...a: unknown[]) => unknown).length, where).toBeLessThanOrEqual(leaf.arity);
      }
    }
  });

  it("answers every function, whatever the arguments, with a sentence", () => {
    const failures: string[] = [];
    for (const leaf of CATALOGUE.filter((l) => l.kind === "function")) {
      const fn = dict.get(leaf.path) as (...args: unknown[]) => unknown;
      for (const args of argumentSets(leaf.arity)) {
        let result: unknown;
        try {
          result = fn(...args);
        } catch (err) {
          failures.push(`${leaf.path}(${JSON.stringify(args)}) threw ${String(err)}`);
          continue;
        }
        if (typeof result !== "string" || result.trim() === "" || LEFTOVER.test(result)) {
          failures.push(`${leaf.path}(${JSON.stringify(args)}) → ${JSON.stringify(result)}`);
        }
      }
    }
    expect(failures).toEqual([]);
  });
});

describe("texts both languages share", () => {
  it("quotes in each language's own marks", () => {
    expect(ru.agent.quote("Отчёт.xlsx")).toBe("«Отчёт.xlsx»");
    expect(en.agent.quote("Report.xlsx")).toBe("“Report.xlsx”");
  });

  it("keeps the Russian and English functions of one key at the same arity", () => {
    for (const leaf of CATALOGUE.filter((l) => l.kind === "function")) {
      const r = dictionaries.ru.get(leaf.path) as (...a: unknown[]) => unknown;
      const e = dictionaries.en.get(leaf.path) as (...a: unknown[]) => unknown;
      expect(e.length, leaf.path).toBe(r.length);
    }
  });

  it.each([
    ["ru", 1, "Ещё 1 файл"],
    ["ru", 3, "Ещё 3 файла"],
    ["ru", 11, "Ещё 11 файлов"],
    ["en", 1, "1 more file"],
    ["en", 3, "3 more files"],
  ] as const)("chooses the plural inside the text (%s, %d)", (language, n, text) => {
    const dict = language === "ru" ? ru : en;
    expect(dict.chat.execution.moreFiles(n)).toBe(text);
  });

  it("fills trailing flags from their defaults and null-selected variants inside the function", () => {
    expect(ru.agent.permissions.title.keyboardType("привет")).toBe("Ввести текст: «привет»");
    expect(ru.agent.permissions.title.keyboardType("привет", true)).toBe("Ввести текст: «привет» и нажать Enter");
    expect(ru.agent.permissions.title.keyboardType("")).toBe("Ввести текст в активное окно");
    expect(ru.agent.permissions.title.readFile("")).toBe("Прочитать файл");
    expect(ru.agent.permissions.title.readFile("«Отчёт.xlsx»")).toBe("Прочитать файл «Отчёт.xlsx»");
    expect(ru.agent.permissions.title.installProgram(null)).toBe("Поставить программу?");
    expect(en.agent.permissions.title.installProgram("FFmpeg")).toBe("Install FFmpeg?");
  });
});

// A task's state has one word: the usage list, which keeps its own list of states, says the same
// word for those it shares with the task's line, the bell and the panel.
describe.each([
  ["ru", ru],
  ["en", en],
] as const)("the %s task-state words", (_, d) => {
  it.each([
    ["done", "completed"],
    ["stopped", "stopped"],
    ["failed", "failed"],
  ] as const)("the usage list's %s is the task state %s", (usage, state) => {
    expect(d.account.usage.statuses[usage]).toBe(d.chat.taskState[state]);
  });
});
