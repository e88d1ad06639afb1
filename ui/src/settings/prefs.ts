// Preferences kept in page storage that the settings screens change and the
// agent reads: the computer-use consent, the permission mode and the model
// endpoints the user allowed data to be sent to.

import { readItem, removeItem, writeItem } from "../platform/storage";

const CONSENT_KEY = "velora-computer-consent";
const DECISION_KEY = "velora-computer-consent-decision-v1";
const PERMISSION_MODE_KEY = "velora-permission-mode";
const TRUSTED_ENDPOINTS_KEY = "velora-trusted-model-endpoints";

// ---- computer use ------------------------------------------------------------

export type ComputerUseDecision = "granted" | "deferred";

export function computerUseDecision(): ComputerUseDecision | null {
  if (readItem(CONSENT_KEY) === "granted") return "granted";
  return readItem(DECISION_KEY) === "deferred" ? "deferred" : null;
}

/** What the agent asks: the consent key alone counts. */
export function isComputerUseGranted(): boolean {
  return readItem(CONSENT_KEY) === "granted";
}

export function grantComputerUse(): void {
  writeItem(CONSENT_KEY, "granted");
  writeItem(DECISION_KEY, "granted");
}

export function deferComputerUse(): void {
  removeItem(CONSENT_KEY);
  writeItem(DECISION_KEY, "deferred");
}

// ---- permission mode ---------------------------------------------------------

export type StoredPermissionMode = "consequence" | "full";
let cachedMode: StoredPermissionMode | null = null;

export function permissionMode(): StoredPermissionMode {
  if (cachedMode === null) cachedMode = readItem(PERMISSION_MODE_KEY) === "full" ? "full" : "consequence";
  return cachedMode;
}

export function setPermissionMode(mode: StoredPermissionMode): void {
  cachedMode = mode === "full" ? "full" : "consequence";
  if (cachedMode === "full") writeItem(PERMISSION_MODE_KEY, "full");
  else removeItem(PERMISSION_MODE_KEY);
}

/** Forgets the cached mode (tests). */
export function resetPrefsCache(): void {
  cachedMode = null;
}

// ---- trusted model endpoints -------------------------------------------------

export function normaliseEndpoint(url: string): string {
  return url.trim().replace(/\/+$/, "").toLowerCase();
}

function trustedEndpoints(): string[] {
  const text = readItem(TRUSTED_ENDPOINTS_KEY);
  if (text === null) return [];
  try {
    const value = JSON.parse(text) as unknown;
    if (!Array.isArray(value)) throw new Error("not a list");
    return value.filter((v): v is string => typeof v === "string").map(normaliseEndpoint);
  } catch {
    removeItem(TRUSTED_ENDPOINTS_KEY);
    return [];
  }
}

export function isEndpointTrusted(url: string): boolean {
  return trustedEndpoints().includes(normaliseEndpoint(url));
}

export function trustEndpoint(url: string): void {
  const entry = normaliseEndpoint(url);
  if (!entry) return;
  const list = trustedEndpoints();
  if (list.includes(entry)) return;
  writeItem(TRUSTED_ENDPOINTS_KEY, JSON.stringify([...list, entry]));
}
