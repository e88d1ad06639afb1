// Dictation: one recognition session at a time, fed by the microphone capture.
// Frames wait (at most 10 s of them) until the service says it is ready,
// silence stops the capture, service messages become draft text and final
// phrases, and every failure becomes a note for the user. The React hook and
// the floating panel both drive this one machine.

import { isDesktopShell } from "../ipc/core";
import { dictionary } from "../i18n/language";
import { trackEvent } from "../errors/telemetry";
import { backendInfo, describeError, isBackendError } from "../platform/backend";
import { openPath } from "../platform/native/files";
import { onVoiceMessage, voiceAudio, voiceCancel, voiceStart, voiceStop } from "../platform/native/voice";
import { isMicrophoneError, startMicrophoneCapture, type CaptureHandle, type CaptureOptions } from "./capture";
import { preferredMicrophoneName } from "./wakeWord";

export const MAX_PENDING_FRAMES = 100;
export const SILENCE_RMS = 0.012;
export const SILENCE_STOP_MS = 10_000;
export const LEVEL_DECAY = 0.6;

export type NoteTone = "rec" | "quiet" | "warning" | "error";
export type NoteIcon = "level" | "paused" | "silent" | "limit" | "denied" | "error";

export interface VoiceNote {
  tone: NoteTone;
  icon: NoteIcon;
  text: string;
  /** The reason of a failed start, when one is known. */
  detail?: string;
  /** What the note offers; `putsAway` when all it does is put the note away. */
  action?: { label: string; run(): void; putsAway?: boolean };
}

export interface DictationOptions {
  /** Dictation allowed by the backend configuration. */
  enabled: boolean;
  /** Dictation must stop and cannot start. */
  locked: boolean;
  sampleRate: number;
  onPhrase(text: string): void;
  onOpenPlan?(): void;
}

export interface DictationDeps {
  capture?: (options: CaptureOptions) => Promise<CaptureHandle>;
  deviceName?: () => Promise<string | null>;
  random?: () => number;
}

export interface DictationSnapshot {
  recording: boolean;
  draft: string;
  note: VoiceNote | null;
  unavailable: boolean;
}

type StopReason = "user" | "silence" | "error";

/** A phrase appended to a text field: one blank between, nothing for a blank phrase. */
export function joinPhrase(text: string, phrase: string): string {
  const clean = phrase.trim();
  if (!clean) return text;
  if (!text || /\s$/.test(text)) return text + clean;
  return `${text} ${clean}`;
}

/** Standard base64 of a frame's bytes. */
export function encodeFrame(pcm: ArrayBuffer): string {
  const bytes = new Uint8Array(pcm);
  let binary = "";
  const step = 0x2000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step) as unknown as number[]);
  }
  return btoa(binary);
}

/** The speech service, reached at the address the backend gave, did not answer the connection. */
function speechUnreachable(error: unknown): boolean {
  if (!isBackendError(error) || (error.code !== "network_unavailable" && error.code !== "timeout")) return false;
  const details = error.details as { reason?: unknown } | undefined;
  return details?.reason === "speech_unreachable";
}

/**
 * Waits for the microphone and the session that start side by side. The microphone is the first
 * link: its failure is the start's failure at once, and a session that failed waits for the
 * microphone's outcome, so a missing microphone is never told as an unreachable service.
 */
function microphoneFirst(capture: Promise<void>, session: Promise<void>): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let captured = false;
    let opened = false;
    let sessionFailure: { error: unknown } | null = null;
    capture.then(
      () => {
        captured = true;
        if (sessionFailure) reject(sessionFailure.error);
        else if (opened) resolve();
      },
      reject,
    );
    session.then(
      () => {
        opened = true;
        if (captured) resolve();
      },
      (error: unknown) => {
        sessionFailure = { error };
        if (captured) reject(error);
      },
    );
  });
}

/** An id no other session of any window has had. */
function newSessionId(): string {
  return crypto.randomUUID();
}

const UNAVAILABLE_CODES = new Set(["voice_disabled", "service_disabled", "forbidden"]);
const MINUTES_CODES = new Set(["insufficient_credits", "free_seat_unavailable"]);

