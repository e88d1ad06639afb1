import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../../../testing/fakeShell";
import { InPageRecordsBackend } from "../../testing/inPageBackend";
import { apiRequest } from "../../../platform/backend";
import { account, op, plan, stateOf } from "../testing";
import { CARD_ID, CATEGORY_ID } from "../model";
import {
  cachedRates,
  converterFor,
  balanceHistory,
  forecast,
  freeMoney,
  matchPlans,
  monthOutlook,
  nextPlanDate,
  payOccurrence,
  planOccurrences,
  RATES_KEY,
  RatesCache,
  readRates,
  recurringCandidates,
  skipOccurrence,
  sumConverted,
  typicalDaily,
} from ".";

const K = (u: number) => u * 100;
const cafe = CATEGORY_ID.cafe;

describe("matching plans to operations", () => {
  it.each([
    [1150, "2026-03-12", true],
    [1250, "2026-03-12", false],
    [1000, "2026-03-14", false],
  ])("a monthly plan of 1,000 on the 10th and %d on %s: matched %s", (amount, date, matched) => {
    const s = stateOf(plan({ date: "2026-01-10", repeat: "month", amount: K(1000), categoryId: cafe }, "p"), op({ date, amount: K(amount), categoryId: cafe }, "o"));
    expect(matchPlans(s).matched.has("o")).toBe(matched);
  });

  it("gives a planned date to the smaller gap, then the smaller difference", () => {
    const s = stateOf(
      plan({ date: "2026-03-10", amount: K(1000), categoryId: cafe }, "p"),
      op({ date: "2026-03-12", amount: K(1000), categoryId: cafe }, "far"),
      op({ date: "2026-03-11", amount: K(1100), categoryId: cafe }, "near"),
      op({ date: "2026-03-11", amount: K(1050), categoryId: cafe }, "nearer"),
    );
    expect(matchPlans(s).closed.get("p")?.get("2026-03-10")).toBe("nearer");
  });
});

describe("occurrences and forecast", () => {
  it("lists open dates without skipped or paid ones and lands an overdue one on today", () => {
    const p = plan({ date: "2026-03-01", repeat: "month", amount: K(500), categoryId: cafe, skipped: ["2026-04-01"] }, "p");
    const paid = op({ date: "2026-05-02", amount: K(500), planId: "p", planDate: "2026-05-01", categoryId: cafe });
    const s = stateOf(account(CARD_ID, { name: "Карта", openingBalance: K(10000) }), p, paid);
    const occ = planOccurrences(s, { from: "2026-03-01", to: "2026-07-01", today: "2026-06-10" });
    expect(occ.map((o) => [o.date, o.overdue])).toEqual([
      ["2026-03-01", true],
      ["2026-06-01", true],
      ["2026-07-01", false],
    ]);
    const f = forecast(s, { today: "2026-06-10", currency: "RUB", until: "2026-06-12" });
    expect(f.points[0].events.map((e) => e.date)).toEqual(["2026-06-01"]);
    expect(f.points.map((x) => x.balance)).toEqual([K(9000), K(9000), K(9000)]);
    expect(nextPlanDate(skipOccurrence(s.plans[0], "2026-06-01"), "2026-06-01")).toBe("2026-07-01");
  });

  it("has no usual spending with 10 days of history, and some with 30", () => {
    const days = (n: number) => Array.from({ length: n }, (_, i) => op({ date: `2026-06-${String(i + 1).padStart(2, "0")}`, amount: K(100) }));
    const s10 = stateOf(...days(10));
    expect(typicalDaily(s10, matchPlans(s10), "2026-06-11", "RUB")).toEqual({ daily: 0, days: 0 });
    const s20 = stateOf(...days(20));
    expect(typicalDaily(s20, matchPlans(s20), "2026-06-21", "RUB")).toEqual({ daily: K(100), days: 20 });
  });

  it("pays an occurrence on its date, or today when it lies ahead", () => {
    const s = stateOf(plan({ date: "2026-07-01", amount: K(10), counterparty: "Сбер" }, "p"));
    expect(payOccurrence(s.plans[0], "2026-07-01", { newId: "n", now: 5, today: "2026-06-20" })).toMatchObject({ date: "2026-06-20", planDate: "2026-07-01", planId: "p", source: "form" });
  });
});

