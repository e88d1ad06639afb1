import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EXEMPT_MAIL_DOMAINS, KNOWN_MAIL_DOMAINS, osaDistance, suggestEmailDomain } from "./emailTypo";
import { submitGuestCode, submitGuestEmail, type GuestPurchaseDeps } from "./guest";
import { acceptableConfirmationUrl, GIVE_UP_MS, PaymentController, PaymentPageUnavailable, POLL_MS, type PaymentDeps } from "./payments";
import { RefundQueue } from "./refunds";

describe("e-mail domain typo", () => {
  it("lists 13 known and 7 exempt domains, none in both", () => {
    expect(KNOWN_MAIL_DOMAINS).toHaveLength(13);
    expect(EXEMPT_MAIL_DOMAINS).toHaveLength(7);
    expect(KNOWN_MAIL_DOMAINS.filter((d) => EXEMPT_MAIL_DOMAINS.includes(d))).toEqual([]);
  });

  it.each([
    ["one letter off", "ivan@gmial.com", "ivan@gmail.com"],
    ["a missing letter", "ivan@yandx.ru", "ivan@yandex.ru"],
    ["an adjacent swap", "ivan@mail.ur", "ivan@mail.ru"],
    ["a zone one letter off", "ivan@gmail.con", "ivan@gmail.com"],
    ["the local part is never touched", "  Ivan.Petrov+X@GMAIL.CMO ", "Ivan.Petrov+X@gmail.com"],
    ["a local part that looks like a domain stays", "gmial.com@yandex.ri", "gmial.com@yandex.ru"],
    ["a known domain", "ivan@gmail.com", null],
    ["an exempt domain", "ivan@mail.com", null],
    ["another exempt domain", "ivan@ymail.com", null],
    ["a short name is never corrected", "ivan@yb.ru", null],
    ["too far", "ivan@company.ru", null],
    ["no at sign", "gmial.com", null],
    ["at sign first", "@gmial.com", null],
    ["at sign last", "ivan@", null],
    ["no dot", "ivan@gmailcom", null],
    ["trailing dot", "ivan@gmail.", null],
  ])("%s: %s", (_name, input, expected) => {
    expect(suggestEmailDomain(input)).toBe(expected);
  });

  it("measures optimal-string-alignment distances", () => {
    expect(osaDistance("ca", "ac")).toBe(1);
    expect(osaDistance("ca", "abc")).toBe(3);
    expect(osaDistance("", "abc")).toBe(3);
    expect(osaDistance("kitten", "sitting")).toBe(3);
  });
});

