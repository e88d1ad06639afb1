// The page side of the backend: every call goes through a native command (the
// page never opens a connection), every failure arrives as a backend error
// record or a text, and one function turns any failure into a sentence a user
// may read. Nothing here retries or blocks: it classifies, callers act.

import { optionalCall, requiredCall } from "../ipc/conventions";
import { currentLanguage, dictionaryFor, type Language } from "../i18n/language";
import { isDiskFullText, nativeText } from "../i18n/native";

export interface BackendError {
  code: string;
  message: string;
  status?: number;
  details?: Record<string, unknown>;
}

export interface ErrorDescription {
  text: string;
  known: boolean;
  generic?: true;
  diagnostic: string;
}

// ---------------------------------------------------------------------------
// Code sets and predicates

export const TERMINAL_CODES: ReadonlySet<string> = new Set([
  "service_disabled",
  "app_update_required",
  "user_disabled",
  "unauthorized",
  "insufficient_credits",
  "task_cost_limit",
  "daily_cost_limit",
  "free_seat_unavailable",
  "free_budget_exhausted",
]);
export const CREDITS_EXHAUSTED_CODES: ReadonlySet<string> = new Set([
  "insufficient_credits",
  "free_budget_exhausted",
  "free_seat_unavailable",
]);
export const OFFLINE_CODES: ReadonlySet<string> = new Set(["network_unavailable", "timeout"]);
const PROVIDER_CODES: ReadonlySet<string> = new Set(["provider_error", "provider_timeout", "internal"]);
/** Codes whose own server message may be shown when it passes the showable test. */
export const SHOWABLE_MESSAGE_CODES: ReadonlySet<string> = new Set([
  "bad_request",
  "conflict",
  "unauthorized",
  "forbidden",
  "user_disabled",
  "insufficient_credits",
  "task_cost_limit",
  "task_cost_checkpoint",
  "daily_cost_limit",
  "guest_disabled",
  "registration_disabled",
  "guest_linked",
  "guest_session_lost",
  "signup_limited",
  "free_seat_unavailable",
  "free_budget_exhausted",
  "app_update_required",
  "code_invalid",
  "code_send_limited",
  "code_resend_too_soon",
  "code_disabled",
  "flash_call_disabled",
  "flash_call_unavailable",
  "remote_disabled",
  "voice_disabled",
  "vision_disabled",
]);

function isRecordObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** A non-null object whose `code` and `message` are both texts; nothing else is checked. */
export function isBackendError(value: unknown): value is BackendError {
  try {
    return isRecordObject(value) && typeof value.code === "string" && typeof value.message === "string";
  } catch {
    return false;
  }
}

function statusOf(error: BackendError): number | null {
  return typeof error.status === "number" && Number.isFinite(error.status) ? error.status : null;
}

function detailsOf(error: BackendError): Record<string, unknown> {
  return isRecordObject(error.details) ? error.details : {};
}

export const isTerminalBackendError = (v: unknown): boolean => isBackendError(v) && TERMINAL_CODES.has(v.code);
export const isCreditsExhaustedError = (v: unknown): boolean =>
  isBackendError(v) && CREDITS_EXHAUSTED_CODES.has(v.code);
export const isCostCheckpointError = (v: unknown): boolean => isBackendError(v) && v.code === "task_cost_checkpoint";
export const isBillingPauseError = (v: unknown): boolean => isCreditsExhaustedError(v) || isCostCheckpointError(v);
export const isOfflineError = (v: unknown): boolean => isBackendError(v) && OFFLINE_CODES.has(v.code);
export const isRateLimitedError = (v: unknown): boolean => isBackendError(v) && v.code === "rate_limited";
export const isGenerationTimeoutError = (v: unknown): boolean => isBackendError(v) && v.code === "generation_timeout";
export const isContentRejectedError = (v: unknown): boolean => isBackendError(v) && v.code === "content_rejected";

export function isTransientBackendError(v: unknown): boolean {
  if (!isBackendError(v)) return false;
  if (OFFLINE_CODES.has(v.code) || v.code === "rate_limited") return true;
  const status = statusOf(v);
  return status === 404 || status === 408 || (status !== null && status >= 500);
}

export function isCallInFlightError(v: unknown): boolean {
  return isBackendError(v) && v.code === "conflict" && detailsOf(v).reason === "call_in_flight";
}

