// Planned payments against what happened: which operation paid which planned
// date, the open and overdue dates, the usual daily spending, the balance
// forecast, the money free until the month's end, and currency conversion
// with the backend's rates (cached in page storage, fetched at most once at a time).

import { addDays, isDateText, monthEnd, nextOccurrence, occurrences, planRule, daysBetween, monthDays, nextMonth } from "../../dates";
import {
  balances,
  categoryOf,
  comparePlans,
  currencyOrder,
  direction,
  effectOn,
  mainCurrency,
  monthSummary,
  normalise,
  type Converter,
  type FinanceState,
  type Operation,
  type Plan,
} from "../model";

export interface PlanMatch {
  closed: Map<string, Map<string, string>>;
  matched: Set<string>;
}

export interface Occurrence {
  plan: Plan;
  date: string;
  overdue: boolean;
}

const isClosed = (m: PlanMatch, planId: string, date: string) => m.closed.get(planId)?.has(date) === true;
function close(m: PlanMatch, planId: string, date: string, opId: string) {
  let dates = m.closed.get(planId);
  if (!dates) m.closed.set(planId, (dates = new Map()));
  if (!dates.has(date)) dates.set(date, opId);
  m.matched.add(opId);
}

const planOrder = (state: FinanceState) => new Map(state.plans.map((p, i) => [p.id, i]));

export function matchPlans(state: FinanceState): PlanMatch {
  const m: PlanMatch = { closed: new Map(), matched: new Set() };
  for (const o of state.operations) if (o.planId && o.planDate && !isClosed(m, o.planId, o.planDate)) close(m, o.planId, o.planDate, o.id);
  const candidates = state.operations.filter((o) => !o.planId && (o.type === "expense" || o.type === "income"));
  if (!candidates.length || !state.plans.length) return m;
  const byDate = new Map<string, Operation[]>();
  let first = candidates[0].date;
  let last = candidates[0].date;
  for (const o of candidates) {
    byDate.set(o.date, [...(byDate.get(o.date) ?? []), o]);
    if (o.date < first) first = o.date;
    if (o.date > last) last = o.date;
  }
  const order = planOrder(state);
  const pairs: { plan: Plan; date: string; op: Operation; gap: number; diff: number }[] = [];
  for (const plan of state.plans) {
    if (!plan.categoryId && !plan.counterparty) continue;
    const skipped = new Set(plan.skipped ?? []);
    for (const date of occurrences(plan.date, planRule(plan.repeat, plan.until), addDays(first, -3), addDays(last, 3))) {
      if (skipped.has(date) || isClosed(m, plan.id, date)) continue;
      for (let shift = -3; shift <= 3; shift++) {
        for (const op of byDate.get(addDays(date, shift)) ?? []) {
          if (op.type !== plan.type || op.currency !== plan.currency) continue;
          if (plan.categoryId ? op.categoryId !== plan.categoryId : normalise(op.counterparty ?? "") !== normalise(plan.counterparty!)) continue;
          if (Math.abs(op.amount - plan.amount) * 100 > plan.amount * 20) continue;
          pairs.push({ plan, date, op, gap: Math.abs(shift), diff: Math.abs(op.amount - plan.amount) / plan.amount });
        }
      }
    }
  }
  pairs.sort(
    (a, b) =>
      a.gap - b.gap ||
      a.diff - b.diff ||
      (a.date < b.date ? -1 : a.date > b.date ? 1 : 0) ||
      order.get(a.plan.id)! - order.get(b.plan.id)! ||
      (a.op.id < b.op.id ? -1 : a.op.id > b.op.id ? 1 : 0),
  );
  for (const p of pairs) {
    if (m.matched.has(p.op.id) || isClosed(m, p.plan.id, p.date)) continue;
    close(m, p.plan.id, p.date, p.op.id);
  }
  return m;
}

export function planOccurrences(state: FinanceState, range: { from: string; to: string; today: string }, match: PlanMatch = matchPlans(state)): Occurrence[] {
  const out: Occurrence[] = [];
  const order = planOrder(state);
  for (const plan of state.plans) {
    for (const date of occurrences(plan.date, planRule(plan.repeat, plan.until), range.from, range.to, plan.skipped ?? [])) {
      if (isClosed(match, plan.id, date)) continue;
      out.push({ plan, date, overdue: date < range.today });
    }
  }
  return out.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : order.get(a.plan.id)! - order.get(b.plan.id)!));
}