/** The system's microphone privacy settings; Linux has no such address, so none. */
export function privacySettingsAddress(userAgent: string): string | null {
  if (/Windows/i.test(userAgent)) return "ms-settings:privacy-microphone";
  if (/Macintosh|Mac OS X/i.test(userAgent) && !/Linux/i.test(userAgent)) return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  return null;
}

function userAgent(): string {
  return typeof navigator !== "undefined" && typeof navigator.userAgent === "string" ? navigator.userAgent : "";
}

function surface(): "panel" | "main" {
  const path = typeof location !== "undefined" ? location.pathname : "";
  return /panel/i.test(path) ? "panel" : "main";
}

let platformOnce: Promise<Record<string, string>> | null = null;

/** The platform of "voice_start_failed": from backend_info once per page, else from the user agent. */
export function voicePlatform(): Promise<Record<string, string>> {
  const fromAgent = () => {
    const ua = userAgent();
    return { platform: /Windows/i.test(ua) ? "windows" : /Macintosh|Mac OS X/i.test(ua) ? "macos" : "other" };
  };
  if (!isDesktopShell()) return Promise.resolve(fromAgent());
  platformOnce ??= backendInfo().then(
    (info) => {
      const os = typeof info?.os === "string" && info.os ? info.os : null;
      if (!os) return fromAgent();
      const out: Record<string, string> = { platform: os };
      if (typeof info.os_version === "string" && info.os_version) out.os_version = info.os_version.slice(0, 40);
      return out;
    },
    () => fromAgent(),
  );
  return platformOnce;
}

/** Forgets the cached platform (tests). */
export function resetVoicePlatform(): void {
  platformOnce = null;
}

/** The properties of "voice_start_failed" for a failure to start. */
export function startFailureProperties(error: unknown): Record<string, unknown> {
  if (isMicrophoneError(error)) {
    const out: Record<string, unknown> = { reason: error.kind, stage: error.stage };
    if (error.errorName) out.error_name = error.errorName;
    if (error.deniedBy) out.denied_by = error.deniedBy;
    return out;
  }
  if (isBackendError(error)) return { reason: "service", stage: "connect", code: error.code.slice(0, 40) };
  const out: Record<string, unknown> = { reason: "failed", stage: "connect" };
  const name = error && typeof error === "object" ? (error as { name?: unknown }).name : null;
  if (typeof name === "string" && name) out.error_name = name.slice(0, 40);
  return out;
}

/** Queues "voice_start_failed" once the platform is known. */
export function reportStartFailure(properties: Record<string, unknown>, where: string, elapsedMs: number): void {
  const elapsed = Math.max(0, Math.round(Number.isFinite(elapsedMs) ? elapsedMs : 0));
  void voicePlatform().then((platform) => trackEvent("voice_start_failed", { ...properties, surface: where, elapsed_ms: elapsed, ...platform }));
}

// The page's dictations that are recording now, whichever field they fill: an update must not
// install at launch under a person who is speaking.
const recordingNow = new Set<object>();
const recordingListeners = new Set<() => void>();
function noteRecording(owner: object, recording: boolean): void {
  if (recording === recordingNow.has(owner)) return;
  if (recording) recordingNow.add(owner);
  else recordingNow.delete(owner);
  for (const fn of [...recordingListeners]) fn();
}

/** Whether any dictation of the page records, for useSyncExternalStore. */
export const pageDictation = {
  subscribe(fn: () => void): () => void {
    recordingListeners.add(fn);
    return () => void recordingListeners.delete(fn);
  },
  recording(): boolean {
    return recordingNow.size > 0;
  },
};

export class Dictation {
  readonly levelRef = { current: 0 };
  private options: DictationOptions;
  private readonly capture: (options: CaptureOptions) => Promise<CaptureHandle>;
  private readonly deviceName: () => Promise<string | null>;
  private readonly random: () => number;
  private listeners = new Set<() => void>();
  private snap: DictationSnapshot = { recording: false, draft: "", note: null, unavailable: false };
  private unlisten: (() => void) | null = null;

  private handle: CaptureHandle | null = null;
  private capturing = false;
  private starting = false;
  private sessionOpen = false;
  // The id this page gave its latest session; messages naming another session are not its own.
  private sessionId: string | null = null;
  private ready = false;
  private pending: string[] = [];
  private phrases = 0;
  private reason: StopReason = "user";
  private startedAt = 0;
  private lastLoud = 0;
  private level = 0;
  private simulated = false;
  private simTimer: ReturnType<typeof setTimeout> | null = null;
  // Bumped by every teardown: frames of an older capture are dropped.
  private generation = 0;
  // Bumped by every start and every abandonment of one: a start that was cancelled meanwhile ends quietly.
  private startToken = 0;

