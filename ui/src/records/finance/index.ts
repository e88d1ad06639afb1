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
  runTool: (sync, name, args, context) => runFinanceTool(sync, name, args, context as FinanceContext),
  contextBlock: (sync) => financeContextBlock(financeVaultOf(sync).state),
  extend: (store) => ({ finance: financeVaultOf(store.vault), rates: pageRates }),
};

export function registerFinance(): void {
  registerSection(financeModule);
}
