import { describe, expect, it } from "vitest";
import type { Confirmation, OpTag } from "../../guards";
import { NOT_SAVED_TEXT } from "../../vault/errors";
import { account, engineWith, op, plan, rec } from "../testing";
import { CARD_ID, CASH_ID, CATEGORY_ID, FinanceVault, SETTINGS_ID } from "../model";
import { financeContextBlock, namesMoney, runFinanceTool, type FinanceContext } from ".";

const TODAY = "2026-06-15";
const K = (u: number) => u * 100;
const card = () => account(CARD_ID, { name: "Карта", openingBalance: K(12000) });
const tag = (call = "c1", retry?: (op: string) => boolean): OpTag => ({ id: `task1:1:${call}`, scope: "task1", ...(retry ? { retry: { mine: retry } } : {}) });
const asked = (data: unknown, answers: string[]): Confirmation => ({ allowed: true, asked: JSON.stringify(data), answers });

async function setup(records = [card()]) {
  const { sync, backend } = await engineWith(records);
  const run = (name: string, args: Record<string, unknown>, ctx: FinanceContext = {}) => runFinanceTool(sync, name, args, { today: TODAY, tag: tag(), ...ctx });
  const batches = () => backend.requests.filter((r) => r.path.endsWith("/batch")).length;
  return { sync, backend, run, batches, state: () => new FinanceVault(sync).state };
}

/** A refusal leaves the store and the backend as they were. */
async function refuses(s: Awaited<ReturnType<typeof setup>>, name: string, args: Record<string, unknown>, ctx: FinanceContext, text: RegExp | string) {
  const version = s.sync.version;
  const before = s.batches();
  const r = await s.run(name, args, ctx);
  expect(r.ok).toBe(false);
  expect(r.error).toMatch(text);
  expect(s.sync.version).toBe(version);
  expect(s.batches()).toBe(before);
  return r;
}

