import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installHarness, reply, type Harness, type ScriptedReply } from "../testing/harness";
import { dictionaryFor, setLanguagePreference } from "../../i18n/language";
import type { TaskLike } from "../../workspace/types";
import { buildStepGroups } from "../../workspace/timeline/steps";
import { ModelClient, providerBackoffMs, type RetryNotice } from "./client";

let h: Harness;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
  h = installHarness();
});
afterEach(() => {
  h.remove();
  vi.useRealTimers();
});

const inFlight = (retry = 2) => backendError("conflict", "in flight", { reason: "call_in_flight", retryAfterSeconds: retry });

async function complete(replies: ScriptedReply[], mode = { kind: "saas" as const, autoRouting: true }) {
  h.script("*", ...replies);
  const client = new ModelClient(mode, "t9");
  const notices: RetryNotice[] = [];
  client.onRetry = (n) => notices.push(n);
  client.random = () => 0.5;
  const controller = new AbortController();
  const settled = client.complete([{ role: "user", content: "x" }], [], controller.signal).then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
  await vi.advanceTimersByTimeAsync(10 * 60_000);
  return { result: await settled, notices, client, controller };
}

describe("model call retries", () => {
  it("call in flight waits 2 s then 4 s under one call id", async () => {
    const { result, notices } = await complete([inFlight(), inFlight(), reply("ok")]);
    expect(result.ok).toBe(true);
    expect(notices).toEqual([
      { reason: "call_in_flight", seconds: 2 },
      { reason: "call_in_flight", seconds: 4 },
    ]);
    expect(new Set(h.modelCalls().map((c) => c.callId))).toEqual(new Set(["t9-1"]));
  });

  it("refund waits stop at two minutes and the wait is reported unresolved", async () => {
    const refund = backendError("conflict", "refund", { reason: "refund_in_flight" });
    const { result, notices } = await complete(Array.from({ length: 12 }, () => refund));
    expect(result.ok).toBe(false);
    expect(notices.map((n) => n.seconds)).toEqual([3, 6, 12, 24, 30, 30, 15]);
    expect(notices.reduce((s, n) => s + n.seconds, 0)).toBe(120);
  });

  it("rate limited: one wait on the first attempt, none on the second", async () => {
    const limited = backendError("rate_limited", "slow down", { retryAfterSeconds: 5 });
    const { result, notices } = await complete([limited, limited, reply("never")]);
    expect(result.ok).toBe(false);
    expect(notices).toEqual([{ reason: "rate_limited", seconds: 5 }]);
    expect(h.modelCalls()).toHaveLength(2);
  });

  it("a provider hint over 15 s is not retried; without a hint it backs off about 2 s then 6 s", async () => {
    const hinted = await complete([backendError("provider_error", "down", { retryAfterSeconds: 20 }), reply("never")]);
    expect(hinted.result.ok).toBe(false);
    expect(hinted.notices).toEqual([]);
    h.remove();
    h = installHarness();
    const plain = await complete([backendError("provider_error"), backendError("provider_error"), reply("ok")]);
    expect(plain.result.ok).toBe(true);
    expect(plain.notices).toEqual([
      { reason: "provider_unavailable", seconds: 2, attempt: 2, attempts: 3 },
      { reason: "provider_unavailable", seconds: 6, attempt: 3, attempts: 3 },
    ]);
    expect(providerBackoffMs(3, () => 0.99)).toBe(15_000);
  });

  it("offline retries once at once; the second fails the call", async () => {
    const { result, notices } = await complete([backendError("network_unavailable"), backendError("timeout"), reply("never")]);
    expect(result.ok).toBe(false);
    expect((result as { error: { code: string } }).error.code).toBe("timeout");
    expect(notices).toEqual([]);
    expect(h.modelCalls()).toHaveLength(2);
  });

  it("an unrouted mode sends no tier and the gateway command sends auto", async () => {
    const { client } = await complete([reply("ok")], { kind: "saas", autoRouting: false } as never);
    expect(h.modelCalls()[0].model).toBe("auto");
    expect(client.routingTier).toBeNull();
  });

  it("the initial tier is adopted only before the first call", async () => {
    const { client } = await complete([reply("ok")]);
    expect(client.adoptInitialTier("max")).toBe(false);
    expect(client.routingTier).toBe("plus");
    const fresh = new ModelClient({ kind: "saas", autoRouting: true }, "t2");
    expect(fresh.adoptInitialTier("max")).toBe(true);
    expect(fresh.modelName()).toBe("auto:max");
    expect(fresh.escalateTier()).toBeNull();
  });

  it("a stop during a back-off ends the call with the stop signal and one cancel_tool", async () => {
    h.script("*", inFlight(30));
    const client = new ModelClient({ kind: "saas" }, "t3");
    const controller = new AbortController();
    const settled = client.complete([], [], controller.signal).catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(1_000);
    controller.abort();
    const error = (await settled) as Error;
    expect([error.name, error.message]).toEqual(["AbortError", "Stopped"]);
    expect(h.shell.calls("cancel_tool")).toHaveLength(1);
  });
});