describe("confirmation address", () => {
  it.each([
    ["https://pay.example/confirm?id=1", "https://pay.example/confirm?id=1"],
    ["http://127.0.0.1:8080/pay/1", "http://127.0.0.1:8080/pay/1"],
    ["http://localhost/pay", "http://localhost/pay"],
    ["http://pay.example/confirm", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["https://user:pw@pay.example/", null],
    ["not a url", null],
    [42, null],
  ])("%s", (input, expected) => {
    expect(acceptableConfirmationUrl(input)).toBe(expected);
  });
});

interface Fake {
  deps: PaymentDeps;
  status: string | (() => never);
  polls: number[];
  opened: string[];
  closed: string[];
  balanceReads: number[];
  events: Array<[string, Record<string, unknown> | undefined]>;
  credits: number;
  shownCredits: number | null;
}

function fake(): Fake {
  const f: Fake = {
    status: "pending",
    polls: [],
    opened: [],
    closed: [],
    balanceReads: [],
    events: [],
    credits: 100,
    shownCredits: null,
    deps: null as unknown as PaymentDeps,
  };
  f.deps = {
    now: () => Date.now(),
    api: (async (method: string, path: string) => {
      if (method === "POST" && path === "/payments/create") return { payment_id: "p 1", confirmation_url: "https://pay.example/c/1" };
      if (path.startsWith("/payments/")) {
        f.polls.push(Date.now());
        if (typeof f.status === "function") f.status();
        return { status: f.status };
      }
      throw new Error("unexpected " + path);
    }) as PaymentDeps["api"],
    openPane: async (_chat, url) => void f.opened.push(url),
    closePane: async (chat) => void f.closed.push(chat),
    openInBrowser: async () => undefined,
    refreshBalance: () => {
      f.balanceReads.push(Date.now());
      f.shownCredits = f.credits;
    },
    refreshPlans: () => undefined,
    resumeCredits: () => undefined,
    track: (event, props) => void f.events.push([event, props]),
    activeChatId: () => "chat-1",
  };
  return f;
}

const plan = { plan_id: "pro", title: "Про", kind: "subscription" };
const names = (f: Fake) => f.events.map((e) => e[0]);

describe("payment loop", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 4, 20, 10));
  });
  afterEach(() => vi.useRealTimers());

  it("reports success confirmed at 9 minutes, closes the page and refreshes now and 2 and 10 minutes later", async () => {
    const f = fake();
    const c = new PaymentController(f.deps);
    c.setSettingsOpen(true);
    const p = await c.start(plan);
    expect(f.opened).toEqual(["https://pay.example/c/1"]);
    expect(c.getState().inProgress?.paymentId).toBe("p 1");
    await vi.advanceTimersByTimeAsync(9 * 60_000 - 1000);
    expect(f.polls.length).toBe(Math.floor((9 * 60_000 - 1000) / POLL_MS));
    f.status = "succeeded";
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(c.getState()).toMatchObject({ inProgress: null, notice: { kind: "paid", planTitle: "Про" }, failed: false });
    expect(f.closed).toEqual(["chat-1"]);
    expect(f.events.find((e) => e[0] === "plan_payment_confirmed")?.[1]).toEqual({ plan_id: "pro" });
    const pollsAtEnd = f.polls.length;
    await vi.advanceTimersByTimeAsync(11 * 60_000);
    expect(f.polls.length).toBe(pollsAtEnd);
    const end = p.startedAt + 9 * 60_000;
    expect(f.balanceReads.map((t) => t - end)).toEqual([0, 2 * 60_000, 10 * 60_000]);
    expect(names(f)).toEqual(["plan_payment_started", "plan_payment_confirmed"]);
  });

  it("stops after 10 minutes: a later confirmation reaches the balance only through the later refreshes", async () => {
    const f = fake();
    const c = new PaymentController(f.deps);
    const p = await c.start(plan);
    await vi.advanceTimersByTimeAsync(60_000);
    c.closePage();
    expect(c.getState()).toMatchObject({ inProgress: null, checking: { paymentId: "p 1" } });
    expect(f.balanceReads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS - 60_000 + POLL_MS);
    expect(c.getState().checking).toBeNull();
    expect(c.watched()).toEqual([]);
    const polls = f.polls.length;
    expect(f.polls.every((t) => t - p.startedAt < GIVE_UP_MS)).toBe(true);
    f.status = "succeeded";
    f.credits = 4100;
    expect(f.shownCredits).toBe(100);
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(f.polls.length).toBe(polls);
    expect(f.shownCredits).toBe(4100);
    expect(names(f)).not.toContain("plan_payment_confirmed");
  });

  it.each([
    ["the pane takes it", true, true, "pane"],
    ["the pane fails, the browser takes it", false, true, "browser"],
    ["neither takes it", false, false, null],
  ] as const)("while the page opens it is said to be opening, then where it went: %s", async (_name, paneOk, browserOk, where) => {
    const f = fake();
    let releasePane!: () => void;
    const paneOpened = new Promise<void>((resolve) => (releasePane = resolve));
    f.deps.openPane = () => paneOpened.then(() => (paneOk ? undefined : Promise.reject(new Error("no pane"))));
    f.deps.openInBrowser = async () => (browserOk ? undefined : Promise.reject(new Error("no browser")));
    const c = new PaymentController(f.deps);
    const started = c.start(plan);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getState()).toMatchObject({ inProgress: { paymentId: "p 1" }, pageWhere: "opening" });
    releasePane();
    await started;
    expect(c.getState().pageWhere).toBe(where);
  });

  it("an in-progress payment past its 10 minutes switches the overlay to its waited state", async () => {
    const f = fake();
    f.status = () => {
      throw { code: "internal", message: "boom" };
    };
    const c = new PaymentController(f.deps);
    await c.start(plan);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS + POLL_MS);
    expect(c.getState()).toMatchObject({ waited: true, inProgress: { paymentId: "p 1" } });
    expect(f.polls.length).toBeGreaterThan(100);
  });

  it("closing the settings keeps the reading going from the root, which reports it", async () => {
    const f = fake();
    const c = new PaymentController(f.deps);
    c.setSettingsOpen(true);
    await c.start(plan);
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    c.setSettingsOpen(false);
    const polls = f.polls.length;
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(f.polls.length).toBe(polls + 3);
    f.status = "succeeded";
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(f.events.find((e) => e[0] === "plan_payment_confirmed")?.[1]).toEqual({ plan_id: "pro", source: "settings_closed" });
  });

  it("closing the page turns the payment into a background check; its cancel sets the failure flag", async () => {
    const f = fake();
    const c = new PaymentController(f.deps);
    c.setSettingsOpen(true);
    await c.start(plan);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    c.pageClosed("panel");
    expect(f.events.find((e) => e[0] === "payment_page_closed")?.[1]).toMatchObject({ plan_id: "pro", loaded: false, how: "panel" });
    expect(c.getState()).toMatchObject({ inProgress: null, checking: { paymentId: "p 1" } });
    const polls = f.polls.length;
    await vi.advanceTimersByTimeAsync(2 * POLL_MS);
    expect(f.polls.length).toBe(polls + 2);
    f.status = "canceled";
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(c.getState()).toMatchObject({ checking: null, failed: true, notice: { kind: "failed" } });
    expect(names(f)).toContain("plan_payment_canceled");
  });

  it("a reply without a usable address opens nothing", async () => {
    for (const reply of [{ payment_id: "x" }, { payment_id: "x", confirmation_url: "http://pay.example/" }, null]) {
      const f = fake();
      f.deps.api = (async () => reply) as PaymentDeps["api"];
      const c = new PaymentController(f.deps);
      await expect(c.start(plan)).rejects.toBeInstanceOf(PaymentPageUnavailable);
      expect(f.opened).toEqual([]);
      expect(c.getState().inProgress).toBeNull();
      expect(c.watched()).toEqual([]);
    }
  });

  it("junk status replies keep the loop going", async () => {
    const f = fake();
    f.status = "weird";
    const c = new PaymentController(f.deps);
    await c.start(plan);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(f.polls).toHaveLength(5);
    expect(c.getState().inProgress).not.toBeNull();
  });
});

