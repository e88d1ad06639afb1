import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { resetEventQueue } from "../errors/telemetry";
import {
  AccountSession,
  applyGatewayBalanceTo,
  decideWithoutSession,
  LAST_ACCOUNT_KEY,
  parseBalance,
  type SessionState,
} from "./session";

const offline = { code: "network_unavailable", message: "no network", status: 0 };
const unauthorized = { code: "unauthorized", message: "Требуется вход", status: 401 };
const legal = { accepted: true, previously_accepted: true, terms_version: "3", privacy_version: "2" };
const session = (guest = false) => ({ user: { user_id: "u1", email: guest ? null : "a@b.c", is_guest: guest }, balance: { credits: 100 } });
const info = (stored: boolean) => ({ base_url: "x", device_id: "d", app_version: "1.6.7", os: "linux", os_version: "12", has_stored_session: stored });

let shell: FakeShell;
let me: () => ReturnType<typeof ok>;
let config: Record<string, unknown>;
let live: AccountSession[] = [];

function backend() {
  shell.on("api_public_get", () => ok(config));
  shell.on("api_request", (args) => {
    const path = args.path as string;
    if (path === "/me") return me();
    if (path === "/config") return ok(config);
    if (path === "/usage") return ok({ balance: { credits: 90, credits_reserved: 5 }, free_tier: { seat: "active" } });
    if (path === "/plans") return ok({ plans: [{ plan_id: "start" }] });
    return ok({ ok: true });
  });
}

function make(): AccountSession {
  const s = new AccountSession();
  live.push(s);
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetEventQueue();
  shell = installFakeShell();
  config = { serviceEnabled: true, signup: { guestEnabled: true } };
  me = () => ok({ plan: { plan_id: "free" }, legal });
  backend();
  shell.on("backend_info", ok(info(true)));
  shell.on("auth_logout", ok(null));
});

afterEach(() => {
  for (const s of live) s.stop();
  live = [];
  shell.remove();
  vi.useRealTimers();
});

describe("start-up without a restored session", () => {
  const base = { restoreFailed: true, restoreError: offline, hasStoredSession: true, guestsAllowed: true, lastAccount: null, desktop: true };
  it.each([
    ["network failure with a stored session", {}, "offline"],
    ["time-out with a stored session", { restoreError: { code: "timeout", message: "", status: 0 } }, "offline"],
    ["status 503 with a stored session", { restoreError: { code: "x", message: "", status: 503 } }, "offline"],
    ["network failure, nothing stored: guest", { hasStoredSession: false }, "guest"],
    ["rejected, last account e-mail", { restoreError: unauthorized, lastAccount: "email" }, "error"],
    ["rejected, last account unknown", { restoreError: unauthorized }, "error"],
    ["rejected, last account guest", { restoreError: unauthorized, lastAccount: "guest" }, "guest"],
    ["nothing stored, no failure", { restoreFailed: false, restoreError: undefined, hasStoredSession: false }, "guest"],
    ["guests disabled", { restoreError: unauthorized, guestsAllowed: false }, "guest_disabled"],
    ["outside the application", { restoreFailed: false, hasStoredSession: false, desktop: false }, "none"],
  ] as const)("%s", (_, over, kind) => {
    expect(decideWithoutSession({ ...base, ...over }).kind).toBe(kind);
  });

  it("makes a guest account when guests are on and nothing is stored", async () => {
    shell.on("backend_info", ok(info(false)));
    shell.on("auth_restore", ok(null));
    shell.on("auth_guest", ok(session(true)));
    const s = make();
    await s.start();
    expect(s.getState()).toMatchObject({ phase: "signed_in", legal });
    expect(localStorage.getItem(LAST_ACCOUNT_KEY)).toBe("guest");
  });

  it("asks the program, the stored sign-in and the configuration together, and decides with all three", async () => {
    shell.on("backend_info", "pending");
    shell.on("auth_restore", "pending");
    shell.on("api_public_get", "pending");
    const s = make();
    const started = s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([shell.calls("backend_info"), shell.calls("auth_restore"), shell.calls("api_public_get")].map((c) => c.length)).toEqual([1, 1, 1]);
    shell.answer(shell.calls("auth_restore")[0].id, false, unauthorized);
    shell.answer(shell.calls("api_public_get")[0].id, true, { serviceEnabled: true, signup: { guestEnabled: false } });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().phase).toBe("loading");
    shell.answer(shell.calls("backend_info")[0].id, true, info(true));
    await started;
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "guest_disabled", info: { app_version: "1.6.7" } });
  });

  it("shows the sign-in screen reasons without a guest when the stored e-mail session is refused", async () => {
    localStorage.setItem(LAST_ACCOUNT_KEY, "email");
    shell.on("auth_restore", fail(unauthorized));
    const s = make();
    await s.start();
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error" });
    expect(shell.calls("auth_guest")).toHaveLength(0);
  });

  it("stays offline with a stored session and signs in by itself once the backend answers", async () => {
    shell.on("auth_restore", fail(offline));
    const s = make();
    await s.start();
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "offline" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.calls("auth_restore")).toHaveLength(2);
    expect(s.getState().phase).toBe("signed_out");
    shell.on("auth_restore", ok(session()));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(s.getState()).toMatchObject({ phase: "signed_in", signedOutReason: null });
    expect(shell.calls("auth_guest")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.calls("auth_restore")).toHaveLength(3);
  });

  it("ends the offline wait with reason error when the stored session is refused", async () => {
    shell.on("auth_restore", fail(offline));
    const s = make();
    await s.start();
    shell.on("auth_restore", fail(unauthorized));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "error" });
  });
});

