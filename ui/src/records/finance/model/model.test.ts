import { describe, expect, it } from "vitest";
import { account, op, plan, rec, stateOf } from "../testing";
import {
  amountsMentioned,
  balances,
  BUILT_IN,
  CARD_ID,
  CASH_ID,
  CATEGORY_ID,
  findAccount,
  findCategory,
  formatMoney,
  formatScreenMoney,
  guessCategory,
  monthSummary,
  parseAmount,
  queryTotals,
  ruleCategory,
  searchOperation,
  SETTINGS_ID,
  totalsByCurrency,
} from ".";

const K = (units: number) => Math.round(units * 100);

describe("built-in table", () => {
  it("keeps the fixed ids, names and order other devices read", () => {
    expect(BUILT_IN).toHaveLength(25);
    expect(BUILT_IN[0]).toMatchObject({ id: "fa000000-0000-4000-8000-000000000001", name: "Продукты", icon: "shopping-cart", direction: "expense" });
    expect(BUILT_IN[24]).toMatchObject({ id: "fa000000-0000-4000-8000-000000000025", name: "Прочее", direction: "income" });
    expect(CARD_ID).toBe("fa000000-0000-4000-8100-000000000001");
    expect(CASH_ID).toBe("fa000000-0000-4000-8100-000000000002");
    expect(SETTINGS_ID).toBe("fa000000-0000-4000-8200-000000000001");
  });
});

describe("reading stored records", () => {
  it("reads unknown categories as the fallback without touching the record, and ignores unknown types", () => {
    const stored = op({ date: "2026-03-01", amount: 500, categoryId: "nope" });
    const income = op({ type: "income", date: "2026-03-01", amount: 500, categoryId: "nope" });
    const s = stateOf(stored, income, op({ type: "loan", date: "2026-03-01", amount: 1 }), op({ date: "2026-03-01", amount: 1, currency: "rub" }));
    expect(s.operations.find((o) => o.id === stored.id)!.categoryId).toBe(CATEGORY_ID.other);
    expect(s.operations.find((o) => o.id === income.id)!.categoryId).toBe(CATEGORY_ID.otherIn);
    expect(stored.data!.categoryId).toBe("nope");
    expect(s.operations).toHaveLength(3);
    expect(s.operations.find((o) => o.amount === 1)!.currency).toBe("RUB");
  });

  it("reads a plan with junk skipped dates and settings out of range without throwing", () => {
    const s = stateOf(
      plan({ date: "2026-04-01", amount: 100, skipped: ["2026-05-01", "junk", 7, "2026-05-01", "2026-04-01"] }),
      rec("settings", { mainCurrency: "usd", cushion: -5, receiptAutoRecord: "yes" }, SETTINGS_ID),
    );
    expect(s.plans[0].skipped).toEqual(["2026-04-01", "2026-05-01"]);
    expect(s.mainCurrency).toBeUndefined();
    expect(s.cushion).toBeUndefined();
    expect(s.receiptAutoRecord).toBeUndefined();
  });

  it("lists built-in cash only when used, and as archived once deleted while used", () => {
    expect(stateOf().accounts).toEqual([]);
    const used = op({ accountId: CASH_ID, date: "2026-03-01", amount: 100 });
    expect(stateOf(used).accounts.map((a) => [a.name, a.archived])).toEqual([["Наличные", false]]);
    const tomb = { id: CASH_ID, kind: "account", updatedAt: 5, deleted: true, data: null };
    expect(stateOf(used, tomb).accounts.map((a) => [a.name, a.archived])).toEqual([["Наличные", true]]);
  });
});

