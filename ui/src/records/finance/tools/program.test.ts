// The finance tools against the fake backend program over loopback: what a
// written operation looks like on arrival, the rollback after two failed
// sends, and the device-copy note when the backend is down.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { programHarness, type RecordsHarness } from "../../testing/harness";
import { inMemoryStorage } from "../../vault/memoryStorage";
import { NOT_SAVED_TEXT } from "../../vault/errors";
import { VaultSync } from "../../vault/VaultSync";
import { CARD_ID, FinanceVault } from "../model";
import { runFinanceTool } from ".";

const BASE = "/finance/v1";
const ctx = { today: "2026-06-15", userText: "такси 640", tag: { id: "task7:1:call3", scope: "task7" } };

describe("finance tools against the fake backend program", () => {
  let h: RecordsHarness;
  let sync: VaultSync;
  const sent: unknown[] = [];
  beforeAll(async () => {
    h = await programHarness();
  });
  afterAll(() => h?.stop());
  beforeEach(async () => {
    await h.reset();
    sent.length = 0;
    await h.put(BASE, { id: CARD_ID, kind: "account", updatedAt: 1_000, data: { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" } });
    const t = h.transport(BASE);
    sync = new VaultSync({
      userId: "u1",
      storage: inMemoryStorage(),
      transport: { changes: (s, l) => t.changes(s, l), batch: (c, e) => (sent.push(JSON.parse(JSON.stringify(c))), t.batch(c, e)) },
    });
    await sync.load();
    await sync.sync();
  });

  it("sends a written operation with its op, source agent and kopecks", async () => {
    const r = await runFinanceTool(sync, "finance_add", { operations: [{ type: "expense", amount: "640", counterparty: "Такси" }] }, ctx);
    expect(r.ok).toBe(true);
    expect(sent).toHaveLength(1);
    expect((sent[0] as Array<{ data: unknown }>)[0].data).toMatchObject({ type: "expense", amount: 64_000, source: "agent", op: "task7:1:call3", accountId: CARD_ID });
    const stored = (await h.dump(BASE)).records.find((x) => x.kind === "operation");
    expect(stored?.data).toMatchObject({ amount: 64_000, source: "agent" });
  });

  it("answers the not-saved text and rolls back when the next two sends fail", async () => {
    await h.failNext(BASE, 2);
    const r = await runFinanceTool(sync, "finance_add", { operations: [{ type: "expense", amount: 640 }] }, ctx);
    expect(r).toEqual({ ok: false, error: NOT_SAVED_TEXT });
    expect(new FinanceVault(sync).state.operations).toHaveLength(0);
    expect(sync.queue.size).toBe(0);
    expect((await h.dump(BASE)).records.filter((x) => x.kind === "operation")).toHaveLength(0);
  });

  it("says the figures are from the device copy when the backend is down", async () => {
    await h.failNext(BASE, 1);
    await expect(sync.sync()).rejects.toBeTruthy();
    const r = await runFinanceTool(sync, "finance_query", {}, ctx);
    expect((r.data as { stale?: string }).stale).toMatch(/цифры по копии на устройстве/);
  });
});
