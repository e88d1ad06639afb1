// Hands task submission what the root knows: the account and its balance, the
// service configuration and its gate, the first-run conversation and profile,
// the program's version and the desktop's folders. Submission reads these
// through its own small interfaces, so the root fills them once at mount.

import { accountSession } from "../account/session";
import { accountView, applyGatewayBalance, currentConfig, firstRun, taskGate } from "../account/providers";
import { greetingMessage, laterTaskContext } from "../onboarding/store";
import { randomUuid } from "../platform/uuid";
import { setSubmitInputs, type ServiceConfig } from "../submit/inputs";
import { afterSignIn } from "../submit/mainWindow";
import { versionRecord } from "../updates/version";

export interface DesktopFolders {
  homePath: string | null;
  starterWorkspace: string | null;
}

let wired = false;

export function wireSubmitInputs(desktop: DesktopFolders, guestTaskCompleted: () => void): void {
  if (wired) return;
  wired = true;
  // The first answer of the first run carries its own context note; it is read once, by the task it starts.
  let firstRunNote: string | null = null;
  setSubmitInputs({
    session: {
      signedIn: () => accountView().signedIn,
      applyGatewayBalance: (usage) => {
        const u = (usage ?? {}) as Record<string, unknown>;
        applyGatewayBalance(u.credits_balance ?? u.balance, u.credits_reserved ?? u.reserved);
      },
      applyUsage: (usage) => accountSession().applyUsage(usage),
      refreshBalance: () => accountSession().refreshBalance(),
    },
    config: {
      current: () => currentConfig() as unknown as ServiceConfig,
      gate: () => {
        const gate = taskGate();
        return gate.allowed ? { allowed: true } : { allowed: false, reason: gate.reason ?? undefined };
      },
    },
    firstRun: {
      answer: ({ chatId, text }) => {
        const wasActive = firstRun.active();
        const answer = firstRun.contextForSubmission(text, "main", false, chatId);
        firstRunNote = answer.greeting ? answer.userContext : null;
        return wasActive && answer.greeting ? { greeting: greetingMessage(false, randomUuid()) } : null;
      },
      userContext: (memory) => {
        const note = firstRunNote;
        firstRunNote = null;
        return note ?? laterTaskContext(firstRun.profile(), memory);
      },
      answerEnded: (task) => {
        firstRun.answerEnded(task as { status?: unknown; toolCalls?: unknown });
      },
      offerGuestAccount: () => {
        if (accountView().isGuest) guestTaskCompleted();
      },
    },
    version: {
      record: () => {
        const running = accountSession().getState().info?.app_version;
        return running ? versionRecord(running) : null;
      },
    },
    workspace: {
      homePath: async () => desktop.homePath,
      starterWorkspace: () => desktop.starterWorkspace,
    },
  });
  // Tasks the last run left unfinished are reported once the account is known.
  const check = () => {
    if (accountSession().getState().phase === "signed_in") void afterSignIn();
  };
  accountSession().subscribe(check);
  check();
}
