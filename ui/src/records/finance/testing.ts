// Building finance states and engines for the section's suites.

import { InPageRecordsBackend } from "../testing/inPageBackend";
import { inMemoryStorage } from "../vault/memoryStorage";
import type { VaultRecord, VaultTransport } from "../vault/types";
import { VaultSync } from "../vault/VaultSync";
import { CARD_ID, deriveState, type FinanceState } from "./model";

let seq = 0;
/** A stored record; `data` as the section keeps it. */
export function rec(kind: string, data: Record<string, unknown>, id = `r${++seq}`, updatedAt = 1000 + seq): VaultRecord {
  return { id, kind, updatedAt, deleted: false, data };
}

export const op = (data: Record<string, unknown>, id?: string) => rec("operation", { type: "expense", accountId: CARD_ID, currency: "RUB", ...data }, id);
export const plan = (data: Record<string, unknown>, id?: string) => rec("plan", { type: "expense", accountId: CARD_ID, currency: "RUB", repeat: "none", ...data }, id);
export const account = (id: string, data: Record<string, unknown>) => rec("account", { type: "card", currency: "RUB", openingBalance: 0, source: "manual", ...data }, id);

export const stateOf = (...records: VaultRecord[]): FinanceState => deriveState(records);

export function backendTransport(backend: InPageRecordsBackend, base = "/finance/v1"): VaultTransport {
  const call = async (method: string, path: string, body?: unknown) => {
    const r = backend.handle(method, path, body ?? null);
    if (r.status !== 200) throw { code: "provider_error", message: `status ${r.status}` };
    return r.body;
  };
  return {
    changes: (since, limit) => call("GET", `${base}/changes?since=${since}&limit=${limit}`),
    batch: (changes, extra) => call("POST", `${base}/batch`, { changes, ...extra }),
  };
}

/** An engine over an in-page backend, loaded, holding the given records as written by another device. */
export async function engineWith(records: VaultRecord[], backend = new InPageRecordsBackend(), now = () => 1_800_000_000_000): Promise<{ sync: VaultSync; backend: InPageRecordsBackend }> {
  for (const r of records) backend.put("/finance/v1", { id: r.id, kind: r.kind, updatedAt: r.updatedAt, data: r.data });
  const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend), storage: inMemoryStorage(), now });
  await sync.load();
  await sync.sync();
  return { sync, backend };
}