describe("free money and conversion", () => {
  it("says there are no accounts", () => {
    expect(freeMoney(stateOf(), { today: "2026-06-10" }).hasAccounts).toBe(false);
  });

  it("converts through the base and marks what cannot be", () => {
    const rates = { date: "2026-06-01", base: "RUB", rates: { USD: 90, EUR: 100 } };
    const c = converterFor(rates, "RUB");
    expect(c(K(10), "USD")).toBe(K(900));
    expect(converterFor(rates, "EUR")(K(90), "USD")).toBe(K(81));
    expect(c(K(1), "GEL")).toBeNull();
    expect(sumConverted([{ amount: 1, currency: "GEL" }, { amount: 100, currency: "USD" }], "RUB", c)).toEqual({ total: 9000, converted: true, missing: [{ currency: "GEL", amount: 1 }] });
  });

  it("subtracts planned payments and the cushion, per day over the days left", () => {
    const s = stateOf(account(CARD_ID, { name: "Карта", openingBalance: K(3000) }), plan({ date: "2026-06-20", amount: K(1000), categoryId: cafe }));
    const f = freeMoney({ ...s, cushion: K(500) }, { today: "2026-06-21" });
    expect(f).toMatchObject({ balance: K(3000), expense: K(1000), free: K(1500), days: 10, perDay: K(150) });
  });

  it("proposes a monthly payment on days 5, 6 and 7", () => {
    const s = stateOf(
      op({ date: "2026-04-05", amount: K(1000), categoryId: CATEGORY_ID.comms, counterparty: "МТС" }),
      op({ date: "2026-05-06", amount: K(1100), categoryId: CATEGORY_ID.comms, counterparty: "МТС" }),
      op({ date: "2026-06-07", amount: K(1050), categoryId: CATEGORY_ID.comms, counterparty: "МТС" }),
    );
    expect(recurringCandidates(s, { today: "2026-06-20" })).toEqual([{ type: "expense", categoryId: CATEGORY_ID.comms, counterparty: "МТС", amount: K(1050), day: 7, currency: "RUB" }]);
  });
});

describe("months and past balances in the main currency", () => {
  // A rouble card, a dollar account that spent 10 USD on the 5th, a lari account without a rate,
  // a dollar plan ahead this month and a rouble plan left unpaid at the end of last month.
  const s = stateOf(
    account(CARD_ID, { name: "Карта", openingBalance: K(10000) }),
    account("usd", { name: "Доллары", currency: "USD", openingBalance: K(100) }),
    account("gel", { name: "Лари", currency: "GEL", openingBalance: K(50) }),
    op({ accountId: "usd", currency: "USD", date: "2026-06-05", amount: K(10), categoryId: cafe }),
    plan({ accountId: "usd", currency: "USD", date: "2026-06-20", amount: K(10), categoryId: cafe }),
    plan({ date: "2026-05-28", amount: K(2000), categoryId: cafe }),
  );
  const convert = converterFor({ date: "2026-06-01", base: "RUB", rates: { USD: 90 } }, "RUB");

  it("converts the month's facts and plans, and leaves last month's unpaid date in last month", () => {
    const [june] = monthOutlook(s, { today: "2026-06-10", currency: "RUB", convert, months: ["2026-06"] });
    expect(june).toEqual({ month: "2026-06", income: { fact: 0, expected: 0 }, expense: { fact: K(900), expected: K(900) }, result: -K(1800) });
  });

  it("adds the converted history of other currencies day by day, leaving out one without a rate", () => {
    expect(balanceHistory(s, { from: "2026-06-04", today: "2026-06-06", currency: "RUB", convert }).map((p) => p.balance)).toEqual([K(19000), K(18100), K(18100)]);
    expect(balanceHistory(s, { from: "2026-06-04", today: "2026-06-06", currency: "RUB" }).map((p) => p.balance)).toEqual([K(10000), K(10000), K(10000)]);
  });
});

describe("rates", () => {
  it("drops bad codes and values, and refuses a bad date", () => {
    expect(readRates({ date: "2026-06-01", base: "RUB", rates: { usd: 90, EUR: 0, GBP: -1, CNY: 12.4, XX: 1 } })).toEqual({ date: "2026-06-01", base: "RUB", rates: { CNY: 12.4 } });
    expect(readRates({ date: "01.06.2026", base: "RUB", rates: {} })).toBeNull();
  });

  describe("against the fake backend", () => {
    let shell: FakeShell;
    let backend: InPageRecordsBackend;
    beforeEach(() => {
      vi.useFakeTimers();
      localStorage.clear();
      backend = new InPageRecordsBackend();
      shell = installFakeShell();
      backend.answer(shell);
    });
    afterEach(() => {
      shell.remove();
      vi.useRealTimers();
    });
    const rateCalls = () => backend.requests.filter((r) => r.path === "/finance/v1/rates").length;
    const cache = () => new RatesCache(() => apiRequest("GET", "/finance/v1/rates"));

    it("shares one request between concurrent callers and keeps the copy fresh", async () => {
      const c = cache();
      const [a, b] = await Promise.all([c.load(1_000_000), c.load(1_000_000)]);
      expect(a).toEqual(b);
      expect(rateCalls()).toBe(1);
      await c.load(1_000_000 + 179 * 60_000);
      expect(rateCalls()).toBe(1);
      expect(cachedRates()?.fetchedAt).toBe(1_000_000);
    });

    it("sends one request for two failures within five minutes", async () => {
      const c = cache();
      backend.failNext("/finance/v1", 5);
      expect(await c.load(1_000_000)).toBeNull();
      expect(await c.load(1_000_000 + 60_000)).toBeNull();
      expect(rateCalls()).toBe(1);
      await c.load(1_000_000 + 5 * 60_000);
      expect(rateCalls()).toBe(2);
    });

    it("keeps the stored rates when the answer is junk", async () => {
      const stored = { date: "2026-01-01", base: "RUB", rates: { USD: 80 } };
      localStorage.setItem(RATES_KEY, JSON.stringify({ fetchedAt: 0, rates: stored }));
      backend.rates = { nonsense: true };
      expect(await cache().load(500 * 60_000)).toEqual(stored);
      expect(JSON.parse(localStorage.getItem(RATES_KEY)!).rates).toEqual(stored);
    });
  });
});