  constructor(options: DictationOptions, deps: DictationDeps = {}) {
    this.options = options;
    this.capture = deps.capture ?? startMicrophoneCapture;
    this.deviceName = deps.deviceName ?? preferredMicrophoneName;
    this.random = deps.random ?? Math.random;
  }

  // ---- observation --------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): DictationSnapshot => this.snap;

  private set(patch: Partial<DictationSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    noteRecording(this, this.snap.recording);
    for (const fn of [...this.listeners]) fn();
  }

  get available(): boolean {
    return isDesktopShell() && this.options.enabled && !this.options.locked && !this.snap.unavailable;
  }

  get recording(): boolean {
    return this.snap.recording;
  }

  get draft(): string {
    return this.snap.draft;
  }

  /** Whether the capture runs (or a simulation plays). */
  get active(): boolean {
    return this.capturing;
  }

  /** What shows under the microphone: the listening line while recording, else the note. */
  get status(): VoiceNote | null {
    if (this.snap.recording) {
      const t = dictionary().chat.voice;
      return { tone: "rec", icon: "level", text: t.listening, action: { label: t.cancel, run: () => this.cancel() } };
    }
    return this.snap.note;
  }

  /** Listens to the service's messages; call once the owner is mounted. */
  attach(): void {
    this.unlisten ??= onVoiceMessage((payload) => this.onMessage(payload));
  }

  /** The owner goes away: a running capture ends and the service is told. */
  dispose(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.startToken++;
    this.starting = false;
    if (this.capturing) {
      const simulated = this.simulated;
      this.teardown();
      if (!simulated) void voiceCancel().catch(() => undefined);
    }
    this.sessionOpen = false;
    noteRecording(this, false);
  }

  /** New options from the owner; becoming locked cancels a running dictation. */
  update(options: DictationOptions): void {
    const before = this.options;
    this.options = options;
    if (options.locked && !before.locked && (this.capturing || this.starting)) this.cancel();
    // Whether dictation is available changed: observers render again.
    else if (options.locked !== before.locked || options.enabled !== before.enabled) this.set({});
  }

  // ---- commands ------------------------------------------------------------------

  start = (): void => {
    void this.begin();
  };

  toggle = (): void => {
    if (this.capturing) this.stop("user");
    else this.start();
  };

  cancel = (): void => {
    this.set({ draft: "", note: null });
    if (this.starting) {
      // A start still waiting is abandoned; a capture that arrives for it is stopped at once, and a
      // connection still being made is ended rather than opened and dropped.
      this.startToken++;
      this.starting = false;
      if (!this.capturing) {
        if (this.sessionOpen && !this.simulated) {
          this.sessionOpen = false;
          void voiceCancel().catch(() => undefined);
        }
        return;
      }
    }
    if (this.simulated) {
      this.teardown();
      return;
    }
    if (this.sessionOpen) {
      this.reason = "user";
      this.sessionOpen = false;
      this.ready = false;
      this.pending = [];
      this.starting = false;
      this.teardown();
      void voiceCancel().catch(() => undefined);
    }
  };

  /** The user put the note away; the next dictation starts without it anyway. */
  dismiss = (): void => {
    if (this.snap.note) this.set({ note: null });
  };

  simulateDictation = (text: string): void => {
    const whole = typeof text === "string" ? text.trim() : "";
    if (!whole || this.capturing || this.starting) return;
    this.phrases = 0;
    this.reason = "user";
    this.simulated = true;
    this.capturing = true;
    this.set({ note: null, draft: "", recording: true });
    const words = whole.split(/\s+/);
    let shown = 0;
    const step = () => {
      shown = Math.min(words.length, shown + (this.random() < 0.5 ? 1 : 2));
      this.set({ draft: words.slice(0, shown).join(" ") });
      if (shown < words.length) {
        this.simTimer = setTimeout(step, 240 + Math.floor(this.random() * 320));
        return;
      }
      this.simTimer = setTimeout(() => {
        this.simTimer = null;
        this.phrases++;
        this.set({ draft: "" });
        this.options.onPhrase(whole);
      }, 250);
    };
    this.simTimer = setTimeout(step, 1000);
  };

