// The records sections of the backend, in the page, for suites and benchmarks:
// the same rules as the fake backend program's records module, answering the
// fake shell's `api_request` (or called directly).

import { fail, ok, type FakeShell } from "../../testing/fakeShell";

export const SECTION_BASES = ["/finance/v1", "/memory/v1", "/vault/v1/notes", "/vault/v1/calendar"] as const;

interface StoredRecord {
  id: string;
  kind: string;
  updatedAt: number;
  deleted: boolean;
  data: unknown;
  rev: number;
}

interface SectionState {
  rev: number;
  epoch: number;
  compactedAt: number;
  failNext: number;
  records: Map<string, StoredRecord>;
}

export const DEFAULT_RATES = { date: "2026-01-15", base: "RUB", rates: { USD: 90.5, EUR: 98.25, CNY: 12.4 } };

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export class InPageRecordsBackend {
  private sections = new Map<string, SectionState>();
  rates: unknown = DEFAULT_RATES;
  /** Every request, in order, for assertions. */
  requests: Array<{ method: string; path: string; body: unknown }> = [];

  private state(base: string): SectionState {
    let s = this.sections.get(base);
    if (!s) {
      s = { rev: 0, epoch: 1, compactedAt: 0, failNext: 0, records: new Map() };
      this.sections.set(base, s);
    }
    return s;
  }

  private baseOf(path: string): { base: string; rest: string } | null {
    for (const base of SECTION_BASES) {
      if (path === base || path.startsWith(`${base}/`)) return { base, rest: path.slice(base.length) };
    }
    return null;
  }

  /** One request as the backend answers it: {status, body}. */
  handle(method: string, fullPath: string, body: unknown): { status: number; body: unknown } {
    this.requests.push({ method, path: fullPath, body });
    const [path, query = ""] = fullPath.split("?");
    const where = this.baseOf(path);
    if (!where) return { status: 404, body: { error: { code: "not_found", message: "Нет такого пути" } } };
    const s = this.state(where.base);
    if (s.failNext > 0) {
      s.failNext--;
      return { status: 503, body: { error: { code: "provider_error", message: "Сервис недоступен" } } };
    }
    if (method === "GET" && where.base === "/finance/v1" && where.rest === "/rates") return { status: 200, body: this.rates };
    if (method === "GET" && where.rest === "/changes") {
      const params = new URLSearchParams(query);
      return { status: 200, body: this.changes(s, Number(params.get("since") ?? 0), Number(params.get("limit") ?? 500)) };
    }
    if (method === "POST" && where.rest === "/batch") return { status: 200, body: this.batch(s, body) };
    if (method === "POST" && where.rest === "/erase") {
      if ((body as { confirm?: unknown } | null)?.confirm !== "erase") return { status: 400, body: { error: { code: "bad_request", message: "Нужно подтверждение" } } };
      s.records.clear();
      s.epoch++;
      s.rev++;
      s.compactedAt = s.rev;
      return { status: 200, body: { ok: true } };
    }
    return { status: 404, body: { error: { code: "not_found", message: "Нет такого пути" } } };
  }

  private changes(s: SectionState, sinceRaw: number, limitRaw: number) {
    const since = Number.isFinite(sinceRaw) && sinceRaw > 0 ? Math.floor(sinceRaw) : 0;
    const limit = Math.min(500, Math.max(1, Number.isFinite(limitRaw) ? Math.floor(limitRaw) : 500));
    const reset = since > 0 && since < s.compactedAt;
    const from = reset ? 0 : since;
    const all = [...s.records.values()].filter((r) => r.rev > from).sort((a, b) => a.rev - b.rev);
    const page = all.slice(0, limit);
    const more = all.length > limit;
    const out: Record<string, unknown> = { records: page.map((r) => ({ ...r })), rev: more ? page[page.length - 1].rev : s.rev, more, floor: s.epoch };
    if (reset) out.reset = true;
    return out;
  }

  private batch(s: SectionState, body: unknown) {
    const b = (body ?? {}) as { changes?: unknown; floor?: unknown };
    const floor = num(b.floor);
    if (floor !== undefined && floor < s.epoch) return { erased: true, results: [] };
    const results: unknown[] = [];
    for (const c of Array.isArray(b.changes) ? b.changes : []) {
      const change = c as { id?: unknown; kind?: unknown; updatedAt?: unknown; deleted?: unknown; data?: unknown; baseRev?: unknown };
      if (typeof change.id !== "string" || num(change.updatedAt) === undefined) continue;
      results.push(this.apply(s, change as { id: string; updatedAt: number; kind?: unknown; deleted?: unknown; data?: unknown; baseRev?: unknown }));
    }
    return { results };
  }

  private apply(s: SectionState, c: { id: string; updatedAt: number; kind?: unknown; deleted?: unknown; data?: unknown; baseRev?: unknown }) {
    const stored = s.records.get(c.id);
    const deleted = c.deleted === true;
    if (stored && (num(c.baseRev) ?? 0) !== stored.rev && stored.updatedAt >= c.updatedAt) {
      if (stored.deleted && !deleted) return { id: c.id, status: "gone" };
      return { id: c.id, status: "conflict", record: { ...stored } };
    }
    const rec: StoredRecord = { id: c.id, kind: typeof c.kind === "string" ? c.kind : "", updatedAt: c.updatedAt, deleted, data: deleted ? null : c.data ?? null, rev: ++s.rev };
    s.records.set(c.id, rec);
    return { id: c.id, status: "applied", rev: rec.rev };
  }

  // ---- control -------------------------------------------------------------

  /** A record written by another device. */
  put(base: string, record: { id: string; kind?: string; updatedAt: number; deleted?: boolean; data?: unknown }): StoredRecord {
    const s = this.state(base);
    const rec: StoredRecord = { id: record.id, kind: record.kind ?? "", updatedAt: record.updatedAt, deleted: record.deleted === true, data: record.deleted ? null : record.data ?? null, rev: ++s.rev };
    s.records.set(rec.id, rec);
    return { ...rec };
  }

  failNext(base: string, times: number): void {
    this.state(base).failNext = times;
  }

  /** Drops tombstones; a client whose revision is older must start over. */
  compact(base: string): void {
    const s = this.state(base);
    for (const [id, r] of s.records) if (r.deleted) s.records.delete(id);
    s.compactedAt = s.rev;
  }

  dump(base: string): { rev: number; epoch: number; compactedAt: number; records: StoredRecord[] } {
    const s = this.state(base);
    return { rev: s.rev, epoch: s.epoch, compactedAt: s.compactedAt, records: [...s.records.values()].map((r) => ({ ...r })) };
  }

  /** Makes the fake shell answer `api_request` for the records paths through this backend. */
  answer(shell: FakeShell): void {
    shell.on("api_request", (args) => {
      const { method, path, body } = args as { method: string; path: string; body: unknown };
      const r = this.handle(method, path, body);
      return r.status === 200 ? ok(r.body) : fail({ ...((r.body as { error?: object }).error ?? {}), status: r.status });
    });
  }
}
