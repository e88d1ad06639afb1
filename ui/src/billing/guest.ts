// A guest buys a plan: the purchase is tied to an e-mail address first, by a
// sign-in code when codes are available, else by attaching the address. When
// the address already had an account the guest ends signed in there and no
// payment starts: that account may already have the plan.

import { isBackendError } from "../platform/backend";

export interface GuestPurchaseDeps {
  codesEnabled: boolean;
  guestUserId: string | null;
  sendCode(email: string): Promise<{ resend_after: number | null }>;
  signInWithCode(email: string, code: string): Promise<{ user_id?: string } | null | undefined>;
  attachEmail(email: string): Promise<void>;
  startPayment(): Promise<unknown>;
  track(event: string, properties: Record<string, unknown>): void;
}

export type EmailStepResult =
  | { kind: "code"; resendAfter: number | null }
  | { kind: "code_failed"; error: unknown }
  | { kind: "linked" }
  | { kind: "failed"; error: unknown; result: "taken" | "code_required" | "failed" };

export type CodeStepResult = { kind: "linked" } | { kind: "existing"; email: string } | { kind: "failed"; error: unknown; wrong: boolean };

function detailsReason(error: unknown): string {
  const details = isBackendError(error) ? (error as { details?: unknown }).details : null;
  const reason = typeof details === "object" && details !== null ? (details as { reason?: unknown }).reason : null;
  return typeof reason === "string" ? reason : "";
}

/** The error fields of the guest step's telemetry. */
export function errorFields(error: unknown): { error_code: string; reason: string; attempts_left: number | null } {
  const details = isBackendError(error) ? ((error as { details?: unknown }).details as Record<string, unknown> | undefined) : undefined;
  const left = details?.attemptsLeft ?? details?.attempts_left;
  return {
    error_code: isBackendError(error) ? error.code : "client",
    reason: detailsReason(error).slice(0, 40),
    attempts_left: typeof left === "number" ? left : null,
  };
}

/** The address step: a code is sent, or the address is attached and the payment starts. */
export async function submitGuestEmail(planId: string, email: string, deps: GuestPurchaseDeps, resend = false): Promise<EmailStepResult> {
  const address = email.trim().toLowerCase();
  if (deps.codesEnabled) {
    if (!resend) deps.track("plan_guest_email_submitted", { plan_id: planId, result: "code" });
    try {
      const sent = await deps.sendCode(address);
      deps.track("guest_email_code_requested", { plan_id: planId, result: "sent", resend });
      return { kind: "code", resendAfter: sent.resend_after };
    } catch (error) {
      const tooSoon = isBackendError(error) && (error.code === "rate_limited" || error.code === "too_soon");
      deps.track("guest_email_code_requested", { plan_id: planId, result: tooSoon ? "too_soon" : "failed", resend });
      return { kind: "code_failed", error };
    }
  }
  try {
    await deps.attachEmail(address);
  } catch (error) {
    const conflict = isBackendError(error) && error.code === "conflict";
    const result = conflict && detailsReason(error) === "email_taken" ? "taken" : conflict ? "code_required" : "failed";
    deps.track("plan_guest_email_submitted", { plan_id: planId, result });
    return { kind: "failed", error, result };
  }
  deps.track("plan_guest_email_submitted", { plan_id: planId, result: "linked" });
  deps.track("plan_guest_linked", { plan_id: planId, via: "email" });
  await deps.startPayment();
  return { kind: "linked" };
}

/** The code step: signing in with the code upgrades the guest, or lands in the address's existing account. */
export async function submitGuestCode(planId: string, email: string, code: string, deps: GuestPurchaseDeps): Promise<CodeStepResult> {
  const address = email.trim().toLowerCase();
  let user: { user_id?: string } | null | undefined;
  try {
    user = await deps.signInWithCode(address, code.trim());
  } catch (error) {
    const wrong = detailsReason(error) === "wrong" || (isBackendError(error) && error.code === "code_invalid");
    deps.track("guest_email_code_failed", { plan_id: planId, ...errorFields(error) });
    return { kind: "failed", error, wrong };
  }
  if (deps.guestUserId && user?.user_id === deps.guestUserId) {
    deps.track("plan_guest_linked", { plan_id: planId, via: "code", existing_account: false });
    await deps.startPayment();
    return { kind: "linked" };
  }
  deps.track("plan_guest_linked", { plan_id: planId, via: "code", existing_account: true });
  return { kind: "existing", email: address };
}
