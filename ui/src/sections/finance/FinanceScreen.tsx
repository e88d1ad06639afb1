// "Мои финансы": the month (or a custom range) of the user's money in the
// section frame — accounts, free money, categories, plan dates due, the feed
// of operations — with the manual form, the accounts and settings panel, the
// export, and the card of what the section's last task recorded.

import { FileSpreadsheet, Settings2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { currentLanguage } from "../../i18n/language";
import { useDictionary } from "../../i18n/useDictionary";
import { openPath } from "../../platform/native/files";
import { randomUuid } from "../../platform/uuid";
import { addDays, daysBetween, localDateText, monthDays, monthEnd, nextMonth, prevMonth } from "../../records/dates";
import type { SectionStore } from "../../records/sections";
import type { Converter, Plan } from "../../records/finance/model";
import { usePopover } from "../../workspace/usePopover";
import { SectionFrame, frameTexts, type SectionTask } from "../frame";
import {
  accountOf,
  balances,
  categoryOf,
  formatScreenMoney,
  mainCurrency,
  monthSummary,
  searchOperation,
  type FinanceState,
  type FinanceVault,
  type Operation,
} from "../../records/finance/model";
import { converterFor, forecast, freeMoney, roundForDisplay, monthOutlook, planOccurrences, payOccurrence, skipOccurrence, planData, sumConverted, type Occurrence, type Rates, type RatesCache } from "../../records/finance/plans";
import { dayText, weekdayText } from "./dates";
import { exportWorkbook } from "./exportXlsx";
import { OperationForm, type FormTarget } from "./OperationForm";
import { PlanView } from "./PlanView";
import { SettingsPanel } from "./SettingsPanel";
import "./finance.css";
import { categoryName } from "./names";
import { CategoryBadge } from "./icons";

export type Period = { kind: "month"; month: string } | { kind: "range"; from: string; to: string };

/** A range that covers exactly one calendar month is that month. */
export function normalisePeriod(p: Period): Period {
  if (p.kind === "range" && p.from.endsWith("-01") && p.to === monthEnd(p.from)) return { kind: "month", month: p.from.slice(0, 7) };
  return p;
}

export function shiftPeriod(p: Period, step: 1 | -1): Period {
  if (p.kind === "month") return { kind: "month", month: step > 0 ? nextMonth(p.month) : prevMonth(p.month) };
  const len = daysBetween(p.from, p.to) + 1;
  return normalisePeriod({ kind: "range", from: addDays(p.from, step * len), to: addDays(p.to, step * len) });
}

/** A converted sum shown in whole units: kopecks at a day's rate would promise a precision it has not. */
const wholeUnits = (k: number) => Math.round(k / 100) * 100;
/** The same day of the previous month the pace line compares with. */
const paceDate = (pace: { day: number; previousMonth: string }) => `${pace.previousMonth}-${String(Math.min(pace.day, monthDays(pace.previousMonth))).padStart(2, "0")}`;

const SEEN_KEY = "velora-finance-seen-v1";
// The section tasks whose records the user took back with "Отменить запись" on this computer:
// a record gone since is told apart from one deleted by hand.
const UNDONE_KEY = "velora-finance-undone-v1";
const UNDONE_KEPT = 200;

function undoneTasks(): string[] {
  try {
    const list = JSON.parse(globalThis.localStorage?.getItem(UNDONE_KEY) ?? "[]") as unknown;
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function markUndone(messageId: string): void {
  try {
    globalThis.localStorage?.setItem(UNDONE_KEY, JSON.stringify([...undoneTasks().filter((x) => x !== messageId), messageId].slice(-UNDONE_KEPT)));
  } catch {
    // Without storage the line stays the general one.
  }
}
const FRESH_MARK_MS = 10_000;

/** What a task wrote: the `written` and `planned` of its successful finance_add results. */
export function taskRecords(task: SectionTask): { written: string[]; planned: string[] } {
  const written: string[] = [];
  const planned: string[] = [];
  const calls = task.message.task?.toolCalls ?? [];
  for (const e of calls) {
    if (e.call.name !== "finance_add" || !e.result.ok) continue;
    const f = (e.result.data as { finance?: { written?: unknown; planned?: unknown } } | undefined)?.finance;
    for (const id of Array.isArray(f?.written) ? f!.written : []) if (typeof id === "string") written.push(id);
    for (const id of Array.isArray(f?.planned) ? f!.planned : []) if (typeof id === "string") planned.push(id);
  }
  return { written, planned };
}

export function FinanceScreen(props: { store: SectionStore; today?: string }) {
  const dict = useDictionary();
  const d = dict.finance;
  const store = props.store;
  const finance = store.finance as FinanceVault;
  const ratesCache = store.rates as RatesCache | undefined;
  const vault = store.vault;
  useSyncExternalStore(
    (l) => vault.subscribe(l),
    () => vault.version,
  );
  const state = finance.state;
  const today = props.today ?? localDateText();
  const locale = currentLanguage() === "en" ? "en" : "ru";
  const money = useCallback((k: number, c: string, signs: "auto" | "always" | "never" = "auto") => formatScreenMoney(k, c, locale, signs), [locale]);
  const [period, setPeriod] = useState<Period>({ kind: "month", month: today.slice(0, 7) });
  const [picker, setPicker] = useState<number | null>(null);
  const [custom, setCustom] = useState<{ from: string; to: string } | null>(null);
  // The month picker and the custom period: one at a time, each under its own button, closed by
  // Escape or a press outside that does nothing else.
  const pickerAnchor = useRef<HTMLSpanElement>(null);
  const pickerButton = useRef<HTMLButtonElement>(null);
  const customAnchor = useRef<HTMLSpanElement>(null);
  const customButton = useRef<HTMLButtonElement>(null);
  const pickerRefs = useRef([pickerAnchor]).current;
  const customRefs = useRef([customAnchor]).current;
  const closePicker = useCallback(() => setPicker(null), []);
  const closeCustom = useCallback(() => setCustom(null), []);
  usePopover(picker !== null, closePicker, pickerRefs, pickerButton, { swallowOutsidePress: true });
  usePopover(custom !== null, closeCustom, customRefs, customButton, { swallowOutsidePress: true });
  const [filters, setFilters] = useState({ query: "", accountId: "", categoryId: "", type: "all", review: false });
  const [form, setForm] = useState<FormTarget | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsFocus, setSettingsFocus] = useState<"cushion" | null>(null);
  const [tab, setTab] = useState<"month" | "plan">("month");
  const [freeOpen, setFreeOpen] = useState(false);
  const [status, setStatus] = useState<{ text: string; path?: string; error?: boolean; openFailed?: boolean } | null>(null);
  const [, setUndoneVersion] = useState(0);
  const [rates, setRates] = useState<Rates | null>(null);
  const [seen] = useState(() => {
    const v = Number(globalThis.localStorage?.getItem(SEEN_KEY));
    return Number.isFinite(v) && v > 0 ? v : Date.now();
  });
  useEffect(() => {
    const write = () => globalThis.localStorage?.setItem(SEEN_KEY, String(Date.now()));
    if (!globalThis.localStorage?.getItem(SEEN_KEY)) write();
    return write;
  }, []);

  // The last task's operations are marked for a while after it ends, whatever the seen time.
  const [lastTask, setLastTask] = useState<{ marked: ReadonlySet<string>; cleared: ReadonlySet<string> }>({ marked: new Set(), cleared: new Set() });
  const clearTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (clearTimer.current !== null) clearTimeout(clearTimer.current);
  }, []);
  const taskEnded = useCallback((task: SectionTask) => {
    const { written } = taskRecords(task);
    if (!written.length) return;
    setLastTask((t) => ({ marked: new Set(written), cleared: new Set([...t.cleared].filter((id) => !written.includes(id))) }));
    if (clearTimer.current !== null) clearTimeout(clearTimer.current);
    clearTimer.current = setTimeout(() => {
      clearTimer.current = null;
      setLastTask((t) => ({ marked: new Set(), cleared: new Set([...t.cleared, ...t.marked]) }));
    }, FRESH_MARK_MS);
  }, []);
  const fresh = (o: Operation) => o.source === "agent" && !lastTask.cleared.has(o.id) && (lastTask.marked.has(o.id) || o.updatedAt > seen);

  const refreshRates = useCallback(() => {
    void ratesCache?.load(Date.now()).then((r) => setRates(r));
  }, [ratesCache]);

  const main = mainCurrency(state);
  const convert = useMemo(() => converterFor(rates, main), [rates, main]);
  const test = period.kind === "month" ? (date: string) => date.startsWith(`${period.month}-`) : (date: string) => date >= period.from && date <= period.to;
  const thisMonth = today.slice(0, 7);
  const summary = monthSummary(state, period.kind === "month" ? period.month : period.from.slice(0, 7), { today: period.kind === "month" ? today : undefined, convert, test });
  const list = balances(state);
  // One total in the main currency: foreign balances at the rates, those without a rate listed apart.
  const total = sumConverted(list.map((b) => ({ amount: b.balance, currency: b.account.currency })), main, convert);
  const totalText = total.converted ? `≈ ${money(wholeUnits(total.total), main)}` : money(total.total, main);
  const isCurrentMonth = period.kind === "month" && period.month === thisMonth;
  const monthIndex = (period.kind === "month" ? Number(period.month.slice(5, 7)) : 0) - 1;
  const periodLabel =
    period.kind === "month"
      ? new Intl.DateTimeFormat(locale === "en" ? "en-GB" : "ru-RU", { month: "long", year: "numeric", timeZone: "UTC" }).format(new Date(`${period.month}-01T00:00:00Z`))
      : `${dayText(period.from, today, locale)} — ${dayText(period.to, today, locale)}`;
  const day = (date: string) => dayText(date, today, locale);

  const feed = state.operations.filter(
    (o) =>
      test(o.date) &&
      searchOperation(o, state, filters.query) &&
      (!filters.accountId || o.accountId === filters.accountId || o.toAccountId === filters.accountId) &&
      (!filters.categoryId || o.categoryId === filters.categoryId) &&
      (filters.type === "all" || o.type === filters.type) &&
      (!filters.review || o.review === true),
  );
  const reviewCount = state.operations.filter((o) => test(o.date) && o.review).length;
  const due = isCurrentMonth || period.kind === "range" ? planOccurrences(state, { from: addDays(today, -30), to: today, today }) : [];
  const free = isCurrentMonth ? freeMoney(state, { today, convert }) : null;
  // At a day's rate the free money is an estimate: whole units, and per day always whole units.
  const shownFree = free ? roundForDisplay(free) : null;
  const empty = state.operations.length === 0 && state.accounts.length === 0;

  const run = async (fn: () => Promise<unknown>, failText = d.form.errors.save) => {
    try {
      await fn();
      void vault.sync().catch(() => undefined);
    } catch {
      setStatus({ text: failText, error: true });
    }
  };

  const exportFile = async (all: boolean) => {
    try {
      const t = d.export;
      const path = await exportWorkbook(
        state,
        { operations: t.operations, accounts: t.accounts, operationHeaders: t.operationHeaders, accountHeaders: t.accountHeaders, archived: t.archived, types: t.types, accountTypes: d.settings.accountTypes },
        // "декабрь 2026 г." is a label; a file is named "декабрь 2026".
        all ? t.allFile : t.monthFile(periodLabel.replace(/\s*г\.$/, "").replace(/\.+$/, "")),
        all ? undefined : test,
      );
      if (path) setStatus({ text: t.saved(path.split("/").pop() ?? path), path });
    } catch {
      setStatus({ text: d.export.failed, error: true });
    }
  };

  const controls = (
    <>
      <div role="tablist" aria-label={d.plan.viewTabs} className="finance-chips">
        <button type="button" role="tab" aria-selected={tab === "month"} onClick={() => setTab("month")}>
          {d.plan.monthTab}
        </button>
        <button type="button" role="tab" aria-selected={tab === "plan"} onClick={() => setTab("plan")}>
          {d.plan.planTab}
        </button>
      </div>
      <button type="button" className="button-quiet" aria-label={d.header.previousPeriod} onClick={() => setPeriod((p) => shiftPeriod(p, -1))}>
        ‹
      </button>
      <span className="finance-popover-anchor" ref={pickerAnchor}>
        <button
          ref={pickerButton}
          type="button"
          className="button-quiet finance-period"
          aria-label={period.kind === "month" ? d.header.pickMonth(periodLabel) : d.header.pickPeriod(periodLabel)}
          aria-expanded={picker !== null}
          onClick={() => {
            setCustom(null);
            setPicker(picker === null ? Number((period.kind === "month" ? period.month : period.from).slice(0, 4)) : null);
          }}
        >
          {periodLabel}
        </button>
        {picker !== null && (
          <div role="dialog" aria-label={d.header.monthPicker} className="finance-month-picker">
            <div>
              <button type="button" className="button-quiet" aria-label={d.header.previousYear} onClick={() => setPicker(picker - 1)}>
                ‹
              </button>
              <span>{picker}</span>
              <button type="button" className="button-quiet" aria-label={d.header.nextYear} onClick={() => setPicker(picker + 1)}>
                ›
              </button>
            </div>
            <div className="finance-months">
              {Array.from({ length: 12 }, (_, i) => {
                const month = `${picker}-${String(i + 1).padStart(2, "0")}`;
                return (
                  <button
                    key={month}
                    type="button"
                    aria-pressed={period.kind === "month" && period.month === month}
                    onClick={() => {
                      setPeriod({ kind: "month", month });
                      setPicker(null);
                    }}
                  >
                    {new Intl.DateTimeFormat(locale === "en" ? "en-GB" : "ru-RU", { month: "short", timeZone: "UTC" }).format(new Date(`${month}-01T00:00:00Z`))}
                  </button>
                );
              })}
            </div>
          </div>
        )}
      </span>
      <button type="button" className="button-quiet" aria-label={d.header.nextPeriod} onClick={() => setPeriod((p) => shiftPeriod(p, 1))}>
        ›
      </button>
      <span className="finance-popover-anchor" ref={customAnchor}>
        <button
          ref={customButton}
          type="button"
          className="button-quiet"
          aria-expanded={custom !== null}
          onClick={() => {
            setPicker(null);
            setCustom(custom ? null : { from: `${thisMonth}-01`, to: today });
          }}
        >
          {d.header.customPeriod}
        </button>
        {custom && (
          <form
            className="finance-custom"
            onSubmit={(e) => {
              e.preventDefault();
              if (custom.from <= custom.to) setPeriod(normalisePeriod({ kind: "range", from: custom.from, to: custom.to }));
              setCustom(null);
            }}
          >
            <label>
              {d.header.from}
              <input type="date" aria-label={d.header.from} value={custom.from} onChange={(e) => setCustom({ ...custom, from: e.target.value })} />
            </label>
            <label>
              {d.header.to}
              <input type="date" aria-label={d.header.to} value={custom.to} onChange={(e) => setCustom({ ...custom, to: e.target.value })} />
            </label>
            <button type="submit" className="button-primary">
              {d.header.show}
            </button>
          </form>
        )}
      </span>
      {/* An icon with its name as the tooltip: the header keeps to one line in a narrow window. */}
      <button type="button" className="button-quiet finance-export" aria-label={d.header.export} title={d.header.export} onClick={() => void exportFile(false)}>
        <FileSpreadsheet size={18} aria-hidden="true" />
      </button>
      <button type="button" className="button-quiet finance-settings" title={d.header.settings} onClick={() => setSettingsOpen(true)}>
        <Settings2 size={18} aria-hidden="true" />
        <span className="frame-compact-label">{d.header.settings}</span>
      </button>
    </>
  );

  const recorded = (task: SectionTask) => {
    const { written, planned } = taskRecords(task);
    const ids = [...written, ...planned].filter((id) => vault.records.get(id) && !vault.records.get(id)!.deleted);
    if (!ids.length) return null;
    const title = written.length === 0 ? d.recorded.planned : written.length === 1 ? d.recorded.title : d.recorded.titleMany(written.length);
    return (
      <>
        <strong>{title}</strong>
        {written.map((id) => {
          const o = state.operations.find((x) => x.id === id);
          return o ? <span key={id}>{`${o.counterparty ?? categoryName(categoryOf(state, o.categoryId)) ?? ""} ${money(o.type === "income" ? o.amount : -o.amount, o.currency)}`}</span> : null;
        })}
        {written.length === 1 && (
          <button type="button" className="button-quiet" onClick={() => setForm({ kind: "edit", op: state.operations.find((x) => x.id === written[0])! })}>
            {d.recorded.edit}
          </button>
        )}
        <button
          type="button"
          className="button-quiet"
          onClick={() =>
            void run(async () => {
              await vault.writeThrough(async () => {
                for (const id of written) await finance.remove(id, "operation");
                for (const id of planned) await finance.remove(id, "plan");
              });
              markUndone(task.message.id);
              setUndoneVersion((v) => v + 1);
            })
          }
        >
          {d.recorded.undo}
        </button>
      </>
    );
  };

  const statusLine = status && (
    <div className={`frame-line ${status.error ? "frame-error" : ""}`} role={status.error ? "alert" : "status"}>
      {status.text}
      {status.openFailed && <span className="frame-line-note">{d.export.openFailed}</span>}
      {status.path && !status.openFailed && (
        <button
          type="button"
          className="button-quiet"
          // The file is saved whatever opens it: a failure to open leaves the line true and says so.
          onClick={() => void openPath(status.path!).catch(() => setStatus((s) => (s && s.path === status.path ? { ...s, openFailed: true } : s)))}
        >
          {d.export.open}
        </button>
      )}
      <button type="button" className="button-quiet" onClick={() => setStatus(null)}>
        {d.export.dismiss}
      </button>
    </div>
  );

  return (
    <SectionFrame
      section="finance"
      vault={vault}
      texts={frameTexts(d, d.field.writeManually)}
      controls={controls}
      refresh={refreshRates}
      recorded={recorded}
      onTaskEnded={taskEnded}
      historyRecords={(task) => {
        const { written, planned } = taskRecords(task);
        if (!written.length && !planned.length) return null;
        const live = [...written, ...planned].some((id) => vault.records.get(id) && !vault.records.get(id)!.deleted);
        const text = live ? d.history.recorded(written.length, planned.length) : undoneTasks().includes(task.message.id) ? d.history.removed : d.history.deleted;
        return <div className="finance-hint">{text}</div>;
      }}
      replyNote={(task) => {
        const { written, planned } = taskRecords(task);
        if ((!written.length && !planned.length) || !undoneTasks().includes(task.message.id)) return null;
        return <div className="frame-reply-note">{d.recorded.undone}</div>;
      }}
      onManual={() => setForm({ kind: "new" })}
      aside={
        form ? (
          <OperationForm
            vault={finance}
            state={state}
            target={form}
            today={today}
            money={money}
            onClose={() => setForm(null)}
            onCreateAccount={() => {
              setForm(null);
              setSettingsOpen(true);
            }}
          />
        ) : null
      }
      status={statusLine}
    >
      {tab === "plan" && !empty ? (
        <PlanView
          finance={finance}
          state={state}
          today={today}
          convert={convert}
          money={money}
          onPlan={(plan) => setForm({ kind: "plan", plan })}
          onError={() => setStatus({ text: d.form.errors.save, error: true })}
        />
      ) : empty ? (
        <div className="finance-empty">
          <h2>{d.empty.title}</h2>
          <p>{d.empty.body}</p>
          <ul>
            {d.empty.examples.map((e) => (
              <li key={e}>«{e}»</li>
            ))}
          </ul>
          <p className="finance-hint">{d.empty.price}</p>
        </div>
      ) : (
        <div className="finance-month">
          {period.kind === "month" && period.month > thisMonth && <FutureMonth state={state} month={period.month} label={periodLabel} today={today} convert={convert} money={money} onEditPlan={(plan) => setForm({ kind: "plan", plan })} />}
          <section className="finance-card" aria-label={d.balance.title}>
            <div className="finance-card-head">
              <h2>{d.balance.title}</h2>
              <button type="button" className="button-link" aria-label={d.balance.allLabel} onClick={() => setSettingsOpen(true)}>
                {d.balance.all}
              </button>
            </div>
            <div className="finance-total" data-testid="finance-total">
              {totalText}
            </div>
            {total.converted && rates && <div className="finance-hint">{d.balance.rate(day(rates.date))}</div>}
            {total.missing.length > 0 && (
              <div className="finance-missing">
                {total.missing.map((m) => (
                  <div key={m.currency}>{`+ ${money(m.amount, m.currency)}`}</div>
                ))}
                <div className="finance-hint">{d.balance.noRate}</div>
              </div>
            )}
            <ul className="finance-accounts">
              {list.slice(0, 5).map(({ account, balance }) => {
                const inMain = account.currency === main ? null : convert(balance, account.currency);
                return (
                  <li key={account.id}>
                    <span>{account.name}</span>
                    <span>
                      {money(balance, account.currency)}
                      {inMain !== null && <span className="finance-hint">{` ≈ ${money(wholeUnits(inMain), main)}`}</span>}
                    </span>
                  </li>
                );
              })}
            </ul>
            {list.length > 5 && <div>{d.balance.more(list.length - 5)}</div>}
            <div className="finance-period-line">
              {d.balance.period(
                period.kind === "month" ? d.balance.month(monthIndex) : d.balance.range(periodLabel),
                money(summary.income, summary.currency),
                money(summary.expense, summary.currency),
              )}
            </div>
            {summary.unconverted.length > 0 && <div className="finance-hint">{d.balance.unconverted(summary.unconverted.join(", "))}</div>}
            {summary.pace && (
              <div className="finance-pace">
                {summary.pace.difference === 0
                  ? d.balance.paceSame(day(paceDate(summary.pace)))
                  : d.balance.pace(money(summary.converted ? wholeUnits(Math.abs(summary.pace.difference)) : Math.abs(summary.pace.difference), summary.currency), summary.pace.difference > 0, day(paceDate(summary.pace)))}
              </div>
            )}
            {free && free.hasAccounts && (
              <button type="button" className="finance-free" onClick={() => setFreeOpen(true)}>
                {free.free >= 0
                  ? `${d.free.line(monthIndex)}: ${money(shownFree!.free, free.currency)} · ${d.free.perDay(money(shownFree!.perDay, free.currency))}`
                  : d.free.short(monthIndex, money(-shownFree!.free, free.currency))}
              </button>
            )}
          </section>
          {freeOpen && free && (
            <div className="finance-dialog" role="dialog" aria-label={d.free.title}>
              <h2>{d.free.title}</h2>
              <dl>
                <dt>{d.free.balance}</dt>
                <dd>{money(shownFree!.balance, free.currency)}</dd>
                <dt>{d.free.income(day(free.monthEnd))}</dt>
                <dd>{money(shownFree!.income, free.currency)}</dd>
                <dt>{d.free.expense(day(free.monthEnd))}</dt>
                <dd>{money(shownFree!.expense, free.currency)}</dd>
                {free.cushion > 0 && (
                  <>
                    <dt>{d.free.cushion}</dt>
                    <dd>{money(shownFree!.cushion, free.currency)}</dd>
                  </>
                )}
                <dt>{d.free.total}</dt>
                <dd>{money(shownFree!.free, free.currency)}</dd>
                <dt>{d.free.days(free.days)}</dt>
                <dd>{money(shownFree!.perDay, free.currency)}</dd>
              </dl>
              {free.free < 0 && <p>{d.free.shortHint}</p>}
              {rates && free.converted && <p>{d.balance.rate(day(rates.date))}</p>}
              {free.missing.length > 0 && <p>{d.free.missing(free.missing.join(", "))}</p>}
              <p className="finance-hint">{d.free.explain}</p>
              <button
                type="button"
                className="button-link finance-cushion-link"
                onClick={() => {
                  setFreeOpen(false);
                  setSettingsFocus("cushion");
                  setSettingsOpen(true);
                }}
              >
                {d.free.cushionLink}
              </button>
              <button type="button" className="button-quiet" onClick={() => setFreeOpen(false)}>
                {d.free.close}
              </button>
            </div>
          )}
          <section className="finance-card" aria-label={d.categories.title}>
            <h2>{d.categories.title}</h2>
            {summary.expenseCategories.length === 0 ? (
              <p className="finance-hint">{period.kind === "month" ? d.categories.empty : d.categories.emptyPeriod}</p>
            ) : (
              <ul className="finance-categories">
                {summary.expenseCategories.map((c) => (
                  <li key={c.id || "none"}>
                    <button type="button" aria-label={d.categories.filter(categoryName(categoryOf(state, c.id)) ?? d.categories.uncategorized)} onClick={() => setFilters((f) => ({ ...f, categoryId: c.id }))}>
                      <CategoryBadge icon={categoryOf(state, c.id)?.icon} color={categoryOf(state, c.id)?.color} />
                      <span>{categoryName(categoryOf(state, c.id)) ?? d.categories.uncategorized}</span> <span>{money(c.amount, summary.currency)}</span>{" "}
                      <span className="finance-hint">{Math.round(c.share * 100)}%</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
          {due.length > 0 && (
            <section className="finance-card" aria-label={d.due.title}>
              <h2>{d.due.title}</h2>
              <ul>
                {due.map((occ) => (
                  <DueItem key={`${occ.plan.id}-${occ.date}`} occ={occ} state={state} finance={finance} today={today} money={money} run={run} />
                ))}
              </ul>
            </section>
          )}
          <Feed
            state={state}
            ops={feed}
            filters={filters}
            setFilters={setFilters}
            reviewCount={reviewCount}
            fresh={fresh}
            money={money}
            emptyText={filters.query || filters.accountId || filters.categoryId || filters.type !== "all" || filters.review ? d.feed.notFound : period.kind === "month" ? d.feed.empty : d.feed.emptyPeriod}
            today={today}
            onEdit={(op) => setForm({ kind: "edit", op })}
          />
        </div>
      )}
      {settingsOpen && (
        <SettingsPanel
          finance={finance}
          state={state}
          money={money}
          today={today}
          total={totalText}
          focus={settingsFocus}
          onClose={() => {
            setSettingsOpen(false);
            setSettingsFocus(null);
          }}
          onExportAll={() => void exportFile(true)}
        />
      )}
    </SectionFrame>
  );
}

function Feed(props: {
  state: FinanceState;
  ops: Operation[];
  filters: { query: string; accountId: string; categoryId: string; type: string; review: boolean };
  setFilters: (f: (old: FinanceScreenFilters) => FinanceScreenFilters) => void;
  reviewCount: number;
  fresh: (o: Operation) => boolean;
  money: (k: number, c: string, signs?: "auto" | "always" | "never") => string;
  emptyText: string;
  today: string;
  onEdit: (op: Operation) => void;
}) {
  const d = useDictionary().finance.feed;
  const { state, ops, filters, money, today } = props;
  const language = currentLanguage() === "en" ? "en" : "ru";
  const dayHeader = (date: string, net: string) =>
    date === today ? d.today(net) : date === addDays(today, -1) ? d.yesterday(net) : `${weekdayText(date, today, language)} · ${net}`;
  const days = new Map<string, Operation[]>();
  for (const o of ops) days.set(o.date, [...(days.get(o.date) ?? []), o]);
  const label = (o: Operation) => o.counterparty || (o.type === "transfer" ? d.transfer : o.type === "adjust" ? d.adjust : categoryName(categoryOf(state, o.categoryId)) ?? "");
  const signedOf = (o: Operation) => (o.type === "adjust" ? o.delta ?? 0 : o.type === "income" ? o.amount : -o.amount);
  return (
    <section className="finance-card" aria-label={d.title}>
      <h2>{d.title}</h2>
      <div className="finance-filters">
        <input aria-label={d.searchLabel} placeholder={d.search} value={filters.query} onChange={(e) => props.setFilters((f) => ({ ...f, query: e.target.value }))} />
        <select aria-label={d.accountFilter} value={filters.accountId} onChange={(e) => props.setFilters((f) => ({ ...f, accountId: e.target.value }))}>
          <option value="">{d.allAccounts}</option>
          {state.accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
        <select aria-label={d.categoryFilter} value={filters.categoryId} onChange={(e) => props.setFilters((f) => ({ ...f, categoryId: e.target.value }))}>
          <option value="">{d.allCategories}</option>
          {state.categories
            .filter((c) => !c.hidden)
            .map((c) => (
              <option key={c.id} value={c.id}>
                {categoryName(c)}
              </option>
            ))}
        </select>
        <select aria-label={d.typeFilter} value={filters.type} onChange={(e) => props.setFilters((f) => ({ ...f, type: e.target.value }))}>
          <option value="all">{d.allTypes}</option>
          <option value="expense">{d.onlyExpense}</option>
          <option value="income">{d.onlyIncome}</option>
        </select>
      </div>
      {props.reviewCount > 0 && (
        <button type="button" className="finance-review" title={d.reviewHint} onClick={() => props.setFilters((f) => ({ ...f, review: !f.review }))}>
          {filters.review ? d.reviewAll : d.review(props.reviewCount)}
        </button>
      )}
      {ops.length === 0 ? (
        <p className="finance-hint">{props.emptyText}</p>
      ) : (
        [...days.entries()].map(([date, list]) => (
          <div key={date} className="finance-day">
            <h3>{dayHeader(date, money(list.filter((o) => o.currency === list[0].currency).reduce((s, o) => s + (o.type === "transfer" || o.type === "adjust" ? 0 : signedOf(o)), 0), list[0].currency, "always"))}</h3>
            <ul>
              {list.map((o) => (
                <li key={o.id}>
                  <button type="button" className="finance-row" aria-label={d.edit(label(o))} onClick={() => props.onEdit(o)}>
                    <span className="finance-row-name">{label(o)}</span>
                    {props.fresh(o) && <span className="finance-fresh">{d.fresh}</span>}
                    <span className="finance-row-meta">
                      {[
                        o.type === "transfer" ? `${accountOf(state, o.accountId)?.name ?? ""} → ${accountOf(state, o.toAccountId)?.name ?? ""}` : categoryName(categoryOf(state, o.categoryId)),
                        o.type === "transfer" ? null : accountOf(state, o.accountId)?.name,
                        o.note,
                      ]
                        .filter(Boolean)
                        .join(" · ")}
                    </span>
                    <span className="finance-row-amount">{money(signedOf(o), o.currency, o.type === "income" ? "always" : "auto")}</span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ))
      )}
    </section>
  );
}

/** One open plan date: record or skip it; a plan on an archived or missing account asks where to record. */
export function DueItem(props: {
  occ: Occurrence;
  state: FinanceState;
  finance: FinanceVault;
  today: string;
  money: (k: number, c: string) => string;
  run: (fn: () => Promise<unknown>) => Promise<void>;
}) {
  const d = useDictionary().finance.due;
  const { occ, state, finance, today, money, run } = props;
  const plan = occ.plan;
  const acc = accountOf(state, plan.accountId);
  const needsChoice = !acc || acc.archived;
  // Open accounts of the plan's currency, the one used last first.
  const choices = state.accounts.filter((a) => !a.archived && a.currency === plan.currency);
  const lastUsed = state.operations.find((o) => choices.some((a) => a.id === o.accountId))?.accountId;
  choices.sort((a, b) => (a.id === lastUsed ? -1 : b.id === lastUsed ? 1 : 0));
  const [asking, setAsking] = useState(false);
  const [target, setTarget] = useState(choices[0]?.id ?? "");
  const [move, setMove] = useState(true);
  const record = (accountId: string, restore: boolean, movePlan: boolean) =>
    run(async () => {
      if (restore && acc) {
        const data = { ...((finance.sync.records.get(acc.id)?.data as Record<string, unknown>) ?? { name: acc.name, type: acc.type, currency: acc.currency, openingBalance: acc.openingBalance, source: acc.source }), archived: false };
        await finance.put({ id: acc.id, kind: "account", data });
      }
      const { id, ...data } = payOccurrence({ ...plan, accountId }, occ.date, { newId: randomUuid(), now: Date.now(), today });
      await finance.put({ id, kind: "operation", data });
      if (movePlan && accountId !== plan.accountId) await finance.put({ id: plan.id, kind: "plan", data: planData({ ...plan, accountId }) });
    }).then(() => setAsking(false));
  return (
    <li>
      <span>{plan.counterparty ?? categoryName(categoryOf(state, plan.categoryId)) ?? ""}</span> <span>{money(plan.type === "income" ? plan.amount : -plan.amount, plan.currency)}</span>{" "}
      <span>{occ.date === today ? d.today : d.onDate(dayText(occ.date, today, currentLanguage() === "en" ? "en" : "ru"))}</span>
      <button type="button" className="button-quiet" onClick={() => (needsChoice ? setAsking(true) : void record(plan.accountId, false, false))}>
        {d.record}
      </button>
      <button type="button" className="button-quiet" onClick={() => void run(() => finance.put({ id: plan.id, kind: "plan", data: planData(skipOccurrence(plan, occ.date)) }))}>
        {d.skip}
      </button>
      {asking && (
        <div role="group" aria-label={d.whereTitle} className="finance-confirm">
          <p>{acc ? d.archivedAsk(acc.name) : d.missingAsk}</p>
          {choices.length ? (
            <>
              <label>
                {d.account}
                <select aria-label={d.account} value={target} onChange={(e) => setTarget(e.target.value)}>
                  {choices.map((a) => (
                    <option key={a.id} value={a.id}>
                      {a.name}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <input type="checkbox" checked={move} onChange={(e) => setMove(e.target.checked)} />
                {d.movePlan}
              </label>
              <button type="button" className="button-primary" onClick={() => void record(target, false, move)}>
                {d.record}
              </button>
            </>
          ) : (
            <p>{d.noAccounts(plan.currency)}</p>
          )}
          {acc && (
            <button type="button" className="button-quiet" onClick={() => void record(acc.id, true, false)}>
              {d.restore(acc.name)}
            </button>
          )}
          <button type="button" className="button-quiet" onClick={() => setAsking(false)}>
            {d.cancel}
          </button>
        </div>
      )}
    </li>
  );
}

/** A month still to come: expected income and expense, the balance at its end and its planned payments. */
function FutureMonth(props: {
  state: FinanceState;
  month: string;
  label: string;
  today: string;
  convert: Converter;
  money: (k: number, c: string) => string;
  onEditPlan: (plan: Plan) => void;
}) {
  const d = useDictionary().finance.plan;
  const { state, month, today, money, convert } = props;
  const language = currentLanguage() === "en" ? "en" : "ru";
  const currency = mainCurrency(state);
  const [row] = monthOutlook(state, { today, currency, convert, months: [month] });
  const end = monthEnd(`${month}-01`);
  const occ = planOccurrences(state, { from: `${month}-01`, to: end, today });
  const f = forecast(state, { today, currency, until: end, convert });
  return (
    <section className="finance-card" aria-label={d.futureTitle(props.label)}>
      <h2>{d.futureTitle(props.label)}</h2>
      <p className="finance-hint">{d.futureHint}</p>
      <div>{`${d.expectedIncome}: ${money(row.income.expected, currency)}`}</div>
      <div>{`${d.expectedExpense}: ${money(row.expense.expected, currency)}`}</div>
      <div>{`${dayText(end, today, language)}: ${money(f.end, currency)}`}</div>
      <ul className="finance-plan-lines">
        {occ.map((o) => (
          <li key={`${o.plan.id}-${o.date}`}>
            <button type="button" className="finance-row" onClick={() => props.onEditPlan(o.plan)}>
              <span className="finance-row-date">{dayText(o.date, today, language)}</span>
              <span className="finance-row-name">{o.plan.counterparty ?? categoryName(categoryOf(state, o.plan.categoryId)) ?? ""}</span>
              <span className="finance-row-amount">{money(o.plan.type === "income" ? o.plan.amount : -o.plan.amount, o.plan.currency)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

type FinanceScreenFilters = { query: string; accountId: string; categoryId: string; type: string; review: boolean };

export { monthDays };
