// The names the finance screens show for categories. A built-in category is
// stored under its Russian name; while it keeps that name it is shown in the
// interface language, and a name the user gave it is shown as written.

import { dictionary } from "../../i18n/language";
import { BUILT_IN, type Category } from "../../records/finance/model";

const STORED_NAME = new Map(BUILT_IN.map((c) => [c.key!, c.name]));

export function categoryName(c: Pick<Category, "name" | "key" | "system"> | undefined): string | undefined {
  if (!c) return undefined;
  if (!c.system || !c.key || STORED_NAME.get(c.key) !== c.name) return c.name;
  const names: Record<string, string> = dictionary().finance.builtInCategories;
  return names[c.key] ?? c.name;
}