describe("billing pauses in a task", () => {
  it("no credits: waiting_credits, then a top-up resumes the step within 15 s", async () => {
    let balance = 0;
    h.route("GET", "/usage", () => ({ balance: { credits: balance, credits_balance: balance, credits_reserved: 0 }, days: [], tasks: [] }));
    h.script("*", backendError("insufficient_credits", "no credits"), reply("Готово."));
    const statuses: string[] = [];
    let paused: TaskLike | null = null;
    // Every poll's balance reaches the window, the ones that read nothing new too.
    const shown: unknown[] = [];
    const running = h.run({ request: "x" }, {
      onUpdate: (t) => {
        statuses.push(t.status);
        if (t.status === "waiting_credits") paused = t as TaskLike;
      },
      onBalance: (usage) => shown.push((usage.balance as { credits_balance: number }).credits_balance),
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(statuses.at(-1)).toBe("waiting_credits");
    expect(shown.length).toBeGreaterThanOrEqual(3);
    expect(new Set(shown)).toEqual(new Set([0]));
    balance = 100;
    await vi.advanceTimersByTimeAsync(15_000);
    const task = await running;
    expect(task.status).toBe("completed");
    expect(task.events.map((e) => e.kind)).toContain("credits_wait_resolved");
    expect(shown.at(-1)).toBe(100);

    // The pause line of the timeline follows the language chosen afterwards.
    const pauseLine = () => buildStepGroups(paused!).at(-1)?.items.at(-1);
    try {
      for (const language of ["ru", "en"] as const) {
        setLanguagePreference(language);
        const c = dictionaryFor(language).run.credits;
        expect(pauseLine()).toMatchObject({ title: c.paused, result: c.pausedDetail });
      }
    } finally {
      setLanguagePreference("ru");
    }
  });

  it("credits that never come stop the task after 30 minutes with the credits text", async () => {
    h.route("GET", "/usage", () => ({ balance: { credits_available: 0 } }));
    h.script("*", backendError("insufficient_credits", "no credits"));
    const running = h.run({ request: "x" });
    await vi.advanceTimersByTimeAsync(31 * 60_000);
    const task = await running;
    expect(task.status).toBe("stopped");
    expect(task.stopReason).toBe("credits");
    expect(task.summary).toMatch(/^Кредиты закончились и за полчаса не пополнились — остановила задачу\. Ни одного действия/);
  });

  it.each([
    [true, "completed"],
    [false, "stopped"],
  ])("a cost checkpoint answered %s ends %s", async (allowed, status) => {
    const continued: unknown[] = [];
    h.route("POST", "/tasks/continue", (body) => continued.push(body));
    h.script("*", backendError("task_cost_checkpoint", "checkpoint"), reply("Готово."));
    const running = h.run({ request: "x", permissionMode: "consequence" }, { onPermission: async () => ({ allowed, remember: false }) });
    await vi.advanceTimersByTimeAsync(1_000);
    const task = await running;
    expect(task.status).toBe(status);
    expect(continued).toHaveLength(allowed ? 1 : 0);
    if (!allowed) expect(task.summary).toMatch(/^Остановила задачу по вашему решению/);
  });
});
