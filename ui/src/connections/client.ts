// The page side of the mail connections the native side keeps: which providers
// may be offered, the OAuth connect through the user's browser and the
// application's return link, connecting by a pasted code, removing, choosing
// the default mailbox, a cached list, each connection's status line and the
// classification of failures for telemetry.

import { trackEvent } from "../errors/telemetry";
import { currentLanguage, dictionary } from "../i18n/language";
import { formatDateIn, formatTimeIn, readDate } from "../i18n/intl";
import { isDesktopShell, listen, type Unlisten } from "../ipc/core";
import {
  connectionRemove,
  connectionSetDefault,
  connectionsList,
  oauthBegin,
  oauthComplete,
  oauthPendingCallback,
} from "../platform/native/connections";
import { describeError, isShowableMessage } from "../platform/backend";

export type ProviderId = "yandex" | "mailru" | "imap";
export type ProviderAuth = "oauth" | "app_password";

export interface MailProvider {
  id: ProviderId;
  auth: ProviderAuth;
}

export const PROVIDERS: readonly MailProvider[] = [
  { id: "yandex", auth: "oauth" },
  { id: "mailru", auth: "app_password" },
  { id: "imap", auth: "app_password" },
];

/**
 * The providers a connect request names, as the card needs them: the runtime passes bare ids,
 * an object keeps its own fields; unknown ids are dropped.
 */
export function providersOf(named: unknown): MailProvider[] {
  if (!Array.isArray(named)) return [];
  const out: MailProvider[] = [];
  for (const entry of named) {
    const id = typeof entry === "string" ? entry : isRecord(entry) && typeof entry.id === "string" ? entry.id : null;
    const known = PROVIDERS.find((p) => p.id === id);
    if (!known || out.some((p) => p.id === known.id)) continue;
    const auth = isRecord(entry) && (entry.auth === "oauth" || entry.auth === "app_password") ? entry.auth : known.auth;
    out.push({ ...known, auth });
  }
  return out;
}

export type Integrations = Record<string, unknown> | null | undefined;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function offeredProviders(integrations: Integrations): MailProvider[] {
  const providers = isRecord(integrations) && isRecord(integrations.providers) ? integrations.providers : {};
  return PROVIDERS.filter((p) => {
    const entry = providers[p.id];
    return !(isRecord(entry) && entry.enabled === false);
  });
}

export function actionAllowed(integrations: Integrations, provider: string, action: string): boolean {
  const actions = isRecord(integrations) && isRecord(integrations.actions) ? integrations.actions : {};
  return actions[`${provider}.${action}`] !== false;
}

// ---- failures ----------------------------------------------------------------

export type ConnectFailureKind = "no_callback" | "not_a_code" | "provider_denied" | "provider_refused" | "no_code" | "failed";

export class ConnectFailure extends Error {
  readonly userText: string;
  readonly kind: ConnectFailureKind;
  constructor(userText: string, kind: ConnectFailureKind = "failed") {
    super(userText);
    this.name = "ConnectFailure";
    this.userText = userText;
    this.kind = kind;
  }
}

function nativeText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error) && typeof error.message === "string") return error.message;
  return "";
}

const NOT_FOUND = /^Подключение \S+ не найдено/;

/** The error type reported with a failed connection attempt. */
export function classifyFailure(error: unknown): string {
  if (error instanceof ConnectFailure) return error.kind;
  const text = nativeText(error);
  if (text.startsWith("reauth_required")) return "reauth_required";
  if (text.startsWith("provider_error")) return "provider_error";
  if (NOT_FOUND.test(text)) return "not_found";
  if (text.startsWith("Не удалось открыть браузер")) return "browser";
  if (text.includes("не выдал доступ к ящику")) return "no_access";
  if (text.startsWith("Нет связи с сервером")) return "backend_unreachable";
  if (text.includes("ещё не настроено на сервере") || text.includes("isn't set up yet")) return "oauth_disabled";
  if (text.includes("временно отключено") || text.includes("temporarily turned off")) return "provider_disabled";
  if (text.startsWith("Подключение устарело") || text.includes("connection request has expired")) return "state_invalid";
  return "unknown";
}

interface FailureText {
  text: string;
  generic: boolean;
}

