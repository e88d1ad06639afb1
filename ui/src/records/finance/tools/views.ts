// How the finance tools show records to the model: money texts with signed
// kopecks, names in place of ids.

import { accountOf, balances, categoryOf, formatMoney, type Account, type FinanceState, type Operation, type Plan } from "../model";
import { nextPlanDate } from "../plans";

export function opKopecks(o: Operation): number {
  if (o.type === "adjust") return o.delta ?? 0;
  return o.type === "income" ? o.amount : -o.amount;
}

export function operationView(state: FinanceState, o: Operation): Record<string, unknown> {
  const v: Record<string, unknown> = { id: o.id, date: o.date };
  if (o.time) v.time = o.time;
  v.type = o.type;
  v.amount = formatMoney(o.type === "adjust" ? o.delta ?? 0 : o.amount, o.currency);
  v.kopecks = opKopecks(o);
  const c = categoryOf(state, o.categoryId);
  if (c && (o.type === "expense" || o.type === "income")) v.category = c.name;
  v.account = accountOf(state, o.accountId)?.name ?? "Счёт";
  if (o.type === "transfer" && o.toAccountId) {
    const to = accountOf(state, o.toAccountId);
    v.to_account = to?.name ?? "Счёт";
    if (to && to.currency !== o.currency && o.toAmount) v.to_amount = formatMoney(o.toAmount, to.currency);
  }
  if (o.counterparty) v.counterparty = o.counterparty;
  if (o.note) v.note = o.note;
  return v;
}

export function planView(state: FinanceState, p: Plan, date = p.date): Record<string, unknown> {
  const v: Record<string, unknown> = { id: p.id, planned: true, date, repeat: p.repeat, type: p.type, amount: formatMoney(p.amount, p.currency) };
  v.kopecks = p.type === "income" ? p.amount : -p.amount;
  const c = categoryOf(state, p.categoryId);
  if (c) v.category = c.name;
  v.account = accountOf(state, p.accountId)?.name ?? "Счёт";
  if (p.counterparty) v.counterparty = p.counterparty;
  if (p.note) v.note = p.note;
  return v;
}

/** A plan in a list: its next date, whether any payment is left, its end and skipped dates ahead. */
export function planListView(state: FinanceState, p: Plan, today: string): Record<string, unknown> {
  const next = nextPlanDate(p, today);
  const v = planView(state, p, next ?? p.date);
  if (!next) v.ended = true;
  if (p.until) v.until = p.until;
  const ahead = (p.skipped ?? []).filter((d) => d >= today);
  if (ahead.length) v.skipped = ahead;
  return v;
}

export function accountView(state: FinanceState, a: Account): Record<string, unknown> {
  const balance = balances(state, true).find((b) => b.account.id === a.id)?.balance ?? a.openingBalance;
  const v: Record<string, unknown> = { name: a.name, type: a.type, currency: a.currency, balance: formatMoney(balance, a.currency), kopecks: balance };
  if (a.archived) v.archived = true;
  return v;
}

/** "Карта (RUB), Наличные (RUB)" */
export function accountList(state: FinanceState): string {
  return state.accounts
    .filter((a) => !a.archived)
    .map((a) => `${a.name} (${a.currency})`)
    .join(", ");
}