describe("finance_add", () => {
  it("writes a sum the user said, with op, source agent and kopecks, to the backend", async () => {
    const s = await setup();
    const r = await s.run("finance_add", { operations: [{ type: "expense", amount: 640, counterparty: "Яндекс Такси" }] }, { userText: "такси 640" });
    expect(r.ok).toBe(true);
    const written = (r.data as { written: Array<Record<string, unknown>> }).written[0];
    expect(written).toMatchObject({ amount: "640 ₽", kopecks: -64000, category: "Такси", account: "Карта" });
    const sent = s.backend.requests.find((q) => q.path.endsWith("/batch"))!.body as { changes: Array<{ data: Record<string, unknown> }> };
    expect(sent.changes[0].data).toMatchObject({ amount: 64000, source: "agent", op: "task1:1:c1", categoryId: CATEGORY_ID.taxi });
  });

  it.each([
    ["a sum the user did not say", { type: "expense", amount: 650 }, {}, /650 ₽ — этой суммы нет в сообщении человека/],
    ["more than a million", { type: "expense", amount: 2_000_000 }, { userText: "2000000" }, /больше 1 000 000 ₽/],
    ["an unknown account", { type: "expense", amount: 640, account: "Сбер" }, {}, /счёта «Сбер» нет/],
    ["another currency", { type: "expense", amount: 640, currency: "usd" }, {}, /по курсу не пересчитывай/],
    ["a transfer to the same account", { type: "transfer", amount: 640, to_account: "Карта" }, {}, /to_account — другой счёт/],
    ["a transfer dated the day after tomorrow", { type: "transfer", amount: 640, to_account: "Нал", date: "2026-06-17" }, {}, /в будущем/],
    ["a bad amount", { type: "expense", amount: "1,2,3" }, {}, /amount — положительное число рублей/],
    ["a repeat on a balance", { type: "balance", amount: 640, repeat: "month" }, {}, /repeat — только у расхода и дохода/],
    ["a bad time", { type: "expense", amount: 640, time: "24:00" }, {}, /time — ЧЧ:ММ/],
  ])("refuses %s and writes nothing", async (_name, item, ctx, text) => {
    const s = await setup([card(), account(CASH_ID, { name: "Наличные", type: "cash" })]);
    await refuses(s, "finance_add", { operations: [item] }, { userText: "такси 640", ...ctx }, text);
  });

  it("writes a confirmed sum only when the question named that money text", async () => {
    const s = await setup();
    const first = await refuses(s, "finance_add", { operations: [{ type: "expense", amount: 650 }] }, { userText: "такси 640" }, /needs_confirmation/);
    await refuses(s, "finance_add", { operations: [{ type: "expense", amount: 650 }], confirmed: true }, { userText: "такси 640", confirmation: asked({ needs_confirmation: ["1: 700 ₽"] }, ["да"]) }, /needs_confirmation/);
    const ok = await s.run("finance_add", { operations: [{ type: "expense", amount: 650 }], confirmed: true }, { userText: "такси 640", confirmation: asked(first.data, ["да"]) });
    expect(ok.ok).toBe(true);
  });

  it.each([
    ['{"needs_confirmation":["1: 650 ₽ — этой суммы нет"]}', true],
    ['{"needs_confirmation":["1: 1 650 ₽ — этой суммы нет"]}', false],
    ['{"needs_confirmation":["1: −650 ₽"]}', false],
    ['{"needs_confirmation":["1: 2650 ₽"]}', false],
  ])("a question %s names 650 ₽: %s", (asked, named) => {
    expect(namesMoney(asked, "650 ₽")).toBe(named);
  });

  it("asks about a receipt sum with three choices, and the second switches receipts on", async () => {
    const s = await setup();
    const ctx = { userText: "запиши чек", receiptText: '{"total":"1 234,50"}' };
    const r = await refuses(s, "finance_add", { operations: [{ type: "expense", amount: "1234,50", counterparty: "Лента" }] }, ctx, /суммы с чека/);
    expect(r.data).toMatchObject({ receipt_choices: ["Записать", "Записывать с чеков сразу", "Не записывать"], needs_confirmation: ["1: 1 234,50 ₽, Лента — сумма с чека"] });
    await refuses(s, "finance_add", { operations: [{ type: "expense", amount: "1234,50" }], confirmed: true }, { ...ctx, confirmation: { ...asked(r.data, ["Не записывать"]), allowed: false } }, /суммы с чека/);
    const ok = await s.run("finance_add", { operations: [{ type: "expense", amount: "1234,50", counterparty: "Лента" }], confirmed: true, receipts: "always" }, { ...ctx, confirmation: asked(r.data, ["Записывать с чеков сразу"]) });
    expect(ok.ok).toBe(true);
    expect((ok.data as { receipts?: string }).receipts).toMatch(/Запомнила/);
    expect(s.sync.records.get(SETTINGS_ID)?.data).toMatchObject({ receiptAutoRecord: true, mainCurrency: "RUB" });
    const later = await s.run("finance_add", { operations: [{ type: "expense", amount: 99 }] }, { userText: "ещё чек", receiptText: "итого 99", tag: tag("c2") });
    expect(later.ok).toBe(true);
  });

  it("refuses with no accounts, naming the archived ones", async () => {
    const s = await setup([account("old", { name: "Старая", archived: true })]);
    const r = await refuses(s, "finance_add", { operations: [{ type: "expense", amount: 640 }] }, { userText: "640" }, /нет ни одного счёта.*В архиве: Старая/);
    expect(r.data).toEqual({ no_accounts: true });
  });

  it("needs to_amount between currencies and checks it in the target currency", async () => {
    const s = await setup([card(), account("usd", { name: "Доллары", currency: "USD" })]);
    await refuses(s, "finance_add", { operations: [{ type: "transfer", amount: 9000, to_account: "Доллары" }] }, { userText: "9000" }, /нужен to_amount/);
    await refuses(s, "finance_add", { operations: [{ type: "transfer", amount: 9000, to_account: "Доллары", to_amount: 100 }] }, { userText: "9000" }, /100 USD — этой суммы нет/);
    const ok = await s.run("finance_add", { operations: [{ type: "transfer", amount: 9000, to_account: "Доллары", to_amount: 100 }] }, { userText: "перевёл 9000, пришло 100" });
    expect((ok.data as { written: unknown[] }).written[0]).toMatchObject({ to_account: "Доллары", to_amount: "100 USD", kopecks: -900000 });
  });

  it("corrects a balance, and says nothing is needed when it already holds that", async () => {
    const s = await setup();
    const same = await s.run("finance_add", { operations: [{ type: "balance", amount: 12000 }] }, { userText: "на карте 12000" });
    expect(same).toEqual({ ok: true, data: { written: [], note: "Остаток уже такой — корректировка не нужна" } });
    const r = await s.run("finance_add", { operations: [{ type: "balance", amount: 11500 }] }, { userText: "на карте 11500" });
    expect((r.data as { corrections: string[] }).corrections[0]).toBe("Карта: было 12 000 ₽, стало 11 500 ₽ — корректировка остатка на −500 ₽, не доход и не расход");
  });

  it.each([
    ["tomorrow", { date: "2026-06-16" }, "operation", "2026-06-16"],
    ["the day after tomorrow", { date: "2026-06-17" }, "plan", "2026-06-17"],
    ["a monthly repeat from last month", { date: "2026-05-10", repeat: "month" }, "plan", "2026-07-10"],
  ])("an expense dated %s is a %s on %s", async (_n, extra, kind, date) => {
    const s = await setup();
    const r = await s.run("finance_add", { operations: [{ type: "expense", amount: 640, category: "Связь", ...extra }] }, { userText: "640" });
    expect(r.ok).toBe(true);
    const id = [...s.sync.records.values()].find((x) => x.kind === kind && x.id !== CARD_ID);
    expect(id?.data?.date).toBe(date);
  });

  it("answers a replayed call without writing and refuses after a restart", async () => {
    const s = await setup();
    const args = { operations: [{ type: "expense", amount: 640 }] };
    await s.run("finance_add", args, { userText: "640" });
    const sent = s.batches();
    const again = await s.run("finance_add", args, { userText: "640" });
    expect(again.ok).toBe(true);
    expect(s.batches()).toBe(sent);
    const retried = await refuses(s, "finance_add", args, { userText: "640", tag: tag("c9", () => false) }, /retry — задача прервалась/);
    expect(retried.data).toMatchObject({ retry: [expect.stringContaining("640 ₽")] });
  });

  it("answers the not-saved text and rolls the record back when the backend fails twice", async () => {
    const s = await setup();
    s.backend.failNext("/finance/v1", 2);
    const r = await s.run("finance_add", { operations: [{ type: "expense", amount: 640 }] }, { userText: "640" });
    expect(r).toEqual({ ok: false, error: NOT_SAVED_TEXT });
    expect(s.state().operations).toHaveLength(0);
    expect(s.sync.queue.size).toBe(0);
  });
});

