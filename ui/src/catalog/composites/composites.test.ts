import { describe, expect, it } from "vitest";
import type { ToolResponse } from "../client";
import { isCompositeTool, runCompositeTool } from "./index";
import { columnLabels, columnTotals, isTotalRow, round2 } from "./runtime";
import { isCodeHeader, typeRows } from "./csvTyping";
import { keepOrder } from "./removeDuplicates";

type Handler = (args: Record<string, unknown>) => ToolResponse | Promise<ToolResponse>;

/** A stand-in step function: answers by tool name and records every inner call. */
function standIn(handlers: Record<string, Handler>) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const step = async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    const h = handlers[name];
    if (!h) throw new Error(`unexpected inner call ${name}`);
    return h(args);
  };
  return { step, calls, named: (name: string) => calls.filter((c) => c.name === name) };
}

/** A table_query or csv_read over `total` rows that answers at most `pageCap` rows a page. */
function pages(total: number, make: (i: number) => unknown[], pageCap = Infinity, extra: Record<string, unknown> = {}): Handler {
  return (args) => {
    const offset = Number(args.offset);
    const count = Math.max(0, Math.min(Number(args.limit), pageCap, total - offset));
    const rows = Array.from({ length: count }, (_, k) => make(offset + k));
    return { ok: true, data: { ...extra, rows, truncated: offset + count < total } };
  };
}

const written = (): Handler => (args) => ({ ok: true, data: { path: args.path } });
const sheetsOf = (s: ReturnType<typeof standIn>) => s.named("create_xlsx")[0]?.args.sheets as Array<{ name: string; headers: unknown[]; rows: unknown[][] }>;

describe("paged read", () => {
  const query = (total: number, cap = Infinity) =>
    standIn({
      table_query: pages(total, (i) => [i + 2, `r${i}`, 1], cap, { columns: ["_row", "Имя", "Сумма"], mode: "rows", matched: total, header_row: 1 }),
      create_xlsx: written(),
    });

  it.each([
    ["pages of 5,000", 12_000, Infinity, [0, 5_000, 10_000]],
    ["a tool that answers 2,000 a page", 5_000, 2_000, [0, 2_000, 4_000]],
    ["a selection that ends on a page boundary", 10_000, Infinity, [0, 5_000]],
  ])("%s: every row lands, offsets follow the rows received", async (_, total, cap, offsets) => {
    const s = query(total, cap);
    const r = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/d/t.xlsx", output: "/d/out.xlsx" } }, s.step);
    expect(r.ok).toBe(true);
    expect(s.named("table_query").map((c) => c.args.offset)).toEqual(offsets);
    expect(s.named("table_query").every((c) => c.args.limit === 5_000)).toBe(true);
    const rows = sheetsOf(s)[0].rows;
    expect(rows.length).toBe(total);
    expect(rows[total - 1][0]).toBe(total + 1);
    expect(r.data).toMatchObject({ rows_written: total, mode: "rows", matched: total, header_row: 1, groups: null, sheet: "Итог" });
    expect((r.data as Record<string, unknown>).column_totals).toEqual({ Сумма: total });
  });

  it("leaves the row numbers and the selected total rows out of the totals", async () => {
    const rows = [[2, "Аренда", 100], [3, "Связь", 50.5], [9, "Итого", 150.5]];
    const s = standIn({ table_query: () => ({ ok: true, data: { columns: ["_row", "Статья", "Сумма"], rows, truncated: false } }), create_xlsx: written() });
    const r = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t.xlsx", output: "/o.xlsx" } }, s.step);
    expect((r.data as Record<string, unknown>).column_totals).toEqual({ Сумма: 150.5 });
    expect(sheetsOf(s)[0].rows).toEqual(rows);
  });

  it("stops on a page marked truncated that brought no rows", async () => {
    const s = standIn({
      table_query: (a) => ({ ok: true, data: { columns: ["A"], rows: a.offset === 0 ? [[1]] : [], truncated: true } }),
      create_xlsx: written(),
    });
    await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t.csv", output: "/o.xlsx" } }, s.step);
    expect(s.named("table_query").length).toBe(2);
  });

  it("reads at most 40 pages of 5,000 and says the read was cut", async () => {
    const s = query(1_000_000);
    const r = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t.csv", output: "/o.xlsx" } }, s.step);
    expect(s.named("table_query").length).toBe(40);
    expect(sheetsOf(s)[0].rows.length).toBe(200_000);
    expect(r.data).toMatchObject({ rows_written: 200_000, truncated: true });
  });

  it("a page failing mid-read writes nothing and answers that page's error", async () => {
    let n = 0;
    const s = standIn({
      table_query: (a) => (n++ === 1 ? { ok: false, error: "Файл не найден: /t.csv" } : pages(20_000, () => [1], Infinity, { columns: ["A"] })(a)),
      create_xlsx: written(),
    });
    const r = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t.csv", output: "/o.xlsx" } }, s.step);
    expect(r).toEqual({ ok: false, error: "Файл не найден: /t.csv" });
    expect(s.named("create_xlsx")).toEqual([]);
  });
});

