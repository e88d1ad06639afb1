// What other parts of the main window read of the account, the service
// configuration and the first run, without holding the session themselves.

import { accountSession, type Balance } from "./session";
import { firstRunActive, contextForSubmission, currentProfile, firstAnswerEnded } from "../onboarding/firstRun";
import { dictionary } from "../i18n/language";

export interface AccountView {
  signedIn: boolean;
  userId: string | null;
  isGuest: boolean;
  email: string | null;
  balance: Balance | null;
}

export function accountView(): AccountView {
  const s = accountSession().getState();
  const user = s.session?.user;
  return {
    signedIn: s.phase === "signed_in",
    userId: typeof user?.user_id === "string" ? user.user_id : null,
    isGuest: user?.is_guest === true,
    email: typeof user?.email === "string" ? user.email : null,
    balance: s.balance,
  };
}

/** May a new task start now; when not, the sentence that says why. */
export function taskGate(): { allowed: boolean; reason: string | null } {
  const s = accountSession().getState();
  if (s.phase === "signed_out" && s.signedOutReason === "offline") {
    return { allowed: false, reason: dictionary().chat.app.offlineComposer };
  }
  return { allowed: s.blockedReason === null, reason: s.blockedReason };
}

/** The configuration as of now (feature and model switches, limits). */
export const currentConfig = () => accountSession().getState().config;

export const applyGatewayBalance = (balance: unknown, reserved: unknown): void =>
  accountSession().applyGatewayBalance(balance, reserved);

export const firstRun = { active: firstRunActive, profile: currentProfile, contextForSubmission, answerEnded: firstAnswerEnded };