function describeFailure(error: unknown): FailureText {
  if (error instanceof ConnectFailure) return { text: error.userText, generic: false };
  const d = dictionary();
  const f = d.agent.connections.failures;
  const text = nativeText(error);
  if (text.startsWith("reauth_required")) return { text: f.reauth, generic: false };
  if (text.startsWith("provider_error")) return { text: f.provider, generic: false };
  if (text.startsWith("Подключение устарело")) return { text: d.chat.errors.codes.oauth_state_invalid, generic: false };
  if (NOT_FOUND.test(text)) return { text: f.notFound, generic: false };
  if (text.startsWith("Не удалось открыть браузер")) return { text: f.browser, generic: false };
  if (text.includes("не выдал доступ к ящику")) return { text: f.noAccess, generic: false };
  const general = describeError(error);
  return { text: general.text, generic: general.generic === true };
}

/** "{prefix}." when the failure has only the generic text, else "{prefix}. {text}". */
export function failureMessage(prefix: string, error: unknown): string {
  const { text, generic } = describeFailure(error);
  return generic ? `${prefix}.` : `${prefix}. ${text}`;
}

function reportFailure(provider: string, error: unknown): void {
  trackEvent("connection_failed", { provider, stage: "attempt", error_type: classifyFailure(error) });
}

// ---- the list ----------------------------------------------------------------

export interface Connection {
  id: string;
  account?: string;
  provider?: string;
  display_name?: string;
  default?: boolean;
  last_error?: string | null;
  last_ok_at?: unknown;
  [field: string]: unknown;
}

export const LIST_FRESH_MS = 60_000;
export const DEFAULT_WAIT_MS = 1500;

let cache: { value: Connection[]; at: number } | null = null;
let loading: Promise<Connection[] | null> | null = null;
let lastFailure: unknown = null;

const asList = (value: unknown): Connection[] =>
  Array.isArray(value) ? value.filter((c): c is Connection => isRecord(c) && typeof c.id === "string") : [];

function startLoad(): Promise<Connection[] | null> {
  if (!loading) {
    loading = connectionsList().then(
      (answer) => {
        const value = asList(answer);
        cache = { value, at: Date.now() };
        lastFailure = null;
        return value;
      },
      (error: unknown) => {
        lastFailure = error;
        return null;
      },
    );
    const mine = loading;
    void mine.finally(() => {
      if (loading === mine) loading = null;
    });
  }
  return loading;
}