describe("labels, totals and total rows", () => {
  it.each([
    ["3 numbers among 7 filled cells", [1, 2, 3, "a", "b", "c", "d"], {}],
    ["4 numbers among 8 filled cells", [1, 2, 3, 4, "a", "b", "c", "d", null, ""], { A: 10 }],
    ["empty cells do not count", [1.5, null, "", "  "], { A: 1.5 }],
    ["no number at all", ["a", null], {}],
  ])("the half rule: %s", (_, cells, expected) => {
    expect(columnTotals(["A"], cells.map((c) => [c]))).toEqual(expected);
  });

  it.each([
    [0.125, 0.13],
    [1.005, 1.01],
    [2.675, 2.68],
    [-0.125, -0.12],
    [0.1 + 0.2, 0.3],
    [1234.564999, 1234.56],
  ])("rounds %d to %d, halves upwards", (value, expected) => {
    expect(round2(value)).toBe(expected);
  });

  it.each([
    ["repeated headers under group headers", ["Счет", "Сумма", "Кол", "Сумма", "Кол"], ["", "Дебет", "", "Кредит", ""], ["Счет", "Дебет: Сумма", "Дебет: Кол", "Кредит: Сумма", "Кредит: Кол"]],
    ["a single group cell is no group row", ["Сумма", "Сумма", "Сумма"], ["Обороты", "", ""], ["Сумма", "Сумма (2)", "Сумма (3)"]],
    ["taken labels get the first free counter", ["A", "A (2)", "A"], null, ["A", "A (2)", "A (3)"]],
    ["a group equal to the header is not repeated", ["Итого", "Итого", "Сумма"], ["Итого", "", "Сумма"], ["Итого", "Итого (2)", "Сумма"]],
    ["a unique header keeps its text", ["Дата", "Сумма", "Сумма"], ["Период", "Дебет", "Кредит"], ["Дата", "Дебет: Сумма", "Кредит: Сумма"]],
  ])("labels: %s", (_, headers, groups, expected) => {
    expect(columnLabels(headers, groups)).toEqual(expected);
  });

  it.each([
    ["Итого", true],
    ["  ИТОГО: ", true],
    ["Итоги (по счёту 60)", true],
    ["Итог, руб.", true],
    ["ВСЕГО.", true],
    ["Всёго", true],
    ["Сальдо на конец периода", true],
    ["Обороты за период", true],
    ["Оборот", true],
    ["Итоговая сумма", false],
    ["Всегда", false],
    ["Оборотный капитал", false],
    ["ООО Итого", false],
  ])("total row %j: %s", (first, expected) => {
    expect(isTotalRow([null, "", first, 5])).toBe(expected);
  });
});