describe("the account state", () => {
  it("starts counting at 3 when every read at start-up failed and shows the unavailable screen at 6", async () => {
    shell.on("auth_restore", ok(session()));
    me = () => fail(offline);
    const s = make();
    const started = s.start();
    await vi.advanceTimersByTimeAsync(600 + 1200);
    await started;
    expect(shell.calls("api_request").filter((c) => c.args.path === "/me")).toHaveLength(3);
    expect(s.getState()).toMatchObject({ phase: "signed_in", legal: null, meUnavailable: false });
    expect(s.failureCount()).toBe(3);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.getState().meUnavailable).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.getState()).toMatchObject({ meUnavailable: true, meUnavailableOffline: true });
    me = () => ok({ legal });
    await s.retryMeState();
    expect(s.getState()).toMatchObject({ meUnavailable: false, legal });
    expect(s.failureCount()).toBe(0);
  });

  it("needs six failed polls after an interactive sign-in; a reply without terms counts as failed", async () => {
    shell.on("auth_restore", ok(null));
    config = { signup: { guestEnabled: false } };
    const s = make();
    await s.start();
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "guest_disabled" });
    me = () => ok({ plan: null, legal: "yes" });
    shell.on("auth_code_login", ok(session()));
    const signing = s.signInWithCode("a@b.c", "123456");
    await vi.advanceTimersByTimeAsync(1800);
    await signing;
    expect(s.failureCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(25_000);
    expect(s.getState().meUnavailable).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.getState()).toMatchObject({ meUnavailable: true, meUnavailableOffline: false });
  });

  it("keeps previous values when /usage and /plans answer junk, and drops stores on sign-out", async () => {
    shell.on("auth_restore", ok(session()));
    const s = make();
    await s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().balance).toMatchObject({ credits_balance: 90, credits_available: 85 });
    expect(s.getState().plans).toEqual([{ plan_id: "start" }]);
    shell.on("api_request", ok("<html>"));
    await s.refreshBalance();
    await s.refreshPlans();
    expect(s.getState().balance).toMatchObject({ credits_balance: 90 });
    expect(s.getState().plans).toEqual([{ plan_id: "start" }]);
    const dropped = vi.fn();
    s.onSignOut(dropped);
    shell.on("auth_logout", fail("keychain locked"));
    await s.signOut();
    expect(dropped).toHaveBeenCalledOnce();
    expect(s.getState()).toMatchObject({ phase: "signed_out", signedOutReason: "logout", session: null, balance: null, plans: null });
  });

  it("sends the guest-upgrade flag only for a guest and turns failures into user texts", async () => {
    shell.on("backend_info", ok(info(false)));
    shell.on("auth_restore", ok(null));
    shell.on("auth_guest", ok(session(true)));
    const s = make();
    await s.start();
    shell.on("auth_login", fail({ code: "invalid_credentials", message: "Неверный e-mail или пароль", status: 401 }));
    const err = await s.signIn("a@b.c", "wrongpass").catch((e: unknown) => e);
    expect(shell.calls("auth_login")[0].args).toMatchObject({ expectGuestUpgrade: true });
    expect(err).toMatchObject({ code: "invalid_credentials", status: 401 });
    // A code outside the showable set never shows the server's words: the page says the refusal itself.
    expect((err as Error).message).toBe("Неверная почта или пароль.");
    expect(s.getState().phase).toBe("signed_in");
  });

  it.each([
    ["unauthorized", "Неверный адрес почты или пароль", 401, "Неверный адрес почты или пароль"],
    // A Latin word outside the allowed names makes the server's text unshowable: the code's own text.
    ["unauthorized", "Неверный e-mail или пароль", 401, "Сессия завершилась — нужно войти снова."],
    ["unauthorized", "token expired at http://x", 401, "Сессия завершилась — нужно войти снова."],
    ["internal", "Неверный e-mail или пароль", 500, "Не получилось из-за внутренней ошибки."],
  ])("a sign-in refused with %s / %j reads %j", async (code, message, status, expected) => {
    shell.on("backend_info", ok(info(false)));
    shell.on("auth_restore", ok(null));
    shell.on("auth_guest", ok(session(true)));
    const s = make();
    await s.start();
    shell.on("auth_login", fail({ code, message, status }));
    const err = await s.signIn("a@b.c", "wrongpass").catch((e: unknown) => e);
    expect((err as Error).message).toBe(expected);
  });

  it("refreshes the configuration every two minutes with the token once signed in", async () => {
    shell.on("auth_restore", ok(session()));
    const s = make();
    await s.start();
    const before = shell.calls("api_request").filter((c) => c.args.path === "/config").length;
    config = { serviceEnabled: false, serviceMessage: "Пауза" };
    await vi.advanceTimersByTimeAsync(120_000);
    expect(shell.calls("api_request").filter((c) => c.args.path === "/config").length).toBe(before + 1);
    expect(s.getState().blockedReason).toBe("Пауза");
  });
});