describe("finance_query", () => {
  it("gives totals, groups, the device-copy note when offline, and lists", async () => {
    const s = await setup([card(), op({ date: "2026-06-10", amount: K(300), categoryId: CATEGORY_ID.food }), op({ date: "2026-06-11", amount: K(5), currency: "USD", accountId: "elsewhere" })]);
    s.backend.failNext("/finance/v1", 1);
    await expect(s.sync.sync()).rejects.toBeTruthy();
    const r = await s.run("finance_query", { group_by: "category", lists: true });
    expect(r.data).toMatchObject({
      expense: "300 ₽",
      expense_kopecks: K(300),
      count: 1,
      rows: [{ label: "Продукты", amount: "300 ₽" }],
      stale: expect.stringContaining("копии на устройстве"),
      lists: { main_currency: "RUB", accounts: [{ name: "Карта", balance: "11 700 ₽" }] },
    });
    expect((await s.run("finance_query", { from: "июнь" })).error).toBe("from и to — даты ГГГГ-ММ-ДД");
    expect((await s.run("finance_query", { categories: ["Яхты"] })).error).toMatch(/^Не нашла: Яхты\./);
  });

  it("lists plans, an overdue one marked, with a forecast note for short history", async () => {
    const s = await setup([card(), plan({ date: "2026-06-10", amount: K(1000), categoryId: CATEGORY_ID.home, repeat: "month" }, "p")]);
    const r = await s.run("finance_query", { plans: true, free: true });
    const d = r.data as Record<string, any>;
    expect(d.plans[0]).toMatchObject({ id: "p", date: "2026-06-10", overdue: true });
    expect(d.plan_list[0]).toMatchObject({ id: "p", date: "2026-07-10" });
    expect(d.forecast.note).toMatch(/записей меньше двух недель/);
    expect(d.free).toMatchObject({ on_accounts: "12 000 ₽", planned_payments: "−1 000 ₽", free: "11 000 ₽", days_left: 16 });
  });
});