describe("csv typing and code columns", () => {
  const type = (headers: string[], rows: unknown[][], register = false) => typeRows(headers, rows, headers.length, register);

  it.each([
    ["1 234,56", 1234.56],
    ["1\u00a0234\u00a0567", 1234567],
    ["1234,5", 1234.5],
    ["-12,5", -12.5],
    [" 42 ", 42],
    ["0,75", 0.75],
    ["12.50", 12.5],
    [7, 7],
    ["05.09.2026", "2026-09-05"],
    ["2024-02-29", "2024-02-29"],
    ["2026-02-29", "2026-02-29"],
    ["31.04.2026", "31.04.2026"],
    ["007", "007"],
    [" 0012.3 ", "0012.3"],
    ["123456789012", "123456789012"],
    ["12 34", "12 34"],
    ["1.234,56", "1.234,56"],
    ["текст ", "текст "],
    ["", null],
  ])("cell %j becomes %j", (cell, expected) => {
    const r = type(["Значение"], [[cell]]);
    expect(r.rows[0][0]).toEqual(expected);
  });

  it("the one-scan typing agrees with the rules written as patterns, over 10,000 generated texts", () => {
    const date = (t: string) => {
      const real = (y: number, m: number, d: number) => y >= 1900 && y <= 2200 && m >= 1 && m <= 12 && d >= 1 && d <= new Date(Date.UTC(y, m, 0)).getUTCDate();
      let m = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(t);
      if (m) return real(+m[3], +m[2], +m[1]) ? `${m[3]}-${m[2]}-${m[1]}` : null;
      m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
      return m && real(+m[1], +m[2], +m[3]) ? t : null;
    };
    const codeLike = (t: string) => (/^0\d[\d.]*$/.test(t) || /^\d{12,}$/.test(t)) && date(t) === null;
    const number = (t: string) => {
      if (!/^-?(?:\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[.,]\d+)?$/.test(t)) return null;
      const v = Number(t.replace(/[ \u00a0\u202f]/g, "").replace(",", "."));
      return Number.isFinite(v) ? v : null;
    };
    const letterAccount = (t: string) => /^\d{2,3}(?:\.[\dА-ЯЁа-яёA-Za-z]{1,3})*$/.test(t) && /\.[А-ЯЁа-яёA-Za-z]/.test(t);
    const expected = (s: string): unknown => {
      const t = s.trim();
      if (t === "") return null;
      if (codeLike(t)) return t;
      const n = number(t);
      if (n !== null) return n;
      return date(t) ?? s;
    };
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const alphabet = ["0", "1", "2", "5", "9", "0", "3", " ", "\u00a0", ".", ",", "-", "А", "б", "x"];
    const texts = ["05.09.2026", "29.02.2024", "29.02.2026", "2026-13-01", "0000-01-01", "1 234 567,89", "12 3456", "-0", "000", "123456789012", "-123456789012", "60.А1", "76.АВ.1"];
    for (let k = 0; k < 10_000; k++) {
      let t = "";
      const len = 1 + rnd(13);
      for (let i = 0; i < len; i++) t += alphabet[rnd(alphabet.length)];
      texts.push(k % 3 ? t : ` ${t}`);
    }
    for (const text of texts) {
      const t = text.trim();
      const asCell = type(["Значение"], [[text], ["-1"]]).rows[0][0];
      expect([text, asCell]).toEqual([text, expected(text)]);
      const codeColumn = (codeLike(t) || letterAccount(t)) && !(number(t) !== null && !/^\d+(?:\.\d+)?$/.test(t));
      expect([text, type(["Значение"], [[text]]).codeColumns.length === 1]).toEqual([text, codeColumn]);
    }
  });

  it("counts what each cell became", () => {
    const r = type(["A", "B", "C"], [["1 234,56", "05.09.2026", "007"], ["x", "", "2"]]);
    expect(r.counts).toEqual({ numbers: 1, dates: 1, text: 1, codes: 2, empty: 1 });
    expect(r.codeColumns).toEqual([2]);
  });

  it.each([
    ["ИНН", true],
    ["КПП контрагента", true],
    ["Р/с", true],
    ["Счёт", true],
    ["Субсчет", true],
    ["Код товара", true],
    ["Сумма по счету", false],
    ["Кол-во, шт. (код)", false],
    ["Остаток", false],
    ["Наименование", false],
    ["Счетчик", false],
  ])("header %j names a code column: %s", (header, expected) => {
    expect(isCodeHeader(header)).toBe(expected);
  });

  it("finds code columns by header, by code-like cells and in accounting registers", () => {
    const r = type(
      ["ИНН", "Номер", "Аналитика", "Смешанная", "Сумма"],
      [
        ["7707083893", "007", "76.АВ", "000123", "1 234,56"],
        ["500100732259", "123", "76", "1 234,56", "10"],
      ],
    );
    expect(r.codeColumns).toEqual([0, 1, 2]);
    expect(r.rows[0]).toEqual(["7707083893", "007", "76.АВ", "000123", 1234.56]);
    expect(r.rows[1]).toEqual(["500100732259", "123", "76", 1234.56, 10]);

    const tb = [
      ["60", "Расчеты с поставщиками", "100"],
      ["60.01", "Поставщики", "60"],
      ["62", "Покупатели", "5"],
    ];
    expect(type(["Колонка 1", "Имя", "Сумма"], tb, true).codeColumns).toEqual([0]);
    expect(type(["Колонка 1", "Имя", "Сумма"], tb, false).codeColumns).toEqual([]);
  });
});

