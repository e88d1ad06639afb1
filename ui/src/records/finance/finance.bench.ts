// Side by side in one run over 20,000 operations and 200 plans: the derived
// state, the month summary and a three-month forecast against only parsing the
// same snapshot (the work should stay within about five parses). The snapshot's
// size is printed once, to set beside page storage's quota.
import { bench, describe } from "vitest";
import type { VaultRecord } from "../vault/types";
import { CARD_ID, CATEGORY_ID, deriveState, monthSummary } from "./model";
import { forecast } from "./plans";

const cats = Object.values(CATEGORY_ID);
const records: VaultRecord[] = [{ id: CARD_ID, kind: "account", updatedAt: 1, deleted: false, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 10_000_000, source: "manual" } }];
for (let i = 0; i < 20_000; i++) {
  const day = new Date(Date.UTC(2025, 0, 1) + (i % 540) * 86_400_000).toISOString().slice(0, 10);
  records.push({
    id: `op-${i}`,
    kind: "operation",
    updatedAt: 1000 + i,
    deleted: false,
    data: { type: i % 7 === 0 ? "income" : "expense", accountId: CARD_ID, date: day, amount: 1000 + (i % 5000) * 7, currency: "RUB", categoryId: cats[i % cats.length], counterparty: `Магазин ${i % 300}`, source: "form", createdAt: 1000 + i },
  });
}
for (let i = 0; i < 200; i++)
  records.push({ id: `plan-${i}`, kind: "plan", updatedAt: 50_000 + i, deleted: false, data: { type: "expense", accountId: CARD_ID, amount: 50_000 + i, currency: "RUB", date: "2026-06-0" + ((i % 9) + 1), repeat: i % 2 ? "month" : "week", categoryId: cats[i % 19], createdAt: i } });
const snapshot = JSON.stringify({ v: 1, userId: "u1", rev: records.length, records, queue: [] });
console.log(`finance snapshot of 20,000 operations and 200 plans: ${(snapshot.length / 1_048_576).toFixed(2)} MB of text (UTF-16 in page storage: ${((snapshot.length * 2) / 1_048_576).toFixed(2)} MB)`);

describe("finance derived figures over 20,000 operations", () => {
  bench("JSON.parse of the snapshot", () => {
    JSON.parse(snapshot);
  });
  bench("derived state, month summary and a 3-month forecast", () => {
    const state = deriveState(records);
    monthSummary(state, "2026-06", { today: "2026-06-15" });
    forecast(state, { today: "2026-06-15", currency: "RUB", until: "2026-09-15" });
  });
});
