import { afterEach, describe, expect, it } from "vitest";
import { ru } from "../i18n/dictionaries";
import { en } from "../i18n/en";
import {
  availableCredits,
  chooseOffers,
  DAY_MS,
  groupUsage,
  LOW_SHOWN_KEY,
  LOW_WARNED_KEY,
  localTaskMap,
  localUsageRows,
  lowCreditsRule,
  monthlyBase,
  parseCurrentPlan,
  parsePlans,
  readLowShown,
  readLowWarned,
  readTopup,
  readTypicalCost,
  recordGranted,
  recordLowNote,
  ringFraction,
  ringLevel,
  storeTypicalCost,
  subscriptionState,
  grantCoincidesWithLot,
  TOPUP_KEY,
  TYPICAL_TASK_KEY,
  typicalOrStored,
  typicalTaskCost,
  tasksLeft,
  type LowInput,
  type Plan,
  type UsageRow,
} from "./credits";
import { usageTexts } from "./texts";

afterEach(() => localStorage.clear());

const row = (credits: unknown, at: number, status: unknown = "completed") => ({ created_at: at, credits_used: credits, status });

describe("typical task cost", () => {
  const now = Date.UTC(2026, 4, 20);
  it.each([
    ["odd count: the middle value", [5, 9, 40], 9],
    ["even count: mean of the two middle values, rounded", [5, 9, 10, 40], 10],
    ["even count rounds halves up", [1, 2, 3, 4], 3],
    ["two usable rows are too few", [5, 9], null],
    ["running, zero, negative and non-finite rows do not count", [5, 0, -3, Number.NaN, "7"], null],
    ["a median below one is one", [0.2, 0.3, 0.4], 1],
  ])("%s", (_name, costs, expected) => {
    const rows = (costs as unknown[]).map((c, i) => row(c, now - i * 1000));
    expect(typicalTaskCost(rows)).toBe(expected);
  });

  it("takes only the 20 newest rows and skips running ones", () => {
    const old = Array.from({ length: 30 }, (_, i) => row(1000, now - 1e6 - i));
    const recent = Array.from({ length: 20 }, (_, i) => row(10, now - i));
    expect(typicalTaskCost([...old, ...recent, row(1, now + 5, "running")])).toBe(10);
  });

  it("falls back to the stored value for 7 days; junk and old records count as absent", () => {
    storeTypicalCost(42, now - 6 * DAY_MS);
    expect(typicalOrStored([row(5, now)], now)).toBe(42);
    expect(typicalOrStored([row(5, now), row(7, now), row(9, now)], now)).toBe(7);
    storeTypicalCost(42, now - 7 * DAY_MS);
    expect(readTypicalCost(now)).toBeNull();
    localStorage.setItem(TYPICAL_TASK_KEY, "{not json");
    expect(readTypicalCost(now)).toBeNull();
    localStorage.setItem(TYPICAL_TASK_KEY, JSON.stringify({ typical: "42", at: now }));
    expect(readTypicalCost(now)).toBeNull();
  });

  it("tasks left and available credits", () => {
    expect(tasksLeft(95, 10)).toBe(9);
    expect(tasksLeft(5, 10)).toBe(0);
    expect(tasksLeft(0, 10)).toBeNull();
    expect(tasksLeft(100, null)).toBeNull();
    expect(availableCredits({ credits_available: 7, credits_balance: 100 })).toBe(7);
    expect(availableCredits({ credits_balance: 10, credits_reserved: 15 })).toBe(0);
    expect(availableCredits(null)).toBeNull();
  });
});

const plan = (plan_id: string, price_rub: number, monthly_credits: number, extra: Partial<Plan> = {}): Plan => ({
  plan_id,
  title: plan_id,
  kind: "subscription",
  enabled: true,
  price_rub,
  monthly_credits,
  ...extra,
});

