// The main window's entry for automation runs: what a whole-program test
// needs to read or set as a user's settings screen would.

import { accountSession } from "../account/session";
import { setLanguagePreference, type LanguagePreference } from "../i18n/language";

declare global {
  interface Window {
    __VELORA_MAIN_E2E__?: {
      setLanguage(preference: LanguagePreference): void;
      session(): unknown;
    };
  }
}

export function installMainTestEntry(target: Window = window): boolean {
  if (target.__VELORA_AUTOMATION__ !== true) return false;
  target.__VELORA_MAIN_E2E__ = {
    setLanguage: setLanguagePreference,
    session: () => {
      const s = accountSession().getState();
      return { phase: s.phase, signedOutReason: s.signedOutReason, legal: s.legal, guest: s.session?.user?.is_guest === true };
    },
  };
  return true;
}
