// Payments: one created at the backend, its confirmation page opened beside
// the settings, and its state read every 4 s until the provider answers or 10
// minutes pass. The root keeps the payment in progress, the one checked in the
// background after its page closed, and whether the last one failed; the
// billing section and the credits cards read it from here.

import { trackEvent } from "../errors/telemetry";
import { apiRequest, describeBackendError } from "../platform/backend";
import type { Plan } from "./credits";

export const POLL_MS = 4_000;
export const GIVE_UP_MS = 10 * 60_000;
export const LATER_REFRESHES_MS: readonly number[] = [2 * 60_000, 10 * 60_000];

export interface Payment {
  paymentId: string;
  url: string;
  planId: string;
  planTitle: string;
  startedAt: number;
  topup: boolean;
}

export type PaymentOutcome = "succeeded" | "canceled";
export type CloseHow = "panel" | "outcome" | "overlay";

export interface PaymentState {
  /** The payment whose page is open. */
  inProgress: Payment | null;
  /** A payment whose page closed before its outcome, still read in the background. */
  checking: Payment | null;
  /** The last payment the root saw ended canceled. */
  failed: boolean;
  /** The chat whose browser pane holds the payment page. */
  chatId: string | null;
  /** Where the payment page really is: still being opened, beside the settings, in the user's browser, or nowhere (both failed). */
  pageWhere: "opening" | "pane" | "browser" | null;
  timing: { startedAt: number; loaded: boolean; closeHow: CloseHow | null } | null;
  /** The in-progress payment went past its 10 minutes without an answer. */
  waited: boolean;
  /** What the billing section says about the last payment. */
  notice: { kind: "paid" | "failed"; planTitle: string } | null;
  /** The settings dialog is open (the plans section then watches the payment in progress). */
  settingsOpen: boolean;
}

/** The confirmation address may be opened in a view inside the application: https only, or plain http on loopback. */
export function acceptableConfirmationUrl(value: unknown): string | null {
  if (typeof value !== "string" || !value.trim()) return null;
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return null;
  }
  if (url.username || url.password) return null;
  if (url.protocol === "https:") return url.href;
  const loopback = url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.hostname === "[::1]";
  return url.protocol === "http:" && loopback ? url.href : null;
}

/** The reply of `/payments/{id}`: its status text, or null for junk. */
export function paymentStatus(reply: unknown): string | null {
  if (typeof reply !== "object" || reply === null) return null;
  const status = (reply as { status?: unknown }).status;
  return typeof status === "string" ? status : null;
}

export interface PaymentDeps {
  now(): number;
  api<T = unknown>(method: "GET" | "POST", path: string, body?: unknown): Promise<T>;
  openPane(chatId: string, url: string): Promise<void>;
  closePane(chatId: string): Promise<void>;
  openInBrowser(url: string): Promise<void>;
  refreshBalance(): Promise<void> | void;
  refreshPlans(): Promise<unknown> | void;
  /** Tasks paused for credits go on. */
  resumeCredits(): void;
  track(event: string, properties?: Record<string, unknown>): void;
  /** The active chat, whose browser pane shows the page. */
  activeChatId(): string | null;
}

export class PaymentPageUnavailable extends Error {
  readonly code = "payment_page_unavailable";
  constructor() {
    super("payment page unavailable");
    this.name = "PaymentPageUnavailable";
  }
}

type Listener = (state: PaymentState) => void;

interface Loop {
  payment: Payment;
  timer: ReturnType<typeof setTimeout> | null;
  stopped: boolean;
}

export class PaymentController {
  private state: PaymentState = {
    inProgress: null,
    checking: null,
    failed: false,
    chatId: null,
    pageWhere: null,
    timing: null,
    waited: false,
    notice: null,
    settingsOpen: false,
  };
  private listeners = new Set<Listener>();
  private loops = new Map<string, Loop>();
  private laterTimers: Array<ReturnType<typeof setTimeout>> = [];
  private loadedReported = new Set<string>();

  constructor(private deps: PaymentDeps) {}