describe("csv_to_xlsx", () => {
  const csv = (rows: string[][], extra: Record<string, Handler> = {}) =>
    standIn({
      csv_read: pages(rows.length, (i) => rows[i], Infinity, { encoding: "windows-1251", delimiter: ";" }),
      file_info: () => ({ ok: false, error: "Не найдено" }),
      create_xlsx: written(),
      ...extra,
    });

  it("types the cells, writes them and checks the file's own total row", async () => {
    const s = csv([
      ["Дата", "ИНН", "Код", "Сумма", "Кол-во"],
      ["05.09.2026", "7707083893", "007", "1 234,56", "2"],
      ["06.09.2026", "7707083893", "015", "765,44", "3"],
      ["Итого", "", "", "2 000,00", "5"],
    ]);
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/Выписка.csv", sheet_name: "  Выписка  " } }, s.step);
    expect(r.ok).toBe(true);
    const d = r.data as Record<string, unknown>;
    expect(d.output).toBe("/d/Выписка.xlsx");
    expect(sheetsOf(s)[0]).toEqual({
      name: "Выписка",
      headers: ["Дата", "ИНН", "Код", "Сумма", "Кол-во"],
      rows: [
        ["2026-09-05", "7707083893", "007", 1234.56, 2],
        ["2026-09-06", "7707083893", "015", 765.44, 3],
        ["Итого", null, null, 2000, 5],
      ],
    });
    expect(d).toMatchObject({
      rows_written: 3,
      code_columns: ["ИНН", "Код"],
      encoding: "windows-1251",
      delimiter: ";",
      column_totals: { Сумма: 2000, "Кол-во": 5 },
      totals_from_rows: 2,
      totals_row: { label: "Итого", matches: true },
      typed: { numbers: 6, dates: 2, text: 1, codes: 4, empty: 2 },
    });
    expect(r.artifacts).toEqual([{ name: "Выписка.xlsx", path: "/d/Выписка.xlsx", kind: "xlsx" }]);
    expect(typeof d.note).toBe("string");
  });

  it("lists the columns whose rows do not add up to the file's total", async () => {
    const s = csv([
      ["Статья", "Сумма", "НДС"],
      ["Аренда", "100,10", "20"],
      ["Связь", "50,20", "10"],
      ["ВСЕГО:", "150,31", "30"],
    ]);
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.csv", output: "/d/b.xlsx" } }, s.step);
    expect((r.data as Record<string, unknown>).totals_row).toEqual({
      label: "ВСЕГО:",
      matches: false,
      differences: { Сумма: { rows: 150.3, file: 150.31 } },
    });
    expect(s.named("file_info")).toEqual([]);
  });

  it("in a trial balance sums top-level accounts only", async () => {
    const s = csv([
      ["Оборотно-сальдовая ведомость за 9 месяцев 2026 г."],
      ["", "Сальдо на начало", "", "Обороты", ""],
      ["Счёт", "Дебет", "Кредит", "Дебет", "Кредит"],
      ["60", "", "1 000,00", "500", ""],
      ["60.01", "", "700,00", "500", ""],
      ["60.02", "", "300,00", "", ""],
      ["62", "200,00", "", "", "50"],
      ["Итого", "200,00", "1 000,00", "500", "50"],
    ]);
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/osv.csv", header_row: 3 } }, s.step);
    const d = r.data as Record<string, unknown>;
    expect(d.column_totals).toEqual({
      "Сальдо на начало: Дебет": 200,
      "Сальдо на начало: Кредит": 1000,
      "Обороты: Дебет": 500,
      "Обороты: Кредит": 50,
    });
    expect(d.totals_from_rows).toBe(2);
    expect(d.code_columns).toEqual(["Счёт"]);
    expect((d.totals_row as Record<string, unknown>).matches).toBe(true);
  });

  it("takes the first free name beside the CSV", async () => {
    const taken = new Set(["/d/a.xlsx", "/d/a (2).xlsx"]);
    const s = csv([["A"], ["1"]], { file_info: (a) => (taken.has(String(a.path)) ? { ok: true, data: { size: 1 } } : { ok: false, error: "Не найдено" }) });
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.csv" } }, s.step);
    expect((r.data as Record<string, unknown>).output).toBe("/d/a (3).xlsx");
    expect(s.named("file_info").map((c) => c.args.path)).toEqual(["/d/a.xlsx", "/d/a (2).xlsx", "/d/a (3).xlsx"]);
  });

  it("after (99) the counter is the time", async () => {
    const s = csv([["A"], ["1"]], { file_info: () => ({ ok: true, data: { size: 1 } }) });
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.b.csv" } }, s.step);
    expect(s.named("file_info").length).toBe(99);
    expect(String((r.data as Record<string, unknown>).output)).toMatch(/^\/d\/a\.b \(\d{13}\)\.xlsx$/);
  });

  it("passes delimiter and encoding only when given, and empty headers get numbers", async () => {
    const s = csv([["Имя", ""], ["a", "b", "c"]]);
    await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.csv", output: "/o.xlsx", encoding: "cp866", delimiter: " " } }, s.step);
    expect(s.named("csv_read")[0].args).toEqual({ path: "/d/a.csv", encoding: "cp866", limit: 5000, offset: 0 });
    expect(sheetsOf(s)[0].headers).toEqual(["Имя", "Колонка 2", "Колонка 3"]);
  });
});

