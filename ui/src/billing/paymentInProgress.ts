// Whether a payment page is open: the main window's root reads it at every
// start, so it lives apart from the billing screens, which load on first opening.

import { useSyncExternalStore } from "react";
import { payments } from "./payments";

export function usePaymentInProgress(): boolean {
  const controller = payments();
  return useSyncExternalStore(controller.subscribe, controller.getState).inProgress !== null;
}

/** Whether that page is open in the browser pane beside the window, where the settings must make room for it. */
export function usePaymentPageInPane(): boolean {
  const controller = payments();
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return state.inProgress !== null && state.pageWhere === "pane";
}
