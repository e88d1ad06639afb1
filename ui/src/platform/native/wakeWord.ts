// The wake word's commands. The wake-word module decides what each answers
// outside the shell; these only carry the call.

import { requiredCall } from "../../ipc/conventions";

export const wakeWordGetSettings = <T>() => requiredCall<T>("wake_word_get_settings");
/** Saves the settings and restarts listening; answers the new status. */
export const wakeWordSetSettings = <T>(settings: unknown) => requiredCall<T>("wake_word_set_settings", { settings });
export const wakeWordGetStatus = <T>() => requiredCall<T>("wake_word_get_status");
export const wakeWordGetMetadata = <T>() => requiredCall<T>("wake_word_get_metadata");
export const wakeWordListMicrophones = <T>() => requiredCall<T>("wake_word_list_microphones");
export const wakeWordSetDiagnostics = (enabled: boolean) => requiredCall<unknown>("wake_word_set_diagnostics", { enabled });