describe("balances", () => {
  it("equal the integer sum over random operations", () => {
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const records = [account("a1", { name: "A", openingBalance: 1234 }), account("a2", { name: "B", openingBalance: -50 })];
    const expected: Record<string, number> = { a1: 1234, a2: -50 };
    for (let i = 0; i < 400; i++) {
      const from = rnd(2) ? "a1" : "a2";
      const to = from === "a1" ? "a2" : "a1";
      const amount = 1 + rnd(1_000_000);
      const kind = ["expense", "income", "transfer", "adjust"][rnd(4)];
      if (kind === "adjust") {
        const delta = rnd(2) ? amount : -amount;
        records.push(op({ type: "adjust", accountId: from, delta, date: "2026-01-01" }));
        expected[from] += delta;
      } else if (kind === "transfer") {
        records.push(op({ type: "transfer", accountId: from, toAccountId: to, amount, date: "2026-01-01" }));
        expected[from] -= amount;
        expected[to] += amount;
      } else {
        records.push(op({ type: kind, accountId: from, amount, date: "2026-01-01" }));
        expected[from] += kind === "income" ? amount : -amount;
      }
    }
    const got = Object.fromEntries(balances(stateOf(...records)).map((b) => [b.account.id, b.balance]));
    expect(got).toEqual(expected);
  });

  it("count what arrived on a transfer between currencies and order totals main first", () => {
    const s = stateOf(
      account("usd", { name: "Доллары", currency: "USD" }),
      account("eur", { name: "Евро", currency: "EUR" }),
      account(CARD_ID, { name: "Карта" }),
      op({ type: "transfer", accountId: CARD_ID, toAccountId: "usd", amount: K(9000), toAmount: K(100), date: "2026-01-01" }),
    );
    const b = balances(s);
    expect(b.find((x) => x.account.id === "usd")!.balance).toBe(K(100));
    expect(totalsByCurrency(b, "RUB").map((t) => t.currency)).toEqual(["RUB", "EUR", "USD"]);
  });
});

describe("month summary and totals", () => {
  const food = CATEGORY_ID.food;
  const s = stateOf(
    op({ date: "2026-03-02", amount: K(2000), categoryId: food }),
    op({ type: "income", date: "2026-03-03", amount: K(500), categoryId: food }),
    op({ type: "income", date: "2026-03-04", amount: K(10000), categoryId: CATEGORY_ID.salary }),
    op({ date: "2026-03-05", amount: K(50), currency: "USD", categoryId: food }),
    op({ date: "2026-02-03", amount: K(700), categoryId: food }),
    op({ date: "2026-02-20", amount: K(9999), categoryId: food }),
  );

  it("takes a refund off its category and the month's expense", () => {
    const m = monthSummary(s, "2026-03");
    expect(m.expense).toBe(K(1500));
    expect(m.income).toBe(K(10000));
    expect(m.expenseCategories).toEqual([{ id: food, amount: K(1500), count: 2, share: 1 }]);
    expect(m.currencies).toEqual(["RUB", "USD"]);
  });

  it("gives the pace against the previous month up to the same day", () => {
    const m = monthSummary(s, "2026-03", { today: "2026-03-05" });
    expect(m.pace).toEqual({ day: 5, previousMonth: "2026-02", previousExpense: K(700), difference: K(800) });
    expect(monthSummary(s, "2026-03", { today: "2026-04-01" }).pace).toBeUndefined();
  });

  it("ignores another currency in query totals and groups by category", () => {
    const q = queryTotals(s, { from: "2026-03-01", to: "2026-03-31", groupBy: "category" });
    expect(q.expense).toBe(K(1500));
    expect(q.count).toBe(2);
    expect(q.rows).toEqual([{ key: food, label: "Продукты", amount: K(1500), count: 2 }]);
    expect(queryTotals(s, { from: "2026-03-01", to: "2026-03-31", type: "income" }).income).toBe(K(10000));
  });

  it("searches by digits of whole units or by names", () => {
    const o = s.operations.find((x) => x.amount === K(9999))!;
    expect(searchOperation(o, s, "99")).toBe(true);
    expect(searchOperation(o, s, "продук")).toBe(true);
    expect(searchOperation(o, s, "такси")).toBe(false);
  });
});