describe("remove_duplicates", () => {
  const group = (size: number, ...files: Array<[string, string | null]>) => ({ size, files: files.map(([path, modified]) => ({ path, modified })) });

  it("keeps report.docx whatever the dates", () => {
    const members = [
      { path: "/d/report (1).docx", modified: "2020-01-01T00:00:00" },
      { path: "/d/report копия.docx", modified: "2019-01-01T00:00:00" },
      { path: "/d/report.docx", modified: "2026-01-01T00:00:00" },
    ].sort(keepOrder);
    expect(members[0].path).toBe("/d/report.docx");
    const undated = [{ path: "/d/b.txt", modified: null }, { path: "/d/a-longer.txt", modified: "2026-01-02" }, { path: "/d/c.txt", modified: "2026-01-01" }];
    expect(undated.sort(keepOrder).map((m) => m.path)).toEqual(["/d/c.txt", "/d/a-longer.txt", "/d/b.txt"]);
  });

  it("deletes every other copy through delete_file, going on past a failure", async () => {
    const s = standIn({
      find_duplicates: () => ({
        ok: true,
        data: {
          groups: [
            group(10, ["/d/report (1).docx", "2020-01-01"], ["/d/report.docx", "2026-01-01"], ["/d/report копия.docx", "2019-01-01"]),
            group(5, ["/d/x.txt", null], ["/d/y.txt", null]),
            group(7, ["/d/only.txt", null], [null as unknown as string, null]),
          ],
          truncated: false,
          scanned: 9,
        },
      }),
      delete_file: (a) => (a.path === "/d/report копия.docx" ? Promise.reject("Файл занят") : { ok: true, data: { backup_id: `b-${String(a.path)}` } }),
    });
    const r = await runCompositeTool({ name: "remove_duplicates", args: { path: "/d", recursive: true, by: "name", keep: "newest" } }, s.step);
    expect(s.named("find_duplicates")[0].args).toEqual({ path: "/d", recursive: true, by: "content" });
    expect(s.named("delete_file").map((c) => c.args)).toEqual([{ path: "/d/report копия.docx" }, { path: "/d/report (1).docx" }, { path: "/d/y.txt" }]);
    expect(r.data).toMatchObject({
      groups: 3,
      deleted: 2,
      freed_bytes: 15,
      kept_sample: ["/d/report.docx", "/d/x.txt"],
      failed: [{ path: "/d/report копия.docx", error: "Файл занят" }],
      deleted_files: [
        { path: "/d/report (1).docx", backup_id: "b-/d/report (1).docx" },
        { path: "/d/y.txt", backup_id: "b-/d/y.txt" },
      ],
      truncated: false,
    });
  });

  it("with no groups deletes nothing and says so", async () => {
    const s = standIn({ find_duplicates: () => ({ ok: true, data: { groups: [], scanned: 4 } }) });
    const r = await runCompositeTool({ name: "remove_duplicates", args: { path: "/d" } }, s.step);
    expect(r).toMatchObject({ ok: true, data: { groups: 0, deleted: 0, freed_bytes: 0, scanned: 4 } });
    expect(String((r.data as Record<string, unknown>).note)).toMatch(/^Одинаковых по содержимому файлов нет/);
  });

  it("when every delete fails answers the first three paths", async () => {
    const s = standIn({
      find_duplicates: () => ({ ok: true, data: { groups: [group(1, ["/a", "1"], ["/b", "2"], ["/c", "3"], ["/d", "4"], ["/e", "5"])] } }),
      delete_file: () => ({ ok: false }),
    });
    const r = await runCompositeTool({ name: "remove_duplicates", args: { path: "/" } }, s.step);
    expect(r).toEqual({ ok: false, error: "Не удалось удалить ни одну копию: /b, /c, /d" });
  });
});

