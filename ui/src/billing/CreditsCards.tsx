// Credits in the workspace: the ring in the composer footer, the low-credits
// note under a finished task, the pause card of a task waiting for credits,
// the card of a task the service finished at its own expense, and the offers
// block the two cards share.

import { useEffect, useRef, useState } from "react";
import { openLegalPage } from "../onboarding/legal";
import { trackEvent } from "../errors/telemetry";
import type { Dictionary } from "../i18n/dictionaries";
import { formatCompactIn } from "../i18n/intl";
import { useDictionary } from "../i18n/useDictionary";
import type { CreditsActions } from "./actions";
import {
  isTopup,
  lowCreditsRule,
  monthlyBase,
  readLowShown,
  readLowWarned,
  recordLowNote,
  ringFraction,
  ringLevel,
  showsFinishedCard,
  subscriptionState,
  tasksLeft,
  toMs,
  chooseOffers,
  type Plan,
  type SubscriptionState,
} from "./credits";
import { paymentErrorDetail } from "./payments";
import { dayMonth, languageOf, rubles } from "./texts";
import "./billing.css";

interface TaskForCredits {
  id?: string;
  status?: string;
  finishedAt?: string;
  creditsUsed?: number;
  creditsWrittenOff?: number;
  creditsWait?: unknown;
}

/** The next grant line of the cards ("Новые 300 бесплатных кредитов придут 1 июня."). */
function nextGrantLine(d: Dictionary, state: SubscriptionState): string | null {
  if (state?.kind === "free_grant") return d.account.creditsPause.nextFree(state.credits, dayMonth(d, state.at));
  if (state?.kind === "renewal") return d.account.creditsPause.nextRenewal(dayMonth(d, state.at), state.credits);
  return null;
}

/** The ring's tooltip lines. */
export function ringLines(d: Dictionary, actions: CreditsActions, now: number): string[] {
  const r = d.account.creditsRing;
  const available = actions.available ?? 0;
  const lines = [r.available(available)];
  const left = tasksLeft(actions.available, actions.typicalTaskCredits);
  if (left !== null) lines.push(r.forecast(left, actions.typicalTaskCredits ?? 0));
  const plan = actions.currentPlan;
  if (plan) lines.push(r.plan(plan.title, formatCompactIn(languageOf(d), monthlyBase(plan))));
  const state = subscriptionState(plan, now);
  if (state?.kind === "free_grant") lines.push(r.nextFree(state.credits, dayMonth(d, state.at)));
  else if (state?.kind === "renewal") lines.push(r.nextRenewal(rubles(d, state.priceRub), dayMonth(d, state.at)));
  else if (state?.kind === "ends") lines.push(r.nextEnds(dayMonth(d, state.at)));
  return lines;
}

const RADIUS = 8.5;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export function CreditsRing({ actions, now = Date.now }: { actions: CreditsActions | null; now?: () => number }) {
  const d = useDictionary();
  if (!actions || actions.available === null) return null;
  const fraction = ringFraction(actions.available, monthlyBase(actions.currentPlan));
  const level = ringLevel(fraction);
  const lines = ringLines(d, actions, now());
  return (
    <button
      type="button"
      className={`credits-ring ${level}`}
      title={lines.join("\n")}
      aria-label={lines.join(". ")}
      onClick={actions.openBilling}
    >
      <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true">
        <circle className="credits-ring-track" cx="10" cy="10" r={RADIUS} fill="none" strokeWidth="3" />
        {fraction > 0 ? (
          <circle
            className="credits-ring-fill"
            cx="10"
            cy="10"
            r={RADIUS}
            fill="none"
            strokeWidth="3"
            strokeDasharray={`${fraction * CIRCUMFERENCE} ${CIRCUMFERENCE}`}
            transform="rotate(-90 10 10)"
            strokeLinecap={fraction >= 1 ? "butt" : "round"}
          />
        ) : null}
      </svg>
      <span>{formatCompactIn(languageOf(d), actions.available)}</span>
    </button>
  );
}

// Offers are reported once per surface and task for the life of the page.
const offersReported = new Set<string>();

