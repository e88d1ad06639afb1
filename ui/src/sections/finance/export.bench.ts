// Side by side in one run: the export of 20,000 operations to xlsx through velora-tool's create_xlsx
// (the request the page sends) against LibreOffice converting the same rows from CSV to xlsx. The
// export should take no longer than LibreOffice. Skipped without a built velora-tool or soffice.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bench, describe } from "vitest";
import { veloraToolBinary } from "../../agent/testing/veloraTool";
import { ru } from "../../i18n/dictionaries";
import type { VaultRecord } from "../../records/vault/types";
import { CARD_ID, CATEGORY_ID, deriveState } from "../../records/finance/model";
import { workbookSheets } from "./exportXlsx";

const cats = Object.values(CATEGORY_ID);
const records: VaultRecord[] = [{ id: CARD_ID, kind: "account", updatedAt: 1, deleted: false, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 10_000_000, source: "manual" } }];
for (let i = 0; i < 20_000; i++) {
  const day = new Date(Date.UTC(2025, 0, 1) + (i % 540) * 86_400_000).toISOString().slice(0, 10);
  records.push({
    id: `op-${i}`,
    kind: "operation",
    updatedAt: 1000 + i,
    deleted: false,
    data: { type: i % 7 === 0 ? "income" : "expense", accountId: CARD_ID, date: day, amount: 1000 + (i % 5000) * 7, currency: "RUB", categoryId: cats[i % cats.length], counterparty: `Магазин ${i % 300}`, note: i % 11 ? "" : "обед с коллегами", source: "form", createdAt: 1000 + i },
  });
}
const t = ru.finance.export;
const sheets = workbookSheets(deriveState(records), {
  operations: t.operations,
  accounts: t.accounts,
  operationHeaders: t.operationHeaders,
  accountHeaders: t.accountHeaders,
  archived: t.archived,
  types: t.types,
  accountTypes: ru.finance.settings.accountTypes,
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

const dir = mkdtempSync(join(tmpdir(), "finance-export-bench-"));
const quote = (v: string | number) => (typeof v === "number" ? String(v) : `"${v.replace(/"/g, '""')}"`);
const csv = join(dir, "operations.csv");
writeFileSync(csv, [sheets[0].headers, ...sheets[0].rows].map((r) => r.map(quote).join(",")).join("\n"));
const profile = `-env:UserInstallation=file://${join(dir, "lo-profile")}`;
let run = 0;

describe.skipIf(!binary.present || !office)("finance export of 20,000 operations", () => {
  bench(
    "velora-tool create_xlsx",
    () => {
      const request = { name: "create_xlsx", args: { path: join(dir, `velora-${run++}.xlsx`), sheets }, call_id: `finance-export-bench-${run}`, task_id: null, workspace_guard: null, browser_session_id: null };
      execFileSync(binary.path, ["-"], { input: JSON.stringify(request), env: { ...process.env, HOME: dir }, stdio: ["pipe", "ignore", "inherit"] });
    },
    { iterations: 3, warmupIterations: 1, time: 0 },
  );
  bench(
    "LibreOffice CSV to xlsx",
    () => {
      const out = join(dir, `office-${run++}`);
      mkdirSync(out);
      execFileSync("soffice", [profile, "--headless", "--norestore", "--infilter=CSV:44,34,76,1", "--convert-to", "xlsx", "--outdir", out, csv], { env: { ...process.env, HOME: dir, LC_ALL: "C.UTF-8" }, stdio: "ignore" });
    },
    { iterations: 3, warmupIterations: 1, time: 0 },
  );
});
