// One live-session record per page in page storage. Together with the native
// verdict on how the previous run ended it reports each crash or forced exit
// once, and tells a page reloaded inside the same process (its unload never
// ran) from a new process.

import { trackEvent } from "../errors/telemetry";
import { lifecyclePreviousExit } from "../platform/native/lifecycle";
import { readItem, removeItem, writeItem } from "../platform/storage";
import { randomUuid } from "../platform/uuid";

export const LIVE_SESSION_KEY = "velora-live-session";
export const REPORTED_EXIT_KEY = "velora-reported-exit";

export interface LiveRecord {
  id: string;
  startedAt: number;
  previousProcess?: string;
}

export interface PreviousExit {
  session_id?: unknown;
  classification?: unknown;
  source?: unknown;
  exit_code?: unknown;
  expected_exit?: unknown;
  active_tasks?: unknown;
  panics?: unknown;
  ui_ready?: unknown;
  antivirus?: unknown;
  external_exit_requests?: unknown;
  app_memory_mb?: unknown;
  webview_memory_mb?: unknown;
  webview_failures?: unknown;
  exit_requested?: unknown;
  exit_request_code?: unknown;
}

export interface LiveSessionDeps {
  previousExit(): Promise<PreviousExit | null>;
  record(event: string, properties?: Record<string, unknown>): void;
  now(): number;
  newId(): string;
}

const defaultDeps: LiveSessionDeps = {
  previousExit: () => lifecyclePreviousExit<PreviousExit>(),
  record: (event, properties) => trackEvent(event, properties ?? null),
  now: () => Date.now(),
  newId: randomUuid,
};

function readLive(): LiveRecord | null {
  const text = readItem(LIVE_SESSION_KEY);
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as LiveRecord;
    if (value && typeof value === "object" && typeof value.id === "string") return value;
  } catch {
    // falls through to removal
  }
  removeItem(LIVE_SESSION_KEY);
  return null;
}

const orNull = (value: unknown) => (value === undefined ? null : value);

function exitProperties(exit: PreviousExit): Record<string, unknown> {
  const requests = exit.external_exit_requests;
  return {
    classification: orNull(exit.classification),
    source: orNull(exit.source),
    exit_code: orNull(exit.exit_code),
    expected_exit: orNull(exit.expected_exit),
    active_tasks: Array.isArray(exit.active_tasks) ? exit.active_tasks.length : null,
    panics: orNull(exit.panics),
    ui_ready: orNull(exit.ui_ready),
    antivirus: orNull(exit.antivirus),
    harness_kill: Array.isArray(requests) ? requests.length > 0 : null,
    app_memory_mb: orNull(exit.app_memory_mb),
    webview_memory_mb: orNull(exit.webview_memory_mb),
    webview_failures: typeof exit.webview_failures === "number" ? exit.webview_failures : 0,
    exit_requested: orNull(exit.exit_requested),
    exit_request_code: orNull(exit.exit_request_code),
  };
}

export class LiveSession {
  private current: LiveRecord | null = null;
  private readonly deps: LiveSessionDeps;

  constructor(deps: Partial<LiveSessionDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
  }

  get record(): LiveRecord | null {
    return this.current;
  }

  /** Starts this page's session; a second call while one is live does nothing. */
  async start(): Promise<void> {
    if (this.current) return;
    const previous = readLive();
    const live: LiveRecord = { id: this.deps.newId(), startedAt: this.deps.now() };
    this.current = live;
    writeItem(LIVE_SESSION_KEY, JSON.stringify(live));
    this.deps.record("app_session_started");

    const exit = await this.deps.previousExit().catch(() => null);
    if (!exit || typeof exit !== "object") return;
    const sessionId = typeof exit.session_id === "string" ? exit.session_id : null;
    if (sessionId !== null && previous?.previousProcess === sessionId) {
      const age = typeof previous.startedAt === "number" ? Math.max(0, this.deps.now() - previous.startedAt) : null;
      this.deps.record("app_session_crash_recovered", { same_process: true, previous_age_ms: age });
    }
    if (sessionId !== null && readItem(REPORTED_EXIT_KEY) !== sessionId && exit.classification !== "expected_exit") {
      this.deps.record("app_previous_exit", exitProperties(exit));
    }
    if (sessionId === null) return;
    writeItem(REPORTED_EXIT_KEY, sessionId);
    if (this.current === live && readLive()?.id === live.id) {
      const next: LiveRecord = { ...live, previousProcess: sessionId };
      this.current = next;
      writeItem(LIVE_SESSION_KEY, JSON.stringify(next));
    }
  }

  /** Page unload or sign-out: the stored record goes when it is still this page's. */
  end(): void {
    const live = this.current;
    this.current = null;
    if (live && readLive()?.id === live.id) removeItem(LIVE_SESSION_KEY);
  }
}
