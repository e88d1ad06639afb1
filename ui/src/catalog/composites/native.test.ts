// The composites end to end against the real native tools: every inner call
// runs the built velora-tool on fixtures in a temporary HOME, and LibreOffice
// reads back what was written.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../../testing/fakeShell";
import { answerWithVeloraTool, veloraToolBinary } from "../../agent/testing/veloraTool";
import { calls, installHarness, reply, toolCall } from "../../agent/testing/harness";
import { executeNativeTool, type ToolResponse } from "../client";
import { nativeCompositeStep, runCompositeTool } from "./index";

/** Windows-1251 for the letters a Russian accounting export holds. */
export function cp1251(text: string): Buffer {
  const out: number[] = [];
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c < 0x80) out.push(c);
    else if (c >= 0x410 && c <= 0x44f) out.push(c - 0x410 + 0xc0);
    else if (c === 0x401) out.push(0xa8);
    else if (c === 0x451) out.push(0xb8);
    else if (c === 0xa0) out.push(0xa0);
    else if (c === 0x2116) out.push(0xb9);
    else throw new Error(`no windows-1251 byte for ${ch}`);
  }
  return Buffer.from(out);
}

const binary = veloraToolBinary();
const officeAvailable = (() => {
  try {
    execFileSync("sh", ["-c", "command -v soffice"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

/** Converts workbooks to CSV in one LibreOffice start, text cells quoted, recalculation on. */
function officeToCsv(root: string, files: string[], outDir: string): void {
  const profile = join(root, "lo-profile");
  mkdirSync(join(profile, "user"), { recursive: true });
  const item = (path: string, name: string, value: string) =>
    `<item oor:path="${path}"><prop oor:name="${name}" oor:op="fuse"><value>${value}</value></prop></item>`;
  writeFileSync(
    join(profile, "user", "registrymodifications.xcu"),
    '<?xml version="1.0" encoding="UTF-8"?>\n<oor:items xmlns:oor="http://openoffice.org/2001/registry" ' +
      'xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n' +
      item("/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "0") +
      "\n" +
      item("/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "0") +
      "\n</oor:items>\n",
  );
  mkdirSync(outDir, { recursive: true });
  // One office at a time across suites; tokens: ",", '"', UTF-8, line 1, -, -, quote all text cells.
  execFileSync(
    "flock",
    [
      "/tmp/velora-libreoffice.lock",
      "timeout", "240",
      "soffice", `-env:UserInstallation=file://${profile}`, "--headless", "--norestore",
      "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true",
      "--outdir", outDir,
      ...files,
    ],
    { stdio: "ignore", env: { ...process.env, HOME: root } },
  );
}

describe.skipIf(!binary.present && !binary.required)("composites over velora-tool", () => {
  let root: string;
  let home: string;
  let shell: FakeShell;
  const step = () => nativeCompositeStep(null, null, "t-native", null);
  const tool = (name: string, args: Record<string, unknown>) => executeNativeTool({ id: `probe-${Math.random()}`, name, args }) as Promise<ToolResponse<Record<string, any>>>;

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "velora-composite-"));
    home = join(root, "home");
    mkdirSync(join(home, "docs"), { recursive: true });
  });
  afterAll(() => rmSync(root, { recursive: true, force: true }));
  beforeEach(() => {
    shell = installFakeShell();
    answerWithVeloraTool(shell, home);
  });
  afterEach(() => shell.remove());

  describe("csv_to_xlsx of a Russian export", () => {
    let result: ToolResponse;
    let backInCsv: string[] = [];
    const csvPath = () => join(home, "docs", "Реестр платежей.csv");

    beforeAll(async () => {
      const lines = [
        "Реестр платежей;;;;;",
        "Дата;ИНН;Код;Контрагент;Сумма;Кол-во",
        "05.09.2026;0278012345;007;ООО Ромашка;1 234,56;2",
        "06.09.2026;7707083893;015;ИП Пётр Иванов;12\u00a0500,00;1",
        "30.09.2026;500100732259;120;Тверской №3;-15,5;3",
        "Итого;;;;13 719,06;6",
      ];
      writeFileSync(csvPath(), cp1251(lines.join("\r\n") + "\r\n"));
      writeFileSync(join(home, "docs", "Реестр платежей.xlsx"), "taken");
      const s = installFakeShell();
      answerWithVeloraTool(s, home);
      try {
        result = await runCompositeTool({ name: "csv_to_xlsx", args: { path: csvPath(), header_row: 2 } }, step());
      } finally {
        s.remove();
      }
      if (officeAvailable && result.ok) {
        const out = String((result.data as Record<string, unknown>).output);
        officeToCsv(root, [out], join(root, "lo-out"));
        const csv = join(root, "lo-out", "Реестр платежей (2).csv");
        if (existsSync(csv)) backInCsv = readFileSync(csv, "utf8").trim().split(/\r?\n/);
      }
    }, 240_000);

    it("writes the workbook beside the CSV under the first free name, with types and totals", async () => {
      expect(result.ok).toBe(true);
      const d = result.data as Record<string, any>;
      expect(d.output).toBe(join(home, "docs", "Реестр платежей (2).xlsx"));
      expect(readFileSync(join(home, "docs", "Реестр платежей.xlsx"), "utf8")).toBe("taken");
      expect(d).toMatchObject({
        encoding: "windows-1251",
        rows_written: 4,
        code_columns: ["ИНН", "Код"],
        column_totals: { Сумма: 13719.06, "Кол-во": 6 },
        totals_row: { label: "Итого", matches: true },
        typed: { numbers: 8, dates: 3 },
      });
      const read = await tool("read_xlsx", { path: d.output });
      expect(read.ok).toBe(true);
      const sheet = read.data!.sheets["Данные"];
      expect(sheet.rows[0]).toEqual(["Дата", "ИНН", "Код", "Контрагент", "Сумма", "Кол-во"]);
      expect(sheet.rows[1]).toEqual(["2026-09-05", "0278012345", "007", "ООО Ромашка", 1234.56, 2]);
      expect(sheet.rows[3]).toEqual(["2026-09-30", "500100732259", "120", "Тверской №3", -15.5, 3]);
    });

    it.skipIf(!officeAvailable)("LibreOffice reads numbers as numbers, identifiers as text and dates as dates", () => {
      expect(backInCsv[0]).toBe('"Дата","ИНН","Код","Контрагент","Сумма","Кол-во"');
      expect(backInCsv[1]).toBe('05.09.2026,"0278012345","007","ООО Ромашка",1234.56,2');
      expect(backInCsv[2]).toBe('06.09.2026,"7707083893","015","ИП Пётр Иванов",12500,1');
      expect(backInCsv[4]).toBe('"Итого",,,,13719.06,6');
    });
  });

  it("a query selection longer than two pages lands whole", async () => {
    const source = join(home, "docs", "продажи.xlsx");
    const rows: unknown[][] = [];
    for (let i = 1; i <= 11_000; i++) rows.push([i, i % 2 ? "Тверь" : "Самара", i % 21 === 0 ? 0 : (i % 97) + 0.25]);
    expect((await tool("create_xlsx", { path: source, sheets: [{ name: "Продажи", headers: ["N", "Город", "Сумма"], rows }] })).ok).toBe(true);
    const output = join(home, "docs", "выборка.xlsx");
    const r = await runCompositeTool(
      { name: "table_query_to_xlsx", args: { path: source, output, where: [{ column: "Сумма", op: "gt", value: 0 }], sheet_name: "Выборка" } },
      step(),
    );
    expect(r.ok).toBe(true);
    const expected = rows.filter((row) => (row[2] as number) > 0);
    const sum = Math.round(expected.reduce((a, row) => a + (row[2] as number), 0) * 100) / 100;
    const n = expected.reduce((a, row) => a + (row[0] as number), 0);
    expect(r.data).toMatchObject({ rows_written: expected.length, matched: expected.length, mode: "rows", column_totals: { N: n, Сумма: sum } });
    expect(Object.keys((r.data as Record<string, any>).column_totals)).not.toContain("_row");
    expect(r.artifacts).toEqual([{ name: "выборка.xlsx", path: output, kind: "xlsx" }]);
    const check = await tool("table_query", { path: output, aggregate: [{ column: "Сумма", fn: "sum" }, { column: "N", fn: "count" }, { column: "N", fn: "max" }] });
    expect(check.data!.rows[0][0]).toBeCloseTo(sum, 6);
    expect(check.data!.rows[0][1]).toBe(expected.length);
    expect(check.data!.rows[0][2]).toBe(11_000 - (11_000 % 21 === 0 ? 1 : 0));
  }, 120_000);

  it("formulas stored without a result come over as empty cells: their rows kept, nothing summed as 0", async () => {
    const source = join(home, "docs", "итоги.xlsx");
    // Functions the writer leaves for the office to compute: it stores their cells with no result.
    const rows = [["Тверь", 10], ["Самара", 20], ["Итого", "=PRODUCT(B2:B3)"], ['=INDIRECT("A2")', "=PRODUCT(B2,2)"]];
    expect((await tool("create_xlsx", { path: source, sheets: [{ name: "Города", headers: ["Город", "Сумма"], rows }] })).ok).toBe(true);
    const output = join(home, "docs", "итоги-выборка.xlsx");
    const r = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: source, output } }, step());
    expect(r.ok).toBe(true);
    expect(r.data).toMatchObject({ rows_written: 4, column_totals: { Сумма: 30 } });
    const back = await tool("read_xlsx", { path: output });
    expect(back.data!.sheets["Итог"].rows.slice(1)).toEqual([
      [2, "Тверь", 10],
      [3, "Самара", 20],
      [4, "Итого", null],
      [5, null, null],
    ]);
  }, 60_000);

  it("remove_duplicates leaves one file per group, and each removed copy comes back byte for byte", async () => {
    const dir = join(home, "dups");
    mkdirSync(join(dir, "sub"), { recursive: true });
    const bytes = Buffer.from([0, 1, 2, 250, 251, 10, 13, 0]);
    const files: Record<string, Buffer | string> = {
      "report.docx": "отчёт",
      "report (1).docx": "отчёт",
      "report копия.docx": "отчёт",
      "photo.bin": bytes,
      "sub/photo.bin": bytes,
      "unique.txt": "один",
    };
    for (const [name, content] of Object.entries(files)) writeFileSync(join(dir, name), content);
    utimesSync(join(dir, "report (1).docx"), new Date("2020-01-01"), new Date("2020-01-01"));
    utimesSync(join(dir, "sub/photo.bin"), new Date("2021-01-01"), new Date("2021-01-01"));

    const report = await runCompositeTool({ name: "duplicates_report", args: { path: dir, output: join(home, "docs", "дубли.xlsx") } }, step());
    expect(report.data).toMatchObject({ groups: 2, duplicate_files: 3, rows_written: 5 });
    expect(existsSync(join(dir, "report (1).docx"))).toBe(true);

    const r = await runCompositeTool({ name: "remove_duplicates", args: { path: dir, recursive: true } }, step());
    expect(r.ok).toBe(true);
    const d = r.data as Record<string, any>;
    expect(d).toMatchObject({ groups: 2, deleted: 3, failed: [] });
    expect(readdirSync(dir).sort()).toEqual(["report.docx", "sub", "unique.txt"]);
    expect(readdirSync(join(dir, "sub"))).toEqual(["photo.bin"]);

    const listed = await tool("list_file_backups", {});
    const backups = listed.data!.backups as Array<{ backup_id: string; path: string }>;
    for (const removed of d.deleted_files as Array<{ path: string; backup_id: string }>) {
      expect(backups.some((b) => b.backup_id === removed.backup_id && b.path === removed.path)).toBe(true);
      const restored = await tool("restore_file_backup", { backup_id: removed.backup_id, path: removed.path });
      expect(restored.ok).toBe(true);
      const original = files[removed.path.slice(dir.length + 1)];
      expect(readFileSync(removed.path).equals(Buffer.from(original))).toBe(true);
    }
  }, 120_000);

  it("apply_file_plan moves exactly the plan and backs up a destination it displaces", async () => {
    const inbox = join(home, "inbox");
    mkdirSync(inbox, { recursive: true });
    mkdirSync(join(home, "sorted", "docs"), { recursive: true });
    for (const name of ["a.pdf", "b.txt", "c.jpg", "stay.txt"]) writeFileSync(join(inbox, name), `new ${name}`);
    writeFileSync(join(home, "sorted", "docs", "a.pdf"), "old a.pdf");
    const moves = [
      { from: join(inbox, "a.pdf"), to: join(home, "sorted", "docs", "a.pdf") },
      { from: join(inbox, "b.txt"), to: join(home, "sorted", "texts", "b.txt") },
      { from: join(inbox, "c.jpg"), to: join(home, "sorted", "photos", "2026", "c.jpg") },
    ];
    const plan = await runCompositeTool({ name: "apply_file_plan", args: { moves } }, step());
    expect(plan.data).toMatchObject({ applied: false, planned: 3 });
    expect(existsSync(join(inbox, "a.pdf"))).toBe(true);

    const r = await runCompositeTool({ name: "apply_file_plan", args: { moves, apply: true } }, step());
    expect(r.data).toMatchObject({ applied: true, moved: 3, failed: [] });
    expect(readdirSync(inbox)).toEqual(["stay.txt"]);
    for (const m of moves) expect(readFileSync(m.to, "utf8")).toBe(`new ${m.from.slice(inbox.length + 1)}`);
    const displaced = (r.data as Record<string, any>).moved_files[0].backup_id;
    expect(typeof displaced).toBe("string");
    const listed = await tool("list_file_backups", { path: moves[0].to });
    expect((listed.data!.backups as Array<{ backup_id: string }>).map((b) => b.backup_id)).toContain(displaced);
  }, 60_000);

  it("the runner carries a composite call: inner calls with their own ids, the task's id, one artifact", async () => {
    shell.remove();
    const h = installHarness();
    try {
      answerWithVeloraTool(h.shell, home);
      const csv = join(home, "docs", "мини.csv");
      writeFileSync(csv, "Имя;Сумма\nа;1,5\nб;2\n");
      const out = join(home, "docs", "мини.xlsx");
      h.script("-1", calls(toolCall("csv_to_xlsx", { path: csv, output: out })));
      h.script("-2", reply(`Готово: ${out}`));
      const task = await h.run({ request: "Переведи CSV в Excel", homePath: home, workspacePath: home, groups: ["xlsx"] });
      expect(task.toolCalls[0].result).toMatchObject({ ok: true, data: { column_totals: { Сумма: 3.5 } } });
      expect(task.artifacts.map((a) => a.path)).toContain(out);
      // The runner itself warms its program list and may look at the output first; the composite's own steps follow.
      const inner = h
        .nativeCalls("execute_tool")
        .map((c) => c.args.request as Record<string, unknown>)
        .filter((r) => r.name !== "file_info" && r.name !== "installed_apps");
      expect(inner.map((r) => r.name)).toEqual(["csv_read", "create_xlsx"]);
      expect(new Set(inner.map((r) => r.call_id)).size).toBe(2);
      expect(inner.every((r) => r.task_id === "t1")).toBe(true);
      expect(existsSync(out)).toBe(true);
    } finally {
      h.remove();
      shell = installFakeShell();
    }
  }, 60_000);
});

