// The plan view: the balance from the period's start to today and its
// forecast to the period's end in one chart of our own (readable under the
// pointer and with the arrow keys), income and expense per month, the plan
// dates ahead, regular payments worth planning, and how the forecast counts.

import { useMemo, useState } from "react";
import { numberFormat } from "../../i18n/intl";
import { currentLanguage } from "../../i18n/language";
import { useDictionary } from "../../i18n/useDictionary";
import { randomUuid } from "../../platform/uuid";
import { addDays, monthDays, monthEnd, nextMonth, prevMonth } from "../../records/dates";
import { accountOf, categoryOf, defaultAccount, mainCurrency, type Converter, type FinanceState, type FinanceVault, type Plan } from "../../records/finance/model";
import { balanceHistory, converterFor, forecast, monthOutlook, planOccurrences, recurringCandidates, type Occurrence } from "../../records/finance/plans";
import { dayInMonthText, dayText, monthShortText, monthText } from "./dates";
import { categoryName } from "./names";

export type PlanPeriod = "month" | "quarter" | "year";

/** A grid step of 1, 2 or 5 times a power of ten giving about three lines over the range. */
export function gridStep(range: number): number {
  if (!(range > 0)) return 1;
  const raw = range / 3;
  const p = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

export function PlanView(props: {
  finance: FinanceVault;
  state: FinanceState;
  today: string;
  convert?: Converter;
  money: (k: number, c: string) => string;
  /** Opens the plan form: a new plan, or the given one to edit or delete. */
  onPlan: (plan?: Plan) => void;
  onError: () => void;
}) {
  const dict = useDictionary();
  const d = dict.finance.plan;
  // "73 дня": the dictionary's one count of days.
  const dayCount = dict.calendar.minutes.day;
  const { state, today, money, finance } = props;
  const language = currentLanguage() === "en" ? "en" : "ru";
  const day = (date: string) => dayText(date, today, language);
  const [period, setPeriod] = useState<PlanPeriod>("quarter");
  const currency = mainCurrency(state);
  const convert = useMemo(() => props.convert ?? converterFor(null, currency), [props.convert, currency]);
  const first = `${today.slice(0, 7)}-01`;
  const months = period === "month" ? 1 : period === "quarter" ? 3 : 12;
  let lastMonth = today.slice(0, 7);
  for (let i = 1; i < months; i++) lastMonth = nextMonth(lastMonth);
  const end = monthEnd(`${lastMonth}-01`);
  const f = useMemo(() => forecast(state, { today, currency, until: end, convert }), [state, today, currency, end, convert]);
  const past = useMemo(() => balanceHistory(state, { from: first, today, currency, convert }), [state, first, today, currency, convert]);
  const points = useMemo(() => [...past.slice(0, -1).map((p) => ({ ...p, events: [] as typeof f.points[number]["events"], past: true })), ...f.points.map((p) => ({ ...p, past: false }))], [past, f]);
  const [cursor, setCursor] = useState(past.length - 1);
  const monthEnds: { month: string; balance: number }[] = [];
  let m = today.slice(0, 7);
  for (let i = 0; i < Math.min(3, months); i++) {
    const last = monthEnd(`${m}-01`);
    const p = f.points.find((x) => x.date === last) ?? f.points[f.points.length - 1];
    monthEnds.push({ month: m, balance: p.balance });
    m = nextMonth(m);
  }
  const negative = f.points.find((p) => p.balance < 0);
  // A forecast that took other currencies in is shown as the month view shows its total: "≈" and whole units.
  const whole = (k: number) => (f.converted ? Math.round(k / 100) * 100 : k);
  const total = (k: number) => (f.converted ? `≈ ${money(whole(k), currency)}` : money(k, currency));
  let barMonths: string[] = [];
  let bm = today.slice(0, 7);
  if (period !== "year") bm = prevMonth(prevMonth(bm));
  for (let i = 0; i < months + (period === "year" ? 0 : 2); i++) {
    barMonths.push(bm);
    bm = nextMonth(bm);
  }
  const outlook = monthOutlook(state, { today, currency, convert, months: barMonths });
  const ahead = planOccurrences(state, { from: addDays(today, -30), to: end, today });
  const suggestions = recurringCandidates(state, { today }).slice(0, 2);

  // The chart.
  const W = 640;
  const H = 180;
  const values = points.map((p) => p.balance);
  const lo = Math.min(0, ...values);
  const hi = Math.max(1, ...values);
  const step = gridStep(hi - lo);
  const x = (i: number) => (points.length > 1 ? (i / (points.length - 1)) * W : W / 2);
  const y = (v: number) => H - ((v - lo) / (hi - lo || 1)) * H;
  const line = (pred: (p: (typeof points)[number]) => boolean) =>
    points
      .map((p, i) => [p, i] as const)
      .filter(([p]) => pred(p))
      .map(([p, i]) => `${x(i).toFixed(1)},${y(p.balance).toFixed(1)}`)
      .join(" ");
  const todayIndex = past.length - 1;
  const minIndex = points.findIndex((p) => !p.past && p.date === f.min.date);
  const grid: number[] = [];
  for (let g = Math.ceil(lo / step) * step; g <= hi; g += step) grid.push(g);
  const at = points[Math.max(0, Math.min(points.length - 1, cursor))];
  const compact = numberFormat(language, COMPACT);
  const aheadByMonth = new Map<string, Occurrence[]>();
  for (const o of ahead) aheadByMonth.set(o.date.slice(0, 7), [...(aheadByMonth.get(o.date.slice(0, 7)) ?? []), o]);

  return (
    <div className="finance-plan">
      <div role="radiogroup" aria-label={d.period} className="finance-chips">
        {(["month", "quarter", "year"] as const).map((p) => (
          <button key={p} type="button" role="radio" aria-checked={period === p} onClick={() => setPeriod(p)}>
            {d.periods[p]}
          </button>
        ))}
      </div>
      <section className="finance-card" aria-label={d.balanceTitle}>
        <h2>{d.balanceTitle}</h2>
        <div className="finance-plan-ends">
          <div>
            <span className="finance-hint">{d.now}</span> {total(f.start)}
          </div>
          {monthEnds.map((e) => (
            <div key={e.month}>
              <span className="finance-hint">{day(monthEnd(`${e.month}-01`))}</span> {total(e.balance)}
            </div>
          ))}
        </div>
        {f.min.balance < f.end && <div className="finance-hint">{`${d.lowest(day(f.min.date))}: ${total(f.min.balance)}`}</div>}
        {negative && <div className="frame-error">{d.short(day(negative.date), money(whole(-negative.balance), currency))}</div>}
        <svg
          className="finance-chart"
          viewBox={`-4 -4 ${W + 8} ${H + 8}`}
          role="img"
          tabIndex={0}
          aria-label={d.chartLabel(day(points[0]?.date ?? today), day(end), total(f.min.balance))}
          onKeyDown={(e) => {
            if (e.key === "ArrowLeft") setCursor((c) => Math.max(0, c - 1));
            if (e.key === "ArrowRight") setCursor((c) => Math.min(points.length - 1, c + 1));
          }}
          onPointerMove={(e) => {
            const box = (e.currentTarget as SVGSVGElement).getBoundingClientRect();
            if (box.width > 0) setCursor(Math.round(((e.clientX - box.left) / box.width) * (points.length - 1)));
          }}
        >
          {grid.map((g) => (
            <g key={g}>
              <line x1={0} x2={W} y1={y(g)} y2={y(g)} className="finance-grid" />
              <text x={2} y={y(g) - 2} className="finance-grid-label">
                {compact.format(g / 100)}
              </text>
            </g>
          ))}
          <polyline points={line((p) => p.past)} className="finance-line-past" fill="none" />
          <polyline points={line((p) => !p.past)} className="finance-line-forecast" fill="none" />
          {points.map((p, i) =>
            p.events.length ? <circle key={p.date} cx={x(i)} cy={y(p.balance)} r={3} className={p.events.some((e) => e.amount < 0) ? "finance-mark-expense" : "finance-mark-income"} /> : null,
          )}
          <line x1={x(todayIndex)} x2={x(todayIndex)} y1={0} y2={H} className="finance-today" />
          {minIndex >= 0 && <circle cx={x(minIndex)} cy={y(f.min.balance)} r={4} className="finance-mark-min" />}
          <line x1={x(cursor)} x2={x(cursor)} y1={0} y2={H} className="finance-cursor" />
        </svg>
        {at && (
          <div className="finance-readout" aria-live="polite">
            {`${at.date === today ? d.todayOn(day(at.date)) : day(at.date)} · ${total(at.balance)}`}
            {at.events.length > 0 && ` · ${planLabel(state, at.events[0].planId)} ${money(at.events[0].amount, currency)}${at.events.length > 1 ? ` ${d.moreEvents(at.events.length - 1)}` : ""}`}
          </div>
        )}
        <p className="finance-hint">{f.typicalDaily > 0 ? d.caption(money(f.typicalDaily, currency), f.typicalDays >= 90 ? d.periods.quarter : dayCount(f.typicalDays)) : d.caption("", "")}</p>
      </section>
      <section className="finance-card" aria-label={d.barsLabel}>
        <h2>{d.barsTitle}</h2>
        <MonthBars rows={outlook} today={today} currency={currency} money={money} />
      </section>
      <section className="finance-card" aria-label={d.upcoming}>
        <div className="finance-card-head">
          <h2>{d.upcoming}</h2>
          <button type="button" className="button-quiet" onClick={() => props.onPlan()}>
            {d.add}
          </button>
        </div>
        {ahead.length === 0 ? (
          <p className="finance-hint">{d.empty}</p>
        ) : (
          [...aheadByMonth.entries()].map(([month, list]) => (
            <div key={month} className="finance-day">
              <h3>{monthText(month, today, language)}</h3>
              <ul className="finance-plan-lines">
                {list.map((o) => (
                  <li key={`${o.plan.id}-${o.date}`}>
                    <button type="button" className="finance-row" onClick={() => props.onPlan(o.plan)}>
                      <span className="finance-row-date">{dayInMonthText(o.date, language)}</span>
                      <span className="finance-row-name">{planLabel(state, o.plan.id)}</span>
                      <span className="finance-row-meta">
                        {[o.overdue ? d.notRecorded : "", accountOf(state, o.plan.accountId)?.archived ? d.archived : ""].filter(Boolean).join(" · ")}
                      </span>
                      <span className="finance-row-amount">{money(o.plan.type === "income" ? o.plan.amount : -o.plan.amount, o.plan.currency)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))
        )}
      </section>
      {suggestions.map((s) => (
        <section key={`${s.categoryId}-${s.counterparty}`} className="finance-card">
          <strong>{d.regularTitle(s.counterparty || categoryName(categoryOf(state, s.categoryId)) || "", money(s.amount, s.currency))}</strong>
          <p className="finance-hint">{d.regular(s.day)}</p>
          <button
            type="button"
            className="button-quiet"
            onClick={() => {
              const latest = state.operations.find((o) => o.type === "expense" && (o.categoryId ?? "") === s.categoryId && (o.counterparty ?? "") === s.counterparty && o.currency === s.currency);
              const accountId = latest?.accountId ?? defaultAccount(state)?.id;
              if (!accountId) return;
              let month = today.slice(0, 7);
              let date = `${month}-${String(Math.min(s.day, monthDays(month))).padStart(2, "0")}`;
              if (date <= today) {
                month = nextMonth(month);
                date = `${month}-${String(Math.min(s.day, monthDays(month))).padStart(2, "0")}`;
              }
              const data: Record<string, unknown> = { type: "expense", accountId, amount: s.amount, currency: s.currency, date, repeat: "month", source: "form", createdAt: Date.now() };
              if (s.categoryId) data.categoryId = s.categoryId;
              if (s.counterparty) data.counterparty = s.counterparty;
              finance.put({ id: randomUuid(), kind: "plan", data }).then(() => finance.sync.sync().catch(() => undefined), props.onError);
            }}
          >
            {d.toPlan}
          </button>
        </section>
      ))}
    </div>
  );
}

const COMPACT: Intl.NumberFormatOptions = { notation: "compact" };

type OutlookRow = ReturnType<typeof monthOutlook>[number];

/**
 * Income and expense per month as pairs of bars: what happened drawn solid,
 * what is still expected drawn light on top of it, the month's result under
 * the pair; every bar on one scale.
 */
export function MonthBars(props: { rows: OutlookRow[]; today: string; currency: string; money: (k: number, c: string) => string }) {
  const d = useDictionary().finance.plan;
  const { rows, today, currency, money } = props;
  const language = currentLanguage() === "en" ? "en" : "ru";
  const top = Math.max(1, ...rows.flatMap((r) => [r.income.fact + r.income.expected, r.expense.fact + r.expense.expected]));
  const pct = (k: number) => `${((Math.max(0, k) / top) * 100).toFixed(1)}%`;
  const part = (name: string, v: { fact: number; expected: number }) => `${name} ${money(v.fact, currency)}${v.expected ? ` (${d.legendExpected}: ${money(v.expected, currency)})` : ""}`;
  const bar = (kind: "income" | "expense", v: { fact: number; expected: number }) => (
    <div className={`finance-bar finance-bar-${kind}`}>
      <span className="finance-bar-expected" data-part="expected" style={{ height: pct(v.expected) }} />
      <span className="finance-bar-fact" data-part="fact" style={{ height: pct(v.fact) }} />
    </div>
  );
  return (
    <>
      <div className="finance-bars">
        {rows.map((r) => {
          const label = monthShortText(r.month, today, language);
          return (
            <div
              key={r.month}
              className="finance-bars-month"
              role="img"
              aria-label={`${monthText(r.month, today, language)}: ${part(d.legendIncomeBar, r.income)}; ${part(d.legendExpenseBar, r.expense)}; ${money(r.result, currency)}`}
            >
              <div className="finance-bars-pair">
                {bar("income", r.income)}
                {bar("expense", r.expense)}
              </div>
              <div className="finance-bars-label">{label}</div>
              <div className={`finance-bars-result${r.result < 0 ? " finance-negative" : ""}`}>{money(r.result, currency)}</div>
            </div>
          );
        })}
      </div>
      <div className="finance-legend">
        <span><i className="finance-swatch finance-bar-income" />{d.legendIncomeBar}</span>
        <span><i className="finance-swatch finance-bar-expense" />{d.legendExpenseBar}</span>
        <span className="finance-hint">{d.barsHint}</span>
      </div>
    </>
  );
}

function planLabel(state: FinanceState, planId: string): string {
  const p = state.plans.find((x) => x.id === planId);
  return p ? p.counterparty ?? categoryName(categoryOf(state, p.categoryId)) ?? "" : "";
}