  // ---- the session ---------------------------------------------------------------

  private async begin(): Promise<void> {
    if (this.capturing || this.starting || this.snap.unavailable || !isDesktopShell() || !this.options.enabled || this.options.locked) return;
    this.starting = true;
    this.startedAt = Date.now();
    this.phrases = 0;
    this.reason = "user";
    this.ready = false;
    this.pending = [];
    this.lastLoud = this.startedAt;
    this.set({ note: null, draft: "" });
    const token = ++this.startToken;
    const generation = ++this.generation;
    let session: Promise<void> | null = null;
    let failed = false;
    // A session that opened for a start given up meanwhile is dropped again.
    const dropSession = () => void session?.then(() => voiceCancel().catch(() => undefined), () => undefined);
    try {
      const deviceName = await this.deviceName().catch(() => null);
      if (token !== this.startToken) return;
      // The session opens while the microphone starts: a refused connection is told at once, not
      // after the capture has come up. Frames wait for the service's "ready" as before.
      this.sessionOpen = true;
      this.sessionId = newSessionId();
      session = voiceStart(this.sessionId);
      const capture = this.capture({
        sampleRate: this.options.sampleRate,
        deviceName,
        onFrame: (pcm, level) => this.onFrame(generation, pcm, level.peak, level.rms),
      }).then((handle) => {
        if (token !== this.startToken || failed || !this.sessionOpen) {
          handle.stop();
          return;
        }
        this.handle = handle;
        this.capturing = true;
        this.set({ recording: true });
      });
      await microphoneFirst(capture, session);
      if (token !== this.startToken) {
        if (!this.capturing) this.sessionOpen = false;
        dropSession();
      }
    } catch (error) {
      failed = true;
      dropSession();
      if (token !== this.startToken) return;
      this.sessionOpen = false;
      // Stopped before the service answered: the dictation ended as the user asked, nothing failed.
      if (isBackendError(error) && error.code === "cancelled") {
        this.teardown();
        this.set({ note: this.closingNote() });
        return;
      }
      reportStartFailure(startFailureProperties(error), surface(), Date.now() - this.startedAt);
      this.teardown();
      this.set({ note: this.startFailureNote(error) });
    } finally {
      if (token === this.startToken) this.starting = false;
    }
  }

  private onFrame(generation: number, pcm: ArrayBuffer, peak: number, rms: number): void {
    if (generation !== this.generation || !this.capturing || this.simulated) return;
    const chunk = encodeFrame(pcm);
    if (this.ready) {
      void voiceAudio(chunk).catch(() => undefined);
    } else {
      if (this.pending.length >= MAX_PENDING_FRAMES) this.pending.shift();
      this.pending.push(chunk);
    }
    this.level = Math.min(1, Math.max(peak, this.level * LEVEL_DECAY));
    this.levelRef.current = this.level;
    const now = Date.now();
    if (rms >= SILENCE_RMS) this.lastLoud = now;
    else if (now - this.lastLoud >= SILENCE_STOP_MS) this.stop("silence");
  }

  private stop(reason: StopReason): void {
    this.reason = reason;
    const simulated = this.simulated;
    this.teardown();
    // The session stays open until the service closes it, so late phrases still arrive.
    if (!simulated) void voiceStop().catch(() => undefined);
  }

  private teardown(): void {
    const handle = this.handle;
    this.handle = null;
    this.capturing = false;
    this.generation++;
    this.level = 0;
    this.levelRef.current = 0;
    this.simulated = false;
    if (this.simTimer) clearTimeout(this.simTimer);
    this.simTimer = null;
    this.set({ recording: false });
    try {
      handle?.stop();
    } catch {
      // the capture is over either way
    }
  }

