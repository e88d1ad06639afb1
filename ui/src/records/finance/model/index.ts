// The user's money records as one derived state: accounts, operations,
// categories, plans, rules and settings, read leniently from the finance
// section of the record store. Every amount is whole kopecks; nothing here
// ever computes in fractional units.

import { addDays, dayNumber, isDateText, monthDays, prevMonth } from "../../dates";
import type { VaultRecord } from "../../vault/types";
import type { VaultSync } from "../../vault/VaultSync";

export type OpType = "expense" | "income" | "transfer" | "adjust";
export type Direction = "expense" | "income";
export type Repeat = "none" | "week" | "month" | "year";

export interface Operation {
  id: string;
  type: OpType;
  accountId: string;
  date: string;
  time?: string;
  amount: number;
  delta?: number;
  currency: string;
  categoryId?: string;
  toAccountId?: string;
  toAmount?: number;
  counterparty?: string;
  note?: string;
  review?: true;
  source: string;
  transferPairId?: string;
  planId?: string;
  planDate?: string;
  op?: string;
  createdAt: number;
  updatedAt: number;
}

export interface Plan {
  id: string;
  type: Direction;
  accountId: string;
  amount: number;
  currency: string;
  categoryId?: string;
  counterparty?: string;
  note?: string;
  date: string;
  repeat: Repeat;
  until?: string;
  skipped?: string[];
  source?: "agent" | "form";
  op?: string;
  createdAt: number;
  updatedAt: number;
}

export interface Account {
  id: string;
  name: string;
  type: "card" | "cash" | "deposit" | "other";
  currency: string;
  openingBalance: number;
  source: "bank" | "manual";
  bank?: string;
  last4?: string;
  archived: boolean;
  builtIn?: boolean;
  updatedAt: number;
}

export interface Category {
  id: string;
  key?: string;
  name: string;
  direction: Direction;
  icon: string;
  color?: string;
  system: boolean;
  hidden: boolean;
  parentId?: string;
  updatedAt: number;
}

export interface Rule {
  id: string;
  counterpartyContains: string;
  categoryId: string;
  origin?: "import" | "edit";
  updatedAt: number;
}

export interface FinanceState {
  accounts: Account[];
  categories: Category[];
  operations: Operation[];
  rules: Rule[];
  plans: Plan[];
  mainCurrency?: string;
  receiptAutoRecord?: boolean;
  cushion?: number;
}

// ---- built-in table ---------------------------------------------------------

export const CURRENCIES = ["RUB", "BYN", "KZT", "UZS", "KGS", "AMD", "GEL", "AZN", "TRY", "AED", "USD", "EUR", "CNY", "GBP", "THB"] as const;
export const COLORS = ["green", "orange", "yellow", "blue", "purple", "pink", "teal", "grey"] as const;

const fixedId = (group: number, n: number) => `fa000000-0000-4000-8${group}00-${String(n).padStart(12, "0")}`;

const BUILT_IN_CATEGORIES: ReadonlyArray<[string, string, Direction, string]> = [
  ["food", "Продукты", "expense", "shopping-cart"],
  ["cafe", "Кафе и рестораны", "expense", "coffee"],
  ["transport", "Транспорт", "expense", "bus"],
  ["taxi", "Такси", "expense", "car-taxi-front"],
  ["car", "Авто", "expense", "fuel"],
  ["home", "Дом и ЖКУ", "expense", "house"],
  ["comms", "Связь и интернет", "expense", "smartphone"],
  ["health", "Здоровье и аптеки", "expense", "pill"],
  ["clothes", "Одежда и обувь", "expense", "shirt"],
  ["kids", "Дети", "expense", "baby"],
  ["fun", "Развлечения", "expense", "ticket"],
  ["subscriptions", "Подписки", "expense", "repeat"],
  ["gifts", "Подарки", "expense", "gift"],
  ["travel", "Путешествия", "expense", "plane"],
  ["education", "Образование", "expense", "graduation-cap"],
  ["beauty", "Красота", "expense", "scissors"],
  ["pets", "Животные", "expense", "paw-print"],
  ["taxes", "Налоги и штрафы", "expense", "landmark"],
  ["other", "Прочее", "expense", "ellipsis"],
  ["salary", "Зарплата", "income", "wallet"],
  ["sidejob", "Подработка", "income", "briefcase"],
  ["refunds", "Возвраты и кэшбэк", "income", "undo-2"],
  ["interest", "Проценты", "income", "percent"],
  ["giftsIn", "Подарки", "income", "gift"],
  ["otherIn", "Прочее", "income", "ellipsis"],
];

export const BUILT_IN: readonly Category[] = BUILT_IN_CATEGORIES.map(([key, name, direction, icon], i) => ({
  id: fixedId(0, i + 1),
  key,
  name,
  direction,
  icon,
  system: true,
  hidden: false,
  updatedAt: 0,
}));

