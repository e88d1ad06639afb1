// The main window's entry for automation runs: what a whole-program test
// needs to read or set as a user's settings screen would.

import { accountSession } from "../account/session";
import { setLanguagePreference, type LanguagePreference } from "../i18n/language";

declare global {
  interface Window {
    __VELORA_MAIN_E2E__?: {
      setLanguage(preference: LanguagePreference): void;
      session(): unknown;
      /** The user's choice to work from the floating panel, which no screen of this build offers. */
      setPanelPreference(on: boolean): void;
    };
  }
}

// Off, as in every run of a user: only an automation run turns it on, so that a whole-program test
// sees the main window's task state reach the panel window.
let panelPreference = false;
const panelListeners = new Set<() => void>();

export function automationPanelPreference(): boolean {
  return panelPreference;
}

export function subscribeAutomationPanelPreference(listener: () => void): () => void {
  panelListeners.add(listener);
  return () => void panelListeners.delete(listener);
}

function setPanelPreference(on: boolean): void {
  if (panelPreference === on) return;
  panelPreference = on;
  for (const listener of [...panelListeners]) listener();
}

export function installMainTestEntry(target: Window = window): boolean {
  if (target.__VELORA_AUTOMATION__ !== true) return false;
  target.__VELORA_MAIN_E2E__ = {
    setLanguage: setLanguagePreference,
    session: () => {
      const s = accountSession().getState();
      return { phase: s.phase, signedOutReason: s.signedOutReason, legal: s.legal, guest: s.session?.user?.is_guest === true };
    },
    setPanelPreference: (on) => setPanelPreference(on === true),
  };
  return true;
}
