// The finance section as the program knows it: its tools for the runner, its
// lines for the model, and its derived state and rates on the user's store.

import { apiRequest } from "../../platform/backend";
import { registerSection, type SectionModule } from "../sections";
import { FinanceVault } from "./model";
import { RatesCache } from "./plans";
import { financeContextBlock, runFinanceTool, type FinanceContext } from "./tools";

/** One rates cache for the page: every screen and task shares its fetch. */
export const pageRates = new RatesCache(() => apiRequest("GET", "/finance/v1/rates"));

const vaults = new WeakMap<object, FinanceVault>();
export function financeVaultOf(sync: ConstructorParameters<typeof FinanceVault>[0]): FinanceVault {
  let v = vaults.get(sync);
  if (!v) vaults.set(sync, (v = new FinanceVault(sync)));
  return v;
}

export const financeModule: SectionModule = {
  id: "finance",
  // The tools fetch the rates they need through the page's cache, as the screens do,
  // so a question about free money in a fresh window is not answered without them.
  runTool: (sync, name, args, context) => runFinanceTool(sync, name, args, { rates: () => pageRates.load(Date.now()), ...(context as FinanceContext) }),
  contextBlock: (sync, options) => financeContextBlock(financeVaultOf(sync).state, options?.section === "finance"),
  extend: (store) => ({ finance: financeVaultOf(store.vault), rates: pageRates }),
};

export function registerFinance(): void {
  registerSection(financeModule);
}
