// The credits actions: one object the main window hands to the cards of every
// task view, built from the account session, the payments and the chats.

import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { accountSession, type SessionState } from "../account/session";
import { feature } from "../config/remoteConfig";
import { trackEvent } from "../errors/telemetry";
import {
  availableCredits,
  parseCurrentPlan,
  parsePlans,
  recordGranted,
  taskCostRows,
  typicalOrStored,
  type ChatLikeForCredits,
  type CurrentPlan,
  type Plan,
  type TopupRecord,
} from "./credits";
import { payments, type Payment } from "./payments";

export interface CreditsActions {
  balance: SessionState["balance"];
  available: number | null;
  currentPlan: CurrentPlan | null;
  payment: Payment | null;
  checkingPayment: boolean;
  paymentFailed: boolean;
  cancelPayment(): void;
  openBilling(): void;
  continueTask(task: unknown): void;
  plans: Plan[];
  isGuest: boolean;
  quickBuy: boolean;
  /** Starts a payment for the plan (the card's quick buy). */
  buyPlan(plan: Plan): Promise<void>;
  typicalTaskCredits: number | null;
  topup: TopupRecord | null;
  userId: string | null;
}

export function useCreditsActions(input: {
  chats: readonly ChatLikeForCredits[];
  openBilling(): void;
  continueTask(task: unknown): void;
  resumeCredits(): void;
}): CreditsActions | null {
  const session = accountSession();
  const s = useSyncExternalStore(session.subscribe.bind(session), session.getState);
  const pay = payments();
  const p = useSyncExternalStore(pay.subscribe, pay.getState);
  const userId = typeof s.session?.user?.user_id === "string" ? s.session.user.user_id : null;
  const available = availableCredits(s.balance);
  const granted = typeof s.balance?.total_granted === "number" ? s.balance.total_granted : null;
  const topup = useMemo(() => (userId && granted !== null ? recordGranted(userId, granted) : null), [userId, granted]);
  const typical = useMemo(() => typicalOrStored(taskCostRows(input.chats), Date.now()), [input.chats]);
  const plans = useMemo(() => parsePlans(s.plans), [s.plans]);
  const currentPlan = useMemo(() => (s.phase === "signed_in" ? parseCurrentPlan(s.currentPlan) : null), [s.phase, s.currentPlan]);

  // Tasks paused for credits go on whenever the available credits grow.
  const last = useRef<number | null>(null);
  const resume = useRef(input.resumeCredits);
  resume.current = input.resumeCredits;
  useEffect(() => {
    if (available !== null && last.current !== null && available > last.current) resume.current();
    last.current = available;
  }, [available]);

  const openBilling = useRef(input.openBilling);
  openBilling.current = input.openBilling;
  const continueTask = useRef(input.continueTask);
  continueTask.current = input.continueTask;

  return useMemo(() => {
    if (s.phase !== "signed_in") return null;
    return {
      balance: s.balance,
      available,
      currentPlan,
      payment: p.inProgress,
      checkingPayment: p.checking !== null,
      paymentFailed: p.failed,
      cancelPayment: () => pay.cancel(),
      openBilling: () => openBilling.current(),
      continueTask: (task: unknown) => {
        trackEvent("credits_pause_continue");
        continueTask.current(task);
      },
      plans,
      isGuest: s.session?.user?.is_guest === true,
      quickBuy: feature(s.config, "creditsQuickBuy") === true,
      buyPlan: async (plan: Plan) => {
        await pay.start(plan, "credits_card");
      },
      typicalTaskCredits: typical,
      topup,
      userId,
    };
  }, [s, available, currentPlan, p, pay, plans, typical, topup, userId]);
}
