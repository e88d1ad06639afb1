// Whether a payment page is open: the main window's root reads it at every
// start, so it lives apart from the billing screens, which load on first opening.

import { useSyncExternalStore } from "react";
import { payments } from "./payments";

export function usePaymentInProgress(): boolean {
  const controller = payments();
  return useSyncExternalStore(controller.subscribe, controller.getState).inProgress !== null;
}