describe("plans and offers", () => {
  const plans = [
    plan("pro", 1490, 4000),
    plan("free", 0, 300),
    plan("start", 490, 1000),
    plan("pack", 290, 500, { kind: "topup" }),
    plan("old", 990, 2000, { enabled: false }),
  ];
  const who = { quickBuy: true, isGuest: false };
  const current = (id: string, price: number, credits: number) => parseCurrentPlan({ plan_id: id, price_rub: price, monthly_credits: credits });
  const ids = (offers: ReturnType<typeof chooseOffers>) => offers.map((o) => `${o.plan.plan_id}${o.primary ? "*" : ""}`);

  it.each([
    ["a free user sees the two smallest paid plans, the bigger as primary", plans, parseCurrentPlan(null), who, ["start", "pro*"]],
    ["a free user with one paid plan sees it as primary", [plans[2], plans[3]], current("free", 0, 300), who, ["start*"]],
    ["a subscriber of the largest plan gets only the top-up, as primary", plans, current("pro", 1490, 4000), who, ["pack*"]],
    ["a smaller subscriber gets the bigger plan as primary and the top-up", plans, current("start", 490, 1000), who, ["pro*", "pack"]],
    ["no paid plans: nothing", [plans[1], plans[3]], parseCurrentPlan(null), who, []],
    ["a guest: nothing", plans, parseCurrentPlan(null), { quickBuy: true, isGuest: true }, []],
    ["quick buying off: nothing", plans, parseCurrentPlan(null), { quickBuy: false, isGuest: false }, []],
  ] as const)("%s", (_name, list, cur, w, expected) => {
    expect(ids(chooseOffers(list as Plan[], cur, w))).toEqual(expected);
  });

  it("skips plans with missing or negative numbers, keeps unknown kinds as subscriptions, and survives junk", () => {
    const parsed = parsePlans({
      plans: [
        { plan_id: "a", price_rub: 100, monthly_credits: 10, kind: "weird" },
        { plan_id: "b", price_rub: -1, monthly_credits: 10 },
        { plan_id: "c", price_rub: 100 },
        { plan_id: "d", price_rub: 100, monthly_credits: -5 },
        { price_rub: 100, monthly_credits: 5 },
        null,
        "x",
      ],
    });
    expect(parsed.map((p) => [p.plan_id, p.kind])).toEqual([["a", "weird"]]);
    expect(parsePlans({ plans: "nope" })).toEqual([]);
    expect(parsePlans(null)).toEqual([]);
  });
});

describe("credits ring", () => {
  it.each([
    [150, 1000, "low"],
    [90, 1000, "critical"],
    [100, 1000, "low"],
    [200, 1000, "normal"],
    [99.9, 1000, "critical"],
    [0, 1000, "critical"],
    [5000, 1000, "normal"],
  ])("%d of %d is %s", (available, base, level) => {
    expect(ringLevel(ringFraction(available, base))).toBe(level);
  });

  it("a plan without monthly credits has a base of a million", () => {
    expect(monthlyBase({ monthly_credits: 0 })).toBe(1_000_000);
    expect(monthlyBase(null)).toBe(1_000_000);
    expect(ringLevel(ringFraction(150_000, monthlyBase(null)))).toBe("low");
  });
});

