// The records backend a suite runs against: the in-page fake, or the fake
// backend program over loopback. Both answer the page's `api_request` in the
// fake shell and offer the same controls.

import { FAKE_BACKEND, fakeBackendBuilt, startFakeBackend, type RunningBackend } from "../../testing/fakeBackend";
import { installFakeShell, type FakeShell } from "../../testing/fakeShell";
import { apiTransport, type SectionTransport } from "../vault/transport";
import { InPageRecordsBackend } from "./inPageBackend";

export interface StoredRecord {
  id: string;
  kind: string;
  updatedAt: number;
  deleted: boolean;
  data: unknown;
  rev: number;
}

export interface RecordsHarness {
  name: string;
  transport(base: string): SectionTransport;
  /** A record written by another device. */
  put(base: string, record: { id: string; kind?: string; updatedAt: number; deleted?: boolean; data?: unknown }): Promise<StoredRecord>;
  /** Many records of other devices at once, in order. */
  putMany(base: string, records: Array<{ id: string; kind?: string; updatedAt: number; deleted?: boolean; data?: unknown }>): Promise<void>;
  failNext(base: string, times: number): Promise<void>;
  compact(base: string): Promise<void>;
  dump(base: string): Promise<{ rev: number; epoch: number; compactedAt: number; records: StoredRecord[] }>;
  /** Starts every section over (between cases). */
  reset(): Promise<void>;
  stop(): void;
}

export function inPageHarness(): RecordsHarness {
  let backend = new InPageRecordsBackend();
  let shell: FakeShell = installFakeShell();
  backend.answer(shell);
  return {
    name: "in-page fake",
    transport: (base) => apiTransport(base),
    put: async (base, record) => backend.put(base, record),
    putMany: async (base, records) => void records.forEach((r) => backend.put(base, r)),
    failNext: async (base, times) => backend.failNext(base, times),
    compact: async (base) => backend.compact(base),
    dump: async (base) => backend.dump(base),
    reset: async () => {
      shell.remove();
      backend = new InPageRecordsBackend();
      shell = installFakeShell();
      backend.answer(shell);
    },
    stop: () => shell.remove(),
  };
}

const ACCOUNT = "suite@example.com";

/** The fake backend program; a missing program is a failure, never a skip. */
export async function programHarness(): Promise<RecordsHarness> {
  if (!fakeBackendBuilt) throw new Error(`the fake backend program is not built at ${FAKE_BACKEND} (set VELORA_FAKE_BACKEND or build velora-fake-backend)`);
  const running: RunningBackend = await startFakeBackend();
  const shell = installFakeShell();
  running.answer(shell);
  const control = async (op: string, body: Record<string, unknown>) => {
    const answer = (await running.control(`/_control/records/${op}`, { account: ACCOUNT, ...body })) as { error?: { message?: string } };
    if (answer && typeof answer === "object" && "error" in answer && answer.error) throw new Error(answer.error.message ?? "control failed");
    return answer as unknown;
  };
  return {
    name: "fake backend program",
    transport: (base) => apiTransport(base),
    put: async (base, record) => (await control("put", { section: base, record })) as StoredRecord,
    putMany: async (base, records) => void (await control("put", { section: base, records })),
    failNext: async (base, times) => void (await control("fail", { section: base, times })),
    compact: async (base) => void (await control("compact", { section: base })),
    dump: async (base) => (await control("dump", { section: base })) as Awaited<ReturnType<RecordsHarness["dump"]>>,
    reset: async () => {
      await running.control("/_control/reset", {});
      await running.control("/_control/accounts", { email: ACCOUNT, password: "secret" });
      const login = (await running.control("/auth/login", { email: ACCOUNT, password: "secret" })) as { access_token: string };
      running.token = login.access_token;
    },
    stop: () => {
      shell.remove();
      running.stop();
    },
  };
}
