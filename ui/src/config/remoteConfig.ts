// The backend's service configuration: fetched at start and every two minutes,
// the last good copy kept in page storage to bridge a short outage, and the
// one gate that says whether new tasks may start and why not.

import { dictionary } from "../i18n/language";
import { applyRemoteFeatures } from "../i18n/language";
import { apiPublicGet, apiRequest, describeError, isOfflineError } from "../platform/backend";
import { readItem, removeItem, writeItem } from "../platform/storage";

export const REMOTE_CONFIG_KEY = "velora-remote-config";
/** How long a stored copy stands in for a failed fetch, counted from the fetch that made it. */
export const COPY_LIFETIME_MS = 5 * 60 * 1000;
/** How often the session refreshes the configuration. */
export const CONFIG_REFRESH_MS = 2 * 60 * 1000;

export interface ConfigLimits {
  maxOutputTokens: number;
  maxTaskCostUsd: number;
  maxDailyCostUsd: number;
  maxModelCallsPerMinute: number;
}

export interface SignupSwitches {
  guestEnabled?: boolean;
  registrationEnabled?: boolean;
  emailCodeEnabled?: boolean;
  flashCallEnabled?: boolean;
  emailCodeResendSeconds?: number;
  freeSeatsAvailable?: boolean;
}

export interface RemoteConfig {
  serviceEnabled: boolean;
  /** Absent means the dictionary's fallback sentence, in the language of the moment. */
  serviceMessage?: string;
  minimumAppVersion: string;
  latestAppVersion: string;
  downloads: Record<string, string>;
  limits: ConfigLimits;
  features: Record<string, unknown> & { sections?: Record<string, unknown> };
  model: Record<string, unknown>;
  voice: Record<string, unknown> & { enabled: boolean; sampleRateHertz: number };
  signup: SignupSwitches;
  integrations?: Record<string, unknown>;
  sections?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface ConfigState {
  config: RemoteConfig;
  stale: boolean;
  expired: boolean;
  /** ms since the epoch; 0 for the defaults. */
  fetchedAt: number;
  error?: string;
}

export interface Gate {
  allowed: boolean;
  reason?: string;
}

const DEFAULT_FEATURES = [
  "filesystem",
  "documents",
  "browser",
  "shell",
  "computer",
  "vision",
  "email",
  "drive",
  "calendar",
  "appFeedback",
  "webSearch",
] as const;

export function defaultConfig(): RemoteConfig {
  return {
    serviceEnabled: true,
    minimumAppVersion: "0.0.0",
    latestAppVersion: "0.0.0",
    downloads: {},
    limits: { maxOutputTokens: 8192, maxTaskCostUsd: 0.5, maxDailyCostUsd: 0.5, maxModelCallsPerMinute: 20 },
    features: Object.fromEntries(DEFAULT_FEATURES.map((name) => [name, true])),
    model: { strategy: "fixed", default: "qwen-flash-thinking" },
    voice: { enabled: false, sampleRateHertz: 16000 },
    signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true },
  };
}

export const defaultConfigState = (): ConfigState => ({
  config: defaultConfig(),
  stale: true,
  expired: true,
  fetchedAt: 0,
});

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function booleans<T extends object>(raw: unknown, fallback: T): T {
  if (!isObject(raw)) return fallback;
  const out: Record<string, unknown> = { ...raw };
  // Switches of the wrong type count as not given rather than as a truthy value.
  for (const [key, value] of Object.entries(raw)) {
    if (key !== "emailCodeResendSeconds" && typeof value !== "boolean") delete out[key];
  }
  if ("emailCodeResendSeconds" in out && !(finite(out.emailCodeResendSeconds) && out.emailCodeResendSeconds > 0)) {
    delete out.emailCodeResendSeconds;
  }
  return out as T;
}

/**
 * The record as the page reads it, or null when the reply is not a configuration
 * at all. Fields of the wrong type take their defaults; unknown fields pass through.
 */
export function normaliseConfig(raw: unknown): RemoteConfig | null {
  if (!isObject(raw)) return null;
  const d = defaultConfig();
  const out: RemoteConfig = { ...raw, ...d };
  if (typeof raw.serviceEnabled === "boolean") out.serviceEnabled = raw.serviceEnabled;
  if (typeof raw.serviceMessage === "string" && raw.serviceMessage.trim()) out.serviceMessage = raw.serviceMessage;
  else delete out.serviceMessage;
  if (typeof raw.minimumAppVersion === "string") out.minimumAppVersion = raw.minimumAppVersion;
  if (typeof raw.latestAppVersion === "string") out.latestAppVersion = raw.latestAppVersion;
  if (isObject(raw.downloads)) {
    out.downloads = Object.fromEntries(
      Object.entries(raw.downloads).filter((e): e is [string, string] => typeof e[1] === "string" && e[1] !== ""),
    );
  }
  if (isObject(raw.limits)) {
    const limits = { ...d.limits };
    for (const key of Object.keys(limits) as (keyof ConfigLimits)[]) {
      const value = raw.limits[key];
      if (finite(value) && value > 0) limits[key] = value;
    }
    out.limits = limits;
  }
  if (isObject(raw.features)) out.features = { ...raw.features };
  if (isObject(raw.model)) out.model = { ...raw.model };
  if (isObject(raw.voice)) {
    out.voice = {
      ...raw.voice,
      enabled: raw.voice.enabled === true,
      sampleRateHertz: finite(raw.voice.sampleRateHertz) && raw.voice.sampleRateHertz > 0 ? raw.voice.sampleRateHertz : 16000,
    };
  }
  out.signup = booleans<SignupSwitches>(raw.signup, d.signup);
  if (isObject(raw.integrations)) out.integrations = raw.integrations;
  else delete out.integrations;
  if (isObject(raw.sections)) {
    out.sections = raw.sections;
    const own = isObject(out.features.sections) ? out.features.sections : {};
    out.features = { ...out.features, sections: { ...own, ...raw.sections } };
  } else {
    delete out.sections;
  }
  return out;
}

