// The agent's four finance tools. They answer in Russian to the model, write
// nothing on any refusal, never take a sum the user did not say (or confirm
// when asked), never convert currencies on their own and never write twice
// after a task restart. Every write of one call goes through one write-through.

import { addDays, isDateText, nextOccurrence, planRule } from "../../dates";
import { alreadyDone, doneBeforeRestart, isRefusal, recordId, restartRefusal, type Confirmation, type OpTag } from "../../guards";
import { CONFLICT_TEXT, isConflict, isNotSaved, messageOf, NOT_SAVED_TEXT } from "../../vault/errors";
import type { VaultSync } from "../../vault/VaultSync";
import {
  accountOf,
  accountUsage,
  balances,
  categoryOf,
  defaultAccount,
  FALLBACK,
  FinanceVault,
  findAccount,
  findCategory,
  formatMoney,
  guessCategory,
  isCurrency,
  isTime,
  mainCurrency,
  mentions,
  normalise,
  parseAmount,
  queryTotals,
  ruleCategory,
  settingsRecord,
  type Account,
  type Category,
  type Direction,
  type FinanceState,
  type Operation,
  type Plan,
} from "../model";
import { forecast, freeMoney, matchPlans, nextPlanDate, planData, planOccurrences, readRates, roundForDisplay, typicalDaily, type Rates } from "../plans";
import { accountList, accountView, operationView, planListView, planView } from "./views";

export interface ToolAnswer {
  ok: boolean;
  data?: unknown;
  error?: string;
}

export interface FinanceContext {
  today?: string;
  userText?: string;
  receiptText?: string;
  rates?: unknown;
  op?: string;
  tag?: OpTag;
  confirmation?: Confirmation;
  now?: number | string;
  newId?: () => string;
}

const LIMIT_KOPECKS = 100_000_000;
const RECEIPT_CHOICES = ["Записать", "Записывать с чеков сразу", "Не записывать"] as const;
const NOT_FOUND_PAIR = "Записи {} нет — операцию найди через finance_query с operations: true, план — с plans: true";

const fill = (template: string, ...values: unknown[]) => {
  let i = 0;
  return template.replace(/\{\}/g, () => String(values[i++] ?? ""));
};
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const fail = (error: string, data?: unknown): ToolAnswer => (data === undefined ? { ok: false, error } : { ok: false, error, data });

function clock(ctx: FinanceContext): number {
  if (typeof ctx.now === "number") return ctx.now;
  if (typeof ctx.now === "string") {
    const t = Date.parse(ctx.now);
    if (Number.isFinite(t)) return t;
  }
  return Date.now();
}