describe("apply_file_plan", () => {
  const plan = (n: number) => Array.from({ length: n }, (_, i) => ({ from: `/in/f${i}.txt`, to: `/out/f${i}.txt` }));

  it("plans and moves only the first 500 of 600", async () => {
    const s = standIn({ move_file: (a) => ({ ok: true, data: { path: a.to } }) });
    const echo = await runCompositeTool({ name: "apply_file_plan", args: { moves: plan(600) } }, s.step);
    expect(echo.data).toMatchObject({ applied: false, planned: 500 });
    expect(s.calls).toEqual([]);
    const r = await runCompositeTool({ name: "apply_file_plan", args: { moves: plan(600), apply: true } }, s.step);
    expect(s.named("move_file").length).toBe(500);
    expect(r.data).toMatchObject({ applied: true, moved: 500, failed: [] });
  });

  it("records failures and answers the moved files with the tool's own destination", async () => {
    const s = standIn({
      move_file: (a) => (a.from === "/in/f1.txt" ? Promise.reject("Источник не найден") : { ok: true, data: { path: `${String(a.to)}!`, backup_id: "b1" } }),
    });
    const r = await runCompositeTool({ name: "apply_file_plan", args: { moves: plan(2), apply: true } }, s.step);
    expect(r.data).toMatchObject({
      moved: 1,
      failed: [{ from: "/in/f1.txt", to: "/out/f1.txt", error: "Источник не найден" }],
      moved_files: [{ from: "/in/f0.txt", to: "/out/f0.txt!", backup_id: "b1" }],
    });
  });

  it("when nothing moved names the first three files and their errors", async () => {
    const s = standIn({ move_file: () => ({ ok: false, error: "нет места" }) });
    const r = await runCompositeTool({ name: "apply_file_plan", args: { moves: plan(4), apply: true } }, s.step);
    expect(r).toEqual({ ok: false, error: "Ни один файл не перемещён: f0.txt — нет места; f1.txt — нет места; f2.txt — нет места" });
  });
});