  getState = (): PaymentState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<PaymentState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l(this.state);
  }

  /** Ids of the payments being read now (tests and diagnostics). */
  watched(): string[] {
    return [...this.loops.keys()];
  }

  /** Creates the payment and opens its page; rejects with the page-unavailable error when the reply has no usable address. */
  async start(plan: Pick<Plan, "plan_id" | "title" | "kind">, source?: "credits_card"): Promise<Payment> {
    const reply = await this.deps.api<Record<string, unknown> | null>("POST", "/payments/create", { plan_id: plan.plan_id });
    const url = acceptableConfirmationUrl(reply?.confirmation_url);
    const id = reply?.payment_id;
    if (!url || (typeof id !== "string" && typeof id !== "number") || String(id) === "") throw new PaymentPageUnavailable();
    const payment: Payment = {
      paymentId: String(id),
      url,
      planId: plan.plan_id,
      planTitle: plan.title,
      startedAt: this.deps.now(),
      topup: plan.kind === "topup",
    };
    // A new payment replaces any earlier one: its page goes, its check stops.
    const previous = this.state.inProgress;
    if (previous) this.stopLoop(previous.paymentId);
    if (this.state.checking) this.stopLoop(this.state.checking.paymentId);
    const chatId = this.deps.activeChatId();
    this.set({
      inProgress: payment,
      checking: null,
      failed: false,
      chatId,
      // Opening the pane can take seconds; until it answers the overlay must not say it failed.
      pageWhere: "opening",
      timing: { startedAt: payment.startedAt, loaded: false, closeHow: null },
      waited: false,
      notice: null,
    });
    // The page is said to be where it really opened: beside the settings when the pane took it,
    // else in the user's browser; when neither took it the overlay offers the browser button.
    let where: PaymentState["pageWhere"] = null;
    if (chatId) where = await this.deps.openPane(chatId, url).then(() => "pane" as const, () => null);
    if (!where) where = await this.deps.openInBrowser(url).then(() => "browser" as const, () => null);
    if (this.state.inProgress === payment) this.set({ pageWhere: where });
    const props: Record<string, unknown> = { plan_id: plan.plan_id };
    if (source) props.source = source;
    this.deps.track(payment.topup ? "topup_payment_started" : "plan_payment_started", props);
    this.startLoop(payment);
    return payment;
  }

  /** The settings dialog opened or closed: who watches the payment in progress changes, the reading goes on. */
  setSettingsOpen(open: boolean): void {
    if (this.state.settingsOpen !== open) this.set({ settingsOpen: open });
  }

  /** The pane reported a page loaded. */
  pageLoaded(chatId: string, url: string | null): void {
    const p = this.state.inProgress;
    if (!p || chatId !== this.state.chatId || !url) return;
    let host: string;
    try {
      host = new URL(url).host;
      if (host !== new URL(p.url).host) return;
    } catch {
      return;
    }
    if (this.state.timing) this.set({ timing: { ...this.state.timing, loaded: true } });
    if (this.loadedReported.has(p.paymentId)) return;
    this.loadedReported.add(p.paymentId);
    this.deps.track("payment_page_loaded", { plan_id: p.planId, host: host.slice(0, 80), ms: this.deps.now() - p.startedAt });
  }

  /** "Закрыть страницу оплаты" of the overlay. */
  closePage(): void {
    const chatId = this.state.chatId;
    if (chatId) void this.deps.closePane(chatId).catch(() => undefined);
    this.pageClosed("overlay");
  }

  /** "Открыть в браузере": the same page in the user's browser. */
  openInBrowser(): void {
    const p = this.state.inProgress;
    if (!p) return;
    this.deps.track("payment_open_in_browser_clicked", { plan_id: p.planId });
    void this.deps.openInBrowser(p.url).then(
      () => {
        if (this.state.inProgress === p && this.state.pageWhere !== "pane") this.set({ pageWhere: "browser" });
      },
      () => undefined,
    );
  }

  /** The pane closed while a payment was in progress (by the user, or by the overlay). */
  pageClosed(how: CloseHow): void {
    const p = this.state.inProgress;
    if (!p) return;
    const timing = this.state.timing;
    this.deps.track("payment_page_closed", { plan_id: p.planId, ms: this.deps.now() - p.startedAt, loaded: timing?.loaded === true, how });
    // Without an outcome the payment is read on in the background until its answer or its 10 minutes.
    const overdue = this.deps.now() - p.startedAt >= GIVE_UP_MS;
    if (overdue) this.stopLoop(p.paymentId);
    this.set({
      inProgress: null,
      checking: overdue ? null : p,
      chatId: null,
      timing: timing ? { ...timing, closeHow: how } : null,
      waited: false,
    });
    this.refreshAll();
  }

  /** Cancels the payment from a credits card: its page closes. */
  cancel(): void {
    if (this.state.inProgress) this.closePage();
  }

  /** The section showed its notice; it goes on the next payment. */
  clearNotice(): void {
    if (this.state.notice) this.set({ notice: null });
  }

  /** Everything stops (sign-out, page end, tests). */
  dispose(): void {
    for (const id of [...this.loops.keys()]) this.stopLoop(id);
    for (const t of this.laterTimers) clearTimeout(t);
    this.laterTimers = [];
  }

  private startLoop(payment: Payment): void {
    const loop: Loop = { payment, timer: null, stopped: false };
    this.loops.set(payment.paymentId, loop);
    const tick = async () => {
      loop.timer = null;
      if (loop.stopped) return;
      if (this.deps.now() - payment.startedAt >= GIVE_UP_MS) return this.giveUp(payment);
      let status: string | null = null;
      try {
        status = paymentStatus(await this.deps.api("GET", `/payments/${encodeURIComponent(payment.paymentId)}`));
      } catch {
        // A failed read is read again on the next round.
      }
      if (loop.stopped) return;
      if (status === "succeeded" || status === "canceled") return this.outcome(payment, status);
      loop.timer = setTimeout(() => void tick(), POLL_MS);
    };
    loop.timer = setTimeout(() => void tick(), POLL_MS);
  }

  private stopLoop(id: string): void {
    const loop = this.loops.get(id);
    if (!loop) return;
    loop.stopped = true;
    if (loop.timer !== null) clearTimeout(loop.timer);
    this.loops.delete(id);
  }

  private giveUp(payment: Payment): void {
    this.stopLoop(payment.paymentId);
    if (this.state.checking?.paymentId === payment.paymentId) this.set({ checking: null });
    if (this.state.inProgress?.paymentId === payment.paymentId) this.set({ waited: true });
  }

  private outcome(payment: Payment, status: PaymentOutcome): void {
    this.stopLoop(payment.paymentId);
    const background = this.state.checking?.paymentId === payment.paymentId;
    const inProgress = this.state.inProgress?.paymentId === payment.paymentId;
    const byRoot = background || !this.state.settingsOpen;
    if (status === "succeeded") {
      const props: Record<string, unknown> = { plan_id: payment.planId };
      if (byRoot) props.source = background ? "payment_window_closed" : "settings_closed";
      this.deps.track("plan_payment_confirmed", props);
      this.deps.resumeCredits();
    } else {
      this.deps.track("plan_payment_canceled", { plan_id: payment.planId });
    }
    const chatId = this.state.chatId;
    this.set({
      inProgress: inProgress ? null : this.state.inProgress,
      checking: background ? null : this.state.checking,
      chatId: inProgress ? null : chatId,
      timing: inProgress && this.state.timing ? { ...this.state.timing, closeHow: "outcome" } : this.state.timing,
      waited: inProgress ? false : this.state.waited,
      failed: status === "canceled" ? byRoot || this.state.failed : false,
      notice: { kind: status === "succeeded" ? "paid" : "failed", planTitle: payment.planTitle },
    });
    if (inProgress && chatId) void this.deps.closePane(chatId).catch(() => undefined);
    this.refreshAll();
  }

  /** Balance and plans now, and the plans again 2 and 10 minutes later. */
  private refreshAll(): void {
    const quietly = (f: () => unknown) => {
      try {
        void Promise.resolve(f()).catch(() => undefined);
      } catch {
        // refresh failures are ignored
      }
    };
    const both = () => {
      quietly(() => this.deps.refreshBalance());
      quietly(() => this.deps.refreshPlans());
    };
    both();
    for (const after of LATER_REFRESHES_MS) this.laterTimers.push(setTimeout(both, after));
  }
}