function todayOf(ctx: FinanceContext): string {
  if (isDateText(ctx.today)) return ctx.today;
  const d = new Date(clock(ctx));
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The rates of the call's context (a value, or a function that may fetch them); a failing fetch counts as none. */
async function ratesOf(ctx: FinanceContext): Promise<Rates | null> {
  try {
    const r = typeof ctx.rates === "function" ? await (ctx.rates as () => unknown)() : ctx.rates;
    return readRates(r);
  } catch {
    return null;
  }
}

/** The call is confirmed and the question the user agreed to named this money text. */
function confirmedFor(args: Record<string, unknown>, ctx: FinanceContext, moneyText: string): boolean {
  const c = ctx.confirmation;
  return args.confirmed === true && !!c && c.allowed && namesMoney(c.asked, JSON.stringify(moneyText).slice(1, -1));
}

/** The text holds this money text as a whole sum: "650 ₽" is not named by "1 650 ₽" or "−650 ₽". */
export function namesMoney(text: string, money: string): boolean {
  for (let at = text.indexOf(money); at >= 0; at = text.indexOf(money, at + 1)) {
    const before = text[at - 1] ?? "";
    const grouped = before === " " && /\d/.test(text[at - 2] ?? "");
    if (!/[\d,.−-]/.test(before) && !grouped) return true;
  }
  return false;
}

function saveFailure(error: unknown, what: string): string {
  if (isNotSaved(error)) return NOT_SAVED_TEXT;
  if (isConflict(error)) return CONFLICT_TEXT;
  return `Не удалось сохранить ${what}: ${messageOf(error)}. Ничего не записано — повтори позже`;
}

/** The date rule of a written date: the date, or the refusal text. */
export function checkDate(value: unknown, today: string, planAllowed: boolean): { date: string } | { error: string } {
  if (value === undefined || value === null || value === "") return { date: today };
  if (!isDateText(value)) return { error: fill("дата «{}» — нужен формат ГГГГ-ММ-ДД", String(value)) };
  if (planAllowed && value > addDays(today, 366)) return { error: fill("дата {} больше чем через год — так далеко не планируем", value) };
  if (!planAllowed && value > addDays(today, 1)) return { error: fill("дата {} в будущем — записывать можно не позже завтрашнего дня", value) };
  if (value < addDays(today, -366)) return { error: fill("дата {} больше года назад", value) };
  return { date: value };
}

const visibleNames = (state: FinanceState, dir: Direction) =>
  state.categories
    .filter((c) => !c.hidden && c.direction === dir)
    .map((c) => c.name)
    .join(", ");

/** The lines the finance section adds to the model's instructions. */
export function financeContextBlock(state: FinanceState, fromSection = false): string {
  const live = state.accounts.filter((a) => !a.archived);
  const lines = [
    "Учёт финансов человека — названия для finance_* (пиши ровно их):",
    live.length
      ? `- счета: ${accountList(state)}; основная валюта — ${mainCurrency(state)};`
      : "- счета: нет — записывать некуда: спроси человека, какой счёт завести, и заведи finance_account после согласия",
    `- категории расхода: ${visibleNames(state, "expense")};`,
    `- категории дохода: ${visibleNames(state, "income")}.`,
  ];
  if (fromSection)
    lines.push(
      "Человек пишет из раздела «Мои финансы»: вопрос без предмета («с чего начать?», «что тут делать?», «как это работает?») — про этот раздел; ответь сразу по описанию раздела, без инструментов.",
    );
  return lines.join("\n");
}

export async function runFinanceTool(sync: VaultSync, name: string, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  const vault = new FinanceVault(sync);
  try {
    switch (name) {
      case "finance_add":
        return await financeAdd(vault, args, ctx);
      case "finance_query":
        return await financeQuery(vault, args, ctx);
      case "finance_edit":
        return await financeEdit(vault, args, ctx);
      case "finance_account":
        return await financeAccount(vault, args, ctx);
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (e) {
    return fail(`Учёт финансов не ответил: ${messageOf(e)}`);
  }
}

// ---- finance_add ------------------------------------------------------------

interface Written {
  kind: "operation" | "plan";
  id: string;
  data: Record<string, unknown>;
  accountIds: string[];
}

function describe(state: FinanceState, r: Operation | Plan, plan: boolean): string {
  const cat = categoryOf(state, r.categoryId)?.name;
  return [plan ? "план" : "", r.date, formatMoney(r.amount, r.currency), cat, r.counterparty].filter(Boolean).join(" ");
}

async function financeAdd(vault: FinanceVault, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  let items: unknown[];
  if (Array.isArray(args.operations)) items = args.operations;
  else if (args.operations === undefined && typeof args.type === "string") items = [args];
  else items = [];
  if (!items.length) return fail("Нужен список operations хотя бы с одной операцией");
  if (items.length > 50) return fail(fill("За один вызов — не больше {} операций", 50));
  const state = vault.state;
  const today = todayOf(ctx);
  const now = clock(ctx);
  const tag = ctx.tag ?? (ctx.op ? { id: ctx.op, scope: ctx.op.split(":")[0] } : null);
  const live = state.accounts.filter((a) => !a.archived);
  if (!live.length) {
    const archived = state.accounts.filter((a) => a.archived).map((a) => a.name);
    const parts = [
      "Не записала ничего: у человека нет ни одного счёта — записывать некуда.",
      "Спроси человека одним вопросом, какой счёт завести (название и валюта, например «Карта, рубли»), и после его согласия заведи его finance_account (action create), затем повтори запись.",
      "Сама счёт не заводи и не придумывай.",
    ];
    if (archived.length) parts.push(`В архиве: ${archived.join(", ")} — если человек хочет писать туда, верни счёт finance_account (action restore).`);
    return fail(parts.join(" "), { no_accounts: true });
  }
  const userText = ctx.userText ?? "";
  const receiptText = ctx.receiptText ?? "";
  const problems: string[] = [];
  const confirm: string[] = [];
  const receipts: string[] = [];
  const notes: string[] = [];
  const fallbacks: string[] = [];
  const writes: Written[] = [];
  const single = items.length === 1;

  /** The sum check of one amount; false when it stopped the item. */
  const sumCheck = (n: string, kopecks: number, currency: string, counterparty: string | undefined): void => {
    const abs = Math.abs(kopecks);
    const text = formatMoney(abs, currency);
    const agreed = confirmedFor(args, ctx, text);
    if (!agreed && !mentions(userText, abs)) {
      if (receiptText && mentions(receiptText, abs)) {
        if (!state.receiptAutoRecord) receipts.push(`${n}${text}${counterparty ? `, ${counterparty}` : ""} — сумма с чека`);
      } else confirm.push(`${n}${text} — этой суммы нет в сообщении человека`);
    }
    if (!agreed && abs > LIMIT_KOPECKS) confirm.push(`${n}${text} — больше 1 000 000 ₽`);
  };

  items.forEach((raw, index) => {
    const n = `${index + 1}: `;
    if (!isObj(raw)) return void problems.push(`${n}не объект`);
    const type = raw.type;
    if (type !== "expense" && type !== "income" && type !== "transfer" && type !== "balance") return void problems.push(`${n}type — expense, income, transfer или balance`);
    const amount = parseAmount(raw.amount);
    if (amount === null || (type !== "balance" && amount <= 0)) return void problems.push(`${n}amount — положительное число рублей`);
    const repeatRaw = raw.repeat ?? "none";
    if (repeatRaw !== "none" && repeatRaw !== "week" && repeatRaw !== "month" && repeatRaw !== "year") return void problems.push(`${n}repeat — none, week, month или year`);
    const repeat = repeatRaw as Plan["repeat"];
    if (repeat !== "none" && (type === "transfer" || type === "balance")) return void problems.push(`${n}repeat — только у расхода и дохода`);
    const planAllowed = type === "expense" || type === "income";
    const checked = checkDate(raw.date, today, planAllowed);
    if ("error" in checked) return void problems.push(n + checked.error);
    const date = checked.date;
    if (raw.time !== undefined && raw.time !== "" && !isTime(raw.time)) return void problems.push(`${n}time — ЧЧ:ММ`);
    const accountName = str(raw.account);
    const account = accountName ? findAccount(state.accounts, accountName) : defaultAccount(state);
    if (!account)
      return void problems.push(`${n}счёта «${accountName ?? ""}» нет; счета человека: ${accountList(state)}. Новый счёт заводит finance_account — только если человек об этом просит`);
    const named = str(raw.currency)?.trim().toUpperCase();
    if (named && named !== account.currency)
      return void problems.push(
        fill("{}: счёт «{}» в {}, а сумма в {} — запиши на счёт в {} (счета: {}) или спроси человека; по курсу не пересчитывай", index + 1, account.name, account.currency, named, named, accountList(state)),
      );
    const counterparty = str(raw.counterparty)?.trim().slice(0, 200) || undefined;
    const note = str(raw.note)?.trim().slice(0, 1000) || undefined;
    const id = recordId(tag, index, ctx.newId);
    const base: Record<string, unknown> = { accountId: account.id, date, currency: account.currency, source: "agent", createdAt: now };
    if (tag) base.op = tag.id;
    if (isTime(raw.time)) base.time = raw.time;
    if (counterparty) base.counterparty = counterparty;
    if (note) base.note = note;

    if (type === "balance") {
      sumCheck(n, amount, account.currency, counterparty);
      const current = balances(state).find((b) => b.account.id === account.id)?.balance ?? 0;
      const diff = amount - current;
      if (diff === 0) return;
      notes.push(
        fill("{}: было {}, стало {} — корректировка остатка на {}{}, не доход и не расход", account.name, formatMoney(current, account.currency), formatMoney(amount, account.currency), diff > 0 ? "+" : "", formatMoney(diff, account.currency)),
      );
      writes.push({ kind: "operation", id, data: { ...base, type: "adjust", amount: Math.abs(diff), delta: diff }, accountIds: [account.id] });
      return;
    }
    if (type === "transfer") {
      const toName = str(raw.to_account);
      const to = toName ? findAccount(state.accounts, toName) : undefined;
      if (!to || to.id === account.id) return void problems.push(fill("{}: to_account — другой счёт человека; счета: {}", index + 1, accountList(state)));
      const toAmount = raw.to_amount === undefined || raw.to_amount === null || raw.to_amount === "" ? null : parseAmount(raw.to_amount);
      sumCheck(n, amount, account.currency, counterparty);
      const data: Record<string, unknown> = { ...base, type: "transfer", amount, toAccountId: to.id };
      if (to.currency === account.currency) {
        if (toAmount !== null && toAmount !== amount)
          return void problems.push(fill("{}: to_amount — только для перевода между счетами в разных валютах; «{}» и «{}» оба в {}", index + 1, account.name, to.name, account.currency));
      } else {
        if (toAmount === null || toAmount <= 0)
          return void problems.push(
            fill("{}: «{}» в {}, «{}» в {} — нужен to_amount: сколько пришло на «{}», в {}. Нет в сообщении — спроси человека, по курсу не считай", index + 1, account.name, account.currency, to.name, to.currency, to.name, to.currency),
          );
        sumCheck(n, toAmount, to.currency, counterparty);
        data.toAmount = toAmount;
      }
      writes.push({ kind: "operation", id, data, accountIds: [account.id, to.id] });
      return;
    }
    // expense or income
    sumCheck(n, amount, account.currency, counterparty);
    const dir: Direction = type;
    const categoryName = str(raw.category)?.trim();
    const isPlan = repeat !== "none" || date > addDays(today, 1);
    let category: Category | null = null;
    let review = false;
    if (!categoryName) {
      category = ruleCategory(state, counterparty, dir) ?? ruleCategory(state, note, dir) ?? guessCategory(state, [counterparty, note].filter(Boolean).join(" "), dir);
      if (!category && single) category = guessCategory(state, userText, dir);
      if (!category) review = true;
    } else {
      const found = findCategory(state, categoryName, dir);
      if (!found.fallback) category = found.category;
      else {
        category = guessCategory(state, categoryName, dir);
        if (!category) {
          category = found.category;
          fallbacks.push(fill("{}: категории «{}» нет — {} в «{}»", index + 1, categoryName, isPlan ? "запланировала" : "записала", category.name));
          review = true;
        }
      }
    }
    const data: Record<string, unknown> = { ...base, type, amount };
    if (category) data.categoryId = category.id;
    if (isPlan) {
      let planDate = date;
      if (repeat !== "none" && planDate <= today) {
        const next = nextOccurrence(planDate, planRule(repeat), addDays(today, 1));
        if (next && next <= addDays(today, 400)) planDate = next;
      }
      const plan: Record<string, unknown> = { type, accountId: account.id, amount, currency: account.currency, date: planDate, repeat, source: "agent", createdAt: now };
      if (category) plan.categoryId = category.id;
      if (counterparty) plan.counterparty = counterparty;
      if (note) plan.note = note;
      if (tag) plan.op = tag.id;
      writes.push({ kind: "plan", id, data: plan, accountIds: [account.id] });
      return;
    }
    if (review && !categoryName) data.categoryId = FALLBACK[dir];
    if (review) data.review = true;
    writes.push({ kind: "operation", id, data, accountIds: [account.id] });
  });

  if (problems.length) return fail(["Не записала ничего:", ...problems].join("\n"));
  if (confirm.length)
    return fail(["needs_confirmation — спроси человека одним вопросом через ask_user (суммы и что записать) и, если он согласен, повтори вызов с confirmed: true:", ...confirm].join("\n"), {
      needs_confirmation: confirm,
    });
  if (receipts.length) {
    const [a, b, c] = RECEIPT_CHOICES;
    const head = fill(
      "needs_confirmation — суммы с чека, а человек ещё не решал, записывать ли чеки без вопроса. Спроси одним вопросом через ask_user, что и на какую сумму записать, с вариантами ровно такими: «{}», «{}», «{}». «{}» — повтори вызов с confirmed: true; «{}» — с confirmed: true и receipts: \"always\" (дальше суммы с чеков пишутся сразу, выключается в настройках учёта); «{}» — ничего не пиши:",
      a, b, c, a, b, c,
    );
    return fail([head, ...receipts].join("\n"), { needs_confirmation: receipts, receipt_choices: [...RECEIPT_CHOICES] });
  }
  if (!writes.length) return { ok: true, data: { written: [], note: "Остаток уже такой — корректировка не нужна" } };

  // Replay of this very call: its records are already there.
  const fresh = writes.filter((w) => !vault.sync.records.get(w.id) || vault.sync.records.get(w.id)!.deleted);
  if (fresh.length && tag?.retry) {
    const earlier = [
      ...state.operations.filter((o) => doneBeforeRestart(tag, o.op)).map((o) => describe(state, o, false)),
      ...state.plans.filter((p) => doneBeforeRestart(tag, p.op)).map((p) => describe(state, p, true)),
    ];
    if (earlier.length) return fail(restartRefusal(earlier), { retry: earlier });
  }
  const answers = (ctx.confirmation?.answers ?? []).join("\n");
  const switchReceipts = args.confirmed === true && args.receipts === "always" && answers.includes("Записывать с чеков сразу") && !state.receiptAutoRecord;
  try {
    await vault.sync.writeThrough(async () => {
      for (const w of fresh) await vault.put({ id: w.id, kind: w.kind, data: w.data });
      if (switchReceipts) await vault.put(settingsRecord(state, { receiptAutoRecord: true }));
    });
  } catch (e) {
    return fail(saveFailure(e, "записи"));
  }
  const after = vault.state;
  const ops = writes.filter((w) => w.kind === "operation").map((w) => after.operations.find((o) => o.id === w.id)).filter((o): o is Operation => !!o);
  const plans = writes.filter((w) => w.kind === "plan").map((w) => after.plans.find((p) => p.id === w.id)).filter((p): p is Plan => !!p);
  const data: Record<string, unknown> = { written: ops.map((o) => operationView(after, o)) };
  const finance: Record<string, unknown> = { written: ops.map((o) => o.id) };
  if (plans.length) {
    data.planned = plans.map((p) => planView(after, p));
    data.planned_note = "Это план: в доход и расход месяца не входит, пока человек не нажмёт «Записать» в день платежа";
    finance.planned = plans.map((p) => p.id);
  }
  if (fallbacks.length) data.fallbacks = fallbacks;
  if (notes.length) data.corrections = notes;
  const touched = new Set(writes.flatMap((w) => w.accountIds));
  data.balances = after.accounts.filter((a) => touched.has(a.id)).map((a) => accountView(after, a));
  if (switchReceipts) data.receipts = "Запомнила: суммы с чеков дальше записываю без вопроса (выключается в настройках учёта)";
  data.finance = finance;
  return { ok: true, data };
}

// ---- finance_query ----------------------------------------------------------

async function financeQuery(vault: FinanceVault, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  const state = vault.state;
  const today = todayOf(ctx);
  const from = args.from === undefined ? `${today.slice(0, 7)}-01` : args.from;
  const to = args.to === undefined ? today : args.to;
  if (!isDateText(from) || !isDateText(to)) return fail("from и to — даты ГГГГ-ММ-ДД");
  const names = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "") : []);
  const catNames = names(args.categories);
  const accNames = names(args.accounts);
  const notFound: string[] = [];
  const categoryIds: string[] = [];
  for (const n of catNames) {
    const q = normalise(n);
    const c =
      state.categories.find((x) => normalise(x.name) === q) ??
      state.categories.find((x) => normalise(x.name).startsWith(q) || q.startsWith(normalise(x.name))) ??
      state.categories.find((x) => normalise(x.name).includes(q));
    if (c) {
      // Built-in names repeat across directions ("Подарки", "Прочее"): both count.
      for (const same of state.categories) if (normalise(same.name) === normalise(c.name)) categoryIds.push(same.id);
    } else notFound.push(n);
  }
  const accounts: Account[] = [];
  for (const n of accNames) {
    const a = findAccount(state.accounts, n);
    if (a) accounts.push(a);
    else notFound.push(n);
  }
  if ((catNames.length || accNames.length) && !categoryIds.length && !accounts.length && notFound.length)
    return fail(fill("Не нашла: {}. Категории: {}. Счета: {}", notFound.join(", "), [visibleNames(state, "expense"), visibleNames(state, "income")].join(", "), accountList(state)));
  const accCurrencies = [...new Set(accounts.map((a) => a.currency))];
  const currency = str(args.currency)?.trim().toUpperCase() || (accCurrencies.length === 1 ? accCurrencies[0] : mainCurrency(state));
  const type = args.type === "income" || args.type === "all" ? args.type : "expense";
  const groupBy = ["category", "month", "day", "counterparty", "account"].includes(args.group_by as string) ? (args.group_by as "category") : "none";
  const text = str(args.text)?.trim() || undefined;
  const totals = queryTotals(state, { from, to, currency, type, groupBy, text, categoryIds, accountIds: accounts.map((a) => a.id) });
  const data: Record<string, unknown> = {
    period: { from, to },
    currency,
    expense: formatMoney(totals.expense, currency),
    income: formatMoney(totals.income, currency),
    expense_kopecks: totals.expense,
    income_kopecks: totals.income,
    count: totals.count,
  };
  if (groupBy !== "none") {
    data.rows = totals.rows.map((r) => ({ label: r.label, amount: formatMoney(r.amount, currency), kopecks: r.amount, count: r.count }));
    data.truncated = totals.truncated;
  }
  if (notFound.length) data.not_found = notFound;
  if (vault.sync.lastError) data.stale = "Сервер не ответил — цифры по копии на устройстве, последние записи с других устройств могли не попасть";
  const accIds = new Set(accounts.map((a) => a.id));
  const catIds = new Set(categoryIds);
  const needle = text ? normalise(text) : "";
  const opFits = (o: Operation) =>
    (!catIds.size || catIds.has(o.categoryId ?? "")) &&
    (!accIds.size || accIds.has(o.accountId) || (!!o.toAccountId && accIds.has(o.toAccountId))) &&
    (!needle || normalise(`${o.counterparty ?? ""} ${o.note ?? ""}`).includes(needle));
  if (args.operations === true) {
    const ops = state.operations.filter((o) => o.date >= from && o.date <= to && opFits(o));
    data.operations = ops.slice(0, 30).map((o) => operationView(state, o));
    if (ops.length > 30) data.operations_truncated = ops.length;
  }
  if (args.plans === true) {
    const horizon = to > today ? to : `${today.slice(0, 7)}-${String(new Date(Date.UTC(+today.slice(0, 4), +today.slice(5, 7), 0)).getUTCDate()).padStart(2, "0")}`;
    const planFits = (p: Plan) => (!catIds.size || catIds.has(p.categoryId ?? "")) && (!accIds.size || accIds.has(p.accountId)) && (!needle || normalise(`${p.counterparty ?? ""} ${p.note ?? ""}`).includes(needle));
    const match = matchPlans(state);
    const occ = planOccurrences(state, { from: addDays(today, -30), to: horizon, today }, match).filter((o) => planFits(o.plan));
    data.plans = occ.slice(0, 30).map((o) => ({ ...planView(state, o.plan, o.date), ...(o.overdue ? { overdue: true } : {}) }));
    if (occ.length > 30) data.plans_truncated = occ.length;
    const list = state.plans
      .filter(planFits)
      .map((p) => ({ p, next: nextPlanDate(p, today) }))
      .filter((x) => x.next !== null)
      .sort((a, b) => (a.next! < b.next! ? -1 : a.next! > b.next! ? 1 : a.p.id < b.p.id ? -1 : 1));
    data.plan_list = list.slice(0, 30).map((x) => planListView(state, x.p, today));
    if (list.length > 30) data.plan_list_truncated = list.length;
    const f = forecast(state, { today, currency, until: horizon });
    const t = typicalDaily(state, match, today, currency);
    data.forecast = {
      until: horizon,
      now: formatMoney(f.start, currency),
      end: formatMoney(f.end, currency),
      end_kopecks: f.end,
      lowest: { date: f.min.date, balance: formatMoney(f.min.balance, currency), kopecks: f.min.balance },
      usual_spending_per_day: formatMoney(t.daily, currency),
      usual_spending_days: t.days,
      note: t.days
        ? fill("Остаток на всех счетах этой валюты: операции по плану плюс обычные траты в среднем за {} дн.", t.days)
        : "Остаток на всех счетах этой валюты: только операции по плану — записей меньше двух недель, обычные траты не учтены",
    };
  }
  if (args.free === true) data.free = freeView(state, today, await ratesOf(ctx));
  if (args.lists === true)
    data.lists = {
      accounts: state.accounts.filter((a) => !a.archived).map((a) => accountView(state, a)),
      main_currency: mainCurrency(state),
      categories: {
        expense: state.categories.filter((c) => !c.hidden && c.direction === "expense").map((c) => c.name),
        income: state.categories.filter((c) => !c.hidden && c.direction === "income").map((c) => c.name),
      },
    };
  return { ok: true, data };
}

function freeView(state: FinanceState, today: string, rates: Rates | null): Record<string, unknown> {
  const f = freeMoney(state, { today, rates });
  if (!f.hasAccounts) return { note: "Счетов в работе нет — считать нечего: предложи завести счёт" };
  const r = roundForDisplay(f);
  const m = (k: number) => formatMoney(k, f.currency);
  const v: Record<string, unknown> = {
    until: f.monthEnd,
    on_accounts: m(r.balance),
    planned_income: m(r.income),
    planned_payments: m(-r.expense),
  };
  if (f.cushion > 0) v.cushion = m(-r.cushion);
  v.free = m(r.free);
  v.free_kopecks = f.free;
  v.days_left = f.days;
  if (f.free > 0) v.per_day = m(r.perDay);
  else v.short = m(-r.free);
  if (f.converted && rates) v.approximate = `по курсу ЦБ на ${rates.date}`;
  if (f.missing.length) v.missing_currencies = f.missing;
  v.note =
    f.free < 0
      ? "Не хватает до конца месяца: скажи спокойно и предложи перенести платёж в плане или пополнить счёт"
      : "Свободно — на обычные траты до конца месяца: остаток счетов плюс доход и минус платежи по плану, минус неснижаемый остаток; обычные траты не вычтены";
  return v;
}

// ---- finance_edit -----------------------------------------------------------

const recordData = (vault: FinanceVault, id: string): Record<string, unknown> => ({ ...((vault.sync.records.get(id)?.data as Record<string, unknown>) ?? {}) });
const given = (args: Record<string, unknown>, key: string) => args[key] !== undefined && args[key] !== null;

async function financeEdit(vault: FinanceVault, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  const id = str(args.id)?.trim();
  if (!id) return fail("Нужен id записи — у операций его даёт finance_query с operations: true, у планов — с plans: true");
  const state = vault.state;
  const tag = ctx.tag ?? null;
  const plan = state.plans.find((p) => p.id === id);
  if (plan) return editPlan(vault, plan, args, ctx);
  const op = state.operations.find((o) => o.id === id);
  if (!op) return fail(fill(NOT_FOUND_PAIR, id));
  if (given(args, "skip") || given(args, "until") || (given(args, "repeat") && args.repeat !== "none"))
    return fail("skip, until и repeat — только у плана (платежа в будущем), а это операция. Повторять её дальше — заведи план finance_add с repeat");
  if (args.delete === true) {
    const view = operationView(state, op);
    try {
      await vault.sync.writeThrough(() => vault.remove(id, "operation"));
    } catch (e) {
      return fail(`Не удалось удалить: ${messageOf(e)}`);
    }
    return { ok: true, data: { deleted: view, finance: { deleted: [id] } } };
  }
  const stored = vault.sync.records.get(id)?.data as Record<string, unknown> | undefined;
  if (alreadyDone(tag, stored?.op))
    return { ok: true, data: { after: operationView(state, op), already: "эта правка уже сделана", finance: { edited: [id] } } };
  if (doneBeforeRestart(tag, stored?.op)) return fail(restartRefusal([describe(state, op, false)]), { retry: [describe(state, op, false)] });
  const today = todayOf(ctx);
  const userText = ctx.userText ?? "";
  const problems: string[] = [];
  const data = recordData(vault, id);
  let currency = op.currency;
  if (given(args, "amount")) {
    const a = parseAmount(args.amount);
    if (a === null || a <= 0) problems.push("amount — положительное число рублей");
    else if (a !== op.amount && !confirmedFor(args, ctx, formatMoney(a, op.currency)) && !mentions(userText, a))
      return fail(fill("needs_confirmation — суммы {} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true", formatMoney(a, op.currency)), {
        needs_confirmation: [formatMoney(a, op.currency)],
      });
    else {
      if (op.type === "adjust") {
        data.amount = a;
        data.delta = (op.delta ?? 0) < 0 ? -a : a;
      } else data.amount = a;
    }
  }
  if (given(args, "date")) {
    const c = checkDate(args.date, today, false);
    if ("error" in c) problems.push(c.error);
    else data.date = c.date;
  }
  if (given(args, "time")) {
    if (args.time === "") delete data.time;
    else if (!isTime(args.time)) problems.push("time — ЧЧ:ММ");
    else data.time = args.time;
  }
  let type = op.type;
  if (given(args, "type")) {
    if ((args.type !== "expense" && args.type !== "income") || (op.type !== "expense" && op.type !== "income")) problems.push("type — expense или income");
    else type = data.type = args.type;
  }
  if (given(args, "category") && (type === "expense" || type === "income")) {
    const name = String(args.category);
    const found = findCategory(state, name, type);
    if (found.fallback || !name.trim()) problems.push(fill("категории «{}» нет; категории: {}", name, visibleNames(state, type)));
    else {
      data.categoryId = found.category.id;
      delete data.review;
    }
  }
  if (given(args, "account")) {
    const name = String(args.account);
    const a = findAccount(state.accounts, name);
    if (!a) problems.push(fill("счёта «{}» нет; счета человека: {}", name, accountList(state)));
    else if (a.currency !== op.currency && !given(args, "amount"))
      problems.push(fill("счёт «{}» в {}, а запись в {} — назови сумму в {} (amount) или выбери счёт в {}", a.name, a.currency, op.currency, a.currency, op.currency));
    else {
      data.accountId = a.id;
      data.currency = currency = a.currency;
    }
  }
  if (op.type === "transfer") {
    const toId = given(args, "to_account") ? findAccount(state.accounts, String(args.to_account))?.id : op.toAccountId;
    const fromId = (data.accountId as string) ?? op.accountId;
    if (given(args, "to_account") && (!toId || toId === fromId)) problems.push(fill("to_account — другой счёт человека; счета: {}", accountList(state)));
    else if (toId) {
      data.toAccountId = toId;
      const to = accountOf(state, toId)!;
      if (to.currency !== currency) {
        const ta = given(args, "to_amount") ? parseAmount(args.to_amount) : op.toAmount ?? null;
        if (ta === null || ta <= 0) problems.push(fill("«{}» в {} — нужен to_amount: сколько пришло, в {}", to.name, to.currency, to.currency));
        else if (ta !== op.toAmount && !confirmedFor(args, ctx, formatMoney(ta, to.currency)) && !mentions(userText, ta))
          return fail(fill("needs_confirmation — суммы {} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true", formatMoney(ta, to.currency)), {
            needs_confirmation: [formatMoney(ta, to.currency)],
          });
        else data.toAmount = ta;
      } else delete data.toAmount;
    }
  }
  for (const [key, max] of [["counterparty", 200], ["note", 1000]] as const) {
    if (!given(args, key)) continue;
    const v = String(args[key]).trim().slice(0, max);
    if (v) data[key] = v;
    else delete data[key];
  }
  if (problems.length) return fail(["Не изменила:", ...problems].join("\n"));
  if (tag) data.op = tag.id;
  const before = operationView(state, op);
  try {
    await vault.sync.writeThrough(() => vault.put({ id, kind: "operation", data }));
  } catch (e) {
    return fail(saveFailure(e, "правку"));
  }
  const after = vault.state.operations.find((o) => o.id === id);
  return { ok: true, data: { before, after: after ? operationView(vault.state, after) : null, finance: { edited: [id] } } };
}

async function editPlan(vault: FinanceVault, plan: Plan, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  const state = vault.state;
  const today = todayOf(ctx);
  const tag = ctx.tag ?? null;
  const id = plan.id;
  if (args.delete === true) {
    const view = planListView(state, plan, today);
    try {
      await vault.sync.writeThrough(() => vault.remove(id, "plan"));
    } catch (e) {
      return fail(`Не удалось удалить: ${messageOf(e)}`);
    }
    return { ok: true, data: { deleted: view, finance: { deleted: [id] } } };
  }
  const stored = vault.sync.records.get(id)?.data as Record<string, unknown> | undefined;
  if (alreadyDone(tag, stored?.op))
    return { ok: true, data: { after: planListView(state, plan, today), already: "эта правка уже сделана", finance: { edited: [id] } } };
  if (doneBeforeRestart(tag, stored?.op)) return fail(restartRefusal([describe(state, plan, true)]), { retry: [describe(state, plan, true)] });
  if (given(args, "time") || given(args, "to_account") || (given(args, "to_amount") && args.to_amount !== "")) return fail("time, to_account и to_amount — только у операций; у плана их нет");
  const userText = ctx.userText ?? "";
  const problems: string[] = [];
  const next: Plan = { ...plan, skipped: plan.skipped ? [...plan.skipped] : undefined };
  if (given(args, "type")) {
    if (args.type !== "expense" && args.type !== "income") problems.push("type — expense или income");
    else next.type = args.type;
  }
  if (given(args, "amount")) {
    const a = parseAmount(args.amount);
    if (a === null || a <= 0) problems.push("amount — положительное число рублей");
    else if (a !== plan.amount) {
      const text = formatMoney(a, plan.currency);
      const agreed = confirmedFor(args, ctx, text);
      if (!agreed && !mentions(userText, a))
        return fail(fill("needs_confirmation — суммы {} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true", text), { needs_confirmation: [text] });
      if (!agreed && a > LIMIT_KOPECKS) return fail(fill("needs_confirmation — {} больше 1 000 000 ₽: спроси через ask_user и повтори с confirmed: true", text), { needs_confirmation: [text] });
      next.amount = a;
    }
  }
  if (given(args, "category")) {
    const name = String(args.category);
    const found = findCategory(state, name, next.type);
    if (!name.trim() || found.fallback) problems.push(fill("категории «{}» нет; категории: {}", name, visibleNames(state, next.type)));
    else next.categoryId = found.category.id;
  } else if (next.type === "expense" && categoryOf(state, next.categoryId)?.direction === "income") next.categoryId = FALLBACK.expense;
  if (given(args, "account")) {
    const a = findAccount(state.accounts, String(args.account));
    if (!a) problems.push(fill("счёта «{}» нет; счета человека: {}", String(args.account), accountList(state)));
    else if (a.currency !== plan.currency && !given(args, "amount"))
      problems.push(fill("счёт «{}» в {}, а план в {} — назови сумму в {} (amount) или выбери счёт в {}", a.name, a.currency, plan.currency, a.currency, plan.currency));
    else {
      next.accountId = a.id;
      next.currency = a.currency;
    }
  }
  for (const [key, max] of [["counterparty", 200], ["note", 1000]] as const) {
    if (!given(args, key)) continue;
    const v = String(args[key]).trim().slice(0, max);
    if (v) next[key] = v;
    else delete next[key];
  }
  if (given(args, "repeat")) {
    if (!["none", "week", "month", "year"].includes(args.repeat as string)) problems.push("repeat — none, week, month или year");
    else next.repeat = args.repeat as Plan["repeat"];
  }
  if (given(args, "date")) {
    if (!isDateText(args.date)) problems.push(fill("дата «{}» — нужен формат ГГГГ-ММ-ДД", String(args.date)));
    else if (args.date > addDays(today, 366)) problems.push(fill("дата {} больше чем через год — так далеко не планируем", args.date));
    else if (args.date < addDays(today, -366)) problems.push(fill("дата {} больше года назад", args.date));
    else if (args.date < today && next.repeat === "none") problems.push(fill("дата {} прошла — план бывает только впереди; платёж уже был — запиши его finance_add", args.date));
    else if (args.date < today) {
      const moved = nextOccurrence(args.date, planRule(next.repeat), today);
      next.date = moved && moved <= addDays(today, 400) ? moved : args.date;
    } else next.date = args.date;
  } else if (next.repeat !== plan.repeat) {
    next.date = nextPlanDate(plan, today) ?? plan.date;
  }
  if (next.date !== plan.date || next.repeat !== plan.repeat) delete next.skipped;
  if (given(args, "until")) {
    const u = args.until;
    if (u === "") delete next.until;
    else if (!isDateText(u)) problems.push(fill("until «{}» — нужен формат ГГГГ-ММ-ДД", String(u)));
    else if (next.repeat === "none") problems.push("until — только у повторяющегося плана; разовый план удаляют (delete: true) или переносят (date)");
    else if (u < next.date) problems.push(fill("последний платёж {} раньше первого {} — платежей не останется: если человек отменил план, удали его (delete: true)", u, next.date));
    else next.until = u;
  }
  if (next.repeat === "none") delete next.until;
  if (given(args, "skip")) {
    const list = Array.isArray(args.skip) ? args.skip : [args.skip];
    for (const d of list) {
      if (!isDateText(d)) {
        problems.push(fill("skip «{}» — нужен формат ГГГГ-ММ-ДД", String(d)));
        continue;
      }
      const rule = planRule(next.repeat, next.until);
      if (nextOccurrence(next.date, rule, d) !== d) {
        const ahead: string[] = [];
        let from = today;
        for (let i = 0; i < 3; i++) {
          const n = nextOccurrence(next.date, rule, from, next.skipped ?? []);
          if (!n || n > addDays(today, 400)) break;
          ahead.push(n);
          from = addDays(n, 1);
        }
        problems.push(`у плана нет платежа ${d}${ahead.length ? `; ближайшие: ${ahead.join(", ")}` : ""}`);
        continue;
      }
      next.skipped = [...new Set([...(next.skipped ?? []), d])].sort();
    }
  }
  if (problems.length) return fail(["Не изменила план:", ...problems].join("\n"));
  const nextData = planData(next);
  if (!nextData.skipped || (nextData.skipped as string[]).length === 0) delete nextData.skipped;
  const oldData = planData(plan);
  if (JSON.stringify(nextData) === JSON.stringify(oldData)) return fail("Нечего менять: укажи, что поправить в плане, skip, until или delete: true");
  if (tag) nextData.op = tag.id;
  try {
    await vault.sync.writeThrough(() => vault.put({ id, kind: "plan", data: nextData }));
  } catch (e) {
    return fail(saveFailure(e, "правку плана"));
  }
  const after = vault.state.plans.find((p) => p.id === id);
  return {
    ok: true,
    data: {
      before: planListView(state, plan, today),
      after: after ? planListView(vault.state, after, today) : null,
      planned_note: "Правка плана меняет его будущие платежи; уже записанные операции не меняются",
      finance: { edited: [id] },
    },
  };
}

// ---- finance_account --------------------------------------------------------

const ACCOUNT_TYPES = ["card", "cash", "deposit", "other"];

async function financeAccount(vault: FinanceVault, args: Record<string, unknown>, ctx: FinanceContext): Promise<ToolAnswer> {
  const action = args.action;
  if (action !== "create" && action !== "update" && action !== "archive" && action !== "restore") return fail("action — create, update, archive или restore");
  const name = str(args.name)?.trim();
  if (!name) return fail("Нужно name — название счёта");
  const state = vault.state;
  const tag = ctx.tag ?? null;
  const userText = ctx.userText ?? "";
  const archivedNames = state.accounts.filter((a) => a.archived).map((a) => a.name);
  const save = async (id: string, data: Record<string, unknown>, key: string): Promise<ToolAnswer> => {
    try {
      await vault.sync.writeThrough(() => vault.put({ id, kind: "account", data }));
    } catch (e) {
      return fail(saveFailure(e, "счёт"));
    }
    const a = vault.state.accounts.find((x) => x.id === id)!;
    return { ok: true, data: { [key]: accountView(vault.state, a), finance: { account: id } } };
  };
  if (action === "create") {
    const id = recordId(tag, 0, ctx.newId);
    const existing = state.accounts.find((a) => a.id === id);
    if (existing) return { ok: true, data: { created: accountView(state, existing), finance: { account: id } } };
    const cut = name.slice(0, 100);
    const same = state.accounts.find((a) => normalise(a.name) === normalise(cut));
    if (same)
      return fail(same.archived ? fill("Счёт «{}» уже есть, он в архиве — верни его: action restore", same.name) : fill("Счёт «{}» уже есть ({}) — пиши на него. Счета человека: {}", same.name, same.currency, accountList(state)));
    const currency = str(args.currency)?.trim().toUpperCase() || mainCurrency(state);
    if (!isCurrency(currency)) return fail("currency — код валюты ISO 4217 из трёх латинских букв: RUB, BYN, KZT, USD, EUR…");
    const type = args.type ?? "card";
    if (!ACCOUNT_TYPES.includes(type as string)) return fail("type — card, cash, deposit или other");
    const balance = args.balance === undefined || args.balance === null || args.balance === "" ? 0 : parseAmount(args.balance);
    if (balance === null) return fail("balance — число: сколько на счёте сейчас, может быть с минусом");
    if (balance !== 0 && !confirmedFor(args, ctx, formatMoney(balance, currency)) && !mentions(userText, balance))
      return fail(fill("needs_confirmation — остатка {} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true", formatMoney(balance, currency)), {
        needs_confirmation: [formatMoney(balance, currency)],
      });
    return save(id, { name: cut, type, currency, openingBalance: balance, source: "manual" }, "created");
  }
  const pool = action === "update" ? state.accounts : action === "archive" ? state.accounts.filter((a) => !a.archived) : state.accounts.filter((a) => a.archived);
  const q = normalise(name);
  const account = pool.find((a) => normalise(a.name) === q) ?? (action === "restore" ? undefined : findAccount(pool, name));
  if (!account) {
    const list = accountList(state);
    return fail(
      fill("Счёта «{}» {}нет. Счета человека: {}", name, action === "restore" ? "в архиве " : "", list || "нет") + (archivedNames.length ? `; в архиве: ${archivedNames.join(", ")}` : ""),
    );
  }
  const data = recordData(vault, account.id);
  if (!Object.keys(data).length) Object.assign(data, { name: account.name, type: account.type, currency: account.currency, openingBalance: account.openingBalance, source: account.source });
  if (action === "archive" || action === "restore") {
    data.archived = action === "archive";
    return save(account.id, data, action === "archive" ? "archived" : "restored");
  }
  let changed = false;
  const newName = str(args.new_name)?.trim().slice(0, 100);
  if (newName && newName !== account.name) {
    if (state.accounts.some((a) => a.id !== account.id && normalise(a.name) === normalise(newName))) return fail(fill("Счёт «{}» уже есть — другое название", newName));
    data.name = newName;
    changed = true;
  }
  if (args.type !== undefined && args.type !== account.type) {
    if (!ACCOUNT_TYPES.includes(args.type as string)) return fail("type — card, cash, deposit или other");
    data.type = args.type;
    changed = true;
  }
  const cur = str(args.currency)?.trim().toUpperCase();
  if (cur && cur !== account.currency) {
    if (!isCurrency(cur)) return fail("currency — код валюты ISO 4217 из трёх латинских букв");
    if ((accountUsage(state, account.id)?.records ?? 0) > 0) return fail(fill("У счёта «{}» уже есть записи в {} — валюту не меняю. Для другой валюты заведи новый счёт (action create)", account.name, account.currency));
    data.currency = cur;
    changed = true;
  }
  if (!changed) return fail("Нечего менять: укажи new_name, type или currency");
  return save(account.id, data, "updated");
}

export { isRefusal };