export const CATEGORY_ID: Readonly<Record<string, string>> = Object.fromEntries(BUILT_IN.map((c) => [c.key!, c.id]));
export const FALLBACK: Readonly<Record<Direction, string>> = { expense: CATEGORY_ID.other, income: CATEGORY_ID.otherIn };
export const CARD_ID = fixedId(1, 1);
export const CASH_ID = fixedId(1, 2);
export const SETTINGS_ID = fixedId(2, 1);

const BUILT_IN_ACCOUNTS: readonly Account[] = [
  { id: CARD_ID, name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual", archived: false, builtIn: true, updatedAt: 0 },
  { id: CASH_ID, name: "Наличные", type: "cash", currency: "RUB", openingBalance: 0, source: "manual", archived: false, builtIn: true, updatedAt: 0 },
];

// ---- reading records --------------------------------------------------------

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const safeInt = (v: unknown): number | undefined => (typeof v === "number" && Number.isSafeInteger(v) ? v : undefined);
export const isCurrency = (v: unknown): v is string => typeof v === "string" && /^[A-Z]{3}$/.test(v);
const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
export const isTime = (v: unknown): v is string => typeof v === "string" && TIME.test(v);

function readOperation(r: VaultRecord): Operation | null {
  const d = r.data;
  if (!isObj(d)) return null;
  const type = d.type;
  if (type !== "expense" && type !== "income" && type !== "transfer" && type !== "adjust") return null;
  const accountId = text(d.accountId);
  if (!accountId || !isDateText(d.date)) return null;
  let amount = safeInt(d.amount);
  let delta: number | undefined;
  if (type === "adjust") {
    delta = safeInt(d.delta);
    if (delta === undefined) return null;
    amount = Math.abs(delta);
  } else if (amount === undefined || amount <= 0) return null;
  const op: Operation = {
    id: r.id,
    type,
    accountId,
    date: d.date,
    amount: amount!,
    currency: isCurrency(d.currency) ? d.currency : "RUB",
    source: text(d.source) ?? "form",
    createdAt: safeInt(d.createdAt) ?? r.updatedAt,
    updatedAt: r.updatedAt,
  };
  if (delta !== undefined) op.delta = delta;
  if (isTime(d.time)) op.time = d.time;
  for (const k of ["categoryId", "toAccountId", "counterparty", "note", "transferPairId", "planId", "op"] as const) {
    const v = text(d[k]);
    if (v) op[k] = v;
  }
  if (isDateText(d.planDate)) op.planDate = d.planDate;
  const toAmount = safeInt(d.toAmount);
  if (toAmount !== undefined && toAmount > 0) op.toAmount = toAmount;
  if (d.review === true) op.review = true;
  return op;
}

function readPlan(r: VaultRecord): Plan | null {
  const d = r.data;
  if (!isObj(d)) return null;
  if (d.type !== "expense" && d.type !== "income") return null;
  const accountId = text(d.accountId);
  const amount = safeInt(d.amount);
  if (!accountId || amount === undefined || amount <= 0 || !isDateText(d.date)) return null;
  const repeat: Repeat = d.repeat === "week" || d.repeat === "month" || d.repeat === "year" ? d.repeat : "none";
  const p: Plan = {
    id: r.id,
    type: d.type,
    accountId,
    amount,
    currency: isCurrency(d.currency) ? d.currency : "RUB",
    date: d.date,
    repeat,
    createdAt: safeInt(d.createdAt) ?? r.updatedAt,
    updatedAt: r.updatedAt,
  };
  for (const k of ["categoryId", "counterparty", "note", "op"] as const) {
    const v = text(d[k]);
    if (v) p[k] = v;
  }
  if (isDateText(d.until)) p.until = d.until;
  if (Array.isArray(d.skipped)) {
    const skipped = [...new Set(d.skipped.filter(isDateText))].sort();
    if (skipped.length) p.skipped = skipped;
  }
  if (d.source === "agent" || d.source === "form") p.source = d.source;
  return p;
}

function readAccount(r: VaultRecord): Account | null {
  const d = r.data;
  if (!isObj(d)) return null;
  const name = typeof d.name === "string" && d.name.trim() ? d.name : null;
  if (!name) return null;
  const a: Account = {
    id: r.id,
    name,
    type: d.type === "card" || d.type === "cash" || d.type === "deposit" || d.type === "other" ? d.type : "other",
    currency: isCurrency(d.currency) ? d.currency : "RUB",
    openingBalance: safeInt(d.openingBalance) ?? 0,
    source: d.source === "bank" ? "bank" : "manual",
    archived: d.archived === true,
    updatedAt: r.updatedAt,
  };
  if (text(d.bank)) a.bank = d.bank as string;
  if (text(d.last4)) a.last4 = d.last4 as string;
  return a;
}

function readCategory(r: VaultRecord, builtIn: Category | undefined): Category | null {
  const d = r.data;
  if (!isObj(d)) return null;
  const name = typeof d.name === "string" && d.name.trim() ? d.name : builtIn?.name;
  if (!name) return null;
  const direction: Direction = builtIn ? builtIn.direction : d.direction === "income" ? "income" : d.direction === "expense" ? "expense" : "expense";
  const c: Category = {
    id: r.id,
    name,
    direction,
    icon: text(d.icon) ?? builtIn?.icon ?? "ellipsis",
    system: builtIn ? true : d.system === true,
    hidden: d.hidden === true,
    updatedAt: r.updatedAt,
  };
  if (builtIn?.key) c.key = builtIn.key;
  if ((COLORS as readonly string[]).includes(d.color as string)) c.color = d.color as string;
  if (text(d.parentId)) c.parentId = d.parentId as string;
  return c;
}

/** The derived state of the section's records; the records themselves are never changed. */
export function deriveState(records: Iterable<VaultRecord>): FinanceState {
  const builtInById = new Map(BUILT_IN.map((c) => [c.id, c]));
  const categories = new Map<string, Category>(BUILT_IN.map((c) => [c.id, { ...c }]));
  const accounts = new Map<string, Account>();
  const deletedAccounts = new Map<string, number>();
  const operations: Operation[] = [];
  const plans: Plan[] = [];
  const rules: Rule[] = [];
  const state: FinanceState = { accounts: [], categories: [], operations, rules, plans };
  for (const r of records) {
    if (r.deleted) {
      if (r.kind === "category" && builtInById.has(r.id)) categories.set(r.id, { ...builtInById.get(r.id)!, hidden: true, updatedAt: r.updatedAt });
      if (r.kind === "account") deletedAccounts.set(r.id, r.updatedAt);
      continue;
    }
    switch (r.kind) {
      case "operation": {
        const o = readOperation(r);
        if (o) operations.push(o);
        break;
      }
      case "plan": {
        const p = readPlan(r);
        if (p) plans.push(p);
        break;
      }
      case "account": {
        const a = readAccount(r);
        if (a) accounts.set(a.id, a);
        break;
      }
      case "category": {
        const c = readCategory(r, builtInById.get(r.id));
        if (c) categories.set(c.id, c);
        break;
      }
      case "rule": {
        const d = r.data;
        if (isObj(d) && text(d.counterpartyContains) && text(d.categoryId)) {
          const rule: Rule = { id: r.id, counterpartyContains: normalise(d.counterpartyContains as string), categoryId: d.categoryId as string, updatedAt: r.updatedAt };
          if (d.origin === "import" || d.origin === "edit") rule.origin = d.origin;
          rules.push(rule);
        }
        break;
      }
      case "settings": {
        const d = r.data;
        if (r.id !== SETTINGS_ID || !isObj(d)) break;
        if (isCurrency(d.mainCurrency)) state.mainCurrency = d.mainCurrency;
        if (d.receiptAutoRecord === true) state.receiptAutoRecord = true;
        const cushion = safeInt(d.cushion);
        if (cushion !== undefined && cushion >= 1 && cushion <= 100_000_000_000_000) state.cushion = cushion;
        break;
      }
    }
  }
  const used = new Set<string>();
  for (const o of operations) {
    used.add(o.accountId);
    if (o.toAccountId) used.add(o.toAccountId);
  }
  for (const p of plans) used.add(p.accountId);
  const list: Account[] = [];
  for (const b of BUILT_IN_ACCOUNTS) {
    const stored = accounts.get(b.id);
    if (stored) list.push({ ...stored, builtIn: true });
    else if (used.has(b.id)) list.push({ ...b, archived: deletedAccounts.has(b.id), updatedAt: deletedAccounts.get(b.id) ?? 0 });
  }
  for (const a of accounts.values()) if (a.id !== CARD_ID && a.id !== CASH_ID) list.push(a);
  state.accounts = list;
  state.categories = [...categories.values()];
  const byId = categories;
  for (const o of operations) {
    if ((o.type === "expense" || o.type === "income") && (!o.categoryId || !byId.has(o.categoryId))) {
      if (o.categoryId) o.categoryId = FALLBACK[o.type];
    }
  }
  for (const p of plans) if (p.categoryId && !byId.has(p.categoryId)) p.categoryId = FALLBACK[p.type];
  operations.sort(compareOperations);
  plans.sort(comparePlans);
  return state;
}

export function compareOperations(a: Operation, b: Operation): number {
  if (a.date !== b.date) return a.date < b.date ? 1 : -1;
  const ta = a.time ?? "";
  const tb = b.time ?? "";
  if (ta !== tb) return ta < tb ? 1 : -1;
  return b.createdAt - a.createdAt;
}

export function comparePlans(a: Plan, b: Plan): number {
  if (a.date !== b.date) return a.date < b.date ? -1 : 1;
  if (a.createdAt !== b.createdAt) return a.createdAt - b.createdAt;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// ---- the store --------------------------------------------------------------

/** The finance section's engine with its derived state, recomputed only when the store changed. */
export class FinanceVault {
  private cached: { version: number; state: FinanceState } | null = null;
  constructor(readonly sync: VaultSync) {}

  get state(): FinanceState {
    const version = this.sync.version;
    if (!this.cached || this.cached.version !== version) this.cached = { version, state: deriveState(this.sync.records.values()) };
    return this.cached.state;
  }

  /** Stores a record's data under its id and kind; returns its new time. */
  async put(record: { id: string; kind: string; data: Record<string, unknown> }): Promise<number> {
    const data: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(record.data)) if (v !== undefined && k !== "id" && k !== "kind" && k !== "updatedAt") data[k] = v;
    return this.sync.putData(record.id, record.kind, data);
  }

  remove(id: string, kind: string): Promise<void> {
    return this.sync.remove(id, kind);
  }
}

export function settingsRecord(state: FinanceState, changes: { mainCurrency?: string; receiptAutoRecord?: boolean; cushion?: number }): { id: string; kind: "settings"; data: Record<string, unknown> } {
  const data: Record<string, unknown> = { mainCurrency: changes.mainCurrency ?? state.mainCurrency ?? "RUB" };
  const receipts = "receiptAutoRecord" in changes ? changes.receiptAutoRecord : state.receiptAutoRecord;
  if (receipts === true) data.receiptAutoRecord = true;
  const cushion = "cushion" in changes ? changes.cushion : state.cushion;
  if (typeof cushion === "number" && cushion > 0) data.cushion = cushion;
  return { id: SETTINGS_ID, kind: "settings", data };
}

// ---- derived figures --------------------------------------------------------

export const categoryOf = (state: FinanceState, id: string | undefined): Category | undefined => (id ? state.categories.find((c) => c.id === id) : undefined);
export const accountOf = (state: FinanceState, id: string | undefined): Account | undefined => (id ? state.accounts.find((a) => a.id === id) : undefined);
export const mainCurrency = (state: FinanceState): string => state.mainCurrency ?? "RUB";

export function direction(op: Operation, category: Category | undefined): "expense" | "refund" | "income" | "none" {
  if (op.type === "expense") return "expense";
  if (op.type === "income") return category?.direction === "expense" ? "refund" : "income";
  return "none";
}

/** The signed effect of an operation on one account. */
export function effectOn(op: Operation, accountId: string): number {
  let e = 0;
  if (op.accountId === accountId) {
    if (op.type === "expense") e -= op.amount;
    else if (op.type === "income") e += op.amount;
    else if (op.type === "transfer") e -= op.amount;
    else if (op.type === "adjust") e += op.delta ?? 0;
  }
  if (op.type === "transfer" && op.toAccountId === accountId) e += op.toAmount ?? op.amount;
  return e;
}

export function balances(state: FinanceState, includeArchived = false): { account: Account; balance: number }[] {
  const sums = new Map<string, number>(state.accounts.map((a) => [a.id, a.openingBalance]));
  for (const o of state.operations) {
    if (sums.has(o.accountId)) sums.set(o.accountId, sums.get(o.accountId)! + effectOn(o, o.accountId));
    if (o.type === "transfer" && o.toAccountId && o.toAccountId !== o.accountId && sums.has(o.toAccountId)) sums.set(o.toAccountId, sums.get(o.toAccountId)! + effectOn(o, o.toAccountId));
  }
  return state.accounts.filter((a) => includeArchived || !a.archived).map((account) => ({ account, balance: sums.get(account.id)! }));
}

/** Orders currency codes: the main one first, the rest alphabetically. */
export function currencyOrder(codes: Iterable<string>, main: string): string[] {
  const set = new Set(codes);
  const rest = [...set].filter((c) => c !== main).sort();
  return set.has(main) ? [main, ...rest] : rest;
}

export function totalsByCurrency(list: { account: Account; balance: number }[], main: string): { currency: string; balance: number }[] {
  const sums = new Map<string, number>();
  for (const { account, balance } of list) sums.set(account.currency, (sums.get(account.currency) ?? 0) + balance);
  return currencyOrder(sums.keys(), main).map((currency) => ({ currency, balance: sums.get(currency)! }));
}

export type Converter = (amount: number, currency: string | undefined) => number | null;

export interface CategoryRow {
  id: string;
  amount: number;
  count: number;
  share: number;
}

export interface DayBucket {
  date: string;
  net: number;
  operations: Operation[];
  converted?: boolean;
}

export interface MonthSummary {
  month: string;
  currency: string;
  income: number;
  expense: number;
  left: number;
  expenseCategories: CategoryRow[];
  incomeCategories: CategoryRow[];
  days: DayBucket[];
  pace?: { day: number; previousMonth: string; previousExpense: number; difference: number };
  currencies: string[];
  converted: boolean;
  unconverted: string[];
}

/** The expense (refunds subtracted) of the operations in one currency over days that pass the test. */
function expenseOver(state: FinanceState, currency: string, test: (date: string) => boolean, convert?: Converter): number {
  let expense = 0;
  for (const o of state.operations) {
    if (!test(o.date)) continue;
    const dir = direction(o, categoryOf(state, o.categoryId));
    if (dir !== "expense" && dir !== "refund") continue;
    const v = o.currency === currency ? o.amount : convert ? convert(o.amount, o.currency) : null;
    if (v === null) continue;
    expense += dir === "expense" ? v : -v;
  }
  return expense;
}

export function monthSummary(
  state: FinanceState,
  month: string,
  options: { currency?: string; today?: string; convert?: Converter; test?: (date: string) => boolean } = {},
): MonthSummary {
  const main = mainCurrency(state);
  const currency = options.currency ?? main;
  const convert = options.convert;
  const test = options.test ?? ((date: string) => date.startsWith(`${month}-`));
  const seen = new Set<string>();
  const unconverted = new Set<string>();
  const days = new Map<string, DayBucket>();
  const cats: Record<Direction, Map<string, { amount: number; count: number }>> = { expense: new Map(), income: new Map() };
  let income = 0;
  let expense = 0;
  let converted = false;
  for (const o of state.operations) {
    if (!test(o.date)) continue;
    seen.add(o.currency);
    if (!convert && o.currency !== currency) continue;
    let day = days.get(o.date);
    if (!day) {
      day = { date: o.date, net: 0, operations: [] };
      days.set(o.date, day);
    }
    day.operations.push(o);
    const cat = categoryOf(state, o.categoryId);
    const dir = direction(o, cat);
    if (dir === "none") continue;
    let v: number | null = o.amount;
    if (o.currency !== currency) {
      v = convert ? convert(o.amount, o.currency) : null;
      if (v === null) {
        unconverted.add(o.currency);
        continue;
      }
      converted = true;
      day.converted = true;
    }
    const bucketDir: Direction = dir === "income" ? "income" : "expense";
    const key = o.categoryId ?? "";
    const row = cats[bucketDir].get(key) ?? { amount: 0, count: 0 };
    row.count++;
    if (dir === "income") {
      income += v;
      day.net += v;
      row.amount += v;
    } else if (dir === "expense") {
      expense += v;
      day.net -= v;
      row.amount += v;
    } else {
      expense -= v;
      day.net += v;
      row.amount -= v;
    }
    cats[bucketDir].set(key, row);
  }
  const rows = (m: Map<string, { amount: number; count: number }>, total: number): CategoryRow[] =>
    [...m.entries()]
      .filter(([, r]) => r.amount !== 0)
      .map(([id, r]) => ({ id, amount: r.amount, count: r.count, share: total > 0 ? r.amount / total : 0 }))
      .sort((a, b) => b.amount - a.amount || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const summary: MonthSummary = {
    month,
    currency,
    income,
    expense,
    left: income - expense,
    expenseCategories: rows(cats.expense, expense),
    incomeCategories: rows(cats.income, income),
    days: [...days.values()].sort((a, b) => (a.date < b.date ? 1 : -1)),
    currencies: currencyOrder(seen.size ? seen : [currency], main),
    converted,
    unconverted: [...unconverted].sort(),
  };
  const today = options.today;
  if (today && today.startsWith(`${month}-`)) {
    const day = Number(today.slice(8, 10));
    const previousMonth = prevMonth(month);
    const lastDay = Math.min(day, monthDays(previousMonth));
    const until = `${previousMonth}-${String(lastDay).padStart(2, "0")}`;
    const previousExpense = expenseOver(state, currency, (d) => d.startsWith(`${previousMonth}-`) && d <= until, convert);
    if (previousExpense > 0) summary.pace = { day, previousMonth, previousExpense, difference: expense - previousExpense };
  }
  return summary;
}

export interface QueryOptions {
  from: string;
  to: string;
  currency?: string;
  type?: "expense" | "income" | "all";
  groupBy?: "none" | "category" | "month" | "day" | "counterparty" | "account";
  text?: string;
  categoryIds?: readonly string[];
  accountIds?: readonly string[];
  limit?: number;
}

export interface QueryRow {
  key: string;
  label: string;
  amount: number;
  count: number;
}

export function queryTotals(state: FinanceState, q: QueryOptions) {
  const currency = q.currency ?? "RUB";
  const type = q.type ?? "expense";
  const groupBy = q.groupBy ?? "none";
  const limit = q.limit ?? 20;
  const needle = q.text ? normalise(q.text) : "";
  const cats = q.categoryIds?.length ? new Set(q.categoryIds) : null;
  const accs = q.accountIds?.length ? new Set(q.accountIds) : null;
  let expense = 0;
  let income = 0;
  let count = 0;
  const groups = new Map<string, QueryRow>();
  for (const o of state.operations) {
    if (o.date < q.from || o.date > q.to || o.currency !== currency) continue;
    if (cats && !cats.has(o.categoryId ?? "")) continue;
    if (accs && !accs.has(o.accountId)) continue;
    if (needle && !normalise(`${o.counterparty ?? ""} ${o.note ?? ""}`).includes(needle)) continue;
    const dir = direction(o, categoryOf(state, o.categoryId));
    if (dir === "none") continue;
    if (type === "expense" && dir === "income") continue;
    if (type === "income" && dir !== "income") continue;
    count++;
    const signed = dir === "refund" ? -o.amount : o.amount;
    if (dir === "income") income += o.amount;
    else expense += signed;
    if (groupBy === "none") continue;
    let key: string;
    let label: string;
    switch (groupBy) {
      case "category": {
        const c = categoryOf(state, o.categoryId);
        key = c?.id ?? "none";
        label = c?.name ?? "Без категории";
        break;
      }
      case "month":
        key = label = o.date.slice(0, 7);
        break;
      case "day":
        key = label = o.date;
        break;
      case "counterparty":
        key = normalise(o.counterparty ?? "");
        label = o.counterparty?.trim() || "—";
        break;
      default:
        key = o.accountId;
        label = accountOf(state, o.accountId)?.name ?? "Счёт";
    }
    const row = groups.get(key) ?? { key, label, amount: 0, count: 0 };
    row.amount += signed;
    row.count++;
    groups.set(key, row);
  }
  let rows = [...groups.values()];
  if (groupBy === "month" || groupBy === "day") rows.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  else rows.sort((a, b) => b.amount - a.amount);
  const truncated = rows.length > limit;
  rows = rows.slice(0, limit);
  return { from: q.from, to: q.to, currency, expense, income, count, rows, truncated };
}

export function searchOperation(op: Operation, state: FinanceState, query: string): boolean {
  const q = normalise(query);
  if (!q) return true;
  const digits = q.replace(/[\s,.]/g, "");
  if (/^\d+$/.test(digits)) {
    const whole = (k: number | undefined) => (k === undefined ? "" : String(Math.trunc(k / 100)));
    return whole(op.amount).includes(digits) || whole(op.toAmount).includes(digits);
  }
  const hay = normalise(
    [op.counterparty, op.note, categoryOf(state, op.categoryId)?.name, accountOf(state, op.accountId)?.name, accountOf(state, op.toAccountId)?.name]
      .filter(Boolean)
      .join(" "),
  );
  return hay.includes(q);
}

export function defaultAccount(state: FinanceState): Account | undefined {
  const live = state.accounts.filter((a) => !a.archived);
  let latest: Operation | undefined;
  for (const o of state.operations) if (!latest || o.createdAt > latest.createdAt) if (live.some((a) => a.id === o.accountId)) latest = o;
  return (latest && live.find((a) => a.id === latest!.accountId)) ?? live[0];
}

export function accountUsage(state: FinanceState, id: string) {
  const account = accountOf(state, id);
  if (!account) return null;
  let operations = 0;
  let transfers = 0;
  for (const o of state.operations) {
    if (o.accountId !== id && o.toAccountId !== id) continue;
    operations++;
    if (o.type === "transfer" && o.toAccountId && o.toAccountId !== o.accountId) transfers++;
  }
  const plans = state.plans.filter((p) => p.accountId === id).length;
  return { account, operations, plans, transfers, records: operations + plans };
}

// ---- names ------------------------------------------------------------------

export function normalise(value: string): string {
  return value.toLowerCase().replace(/ё/g, "е").replace(/[\s\u00a0\u202f]+/g, " ").trim();
}

const words = (value: string): string[] => normalise(value).split(/[^\p{L}\p{N}]+/u).filter(Boolean);
const visible = (state: FinanceState, dir: Direction) => state.categories.filter((c) => !c.hidden && c.direction === dir);

export interface FoundCategory {
  category: Category;
  fallback: boolean;
  refund?: boolean;
}

export function findCategory(state: FinanceState, name: string | undefined, dir: Direction): FoundCategory {
  const q = normalise(name ?? "");
  const search = (list: Category[]): Category | undefined => {
    if (!q) return undefined;
    return (
      list.find((c) => normalise(c.name) === q) ??
      list.find((c) => normalise(c.name).startsWith(q) || q.startsWith(normalise(c.name))) ??
      list.find((c) => normalise(c.name).includes(q))
    );
  };
  const own = search(visible(state, dir));
  if (own) return { category: own, fallback: false };
  if (dir === "income") {
    const refund = search(visible(state, "expense"));
    if (refund) return { category: refund, fallback: false, refund: true };
  }
  const fb = categoryOf(state, FALLBACK[dir]) ?? BUILT_IN.find((c) => c.id === FALLBACK[dir])!;
  return { category: fb, fallback: q !== "" };
}

function wordMatches(textWord: string, catWord: string): boolean {
  if (textWord === catWord) return true;
  const letters = (w: string) => w.replace(/\P{L}/gu, "").length;
  if (letters(textWord) < 5 || letters(catWord) < 5) return false;
  const stem = catWord.slice(0, Math.max(4, catWord.length - 2));
  return textWord.startsWith(stem) && textWord.length <= catWord.length + 3;
}

export function guessCategory(state: FinanceState, value: string | undefined, dir: Direction): Category | null {
  const t = words(value ?? "");
  if (!t.length) return null;
  const matches = visible(state, dir).filter((c) => {
    const cw = words(c.name);
    if (!cw.length) return false;
    for (let i = 0; i + cw.length <= t.length; i++) if (cw.every((w, j) => wordMatches(t[i + j], w))) return true;
    return false;
  });
  const user = matches.filter((c) => !c.system);
  if (user.length === 1) return user[0];
  if (user.length > 1) return null;
  return matches.length === 1 ? matches[0] : null;
}

export function ruleCategory(state: FinanceState, counterparty: string | undefined, dir: Direction): Category | null {
  const hay = normalise(counterparty ?? "");
  if (!hay) return null;
  let best: Rule | null = null;
  for (const r of state.rules) if (r.counterpartyContains && hay.includes(r.counterpartyContains) && (!best || r.counterpartyContains.length > best.counterpartyContains.length)) best = r;
  if (!best) return null;
  const c = categoryOf(state, best.categoryId);
  return c && !c.hidden && c.direction === dir ? c : null;
}

export function findAccount(accounts: readonly Account[], name: string | undefined): Account | undefined {
  const live = accounts.filter((a) => !a.archived);
  const q = normalise(name ?? "");
  if (!q) return undefined;
  const exact = live.find((a) => normalise(a.name) === q);
  if (exact) return exact;
  const qw = words(q);
  const byWords = live.filter((a) => {
    const aw = words(a.name);
    return qw.length > 0 && qw.every((w) => aw.some((x) => x.startsWith(w)));
  });
  if (byWords.length === 1) return byWords[0];
  if (byWords.length === 0 && qw.length === 1) {
    const w = qw[0];
    if (w === "нал" || /^(налич|нало|кэш|кеш)/.test(w)) return live.find((a) => a.id === CASH_ID) ?? live.find((a) => a.type === "cash");
    if (w.startsWith("карт")) return live.find((a) => a.id === CARD_ID) ?? live.find((a) => a.type === "card");
  }
  return undefined;
}

// ---- amounts ----------------------------------------------------------------

/** Kopecks of a number or a text, or null when it is not an amount. */
export function parseAmount(value: unknown): number | null {
  let n: number;
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return null;
    n = value;
  } else if (typeof value === "string") {
    const t = value.replace(/[\s\u00a0\u202f₽]/g, "").replace(",", ".").replace("−", "-");
    if (!/^-?\d+(\.\d+)?$/.test(t)) return null;
    n = Number(t);
    if (!Number.isFinite(n)) return null;
  } else return null;
  const k = Math.round(n * 100);
  return Number.isSafeInteger(k) ? k : null;
}

const UNITS: Record<string, number> = {
  ноль: 0, один: 1, одна: 1, одну: 1, два: 2, две: 2, три: 3, четыре: 4, пять: 5, шесть: 6, семь: 7, восемь: 8, девять: 9, десять: 10,
  одиннадцать: 11, двенадцать: 12, тринадцать: 13, четырнадцать: 14, пятнадцать: 15, шестнадцать: 16, семнадцать: 17, восемнадцать: 18, девятнадцать: 19,
  двадцать: 20, тридцать: 30, сорок: 40, пятьдесят: 50, шестьдесят: 60, семьдесят: 70, восемьдесят: 80, девяносто: 90,
  сто: 100, двести: 200, триста: 300, четыреста: 400, пятьсот: 500, шестьсот: 600, семьсот: 700, восемьсот: 800, девятьсот: 900,
  полтора: 1.5, полторы: 1.5,
};
const THOUSANDS = new Set(["тысяча", "тысячи", "тысяч", "тысячу", "тыща", "тыщи", "тыщу", "тыс"]);
const MILLIONS = new Set(["миллион", "миллиона", "миллионов", "млн"]);

const NUMBER = /(?<![\p{L}\p{N}])(\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[.,](\d+))?(?:\s?(к|k|тыс\.?|тысяч\p{L}*|тыщ\p{L}*|млн\.?|миллион\p{L}*)(?![\p{L}\p{N}]))?/gu;

/** Every kopeck amount the text names. */
export function amountsMentioned(value: string): Set<number> {
  const t = normalise(value);
  const out = new Set<number>();
  const add = (n: number) => {
    const k = Math.round(n * 100);
    if (k > 0 && Number.isSafeInteger(k)) out.add(k);
  };
  for (const m of t.matchAll(NUMBER)) {
    const groupsText = m[1];
    const whole = groupsText.replace(/[ \u00a0\u202f]/g, "");
    const decimals = m[2];
    const suffix = m[3];
    const base = Number(decimals !== undefined ? `${whole}.${decimals}` : whole);
    let mult = 1;
    if (suffix) mult = /^(млн|миллион)/.test(suffix) ? 1_000_000 : 1000;
    add(base * mult);
    if (decimals !== undefined && decimals.length === 3 && !suffix) add(Number(whole + decimals));
    if (suffix) add(base);
    if (!suffix && /[ \u00a0\u202f]/.test(groupsText)) for (const g of groupsText.split(/[ \u00a0\u202f]/)) add(Number(g));
  }
  // Number words.
  const ws = t.split(/[^\p{L}\p{N}]+/u);
  let current: number | null = null;
  let total = 0;
  let any = false;
  const flush = () => {
    if (any) add(total + (current ?? 0));
    current = null;
    total = 0;
    any = false;
  };
  for (const w of ws) {
    if (w in UNITS) {
      current = (current ?? 0) + UNITS[w];
      any = true;
    } else if (THOUSANDS.has(w)) {
      total += (current ?? 1) * 1000;
      current = null;
      any = true;
    } else if (MILLIONS.has(w)) {
      // «тысяча миллионов» multiplies the thousand; a bare «миллион» is one.
      total = (total + (current ?? (total > 0 ? 0 : 1))) * 1_000_000;
      current = null;
      any = true;
    } else flush();
  }
  flush();
  return out;
}

export function mentions(value: string, kopecks: number): boolean {
  return amountsMentioned(value).has(Math.abs(kopecks));
}

// ---- money texts ------------------------------------------------------------

const group3 = (n: bigint | number) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, " ");