export function nextPlanDate(plan: Plan, from: string): string | null {
  return nextOccurrence(plan.date, planRule(plan.repeat, plan.until), from, plan.skipped ?? []);
}

export function typicalDaily(state: FinanceState, match: PlanMatch, today: string, currency: string): { daily: number; days: number } {
  const mine = state.operations.filter((o) => o.currency === currency);
  if (!mine.length) return { daily: 0, days: 0 };
  const earliest = mine.reduce((d, o) => (o.date < d ? o.date : d), mine[0].date);
  const windowStart = addDays(today, -90);
  let sum = 0;
  for (const o of mine) {
    if (o.date < windowStart || o.date >= today) continue;
    if (o.planId || match.matched.has(o.id)) continue;
    const dir = direction(o, categoryOf(state, o.categoryId));
    if (dir === "expense") sum += o.amount;
    else if (dir === "refund") sum -= o.amount;
  }
  const length = earliest <= windowStart ? 90 : daysBetween(earliest, today);
  if (length < 14) return { daily: 0, days: 0 };
  return { daily: sum > 0 ? Math.round(sum / length) : 0, days: length };
}

export interface ForecastEvent {
  planId: string;
  date: string;
  amount: number;
  currency: string;
}

export interface Forecast {
  start: number;
  typicalDaily: number;
  typicalDays: number;
  points: { date: string; balance: number; events: ForecastEvent[] }[];
  end: number;
  min: { date: string; balance: number };
  converted: boolean;
  missing: string[];
}

export function forecast(state: FinanceState, o: { today: string; currency: string; until: string; convert?: Converter }): Forecast {
  const end = o.until > o.today ? o.until : o.today;
  const match = matchPlans(state);
  const live = balances(state).filter((b) => !b.account.archived);
  const currencies = o.convert ? currencyOrder([o.currency, ...live.map((b) => b.account.currency)], mainCurrency(state)) : [o.currency];
  if (o.convert && !currencies.includes(o.currency)) currencies.unshift(o.currency);
  const conv = (amount: number, currency: string): number | null => (currency === o.currency ? amount : o.convert ? o.convert(amount, currency) : null);
  let start = 0;
  let daily = 0;
  let days = 0;
  let converted = false;
  const missing = new Set<string>();
  const included = new Set<string>();
  for (const c of currencies) {
    const bal = live.filter((b) => b.account.currency === c).reduce((s, b) => s + b.balance, 0);
    const t = typicalDaily(state, match, o.today, c);
    const b = conv(bal, c);
    const d = conv(t.daily, c);
    if (b === null || d === null) {
      if (bal !== 0) missing.add(c);
      continue;
    }
    for (const x of live) if (x.account.currency === c) included.add(x.account.id);
    start += b;
    daily += d;
    days = Math.max(days, t.days);
    if (c !== o.currency && (bal !== 0 || t.daily !== 0)) converted = true;
  }
  const events = new Map<string, ForecastEvent[]>();
  for (const occ of planOccurrences(state, { from: addDays(o.today, -30), to: end, today: o.today }, match)) {
    const p = occ.plan;
    if (!included.has(p.accountId)) {
      if (live.some((b) => b.account.id === p.accountId)) missing.add(p.currency);
      continue;
    }
    const v = conv(p.amount, p.currency);
    if (v === null) {
      missing.add(p.currency);
      continue;
    }
    const date = occ.overdue ? o.today : occ.date;
    const list = events.get(date) ?? [];
    list.push({ planId: p.id, date: occ.date, amount: p.type === "income" ? v : -v, currency: p.currency });
    events.set(date, list);
  }
  const points: Forecast["points"] = [];
  let balance = start;
  let min = { date: o.today, balance: Infinity };
  for (let date = o.today; date <= end; date = addDays(date, 1)) {
    if (date !== o.today) balance -= daily;
    const ev = events.get(date) ?? [];
    for (const e of ev) balance += e.amount;
    points.push({ date, balance, events: ev });
    if (balance < min.balance) min = { date, balance };
  }
  return { start, typicalDaily: daily, typicalDays: days, points, end: balance, min, converted, missing: [...missing].sort() };
}

/** The currencies counted in the target: the target alone, or with a converter every open account's currency too. */
function countedCurrencies(state: FinanceState, target: string, convert: Converter | undefined): string[] {
  if (!convert) return [target];
  const codes = currencyOrder([target, ...balances(state).map((b) => b.account.currency)], target);
  return codes.includes(target) ? codes : [target, ...codes];
}

