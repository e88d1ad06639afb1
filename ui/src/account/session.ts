// The page's one account session: the stored sign-in restored at start, a
// guest account when that is allowed, the sign-in ways of the backend client,
// and the account state (plan, terms, e-mail problem) kept up to date.
// Native code holds the tokens; the page holds the summary it is given.

import {
  attachEmail as postAttachEmail,
  apiRequest,
  backendFailure,
  backendInfo,
  changeBouncedEmail,
  guestLogin,
  isOfflineError,
  isTransientBackendError,
  login,
  loginWithEmailCode,
  loginWithFlashCall,
  logout,
  register,
  requestFlashCall as postFlashCall,
  resetPasswordWithCode,
  restoreSession,
  sendEmailCode,
  setAccountPassword as postAccountPassword,
  type BackendFailure,
  type BackendInfo,
  type BouncedEmailResult,
  type SessionSummary,
  type SessionUser,
} from "../platform/backend";
import { isDesktopShell } from "../ipc/core";
import { isCloudProfile } from "../platform/profile";
import { readItem, writeItem } from "../platform/storage";
import { flushEvents, trackEvent } from "../errors/telemetry";
import {
  CONFIG_REFRESH_MS,
  defaultConfigState,
  gate,
  loadConfig,
  updateKnown,
  type ConfigState,
  type RemoteConfig,
} from "../config/remoteConfig";

export type Phase = "loading" | "signed_in" | "signed_out";
export type SignedOutReason = "logout" | "offline" | "error" | "guest_disabled";
export type LastAccount = "guest" | "email";

export interface Legal {
  accepted: boolean;
  previously_accepted: boolean;
  terms_version: string | null;
  privacy_version: string | null;
}

export interface Balance {
  credits_balance: number;
  credits_reserved: number;
  credits_available: number;
  percent_remaining: number;
  total_granted: number;
  total_spent: number;
  nearest_lot_expires_at: string | null;
  [field: string]: unknown;
}

export interface SessionState {
  phase: Phase;
  session: SessionSummary | null;
  info: BackendInfo | null;
  configState: ConfigState;
  config: RemoteConfig;
  blockedReason: string | null;
  updateReady: boolean;
  balance: Balance | null;
  plans: unknown[] | null;
  currentPlan: unknown;
  freeTier: unknown;
  legal: Legal | null;
  emailProblem: { email: string } | null;
  signedOutReason: SignedOutReason | null;
  meUnavailable: boolean;
  meUnavailableOffline: boolean;
}

export const LAST_ACCOUNT_KEY = "velora-last-account";
export const ME_TRIES = 3;
export const ME_TRY_WAIT_MS = 600;
export const TERMS_POLL_MS = 5000;
export const ME_UNAVAILABLE_AFTER = 6;
export const OFFLINE_RETRY_MS = 20_000;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" && v ? v : null);
// The service gives times as ms; the page keeps them as date texts.
const msText = (v: unknown): string | null => (num(v) !== null && Number.isFinite(new Date(v as number).getTime()) ? new Date(v as number).toISOString() : null);

export function readLastAccount(): LastAccount | null {
  const value = readItem(LAST_ACCOUNT_KEY);
  return value === "guest" || value === "email" ? value : null;
}

function writeLastAccount(user: SessionUser | undefined): void {
  writeItem(LAST_ACCOUNT_KEY, user?.is_guest === true ? "guest" : "email");
}

export function parseLegal(raw: unknown): Legal | null {
  if (!isObject(raw) || typeof raw.accepted !== "boolean") return null;
  return {
    accepted: raw.accepted,
    previously_accepted: raw.previously_accepted === true,
    terms_version: text(raw.terms_version),
    privacy_version: text(raw.privacy_version),
  };
}

