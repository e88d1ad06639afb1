// Which screen the main window shows, first matching row wins.

import type { SessionState } from "../account/session";
import type { FirstRunFrame } from "../onboarding/store";

export type Screen =
  | { kind: "boot" }
  | { kind: "signin" }
  | { kind: "me_unavailable" }
  | { kind: "first_run"; frame: "intro" | "access" }
  | { kind: "guest_upgrade" }
  | { kind: "workspace" };

export function chooseScreen(input: {
  session: Pick<SessionState, "phase" | "signedOutReason" | "legal" | "meUnavailable" | "session">;
  frame: FirstRunFrame;
  guestIntentPending: boolean;
  hasActiveChat: boolean;
}): Screen {
  const s = input.session;
  if (s.phase === "loading") return { kind: "boot" };
  if (s.phase === "signed_out" && s.signedOutReason !== "offline") return { kind: "signin" };
  if (s.phase === "signed_in" && s.legal === null) return s.meUnavailable ? { kind: "me_unavailable" } : { kind: "boot" };
  if (input.frame) return { kind: "first_run", frame: input.frame };
  if (input.guestIntentPending && s.session?.user?.is_guest === true) return { kind: "guest_upgrade" };
  if (!input.hasActiveChat) return { kind: "boot" };
  return { kind: "workspace" };
}