function historyIn(state: FinanceState, currency: string, from: string, today: string): { date: string; balance: number }[] {
  const live = balances(state).filter((b) => b.account.currency === currency);
  const ids = new Set(live.map((b) => b.account.id));
  let balance = live.reduce((s, b) => s + b.balance, 0);
  const effect = new Map<string, number>();
  for (const op of state.operations) {
    const date = op.date > today ? today : op.date;
    let e = 0;
    if (ids.has(op.accountId)) e += effectOn(op, op.accountId);
    if (op.type === "transfer" && op.toAccountId && op.toAccountId !== op.accountId && ids.has(op.toAccountId)) e += effectOn(op, op.toAccountId);
    if (e) effect.set(date, (effect.get(date) ?? 0) + e);
  }
  const out: { date: string; balance: number }[] = [];
  for (let date = today; date >= from; date = addDays(date, -1)) {
    out.push({ date, balance });
    balance -= effect.get(date) ?? 0;
  }
  return out.reverse();
}

/**
 * The balance at the end of each day from `from` to today; with a converter
 * the other currencies' histories are converted day by day and added (a
 * currency without a rate is left out whole, never in part).
 */
export function balanceHistory(state: FinanceState, o: { from: string; today: string; currency: string; convert?: Converter }): { date: string; balance: number }[] {
  const out = historyIn(state, o.currency, o.from, o.today);
  for (const c of countedCurrencies(state, o.currency, o.convert)) {
    if (c === o.currency) continue;
    const other = historyIn(state, c, o.from, o.today).map((p) => o.convert!(p.balance, c));
    if (other.some((v) => v === null)) continue;
    other.forEach((v, i) => (out[i].balance += v!));
  }
  return out;
}

/**
 * Per month: the facts of the month summary and, for this and later months,
 * the open plan dates of that month (on open accounts) and the usual spending
 * of the days still to come; a plan date left unpaid last month stays in last
 * month rather than inflating this one.
 */
export function monthOutlook(state: FinanceState, o: { today: string; currency: string; convert?: Converter; months: string[] }) {
  const match = matchPlans(state);
  const conv = (amount: number, currency: string): number | null => (currency === o.currency ? amount : o.convert ? o.convert(amount, currency) : null);
  let daily = 0;
  for (const c of countedCurrencies(state, o.currency, o.convert)) {
    const v = conv(typicalDaily(state, match, o.today, c).daily, c);
    if (v !== null) daily += v;
  }
  const thisMonth = o.today.slice(0, 7);
  const live = new Set(state.accounts.filter((a) => !a.archived).map((a) => a.id));
  return o.months.map((month) => {
    const s = monthSummary(state, month, { currency: o.currency, today: o.today, convert: o.convert });
    let inc = 0;
    let exp = 0;
    if (month >= thisMonth) {
      const from = `${month}-01`;
      const to = monthEnd(from);
      for (const occ of planOccurrences(state, { from, to, today: o.today }, match)) {
        if (!live.has(occ.plan.accountId)) continue;
        const v = conv(occ.plan.amount, occ.plan.currency);
        if (v === null) continue;
        if (occ.plan.type === "income") inc += v;
        else exp += v;
      }
      const left = month === thisMonth ? daysBetween(o.today, to) : monthDays(month);
      exp += daily * left;
    }
    return { month, income: { fact: s.income, expected: inc }, expense: { fact: s.expense, expected: exp }, result: s.income + inc - (s.expense + exp) };
  });
}

export interface RecurringCandidate {
  type: "expense";
  categoryId: string;
  counterparty: string;
  amount: number;
  day: number;
  currency: string;
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : Math.round((s[m - 1] + s[m]) / 2);
};