export function isRefundInFlightError(v: unknown): boolean {
  if (!isBackendError(v)) return false;
  if (v.code === "conflict" && detailsOf(v).reason === "refund_in_flight") return true;
  return v.message.toLowerCase().includes("возврат денег уже оформляется");
}

export function isProviderUnavailableError(v: unknown): boolean {
  if (!isBackendError(v)) return false;
  if (PROVIDER_CODES.has(v.code)) return true;
  const status = statusOf(v);
  return v.code === "http_error" && status !== null && status >= 500;
}

// ---------------------------------------------------------------------------
// The showable test

const MAX_SHOWABLE = 400;
const CYRILLIC = /\p{Script=Cyrillic}/u;
const LATIN = /\p{Script=Latin}/u;
// Names a Russian sentence may carry in Latin letters.
const ALLOWED_LATIN_WORDS =
  /(?<!\p{Script=Latin})(?:Excel|Word|PowerPoint|PDF|Windows|macOS|Mac|Telegram|MAX|VPN|Wi-Fi|ZIP|USB|Outlook|Gmail)(?!\p{Script=Latin})/giu;
// Technical words: a text that carries one was written for developers. The
// last group names the window shell and the native libraries of this build.
const TECHNICAL_WORDS =
  /провайдер|provider|эндпоинт|endpoint|токен|token|json|(?<![a-z0-9_])api(?![a-z0-9_])|http|stack|exception|undefined|(?<![a-z0-9_])null(?![a-z0-9_])|аргумент|argument|qwen|alibaba|dashscope|deepseek|lockbox|ydb|webkit|gtk|libsoup|curl|nlohmann|invoke|set_task_title|enable_tools|(?<![a-z0-9_])tool(?![a-z0-9_])/iu;
