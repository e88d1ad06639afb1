// What the main window hands every record section's frame besides the chat
// services: whether dictation is offered and at which rate, the composer's
// lock with its reason, the folder the attachment picker starts in, and the
// way to the billing screen. Kept apart from the frame so the window's root
// can provide it without loading the sections' code.

import { createContext } from "react";

export interface SectionHost {
  /** The backend configuration's voice section; null or disabled: no dictation. */
  voice: { enabled: boolean; sampleRateHertz: number } | null;
  composerLock: { locked: boolean; reason: string | null };
  starterWorkspace: string | null;
  onOpenBilling?(): void;
}

export const NO_HOST: SectionHost = Object.freeze({ voice: null, composerLock: { locked: false, reason: null }, starterWorkspace: null });

export const SectionHostContext = createContext<SectionHost>(NO_HOST);