describe("bad input and inner failures", () => {
  const none = () => standIn({});
  it.each([
    ["table_query_to_xlsx", { path: "/t.xlsx" }, "Нужен output — путь новой книги Excel"],
    ["duplicates_report", { path: "/d", output: "  " }, "Нужен output — путь новой книги Excel"],
    ["csv_to_xlsx", { path: "" }, "Нужен path — CSV-файл"],
    ["remove_duplicates", {}, "Нужен path — папка, в которой искать одинаковые файлы"],
    ["apply_file_plan", { moves: "a -> b" }, "Нужен moves — список объектов {from, to} с полными путями"],
    ["apply_file_plan", { moves: [{ from: "/a", to: "/b" }, { from: "/c", to: " " }] }, "Нужен moves — список объектов {from, to} с полными путями"],
    ["apply_file_plan", { moves: [{ from: "/a", to: "/b" }, "/c"] }, "Нужен moves — список объектов {from, to} с полными путями"],
    ["apply_file_plan", { moves: [], apply: true }, "План пуст — перемещать нечего"],
    ["remove_everything", { path: "/" }, "Неизвестный составной инструмент: remove_everything"],
  ])("%s with %j: %s, nothing called", async (name, args, error) => {
    const s = none();
    expect(await runCompositeTool({ name, args }, s.step)).toEqual({ ok: false, error });
    expect(s.calls).toEqual([]);
  });

  it("tells the five composites apart", () => {
    expect(["table_query_to_xlsx", "duplicates_report", "csv_to_xlsx", "remove_duplicates", "apply_file_plan"].every(isCompositeTool)).toBe(true);
    expect(isCompositeTool("table_query")).toBe(false);
    expect(isCompositeTool("constructor")).toBe(false);
  });

  it("a CSV without the requested header row writes nothing", async () => {
    const s = standIn({ csv_read: pages(2, () => ["a"]), create_xlsx: written() });
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/a.csv", output: "/a.xlsx", header_row: 3 } }, s.step);
    expect(r).toEqual({ ok: false, error: "В CSV нет строки заголовков № 3" });
    expect(s.named("create_xlsx")).toEqual([]);
  });

  it.each([
    ["a rejection", () => Promise.reject("Каталог не найден: /d"), "Каталог не найден: /d"],
    ["an Error thrown", () => Promise.reject(new Error("IPC сломан")), "IPC сломан"],
    ["a failure without text", () => ({ ok: false }), "find_duplicates не удался"],
  ])("%s of the inner tool is answered as {ok: false}", async (_, answer, error) => {
    const s = standIn({ find_duplicates: answer as Handler });
    for (const name of ["duplicates_report", "remove_duplicates"]) {
      expect(await runCompositeTool({ name, args: { path: "/d", output: "/o.xlsx" } }, s.step)).toEqual({ ok: false, error });
    }
  });

  it("a failing workbook write answers its error", async () => {
    const s = standIn({ table_query: pages(1, () => [1], Infinity, { columns: ["A"] }), create_xlsx: () => ({ ok: false }) });
    expect(await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t", output: "/o.xlsx" } }, s.step)).toEqual({ ok: false, error: "create_xlsx не удался" });
    const empty = standIn({ table_query: () => ({ ok: true, data: { mode: "duplicates", groups: [] } }) });
    expect(await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/t", output: "/o.xlsx" } }, empty.step)).toEqual({
      ok: false,
      error: "table_query не вернул колонок: проверь путь, лист и header_row",
    });
  });

  it("a stop during the third inner call keeps the first two done and answers the stopped text", async () => {
    const stop = new AbortController();
    const stopped = "Выполнение остановлено пользователем; действие не ответило на отмену";
    const s = standIn({
      move_file: (a) => {
        if (a.from === "/in/f2.txt") {
          stop.abort();
          return { ok: false, error: stopped };
        }
        return { ok: true, data: { path: a.to } };
      },
    });
    const moves = Array.from({ length: 5 }, (_, i) => ({ from: `/in/f${i}.txt`, to: `/out/f${i}.txt` }));
    const r = await runCompositeTool({ name: "apply_file_plan", args: { moves, apply: true } }, s.step, stop.signal);
    expect(r).toEqual({ ok: false, error: stopped });
    expect(s.named("move_file").map((c) => c.args.from)).toEqual(["/in/f0.txt", "/in/f1.txt", "/in/f2.txt"]);
  });
});