describe("finance_edit", () => {
  it.each([
    [{}, /Нужен id записи/],
    [{ id: "zzz" }, /Записи zzz нет/],
    [{ id: "o", repeat: "month" }, /только у плана/],
    [{ id: "o", amount: 999 }, /needs_confirmation — суммы 999 ₽ нет/],
    [{ id: "o", category: "Яхты" }, /категории «Яхты» нет/],
    [{ id: "p", time: "10:00" }, /только у операций/],
    [{ id: "p", date: "2026-06-01" }, /прошла — план бывает только впереди/],
    [{ id: "p", skip: ["2026-06-21"] }, /у плана нет платежа 2026-06-21; ближайшие: 2026-06-20/],
    [{ id: "p" }, /Нечего менять/],
    // From a date a year back a repeating plan would land on its next date: refused, not moved.
    [{ id: "m", date: "2025-05-20" }, "Не изменила план:\nдата 2025-05-20 больше года назад"],
  ])("refuses %j", async (args, text) => {
    const s = await setup([
      card(),
      op({ date: "2026-06-10", amount: K(300) }, "o"),
      plan({ date: "2026-06-20", amount: K(50) }, "p"),
      plan({ date: "2026-06-20", amount: K(50), repeat: "month" }, "m"),
    ]);
    await refuses(s, "finance_edit", args, { userText: "поправь" }, text);
  });

  it("edits an operation once, skips a plan date and deletes", async () => {
    const s = await setup([card(), op({ date: "2026-06-10", amount: K(300), review: true }, "o"), plan({ date: "2026-06-20", amount: K(50), repeat: "month" }, "p")]);
    const r = await s.run("finance_edit", { id: "o", category: "Кафе", amount: 350 }, { userText: "там было 350, кафе" });
    expect(r.data).toMatchObject({ before: { amount: "300 ₽" }, after: { amount: "350 ₽", category: "Кафе и рестораны" } });
    expect(s.sync.records.get("o")?.data?.review).toBeUndefined();
    expect((await s.run("finance_edit", { id: "o", amount: 350 }, { userText: "350" })).data).toMatchObject({ already: "эта правка уже сделана" });
    const skip = await s.run("finance_edit", { id: "p", skip: ["2026-07-20"] }, { tag: tag("c3") });
    expect(skip.ok).toBe(true);
    expect(s.sync.records.get("p")?.data?.skipped).toEqual(["2026-07-20"]);
    expect((await s.run("finance_edit", { id: "o", delete: true }, { tag: tag("c4") })).data).toMatchObject({ finance: { deleted: ["o"] } });
    expect(s.state().operations).toHaveLength(0);
  });
});

describe("finance_account", () => {
  it.each([
    [{ action: "close", name: "x" }, /action — create/],
    [{ action: "create" }, /Нужно name/],
    [{ action: "create", name: "карта" }, /Счёт «Карта» уже есть \(RUB\)/],
    [{ action: "create", name: "Долл", currency: "dollars" }, /currency — код валюты/],
    [{ action: "create", name: "Долл", type: "wallet" }, /type — card, cash/],
    [{ action: "create", name: "Долл", balance: 500 }, /needs_confirmation — остатка 500 ₽ нет/],
    [{ action: "restore", name: "Карта" }, /Счёта «Карта» в архиве нет/],
    [{ action: "update", name: "Карта", currency: "USD" }, /уже есть записи в RUB/],
    [{ action: "update", name: "Карта" }, /Нечего менять/],
  ])("refuses %j", async (args, text) => {
    const s = await setup([card(), op({ date: "2026-06-10", amount: K(300) })]);
    await refuses(s, "finance_account", args, { userText: "заведи счёт" }, text);
  });

  it("creates, archives and restores; the context block lists the accounts", async () => {
    const s = await setup([card()]);
    const r = await s.run("finance_account", { action: "create", name: "Доллары", currency: "usd", balance: 300 }, { userText: "там 300 долларов" });
    expect(r.data).toMatchObject({ created: { name: "Доллары", currency: "USD", balance: "300 USD" } });
    expect(financeContextBlock(s.state())).toContain("- счета: Карта (RUB), Доллары (USD); основная валюта — RUB;");
    expect((await s.run("finance_account", { action: "archive", name: "Доллары" }, { tag: tag("c5") })).ok).toBe(true);
    expect((await s.run("finance_account", { action: "restore", name: "Доллары" }, { tag: tag("c6") })).data).toMatchObject({ restored: { name: "Доллары" } });
  });
});

it("answers an unknown tool by name", async () => {
  const s = await setup();
  expect(await s.run("finance_fly", {})).toEqual({ ok: false, error: "Нет инструмента finance_fly" });
});

void rec;