describe("a stop in the middle of a composite", () => {
  it("during the third inner call leaves the first two done and answers the stopped text", async () => {
    const h = installHarness();
    try {
      const moved: string[] = [];
      let third: () => void = () => undefined;
      const reached = new Promise<void>((r) => (third = r));
      h.tool("move_file", (args) => {
        if (moved.length === 2) {
          third();
          return "pending";
        }
        moved.push(String(args.from));
        return { ok: true, data: { path: args.to } };
      });
      const moves = Array.from({ length: 5 }, (_, i) => ({ from: `/home/user/in/f${i}`, to: `/home/user/out/f${i}` }));
      h.script("-1", calls(toolCall("apply_file_plan", { moves })));
      h.script("-2", calls(toolCall("apply_file_plan", { moves, apply: true })));
      const rt = h.runtime();
      const running = rt.run({ taskId: "t1", request: "Разложи", mode: { kind: "saas" }, permissionMode: "full", homePath: "/home/user", groups: ["files"] });
      await reached;
      rt.stop();
      const task = await running;
      expect(task.status).toBe("stopped");
      expect(moved).toEqual(["/home/user/in/f0", "/home/user/in/f1"]);
      // The runner also warms its installed-programs list; only the plan's moves count here.
      const movesSent = h.nativeCalls("execute_tool").filter((c) => (c.args as { request?: { name?: string } }).request?.name === "move_file");
      expect(movesSent.length).toBe(3);
      expect(h.nativeCalls("cancel_tool").length).toBe(1);
      const entry = task.toolCalls.filter((e) => e.call.name === "apply_file_plan")[1];
      expect(entry?.result.error).toBe("Выполнение остановлено пользователем; действие не ответило на отмену");
    } finally {
      h.remove();
    }
  }, 20_000);
});
