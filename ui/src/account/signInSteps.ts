// Small rules of the sign-in form: what the fields accept and how waits and
// failures read.

import { currentLanguage, dictionary } from "../i18n/language";
import type { BackendFailure } from "../platform/backend";

export const EMAIL_CODE_LENGTH = 6;
export const PHONE_CODE_LENGTH = 4;
export const PASSWORD_MIN = 8;
export const DEFAULT_RESEND_SECONDS = 60;
export const SLOW_SIGN_IN_MS = 10_000;

export type EmailStep = "email" | "password" | "code" | "reset-code" | "reset-password";

/** Digits only, at most `length` of them (a pasted longer code is cut). */
export const cleanCode = (value: string, length: number): string => value.replace(/\D+/g, "").slice(0, length);

/** An address never holds blanks: pasted spaces and line breaks go. */
export const cleanEmail = (value: string): string => value.replace(/\s+/gu, "");

/** A number typed from its first digit gets the "+" in front; anything else stays as typed. */
export const cleanPhone = (value: string): string => (/^\d/.test(value) ? "+" + value : value);

/** Seconds left as the resend button shows them: m:ss from a minute up. */
export function formatWait(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  if (s >= 60) return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
  return currentLanguage() === "en" ? `${s} s` : `${s} с`;
}

/** The wait after a code request: the backend's, else the configured default, at least a second. */
export const resendSeconds = (answered: number | null | undefined, fallback: number): number =>
  Math.max(1, typeof answered === "number" && Number.isFinite(answered) && answered > 0 ? answered : fallback);

/** Retry-after of a "too soon" refusal: rounded up, at most a minute, the default when absent. */
export function tooSoonSeconds(err: BackendFailure, fallback: number): number {
  const value = err.details?.retryAfterSeconds;
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return fallback;
  return Math.min(60, Math.ceil(value));
}

export type CodeRequestOutcome =
  | { kind: "wait"; seconds: number }
  | { kind: "code_way_down"; reason: "mail_failed" | "code_disabled" }
  | { kind: "error"; text: string };

export function codeRequestFailure(err: BackendFailure, fallbackWait: number): CodeRequestOutcome {
  if (err.code === "code_resend_too_soon") return { kind: "wait", seconds: tooSoonSeconds(err, fallbackWait) };
  if (err.code === "mail_failed" || err.code === "code_disabled") return { kind: "code_way_down", reason: err.code };
  return { kind: "error", text: errorText(err) };
}

/**
 * The form's text for a failure. A wrong code is said in the page's own sentence, with the attempts
 * left after it: the backend's words for it carry no stop, and the count would run into them.
 */
export function errorText(err: unknown): string {
  const failure = err as BackendFailure;
  const base = failure instanceof Error ? failure.message : String(err);
  if (failure?.code !== "code_invalid") return base;
  const d = dictionary();
  const own = d.chat.errors.codes.code_invalid;
  const left = failure.details?.attemptsLeft;
  if (typeof left === "number" && Number.isFinite(left) && left > 0) return `${own} ${d.account.login.attemptsLeft(left)}`;
  return own;
}