describe("subscription states", () => {
  const now = Date.UTC(2026, 4, 20, 15);
  const sub = (p: Record<string, unknown>) => subscriptionState(parseCurrentPlan(p), now);
  it.each([
    ["ends without renewal", { plan_id: "pro", title: "Про", price_rub: 1490, subscription_expires_at: now + 5 * DAY_MS }, { kind: "ends", at: now + 5 * DAY_MS, planTitle: "Про" }],
    [
      "renews 12 h before expiry at the renewal price",
      { plan_id: "pro", title: "Про", price_rub: 1490, renewal_price_rub: 990, monthly_credits: 4000, subscription_expires_at: now + DAY_MS, subscription_auto_renew: true },
      { kind: "renewal", at: now + 12 * 3_600_000, priceRub: 990, credits: 4000, planTitle: "Про" },
    ],
    [
      "renewal not before now",
      { plan_id: "pro", price_rub: 1490, monthly_credits: 4000, subscription_expires_at: now + 3_600_000, subscription_auto_renew: true },
      { kind: "renewal", at: now, priceRub: 1490 },
    ],
    [
      "the next charge when the service gives it",
      { plan_id: "pro", price_rub: 1490, monthly_credits: 4000, subscription_expires_at: now + DAY_MS, subscription_auto_renew: true, next_charge_at: now + 100 },
      { kind: "renewal", at: now + 100 },
    ],
    ["free grant on the 1st at 00:00 UTC", { monthly_credits: 300 }, { kind: "free_grant", at: Date.UTC(2026, 5, 1), credits: 300 }],
    ["waitlisted free seat: none", { monthly_credits: 300, free_seat: "waitlisted" }, null],
    ["an expired paid plan: none", { plan_id: "pro", price_rub: 1490, monthly_credits: 4000, subscription_expires_at: now - 1 }, null],
    ["no monthly credits: none", { plan_id: "free" }, null],
  ])("%s", (_name, p, expected) => {
    const state = sub(p);
    if (expected === null) expect(state).toBeNull();
    else expect(state).toMatchObject(expected);
  });

  it("a free grant coincides with a lot expiring within 60 s of it", () => {
    const state = sub({ monthly_credits: 300 });
    expect(grantCoincidesWithLot(state, Date.UTC(2026, 5, 1) + 59_000)).toBe(true);
    expect(grantCoincidesWithLot(state, new Date(Date.UTC(2026, 5, 1) - 30_000).toISOString())).toBe(true);
    expect(grantCoincidesWithLot(state, Date.UTC(2026, 5, 1) + 61_000)).toBe(false);
    expect(grantCoincidesWithLot(state, null)).toBe(false);
  });
});

describe("low-credits rules", () => {
  const now = Date.UTC(2026, 4, 20, 12);
  const input = (patch: Partial<LowInput> = {}): LowInput => ({
    taskId: "t1",
    status: "completed",
    finishedAt: now - 60_000,
    creditsUsed: 10,
    creditsWrittenOff: 0,
    available: 100,
    userId: "u1",
    granted: 1500,
    topup: readTopup("u1"),
    plan: { monthly_credits: 1000 },
    now,
    warned: readLowWarned("u1"),
    shown: readLowShown(now),
    ...patch,
  });

  it("tracks top-ups per user from the total granted", () => {
    expect(recordGranted("u1", 1000)).toEqual({ userId: "u1", granted: 1000, topup: 0 });
    expect(recordGranted("u1", 1500)).toEqual({ userId: "u1", granted: 1500, topup: 500 });
    expect(recordGranted("u1", 1400)).toEqual({ userId: "u1", granted: 1400, topup: 500 });
    expect(readTopup("u2")).toBeNull();
    expect(recordGranted("u2", 50)).toEqual({ userId: "u2", granted: 50, topup: 0 });
    localStorage.setItem(TOPUP_KEY, "]]");
    expect(readTopup("u2")).toBeNull();
  });

  it("share: once per grant per user, again under the same task; records and telemetry due", () => {
    recordGranted("u1", 1000);
    recordGranted("u1", 1500);
    const first = input();
    const decision = lowCreditsRule(first);
    expect(decision).toEqual({ rule: "share", base: 500, baseSource: "topup" });
    expect(recordLowNote(decision!, first)).toBe(true);
    expect(JSON.parse(localStorage.getItem(LOW_WARNED_KEY)!)).toEqual({ userId: "u1", granted: 1500, taskId: "t1" });
    expect(JSON.parse(localStorage.getItem(LOW_SHOWN_KEY)!)).toEqual({ taskId: "t1", at: now });
    // The same task again (a reload): shown, nothing newly recorded.
    const again = input();
    expect(lowCreditsRule(again)?.rule).toBe("share");
    expect(recordLowNote(lowCreditsRule(again)!, again)).toBe(false);
    // Another task on the same grant: not "share"; "one_task" is blocked by the note of 24 h.
    expect(lowCreditsRule(input({ taskId: "t2" }))).toBeNull();
    // Another user's warning does not count for this one.
    expect(lowCreditsRule(input({ taskId: "t2", userId: "u9", warned: readLowWarned("u9"), topup: { userId: "u9", granted: 1500, topup: 500 }, shown: null }))?.rule).toBe("share");
  });

  it("share needs 20 % of the last top-up or less", () => {
    const topup = { userId: "u1", granted: 1500, topup: 500 };
    expect(lowCreditsRule(input({ topup, available: 100 }))?.rule).toBe("share");
    expect(lowCreditsRule(input({ topup, available: 101, creditsUsed: 1 }))).toBeNull();
  });

  it("one_task: less than twice what the task used, once per 24 h under another task", () => {
    const first = input({ available: 19, creditsUsed: 10 });
    const decision = lowCreditsRule(first);
    expect(decision).toEqual({ rule: "one_task", base: 1000, baseSource: "plan" });
    expect(recordLowNote(decision!, first)).toBe(true);
    expect(localStorage.getItem(LOW_WARNED_KEY)).toBeNull();
    expect(lowCreditsRule(input({ taskId: "t2", available: 19 }))).toBeNull();
    expect(lowCreditsRule(input({ taskId: "t2", available: 19, now: now + DAY_MS, shown: readLowShown(now + DAY_MS), finishedAt: now + DAY_MS }))?.rule).toBe("one_task");
    expect(lowCreditsRule(input({ available: 20 }))).toBeNull();
  });

  it.each([
    ["a write-off", { creditsWrittenOff: 5 }],
    ["not completed", { status: "failed" }],
    ["later than 15 minutes", { finishedAt: now - 16 * 60_000 }],
    ["nothing available", { available: 0 }],
    ["no balance", { available: null }],
  ])("no note with %s", (_name, patch) => {
    expect(lowCreditsRule(input({ available: 5, ...patch } as Partial<LowInput>))).toBeNull();
  });
});