export function OffersBlock({ actions, surface, taskId }: { actions: CreditsActions; surface: "pause" | "finished"; taskId: string }) {
  const d = useDictionary();
  const offers = chooseOffers(actions.plans, actions.currentPlan, { quickBuy: actions.quickBuy, isGuest: actions.isGuest });
  const [buying, setBuying] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const currentId = actions.currentPlan?.plan_id ?? "free";
  const key = `${surface}:${taskId}:${offers.map((o) => o.plan.plan_id).join(",")}`;
  useEffect(() => {
    if (offers.length === 0 || offersReported.has(`${surface}:${taskId}`)) return;
    offersReported.add(`${surface}:${taskId}`);
    trackEvent("credits_offers_shown", { surface, plans: offers.map((o) => o.plan.plan_id).join(","), current_plan: currentId });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (offers.length === 0) return null;
  const b = d.account.billing;
  const buy = async (plan: Plan) => {
    trackEvent("credits_quick_buy_clicked", { surface, plan_id: plan.plan_id, kind: plan.kind, current_plan: currentId });
    setBuying(plan.plan_id);
    setError(null);
    try {
      await actions.buyPlan(plan);
    } catch (err) {
      setError(`${b.errorOpenPayment}: ${paymentErrorDetail(err, b.paymentPageUnavailable)}`);
    } finally {
      setBuying(null);
    }
  };
  const subscriptionOffered = offers.some((o) => !isTopup(o.plan));
  return (
    <div className="credits-offers">
      <div className="credits-offer-buttons">
        {offers.map(({ plan, primary }) => {
          const fits = tasksLeft(plan.monthly_credits, actions.typicalTaskCredits);
          return (
            <button
              key={plan.plan_id}
              type="button"
              className={`credits-offer${primary ? " primary" : ""}`}
              disabled={buying !== null}
              onClick={() => void buy(plan)}
            >
              <strong>
                {plan.title}
                {buying === plan.plan_id ? <span className="spinner" aria-hidden="true" /> : null}
              </strong>
              <span>{isTopup(plan) ? b.oneTime(rubles(d, plan.price_rub)) : b.perMonth(rubles(d, plan.price_rub))}</span>
              <span>{b.topupCredits(plan.monthly_credits)}</span>
              {fits !== null && fits >= 1 ? <span className="credits-offer-fit">{b.tasksLikeYours(fits, actions.typicalTaskCredits ?? 0)}</span> : null}
            </button>
          );
        })}
      </div>
      <button
        type="button"
        className="link-button"
        onClick={() => {
          trackEvent(surface === "pause" ? "credits_pause_offer_clicked" : "credits_finished_offer_clicked", { quick: true });
          actions.openBilling();
        }}
      >
        {d.account.creditsPause.allOptions}
      </button>
      <ErrorLine text={error} />
      <LegalLinks
        className="credits-legal"
        lead={`${subscriptionOffered ? `${d.account.creditsPause.offersAutoRenew} ` : ""}${d.account.creditsPause.offersAccept}`}
      />
    </div>
  );
}

function PaymentNotes({ actions }: { actions: CreditsActions }) {
  const d = useDictionary();
  if (actions.checkingPayment) return <p className="credits-note">{d.account.creditsPause.checking}</p>;
  if (actions.paymentFailed) return <p className="credits-note failed">{d.account.creditsPause.paymentFailed}</p>;
  return null;
}

function WaitingPayment({ actions }: { actions: CreditsActions }) {
  const d = useDictionary();
  const t = d.account.creditsPause;
  return (
    <div className="credits-card waiting" role="status">
      <h4>
        <span className="spinner" aria-hidden="true" /> {t.waitingTitle}
      </h4>
      <p>{t.waitingNote}</p>
      <button type="button" className="button-secondary" onClick={actions.cancelPayment}>
        {t.closePayment}
      </button>
    </div>
  );
}

function TopUpButton({ actions, event }: { actions: CreditsActions; event: string }) {
  const d = useDictionary();
  return (
    <button
      type="button"
      className="button-primary"
      onClick={() => {
        trackEvent(event);
        actions.openBilling();
      }}
    >
      {d.account.creditsPause.topUp}
    </button>
  );
}

export function PauseCard({ task, actions, now = Date.now }: { task: TaskForCredits; actions: CreditsActions; now?: () => number }) {
  const d = useDictionary();
  if (actions.payment) return <WaitingPayment actions={actions} />;
  const t = d.account.creditsPause;
  const waitCode = (task.creditsWait as { code?: unknown } | null | undefined)?.code;
  const waitlisted = actions.currentPlan?.free_seat === "waitlisted";
  const title = waitCode === "free_seat_unavailable" || waitlisted ? t.waitlistedTitle : t.pausedTitle;
  const next = waitlisted ? null : nextGrantLine(d, subscriptionState(actions.currentPlan, now()));
  const offers = chooseOffers(actions.plans, actions.currentPlan, { quickBuy: actions.quickBuy, isGuest: actions.isGuest });
  return (
    <div className="credits-card paused">
      <h4>{title}</h4>
      <p>{next ? `${t.pausedNote} ${next}` : t.pausedNote}</p>
      <PaymentNotes actions={actions} />
      {offers.length > 0 ? (
        <OffersBlock actions={actions} surface="pause" taskId={task.id ?? ""} />
      ) : (
        <TopUpButton actions={actions} event="credits_pause_offer_clicked" />
      )}
    </div>
  );
}

export function FinishedCard({ task, actions, now = Date.now }: { task: TaskForCredits; actions: CreditsActions; now?: () => number }) {
  const d = useDictionary();
  const t = d.account.creditsPause;
  const free = !actions.currentPlan || actions.currentPlan.plan_id === "free" || !(actions.currentPlan.price_rub > 0);
  const next = nextGrantLine(d, subscriptionState(actions.currentPlan, now()));
  const offers = chooseOffers(actions.plans, actions.currentPlan, { quickBuy: actions.quickBuy, isGuest: actions.isGuest });
  return (
    <div className="credits-card finished">
      <h4>{free ? t.finishedFree : t.finished}</h4>
      <p>{next ? `${t.finishedNote} ${next}` : t.finishedNote}</p>
      {actions.payment ? (
        <p className="credits-note">
          <span className="spinner" aria-hidden="true" /> {t.waitingNote}
        </p>
      ) : offers.length > 0 ? (
        <OffersBlock actions={actions} surface="finished" taskId={task.id ?? ""} />
      ) : (
        <TopUpButton actions={actions} event="credits_finished_offer_clicked" />
      )}
    </div>
  );
}

export function LowCreditsNote({ task, actions, now = Date.now }: { task: TaskForCredits; actions: CreditsActions; now?: () => number }) {
  const d = useDictionary();
  const [hidden, setHidden] = useState(false);
  const decided = useRef<string | null>(null);
  const at = now();
  const userId = actions.userId ?? "";
  const granted = typeof actions.balance?.total_granted === "number" ? actions.balance.total_granted : 0;
  const input = {
    taskId: task.id ?? "",
    status: task.status,
    finishedAt: toMs(task.finishedAt),
    creditsUsed: typeof task.creditsUsed === "number" ? task.creditsUsed : 0,
    creditsWrittenOff: typeof task.creditsWrittenOff === "number" ? task.creditsWrittenOff : 0,
    available: actions.available,
    userId,
    granted,
    topup: actions.topup,
    plan: actions.currentPlan,
    now: at,
    warned: readLowWarned(userId),
    shown: readLowShown(at),
  };
  const decision = task.id ? lowCreditsRule(input) : null;
  const left = tasksLeft(actions.available, actions.typicalTaskCredits);
  useEffect(() => {
    if (!decision || decided.current === decision.rule) return;
    decided.current = decision.rule;
    if (recordLowNote(decision, input)) {
      trackEvent("credits_low_shown", { rule: decision.rule, available: actions.available, base: decision.base, base_source: decision.baseSource, tasks_left: left });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [decision?.rule]);
  if (!decision || hidden) return null;
  const text =
    decision.rule === "share"
      ? d.account.creditsLow.share(actions.available ?? 0, left ?? 0, left !== null)
      : d.chat.execution.creditsLow.text;
  return (
    <div className="credits-low" role="status">
      <span>{text}</span>
      <button
        type="button"
        className="link-button"
        onClick={() => {
          trackEvent("credits_low_clicked", { rule: decision.rule });
          actions.openBilling();
        }}
      >
        {d.account.creditsLow.topUp}
      </button>
      <button
        type="button"
        className="link-button quiet"
        onClick={() => {
          trackEvent("credits_low_dismissed", { rule: decision.rule });
          setHidden(true);
        }}
      >
        {d.account.creditsLow.hide}
      </button>
    </div>
  );
}

/** The credit cards under one task: the pause card, the finished card or the low-credits note. */
export function TaskCredits({ task, actions, now = Date.now }: { task: TaskForCredits; actions: CreditsActions | null; now?: () => number }) {
  if (!actions || !task) return null;
  if (task.status === "waiting_credits") return <PauseCard task={task} actions={actions} now={now} />;
  if (showsFinishedCard(task, actions.available, now())) return <FinishedCard task={task} actions={actions} now={now} />;
  if (task.status === "completed") return <LowCreditsNote task={task} actions={actions} now={now} />;
  return null;
}

/** The purchase's consent line with the links to the terms and the personal data policy. */
export function LegalLinks({ lead, className }: { lead: string; className: string }) {
  const b = useDictionary().account.billing;
  return (
    <p className={className}>
      {lead}{" "}
      <button type="button" className="link-button" onClick={() => void openLegalPage("terms")}>
        {b.terms}
      </button>{" "}
      {b.and}{" "}
      <button type="button" className="link-button" onClick={() => void openLegalPage("privacy")}>
        {b.privacy}
      </button>
    </p>
  );
}

/** The error line of a card or a billing group; nothing without a text. */
export function ErrorLine({ text }: { text: string | null | undefined | false }) {
  if (!text) return null;
  return (
    <p className="credits-error" role="alert">
      {text}
    </p>
  );
}