describe("guest purchase", () => {
  const deps = (patch: Partial<GuestPurchaseDeps>): GuestPurchaseDeps & { started: number; events: string[] } => {
    const d = {
      started: 0,
      events: [] as string[],
      codesEnabled: true,
      guestUserId: "guest-1",
      sendCode: async () => ({ resend_after: 60 }),
      signInWithCode: async () => ({ user_id: "guest-1" }),
      attachEmail: async () => undefined,
      startPayment: async () => void d.started++,
      track: (event: string, props: Record<string, unknown>) => void d.events.push(`${event}:${JSON.stringify(props)}`),
      ...patch,
    };
    return d;
  };

  it("an address of an existing account ends signed in there with no payment started", async () => {
    const d = deps({ signInWithCode: async () => ({ user_id: "other-7" }) });
    expect(await submitGuestEmail("pro", " Ivan@Mail.ru ", d)).toEqual({ kind: "code", resendAfter: 60 });
    expect(await submitGuestCode("pro", "Ivan@Mail.ru", "123456", d)).toEqual({ kind: "existing", email: "ivan@mail.ru" });
    expect(d.started).toBe(0);
    expect(d.events.at(-1)).toBe('plan_guest_linked:{"plan_id":"pro","via":"code","existing_account":true}');
  });

  it("the guest's own account upgraded by the code starts the payment", async () => {
    const d = deps({});
    await submitGuestEmail("pro", "ivan@mail.ru", d);
    expect(await submitGuestCode("pro", "ivan@mail.ru", "123456", d)).toEqual({ kind: "linked" });
    expect(d.started).toBe(1);
  });

  it.each([
    [{ code: "conflict", message: "x", details: { reason: "email_taken" } }, "taken"],
    [{ code: "conflict", message: "x", details: { reason: "verify" } }, "code_required"],
    [{ code: "internal", message: "x" }, "failed"],
  ])("without codes, a refused address reads %o as %s and starts nothing", async (error, result) => {
    const d = deps({ codesEnabled: false, attachEmail: async () => Promise.reject(error) });
    expect(await submitGuestEmail("pro", "ivan@mail.ru", d)).toMatchObject({ kind: "failed", result });
    expect(d.started).toBe(0);
  });

  it("without codes, an attached address starts the payment", async () => {
    const d = deps({ codesEnabled: false });
    expect(await submitGuestEmail("pro", "ivan@mail.ru", d)).toEqual({ kind: "linked" });
    expect(d.started).toBe(1);
  });
});

describe("task credit refunds", () => {
  it("never run two at once, and repeat a busy refusal at most 3 times", async () => {
    vi.useFakeTimers();
    try {
      let running = 0;
      let most = 0;
      const calls: string[] = [];
      const busy = { code: "conflict", message: "busy", details: { reason: "refund_busy" } };
      let busyLeft = 2;
      const patched: Array<[string, unknown]> = [];
      const reports: string[] = [];
      const q = new RefundQueue({
        post: async (taskId) => {
          running++;
          most = Math.max(most, running);
          calls.push(taskId);
          await new Promise((r) => setTimeout(r, 100));
          running--;
          if (taskId === "a" && busyLeft-- > 0) throw busy;
          if (taskId === "c") throw busy;
          return { refunded: taskId === "a", credits: 5 };
        },
        patch: (id, refund) => void patched.push([id, refund]),
        report: (r) => void reports.push(`${r.component}/${r.errorType}/${r.taskId}`),
        now: () => 0,
        sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      });
      const all = Promise.all([q.request("a", "provider_error"), q.request("b", "provider_error"), q.request("c", "provider_error"), q.request("b", "provider_error")]);
      await vi.runAllTimersAsync();
      await all;
      expect(most).toBe(1);
      expect(calls).toEqual(["a", "a", "a", "b", "c", "c", "c", "c"]);
      expect(patched).toEqual([
        ["a", { reason: "provider_error", state: "refunded", credits: 5, at: "1970-01-01T00:00:00.000Z" }],
        ["b", { reason: "provider_error", state: "refused", credits: 5, at: "1970-01-01T00:00:00.000Z" }],
      ]);
      expect(reports).toEqual(["credit_refund/refund_failed/c"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