describe("usage grouping", () => {
  const now = new Date(2026, 4, 20, 12).getTime();
  const task = (id: string, patch: Record<string, unknown>) => ({ task: { id, startedAt: new Date(now - DAY_MS).toISOString(), creditsUsed: 10, ...patch } });
  const chats = [
    { id: "c1", title: "Отчёт", messages: [task("a1", { status: "completed", workMs: 60_000 }), task("a2", { status: "completed", creditsWrittenOff: 3 })] },
    { id: "c2", title: "  ", messages: [task("b1", { status: "waiting_credits" })] },
    { id: "c3", title: "Счета", messages: [task("d1", { status: "stopped" })] },
  ];
  const map = localTaskMap(chats, "Новая задача");
  const r = (task_id: string, credits: unknown, status: unknown, at = now - DAY_MS, extra: Partial<UsageRow> = {}): UsageRow => ({ task_id, created_at: at, credits_used: credits, status, ...extra });

  it("groups a chat's tasks, names unknown tasks by device, maps every status, drops zero groups", () => {
    const rows = [
      r("a1", 10, "completed", now - 2 * DAY_MS),
      r("a2", 15, "completed", now - DAY_MS, { duration_ms: 5000 }),
      r("b1", 4, "running"),
      r("d1", 3, "cost_limit"),
      r("x1", 7, "failed", now - 3 * DAY_MS, { this_device: true }),
      r("y1", 2, "weird"),
      r("z1", 0, "completed"),
      r("z2", -5, "stopped"),
    ];
    const s = groupUsage(rows, map, now);
    const byKey = Object.fromEntries(s.groups.map((g) => [g.key, g]));
    expect(s.groups.map((g) => g.key)).toEqual(["chat:c1", "task:x1", "chat:c2", "chat:c3", "task:y1"]);
    expect(byKey["chat:c1"]).toMatchObject({ title: "Отчёт", credits: 25, runs: 2, status: "finished_on_us", workMs: 65_000 });
    expect(byKey["chat:c2"]).toMatchObject({ title: "Новая задача", status: "paused" });
    expect(byKey["chat:c3"].status).toBe("stopped");
    expect(byKey["task:x1"]).toMatchObject({ titleKind: "deleted", status: "failed", title: null });
    expect(byKey["task:y1"]).toMatchObject({ titleKind: "other_device", status: "unfinished" });
    expect(s.totalCredits).toBe(41);
    expect(s.averageTaskCredits).toBe(8);
  });

  it.each([
    ["completed", undefined, "done"],
    ["completed", { creditsWrittenOff: 2 }, "finished_on_us"],
    ["stopped", undefined, "stopped"],
    ["cost_limit", undefined, "stopped"],
    ["failed", undefined, "failed"],
    ["running", { status: "waiting_credits" }, "paused"],
    ["running", { status: "failed" }, "failed"],
    ["running", { status: "running" }, "running"],
    ["running", null, "unfinished"],
  ])("row status %s with local %o reads %s", (status, local, expected) => {
    const m = local === null ? new Map() : localTaskMap([{ id: "c", title: "t", messages: [task("k", { status: "completed", ...local })] }]);
    expect(groupUsage([r("k", 5, status)], m, now).groups[0].status).toBe(expected);
  });

  it("a done group with a write-off reports finished on us; the latest row sets the status", () => {
    const s = groupUsage([r("a1", 5, "failed", now - 3 * DAY_MS), r("a2", 5, "completed", now - DAY_MS)], map, now);
    expect(s.groups[0].status).toBe("finished_on_us");
  });

  it("counts days from the first start, at least 14 and at most the period", () => {
    expect(groupUsage([r("a1", 5, "completed", now - 2 * DAY_MS)], map, now).days).toHaveLength(14);
    const s = groupUsage([r("a1", 5, "completed", now - 20 * DAY_MS), r("a2", 5, "completed", now)], map, now);
    expect(s.days).toHaveLength(21);
    expect(s.days[0].credits).toBe(5);
    expect(s.days[20].credits).toBe(5);
    expect(groupUsage([r("a1", 5, "completed", now - 40 * DAY_MS)], map, now).days).toHaveLength(30);
    expect(groupUsage([], map, now)).toMatchObject({ since: now, groups: [], averageTaskCredits: null });
  });

  it("local fallback rows: tasks of the period with credits", () => {
    const local = localUsageRows(
      localTaskMap([{ id: "c", messages: [task("in", { status: "planning" }), task("old", { startedAt: new Date(now - 31 * DAY_MS).toISOString() }), task("zero", { creditsUsed: 0 })] }]),
      now,
    );
    expect(local).toEqual([{ task_id: "in", created_at: now - DAY_MS, finished_at: null, duration_ms: null, credits_used: 10, status: "running", this_device: true }]);
  });

  it.each([
    [ru, 30, "За 30 дней — 41 кредитов на 5 задач, 1 мин работы", "За 30 дней — 5 задач, 41 кредитов"],
    [ru, 21, "За 21 день — 41 кредитов на 5 задач, 1 мин работы", null],
    [ru, 22, "За 22 дня — 41 кредитов на 5 задач, 1 мин работы", null],
    [en, 30, null, null],
  ])("period texts (%#)", (dict, period, headline, short) => {
    const rows = [r("a1", 10, "completed", now - 40 * DAY_MS), r("a2", 15, "completed"), r("b1", 4, "running"), r("d1", 3, "stopped"), r("x1", 7, "failed"), r("y1", 2, "x")];
    const s = groupUsage(rows, map, now, period);
    const t = usageTexts(s, now, dict);
    if (headline) expect(t.headline).toBe(headline);
    if (short) expect(t.shortLine).toBe(short);
    expect(t.period).toMatch(dict === en ? /^(In the last|Over the last|For|Last|Since)/ : /^За/);
  });

  it("a window not yet filled reads from its first day", () => {
    const s = groupUsage([r("a1", 10, "completed", new Date(2026, 4, 3, 9).getTime())], map, now);
    expect(usageTexts(s, now, ru).period).toBe("С 3 мая");
  });
});
