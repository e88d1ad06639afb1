// "Счета и настройки": accounts with their balances and corrections, a new
// account, the section's settings, the rules, export of everything and
// erasing the section.

import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { randomUuid } from "../../platform/uuid";
import { eraseSection, sectionTransport } from "../../records/vault/sections";
import { accountUsage, balances, categoryOf, COLORS, CURRENCIES, FALLBACK, isCurrency, settingsRecord, type Account, type Category, type FinanceState, type FinanceVault } from "../../records/finance/model";
import { AccountBadge, CategoryIcon, IconPicker } from "./icons";
import { parseFormAmount } from "./OperationForm";
import { categoryName } from "./names";

export function SettingsPanel(props: {
  finance: FinanceVault;
  state: FinanceState;
  money: (k: number, c: string) => string;
  today: string;
  /** "Всего на счетах" as the month view shows it: in the main currency, converted where it must be. */
  total: string;
  /** A setting to bring into view and focus when the panel opens. */
  focus?: "cushion" | null;
  onClose: () => void;
  onExportAll: () => void;
}) {
  const dict = useDictionary().finance;
  const d = dict.settings;
  const { finance, state, money } = props;
  const [adding, setAdding] = useState<{ name: string; type: Account["type"]; currency: string; opening: string } | null>(null);
  const [balanceEdit, setBalanceEdit] = useState<{ id: string; value: string } | null>(null);
  const [erase, setErase] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removingCategory, setRemovingCategory] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const all = balances(state, true);
  const save = async (fn: () => Promise<unknown>, fail = dict.form.errors.save) => {
    setError(null);
    try {
      await fn();
      void finance.sync.sync().catch(() => undefined);
      return true;
    } catch {
      setError(fail);
      return false;
    }
  };
  const accountData = (a: Account) => ({ ...((finance.sync.records.get(a.id)?.data as Record<string, unknown>) ?? { name: a.name, type: a.type, currency: a.currency, openingBalance: a.openingBalance, source: a.source }) });
  const cushion = state.cushion ?? 0;
  const cushionInput = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (props.focus !== "cushion" || !cushionInput.current) return;
    cushionInput.current.scrollIntoView?.({ block: "center" });
    cushionInput.current.focus();
  }, [props.focus]);
  const c = dict.categoriesView;
  const [editingCategory, setEditingCategory] = useState<{ id: string; name: string; color: string; icon: string } | null>(null);
  const [newCategory, setNewCategory] = useState<{ name: string; direction: "expense" | "income"; color: string; icon: string } | null>(null);
  const categoryData = (id: string) => {
    const cat = categoryOf(state, id)!;
    return { ...((finance.sync.records.get(id)?.data as Record<string, unknown>) ?? { name: cat.name, direction: cat.direction, icon: cat.icon, system: cat.system }) };
  };

  return (
    <div className="finance-panel" role="dialog" aria-label={d.title}>
      <div className="finance-card-head">
        <h2>{d.title}</h2>
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {d.close}
        </button>
      </div>
      <div className="finance-panel-total" data-testid="finance-panel-total">
        <span>{d.total}</span> <span className="finance-row-amount">{props.total}</span>
      </div>
      <h3>{d.accounts}</h3>
      <ul className="finance-accounts">
        {all.map(({ account: a, balance }) => {
          const editing = balanceEdit?.id === a.id ? balanceEdit : null;
          const next = editing ? parseFormAmount(editing.value, true) : null;
          return (
            <li key={a.id} className="finance-account-row">
              <div className="finance-account-main">
                <span className="finance-account-name">
                  <AccountBadge type={a.type} label={d.accountTypes[a.type] ?? d.accountTypes.other} />
                  <span>{a.archived ? `${a.name} · ${d.archived}` : a.name}</span>
                  {a.last4 && <span className="finance-hint finance-last4">{`•• ${a.last4}`}</span>}
                </span>{" "}
                <span className="finance-row-amount">{money(balance, a.currency)}</span>
              </div>
              <div className="finance-account-actions">
              {!a.archived && (
                <button type="button" className="button-quiet" aria-label={d.changeBalance(a.name)} onClick={() => setBalanceEdit({ id: a.id, value: "" })}>
                  {d.balanceEdit}
                </button>
              )}
              <button type="button" className="button-quiet" onClick={() => void save(() => finance.put({ id: a.id, kind: "account", data: { ...accountData(a), archived: !a.archived } }))}>
                {a.archived ? d.restore : d.archive}
              </button>
              <button type="button" className="button-quiet" onClick={() => setRenaming({ id: a.id, name: a.name })}>
                {d.rename}
              </button>
              {(accountUsage(state, a.id)?.records ?? 0) === 0 && (
                <label className="finance-inline-label">
                  {d.changeCurrency}
                  <select
                    aria-label={d.accountCurrency}
                    value={a.currency}
                    onChange={(e) => isCurrency(e.target.value) && void save(() => finance.put({ id: a.id, kind: "account", data: { ...accountData(a), currency: e.target.value } }))}
                  >
                    {[...new Set([...CURRENCIES, a.currency])].map((code) => (
                      <option key={code} value={code}>
                        {code}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              <button type="button" className="button-quiet" aria-label={d.deleteAccountLabel(a.name)} onClick={() => setRemoving(a.id)}>
                {d.deleteAccount}
              </button>
              </div>
              {renaming?.id === a.id && (
                <form
                  onSubmit={(e) => {
                    e.preventDefault();
                    const name = renaming.name.trim().slice(0, 80);
                    if (!name || name === a.name) return setRenaming(null);
                    void save(() => finance.put({ id: a.id, kind: "account", data: { ...accountData(a), name } })).then((ok) => ok && setRenaming(null));
                  }}
                >
                  <input aria-label={d.rename} value={renaming.name} maxLength={80} onChange={(e) => setRenaming({ id: a.id, name: e.target.value })} />
                  <button type="submit" className="button-primary">
                    {d.save}
                  </button>
                </form>
              )}
              {removing === a.id && (
                <RemoveAccount
                  account={a}
                  state={state}
                  onCancel={() => setRemoving(null)}
                  onConfirm={() =>
                    void save(() =>
                      finance.sync.writeThrough(async () => {
                        for (const o of state.operations) if (o.accountId === a.id || o.toAccountId === a.id) await finance.remove(o.id, "operation");
                        for (const p of state.plans) if (p.accountId === a.id) await finance.remove(p.id, "plan");
                        await finance.remove(a.id, "account");
                      }),
                    ).then(() => setRemoving(null))
                  }
                />
              )}
              {editing && (
                <form
                  onSubmit={(e) => {
                    e.preventDefault();
                    if (next === null || next === balance) return setBalanceEdit(null);
                    void save(() =>
                      finance.put({ id: randomUuid(), kind: "operation", data: { type: "adjust", accountId: a.id, amount: Math.abs(next - balance), delta: next - balance, currency: a.currency, date: props.today, source: "form", createdAt: Date.now() } }),
                    ).then((ok) => ok && setBalanceEdit(null));
                  }}
                >
                  <label>
                    {d.balanceNow}
                    <input aria-label={d.balanceNow} value={editing.value} onChange={(e) => setBalanceEdit({ id: a.id, value: e.target.value })} />
                  </label>
                  {next !== null && <span className="finance-hint">{next === balance ? d.adjustSame : d.adjustHint(money(next - balance, a.currency))}</span>}
                  <button type="submit" className="button-primary">
                    {d.save}
                  </button>
                </form>
              )}
            </li>
          );
        })}
      </ul>
      {adding ? (
        <form
          className="finance-inline-form"
          aria-label={d.addAccount}
          onSubmit={(e) => {
            e.preventDefault();
            const name = adding.name.trim().slice(0, 80);
            const opening = adding.opening.trim() ? parseFormAmount(adding.opening, true) : 0;
            if (!name) return setError(d.newAccount.name);
            if (opening === null) return setError(dict.form.errors.amount);
            void save(() => finance.put({ id: randomUuid(), kind: "account", data: { name, type: adding.type, currency: adding.currency, openingBalance: opening, source: "manual" } })).then((ok) => ok && setAdding(null));
          }}
        >
          <label>
            {d.newAccount.name}
            <input aria-label={d.newAccount.name} placeholder={d.newAccount.namePlaceholder} value={adding.name} onChange={(e) => setAdding({ ...adding, name: e.target.value })} />
          </label>
          <label>
            {d.newAccount.type}
            <select aria-label={d.newAccount.type} value={adding.type} onChange={(e) => setAdding({ ...adding, type: e.target.value as Account["type"] })}>
              {(["card", "cash", "deposit", "other"] as const).map((t) => (
                <option key={t} value={t}>
                  {d.accountTypes[t]}
                </option>
              ))}
            </select>
          </label>
          <label>
            {d.newAccount.currency}
            <select aria-label={d.newAccount.currency} value={adding.currency} onChange={(e) => setAdding({ ...adding, currency: e.target.value })}>
              {CURRENCIES.map((c) => (
                <option key={c} value={c}>
                  {`${c} · ${dict.currencies[c]}`}
                </option>
              ))}
            </select>
          </label>
          <label>
            {d.newAccount.opening}
            <input aria-label={d.newAccount.opening} value={adding.opening} onChange={(e) => setAdding({ ...adding, opening: e.target.value })} />
          </label>
          <div className="finance-form-actions">
            <button type="submit" className="button-primary">
              {d.newAccount.create}
            </button>
            <button type="button" className="button-quiet" onClick={() => setAdding(null)}>
              {d.cancel}
            </button>
          </div>
        </form>
      ) : (
        <button type="button" className="button-secondary finance-add" onClick={() => setAdding({ name: "", type: "card", currency: state.mainCurrency ?? "RUB", opening: "" })}>
          {d.addAccount}
        </button>
      )}
      <h3>{d.accounting}</h3>
      <label>
        {d.mainCurrency}
        <select
          aria-label={d.mainCurrency}
          value={state.mainCurrency ?? "RUB"}
          onChange={(e) => isCurrency(e.target.value) && void save(() => finance.put(settingsRecord(state, { mainCurrency: e.target.value })))}
        >
          {CURRENCIES.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </label>
      <label className="finance-toggle">
        <span>
          {d.receipts}
          <span className="finance-hint">{d.receiptsHint}</span>
        </span>
        <input
          type="checkbox"
          role="switch"
          className="finance-switch"
          checked={state.receiptAutoRecord === true}
          onChange={(e) => void save(() => finance.put(settingsRecord(state, { receiptAutoRecord: e.target.checked })))}
        />
      </label>
      <label>
        {d.cushion}
        <input
          ref={cushionInput}
          aria-label={d.cushion}
          defaultValue={cushion ? String(cushion / 100) : ""}
          onBlur={(e) => {
            const v = e.target.value.trim() ? parseFormAmount(e.target.value) : 0;
            if (v === null || v < 0 || v > 100_000_000_000_000) return;
            if (v !== cushion) void save(() => finance.put(settingsRecord(state, { cushion: v })));
          }}
        />
      </label>
      <h3>{d.categories}</h3>
      {(["expense", "income"] as const).map((dir) => {
        const list = state.categories.filter((x) => x.direction === dir);
        const own = list.filter((x) => !x.system && !x.hidden).sort((a, b) => a.name.localeCompare(b.name));
        const builtIn = list.filter((x) => x.system && !x.hidden);
        const hidden = list.filter((x) => x.hidden);
        return (
          <div key={dir} className="finance-category-list">
            <h4>{dir === "expense" ? d.expenseCategories : d.incomeCategories}</h4>
            <ul className="finance-category-rows">
              {[...own, ...builtIn].map((x) => (
                <li key={x.id} data-color={x.color}>
                  {editingCategory?.id === x.id ? (
                    <form
                      onSubmit={(e) => {
                        e.preventDefault();
                        const name = editingCategory.name.trim().slice(0, 60);
                        if (!name) return;
                        void save(() => finance.put({ id: x.id, kind: "category", data: { ...categoryData(x.id), name, color: editingCategory.color, icon: editingCategory.icon } })).then((ok) => ok && setEditingCategory(null));
                      }}
                    >
                      <IconPicker value={editingCategory.icon} name={editingCategory.name} direction={x.direction} texts={c} onPick={(icon) => setEditingCategory({ ...editingCategory, icon })} />
                      <input aria-label={c.name} value={editingCategory.name} maxLength={60} onChange={(e) => setEditingCategory({ ...editingCategory, name: e.target.value })} />
                      <select aria-label={c.color} value={editingCategory.color} onChange={(e) => setEditingCategory({ ...editingCategory, color: e.target.value })}>
                        {COLORS.map((k) => (
                          <option key={k} value={k}>
                            {c.colors[k]}
                          </option>
                        ))}
                      </select>
                      <button type="submit" className="button-primary">
                        {c.save}
                      </button>
                    </form>
                  ) : (
                    <span className="finance-category-name">
                      <CategoryIcon name={x.icon} /> {categoryName(x)}
                    </span>
                  )}
                  {!x.system && editingCategory?.id !== x.id && (
                    <button type="button" className="button-quiet" onClick={() => setEditingCategory({ id: x.id, name: x.name, color: x.color ?? "grey", icon: x.icon ?? "ellipsis" })}>
                      {dict.recorded.edit}
                    </button>
                  )}
                  <button
                    type="button"
                    className="button-quiet"
                    onClick={() => (x.system ? void save(() => finance.put({ id: x.id, kind: "category", data: { ...categoryData(x.id), hidden: true } })) : setRemovingCategory(x.id))}
                  >
                    {x.system ? c.hide : c.delete}
                  </button>
                  {removingCategory === x.id && (
                    <RemoveCategory
                      category={x}
                      state={state}
                      onCancel={() => setRemovingCategory(null)}
                      onConfirm={() => void save(() => finance.remove(x.id, "category")).then(() => setRemovingCategory(null))}
                    />
                  )}
                </li>
              ))}
            </ul>
            {hidden.length > 0 && (
              <>
                <h4>{c.hidden}</h4>
                <p className="finance-hint">{c.hint}</p>
                <ul className="finance-category-rows">
                  {hidden.map((x) => (
                    <li key={x.id}>
                      {categoryName(x)}
                      <button type="button" className="button-quiet" onClick={() => void save(() => finance.put({ id: x.id, kind: "category", data: { ...categoryData(x.id), hidden: false } }))}>
                        {c.restore}
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>
        );
      })}
      {newCategory ? (
        <form
          className="finance-form-inline"
          onSubmit={(e) => {
            e.preventDefault();
            const name = newCategory.name.trim().slice(0, 60);
            if (!name) return;
            void save(() => finance.put({ id: randomUuid(), kind: "category", data: { name, direction: newCategory.direction, icon: newCategory.icon, color: newCategory.color } })).then((ok) => ok && setNewCategory(null));
          }}
        >
          <label>
            {c.name}
            <input aria-label={c.name} placeholder={c.namePlaceholder} value={newCategory.name} onChange={(e) => setNewCategory({ ...newCategory, name: e.target.value })} />
          </label>
          <label>
            {c.direction}
            <select aria-label={c.direction} value={newCategory.direction} onChange={(e) => setNewCategory({ ...newCategory, direction: e.target.value as "expense" | "income" })}>
              <option value="expense">{c.expense}</option>
              <option value="income">{c.income}</option>
            </select>
          </label>
          <IconPicker value={newCategory.icon} name={newCategory.name} direction={newCategory.direction} texts={c} onPick={(icon) => setNewCategory({ ...newCategory, icon })} />
          <label>
            {c.color}
            <select aria-label={c.color} value={newCategory.color} onChange={(e) => setNewCategory({ ...newCategory, color: e.target.value })}>
              {COLORS.map((k) => (
                <option key={k} value={k}>
                  {c.colors[k]}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" className="button-primary">
            {c.create}
          </button>
          <button type="button" className="button-quiet" onClick={() => setNewCategory(null)}>
            {c.cancel}
          </button>
        </form>
      ) : (
        <button type="button" className="button-quiet" onClick={() => setNewCategory({ name: "", direction: "expense", color: "green", icon: "ellipsis" })}>
          {d.addCategory}
        </button>
      )}
      <h3>{d.rules}</h3>
      {state.rules.length === 0 ? (
        <p className="finance-hint">{d.noRules}</p>
      ) : (
        <ul className="finance-category-rows">
          {state.rules.map((r) => (
            <li key={r.id}>
              {d.rule(r.counterpartyContains, categoryName(categoryOf(state, r.categoryId)) ?? "")}
              <button type="button" className="button-quiet" aria-label={d.deleteRule(r.counterpartyContains)} onClick={() => void save(() => finance.remove(r.id, "rule"))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3>{d.data}</h3>
      <button type="button" className="button-quiet" onClick={props.onExportAll}>
        {d.exportAll}
      </button>
      <button type="button" className="button-quiet" onClick={() => setErase(true)}>
        {d.eraseAll}
      </button>
      {erase && (
        <div role="alertdialog" aria-label={d.eraseTitle} className="finance-confirm">
          <strong>{d.eraseTitle}</strong>
          <p>{d.eraseMessage}</p>
          <button
            type="button"
            className="button-danger"
            onClick={() => void save(() => eraseSection(finance.sync, sectionTransport("finance")), d.eraseFailed).then(() => setErase(false))}
          >
            {d.eraseConfirm}
          </button>
          <button type="button" className="button-quiet" onClick={() => setErase(false)}>
            {d.cancel}
          </button>
        </div>
      )}
      {error && (
        <p role="alert" className="frame-error">
          {error}
        </p>
      )}
    </div>
  );
}

/** An own category goes only after saying how many operations fall back to the catch-all category. */
function RemoveCategory(props: { category: Category; state: FinanceState; onCancel: () => void; onConfirm: () => void }) {
  const c = useDictionary().finance.categoriesView;
  const { category, state } = props;
  const count = state.operations.filter((o) => o.categoryId === category.id).length;
  // Operations of a deleted category read as the catch-all one of their direction.
  const other = categoryOf(state, FALLBACK[category.direction])?.name ?? c.other;
  return (
    <div role="alertdialog" aria-label={c.deleteTitle(category.name)} className="finance-confirm">
      <strong>{c.deleteTitle(category.name)}</strong>
      <p>{count ? c.deleteMoves(count, other) : c.deleteEmpty}</p>
      <button type="button" className="button-danger" onClick={props.onConfirm}>
        {c.delete}
      </button>
      <button type="button" className="button-quiet" onClick={props.onCancel}>
        {c.cancel}
      </button>
    </div>
  );
}

function RemoveAccount(props: { account: Account; state: FinanceState; onCancel: () => void; onConfirm: () => void }) {
  const d = useDictionary().finance.settings;
  const usage = accountUsage(props.state, props.account.id);
  const operations = usage?.operations ?? 0;
  const plans = usage?.plans ?? 0;
  return (
    <div role="alertdialog" aria-label={d.deleteAccountTitle(props.account.name)} className="finance-confirm">
      <strong>{d.deleteAccountTitle(props.account.name)}</strong>
      <p>{operations + plans === 0 ? d.deleteAccountMessage : d.deleteAccountWith(operations, plans)}</p>
      {(usage?.transfers ?? 0) > 0 && <p>{d.deleteAccountTransfers}</p>}
      <button type="button" className="button-danger" onClick={props.onConfirm}>
        {d.deleteAccountConfirm}
      </button>
      <button type="button" className="button-quiet" onClick={props.onCancel}>
        {d.cancel}
      </button>
    </div>
  );
}