/** A balance record from any of the backend's replies; null when it has no balance at all. */
export function parseBalance(raw: unknown, previous: Balance | null = null): Balance | null {
  if (!isObject(raw)) return previous;
  const balance = num(raw.credits_balance) ?? num(raw.credits);
  if (balance === null) return previous;
  const reserved = num(raw.credits_reserved) ?? 0;
  const granted = num(raw.total_granted) ?? previous?.total_granted ?? 0;
  return {
    ...raw,
    credits_balance: balance,
    credits_reserved: reserved,
    credits_available: num(raw.credits_available) ?? Math.max(0, balance - reserved),
    percent_remaining:
      num(raw.percent_remaining) ?? (granted ? Math.max(0, Math.round((balance / granted) * 100)) : previous?.percent_remaining ?? 100),
    total_granted: granted,
    total_spent: num(raw.total_spent) ?? previous?.total_spent ?? 0,
    nearest_lot_expires_at: text(raw.nearest_lot_expires_at) ?? msText(raw.nearest_lot_expires_at),
  };
}

export interface MeState {
  plan: unknown;
  legal: Legal | null;
  emailProblem: { email: string } | null;
}

export function parseMe(raw: unknown): MeState | null {
  if (!isObject(raw)) return null;
  const problem = isObject(raw.email_problem) && text(raw.email_problem.email) ? { email: String(raw.email_problem.email) } : null;
  return { plan: raw.plan ?? null, legal: parseLegal(raw.legal), emailProblem: problem };
}

/**
 * What a start without a restored session leads to. `restoreError` is the
 * restore's failure (undefined when it answered "nothing stored").
 */
export type StartDecision = { kind: "offline" } | { kind: "error" } | { kind: "guest" } | { kind: "guest_disabled" } | { kind: "none" };

export function decideWithoutSession(input: {
  restoreFailed: boolean;
  restoreError: unknown;
  hasStoredSession: boolean;
  guestsAllowed: boolean;
  lastAccount: LastAccount | null;
  desktop: boolean;
}): StartDecision {
  if (input.restoreFailed && isTransientBackendError(input.restoreError) && input.hasStoredSession) return { kind: "offline" };
  if (input.guestsAllowed) {
    if (input.restoreFailed && input.hasStoredSession && input.lastAccount !== "guest") return { kind: "error" };
    return input.desktop ? { kind: "guest" } : { kind: "none" };
  }
  return { kind: "guest_disabled" };
}

/** The balance after a model reply reported it. */
export function applyGatewayBalanceTo(current: Balance | null, balance: unknown, reserved: unknown): Balance | null {
  const b = num(balance);
  if (b === null) return current;
  const r = num(reserved) ?? 0;
  const base: Balance = current ?? {
    credits_balance: 0,
    credits_reserved: 0,
    credits_available: 0,
    percent_remaining: 100,
    total_granted: 0,
    total_spent: 0,
    nearest_lot_expires_at: null,
  };
  return {
    ...base,
    credits_balance: b,
    credits_reserved: r,
    credits_available: Math.max(0, b - r),
    percent_remaining: base.total_granted ? Math.max(0, Math.round((b / base.total_granted) * 100)) : base.percent_remaining,
  };
}

type Listener = (state: SessionState) => void;
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function initialState(): SessionState {
  const configState = defaultConfigState();
  return {
    phase: "loading",
    session: null,
    info: null,
    configState,
    config: configState.config,
    blockedReason: null,
    updateReady: false,
    balance: null,
    plans: null,
    currentPlan: null,
    freeTier: null,
    legal: null,
    emailProblem: null,
    signedOutReason: null,
    meUnavailable: false,
    meUnavailableOffline: false,
  };
}

export class AccountSession {
  private state: SessionState = initialState();
  private listeners = new Set<Listener>();
  private signOutHooks = new Set<() => void>();
  private failures = 0;
  private restorePending = false;
  private started = false;
  private stopped = false;
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private offlineTimer: ReturnType<typeof setInterval> | null = null;
  private configTimer: ReturnType<typeof setInterval> | null = null;
  private meReading = false;

  getState = (): SessionState => this.state;

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  /** Called on every sign-out: the record stores and their page copies are dropped there. */
  onSignOut(hook: () => void): () => void {
    this.signOutHooks.add(hook);
    return () => void this.signOutHooks.delete(hook);
  }

  /** The number of consecutive failed account-state reads (tests and diagnostics). */
  failureCount = (): number => this.failures;