export function recurringCandidates(state: FinanceState, o: { today: string }): RecurringCandidate[] {
  const match = matchPlans(state);
  const thisMonth = o.today.slice(0, 7);
  const shift = (m: string, n: number) => {
    let x = m;
    for (let i = 0; i < n; i++) x = prevMonthOf(x);
    return x;
  };
  const oldest = shift(thisMonth, 3);
  const groups = new Map<string, Operation[]>();
  for (const op of state.operations) {
    if (op.type !== "expense" || op.planId || match.matched.has(op.id) || op.date > o.today || op.date.slice(0, 7) < oldest) continue;
    const key = JSON.stringify([op.categoryId ?? "", normalise(op.counterparty ?? ""), op.currency]);
    groups.set(key, [...(groups.get(key) ?? []), op]);
  }
  const out: RecurringCandidate[] = [];
  for (const [key, ops] of groups) {
    const [categoryId, cp] = JSON.parse(key) as [string, string, string];
    const covered = state.plans.some((p) => p.type === "expense" && p.repeat === "month" && (p.categoryId ?? "") === categoryId && (!cp || normalise(p.counterparty ?? "") === cp));
    if (covered) continue;
    for (const back of [0, 1]) {
      const months = [shift(thisMonth, back + 2), shift(thisMonth, back + 1), shift(thisMonth, back)];
      const picked = months.map((m) => ops.filter((x) => x.date.startsWith(`${m}-`)));
      if (picked.some((p) => p.length !== 1)) continue;
      const list = picked.map((p) => p[0]);
      const amounts = list.map((x) => x.amount);
      const days = list.map((x) => Number(x.date.slice(8, 10)));
      const ma = median(amounts);
      const md = median(days);
      if (amounts.some((a) => Math.abs(a - ma) * 100 > ma * 15) || days.some((d) => Math.abs(d - md) > 3)) continue;
      const last = list[2];
      out.push({ type: "expense", categoryId, counterparty: last.counterparty ?? "", amount: last.amount, day: Number(last.date.slice(8, 10)), currency: last.currency });
      break;
    }
  }
  return out.sort((a, b) => b.amount - a.amount || a.day - b.day || (a.categoryId < b.categoryId ? -1 : 1));
}

const prevMonthOf = (m: string) => {
  const [y, mo] = m.split("-").map(Number);
  return mo === 1 ? `${y - 1}-12` : `${y}-${String(mo - 1).padStart(2, "0")}`;
};

export function payOccurrence(plan: Plan, date: string, o: { newId: string; now: number; today: string }): Record<string, unknown> & { id: string } {
  const op: Record<string, unknown> & { id: string } = {
    id: o.newId,
    type: plan.type,
    accountId: plan.accountId,
    amount: plan.amount,
    currency: plan.currency,
    date: date > o.today ? o.today : date,
    source: "form",
    planId: plan.id,
    planDate: date,
    createdAt: o.now,
  };
  if (plan.categoryId) op.categoryId = plan.categoryId;
  if (plan.counterparty) op.counterparty = plan.counterparty;
  if (plan.note) op.note = plan.note;
  return op;
}

export function skipOccurrence(plan: Plan, date: string): Plan {
  return { ...plan, skipped: [...new Set([...(plan.skipped ?? []), date])].sort() };
}

/** The plan's stored data, as written back. */
export function planData(plan: Plan): Record<string, unknown> {
  const { id: _id, updatedAt: _u, ...rest } = plan;
  return rest;
}

// ---- conversion and rates ---------------------------------------------------

export interface Rates {
  date: string;
  base: string;
  rates: Record<string, number>;
}

export function converterFor(rates: Rates | null | undefined, target: string): Converter {
  return (amount, currency) => {
    const from = currency ?? "RUB";
    if (from === target) return amount;
    if (!rates) return null;
    const factor = (c: string) => (c === rates.base ? 1 : rates.rates[c] > 0 ? rates.rates[c] : null);
    const a = factor(from);
    const b = factor(target);
    if (a === null || b === null) return null;
    return Math.round((amount * a) / b);
  };
}

export function sumConverted(items: { amount: number; currency: string }[], target: string, convert: Converter) {
  let total = 0;
  let converted = false;
  const missing = new Map<string, number>();
  for (const i of items) {
    const v = convert(i.amount, i.currency);
    if (v === null) missing.set(i.currency, (missing.get(i.currency) ?? 0) + i.amount);
    else {
      total += v;
      if (i.currency !== target) converted = true;
    }
  }
  return { total, converted, missing: [...missing.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([currency, amount]) => ({ currency, amount })) };
}

export interface FreeMoney {
  currency: string;
  today: string;
  monthEnd: string;
  balance: number;
  income: number;
  expense: number;
  goals: number;
  cushion: number;
  free: number;
  days: number;
  perDay: number;
  converted: boolean;
  missing: string[];
  hasAccounts: boolean;
}