/** Loads the list unless a load runs, and waits for it at most `wait` ms (0 or less: until it ends). */
export function reloadConnections(wait: number = DEFAULT_WAIT_MS): Promise<Connection[] | null> {
  if (!isDesktopShell()) return Promise.resolve(null);
  const load = startLoad();
  if (wait <= 0) return load;
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), wait);
    void load.then((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

export function listConnections(wait: number = DEFAULT_WAIT_MS): Promise<Connection[] | null> {
  if (cache && Date.now() - cache.at < LIST_FRESH_MS) return Promise.resolve(cache.value);
  return reloadConnections(wait);
}

export const cachedConnections = (): Connection[] | null => cache?.value ?? null;

/** Why the last load failed, or null when it worked. */
export const lastListFailure = (): unknown => lastFailure;

/** Forgets the cached list (tests, sign-out). */
export function resetConnectionsCache(): void {
  cache = null;
  loading = null;
  lastFailure = null;
}

export async function removeConnection(id: string): Promise<void> {
  await connectionRemove(id);
  await reloadConnections(0);
}

export async function setDefaultConnection(id: string): Promise<Connection[]> {
  const value = asList(await connectionSetDefault(id));
  cache = { value, at: Date.now() };
  return value;
}

// ---- connecting --------------------------------------------------------------

export type ConnectStage = "opening" | "waiting" | "connecting" | "connected";

/** What the waiting stage knows of the consent page: its link, and whether a browser opened it. */
export interface ConsentPage {
  url: string;
  browserOpened: boolean;
}

export const CALLBACK_POLL_MS = 1000;
export const CALLBACK_WAIT_MS = 600_000;

function queryOf(url: string): URLSearchParams | null {
  try {
    return new URL(url).searchParams;
  } catch {
    const at = url.indexOf("?");
    return at >= 0 ? new URLSearchParams(url.slice(at + 1).split("#")[0]) : null;
  }
}

const stateOf = (url: unknown): string | null => (typeof url === "string" ? queryOf(url)?.get("state") ?? null : null);

const pendingCallback = (): Promise<unknown> => oauthPendingCallback().catch(() => null);

/** Waits for the return link of this attempt: one read at once, then events and a poll every second. */
async function waitForCallback(state: string, signal?: AbortSignal): Promise<string | null> {
  const first = await pendingCallback();
  if (stateOf(first) === state) return first as string;
  return new Promise((resolve) => {
    const started = Date.now();
    let done = false;
    let unlisten: Unlisten | null = null;
    let polling = false;
    const finish = (url: string | null) => {
      if (done) return;
      done = true;
      clearInterval(timer);
      unlisten?.();
      resolve(url);
    };
    listen<unknown>("oauth-callback", (e) => {
      if (stateOf(e.payload) === state) finish(e.payload as string);
    }).then(
      (stop) => (done ? stop() : (unlisten = stop)),
      () => undefined,
    );
    // A cancel ends the wait at once, not at the next poll.
    signal?.addEventListener("abort", () => finish(null), { once: true });
    const timer = setInterval(() => {
      if (signal?.aborted || Date.now() - started >= CALLBACK_WAIT_MS) return finish(null);
      if (polling) return;
      polling = true;
      void pendingCallback().then((url) => {
        polling = false;
        if (stateOf(url) === state) finish(url as string);
      });
    }, CALLBACK_POLL_MS);
  });
}

/** The OAuth connect through the user's browser; answers what `oauth_complete` answers. */
export async function connect(
  provider: string,
  onStage?: (stage: ConnectStage, consent?: ConsentPage) => void,
  signal?: AbortSignal,
): Promise<unknown> {
  const f = () => dictionary().agent.connections.failures;
  try {
    onStage?.("opening");
    const begun = await oauthBegin(provider);
    const state = isRecord(begun) && typeof begun.state === "string" ? begun.state : "";
    // A browser that did not open leaves the start waiting for the link opened by hand.
    const consent: ConsentPage = {
      url: isRecord(begun) && typeof begun.authorize_url === "string" ? begun.authorize_url : "",
      browserOpened: !(isRecord(begun) && begun.opened === false),
    };
    if (!signal?.aborted) onStage?.("waiting", consent);
    const url = signal?.aborted ? null : await waitForCallback(state, signal);
    if (url === null) throw new ConnectFailure(f().noCallback, "no_callback");
    onStage?.("connecting");
    const query = queryOf(url) ?? new URLSearchParams();
    const code = query.get("code");
    if (!code) {
      const error = query.get("error");
      if (error === "access_denied") throw new ConnectFailure(f().denied, "provider_denied");
      if (error) throw new ConnectFailure(f().refused, "provider_refused");
      throw new ConnectFailure(f().noCode, "no_code");
    }
    const result = await oauthComplete({ code, state: query.get("state") ?? state });
    await reloadConnections(0);
    onStage?.("connected");
    return result;
  } catch (error) {
    if (!signal?.aborted) reportFailure(provider, error);
    throw error;
  }
}

/** Splits a pasted "code.state" at its first dot; null when there is none or it stands at an edge. */
export function splitPastedCode(text: string): { code: string; state: string } | null {
  const trimmed = text.trim();
  const dot = trimmed.indexOf(".");
  // Checked on the first dot, not any dot: ".a.b" would give an empty code.
  if (dot <= 0 || dot === trimmed.length - 1) return null;
  return { code: trimmed.slice(0, dot), state: trimmed.slice(dot + 1) };
}

export async function connectWithCode(text: string, provider?: string | null): Promise<unknown> {
  try {
    const parts = splitPastedCode(text);
    if (!parts) throw new ConnectFailure(dictionary().agent.connections.failures.notACode, "not_a_code");
    const result = await oauthComplete(parts);
    await reloadConnections(0);
    return result;
  } catch (error) {
    reportFailure(provider || "unknown", error);
    throw error;
  }
}

// ---- status line -------------------------------------------------------------

function checkedAt(value: unknown): Date | null {
  if (typeof value === "number" && Number.isFinite(value)) return new Date(value < 1e12 ? value * 1000 : value);
  if (typeof value === "string" && value.trim()) {
    const date = readDate(value);
    return Number.isNaN(date.getTime()) ? null : date;
  }
  return null;
}

export function statusLine(connection: Connection, now: Date = new Date()): string {
  const language = currentLanguage();
  const s = dictionary().agent.connections.status;
  const error = typeof connection.last_error === "string" ? connection.last_error.trim() : "";
  if (error) return isShowableMessage(error, language) ? error : s.lastCheckFailed;
  if (connection.last_ok_at === undefined || connection.last_ok_at === null || connection.last_ok_at === "") return s.connected;
  const at = checkedAt(connection.last_ok_at);
  if (!at) return s.working(s.recently);
  const today = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return s.working(today ? s.todayAt(formatTimeIn(language, at)) : formatDateIn(language, at, { day: "numeric", month: "long" }));
}