describe("balances", () => {
  it("applies the model gateway's balance", () => {
    const current = parseBalance({ credits_balance: 50, total_granted: 200 })!;
    expect(applyGatewayBalanceTo(current, 30, 10)).toMatchObject({ credits_balance: 30, credits_reserved: 10, credits_available: 20, percent_remaining: 15 });
    expect(applyGatewayBalanceTo(current, 5, 10)?.credits_available).toBe(0);
    expect(applyGatewayBalanceTo(current, null, 10)).toBe(current);
    const noGrant = parseBalance({ credits: 50, percent_remaining: 40 });
    expect(applyGatewayBalanceTo(noGrant, 30, 0)?.percent_remaining).toBe(40);
  });

  it("keeps the nearest expiring lot whether given as ms or as a date text", () => {
    expect(parseBalance({ credits: 5, nearest_lot_expires_at: Date.UTC(2026, 5, 1) })?.nearest_lot_expires_at).toBe("2026-06-01T00:00:00.000Z");
    expect(parseBalance({ credits: 5, nearest_lot_expires_at: "2026-06-01" })?.nearest_lot_expires_at).toBe("2026-06-01");
    expect(parseBalance({ credits: 5, nearest_lot_expires_at: 1e20 })?.nearest_lot_expires_at).toBeNull();
  });

  it("ignores a gateway balance that is not a number", () => {
    const s = make();
    const seen: SessionState[] = [];
    s.subscribe((st) => seen.push(st));
    s.applyGatewayBalance("12", 0);
    expect(seen).toHaveLength(0);
  });
});