/** The error text of a purchase that could not start. */
export function paymentErrorDetail(error: unknown, unavailableText: string): string {
  if (error instanceof PaymentPageUnavailable) return unavailableText;
  return describeBackendError(error);
}

let shared: PaymentController | null = null;
let sharedDeps: Partial<PaymentDeps> = {};

/** The main window's payments; the root fills in what only it knows (active chat, resume) with `configurePayments`. */
export function payments(): PaymentController {
  if (!shared) {
    shared = new PaymentController({
      now: () => Date.now(),
      api: (method, path, body) => apiRequest(method, path, body),
      openPane: (chatId, url) => (sharedDeps.openPane ?? (async () => undefined))(chatId, url),
      closePane: (chatId) => (sharedDeps.closePane ?? (async () => undefined))(chatId),
      openInBrowser: (url) => (sharedDeps.openInBrowser ?? (async () => undefined))(url),
      refreshBalance: () => sharedDeps.refreshBalance?.(),
      refreshPlans: () => sharedDeps.refreshPlans?.(),
      resumeCredits: () => sharedDeps.resumeCredits?.(),
      track: (event, properties) => trackEvent(event, properties ?? null),
      activeChatId: () => sharedDeps.activeChatId?.() ?? null,
    });
  }
  return shared;
}

export function configurePayments(deps: Partial<PaymentDeps>): void {
  sharedDeps = { ...sharedDeps, ...deps };
}
