// Crash reports of a page: one report per distinct failure and at most five
// per page, scrubbed of secrets and of the user's name before they leave.

import { apiRequest } from "../platform/backend";
import { traceNote } from "../platform/native/trace";
import { scrubCrashText } from "./redact";
import { flushEvents, trackEvent } from "./telemetry";

export type Surface = "main" | "panel" | "panel_menu";
export type CrashKind = "render" | "uncaught" | "unhandled_rejection";
export type CrashErrorType = "render_crash" | "uncaught_error" | "unhandled_rejection";

export interface CrashRecord {
  component: string;
  error_type: CrashErrorType;
  message: string;
  stack?: string;
}

const MAX_MESSAGE = 2000;
const MAX_STACK = 8000;
const MAX_REPORTS = 5;

const ERROR_TYPES: Record<CrashKind, CrashErrorType> = {
  render: "render_crash",
  uncaught: "uncaught_error",
  unhandled_rejection: "unhandled_rejection",
};

function safe<T>(read: () => T, fallback: T): T {
  try {
    return read();
  } catch {
    return fallback;
  }
}

function nameOf(error: unknown): string {
  if (error instanceof Error) return safe(() => (typeof error.name === "string" && error.name) || "Error", "Error");
  if (error !== null && typeof error === "object") return "Object";
  return error === null ? "object" : typeof error;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return safe(() => (typeof error.message === "string" ? error.message : ""), "");
  if (typeof error === "string") return error;
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // the plain form below
  }
  return safe(() => String(error), "");
}

/** "{name}: {message}" of any thrown value, the way a crash report names it. */
export function thrownText(error: unknown): string {
  return `${nameOf(error)}: ${messageOf(error) || "(без сообщения)"}`;
}

function stackOf(error: unknown): string | null {
  if (!(error instanceof Error)) return null;
  return safe(() => (typeof error.stack === "string" && error.stack ? error.stack : null), null);
}

export function buildCrashRecord(
  surface: Surface,
  kind: CrashKind,
  error: unknown,
  componentStack?: string | null,
): CrashRecord {
  const record: CrashRecord = {
    component: `ui:${surface}`,
    error_type: ERROR_TYPES[kind] ?? "uncaught_error",
    message: scrubCrashText(thrownText(error)).slice(0, MAX_MESSAGE),
  };
  const parts = [stackOf(error), componentStack ? `Component stack:${componentStack}` : null].filter(
    (part): part is string => part !== null,
  );
  if (parts.length > 0) record.stack = scrubCrashText(parts.join("\n\n")).slice(0, MAX_STACK);
  return record;
}

const reported = new Set<string>();
let sent = 0;

/**
 * Sends one crash record. Answers true when it counts as sent: posted now, or
 * the same failure was already reported by this page; false when the post
 * failed or this page has used up its reports.
 */
export function reportCrash(
  surface: Surface,
  kind: CrashKind,
  error: unknown,
  componentStack?: string | null,
): Promise<boolean> {
  let record: CrashRecord;
  try {
    record = buildCrashRecord(surface, kind, error, componentStack);
  } catch {
    return Promise.resolve(false);
  }
  const key = `${record.error_type}|${record.message}`;
  if (reported.has(key)) return Promise.resolve(true);
  if (sent >= MAX_REPORTS) return Promise.resolve(false);
  reported.add(key);
  sent += 1;
  // A line in the native trace log too, next to the native side's account of the same moment.
  void traceNote(`crash ${record.component} ${kind}: ${record.message}`);
  trackEvent("app_ui_crashed", { surface, kind });
  const post = apiRequest("POST", "/telemetry/error", record).then(
    () => true,
    () => false,
  );
  void flushEvents();
  return post;
}

/** Forgets what this page reported (tests). */
export function resetCrashReports(): void {
  reported.clear();
  sent = 0;
}

let installed = false;

/** Page-wide handlers: uncaught errors and unhandled rejections are reported; the page goes on. */
export function installPageErrorHandlers(surface: Surface): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    const error = event.error ?? event.message;
    if (error === undefined || error === null || error === "") return;
    void reportCrash(surface, "uncaught", error);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    void reportCrash(surface, "unhandled_rejection", event.reason);
  });
}
