// Preferences kept in page storage that the settings screens change and the
// agent reads: the computer-use consent, the permission mode, the stored
// direct-provider settings, the model endpoints the user allowed data to be
// sent to, and the starter workspace's path.

import { SHOWN_FORM, shownText } from "./paths";
import { readItem, removeItem, writeItem } from "./storage";

const CONSENT_KEY = "velora-computer-consent";
const DECISION_KEY = "velora-computer-consent-decision-v1";
const PERMISSION_MODE_KEY = "velora-permission-mode";
const TRUSTED_ENDPOINTS_KEY = "velora-trusted-model-endpoints";
const PROVIDER_KEY = "velora-provider";
const STARTER_WORKSPACE_KEY = "velora-starter-workspace";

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

// ---- starter workspace -------------------------------------------------------
// The starter folder's path as the native side named it at the last start, kept as {"path",
// "nameForm": "shown"}: the path is in the shown form. An earlier build kept the bare path as text (a
// byte outside UTF-8 as U+FFFD, a backslash as it stood), which is read as the shown form of that
// text, so that a home folder whose name literally holds "\xE9" still leads to that folder.

export function starterWorkspace(): string | null {
  const text = readItem(STARTER_WORKSPACE_KEY);
  if (!text) return null;
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return shownText(text);
  }
  if (record === null || typeof record !== "object") return shownText(text);
  const { path, nameForm } = record as { path?: unknown; nameForm?: unknown };
  return nameForm === SHOWN_FORM && typeof path === "string" && path ? path : null;
}

export function keepStarterWorkspace(path: string): void {
  writeItem(STARTER_WORKSPACE_KEY, JSON.stringify({ path, nameForm: SHOWN_FORM }));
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

// ---- direct-provider settings ------------------------------------------------

export interface ProviderSettings {
  id: string;
  label: string;
  baseUrl: string;
  model: string;
  /** Always empty here: a key is never kept in page storage (see readProviderSettings). */
  apiKey: string;
}

export const PROVIDER_PRESETS: readonly ProviderSettings[] = [
  { id: "qwen", label: "Qwen (DashScope)", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", model: "qwen-plus", apiKey: "" },
  { id: "custom", label: "Другой OpenAI-compatible API", baseUrl: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b", apiKey: "" },
];

const presetDefault = (): ProviderSettings => ({ ...(PROVIDER_PRESETS.find((p) => p.apiKey === "") ?? PROVIDER_PRESETS[0]) });

function stringField(value: Record<string, unknown>, key: string, fallback: string): string {
  return typeof value[key] === "string" ? (value[key] as string) : fallback;
}

/**
 * The stored provider settings, or the first preset. Page storage is readable
 * by anything running in the page and is kept in the clear on disk, so an API
 * key found there is dropped from the stored value rather than handed on; the
 * legacy permission-mode field goes the same way.
 */
export function readProviderSettings(): ProviderSettings {
  const text = readItem(PROVIDER_KEY);
  if (text === null) return presetDefault();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    removeItem(PROVIDER_KEY);
    return presetDefault();
  }
  const record = value as Record<string, unknown>;
  if ("apiKey" in record || "permissionMode" in record) {
    const rest = { ...record };
    delete rest.apiKey;
    delete rest.permissionMode;
    writeItem(PROVIDER_KEY, JSON.stringify(rest));
  }
  const base = presetDefault();
  return {
    id: stringField(record, "id", base.id),
    label: stringField(record, "label", base.label),
    baseUrl: stringField(record, "baseUrl", base.baseUrl),
    model: stringField(record, "model", base.model),
    apiKey: "",
  };
}

/** Stores the settings without their key. */
export function storeProviderSettings(settings: ProviderSettings): void {
  const { id, label, baseUrl, model } = settings;
  writeItem(PROVIDER_KEY, JSON.stringify({ id, label, baseUrl, model }));
}