describe("duplicates_report", () => {
  it("writes one row per file and the summary, in the path's own separator style", async () => {
    const s = standIn({
      find_duplicates: () => ({
        ok: true,
        data: {
          groups: [
            { size: 100, files: [{ path: "C:\\Docs\\a.pdf", modified: "2026-01-01T10:00:00" }, { path: "C:\\Docs\\Old\\a.pdf" }] },
            { files: [{ path: "/home/u/x.txt", modified: "2026-02-02" }, { path: "/y.txt", modified: null }] },
          ],
          duplicate_files: 2,
          wasted_bytes: 100,
          truncated: true,
        },
      }),
      create_xlsx: written(),
    });
    const r = await runCompositeTool({ name: "duplicates_report", args: { path: "/d", output: "/r.xlsx", by: "name" } }, s.step);
    expect(s.named("find_duplicates")[0].args).toEqual({ path: "/d", by: "name" });
    expect(sheetsOf(s)).toEqual([
      {
        name: "Дубли",
        headers: ["Группа", "Файл", "Папка", "Размер, байт", "Изменён"],
        rows: [
          [1, "a.pdf", "C:\\Docs", 100, "2026-01-01T10:00:00"],
          [1, "a.pdf", "C:\\Docs\\Old", 100, null],
          [2, "x.txt", "/home/u", null, "2026-02-02"],
          [2, "y.txt", "/", null, null],
        ],
      },
      {
        name: "Сводка",
        headers: ["Показатель", "Значение"],
        rows: [
          ["Групп одинаковых файлов", 2],
          ["Лишних копий", 2],
          ["Занято лишними копиями, байт", 100],
          ["Поиск обрезан по времени", "да"],
        ],
      },
    ]);
    expect(r).toMatchObject({ ok: true, data: { output: "/r.xlsx", groups: 2, duplicate_files: 2, wasted_bytes: 100, truncated: true, rows_written: 4 } });
    expect(r.artifacts).toEqual([{ name: "r.xlsx", path: "/r.xlsx", kind: "xlsx" }]);
  });
});
