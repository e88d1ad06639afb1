// The settings section "billing": the balance with its forecast, the plans and
// top-ups, the subscription, the refund of unused money, the e-mail problem
// form and the usage of the last 30 days; and the payment overlay the
// settings frame lays over it while a payment page is open beside it.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { accountSession } from "../account/session";
import { feature, signupSwitches } from "../config/remoteConfig";
import { trackEvent } from "../errors/telemetry";
import type { Dictionary } from "../i18n/dictionaries";
import { formatNumberIn } from "../i18n/intl";
import { useDictionary } from "../i18n/useDictionary";
import { apiRequest, describeBackendError, isBackendError } from "../platform/backend";
import {
  availableCredits,
  barHeight,
  grantCoincidesWithLot,
  groupUsage,
  localTaskMap,
  localUsageRows,
  parseCurrentPlan,
  parsePlans,
  parseUsageRows,
  storeTypicalCost,
  subscriptionActive,
  subscriptionState,
  tasksLeft,
  toMs,
  typicalOrStored,
  typicalTaskCost,
  type ChatLikeForCredits,
  type Plan,
  type UsageGroup,
  type UsageSummary,
} from "./credits";
import { ErrorLine, LegalLinks } from "./CreditsCards";
import { suggestEmailDomain } from "./emailTypo";
import { submitGuestCode, submitGuestEmail, type GuestPurchaseDeps } from "./guest";
import { GIVE_UP_MS, paymentErrorDetail, payments, type PaymentController } from "./payments";
import { dayMonth, duration, languageOf, money, rubles, usageTexts } from "./texts";
import "./billing.css";

const USAGE_PATH = "/usage?days=30&tasks=1";
const USAGE_GROUPS_SHOWN = 5;

function usePayments(controller: PaymentController = payments()) {
  return useSyncExternalStore(controller.subscribe, controller.getState);
}

function useSession() {
  const session = accountSession();
  return useSyncExternalStore(session.subscribe.bind(session), session.getState);
}

const num = (d: Dictionary, n: number) => formatNumberIn(languageOf(d), n, { maximumFractionDigits: 0 });

/** An e-mail field with the domain typo suggestion under it. */
function EmailField(props: { value: string; onChange(value: string): void; label: string; disabled?: boolean; autoFocus?: boolean }) {
  const d = useDictionary();
  const suggestion = suggestEmailDomain(props.value);
  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (suggestion && reported.current !== suggestion) {
      reported.current = suggestion;
      trackEvent("email_typo_suggested");
    }
  }, [suggestion]);
  return (
    <div className="billing-email-field">
      <input
        type="email"
        aria-label={props.label}
        placeholder={props.label}
        value={props.value}
        disabled={props.disabled}
        autoFocus={props.autoFocus}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {suggestion ? (
        <p className="billing-typo">
          {d.account.billing.typoSuggestion}{" "}
          <button
            type="button"
            className="link-button"
            onClick={() => {
              trackEvent("email_typo_accepted");
              props.onChange(suggestion);
            }}
          >
            {suggestion}
          </button>
          ?
        </p>
      ) : null}
    </div>
  );
}

function CodeInput(props: { value: string; onChange(value: string): void; label: string; disabled?: boolean }) {
  return (
    <input
      className="billing-code"
      inputMode="numeric"
      autoComplete="one-time-code"
      maxLength={6}
      aria-label={props.label}
      placeholder="000000"
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.value.replace(/\D/g, "").slice(0, 6))}
    />
  );
}

function useCountdown(): [number, (seconds: number) => void] {
  const [until, setUntil] = useState(0);
  const [, tick] = useState(0);
  useEffect(() => {
    if (until <= Date.now()) return;
    const timer = setInterval(() => tick((v) => v + 1), 1000);
    return () => clearInterval(timer);
  }, [until]);
  return [Math.max(0, Math.ceil((until - Date.now()) / 1000)), (s: number) => setUntil(Date.now() + s * 1000)];
}

