// The credit arithmetic the workspace cards and the billing section share:
// what is available, what the subscription does next, how big a usual task
// is, which plans to offer, when to warn about low credits, and how the
// spending of the last weeks groups into tasks. Pure functions over plain
// records; the only state is the few page-storage records read and written
// through the small helpers at the end.

import { readItem, writeItem } from "../platform/storage";

export const HOUR_MS = 3_600_000;
export const DAY_MS = 24 * HOUR_MS;
export const TYPICAL_TASK_KEY = "velora-credits-typical-task";
export const TOPUP_KEY = "velora-credits-topup";
export const LOW_WARNED_KEY = "velora-credits-low-warned";
export const LOW_SHOWN_KEY = "velora-credits-low-shown";
export const TYPICAL_VALID_MS = 7 * DAY_MS;
export const LOW_SHOWN_VALID_MS = DAY_MS;
export const CARD_WINDOW_MS = 15 * 60_000;
export const NO_MONTHLY_BASE = 1_000_000;
export const TYPICAL_ROWS = 20;
export const TYPICAL_MIN_ROWS = 3;
export const USAGE_PERIOD_DAYS = 30;
export const USAGE_MIN_DAYS = 14;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

/** A time as ms: a number as is, a date text parsed; null otherwise. */
export function toMs(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim()) {
    const n = Number(value);
    if (Number.isFinite(n) && /^\d+$/.test(value.trim())) return n;
    const parsed = Date.parse(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

// ---- balance --------------------------------------------------------------

export interface BalanceLike {
  credits_balance?: unknown;
  credits_reserved?: unknown;
  credits_available?: unknown;
  total_granted?: unknown;
  nearest_lot_expires_at?: unknown;
}

/** The credits a task can spend now; null without a balance. */
export function availableCredits(balance: BalanceLike | null | undefined): number | null {
  if (!balance) return null;
  const available = finite(balance.credits_available);
  if (available !== null) return available;
  const total = finite(balance.credits_balance);
  if (total === null) return null;
  return Math.max(0, total - (finite(balance.credits_reserved) ?? 0));
}

// ---- plans ----------------------------------------------------------------

export interface Plan {
  plan_id: string;
  title: string;
  kind: string;
  enabled: boolean;
  price_rub: number;
  monthly_credits: number;
}

export interface CurrentPlan {
  /** "free" when the account has none. */
  plan_id: string;
  title: string;
  price_rub: number;
  renewal_price_rub: number | null;
  monthly_credits: number;
  subscription_expires_at: number | null;
  subscription_auto_renew: boolean;
  next_charge_at: number | null;
  free_seat: string | null;
  waitlist_position: number | null;
}

const nonNegative = (v: unknown): number | null => {
  const n = finite(v);
  return n !== null && n >= 0 ? n : null;
};

/** One plan of `/plans`; null when it has no id, or its price or credits are missing or negative. */
export function parsePlan(raw: unknown): Plan | null {
  if (!isObject(raw)) return null;
  const id = text(raw.plan_id);
  const price = nonNegative(raw.price_rub);
  const credits = nonNegative(raw.monthly_credits);
  if (!id || price === null || credits === null) return null;
  return {
    plan_id: id,
    title: text(raw.title) ?? id,
    kind: text(raw.kind) ?? "subscription",
    enabled: raw.enabled !== false,
    price_rub: price,
    monthly_credits: credits,
  };
}

/** The usable plans of a `/plans` reply (or of its `plans` list); junk gives none. */
export function parsePlans(raw: unknown): Plan[] {
  const list = Array.isArray(raw) ? raw : isObject(raw) && Array.isArray(raw.plans) ? raw.plans : [];
  const out: Plan[] = [];
  for (const entry of list) {
    const plan = parsePlan(entry);
    if (plan) out.push(plan);
  }
  return out;
}

/** The account's plan from `/me`; a missing or unreadable one is the free plan. */
export function parseCurrentPlan(raw: unknown): CurrentPlan {
  const r = isObject(raw) ? raw : {};
  const id = text(r.plan_id) ?? "free";
  return {
    plan_id: id,
    title: text(r.title) ?? id,
    price_rub: nonNegative(r.price_rub) ?? 0,
    renewal_price_rub: nonNegative(r.renewal_price_rub),
    monthly_credits: nonNegative(r.monthly_credits) ?? 0,
    subscription_expires_at: toMs(r.subscription_expires_at),
    subscription_auto_renew: r.subscription_auto_renew === true,
    next_charge_at: toMs(r.next_charge_at),
    free_seat: text(r.free_seat),
    waitlist_position: finite(r.waitlist_position),
  };
}

export const isTopup = (plan: Pick<Plan, "kind">): boolean => plan.kind === "topup";

/** A plan's monthly base: its monthly credits, or a million for a plan without them. */
export function monthlyBase(plan: { monthly_credits?: number } | null | undefined): number {
  const credits = plan?.monthly_credits ?? 0;
  return credits > 0 ? credits : NO_MONTHLY_BASE;
}

function byCredits(a: Plan, b: Plan): number {
  return a.monthly_credits - b.monthly_credits || a.price_rub - b.price_rub || (a.plan_id < b.plan_id ? -1 : a.plan_id > b.plan_id ? 1 : 0);
}

/** Enabled paid subscription plans, smallest first. */
export function paidPlans(plans: readonly Plan[]): Plan[] {
  return plans.filter((p) => p.enabled && !isTopup(p) && p.price_rub > 0).sort(byCredits);
}

/** The first enabled paid top-up in the same order. */
export function firstTopup(plans: readonly Plan[]): Plan | null {
  return plans.filter((p) => p.enabled && isTopup(p) && p.price_rub > 0).sort(byCredits)[0] ?? null;
}

export interface Offer {
  plan: Plan;
  primary: boolean;
}

/** Up to two plans to buy on the spot. */
export function chooseOffers(
  plans: readonly Plan[],
  current: Pick<CurrentPlan, "plan_id" | "price_rub" | "monthly_credits"> | null,
  who: { quickBuy: boolean; isGuest: boolean },
): Offer[] {
  if (!who.quickBuy || who.isGuest) return [];
  const paid = paidPlans(plans);
  const topup = firstTopup(plans);
  if (!current || current.plan_id === "free" || !(current.price_rub > 0)) {
    if (paid.length === 0) return [];
    if (paid.length === 1) return [{ plan: paid[0], primary: true }];
    return [
      { plan: paid[0], primary: false },
      { plan: paid[1], primary: true },
    ];
  }
  const bigger = paid.find((p) => p.plan_id !== current.plan_id && p.monthly_credits > current.monthly_credits) ?? null;
  const out: Offer[] = [];
  if (bigger) out.push({ plan: bigger, primary: true });
  if (topup) out.push({ plan: topup, primary: !bigger });
  return out;
}

// ---- subscription ---------------------------------------------------------

export type SubscriptionState =
  | { kind: "ends"; at: number; planTitle: string }
  | { kind: "renewal"; at: number; priceRub: number; credits: number; planTitle: string }
  | { kind: "free_grant"; at: number; credits: number }
  | null;

/** The first day of the month after `now`, 00:00 UTC. */
export function nextMonthStartUtc(now: number): number {
  const d = new Date(now);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1);
}

/** What the account's plan does next: ends, renews, or grants free credits. */
export function subscriptionState(plan: CurrentPlan | null, now: number): SubscriptionState {
  if (!plan) return null;
  const expires = plan.subscription_expires_at;
  if (expires !== null && expires > now) {
    if (!plan.subscription_auto_renew) return { kind: "ends", at: expires, planTitle: plan.title };
    const at = plan.next_charge_at ?? Math.max(now, expires - 12 * HOUR_MS);
    return {
      kind: "renewal",
      at,
      priceRub: plan.renewal_price_rub ?? plan.price_rub,
      credits: plan.monthly_credits,
      planTitle: plan.title,
    };
  }
  if (plan.free_seat === "waitlisted" || plan.price_rub > 0 || !(plan.monthly_credits > 0)) return null;
  return { kind: "free_grant", at: nextMonthStartUtc(now), credits: plan.monthly_credits };
}

/** The free grant and the nearest expiring batch of credits fall on the same moment (within a minute). */
export function grantCoincidesWithLot(state: SubscriptionState, lotExpiresAt: unknown): boolean {
  const lot = toMs(lotExpiresAt);
  return state?.kind === "free_grant" && lot !== null && Math.abs(lot - state.at) <= 60_000;
}

/** A subscription is running (the subscription and refund sections show). */
export function subscriptionActive(plan: CurrentPlan | null, now: number): boolean {
  return plan !== null && plan.subscription_expires_at !== null && plan.subscription_expires_at > now;
}

// ---- typical task, tasks left -------------------------------------------

export interface TaskCostRow {
  created_at: unknown;
  credits_used: unknown;
  status: unknown;
}

/** The median cost of the 20 newest finished tasks with credits; null with fewer than 3. */
export function typicalTaskCost(rows: readonly TaskCostRow[]): number | null {
  const usable: Array<{ at: number; credits: number }> = [];
  for (const row of rows) {
    const credits = finite(row.credits_used);
    if (row.status === "running" || credits === null || credits <= 0) continue;
    usable.push({ at: toMs(row.created_at) ?? 0, credits });
  }
  usable.sort((a, b) => b.at - a.at);
  const recent = usable.slice(0, TYPICAL_ROWS).map((r) => r.credits).sort((a, b) => a - b);
  if (recent.length < TYPICAL_MIN_ROWS) return null;
  const mid = recent.length >> 1;
  const median = recent.length % 2 === 1 ? recent[mid] : (recent[mid - 1] + recent[mid]) / 2;
  return Math.max(1, Math.round(median));
}

/** The stored typical cost while it is younger than 7 days. */
export function readTypicalCost(now: number): number | null {
  const record = readJson(TYPICAL_TASK_KEY);
  const typical = finite(record?.typical);
  const at = finite(record?.at);
  if (typical === null || typical <= 0 || at === null || now - at >= TYPICAL_VALID_MS || at > now + DAY_MS) return null;
  return typical;
}

export function storeTypicalCost(typical: number, now: number): void {
  writeItem(TYPICAL_TASK_KEY, JSON.stringify({ typical, at: now }));
}

/** The typical cost from the rows, else the stored one. */
export function typicalOrStored(rows: readonly TaskCostRow[], now: number): number | null {
  return typicalTaskCost(rows) ?? readTypicalCost(now);
}

/** The workspace's task rows: start, credits and final status ("running" while live). */
export function taskCostRows(chats: readonly ChatLikeForCredits[]): TaskCostRow[] {
  const rows: TaskCostRow[] = [];
  for (const chat of chats) {
    for (const m of chat.messages ?? []) {
      const t = m?.task;
      if (!t) continue;
      rows.push({ created_at: toMs(t.startedAt) ?? 0, credits_used: t.creditsUsed, status: FINAL.has(String(t.status)) ? t.status : "running" });
    }
  }
  return rows;
}

/** Whole typical tasks that fit; null unless both numbers are above 0. */
export function tasksLeft(available: number | null, typical: number | null): number | null {
  if (available === null || typical === null || !(available > 0) || !(typical > 0)) return null;
  return Math.floor(available / typical);
}

// ---- ring -----------------------------------------------------------------

export type RingLevel = "critical" | "low" | "normal";

export function ringFraction(available: number, base: number): number {
  if (!(base > 0)) return 0;
  return Math.min(1, Math.max(0, available / base));
}

export function ringLevel(fraction: number): RingLevel {
  return fraction < 0.1 ? "critical" : fraction < 0.2 ? "low" : "normal";
}

// ---- top-up record, low-credits note --------------------------------------

export interface TopupRecord {
  userId: string;
  granted: number;
  topup: number;
}

/** The top-up record after seeing `granted` for `userId`. */
export function nextTopup(previous: TopupRecord | null, userId: string, granted: number): TopupRecord {
  if (!previous || previous.userId !== userId) return { userId, granted, topup: 0 };
  if (granted > previous.granted) return { userId, granted, topup: granted - previous.granted };
  if (granted < previous.granted) return { ...previous, granted };
  return previous;
}

export function readTopup(userId: string): TopupRecord | null {
  const r = readJson(TOPUP_KEY);
  if (!r || r.userId !== userId || finite(r.granted) === null) return null;
  return { userId, granted: r.granted as number, topup: Math.max(0, finite(r.topup) ?? 0) };
}

/** Tracks `total_granted` per user; gives the record now stored. */
export function recordGranted(userId: string, granted: number): TopupRecord {
  const previous = readTopup(userId);
  const next = nextTopup(previous, userId, granted);
  if (next !== previous) writeItem(TOPUP_KEY, JSON.stringify(next));
  return next;
}

export type LowRule = "share" | "one_task";

export interface LowWarned {
  userId: string;
  granted: number;
  taskId: string;
}
export interface LowShown {
  taskId: string;
  at: number;
}

export function readLowWarned(userId: string): LowWarned | null {
  const r = readJson(LOW_WARNED_KEY);
  if (!r || r.userId !== userId || finite(r.granted) === null || typeof r.taskId !== "string") return null;
  return { userId, granted: r.granted as number, taskId: r.taskId };
}

export function readLowShown(now: number): LowShown | null {
  const r = readJson(LOW_SHOWN_KEY);
  const at = finite(r?.at);
  if (!r || typeof r.taskId !== "string" || at === null || now - at >= LOW_SHOWN_VALID_MS || at > now + DAY_MS) return null;
  return { taskId: r.taskId, at };
}

export interface LowInput {
  taskId: string;
  status: unknown;
  finishedAt: number | null;
  creditsUsed: number;
  creditsWrittenOff: number;
  available: number | null;
  userId: string;
  granted: number;
  topup: TopupRecord | null;
  plan: { monthly_credits?: number } | null;
  now: number;
  warned: LowWarned | null;
  shown: LowShown | null;
}

export interface LowDecision {
  rule: LowRule;
  base: number;
  baseSource: "topup" | "plan";
}

/** Whether a low-credits note stands under this task, and by which rule. */
export function lowCreditsRule(input: LowInput): LowDecision | null {
  if (input.status !== "completed" || input.creditsWrittenOff > 0) return null;
  if (input.finishedAt === null || input.now - input.finishedAt > CARD_WINDOW_MS || input.now < input.finishedAt - 60_000) return null;
  const available = input.available;
  if (available === null || !(available > 0)) return null;
  const hasTopup = input.topup !== null && input.topup.topup > 0;
  const base = hasTopup ? (input.topup as TopupRecord).topup : monthlyBase(input.plan);
  const baseSource = hasTopup ? "topup" : "plan";
  if (hasTopup && available <= 0.2 * base) {
    const w = input.warned;
    const sameGrant = w !== null && w.userId === input.userId && w.granted === input.granted;
    if (!sameGrant || w?.taskId === input.taskId) return { rule: "share", base, baseSource };
  }
  if (input.creditsUsed > 0 && available < 2 * input.creditsUsed) {
    if (!input.shown || input.shown.taskId === input.taskId) return { rule: "one_task", base, baseSource };
  }
  return null;
}

/** Stores what a decided note records; true when "credits_low_shown" is due. */
export function recordLowNote(decision: LowDecision, input: Pick<LowInput, "taskId" | "userId" | "granted" | "warned" | "shown" | "now">): boolean {
  let warnedNew = false;
  if (decision.rule === "share" && !(input.warned && input.warned.granted === input.granted)) {
    writeItem(LOW_WARNED_KEY, JSON.stringify({ userId: input.userId, granted: input.granted, taskId: input.taskId }));
    warnedNew = true;
  }
  let shownNew = false;
  if (!input.shown) {
    writeItem(LOW_SHOWN_KEY, JSON.stringify({ taskId: input.taskId, at: input.now }));
    shownNew = true;
  }
  return decision.rule === "share" ? warnedNew || shownNew : shownNew;
}

// ---- the cards' time window ---------------------------------------------

/** The credits-finished card: a completed task with a write-off, within 15 minutes, while nothing is available. */
export function showsFinishedCard(task: { status?: unknown; creditsWrittenOff?: unknown; finishedAt?: unknown }, available: number | null, now: number): boolean {
  if (task.status !== "completed" || !((finite(task.creditsWrittenOff) ?? 0) > 0)) return false;
  const finished = toMs(task.finishedAt);
  if (finished === null || now - finished > CARD_WINDOW_MS) return false;
  return available === null || available <= 0;
}

// ---- usage grouping -------------------------------------------------------

const FINAL = new Set(["completed", "failed", "stopped"]);

export interface ChatLikeForCredits {
  id: string;
  title?: string;
  messages?: ReadonlyArray<{ task?: TaskLikeForCredits | null } | null>;
}

export interface TaskLikeForCredits {
  id?: string;
  status?: unknown;
  startedAt?: unknown;
  finishedAt?: unknown;
  workMs?: unknown;
  durationMs?: unknown;
  creditsUsed?: unknown;
  creditsWrittenOff?: unknown;
}

export interface LocalTask {
  chatId: string;
  chatTitle: string;
  status: string;
  startedAt: number;
  workMs: number | null;
  durationMs: number | null;
  creditsUsed: number;
  creditsWrittenOff: number;
}

export type LocalTaskMap = Map<string, LocalTask>;

/** Every task of every chat by id, with its chat's shown title. */
export function localTaskMap(chats: readonly ChatLikeForCredits[], untitled = ""): LocalTaskMap {
  const map: LocalTaskMap = new Map();
  for (const chat of chats) {
    const title = (typeof chat.title === "string" && chat.title.trim()) || untitled;
    for (const m of chat.messages ?? []) {
      const t = m?.task;
      if (!t || typeof t.id !== "string" || !t.id) continue;
      map.set(t.id, {
        chatId: chat.id,
        chatTitle: title,
        status: typeof t.status === "string" ? t.status : "",
        startedAt: toMs(t.startedAt) ?? 0,
        workMs: finite(t.workMs),
        durationMs: finite(t.durationMs),
        creditsUsed: finite(t.creditsUsed) ?? 0,
        creditsWrittenOff: finite(t.creditsWrittenOff) ?? 0,
      });
    }
  }
  return map;
}

export interface UsageRow {
  task_id: string;
  created_at: unknown;
  finished_at?: unknown;
  duration_ms?: unknown;
  credits_used: unknown;
  status: unknown;
  this_device?: boolean;
}

/** The service's usage rows; junk entries are dropped, a missing list gives null. */
export function parseUsageRows(raw: unknown): UsageRow[] | null {
  if (!isObject(raw) || !Array.isArray(raw.tasks)) return null;
  return raw.tasks.filter((r): r is UsageRow => isObject(r) && typeof r.task_id === "string" && r.task_id !== "");
}

/** The rows the usage view shows when the service's list is unavailable. */
export function localUsageRows(map: LocalTaskMap, now: number, days = USAGE_PERIOD_DAYS): UsageRow[] {
  const since = now - days * DAY_MS;
  const rows: UsageRow[] = [];
  for (const [id, t] of map) {
    if (t.startedAt < since || !(t.creditsUsed > 0)) continue;
    rows.push({
      task_id: id,
      created_at: t.startedAt,
      finished_at: null,
      duration_ms: t.durationMs,
      credits_used: t.creditsUsed,
      status: FINAL.has(t.status) ? t.status : "running",
      this_device: true,
    });
  }
  return rows;
}

export type UsageStatus = "done" | "finished_on_us" | "stopped" | "failed" | "paused" | "running" | "unfinished";

function finalStatus(status: string, local: LocalTask | undefined): UsageStatus | null {
  if (status === "completed") return local && local.creditsWrittenOff > 0 ? "finished_on_us" : "done";
  if (status === "stopped" || status === "cost_limit") return "stopped";
  if (status === "failed") return "failed";
  return null;
}

/** A usage row's status, with the local task's knowledge where the row has none. */
export function usageStatus(status: unknown, local: LocalTask | undefined): UsageStatus {
  const own = finalStatus(typeof status === "string" ? status : "", local);
  if (own) return own;
  if (!local) return "unfinished";
  if (local.status === "waiting_credits") return "paused";
  return finalStatus(local.status, local) ?? "running";
}

export interface UsageGroup {
  key: string;
  title: string | null;
  /** "deleted" for a task of this device no chat holds, "other_device" for a task of another. */
  titleKind: "chat" | "deleted" | "other_device";
  credits: number;
  workMs: number;
  runs: number;
  startedAt: number;
  status: UsageStatus;
  writtenOff: boolean;
  latestAt: number;
}

export interface UsageDay {
  day: string;
  credits: number;
}

export interface UsageSummary {
  groups: UsageGroup[];
  totalCredits: number;
  totalWorkMs: number;
  since: number;
  periodDays: number;
  days: UsageDay[];
  averageTaskCredits: number | null;
}

/** "YYYY-MM-DD" in local time. */
export function localDay(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function startOfLocalDay(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole local days from `since` to `now`, both counted. */
export function daysInclusive(since: number, now: number): number {
  const a = new Date(startOfLocalDay(since));
  const b = new Date(startOfLocalDay(now));
  const utcA = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const utcB = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((utcB - utcA) / DAY_MS) + 1;
}

/** The usage rows grouped into tasks (a chat is one task), with totals and per-day sums. */
export function groupUsage(rows: readonly UsageRow[], map: LocalTaskMap, now: number, periodDays = USAGE_PERIOD_DAYS): UsageSummary {
  const groups = new Map<string, UsageGroup>();
  const perDay = new Map<string, number>();
  for (const row of rows) {
    const local = map.get(row.task_id);
    const key = local ? `chat:${local.chatId}` : `task:${row.task_id}`;
    const credits = Math.max(0, finite(row.credits_used) ?? 0);
    const work = (local?.workMs ?? null) ?? finite(row.duration_ms) ?? local?.durationMs ?? 0;
    const at = toMs(row.created_at) ?? 0;
    const status = usageStatus(row.status, local);
    let g = groups.get(key);
    if (!g) {
      g = {
        key,
        title: local ? local.chatTitle : null,
        titleKind: local ? "chat" : row.this_device === true ? "deleted" : "other_device",
        credits: 0,
        workMs: 0,
        runs: 0,
        startedAt: at,
        status,
        writtenOff: false,
        latestAt: at,
      };
      groups.set(key, g);
    }
    g.credits += credits;
    g.workMs += Math.max(0, work);
    g.runs += 1;
    if (at < g.startedAt) g.startedAt = at;
    if (at >= g.latestAt) {
      g.latestAt = at;
      g.status = status;
    }
    if (local && local.creditsWrittenOff > 0) g.writtenOff = true;
    if (credits > 0 && at > 0) {
      const day = localDay(at);
      perDay.set(day, (perDay.get(day) ?? 0) + credits);
    }
  }
  const kept: UsageGroup[] = [];
  let totalCredits = 0;
  let totalWorkMs = 0;
  let since = Infinity;
  for (const g of groups.values()) {
    if (!(g.credits > 0)) continue;
    if (g.status === "done" && g.writtenOff) g.status = "finished_on_us";
    kept.push(g);
    totalCredits += g.credits;
    totalWorkMs += g.workMs;
    if (g.startedAt < since) since = g.startedAt;
  }
  kept.sort((a, b) => b.credits - a.credits || b.startedAt - a.startedAt);
  if (!Number.isFinite(since) || since <= 0) since = now;
  const count = Math.min(periodDays, Math.max(USAGE_MIN_DAYS, daysInclusive(since, now)));
  const days: UsageDay[] = [];
  const today = new Date(startOfLocalDay(now));
  for (let i = count - 1; i >= 0; i--) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    const day = localDay(d.getTime());
    days.push({ day, credits: perDay.get(day) ?? 0 });
  }
  return {
    groups: kept,
    totalCredits,
    totalWorkMs,
    since,
    periodDays,
    days,
    averageTaskCredits: kept.length >= 3 ? Math.round(totalCredits / kept.length) : null,
  };
}

/** The period covers the whole window ("За 30 дней") or starts at `since` ("С 3 мая"). */
export function usagePeriodIsFull(summary: Pick<UsageSummary, "since" | "periodDays">, now: number): boolean {
  return now - summary.since >= summary.periodDays * DAY_MS;
}

/** A day bar's height in px: at most 56, at least 3 for a day with credits. */
export function barHeight(credits: number, busiest: number): number {
  if (!(credits > 0) || !(busiest > 0)) return 0;
  return Math.max(3, Math.round((credits / busiest) * 56));
}

// ---- storage --------------------------------------------------------------

function readJson(key: string): Record<string, unknown> | null {
  const raw = readItem(key);
  if (!raw) return null;
  try {
    const value = JSON.parse(raw);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}
