// Recording by hand, free of charge and without the agent: a new or edited
// operation, or a plan when the date lies beyond tomorrow or it repeats, with
// the "always so for this shop" rule offer and a question before a sum above
// a million.

import { useMemo, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { currentLanguage } from "../../i18n/language";
import { randomUuid } from "../../platform/uuid";
import { trackEvent } from "../../errors/telemetry";
import { addDays, isDateText } from "../../records/dates";
import {
  currencySign,
  accountOf,
  CURRENCIES,
  defaultAccount,
  FALLBACK,
  FinanceVault,
  normalise,
  ruleCategory,
  type Direction,
  type FinanceState,
  type Operation,
  type Plan,
} from "../../records/finance/model";
import { categoryName } from "./names";

export type FormTarget = { kind: "new" } | { kind: "edit"; op: Operation } | { kind: "plan"; plan?: Plan };

const BIG = 100_000_000;

/** A form amount: whole units with up to two decimals; a leading minus only where allowed. */
export function parseFormAmount(value: string, allowMinus = false): number | null {
  let t = value.replace(/[\s\u00a0\u202f₽]/g, "").replace(",", ".");
  let sign = 1;
  if (allowMinus && /^[-−–]/.test(t)) {
    sign = -1;
    t = t.slice(1);
  }
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  const [whole, frac = ""] = t.split(".");
  const k = Number(whole) * 100 + Number(frac.padEnd(2, "0"));
  return Number.isSafeInteger(k) ? sign * k : null;
}

const units = (k: number) => {
  const abs = Math.abs(k);
  return `${k < 0 ? "-" : ""}${Math.trunc(abs / 100)}${abs % 100 ? `,${String(abs % 100).padStart(2, "0")}` : ""}`;
};

export function OperationForm(props: {
  vault: FinanceVault;
  state: FinanceState;
  target: FormTarget;
  today: string;
  money: (k: number, currency: string) => string;
  onClose: () => void;
  onCreateAccount: () => void;
}) {
  const dict = useDictionary().finance;
  const d = dict.form;
  const { state, target, today, vault } = props;
  const editing = target.kind === "edit" ? target.op : null;
  const editingPlan = target.kind === "plan" ? target.plan ?? null : null;
  const isAdjust = editing?.type === "adjust";
  const live = state.accounts.filter((a) => !a.archived);
  const [type, setType] = useState<"expense" | "income" | "transfer">(
    editing && editing.type !== "adjust" ? editing.type : editingPlan ? editingPlan.type : "expense",
  );
  const [amount, setAmount] = useState(editing ? units(editing.type === "adjust" ? editing.delta ?? 0 : editing.amount) : editingPlan ? units(editingPlan.amount) : "");
  const [categoryId, setCategoryId] = useState<string | null>(editing?.categoryId ?? editingPlan?.categoryId ?? null);
  const [categoryPicked, setCategoryPicked] = useState(!!(editing?.categoryId || editingPlan?.categoryId));
  const [date, setDate] = useState(editing?.date ?? editingPlan?.date ?? today);
  const [repeat, setRepeat] = useState<Plan["repeat"]>(editingPlan?.repeat ?? "none");
  const [accountId, setAccountId] = useState(editing?.accountId ?? editingPlan?.accountId ?? defaultAccount(state)?.id ?? "");
  const [toAccountId, setToAccountId] = useState(editing?.toAccountId ?? "");
  const [toAmount, setToAmount] = useState(editing?.toAmount ? units(editing.toAmount) : "");
  const [counterparty, setCounterparty] = useState(editing?.counterparty ?? editingPlan?.counterparty ?? "");
  const [note, setNote] = useState(editing?.note ?? editingPlan?.note ?? "");
  const [rule, setRule] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [askBig, setAskBig] = useState(false);
  const [busy, setBusy] = useState(false);
  const [askDelete, setAskDelete] = useState(false);

  const planning = target.kind === "plan" || (!editing && (date > addDays(today, 1) || repeat !== "none"));
  const kindOptions: ("expense" | "income" | "transfer")[] = planning ? ["expense", "income"] : ["expense", "income", "transfer"];
  const effectiveType = planning && type === "transfer" ? "expense" : type;
  const dir: Direction | null = effectiveType === "transfer" ? null : effectiveType;
  const account = accountOf(state, accountId);
  const toAccount = accountOf(state, toAccountId);
  const crossCurrency = effectiveType === "transfer" && account && toAccount && account.currency !== toAccount.currency;
  const categories = useMemo(() => (dir ? state.categories.filter((c) => c.direction === dir && (!c.hidden || c.id === categoryId)) : []), [state, dir, categoryId]);
  const [allCategories, setAllCategories] = useState(false);
  const shownCategories = allCategories ? categories : categories.slice(0, 7);
  const counterpartyChanged = normalise(counterparty) !== normalise(editing?.counterparty ?? "") || categoryId !== (editing?.categoryId ?? null);
  const offerRule = !!dir && !!counterparty.trim() && !!categoryId && (!editing || counterpartyChanged);

  if (!live.length)
    return (
      <div className="finance-form" role="dialog" aria-label={planning ? d.planTitle : d.newTitle}>
        <p>{planning ? d.noAccountPlan : d.noAccount}</p>
        <button type="button" className="button-primary" onClick={props.onCreateAccount}>
          {d.createAccount}
        </button>
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {d.cancel}
        </button>
      </div>
    );

  const check = (): { kopecks: number; received: number | null } | null => {
    const k = parseFormAmount(amount, isAdjust);
    if (k === null || (!isAdjust && k <= 0)) return setError(d.errors.amount), null;
    if (!account) return setError(d.errors.account), null;
    if (effectiveType === "transfer" && (!toAccount || toAccount.id === account.id)) return setError(d.errors.sameAccount), null;
    let received: number | null = null;
    if (crossCurrency) {
      received = parseFormAmount(toAmount);
      if (received === null || received <= 0) return setError(d.errors.toAmount), null;
    }
    if (!isDateText(date)) return setError(d.errors.date), null;
    return { kopecks: k, received };
  };

  const save = async (confirmedBig: boolean) => {
    setError(null);
    const checked = check();
    if (!checked) return;
    const oldAmount = editing?.amount ?? editingPlan?.amount ?? null;
    if (!confirmedBig && Math.abs(checked.kopecks) > BIG && Math.abs(checked.kopecks) !== oldAmount) {
      setAskBig(true);
      return;
    }
    setAskBig(false);
    setBusy(true);
    const now = Date.now();
    const cp = counterparty.trim().slice(0, 200);
    const nt = note.trim().slice(0, 1000);
    try {
      if (planning) {
        const data: Record<string, unknown> = {
          type: dir ?? "expense",
          accountId: account!.id,
          amount: checked.kopecks,
          currency: account!.currency,
          categoryId: categoryId ?? FALLBACK[dir ?? "expense"],
          date,
          repeat,
          source: editingPlan?.source ?? "form",
          createdAt: editingPlan?.createdAt ?? now,
        };
        if (cp) data.counterparty = cp;
        if (nt) data.note = nt;
        if (editingPlan?.until && repeat !== "none") data.until = editingPlan.until;
        await vault.put({ id: editingPlan?.id ?? randomUuid(), kind: "plan", data });
      } else if (isAdjust && editing) {
        const stored = { ...((vault.sync.records.get(editing.id)?.data as Record<string, unknown>) ?? {}) };
        const sign = (editing.delta ?? 0) < 0 ? -1 : 1;
        const abs = Math.abs(checked.kopecks);
        Object.assign(stored, { amount: abs, delta: sign * abs, date });
        if (nt) stored.note = nt;
        else delete stored.note;
        await vault.put({ id: editing.id, kind: "operation", data: stored });
      } else {
        const data: Record<string, unknown> = {
          ...(editing ? ((vault.sync.records.get(editing.id)?.data as Record<string, unknown>) ?? {}) : {}),
          type: effectiveType,
          accountId: account!.id,
          amount: checked.kopecks,
          currency: account!.currency,
          date,
          source: editing?.source ?? "form",
          createdAt: editing?.createdAt ?? now,
        };
        for (const k of ["categoryId", "toAccountId", "toAmount", "counterparty", "note", "review", "time"]) delete data[k];
        if (editing?.time && editing.date === date) data.time = editing.time;
        if (dir) data.categoryId = categoryId ?? FALLBACK[dir];
        if (effectiveType === "transfer") {
          data.toAccountId = toAccount!.id;
          if (checked.received !== null) data.toAmount = checked.received;
        }
        if (cp) data.counterparty = cp;
        if (nt) data.note = nt;
        await vault.put({ id: editing?.id ?? randomUuid(), kind: "operation", data });
        if (!editing) trackEvent("finance_entry", { source: "form" });
      }
      if (offerRule && rule && categoryId) {
        const key = normalise(cp);
        const existing = state.rules.find((r) => r.counterpartyContains === key);
        await vault.put({ id: existing?.id ?? randomUuid(), kind: "rule", data: { counterpartyContains: key, categoryId, origin: "edit" } });
      }
      void vault.sync.sync().catch(() => undefined);
      props.onClose();
    } catch {
      setError(d.errors.save);
    } finally {
      setBusy(false);
    }
  };

  // Deleting by hand: the operation leaves every total, the plan its future dates; operations already paid by the plan stay.
  const remove = async () => {
    setError(null);
    setBusy(true);
    try {
      if (editing) await vault.remove(editing.id, "operation");
      else if (editingPlan) await vault.remove(editingPlan.id, "plan");
      void vault.sync.sync().catch(() => undefined);
      props.onClose();
    } catch {
      setAskDelete(false);
      setError(d.errors.save);
    } finally {
      setBusy(false);
    }
  };
  const recordName = editing
    ? editing.counterparty || (editing.type === "transfer" ? dict.feed.transfer : editing.type === "adjust" ? dict.feed.adjust : categoryName(state.categories.find((c) => c.id === editing.categoryId)) ?? "")
    : "";

  const title = planning ? d.planTitle : isAdjust ? d.adjust : editing ? d.editTitle : d.newTitle;
  const chosenCategory = categoryName(state.categories.find((c) => c.id === categoryId)) ?? "";
  return (
    <div className="finance-form" role="dialog" aria-label={title}>
      <h2>{title}</h2>
      {!isAdjust && (
        <div role="radiogroup" aria-label={d.kind} className="finance-chips">
          {kindOptions.map((k) => (
            <button key={k} type="button" role="radio" aria-checked={effectiveType === k} onClick={() => setType(k)}>
              {d.kinds[k]}
            </button>
          ))}
        </div>
      )}
      <label>
        {d.amount}
        <input aria-label={d.amount} inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} />
        <span className="finance-currency" title={account?.currency}>
          {account ? currencySign(account.currency, currentLanguage() === "en" ? "en" : "ru") : ""}
        </span>
      </label>
      {dir && !isAdjust && (
        <div role="radiogroup" aria-label={d.category} className="finance-chips">
          {shownCategories.map((c) => (
            <button
              key={c.id}
              type="button"
              role="radio"
              aria-checked={categoryId === c.id}
              onClick={() => {
                setCategoryId(c.id);
                setCategoryPicked(true);
              }}
            >
              {categoryName(c)}
            </button>
          ))}
          {categories.length > 7 && (
            <button type="button" className="button-link" onClick={() => setAllCategories((a) => !a)}>
              {allCategories ? d.fewerCategories : d.allCategories}
            </button>
          )}
        </div>
      )}
      <label>
        {d.date}
        <input type="date" aria-label={d.date} value={date} max={editing ? addDays(today, 1) : addDays(today, 366)} onChange={(e) => setDate(e.target.value)} />
      </label>
      {planning && (
        <label>
          {d.repeat}
          <select aria-label={d.repeat} value={repeat} onChange={(e) => setRepeat(e.target.value as Plan["repeat"])}>
            {(["none", "week", "month", "year"] as const).map((r) => (
              <option key={r} value={r}>
                {d.repeats[r]}
              </option>
            ))}
          </select>
        </label>
      )}
      {!isAdjust && (
        <label>
          {effectiveType === "transfer" ? d.fromAccount : d.account}
          <select aria-label={effectiveType === "transfer" ? d.fromAccount : d.account} value={accountId} onChange={(e) => setAccountId(e.target.value)}>
            {live.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {effectiveType === "transfer" && (
        <label>
          {d.toAccount}
          <select aria-label={d.toAccount} value={toAccountId} onChange={(e) => setToAccountId(e.target.value)}>
            <option value="" />
            {live.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {crossCurrency && (
        <label>
          {d.received(toAccount!.currency)}
          <input aria-label={d.received(toAccount!.currency)} value={toAmount} onChange={(e) => setToAmount(e.target.value)} />
        </label>
      )}
      {!isAdjust && effectiveType !== "transfer" && (
        <label>
          {d.where}
          <input
            aria-label={d.where}
            placeholder={d.wherePlaceholder}
            value={counterparty}
            onChange={(e) => {
              setCounterparty(e.target.value);
              if (!categoryPicked && dir) {
                const byRule = ruleCategory(state, e.target.value, dir);
                if (byRule) setCategoryId(byRule.id);
              }
            }}
          />
        </label>
      )}
      <label>
        {d.note}
        <input aria-label={d.note} placeholder={d.optional} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      {offerRule && (
        <label className="finance-rule">
          <input type="checkbox" checked={rule} onChange={(e) => setRule(e.target.checked)} />
          {d.rule(counterparty.trim())}
          <span className="finance-hint">{d.ruleHint(counterparty.trim(), chosenCategory)}</span>
        </label>
      )}
      {isAdjust && <p className="finance-hint">{d.adjustNote}</p>}
      {error && (
        <p role="alert" className="frame-error">
          {error}
        </p>
      )}
      {askBig && (
        <div role="alertdialog" aria-label={d.bigTitle} className="finance-confirm">
          <strong>{d.bigTitle}</strong>
          <p>{d.bigMessage(props.money(Math.abs(parseFormAmount(amount, isAdjust) ?? 0), account?.currency ?? "RUB"))}</p>
          <button type="button" className="button-primary" onClick={() => void save(true)}>
            {d.bigConfirm}
          </button>
          <button type="button" className="button-quiet" onClick={() => setAskBig(false)}>
            {d.cancel}
          </button>
        </div>
      )}
      {askDelete && (
        <div role="alertdialog" aria-label={editing ? d.deleteTitle : d.deletePlanTitle} className="finance-confirm">
          <strong>{editing ? d.deleteTitle : d.deletePlanTitle}</strong>
          <p>{editing ? d.deleteMessage(recordName) : d.deletePlanMessage}</p>
          <button type="button" className="button-danger" disabled={busy} onClick={() => void remove()}>
            {d.deleteConfirm}
          </button>
          <button type="button" className="button-quiet" onClick={() => setAskDelete(false)}>
            {d.cancel}
          </button>
        </div>
      )}
      <div className="finance-form-actions">
        <button type="button" className="button-primary" disabled={busy} onClick={() => void save(false)}>
          {planning ? d.schedule : editing ? d.save : d.record}
        </button>
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {d.cancel}
        </button>
        {(editing || editingPlan) && !askDelete && (
          <button type="button" className="button-quiet finance-delete" onClick={() => setAskDelete(true)}>
            {editing ? d.delete : d.deletePlan}
          </button>
        )}
      </div>
      <p className="finance-hint">{d.manualNote}</p>
    </div>
  );
}

export { CURRENCIES };
