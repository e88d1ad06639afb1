// The speech service's commands and its message event. Only the dictation hook
// calls these, and only inside the shell; outside it they refuse like every
// required call.

import { follow, invoke, type Unlisten } from "../../ipc/core";

/**
 * Opens the recognition session; rejects with the backend error record. Every
 * message of the session then carries `session`, so a page can tell its own
 * session's messages from those of an earlier one still ending.
 */
export function voiceStart(session: string): Promise<void> {
  return invoke<unknown>("voice_start", { session }).then(() => undefined);
}

/** One PCM frame as standard base64 text. */
export function voiceAudio(chunk: string): Promise<void> {
  return invoke<unknown>("voice_audio", { chunk }).then(() => undefined);
}

/** Asks the service to finish and send the last phrase. */
export function voiceStop(): Promise<void> {
  return invoke<unknown>("voice_stop", {}).then(() => undefined);
}

/** Drops the session. */
export function voiceCancel(): Promise<void> {
  return invoke<unknown>("voice_cancel", {}).then(() => undefined);
}

export const VOICE_MESSAGE = "voice://message";

/** Each message of the speech service with its session's `session`; a stop function at once. */
export function onVoiceMessage(handler: (payload: unknown) => void): Unlisten {
  return follow<unknown>(VOICE_MESSAGE, (e) => handler(e.payload));
}
