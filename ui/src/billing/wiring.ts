// Joins the payments and the task refunds to the main window once: the active
// chat's browser pane, the account session's refreshes, the task queue's
// resume, the chat list's task records and the pane's state reports.

import { accountSession } from "../account/session";
import { browserPanelClose, browserPanelOpen, onBrowserPanelState } from "../platform/native/browser";
import { openPath } from "../platform/native/files";
import { setSubmitInputs } from "../submit/inputs";
import { mainWindowChats } from "../submit/mainWindow";
import { configurePayments, payments } from "./payments";
import { pendingRefundReason, refundQueue } from "./refunds";

let wired = false;

export function wireBilling(): void {
  if (wired) return;
  wired = true;
  const { list, queue } = mainWindowChats();
  const session = accountSession();
  configurePayments({
    activeChatId: () => list.activeChatId || null,
    openPane: (chatId, url) => browserPanelOpen(chatId, url),
    closePane: (chatId) => browserPanelClose(chatId),
    openInBrowser: (url) => openPath(url).then(() => undefined),
    refreshBalance: () => session.refreshBalance(),
    refreshPlans: async () => {
      await session.refreshPlans();
      await session.retryMeState();
    },
    resumeCredits: () => queue.queue.resumeCredits(),
  });
  const refunds = refundQueue((taskId, refund) => list.patchTask(taskId, (t) => ({ ...t, creditsRefund: refund as never })));
  setSubmitInputs({
    credits: {
      requestPendingRefund: (task: unknown) => {
        const id = (task as { id?: unknown } | null)?.id;
        const reason = pendingRefundReason(task);
        if (typeof id === "string" && reason) void refunds.request(id, reason);
      },
    },
  });
  // Only a pane that was open for this payment can close on it: a view being made reports itself
  // closed before the page is shown in it.
  let seenOpen: string | null = null;
  void onBrowserPanelState((state) => {
    const p = payments().getState();
    if (!p.inProgress || state.chatId !== p.chatId) return;
    if (state.open) seenOpen = p.inProgress.paymentId;
    if (!state.open) {
      if (seenOpen === p.inProgress.paymentId) payments().pageClosed("panel");
    } else if (state.loaded) payments().pageLoaded(state.chatId, state.url);
  }).catch(() => undefined);
}