interface StoredCopy {
  config: RemoteConfig;
  fetchedAt: number;
}

/** The stored copy, or null; a copy that does not read is removed. */
export function readStoredCopy(): StoredCopy | null {
  const text = readItem(REMOTE_CONFIG_KEY);
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text) as unknown;
    if (isObject(parsed) && finite(parsed.fetchedAt)) {
      const config = normaliseConfig(parsed.config);
      if (config) return { config, fetchedAt: parsed.fetchedAt };
    }
  } catch {
    // falls through to the removal
  }
  removeItem(REMOTE_CONFIG_KEY);
  return null;
}

function failureText(err: unknown): string {
  if (isOfflineError(err)) return dictionary().chat.service.offline;
  return describeError(err).text;
}

async function fetchRaw(withToken: boolean): Promise<RemoteConfig> {
  const read = async (get: () => Promise<unknown>) => {
    const config = normaliseConfig(await get());
    if (!config) throw new Error("configuration reply is not an object");
    return config;
  };
  if (withToken) {
    try {
      return await read(() => apiRequest("GET", "/config"));
    } catch {
      // The public configuration is the same record for everyone.
    }
  }
  return read(() => apiPublicGet("/config"));
}

/** Fetches the configuration; never rejects. */
export async function loadConfig(now: number = Date.now(), withToken = false): Promise<ConfigState> {
  try {
    const config = await fetchRaw(withToken);
    writeItem(REMOTE_CONFIG_KEY, JSON.stringify({ config, fetchedAt: now }));
    applyRemoteFeatures({ uiEnglish: config.features.uiEnglish });
    return { config, stale: false, expired: false, fetchedAt: now };
  } catch (err) {
    const error = failureText(err);
    const copy = readStoredCopy();
    if (copy) {
      return { config: copy.config, stale: true, expired: now - copy.fetchedAt > COPY_LIFETIME_MS, fetchedAt: copy.fetchedAt, error };
    }
    return { ...defaultConfigState(), error };
  }
}

/** Version order: "1.4.0-beta.2" reads as 1.4.0; parts that do not read count 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) =>
    String(v ?? "")
      .split("-")[0]
      .split(".")
      .map((p) => {
        const n = /^\d+$/.test(p.trim()) ? parseInt(p, 10) : 0;
        return Number.isFinite(n) ? n : 0;
      });
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export const serviceMessage = (config: RemoteConfig): string =>
  config.serviceMessage ?? dictionary().chat.service.fallbackMessage;

export function gate(state: ConfigState, appVersion: string): Gate {
  const t = dictionary().chat.service;
  if (!state.config.serviceEnabled) return { allowed: false, reason: serviceMessage(state.config) };
  if (state.expired) return { allowed: false, reason: t.offlineBlocked };
  if (appVersion && compareVersions(appVersion, state.config.minimumAppVersion) < 0) {
    return { allowed: false, reason: t.updateRequired };
  }
  return { allowed: true };
}

export const updateKnown = (state: ConfigState, appVersion: string): boolean =>
  !!appVersion && compareVersions(state.config.latestAppVersion, appVersion) > 0;

/**
 * The download link for this system. A Linux user is never offered another
 * system's installer: the Windows link stands in only on Windows.
 */
export function downloadUrl(state: ConfigState, os: string | null | undefined): string | null {
  const system = os || "windows";
  const downloads = state.config.downloads;
  const keys =
    system === "windows"
      ? ["windows-x86_64"]
      : system === "macos"
        ? ["macos-aarch64"]
        : system === "linux"
          ? ["linux-x86_64", "linux"]
          : [system];
  for (const key of keys) if (downloads[key]) return downloads[key];
  return null;
}

/** The sign-up switches with every absent one counted as on. */
export function signupSwitches(config: RemoteConfig): Required<Omit<SignupSwitches, "emailCodeResendSeconds">> & {
  emailCodeResendSeconds: number | null;
} {
  const s = config.signup;
  return {
    guestEnabled: s.guestEnabled !== false,
    registrationEnabled: s.registrationEnabled !== false,
    emailCodeEnabled: s.emailCodeEnabled !== false,
    flashCallEnabled: s.flashCallEnabled !== false,
    freeSeatsAvailable: s.freeSeatsAvailable !== false,
    emailCodeResendSeconds: s.emailCodeResendSeconds ?? null,
  };
}

/** A feature switch by dotted name ("sections.notes"). */
export function feature(config: RemoteConfig, name: string): unknown {
  let node: unknown = config.features;
  for (const part of name.split(".")) {
    if (!isObject(node)) return undefined;
    node = node[part];
  }
  return node;
}