  private set(patch: Partial<SessionState>): void {
    if (this.stopped) return;
    const next = { ...this.state, ...patch };
    if (patch.configState) next.config = patch.configState.config;
    if (patch.configState || patch.info !== undefined) {
      const version = next.info?.app_version ?? "";
      const g = gate(next.configState, version);
      next.blockedReason = g.allowed ? null : g.reason ?? null;
      next.updateReady = updateKnown(next.configState, version);
    }
    this.state = next;
    this.syncTimers();
    for (const listener of [...this.listeners]) {
      try {
        listener(next);
      } catch (err) {
        console.error("session listener failed", err);
      }
    }
  }

  private syncTimers(): void {
    const s = this.state;
    const offline = s.phase === "signed_out" && s.signedOutReason === "offline";
    if (offline && this.offlineTimer === null) {
      this.offlineTimer = setInterval(() => void this.retrySignIn(), OFFLINE_RETRY_MS);
    } else if (!offline && this.offlineTimer !== null) {
      clearInterval(this.offlineTimer);
      this.offlineTimer = null;
    }
    const polling = s.phase === "signed_in" && s.legal === null;
    if (polling && this.pollTimer === null) {
      this.pollTimer = setTimeout(() => {
        this.pollTimer = null;
        void this.pollMe();
      }, TERMS_POLL_MS);
    } else if (!polling && this.pollTimer !== null) {
      clearTimeout(this.pollTimer);
      this.pollTimer = null;
    }
  }

  /** Start-up, once per page. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.configTimer = setInterval(() => void this.refreshConfig(), CONFIG_REFRESH_MS);
    // The three reads do not depend on one another: asked together, the first screen waits for the slowest only.
    const info = backendInfo().then(
      (value) => (isObject(value) ? (value as BackendInfo) : null),
      () => null,
    );
    const restore = restoreSession().then(
      (session) => ({ session: isObject(session) && isObject(session.user) ? session : null, failed: false, error: undefined as unknown }),
      (error: unknown) => ({ session: null, failed: true, error }),
    );
    const config = loadConfig(Date.now(), false);
    // The gate reads the program's version, so the configuration is applied together with it.
    const [infoValue, configState] = await Promise.all([info, config]);
    this.set({ info: infoValue, configState });
    const restored = await restore;
    if (restored.session) {
      await this.enter(restored.session, ME_TRIES);
      return;
    }
    const decision = decideWithoutSession({
      restoreFailed: restored.failed,
      restoreError: restored.error,
      hasStoredSession: this.state.info?.has_stored_session === true,
      guestsAllowed: this.state.config.signup.guestEnabled !== false,
      lastAccount: readLastAccount(),
      desktop: isDesktopShell(),
    });
    switch (decision.kind) {
      case "offline":
        this.restorePending = true;
        this.set({ phase: "signed_out", signedOutReason: "offline" });
        return;
      case "error":
        this.set({ phase: "signed_out", signedOutReason: "error" });
        return;
      case "guest_disabled":
        this.set({ phase: "signed_out", signedOutReason: "guest_disabled" });
        return;
      case "none":
        this.set({ phase: "signed_out", signedOutReason: null });
        return;
      case "guest":
        try {
          const session = await guestLogin();
          trackEvent("guest_autologin");
          await this.enter(session, 0);
        } catch (err) {
          this.set({ phase: "signed_out", signedOutReason: isOfflineError(err) ? "offline" : "error" });
        }
    }
  }

  /** Stops every timer (the page goes away, or a test ends). */
  stop(): void {
    this.stopped = true;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    if (this.offlineTimer !== null) clearInterval(this.offlineTimer);
    if (this.configTimer !== null) clearInterval(this.configTimer);
    this.pollTimer = this.offlineTimer = this.configTimer = null;
  }

  /** Reads /me; null on failure or a reply that is not an account state. */
  private async readMe(): Promise<{ me: MeState | null; offline: boolean }> {
    try {
      return { me: parseMe(await apiRequest("GET", "/me")), offline: false };
    } catch (err) {
      return { me: null, offline: isOfflineError(err) };
    }
  }