describe("names", () => {
  const s = stateOf(
    account(CARD_ID, { name: "Карта" }),
    account(CASH_ID, { name: "Наличные", type: "cash" }),
    account("t", { name: "Тинькофф Платинум" }),
    rec("category", { name: "Кофе навынос", direction: "expense", icon: "coffee" }, "c1"),
    rec("rule", { counterpartyContains: "пятёрочка", categoryId: CATEGORY_ID.food }),
    rec("rule", { counterpartyContains: "пятерочка у дома", categoryId: CATEGORY_ID.cafe }),
  );

  it("finds categories exact, by prefix, and as refunds", () => {
    expect(findCategory(s, "такси", "expense").category.name).toBe("Такси");
    expect(findCategory(s, "Кафе", "expense").category.name).toBe("Кафе и рестораны");
    expect(findCategory(s, "Такси", "income")).toMatchObject({ refund: true });
    expect(findCategory(s, "ерунда", "expense")).toMatchObject({ fallback: true, category: { name: "Прочее" } });
  });

  it("guesses a category from words, preferring one user category", () => {
    expect(guessCategory(s, "взял кофе навынос утром", "expense")?.id).toBe("c1");
    expect(guessCategory(s, "поездка на такси", "expense")?.name).toBe("Такси");
    expect(guessCategory(s, "продуктов купил", "expense")?.name).toBe("Продукты");
    expect(guessCategory(s, "что-то", "expense")).toBeNull();
  });

  it("takes the longest matching rule", () => {
    expect(ruleCategory(s, "Пятёрочка у дома", "expense")?.id).toBe(CATEGORY_ID.cafe);
    expect(ruleCategory(s, "ПЯТЕРОЧКА", "expense")?.id).toBe(CATEGORY_ID.food);
    expect(ruleCategory(s, "ПЯТЕРОЧКА", "income")).toBeNull();
  });

  it("finds accounts by name, word prefixes and cash or card words", () => {
    expect(findAccount(s.accounts, "карта")?.id).toBe(CARD_ID);
    expect(findAccount(s.accounts, "тиньк")?.id).toBe("t");
    expect(findAccount(s.accounts, "нал")?.id).toBe(CASH_ID);
    expect(findAccount(s.accounts, "кэшем")?.id).toBe(CASH_ID);
    expect(findAccount(s.accounts, "картой")?.id).toBe(CARD_ID);
    expect(findAccount(s.accounts, "сбер")).toBeUndefined();
  });
});

describe("amounts", () => {
  it.each([
    ["2 500 ₽", 250_000],
    ["−300", -30_000],
    [640, 64_000],
    ["1,5", 150],
    ["1,2,3", null],
    ["--5", null],
    ["1e400", null],
    [NaN, null],
    [Number.MAX_SAFE_INTEGER, null],
    ["99999999999999999999", null],
    ["", null],
    [{}, null],
  ])("parseAmount(%j) is %j", (value, expected) => {
    expect(parseAmount(value)).toBe(expected);
  });

  it.each([
    ["такси 640", [64_000]],
    ["12 000", [1_200_000, 1_200]],
    ["1,5 млн", [150_000_000, 150]],
    ["1.500", [150, 150_000]],
    ["5к", [500_000, 500]],
    ["3 тыс.", [300_000, 300]],
    ["полторы тысячи", [150_000]],
    ["двести пятьдесят", [25_000]],
    ["два миллиона", [200_000_000]],
    ["тысяча", [100_000]],
    ["тысяча миллионов", [100_000_000_000]],
    ["тысяча двести миллионов", [120_000_000_000]],
    ["миллион двести тысяч", [120_000_000]],
    ["99,90 за кофе", [9_990]],
  ])("%s names %j", (text, expected) => {
    const got = amountsMentioned(text);
    for (const k of expected) expect(got.has(k)).toBe(true);
  });

  it.each([
    ["такси 640", 65_000],
    ["12 000", 120_000],
    ["номер 1234", 12_340],
    ["A640", 64_000],
    ["6400", 64_000],
    ["тысяча миллионов", 100_100_000_000],
  ])("%s does not name %j", (text, kopecks) => {
    expect(amountsMentioned(text).has(kopecks)).toBe(false);
  });
});

describe("money texts", () => {
  it.each([
    [-123_456, "RUB", "−1 234,56 ₽"],
    [500_000, "USD", "5 000 USD"],
    [5, "RUB", "0,05 ₽"],
  ])("formatMoney(%d, %s)", (k, c, t) => expect(formatMoney(k, c)).toBe(t));

  it("draws BYN with its own sign and keeps signs by mode", () => {
    expect(formatScreenMoney(150_000, "BYN", "ru")).toContain("\u20c5");
    expect(formatScreenMoney(150_000, "BYN", "ru")).not.toContain("BYN");
    expect(formatScreenMoney(100, "RUB", "ru", "always").startsWith("+")).toBe(true);
    expect(formatScreenMoney(-100, "RUB", "ru", "never").startsWith("−")).toBe(false);
    expect(formatScreenMoney(-150, "USD", "en")).toBe("−$1.50");
  });
});