const CODE_WITH_DIGITS = /(?<![\p{L}\p{N}_])(?:кодом|кода|код|code|status)\s*[:(]?\s*\S*\d/iu;
// A number, possibly grouped by (narrow) no-break or plain spaces.
const NUMBER = /(?<!\d)\d{1,3}(?:[ \u00a0\u202f]\d{3})+(?!\d)|(?<!\d)\d+(?!\d)/gu;
const UNIT_WORD =
  /^\s*(?:₽|руб|кредит|тыс|млн|мбит|мб|гб|кб|мин|сек|час|дн|%|×|строк|файл|страниц|слов|знак|шаг|действ|задач|rub|credit|thousand|million|mbps|mb|gb|kb|min|sec|hour|day|row|line|file|page|word|char|step|action|task|(?:k|m|s|h)(?![\p{L}\p{N}_]))/iu;

function hasStatusLikeNumber(text: string): boolean {
  for (const match of text.matchAll(NUMBER)) {
    const digits = match[0].replace(/[ \u00a0\u202f]/g, "");
    if (digits.length !== 3) continue;
    const value = Number(digits);
    if (value < 400 || value > 599) continue;
    const after = text.slice((match.index ?? 0) + match[0].length);
    if (!UNIT_WORD.test(after)) return true;
  }
  return false;
}

/** Whether a text from the backend or the model may be shown to the user as it is. */
export function isShowableMessage(text: unknown, language: Language = "ru"): boolean {
  if (typeof text !== "string") return false;
  const trimmed = text.trim();
  if (!trimmed || trimmed.length > MAX_SHOWABLE) return false;
  if (language === "en") {
    if (CYRILLIC.test(trimmed)) return false;
  } else if (LATIN.test(trimmed.replace(ALLOWED_LATIN_WORDS, " "))) {
    return false;
  }
  if (TECHNICAL_WORDS.test(trimmed)) return false;
  if (CODE_WITH_DIGITS.test(trimmed)) return false;
  return !hasStatusLikeNumber(trimmed);
}

// ---------------------------------------------------------------------------
// Describing a failure

const MAX_DIAGNOSTIC = 2000;

function jsonText(value: unknown): string {
  try {
    const text = JSON.stringify(value);
    if (typeof text === "string") return text;
  } catch {
    // falls through to the plain form
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function errorName(value: Error): string {
  try {
    return typeof value.name === "string" && value.name ? value.name : "Error";
  } catch {
    return "Error";
  }
}

function errorMessage(value: Error): string {
  try {
    return typeof value.message === "string" ? value.message : jsonText(value.message);
  } catch {
    return "";
  }
}

/** The developer's account of a failure, at most 2,000 characters. */
export function diagnosticText(value: unknown): string {
  let text: string;
  if (isBackendError(value)) {
    const status = statusOf(value);
    text = status !== null && status > 0 ? `${value.code} ${status}: ${value.message}` : `${value.code}: ${value.message}`;
  } else if (value instanceof Error) {
    text = `${errorName(value)}: ${errorMessage(value)}`;
  } else if (typeof value === "string") {
    text = value;
  } else {
    text = jsonText(value);
  }
  return text.length > MAX_DIAGNOSTIC ? `${text.slice(0, MAX_DIAGNOSTIC)}…` : text;
}

type NativeKind = "noApp" | "fileBusy" | "accessDenied" | "notFound" | "diskFull" | "alreadyExists" | "timedOut" | "offline";

// The tools library writes system failures as "{description} (os error {n})"
// with Linux error numbers; the texts cover the other ways they are written.
const NATIVE_PATTERNS: ReadonlyArray<readonly [NativeKind, RegExp]> = [
  ["noApp", /no application is associated|нет программы/i],
  ["fileBusy", /os error 26(?!\d)|used by another process|занят другим процессом|используется другим процессом/i],
  [
    "accessDenied",
    /os error (?:1|13)(?!\d)|access is denied|permission denied|operation not permitted|отказано в доступе|нет доступа/i,
  ],
  ["notFound", /os error 2(?!\d)|no such file|cannot find the file|cannot find the path|не удается найти|не найден/i],
  ["diskFull", /os error 28(?!\d)|no space left|not enough space|недостаточно места/i],
  ["alreadyExists", /os error 17(?!\d)|file exists|already exists|уже существует/i],
  ["timedOut", /timed out|timedout|time out|timeout|превышено время ожидания/i],
  ["offline", /failed to fetch|network|connection refused|connection reset|dns|нет связи/i],
];

interface ErrorTexts {
  generic: string;
  serverUnavailable: string;
  guestLinkedTo: (email: string) => string;
  codes: Record<string, unknown>;
  native: Record<NativeKind, string>;
}

function errorTexts(language: Language): ErrorTexts {
  return dictionaryFor(language).chat.errors as unknown as ErrorTexts;
}

function codeText(texts: ErrorTexts, code: string): string | null {
  const codes = texts.codes;
  if (!codes || !Object.prototype.hasOwnProperty.call(codes, code)) return null;
  const text = codes[code];
  return typeof text === "string" && text ? text : null;
}

const MASKED_EMAIL = /^[^\s@]{1,3}\*\*\*@[A-Za-z0-9_.-]+$/;

function failureMessage(value: unknown): string {
  if (value instanceof Error) return errorMessage(value);
  return typeof value === "string" ? value : "";
}

/** The one way from any failure value to a user text, in the current interface language. */
export function describeError(value: unknown): ErrorDescription {
  const language = currentLanguage();
  const texts = errorTexts(language);
  const diagnostic = diagnosticText(value);
  const generic = (known: boolean): ErrorDescription => ({ text: texts.generic, known, generic: true, diagnostic });
  if (isBackendError(value)) {
    const masked = detailsOf(value).masked_email;
    if (value.code === "guest_linked" && typeof masked === "string" && MASKED_EMAIL.test(masked)) {
      return { text: texts.guestLinkedTo(masked), known: true, diagnostic };
    }
    if (SHOWABLE_MESSAGE_CODES.has(value.code) && isShowableMessage(value.message, language)) {
      return { text: value.message.trim(), known: true, diagnostic };
    }
    if (value.code === "internal") return generic(true);
    const byCode = codeText(texts, value.code);
    if (byCode) return { text: byCode, known: true, diagnostic };
    const status = statusOf(value);
    if (status !== null && status >= 500) return { text: texts.serverUnavailable, known: true, diagnostic };
    return generic(false);
  }
  const message = failureMessage(value);
  // A write that met a full disk is said in one sentence naming the file; it is the user's to act on.
  if (isDiskFullText(message)) return { text: nativeText(message.trim(), language), known: true, diagnostic };
  for (const [kind, pattern] of NATIVE_PATTERNS) {
    if (pattern.test(message)) return { text: texts.native[kind], known: true, diagnostic };
  }
  return generic(false);
}

export const describeBackendError = (value: unknown): string => describeError(value).text;

export interface BackendFailure extends Error {
  code?: string;
  status?: number;
  details?: Record<string, unknown>;
}

/** An error object carrying the user text as its message and, for a record, its code, status and details. */
export function backendFailure(value: unknown): BackendFailure {
  const failure: BackendFailure = new Error(describeBackendError(value));
  if (isBackendError(value)) {
    failure.code = value.code;
    const status = statusOf(value);
    if (status !== null) failure.status = status;
    if (value.details !== undefined) failure.details = detailsOf(value);
  }
  return failure;
}

/** "{prefix}." for the generic text, otherwise "{prefix}. {text}". */
export function errorTextAfter(prefix: string, value: unknown): string {
  const description = describeError(value);
  return description.generic ? `${prefix}.` : `${prefix}. ${description.text}`;
}

// ---------------------------------------------------------------------------
// Explaining unknown failures

const EXPLAIN_TIMEOUT_MS = 4000;
const explained = new Map<string, string>();

export interface ExplainContext {
  surface?: string | null;
  action?: string | null;
}

function kindOf(value: unknown): string {
  if (isBackendError(value)) return value.code;
  if (value instanceof Error) return errorName(value);
  return typeof value;
}

/** The part of a cache key that stays the same across paths and numbers. */
export function explainCacheKey(value: unknown, language: Language, surface: string | null | undefined): string {
  const normalised = diagnosticText(value)
    .replace(/(?:[A-Za-z]:[\\/]|\/)[^\s"'`]*/g, "<path>")
    .replace(/\d+/g, "#")
    .slice(0, 300);
  return `${language}|${surface ?? ""}|${kindOf(value)}|${normalised}`;
}

/**
 * A user text for any failure: a known one at once, otherwise the backend's
 * explanation (cached for the page's life), the generic text when that fails
 * or takes longer than the time limit. Never rejects.
 */
export async function explainError(
  value: unknown,
  context: ExplainContext = {},
  options: { timeoutMs?: number } = {},
): Promise<string> {
  let description: ErrorDescription;
  try {
    description = describeError(value);
  } catch {
    return errorTexts(currentLanguage()).generic;
  }
  if (description.known) return description.text;
  const language = currentLanguage();
  const surface = typeof context?.surface === "string" ? context.surface : null;
  const action = typeof context?.action === "string" ? context.action : null;
  const key = explainCacheKey(value, language, surface);
  const cached = explained.get(key);
  if (cached !== undefined) return cached;
  const code = isBackendError(value) ? value.code : value instanceof Error ? errorName(value) : null;
  const timeoutMs = typeof options?.timeoutMs === "number" && options.timeoutMs >= 0 ? options.timeoutMs : EXPLAIN_TIMEOUT_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const answer = await Promise.race([
      apiRequest<unknown>("POST", "/errors/explain", { code, message: description.diagnostic, surface, action }),
      new Promise<undefined>((resolve) => {
        timer = setTimeout(() => resolve(undefined), timeoutMs);
      }),
    ]);
    const text = isRecordObject(answer) && typeof answer.text === "string" ? answer.text.trim() : "";
    if (text && isShowableMessage(text, language)) {
      explained.set(key, text);
      return text;
    }
  } catch {
    // the generic text below
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
  return description.text;
}

/** Forgets every cached explanation (tests). */
export function clearExplanations(): void {
  explained.clear();
}

/** The wait the backend asks for, in whole seconds, at most a minute. */
export function retryAfterSeconds(value: unknown, fallback = 15): number {
  if (!isBackendError(value)) return fallback;
  const seconds = detailsOf(value).retryAfterSeconds;
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return fallback;
  return Math.min(Math.ceil(seconds), 60);
}

// ---------------------------------------------------------------------------
// Operations

export type HttpMethod = "GET" | "POST" | "PUT";

export interface SessionUser {
  user_id?: string;
  email?: string | null;
  is_guest?: boolean;
  has_password?: boolean;
  [field: string]: unknown;
}

export interface SessionSummary {
  user: SessionUser;
  balance?: unknown;
  beta_notice_required?: boolean;
  device_id?: string;
  [field: string]: unknown;
}

export interface BackendInfo {
  base_url: string;
  device_id: string;
  app_version: string;
  os: string;
  os_version: string;
  has_stored_session: boolean;
}

export const backendInfo = () => requiredCall<BackendInfo>("backend_info");

export const login = (email: string, password: string, expectGuestUpgrade = false) =>
  requiredCall<SessionSummary>("auth_login", { email, password, expectGuestUpgrade });

export const guestLogin = () => requiredCall<SessionSummary>("auth_guest");

export const register = (email: string, password: string, expectGuestUpgrade = false) =>
  requiredCall<SessionSummary>("auth_register", { email, password, expectGuestUpgrade });

export const requestFlashCall = <T = Record<string, unknown>>(phone: string) =>
  requiredCall<T>("auth_request_flash_call", { phone });

export const loginWithFlashCall = (phone: string, code: string, expectGuestUpgrade = false) =>
  requiredCall<SessionSummary>("auth_flash_call_login", { phone, code, expectGuestUpgrade });

export const sendEmailCode = <T = Record<string, unknown>>(email: string, purpose: "login" | "password_reset") =>
  requiredCall<T>("auth_send_code", { email, purpose });

export const loginWithEmailCode = (email: string, code: string, expectGuestUpgrade = false) =>
  requiredCall<SessionSummary>("auth_code_login", { email, code, expectGuestUpgrade });

export const resetPasswordWithCode = (email: string, code: string, password: string) =>
  requiredCall<SessionSummary>("auth_reset_password", { email, code, password });

/** The stored sign-in refreshed, or null when none is stored; null outside the shell. */
export const restoreSession = () => optionalCall<SessionSummary | null>("auth_restore", {}, null);

export const logout = (): Promise<void> => optionalCall<unknown>("auth_logout", {}, null).then(() => undefined);

/** An authorised backend call; a missing body is sent as null. */
export function apiRequest<T = unknown>(method: HttpMethod, path: string, body?: unknown): Promise<T> {
  return requiredCall<T>("api_request", { method, path, body: body === undefined ? null : body });
}

export const apiPublicGet = <T = unknown>(path: string) => requiredCall<T>("api_public_get", { path });

export interface ChatCompletionRequest {
  taskId: string;
  callId: string;
  messages: unknown[];
  tools?: unknown;
  maxTokens?: number | null;
  model?: string | null;
}

export function gatewayChatCompletion<T = Record<string, unknown>>(request: ChatCompletionRequest): Promise<T> {
  return requiredCall<T>("gateway_chat_completion", {
    request: {
      task_id: request.taskId,
      call_id: request.callId,
      messages: request.messages,
      tools: request.tools ?? null,
      max_tokens: request.maxTokens ?? null,
      model: request.model || "auto",
    },
  });
}

/** The storage key of the uploaded trace; null outside the shell. */
export const uploadTrace = (taskId: string, traceJson: string) =>
  optionalCall<string | null>("upload_trace", { taskId, traceJson }, null);

export async function attachEmail(email: string): Promise<SessionUser> {
  const answer = await apiRequest<{ user: SessionUser }>("POST", "/auth/email", { email });
  return answer?.user;
}

export async function setAccountPassword(password: string): Promise<SessionUser> {
  const answer = await apiRequest<{ user: SessionUser }>("POST", "/auth/password", { password });
  return answer?.user;
}

export async function continueTaskAfterCheckpoint(taskId: string): Promise<void> {
  await apiRequest("POST", "/tasks/continue", { task_id: taskId });
}

export const requestTaskRefund = <T = unknown>(taskId: string, reason: string) =>
  apiRequest<T>("POST", "/tasks/refund", { task_id: taskId, reason });

export type BouncedEmailResult =
  | {
      done: false;
      codeSent: { sent: true; expires_in: number; resend_after: number; code_length: number; debug_code?: string };
    }
  | { done: true; user: SessionUser; resent: boolean };

/** Replaces an address mail bounced from: first a code is sent, then the code confirms it. */
export async function changeBouncedEmail(email: string, code?: string | null): Promise<BouncedEmailResult> {
  const body = code ? { email, code } : { email };
  const answer = await apiRequest<Record<string, unknown> | null>("POST", "/me/email", body);
  const record = isRecordObject(answer) ? answer : {};
  if (record.code_sent === true || !record.user) {
    const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
    const codeSent: { sent: true; expires_in: number; resend_after: number; code_length: number; debug_code?: string } = {
      sent: true,
      expires_in: num(record.expires_in, 600),
      resend_after: num(record.resend_after, 60),
      code_length: num(record.code_length, 6),
    };
    if (typeof record.debug_code === "string" && record.debug_code) codeSent.debug_code = record.debug_code;
    return { done: false, codeSent };
  }
  return { done: true, user: record.user as SessionUser, resent: record.resent === true };
}
