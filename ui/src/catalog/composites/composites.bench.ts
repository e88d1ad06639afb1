// Side-by-side runs. In memory: csv_to_xlsx's typing, code columns and totals
// over 200,000 rows served by a stand-in step, against a plain pass that only
// converts each cell with Number() into rows of its own (target: at most 4x). End to end: the
// composite over velora-tool on a 100,000-row CSV, against LibreOffice
// headless converting the same CSV to xlsx (target: at most 1x).

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { installFakeShell } from "../../testing/fakeShell";
import { answerWithVeloraTool, veloraToolBinary } from "../../agent/testing/veloraTool";
import { nativeCompositeStep, runCompositeTool, type CompositeStep } from "./index";

const HEADER = ["Дата", "Номер", "ИНН", "Контрагент", "Сумма", "НДС", "Кол-во", "Комментарий"];

function exportRow(i: number): string[] {
  const day = String((i % 28) + 1).padStart(2, "0");
  const month = String((i % 12) + 1).padStart(2, "0");
  const amount = (i * 37) % 1_000_000;
  const grouped = `${amount >= 1000 ? `${Math.floor(amount / 1000)} ${String(amount % 1000).padStart(3, "0")}` : amount},${String(i % 100).padStart(2, "0")}`;
  return [
    `${day}.${month}.2026`,
    String(i).padStart(6, "0"),
    String(7_700_000_000 + i),
    `ООО Контрагент ${i % 500}`,
    grouped,
    `${Math.floor(amount / 6)},${i % 10}0`,
    String(i % 40),
    i % 7 === 0 ? "оплата по счёту" : "",
  ];
}

const ROWS = 200_000;
const table: string[][] = [HEADER];
for (let i = 1; i <= ROWS; i++) table.push(exportRow(i));

const standIn: CompositeStep = async (name, args) => {
  if (name === "csv_read") {
    const offset = Number(args.offset);
    const rows = table.slice(offset, offset + Number(args.limit));
    return { ok: true, data: { rows, truncated: offset + rows.length < table.length, encoding: "utf-8", delimiter: ";" } };
  }
  return { ok: true, data: { path: args.path } };
};

describe("200,000 CSV rows in memory", () => {
  bench("csv_to_xlsx: typing, code columns and totals", async () => {
    const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/bench/a.csv", output: "/bench/a.xlsx" } }, standIn);
    if (!r.ok) throw new Error(r.error);
  });
  bench("plain pass: Number() on every cell", async () => {
    const converted: number[][] = [];
    for (let offset = 1; offset < table.length; offset += 5_000) {
      const page = (await standIn("csv_read", { offset, limit: 5_000 })).data as { rows: string[][] };
      for (const row of page.rows) converted.push(row.map((cell) => Number(cell)));
    }
    if (converted.length !== ROWS) throw new Error("rows lost");
  });
});

const binary = veloraToolBinary();
const office = (() => {
  try {
    execFileSync("sh", ["-c", "command -v soffice"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

describe.skipIf(!binary.present || !office)("a 100,000-row CSV to xlsx", () => {
  let root = "";
  let home = "";
  let csv = "";
  // The fixture is written when the first run needs it, not when the file is collected.
  const prepare = () => {
    if (root) return;
    root = mkdtempSync(join(tmpdir(), "velora-composite-bench-"));
    home = join(root, "home");
    mkdirSync(home, { recursive: true });
    csv = join(home, "export.csv");
    writeFileSync(csv, table.slice(0, 100_001).map((r) => r.join(";")).join("\n") + "\n");
    // LibreOffice is measured with a profile already made, as on a machine where it has run before.
    execFileSync("soffice", [`-env:UserInstallation=file://${join(root, "lo-profile")}`, "--headless", "--terminate_after_init"], {
      stdio: "ignore",
      env: { ...process.env, HOME: root },
    });
  };
  let n = 0;
  afterAll(() => {
    if (root) rmSync(root, { recursive: true, force: true });
  });
  const once = { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 };

  bench(
    "csv_to_xlsx over velora-tool",
    async () => {
      prepare();
      const shell = installFakeShell();
      answerWithVeloraTool(shell, home);
      try {
        const r = await runCompositeTool({ name: "csv_to_xlsx", args: { path: csv, output: join(home, `out-${n++}.xlsx`) } }, nativeCompositeStep(null, null, null, null));
        if (!r.ok) throw new Error(r.error);
      } finally {
        shell.remove();
      }
    },
    once,
  );
  bench(
    "LibreOffice headless: CSV to xlsx",
    () => {
      prepare();
      const out = join(root, `lo-${n++}`);
      execFileSync(
        "flock",
        [
          "/tmp/velora-libreoffice.lock",
          "soffice", `-env:UserInstallation=file://${join(root, "lo-profile")}`, "--headless", "--norestore",
          "--infilter=CSV:59,34,76,1", "--convert-to", "xlsx", "--outdir", out, csv,
        ],
        { stdio: "ignore", env: { ...process.env, HOME: root } },
      );
    },
    once,
  );
});