/** "−1 234,56 ₽", "5 000 USD": the agent's and messages' money text. */
export function formatMoney(kopecks: number, currency = "RUB"): string {
  const neg = kopecks < 0;
  const abs = Math.abs(kopecks);
  const whole = Math.trunc(abs / 100);
  const cents = abs % 100;
  const body = group3(whole) + (cents ? `,${String(cents).padStart(2, "0")}` : "");
  return `${neg ? "−" : ""}${body} ${currency === "RUB" ? "₽" : currency}`;
}

const NARROW = new Set(["RUB", "USD", "EUR", "GBP", "CNY", "KZT", "TRY"]);
const BYN_SIGN = "\u20c5";

/** The screen's money text in the interface language; BYN drawn with its own sign. */
export function formatScreenMoney(kopecks: number, currency: string, locale: string, signs: "auto" | "always" | "never" = "auto"): string {
  const abs = Math.abs(kopecks);
  const digits = abs % 100 ? 2 : 0;
  const sign = kopecks < 0 && signs !== "never" ? "−" : kopecks > 0 && signs === "always" ? "+" : "";
  try {
    const nf = new Intl.NumberFormat(locale, {
      style: "currency",
      currency,
      currencyDisplay: NARROW.has(currency) ? "narrowSymbol" : "code",
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    });
    let out = nf.format(abs / 100);
    if (currency === "BYN") out = out.replace(/BYN[\s\u00a0\u202f]?|[\s\u00a0\u202f]?BYN/, BYN_SIGN);
    return sign + out;
  } catch {
    return `${sign}${(abs / 100).toFixed(digits)} ${currency}`;
  }
}

/** The sign a form puts after an amount in this currency: "₽", "$", "Br"; the code where the currency has none. */
export function currencySign(currency: string, locale: string): string {
  if (currency === "BYN") return BYN_SIGN;
  try {
    const nf = new Intl.NumberFormat(locale, { style: "currency", currency, currencyDisplay: NARROW.has(currency) ? "narrowSymbol" : "code" });
    return nf.formatToParts(1).find((p) => p.type === "currency")?.value ?? currency;
  } catch {
    return currency;
  }
}

export { addDays, dayNumber, isDateText };