  /**
   * Signed in with a session summary. `failedStart` is where the failure count
   * starts when every read of the account state fails (3 at start-up, 0 after
   * an interactive sign-in, which so needs the full count of polls).
   */
  private async enter(session: SessionSummary, failedStart: number): Promise<void> {
    writeLastAccount(session.user);
    this.restorePending = false;
    let me: MeState | null = null;
    for (let attempt = 1; attempt <= ME_TRIES; attempt++) {
      me = (await this.readMe()).me;
      if (me?.legal) break;
      if (attempt < ME_TRIES) await sleep(ME_TRY_WAIT_MS * attempt);
    }
    this.failures = me?.legal ? 0 : failedStart;
    this.set({
      phase: "signed_in",
      session,
      signedOutReason: null,
      balance: parseBalance(session.balance, null),
      currentPlan: me?.plan ?? null,
      legal: me?.legal ?? null,
      emailProblem: me?.emailProblem ?? null,
      meUnavailable: false,
      meUnavailableOffline: false,
    });
    trackEvent("app_open");
    void this.refreshConfig();
    void this.refreshBalance();
    void this.refreshPlans().catch(() => undefined);
  }

  private async pollMe(): Promise<void> {
    if (this.meReading || this.state.phase !== "signed_in") return;
    this.meReading = true;
    try {
      const { me, offline } = await this.readMe();
      if (this.state.phase !== "signed_in") return;
      if (me?.legal) {
        this.failures = 0;
        this.set({ legal: me.legal, currentPlan: me.plan, emailProblem: me.emailProblem, meUnavailable: false, meUnavailableOffline: false });
        return;
      }
      this.failures += 1;
      trackEvent("me_unavailable", { attempt: this.failures, offline });
      if (this.failures >= ME_UNAVAILABLE_AFTER) this.set({ meUnavailable: true, meUnavailableOffline: offline });
      else this.syncTimers();
    } finally {
      this.meReading = false;
      this.syncTimers();
    }
  }

  /** The terms-unavailable screen's retry: one more read of the account state. */
  retryMeState = (): Promise<void> => this.pollMe();

  private failed(err: unknown): BackendFailure {
    return backendFailure(err);
  }

  private expectGuestUpgrade(): boolean {
    return this.state.session?.user?.is_guest === true;
  }

  private async signedInBy(call: () => Promise<SessionSummary>): Promise<SessionUser> {
    let session: SessionSummary;
    try {
      session = await call();
    } catch (err) {
      throw this.failed(err);
    }
    this.failures = 0;
    await this.enter(session, 0);
    return session.user;
  }

  signIn = (email: string, password: string) => this.signedInBy(() => login(email, password, this.expectGuestUpgrade()));
  register = (email: string, password: string) => this.signedInBy(() => register(email, password, this.expectGuestUpgrade()));
  signInAsGuest = () => this.signedInBy(() => guestLogin());
  signInWithCode = (email: string, code: string) =>
    this.signedInBy(() => loginWithEmailCode(email, code, this.expectGuestUpgrade()));
  signInWithFlashCall = (phone: string, code: string) =>
    this.signedInBy(() => loginWithFlashCall(phone, code, this.expectGuestUpgrade()));
  resetPassword = (email: string, code: string, password: string) =>
    this.signedInBy(() => resetPasswordWithCode(email, code, password));

  requestEmailCode = async (email: string, purpose: "login" | "password_reset") => {
    try {
      return codeSent(await sendEmailCode(email, purpose));
    } catch (err) {
      throw this.failed(err);
    }
  };

  requestFlashCall = async (phone: string) => {
    try {
      const answer = await postFlashCall(phone);
      return { ...codeSent(answer), phone_display: isObject(answer) ? text(answer.phone_display) : null };
    } catch (err) {
      throw this.failed(err);
    }
  };

