// The export through the real chain: the save dialog's answer, create_xlsx run
// by the built velora-tool, and LibreOffice reading each sheet back as CSV.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answerWithVeloraTool, veloraToolBinary } from "../../agent/testing/veloraTool";
import { ru } from "../../i18n/dictionaries";
import { installFakeShell, ok } from "../../testing/fakeShell";
import { CARD_ID, CATEGORY_ID } from "../../records/finance/model";
import { account, op, stateOf } from "../../records/finance/testing";
import { cellText, exportWorkbook, workbookSheets, type ExportTexts } from "./exportXlsx";

const t = ru.finance.export;
const texts: ExportTexts = {
  operations: t.operations,
  accounts: t.accounts,
  operationHeaders: t.operationHeaders,
  accountHeaders: t.accountHeaders,
  archived: t.archived,
  types: t.types,
  accountTypes: ru.finance.settings.accountTypes,
};

const state = stateOf(
  account(CARD_ID, { name: "Карта", openingBalance: 100_000 }),
  account("usd", { name: "Доллары", currency: "USD" }),
  account("old", { name: "Старый", archived: true }),
  op({ date: "2026-06-02", amount: 64_000, categoryId: CATEGORY_ID.taxi, counterparty: "Такси", note: "=SUM(A1)" }),
  op({ type: "transfer", date: "2026-06-03", amount: 900_000, toAccountId: "usd", toAmount: 10_000 }),
  op({ type: "adjust", date: "2026-06-04", delta: -5_000 }),
);

describe("the workbook's sheets", () => {
  it("signs amounts, routes transfers, marks archived accounts and keeps formulas as text", () => {
    const [ops, accs] = workbookSheets(state, texts);
    expect(ops.headers).toEqual(["Дата", "Тип", "Сумма", "Валюта", "Категория", "Счёт", "Где", "Заметка", "Получено", "Валюта получения"]);
    expect(ops.rows).toEqual([
      ["2026-06-02", "Расход", -640, "RUB", "Такси", "Карта", "Такси", " =SUM(A1)", "", ""],
      ["2026-06-03", "Перевод", -9000, "RUB", "", "Карта → Доллары", "", "", 100, "USD"],
      ["2026-06-04", "Корректировка", -50, "RUB", "", "Карта", "", "", "", ""],
    ]);
    expect(accs.rows).toContainEqual(["Старый (в архиве)", "Карта", "RUB", 0]);
    expect(cellText("=1+1")).toBe(" =1+1");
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

describe.skipIf(!(binary.present || binary.required) || !office)("the export through velora-tool and LibreOffice", () => {
  let root: string;
  let sheets: Record<string, string> = {};
  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), "velora-finance-export-"));
    const home = join(root, "home");
    mkdirSync(home, { recursive: true });
    const target = join(home, "Мои финансы — июнь 2026.xlsx");
    const shell = installFakeShell();
    shell.on("select_save_file", () => ok(target));
    answerWithVeloraTool(shell, home);
    try {
      expect(await exportWorkbook(state, texts, "Мои финансы — июнь 2026.xlsx")).toBe(target);
    } finally {
      shell.remove();
    }
    const profile = join(root, "lo-profile");
    mkdirSync(join(profile, "user"), { recursive: true });
    writeFileSync(join(profile, "user", "registrymodifications.xcu"), '<?xml version="1.0" encoding="UTF-8"?>\n<oor:items xmlns:oor="http://openoffice.org/2001/registry"></oor:items>\n');
    const out = join(root, "out");
    mkdirSync(out, { recursive: true });
    // Tokens: ",", '"', UTF-8, line 1, -, -, quote text, detect, as shown, formulas off, no trim, every sheet.
    // The sheets' names go into the files' names: in a C locale LibreOffice writes them as "?".
    execFileSync(
      "flock",
      ["/tmp/velora-libreoffice.lock", "timeout", "240", "soffice", `-env:UserInstallation=file://${profile}`, "--headless", "--norestore", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true,false,false,-1", "--outdir", out, target],
      { stdio: "ignore", env: { ...process.env, HOME: home, LC_ALL: "C.UTF-8" } },
    );
    for (const name of ["Операции", "Счета"]) {
      const file = join(out, `Мои финансы — июнь 2026-${name}.csv`);
      if (existsSync(file)) sheets[name] = readFileSync(file, "utf8");
    }
  }, 240_000);
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it("holds both sheets with headers, signed amounts, the route and the formula as text", () => {
    const ops = sheets["Операции"];
    expect(ops).toBeTruthy();
    expect(ops).toContain('"Дата","Тип","Сумма"');
    expect(ops).toContain('"Расход",-640,"RUB"');
    expect(ops).toContain('"Карта → Доллары"');
    expect(ops).toContain('" =SUM(A1)"');
    expect(sheets["Счета"]).toContain('"Старый (в архиве)"');
  });
});