/** The guest's step before a purchase: an address, then a code when codes are on. */
function GuestStep(props: { plan: Plan; onStartPayment(): Promise<unknown>; onClose(): void }) {
  const d = useDictionary();
  const b = d.account.billing;
  const s = useSession();
  const session = accountSession();
  const codesEnabled = signupSwitches(s.config).emailCodeEnabled;
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [stage, setStage] = useState<"email" | "code" | "existing">("email");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [wait, startWait] = useCountdown();
  const counts = useRef({ codes: 0, wrong: 0, done: false });
  const box = useRef<HTMLDivElement>(null);

  // The step stays in view inside the settings pane, 14 px inside its edges.
  useEffect(() => {
    const place = () => {
      const el = box.current;
      if (!el) return;
      let pane: HTMLElement | null = el.parentElement;
      while (pane && pane.scrollHeight <= pane.clientHeight) pane = pane.parentElement;
      if (!pane) return;
      const r = el.getBoundingClientRect();
      const p = pane.getBoundingClientRect();
      if (r.bottom > p.bottom - 14) pane.scrollTop += Math.min(r.bottom - (p.bottom - 14), r.top - (p.top + 14));
      else if (r.top < p.top + 14) pane.scrollTop -= p.top + 14 - r.top;
    };
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(place) : 0;
    const timers = [setTimeout(place, 250), setTimeout(place, 700)];
    window.addEventListener("resize", place);
    place();
    return () => {
      if (frame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
      timers.forEach(clearTimeout);
      window.removeEventListener("resize", place);
      if (!counts.current.done) {
        trackEvent("guest_email_step_closed", { plan_id: props.plan.plan_id, stage, codes_requested: counts.current.codes, wrong_codes: counts.current.wrong });
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const deps: GuestPurchaseDeps = {
    codesEnabled,
    guestUserId: typeof s.session?.user?.user_id === "string" ? s.session.user.user_id : null,
    sendCode: async (address) => {
      counts.current.codes++;
      return session.requestEmailCode(address, "login");
    },
    signInWithCode: (address, c) => session.signInWithCode(address, c),
    attachEmail: (address) => session.attachEmail(address),
    startPayment: props.onStartPayment,
    track: (event, properties) => trackEvent(event, properties),
  };

  const sendEmail = async (resend: boolean) => {
    setBusy(true);
    setError(null);
    const result = await submitGuestEmail(props.plan.plan_id, email, deps, resend);
    setBusy(false);
    if (result.kind === "code") {
      setStage("code");
      startWait(result.resendAfter ?? signupSwitches(s.config).emailCodeResendSeconds ?? 60);
    } else if (result.kind === "linked") {
      counts.current.done = true;
      props.onClose();
    } else {
      setError(describeBackendError(result.error));
    }
  };

  const sendCode = async () => {
    setBusy(true);
    setError(null);
    const result = await submitGuestCode(props.plan.plan_id, email, code, deps);
    setBusy(false);
    if (result.kind === "failed") {
      if (result.wrong) counts.current.wrong++;
      setError(describeBackendError(result.error));
      return;
    }
    counts.current.done = true;
    if (result.kind === "existing") setStage("existing");
    else props.onClose();
  };

  return (
    <div className="billing-guest-step" ref={box}>
      <h4>{b.linkingTitle(props.plan.title)}</h4>
      {stage === "existing" ? (
        <p className="billing-notice">{b.signedIntoExisting(email.trim().toLowerCase())}</p>
      ) : stage === "email" ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void sendEmail(false);
          }}
        >
          <p>{b.linkingNote}</p>
          <EmailField value={email} onChange={setEmail} label={b.emailPrompt} disabled={busy} autoFocus />
          <p className="billing-hint">{b.guestEmailNote}</p>
          <button type="submit" className="button-primary" disabled={busy || !email.includes("@")}>
            {busy ? <span className="spinner" aria-hidden="true" /> : null} {b.toPayment}
          </button>
        </form>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void sendCode();
          }}
        >
          <p>{d.account.login.codeSent(email.trim().toLowerCase())}</p>
          <CodeInput value={code} onChange={setCode} label={b.codePrompt} disabled={busy} />
          <div className="billing-row">
            <button type="submit" className="button-primary" disabled={busy || code.length !== 6}>
              {b.toPayment}
            </button>
            <button type="button" className="link-button" disabled={busy || wait > 0} onClick={() => void sendEmail(true)}>
              {wait > 0 ? d.account.login.resendIn(duration(d, wait * 1000)) : d.account.login.resend}
            </button>
            <button
              type="button"
              className="link-button"
              onClick={() => {
                trackEvent("guest_email_address_changed", { plan_id: props.plan.plan_id, codes_requested: counts.current.codes, wrong_codes: counts.current.wrong });
                setStage("email");
                setCode("");
              }}
            >
              {d.account.login.changeAddress}
            </button>
          </div>
        </form>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

type RefundState =
  | { kind: "idle"; error: string | null }
  | { kind: "confirm"; quote: Record<string, unknown>; note: string | null }
  | { kind: "sending"; quote: Record<string, unknown> }
  | { kind: "done"; amount: number };

const amountOf = (quote: Record<string, unknown>, key = "amount_rub"): number | null =>
  typeof quote[key] === "number" && Number.isFinite(quote[key] as number) ? (quote[key] as number) : null;

export function RefundSection(props: { onRefunded(amount: number): void }) {
  const d = useDictionary();
  const t = d.account.refund;
  const [state, setState] = useState<RefundState>({ kind: "idle", error: null });

  const calculate = async () => {
    try {
      const quote = await apiRequest<Record<string, unknown>>("GET", "/billing/refund");
      const q = quote && typeof quote === "object" ? quote : {};
      trackEvent("refund_quote_viewed", { available: q.available === true, reason: q.reason ?? null });
      setState({ kind: "confirm", quote: q, note: null });
    } catch (error) {
      setState({ kind: "idle", error: `${t.errorQuote}: ${describeBackendError(error)}` });
    }
  };

  const send = async (quote: Record<string, unknown>) => {
    setState({ kind: "sending", quote });
    try {
      const answer = await apiRequest<Record<string, unknown>>("POST", "/billing/refund", { expected_amount_rub: amountOf(quote) });
      const amount = amountOf(answer ?? {}) ?? amountOf(quote) ?? 0;
      trackEvent("refund_completed", { amount_rub: amount });
      setState({ kind: "done", amount });
      props.onRefunded(amount);
    } catch (error) {
      const details = isBackendError(error) ? ((error as { details?: Record<string, unknown> }).details ?? {}) : {};
      if (isBackendError(error) && error.code === "conflict" && details.reason === "quote_changed" && details.quote && typeof details.quote === "object") {
        setState({ kind: "confirm", quote: details.quote as Record<string, unknown>, note: t.quoteChanged });
      } else {
        setState({ kind: "confirm", quote, note: `${t.errorSubmit}: ${describeBackendError(error)}` });
      }
    }
  };

  let body: JSX.Element;
  if (state.kind === "idle") {
    body = (
      <>
        <p>{t.intro}</p>
        <button type="button" className="button-secondary" onClick={() => void calculate()}>
          {t.calculate}
        </button>
        <ErrorLine text={state.error} />
      </>
    );
  } else if (state.kind === "done") {
    body = <p className="billing-notice ok">{t.done(money(d, state.amount))}</p>;
  } else {
    const quote = state.quote;
    const busy = state.kind === "sending";
    if (quote.available !== true) {
      const reason = typeof quote.reason === "string" ? quote.reason : "";
      const unavailable = t.unavailable as Record<string, string>;
      body = (
        <>
          <p>{unavailable[reason] ?? t.unavailableGeneric}</p>
          <button type="button" className="button-secondary" onClick={() => setState({ kind: "idle", error: null })}>
            {t.close}
          </button>
        </>
      );
    } else {
      const amount = amountOf(quote) ?? 0;
      const paid = amountOf(quote, "payment_amount_rub");
      const periods = Array.isArray(quote.periods) ? (quote.periods as Array<Record<string, unknown>>) : [];
      const writtenOff = amountOf(quote, "credits_written_off");
      body = (
        <>
          <p>{t.quote(money(d, amount), paid !== null ? money(d, paid) : null)}</p>
          {periods.length > 1
            ? periods.map((p, i) => {
                const from = toMs(p.started_at);
                const to = toMs(p.expires_at);
                const dates = from !== null && to !== null ? `${dayMonth(d, from)} — ${dayMonth(d, to)}` : "";
                return (
                  <p key={i} className="billing-hint">
                    {t.period(String(p.plan_title ?? ""), dates, money(d, amountOf(p) ?? 0))}
                  </p>
                );
              })
            : null}
          {writtenOff !== null ? <p className="billing-hint">{t.after(writtenOff)}</p> : null}
          <ErrorLine text={state.kind === "confirm" && state.note} />
          <div className="billing-row">
            <button type="button" className="button-danger" disabled={busy} onClick={() => void send(quote)}>
              {busy ? <span className="spinner" aria-hidden="true" /> : null} {t.refund(money(d, amount))}
            </button>
            <button type="button" className="button-secondary" disabled={busy} onClick={() => setState({ kind: "idle", error: null })}>
              {t.cancel}
            </button>
          </div>
        </>
      );
    }
  }
  return (
    <div className="settings-group billing-refund">
      <h3>{t.group}</h3>
      {body}
    </div>
  );
}

function EmailProblem(props: { email: string }) {
  const d = useDictionary();
  const b = d.account.billing;
  const session = accountSession();
  const [email, setEmail] = useState(props.email);
  const [code, setCode] = useState("");
  const [stage, setStage] = useState<"email" | "code">("email");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [wait, startWait] = useCountdown();
  const address = email.trim().toLowerCase();

  const save = async (withCode: string | null) => {
    setBusy(true);
    setError(null);
    try {
      const result = await session.changeEmail(address, withCode);
      if ("codeSent" in result) {
        const sent = result.codeSent as { resend_after?: unknown } | null;
        setStage("code");
        startWait(typeof sent?.resend_after === "number" ? sent.resend_after : 60);
      } else {
        setSaved(result.resent ? b.emailProblemSaved(address) : b.emailProblemSavedQuiet);
      }
    } catch (err) {
      setError(describeBackendError(err));
    } finally {
      setBusy(false);
    }
  };

  if (saved) return <p className="billing-notice ok">{saved}</p>;
  return (
    <div className="settings-group billing-email-problem">
      <h3>{b.emailProblemTitle}</h3>
      <p>{b.emailProblemText(props.email)}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save(stage === "code" ? code : null);
        }}
      >
        {stage === "email" ? (
          <EmailField value={email} onChange={setEmail} label={b.emailProblemPrompt} disabled={busy} />
        ) : (
          <>
            <p>{b.emailProblemCodePrompt(address)}</p>
            <CodeInput value={code} onChange={setCode} label={b.codePrompt} disabled={busy} />
          </>
        )}
        <div className="billing-row">
          <button type="submit" className="button-primary" disabled={busy || (stage === "code" ? code.length !== 6 : !address.includes("@"))}>
            {busy ? b.emailProblemSaving : b.emailProblemSave}
          </button>
          {stage === "code" ? (
            <button type="button" className="link-button" disabled={busy || wait > 0} onClick={() => void save(null)}>
              {wait > 0 ? d.account.login.resendIn(duration(d, wait * 1000)) : d.account.login.resend}
            </button>
          ) : null}
        </div>
      </form>
      <ErrorLine text={error} />
    </div>
  );
}

function groupTitle(d: Dictionary, g: UsageGroup): string {
  if (g.titleKind === "chat") return g.title ?? "";
  return g.titleKind === "deleted" ? d.account.usage.deletedTask : d.account.usage.otherDeviceTask;
}

function UsageSection(props: { summary: UsageSummary; granted: number | null; spent: number | null; now: number; sectionRef: React.RefObject<HTMLDivElement> }) {
  const d = useDictionary();
  const u = d.account.usage;
  const { summary } = props;
  const busiest = Math.max(0, ...summary.days.map((x) => x.credits));
  const shown = summary.groups.slice(0, USAGE_GROUPS_SHOWN);
  const rest = summary.groups.slice(USAGE_GROUPS_SHOWN);
  const texts = usageTexts(summary, props.now, d);
  const dayLabel = (day: string) => {
    const [y, m, dd] = day.split("-").map(Number);
    return dayMonth(d, new Date(y, m - 1, dd).getTime());
  };
  return (
    <div className="settings-group billing-usage" ref={props.sectionRef}>
      <h3>{u.group}</h3>
      <p>{texts.headline}</p>
      {busiest > 0 ? (
        <>
          <div className="usage-bars" role="img" aria-label={u.barsLabel}>
            {summary.days.map((x) => (
              <span key={x.day} className="usage-bar" title={`${dayLabel(x.day)} — ${num(d, x.credits)}`} style={{ height: `${barHeight(x.credits, busiest)}px` }} />
            ))}
          </div>
          <div className="usage-bar-edges">
            <span>{dayLabel(summary.days[0].day)}</span>
            <span>{dayLabel(summary.days[summary.days.length - 1].day)}</span>
          </div>
        </>
      ) : null}
      {shown.length > 0 ? (
        <table className="usage-table" aria-label={u.tableLabel}>
          <thead>
            <tr>
              <th>{u.columnTask}</th>
              <th>{u.columnDate}</th>
              <th>{u.columnTime}</th>
              <th>{u.columnCredits}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((g) => (
              <tr key={g.key}>
                <td>
                  <span className="usage-title">{groupTitle(d, g)}</span>
                  <span className={`usage-status ${g.status}`}>{u.statuses[g.status]}</span>
                </td>
                <td>{dayMonth(d, g.startedAt)}</td>
                <td>{g.workMs > 0 ? duration(d, g.workMs) : "—"}</td>
                <td>{num(d, g.credits)}</td>
              </tr>
            ))}
            {rest.length > 0 ? (
              <tr className="usage-more">
                <td>{u.more(rest.length)}</td>
                <td />
                <td>{duration(d, rest.reduce((a, g) => a + g.workMs, 0))}</td>
                <td>{num(d, rest.reduce((a, g) => a + g.credits, 0))}</td>
              </tr>
            ) : null}
          </tbody>
        </table>
      ) : null}
      {props.granted !== null || props.spent !== null ? (
        <p className="billing-hint">
          {u.lifetime}: {[props.granted !== null ? u.granted(props.granted) : null, props.spent !== null ? u.spent(props.spent) : null].filter(Boolean).join(", ")}
        </p>
      ) : null}
    </div>
  );
}

export interface BillingSectionProps {
  /** The chats of this computer: their tasks stand in for the service's usage list when it is unavailable. */
  chats: readonly ChatLikeForCredits[];
  /** The time source (tests). */
  now?: () => number;
}

/** The body of the settings section "billing". */
export function BillingSection({ chats, now = Date.now }: BillingSectionProps) {
  const d = useDictionary();
  const b = d.account.billing;
  const s = useSession();
  const session = accountSession();
  const controller = payments();
  const p = usePayments(controller);
  const [plansRaw, setPlansRaw] = useState<unknown>(s.plans);
  const [plansState, setPlansState] = useState<"loading" | "ready" | "failed">(s.plans ? "ready" : "loading");
  const [plansError, setPlansError] = useState<string | null>(null);
  const [usageRaw, setUsageRaw] = useState<unknown>(undefined);
  const [buying, setBuying] = useState<string | null>(null);
  const [buyError, setBuyError] = useState<string | null>(null);
  const [guestPlan, setGuestPlan] = useState<Plan | null>(null);
  const [cancelBusy, setCancelBusy] = useState(false);
  const [cancelError, setCancelError] = useState<string | null>(null);
  // A made refund ends the subscription; its done text stays while the section is open.
  const [refunded, setRefunded] = useState<number | null>(null);
  const usageRef = useRef<HTMLDivElement>(null);
  const subscriptionRef = useRef<HTMLDivElement>(null);
  // One moment per state of what is shown: the usage, the plan and the balance.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const at = useMemo(() => now(), [usageRaw, s.currentPlan, s.balance]);

  const loadPlans = useCallback(async () => {
    try {
      const answer = await apiRequest<unknown>("GET", "/plans");
      setPlansRaw(answer);
      setPlansState("ready");
      void session.refreshPlans();
    } catch (error) {
      setPlansState((state) => (state === "ready" ? state : "failed"));
      setPlansError(describeBackendError(error));
    }
  }, [session]);

  const loadUsage = useCallback(async () => {
    try {
      setUsageRaw(await apiRequest<unknown>("GET", USAGE_PATH));
    } catch {
      setUsageRaw(null);
    }
  }, []);

  const refreshAccount = useCallback(() => {
    void session.refreshBalance();
    void session.retryMeState();
    void loadPlans();
    void loadUsage();
  }, [session, loadPlans, loadUsage]);

  // The section watches the payment in progress while it is open; the root takes over when it closes.
  useEffect(() => {
    controller.setSettingsOpen(true);
    refreshAccount();
    return () => {
      controller.setSettingsOpen(false);
      controller.clearNotice();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A payment's outcome or its page closing refreshes what the section shows.
  const lastNotice = useRef(p.notice);
  useEffect(() => {
    if (p.notice !== lastNotice.current) {
      lastNotice.current = p.notice;
      if (p.notice) void loadUsage();
    }
  }, [p.notice, loadUsage]);

  const plans = useMemo(() => parsePlans(plansRaw), [plansRaw]);
  const current = useMemo(() => parseCurrentPlan(s.currentPlan), [s.currentPlan]);
  const isGuest = s.session?.user?.is_guest === true;
  const waitlisted = current.free_seat === "waitlisted";
  const available = availableCredits(s.balance);

  const map = useMemo(() => localTaskMap(chats), [chats]);
  const serviceRows = useMemo(() => parseUsageRows(usageRaw), [usageRaw]);
  const rows = useMemo(() => (usageRaw === undefined ? [] : serviceRows ?? localUsageRows(map, at)), [usageRaw, serviceRows, map, at]);
  const summary = useMemo(() => groupUsage(rows, map, at), [rows, map, at]);
  const typical = useMemo(() => {
    const own = serviceRows ? typicalTaskCost(serviceRows) : null;
    if (own !== null) storeTypicalCost(own, at);
    return own ?? typicalOrStored([], at);
  }, [serviceRows, at]);
  const left = tasksLeft(available, typical);

  // Once per opening: the forecast seen.
  const forecastReported = useRef(false);
  useEffect(() => {
    if (forecastReported.current || usageRaw === undefined) return;
    forecastReported.current = true;
    trackEvent("credits_forecast_viewed", { tasks_left: left, typical });
  }, [usageRaw, left, typical]);

  // Once per opening: a quarter of the usage section in view.
  useEffect(() => {
    const el = usageRef.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.intersectionRatio >= 0.25)) {
          trackEvent("usage_section_viewed", { tasks: summary.groups.length, fit: left });
          observer.disconnect();
        }
      },
      { threshold: [0.25] },
    );
    observer.observe(el);
    return () => observer.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [usageRaw === undefined]);

  const startPayment = async (plan: Plan) => {
    setBuying(plan.plan_id);
    setBuyError(null);
    try {
      await controller.start(plan);
    } catch (error) {
      setBuyError(`${b.errorOpenPayment}: ${paymentErrorDetail(error, b.paymentPageUnavailable)}`);
    } finally {
      setBuying(null);
    }
  };

  const choosePlan = (plan: Plan) => {
    if (isGuest) {
      trackEvent("plan_purchase_clicked", { plan_id: plan.plan_id, guest: true });
      setGuestPlan(plan);
      return;
    }
    void startPayment(plan);
  };

  const cancelSubscription = async () => {
    setCancelBusy(true);
    setCancelError(null);
    try {
      // The backend reads the cancel request from this very body.
      await apiRequest("POST", "/billing/subscription/cancel", { body: {} });
      void session.retryMeState();
      void loadPlans();
    } catch (error) {
      setCancelError(`${d.account.subscription.errorCancel}: ${describeBackendError(error)}`);
    } finally {
      setCancelBusy(false);
    }
  };

  const state = subscriptionState(current, at);
  const active = subscriptionActive(current, at);
  const paying = p.inProgress !== null;
  const granted = typeof s.balance?.total_granted === "number" ? s.balance.total_granted : null;
  const spent = typeof s.balance?.total_spent === "number" ? s.balance.total_spent : null;
  const lot = toMs(s.balance?.nearest_lot_expires_at);
  const subscriptions = plans.filter((x) => x.enabled && x.kind !== "topup");
  const topups = plans.filter((x) => x.enabled && x.kind === "topup");
  const usageTextsNow = usageTexts(summary, at, d);

  let nextLine: string | null = null;
  if (state?.kind === "free_grant") nextLine = b.nextFree(state.credits, dayMonth(d, state.at));
  else if (state?.kind === "ends") nextLine = b.nextEnds(state.planTitle, dayMonth(d, state.at));
  else if (state?.kind === "renewal") nextLine = b.nextRenewal(dayMonth(d, state.at), rubles(d, state.priceRub), state.credits, state.planTitle);

  const notice =
    p.checking !== null ? (
      <p className="billing-notice">{b.checkingPayment}</p>
    ) : p.notice?.kind === "paid" ? (
      <p className="billing-notice ok" role="status">
        {b.paid(p.notice.planTitle)}
      </p>
    ) : p.notice?.kind === "failed" ? (
      <p className="billing-notice failed" role="status">
        {b.paymentFailed}
      </p>
    ) : null;

  return (
    <div className="billing-section">
      <div className="billing-balance">
        <div className="billing-balance-main">
          <strong>{available !== null ? num(d, available) : "—"}</strong>
          <span>{b.creditsAvailable}</span>
        </div>
        {available !== null && typical !== null ? (
          <p className="billing-forecast" title={b.forecastHint}>
            {b.forecast(left ?? 0, typical)}
          </p>
        ) : null}
        {s.balance && s.balance.credits_reserved > 0 ? <p className="billing-hint">{b.reserved(s.balance.credits_reserved)}</p> : null}
        {summary.groups.length === 0 && granted !== null ? <p className="billing-hint">{b.grantedTotal(granted)}</p> : null}
        {summary.groups.length === 0 && spent !== null ? <p className="billing-hint">{b.spentTotal(spent)}</p> : null}
        {lot !== null && lot > at && !grantCoincidesWithLot(state, lot) ? <p className="billing-hint">{b.lotExpires(dayMonth(d, lot))}</p> : null}
        {summary.groups.length > 0 ? (
          <p className="billing-hint">
            {usageTextsNow.shortLine} ·{" "}
            <button
              type="button"
              className="link-button"
              onClick={() => {
                trackEvent("usage_link_clicked", { tasks: summary.groups.length });
                usageRef.current?.scrollIntoView({ behavior: "smooth", block: "start" });
              }}
            >
              {b.usageLink}
            </button>
          </p>
        ) : null}
        {nextLine ? (
          <p className="billing-hint">
            {nextLine}
            {state?.kind === "renewal" ? (
              <>
                {" · "}
                <button type="button" className="link-button" onClick={() => subscriptionRef.current?.scrollIntoView({ behavior: "smooth", block: "start" })}>
                  {b.toSubscription}
                </button>
              </>
            ) : null}
          </p>
        ) : null}
      </div>

      {notice}

      <div className="settings-group billing-plans">
        <h3>{b.planGroup}</h3>
        {plansState === "loading" ? <p className="billing-hint">{b.loadingPlans}</p> : null}
        <ErrorLine text={plansState === "failed" && `${b.errorLoadPlans}${plansError ? `: ${plansError}` : ""}`} />
        {waitlisted ? <p className="billing-notice">{b.waitlist(current.waitlist_position)}</p> : null}
        {isGuest ? <p className="billing-hint">{b.guestNote}</p> : null}
        {plansState === "ready" ? (
          <div className="plan-cards">
            {subscriptions.map((plan) => {
              const isCurrent = plan.plan_id === current.plan_id && !(waitlisted && plan.price_rub === 0);
              const fits = tasksLeft(plan.monthly_credits, typical);
              return (
                <div key={plan.plan_id} className={`plan-card${isCurrent ? " current" : ""}`}>
                  <h4>
                    {plan.title}
                    {waitlisted && plan.price_rub === 0 ? <span className="plan-badge">{b.unavailableBadge}</span> : null}
                  </h4>
                  <p className="plan-price">{b.perMonth(rubles(d, plan.price_rub))}</p>
                  <p>{b.monthlyCredits(plan.monthly_credits)}</p>
                  {fits !== null && fits >= 1 ? <p className="billing-hint">{b.tasksLikeYours(fits, typical ?? 0)}</p> : null}
                  {isCurrent ? (
                    <span className="plan-current">{b.currentPlan}</span>
                  ) : plan.price_rub > 0 ? (
                    <button type="button" className="button-primary" disabled={buying !== null || paying} onClick={() => choosePlan(plan)}>
                      {buying === plan.plan_id ? <span className="spinner" aria-hidden="true" /> : null} {b.subscribe}
                    </button>
                  ) : null}
                </div>
              );
            })}
          </div>
        ) : null}
        {guestPlan ? (
          <GuestStep
            key={guestPlan.plan_id}
            plan={guestPlan}
            onStartPayment={() => startPayment(guestPlan)}
            onClose={() => setGuestPlan(null)}
          />
        ) : null}
        <ErrorLine text={buyError} />
        <p className="billing-hint">{b.autoRenewNote}</p>
        <LegalLinks className="billing-legal" lead={b.acceptOnSubscribe} />
      </div>

      {!isGuest && !paying && topups.length > 0 ? (
        <div className="settings-group billing-topups">
          <h3>{b.topupGroup}</h3>
          <div className="plan-cards">
            {topups.map((plan) => {
              const fits = tasksLeft(plan.monthly_credits, typical);
              return (
                <div key={plan.plan_id} className="plan-card">
                  <h4>{plan.title}</h4>
                  <p className="plan-price">{b.oneTime(rubles(d, plan.price_rub))}</p>
                  <p>{b.topupCredits(plan.monthly_credits)}</p>
                  {fits !== null && fits >= 1 ? <p className="billing-hint">{b.tasksLikeYours(fits, typical ?? 0)}</p> : null}
                  <button type="button" className="button-secondary" disabled={buying !== null} onClick={() => void startPayment(plan)}>
                    {buying === plan.plan_id ? <span className="spinner" aria-hidden="true" /> : null} {b.buy}
                  </button>
                </div>
              );
            })}
          </div>
          <p className="billing-hint">{b.topupNote}</p>
          <LegalLinks className="billing-legal" lead={b.acceptOnBuy} />
        </div>
      ) : null}

      {active && !paying ? (
        <div className="settings-group billing-subscription" ref={subscriptionRef}>
          <h3>{d.account.subscription.group}</h3>
          <p>
            {current.subscription_auto_renew
              ? d.account.subscription.renews(current.title, dayMonth(d, state?.at ?? current.subscription_expires_at ?? at), rubles(d, current.renewal_price_rub ?? current.price_rub))
              : d.account.subscription.endsOn(current.title, dayMonth(d, current.subscription_expires_at ?? at))}
          </p>
          {current.subscription_auto_renew ? (
            <button type="button" className="button-secondary" disabled={cancelBusy} onClick={() => void cancelSubscription()}>
              {d.account.subscription.cancel}
            </button>
          ) : null}
          <p className="billing-hint">{d.account.subscription.cancelNote}</p>
          <ErrorLine text={cancelError} />
        </div>
      ) : null}

      {refunded !== null ? (
        <div className="settings-group billing-refund">
          <h3>{d.account.refund.group}</h3>
          <p className="billing-notice ok">{d.account.refund.done(money(d, refunded))}</p>
        </div>
      ) : feature(s.config, "refunds") === true && active && !paying ? (
        <RefundSection
          onRefunded={(amount) => {
            setRefunded(amount);
            controller.clearNotice();
            refreshAccount();
          }}
        />
      ) : null}

      {s.emailProblem && !paying ? <EmailProblem email={s.emailProblem.email} /> : null}

      {usageRaw !== undefined ? <UsageSection summary={summary} granted={granted} spent={spent} now={at} sectionRef={usageRef} /> : null}
    </div>
  );
}

/** The payment in progress, for the settings frame (its "paying" look and the overlay). */
export { usePaymentInProgress } from "./paymentInProgress";

/** Laid over the billing section while the payment page is open beside the settings. */
export function PaymentOverlay({ now = Date.now }: { now?: () => number }) {
  const d = useDictionary();
  const b = d.account.billing;
  const controller = payments();
  const p = usePayments(controller);
  const [, tick] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!p.inProgress) return;
    const timer = setInterval(() => tick((v) => v + 1), 5_000);
    return () => clearInterval(timer);
  }, [p.inProgress]);
  // The overlay covers what the scrolled settings pane shows, wherever it is scrolled to.
  useLayoutEffect(() => {
    const el = ref.current;
    const host = el?.offsetParent instanceof HTMLElement ? el.offsetParent : null;
    if (!el || !host) return;
    const place = () => {
      el.style.top = `${host.scrollTop}px`;
      el.style.height = `${host.clientHeight}px`;
    };
    place();
    host.addEventListener("scroll", place);
    window.addEventListener("resize", place);
    return () => {
      host.removeEventListener("scroll", place);
      window.removeEventListener("resize", place);
    };
  }, [p.inProgress]);
  if (!p.inProgress) return null;
  const waited = p.waited || now() - p.inProgress.startedAt >= GIVE_UP_MS;
  return (
    <div className="payment-overlay" ref={ref} role="dialog" aria-label={waited ? b.overlayWaitedTitle : b.overlayTitle}>
      <div className="payment-overlay-card">
        {waited ? <span className="payment-overlay-icon" aria-hidden="true">!</span> : <span className="spinner large" aria-hidden="true" />}
        <h3>{waited ? b.overlayWaitedTitle : b.overlayTitle}</h3>
        <p>
          {waited
            ? b.overlayWaited(p.inProgress.planTitle)
            : p.pageWhere === "opening"
              ? b.openingPayment
              : p.pageWhere === "pane"
              ? b.overlayWaiting(p.inProgress.planTitle)
              : p.pageWhere === "browser"
                ? b.overlayInBrowser(p.inProgress.planTitle)
                : b.overlayNotOpened(p.inProgress.planTitle)}
        </p>
        <div className="billing-row">
          <button type="button" className="button-primary" onClick={() => controller.openInBrowser()}>
            {b.openInBrowser}
          </button>
          <button type="button" className="button-secondary" onClick={() => controller.closePage()}>
            {b.closePaymentPage}
          </button>
        </div>
      </div>
    </div>
  );
}
