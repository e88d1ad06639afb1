// The wake-word client: the native detector's commands and events. Every
// operation also answers outside the shell, so the pages run in a plain browser.

import { isDesktopShell, listen } from "../ipc/core";
import {
  wakeWordGetMetadata,
  wakeWordGetSettings,
  wakeWordGetStatus,
  wakeWordListMicrophones,
  wakeWordSetDiagnostics,
  wakeWordSetSettings,
} from "../platform/native/wakeWord";

export interface WakeWordSettings {
  enabled: boolean;
  deviceId: string | null;
  sensitivity: number;
  logInferences: boolean;
  thresholdOverride: number | null;
  [field: string]: unknown;
}

export interface WakeWordStatus {
  state: string;
  message: string | null;
  deviceId: string | null;
  deviceName: string | null;
  lastScore: number | null;
  [field: string]: unknown;
}

export interface WakeWordMicrophone {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface WakeWordDetection {
  score: number;
  occurredAtMs: number;
  deviceId: string | null;
}

export interface WakeWordTelemetry {
  score: number;
  rmsDbfs: number;
  threshold: number;
  votes: number;
  voteWindow: number;
}

export const THRESHOLD_MIN = 0.5;
export const THRESHOLD_MAX = 0.9999;
export const WAKE_WORD_DESKTOP_ONLY = "Wake word доступен только в desktop-приложении";

export const defaultWakeWordSettings = (): WakeWordSettings => ({
  enabled: false,
  deviceId: null,
  sensitivity: 50,
  logInferences: false,
  thresholdOverride: null,
});

const disabledStatus = (): WakeWordStatus => ({ state: "disabled", message: null, deviceId: null, deviceName: null, lastScore: null });

export function getWakeWordSettings(): Promise<WakeWordSettings> {
  if (!isDesktopShell()) return Promise.resolve(defaultWakeWordSettings());
  return wakeWordGetSettings<WakeWordSettings>();
}

/** Saves the settings and restarts listening; answers the new status. */
export function setWakeWordSettings(settings: WakeWordSettings): Promise<WakeWordStatus> {
  if (!isDesktopShell()) return Promise.reject(new Error(WAKE_WORD_DESKTOP_ONLY));
  return wakeWordSetSettings<WakeWordStatus>(settings);
}

export function getWakeWordStatus(): Promise<WakeWordStatus> {
  if (!isDesktopShell()) return Promise.resolve(disabledStatus());
  return wakeWordGetStatus<WakeWordStatus>();
}

export function getWakeWordMetadata(): Promise<Record<string, unknown> | null> {
  if (!isDesktopShell()) return Promise.resolve(null);
  return wakeWordGetMetadata<Record<string, unknown> | null>();
}

export function listWakeWordMicrophones(): Promise<WakeWordMicrophone[]> {
  if (!isDesktopShell()) return Promise.resolve([]);
  return wakeWordListMicrophones<WakeWordMicrophone[]>();
}

export function setWakeWordDiagnostics(enabled: boolean): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return wakeWordSetDiagnostics(enabled).then(() => undefined);
}

type Unsubscribe = () => void;

// Subscribes at once and hands back a synchronous unsubscribe, also valid before
// the listener is in place.
function follow<T>(event: string, handler: (payload: T) => void): Unsubscribe {
  if (!isDesktopShell()) return () => undefined;
  let stop: Unsubscribe | null = null;
  let gone = false;
  listen<T>(event, (e) => {
    if (!gone) handler(e.payload);
  }).then(
    (unlisten) => (gone ? unlisten() : (stop = unlisten)),
    () => undefined,
  );
  return () => {
    gone = true;
    stop?.();
  };
}

export const onWakeWordDetected = (handler: (detection: WakeWordDetection) => void): Unsubscribe => follow("wake-word-detected", handler);
export const onWakeWordTelemetry = (handler: (telemetry: WakeWordTelemetry) => void): Unsubscribe => follow("wake-word-telemetry", handler);

/** On as the panel shows it, from a status: listening or about to. */
export function wakeWordOn(status: { state?: unknown } | null | undefined): boolean {
  return status?.state === "listening" || status?.state === "starting";
}

/** On at start: switched on in the settings and the detector not failing. */
export function wakeWordOnAtStart(settings: { enabled?: unknown } | null | undefined, status: { state?: unknown } | null | undefined): boolean {
  return settings?.enabled === true && status?.state !== "error";
}

/** The panel menu's switch: the settings written back with `enabled` inverted; answers whether it is now on. */
export async function toggleWakeWord(): Promise<boolean> {
  const settings = await getWakeWordSettings();
  const status = await setWakeWordSettings({ ...settings, enabled: !(settings?.enabled === true) });
  return wakeWordOn(status);
}

/**
 * The name of the microphone the user chose for the wake word, which dictation
 * prefers too. None when no device is chosen, the chosen one is the system
 * default (dictation then takes the default input) or anything fails.
 */
export async function preferredMicrophoneName(): Promise<string | null> {
  if (!isDesktopShell()) return null;
  try {
    const settings = await getWakeWordSettings();
    const id = typeof settings?.deviceId === "string" && settings.deviceId ? settings.deviceId : null;
    if (!id) return null;
    const microphones = await listWakeWordMicrophones();
    const chosen = Array.isArray(microphones) ? microphones.find((m) => m && m.id === id) : undefined;
    if (!chosen || chosen.isDefault === true || typeof chosen.name !== "string" || !chosen.name.trim()) return null;
    return chosen.name;
  } catch {
    return null;
  }
}