  /** Retry of a failed start: the stored session while one is pending, else a guest. */
  retrySignIn = async (): Promise<void> => {
    const restoring = isCloudProfile() || this.restorePending;
    try {
      const session = restoring ? await restoreSession() : await guestLogin();
      if (!isObject(session) || !isObject(session.user)) throw { code: "unauthorized", message: "no session", status: 401 };
      await this.enter(session, 0);
    } catch (err) {
      if (this.restorePending && !isTransientBackendError(err)) {
        this.restorePending = false;
        this.set({ phase: "signed_out", signedOutReason: "error" });
      }
    }
  };

  signOut = async (): Promise<void> => {
    trackEvent("logout");
    await flushEvents();
    await logout().catch(() => undefined);
    this.failures = 0;
    this.restorePending = false;
    for (const hook of [...this.signOutHooks]) {
      try {
        hook();
      } catch (err) {
        console.error("sign-out hook failed", err);
      }
    }
    this.set({
      phase: "signed_out",
      signedOutReason: "logout",
      session: null,
      balance: null,
      plans: null,
      currentPlan: null,
      freeTier: null,
      emailProblem: null,
      legal: null,
      meUnavailable: false,
      meUnavailableOffline: false,
    });
  };

  acceptLegal = async (): Promise<void> => {
    const legal = this.state.legal;
    const answer = await apiRequest<unknown>("POST", "/me/legal-acceptance", {
      terms_version: legal?.terms_version ?? null,
      privacy_version: legal?.privacy_version ?? null,
    });
    const next = parseLegal(isObject(answer) ? answer.legal : null);
    if (!next) throw new Error("terms state missing from the reply");
    this.set({ legal: next });
  };

  refreshConfig = async (): Promise<void> => {
    const configState = await loadConfig(Date.now(), this.state.phase === "signed_in");
    this.set({ configState });
  };

  refreshBalance = async (): Promise<void> => {
    if (this.state.phase !== "signed_in") return;
    try {
      this.applyUsage(await apiRequest<unknown>("GET", "/usage"));
    } catch {
      // the previous values stay
    }
  };

  /** A /usage answer read by anyone (a task waiting for credits polls it): its balance and free tier. */
  applyUsage = (usage: unknown): void => {
    if (this.state.phase !== "signed_in" || !isObject(usage)) return;
    this.set({
      balance: parseBalance(usage.balance, this.state.balance),
      freeTier: isObject(usage.free_tier) ? usage.free_tier : this.state.freeTier,
    });
  };

  refreshPlans = async (): Promise<{ plans: unknown[]; current: unknown }> => {
    const answer = await apiRequest<unknown>("GET", "/plans").catch(() => null);
    if (isObject(answer) && Array.isArray(answer.plans)) this.set({ plans: answer.plans });
    return { plans: this.state.plans ?? [], current: this.state.currentPlan };
  };

  applyGatewayBalance = (balance: unknown, reserved: unknown): void => {
    if (num(balance) === null) return;
    this.set({ balance: applyGatewayBalanceTo(this.state.balance, balance, reserved) });
  };

  private replaceUser(user: SessionUser | undefined): void {
    if (!isObject(user) || !this.state.session) return;
    this.set({ session: { ...this.state.session, user } });
  }

  attachEmail = async (email: string): Promise<void> => {
    this.replaceUser(await postAttachEmail(email));
  };

  setAccountPassword = async (password: string): Promise<void> => {
    this.replaceUser(await postAccountPassword(password));
  };

  changeEmail = async (email: string, code?: string | null): Promise<{ codeSent: unknown } | { resent: boolean }> => {
    const result: BouncedEmailResult = await changeBouncedEmail(email, code);
    if (!result.done) return { codeSent: result.codeSent };
    this.replaceUser(result.user);
    this.set({ emailProblem: null });
    return { resent: result.resent };
  };
}

function codeSent(answer: unknown): { resend_after: number | null; debug_code: string | null } {
  const record = isObject(answer) ? answer : {};
  return { resend_after: num(record.resend_after), debug_code: text(record.debug_code) };
}

let shared: AccountSession | null = null;

/** The main window's session (one per page). */
export function accountSession(): AccountSession {
  if (!shared) shared = new AccountSession();
  return shared;
}