export function freeMoney(state: FinanceState, o: { today: string; rates?: Rates | null; convert?: Converter; goals?: number }): FreeMoney {
  const currency = mainCurrency(state);
  const convert = o.convert ?? converterFor(o.rates ?? null, currency);
  const live = balances(state);
  const sum = sumConverted(live.map((b) => ({ amount: b.balance, currency: b.account.currency })), currency, convert);
  const missing = new Set(sum.missing.map((m) => m.currency));
  let converted = sum.converted;
  const ids = new Set(live.map((b) => b.account.id));
  const end = monthEnd(o.today);
  let income = 0;
  let expense = 0;
  for (const occ of planOccurrences(state, { from: addDays(o.today, -30), to: end, today: o.today })) {
    if (!ids.has(occ.plan.accountId)) continue;
    const v = convert(occ.plan.amount, occ.plan.currency);
    if (v === null) {
      missing.add(occ.plan.currency);
      continue;
    }
    if (occ.plan.currency !== currency) converted = true;
    if (occ.plan.type === "income") income += v;
    else expense += v;
  }
  const goals = Math.max(0, o.goals ?? 0);
  const cushion = Math.max(0, state.cushion ?? 0);
  const free = sum.total + income - expense - goals - cushion;
  const days = Math.max(1, daysBetween(o.today, end) + 1);
  return {
    currency,
    today: o.today,
    monthEnd: end,
    balance: sum.total,
    income,
    expense,
    goals,
    cushion,
    free,
    days,
    perDay: free > 0 ? Math.round(free / days) : 0,
    converted,
    missing: [...missing].sort(),
    hasAccounts: live.length > 0,
  };
}

const toUnits = (k: number) => Math.round(k / 100) * 100;

export function roundForDisplay(f: FreeMoney) {
  const r = f.converted ? toUnits : (k: number) => k;
  return {
    approx: f.converted,
    balance: r(f.balance),
    income: r(f.income),
    expense: r(f.expense),
    goals: r(f.goals),
    cushion: r(f.cushion),
    free: r(f.free),
    perDay: toUnits(f.perDay),
    perDayApprox: f.perDay % 100 !== 0,
  };
}

export const RATES_KEY = "velora-finance-rates-v1";
const FRESH_MS = 180 * 60_000;
const RETRY_MS = 5 * 60_000;

const CODE = /^[A-Z]{3}$/;

/** A backend answer as rates, or null when it is not one. */
export function readRates(v: unknown): Rates | null {
  if (!v || typeof v !== "object") return null;
  const r = v as { date?: unknown; base?: unknown; rates?: unknown };
  if (!isDateText(r.date) || typeof r.base !== "string" || !CODE.test(r.base) || !r.rates || typeof r.rates !== "object") return null;
  const rates: Record<string, number> = {};
  for (const [code, value] of Object.entries(r.rates as Record<string, unknown>)) {
    if (CODE.test(code) && typeof value === "number" && Number.isFinite(value) && value > 0) rates[code] = value;
  }
  return { date: r.date, base: r.base, rates };
}

export function cachedRates(storage: Storage | undefined = globalThis.localStorage): { fetchedAt: number; rates: Rates } | null {
  try {
    const text = storage?.getItem(RATES_KEY);
    if (!text) return null;
    const parsed = JSON.parse(text) as { fetchedAt?: unknown; rates?: unknown };
    const rates = readRates(parsed.rates);
    if (!rates || typeof parsed.fetchedAt !== "number") return null;
    return { fetchedAt: parsed.fetchedAt, rates };
  } catch {
    return null;
  }
}

export type RatesFetch = () => Promise<unknown>;

/** The rates cache: one fetch at a time, at most one start per five minutes. */
export class RatesCache {
  private running: Promise<Rates | null> | null = null;
  private lastStart = -Infinity;
  constructor(
    private readonly fetchRates: RatesFetch,
    private readonly storage: () => Storage | undefined = () => globalThis.localStorage,
  ) {}

  load(now: number): Promise<Rates | null> {
    const stored = cachedRates(this.storage());
    if (stored && now - stored.fetchedAt < FRESH_MS && now >= stored.fetchedAt) return Promise.resolve(stored.rates);
    if (this.running) return this.running;
    if (now - this.lastStart < RETRY_MS) return Promise.resolve(stored?.rates ?? null);
    this.lastStart = now;
    const run = (async () => {
      try {
        const rates = readRates(await this.fetchRates());
        if (!rates) return stored?.rates ?? null;
        try {
          this.storage()?.setItem(RATES_KEY, JSON.stringify({ fetchedAt: now, rates }));
        } catch {
          // A full page storage still leaves the fresh rates for this call.
        }
        return rates;
      } catch {
        return stored?.rates ?? null;
      } finally {
        this.running = null;
      }
    })();
    this.running = run;
    return run;
  }
}

export { comparePlans, nextMonth };