  private onMessage(payload: unknown): void {
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
    const message = payload as { type?: unknown; text?: unknown; code?: unknown; session?: unknown };
    // Every window hears the service; only the one with an open session acts on it, and only on
    // that session's messages: an earlier session (this page's or another window's) may still be
    // ending, and its late "disconnected" must not end the dictation that replaced it.
    if (!this.sessionOpen || message.session !== this.sessionId) return;
    switch (message.type) {
      case "ready": {
        if (this.ready) return;
        this.ready = true;
        const frames = this.pending;
        this.pending = [];
        for (const chunk of frames) void voiceAudio(chunk).catch(() => undefined);
        return;
      }
      case "partial":
        if (typeof message.text === "string") this.set({ draft: message.text });
        return;
      case "phrase":
        if (typeof message.text !== "string" || !message.text.trim()) return;
        this.phrases++;
        this.set({ draft: "" });
        this.options.onPhrase(message.text);
        return;
      case "eou":
        this.set({ draft: "" });
        return;
      case "error": {
        const code = typeof message.code === "string" ? message.code : "";
        if (!this.ready) {
          reportStartFailure({ reason: "service", stage: "session", code: code.slice(0, 40) }, surface(), Date.now() - this.startedAt);
        }
        this.reason = "error";
        this.set({ note: this.serviceErrorNote(code) });
        return;
      }
      case "closed":
      case "disconnected":
        this.sessionOpen = false;
        this.ready = false;
        this.pending = [];
        this.set({ draft: "" });
        this.teardown();
        this.set({ note: this.closingNote() });
        return;
    }
  }

  // ---- notes -----------------------------------------------------------------------

  private closingNote(): VoiceNote | null {
    const t = dictionary().chat.voice;
    if (this.reason === "error") return this.snap.note;
    if (this.reason === "user") return null;
    return this.phrases > 0
      ? { tone: "quiet", icon: "paused", text: t.pausedAfterSilence, action: { label: t.continue, run: this.start } }
      : { tone: "quiet", icon: "silent", text: t.heardNothing, action: { label: t.again, run: this.start } };
  }

  private unavailableNote(): VoiceNote {
    const t = dictionary().chat.voice;
    this.set({ unavailable: true });
    return { tone: "warning", icon: "limit", text: t.unavailable, action: { label: t.dismiss, run: () => this.set({ note: null }), putsAway: true } };
  }

  serviceErrorNote(code: string): VoiceNote {
    const t = dictionary().chat.voice;
    if (UNAVAILABLE_CODES.has(code)) return this.unavailableNote();
    if (MINUTES_CODES.has(code)) {
      const plan = this.options.onOpenPlan;
      return { tone: "warning", icon: "limit", text: t.minutesOut, ...(plan ? { action: { label: t.topUp, run: () => plan() } } : {}) };
    }
    if (code === "app_update_required") return { tone: "warning", icon: "limit", text: t.updateRequired };
    if (code === "rate_limited") return { tone: "warning", icon: "limit", text: t.rateLimited };
    if (code === "session_limit") return { tone: "warning", icon: "limit", text: t.linesBusy };
    return { tone: "error", icon: "error", text: t.connectionLost, action: { label: t.retry, run: this.start } };
  }

  startFailureNote(error: unknown): VoiceNote {
    const t = dictionary().chat.voice;
    if (isMicrophoneError(error)) {
      if (error.kind === "missing" || error.kind === "denied") {
        const address = privacySettingsAddress(userAgent());
        return {
          tone: "warning",
          icon: "denied",
          text: error.kind === "missing" ? t.micMissing : t.micDenied,
          ...(address ? { action: { label: t.openSettings, run: () => void openPath(address).catch(() => undefined) } } : {}),
        };
      }
      return { tone: "error", icon: "error", text: t.micFailed, action: { label: t.retry, run: this.start } };
    }
    if (isBackendError(error)) {
      if (UNAVAILABLE_CODES.has(error.code)) return this.unavailableNote();
      if (MINUTES_CODES.has(error.code)) return { tone: "warning", icon: "limit", text: t.minutesOut };
      if (error.code === "unauthorized") return { tone: "error", icon: "error", text: t.signInRequired };
    }
    // A known reason (no connection, the server down) is said with the note; an unknown one is not guessed.
    // The backend gave the speech service's address and that service could not be reached: it is
    // the one to name, not the backend.
    const reason = describeError(error);
    const detail = speechUnreachable(error) ? t.serviceUnreachable : reason.known && !reason.generic ? reason.text : undefined;
    return { tone: "error", icon: "error", text: t.startFailed, ...(detail ? { detail } : {}), action: { label: t.retry, run: this.start } };
  }
}
