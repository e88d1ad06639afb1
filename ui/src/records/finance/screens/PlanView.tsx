// The plan view: the balance from the period's start to today and its
// forecast to the period's end in one chart of our own (readable under the
// pointer and with the arrow keys), income and expense per month, the plan
// dates ahead, regular payments worth planning, and how the forecast counts.

import { useMemo, useState } from "react";
import { useDictionary } from "../../../i18n/useDictionary";
import { randomUuid } from "../../../platform/uuid";
import { addDays, monthDays, monthEnd, nextMonth, prevMonth } from "../../dates";
import { accountOf, categoryOf, defaultAccount, mainCurrency, type FinanceState, type FinanceVault } from "../model";
import { balanceHistory, forecast, monthOutlook, planOccurrences, recurringCandidates } from "../plans";

export type PlanPeriod = "month" | "quarter" | "year";

/** A grid step of 1, 2 or 5 times a power of ten giving about three lines over the range. */
export function gridStep(range: number): number {
  if (!(range > 0)) return 1;
  const raw = range / 3;
  const p = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

export function PlanView(props: { finance: FinanceVault; state: FinanceState; today: string; money: (k: number, c: string) => string; onPlan: () => void; onError: () => void }) {
  const d = useDictionary().finance.plan;
  const { state, today, money, finance } = props;
  const [period, setPeriod] = useState<PlanPeriod>("quarter");
  const currency = mainCurrency(state);
  const first = `${today.slice(0, 7)}-01`;
  const months = period === "month" ? 1 : period === "quarter" ? 3 : 12;
  let lastMonth = today.slice(0, 7);
  for (let i = 1; i < months; i++) lastMonth = nextMonth(lastMonth);
  const end = monthEnd(`${lastMonth}-01`);
  const f = useMemo(() => forecast(state, { today, currency, until: end }), [state, today, currency, end]);
  const past = useMemo(() => balanceHistory(state, { from: first, today, currency }), [state, first, today, currency]);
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
  let barMonths: string[] = [];
  let bm = today.slice(0, 7);
  if (period !== "year") bm = prevMonth(prevMonth(bm));
  for (let i = 0; i < months + (period === "year" ? 0 : 2); i++) {
    barMonths.push(bm);
    bm = nextMonth(bm);
  }
  const outlook = monthOutlook(state, { today, currency, months: barMonths });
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
  const compact = new Intl.NumberFormat(undefined, { notation: "compact" });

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
            <span className="finance-hint">{d.now}</span> {money(f.start, currency)}
          </div>
          {monthEnds.map((e) => (
            <div key={e.month}>
              <span className="finance-hint">{monthEnd(`${e.month}-01`)}</span> {money(e.balance, currency)}
            </div>
          ))}
        </div>
        {f.min.balance < f.end && <div className="finance-hint">{`${d.lowest(f.min.date)}: ${money(f.min.balance, currency)}`}</div>}
        {negative && <div className="frame-error">{d.short(negative.date, money(-negative.balance, currency))}</div>}
        <svg
          className="finance-chart"
          viewBox={`-4 -4 ${W + 8} ${H + 8}`}
          role="img"
          tabIndex={0}
          aria-label={d.chartLabel(points[0]?.date ?? today, end, money(f.min.balance, currency))}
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
            {`${at.date === today ? d.todayOn(at.date) : at.date} · ${money(at.balance, currency)}`}
            {at.events.length > 0 && ` · ${planLabel(state, at.events[0].planId)} ${money(at.events[0].amount, currency)}${at.events.length > 1 ? ` ${d.moreEvents(at.events.length - 1)}` : ""}`}
          </div>
        )}
        <p className="finance-hint">{f.typicalDaily > 0 ? d.caption(money(f.typicalDaily, currency), f.typicalDays >= 90 ? d.periods.quarter : `${f.typicalDays}`) : d.caption("", "")}</p>
      </section>
      <section className="finance-card" aria-label={d.barsLabel}>
        <h2>{d.barsTitle}</h2>
        <p className="finance-hint">{d.barsHint}</p>
        <ul className="finance-bars">
          {outlook.map((row) => (
            <li key={row.month}>
              <span>{row.month}</span> <span>{`${d.legendIncomeBar}: ${money(row.income.fact + row.income.expected, currency)}`}</span>{" "}
              <span>{`${d.legendExpenseBar}: ${money(row.expense.fact + row.expense.expected, currency)}`}</span> <strong>{money(row.result, currency)}</strong>
            </li>
          ))}
        </ul>
      </section>
      <section className="finance-card" aria-label={d.upcoming}>
        <div className="finance-card-head">
          <h2>{d.upcoming}</h2>
          <button type="button" className="button-quiet" onClick={props.onPlan}>
            {d.add}
          </button>
        </div>
        {ahead.length === 0 ? (
          <p className="finance-hint">{d.empty}</p>
        ) : (
          <ul>
            {ahead.map((o) => (
              <li key={`${o.plan.id}-${o.date}`}>
                {o.date} · {planLabel(state, o.plan.id)} · {money(o.plan.type === "income" ? o.plan.amount : -o.plan.amount, o.plan.currency)}
                {o.overdue && <span className="finance-hint"> · {d.notRecorded}</span>}
                {accountOf(state, o.plan.accountId)?.archived && <span className="finance-hint"> · {d.archived}</span>}
              </li>
            ))}
          </ul>
        )}
      </section>
      {suggestions.map((s) => (
        <section key={`${s.categoryId}-${s.counterparty}`} className="finance-card">
          <strong>{d.regularTitle(s.counterparty || categoryOf(state, s.categoryId)?.name || "", money(s.amount, s.currency))}</strong>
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

function planLabel(state: FinanceState, planId: string): string {
  const p = state.plans.find((x) => x.id === planId);
  return p ? p.counterparty ?? categoryOf(state, p.categoryId)?.name ?? "" : "";
}
