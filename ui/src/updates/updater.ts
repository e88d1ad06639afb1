// The main window's side of self-update. In automatic mode the native updater
// downloads and stages in the background and this page decides when the
// staged version may install; in manual mode the window shell's updater
// checks, downloads and installs on request. One operation runs at a time.

import { flushEvents, trackEvent } from "../errors/telemetry";
import { dictionary } from "../i18n/language";
import { invokeWithChannel, isDesktopShell } from "../ipc/core";
import { autoUpdateInstallNow, autoUpdateSetExitPolicy, autoUpdateTakeOutcome } from "../platform/native/updates";
import { isCommandUnavailable } from "../ipc/errors";
import { errorTextAfter } from "../platform/backend";
import { lifecycleExitIntent } from "../platform/native/lifecycle";
import { isCloudProfile } from "../platform/profile";
import { readItem, writeItem } from "../platform/storage";
import { errorText, updateErrorClass } from "./errorClass";

export type UpdaterState =
  | { phase: "checking" }
  | { phase: "idle" }
  | { phase: "downloading"; version: string; progress: number | null }
  | { phase: "ready"; version: string }
  | { phase: "installing"; version: string }
  | { phase: "error"; version?: string; text: string }
  | { phase: "unsupported" };

export type LaunchDecision = "off" | "wait" | "manual_only" | "on_exit" | "install_now";

export const AUTO_UPDATE_FAILED_KEY = "velora-auto-update-failed";
export const FIRST_CHECK_MS = 1_500;
export const FIRST_CHECK_LATEST_MS = 10_000;
export const CHECK_EVERY_MS = 30 * 60_000;
export const LAUNCH_INSTALL_WINDOW_MS = 5 * 60_000;
export const MANUAL_CHECK_TIMEOUT_MS = 30_000;
export const MANUAL_DOWNLOAD_TIMEOUT_MS = 30 * 60_000;

export interface StagedUpdate {
  version: string;
  currentVersion: string;
}

export interface UpdateOutcome {
  version?: string;
  from?: string;
  when?: string;
  installed?: boolean;
  error?: string | null;
}

type ProgressMessage = { event?: string; data?: { contentLength?: number | null; version?: string | null; chunkLength?: number | null } };

/** A manual update found by the window shell's updater. */
export interface ShellUpdateHandle {
  version: string;
  download(onProgress: (message: ProgressMessage) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

/** The window shell's own updater; absent from builds that update through the system. */
export interface ShellUpdater {
  check(): Promise<ShellUpdateHandle | null>;
  restart(): Promise<void>;
}

export interface UpdaterDeps {
  supported(): boolean;
  shellUpdater: ShellUpdater | null;
  record(event: string, properties?: Record<string, unknown>): void;
  flushTelemetry(): Promise<void>;
  now(): number;
}

const defaultDeps = (): UpdaterDeps => ({
  supported: () => isDesktopShell() && !isCloudProfile(),
  shellUpdater: null,
  record: (event, properties) => trackEvent(event, properties ?? null),
  flushTelemetry: flushEvents,
  now: () => Date.now(),
});

function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** Counts bytes of a download and turns them into a percentage. */
class Progress {
  total = 0;
  received = 0;
  version: string | null = null;

  take(message: ProgressMessage): boolean {
    const data = message?.data ?? {};
    if (message?.event === "Started") {
      this.total = typeof data.contentLength === "number" && data.contentLength > 0 ? data.contentLength : 0;
      this.received = 0;
      if (typeof data.version === "string" && data.version) this.version = data.version;
      return true;
    }
    if (message?.event === "Progress") {
      if (typeof data.chunkLength === "number" && data.chunkLength > 0) this.received += data.chunkLength;
      return true;
    }
    return false;
  }

  get percent(): number | null {
    if (!(this.total > 0)) return null;
    return Math.min(100, Math.round((this.received / this.total) * 100));
  }
}

export class Updater {
  private state: UpdaterState = { phase: "idle" };
  private listeners = new Set<() => void>();
  private readonly deps: UpdaterDeps;

  private automatic = false;
  private configKnown = false;
  private staged: StagedUpdate | null = null;
  private stagedInBackground = false;
  private manual: ShellUpdateHandle | null = null;
  private busy = false;
  private launchedAt: number;
  private userBusy = false;
  private workStarted = false;
  private lastPolicy: boolean | null = null;
  private reports = new Set<string>();
  private promptedVersions = new Set<string>();
  private outcomeTaken = false;
  private nativeMissing = false;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private interval: ReturnType<typeof setInterval> | null = null;
  private onlineHandler: (() => void) | null = null;
  private mounted = false;

  constructor(deps: Partial<UpdaterDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
    this.launchedAt = this.deps.now();
    if (!this.deps.supported()) this.state = { phase: "unsupported" };
  }

  // ---- the page's view --------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getState = (): UpdaterState => this.state;

  /** The ready update installs by itself when the application closes. */
  get installsOnExit(): boolean {
    const s = this.state;
    return this.stagedInBackground && this.automatic && s.phase === "ready" && s.version !== this.failedVersion();
  }

  private set(next: UpdaterState): void {
    this.state = next;
    if (next.phase === "ready" && !this.promptedVersions.has(next.version)) {
      this.promptedVersions.add(next.version);
      this.deps.record("update_prompt_shown", { version: next.version });
    }
    for (const listener of [...this.listeners]) listener();
  }

  private get unsupported(): boolean {
    return !this.deps.supported() || this.nativeMissing || (!this.automatic && this.deps.shellUpdater === null);
  }

  // ---- life of the page -------------------------------------------------------

  /** Starts the checks: the first one soon after the configuration is known, then every 30 minutes. */
  mount(): void {
    if (this.mounted) return;
    this.mounted = true;
    this.launchedAt = this.deps.now();
    this.timers.push(setTimeout(() => this.firstCheck(), FIRST_CHECK_LATEST_MS));
    if (this.configKnown) this.timers.push(setTimeout(() => this.firstCheck(), FIRST_CHECK_MS));
    this.interval = setInterval(() => void this.checkForUpdate(), CHECK_EVERY_MS);
    if (typeof window !== "undefined") {
      this.onlineHandler = () => void this.checkForUpdate();
      window.addEventListener("online", this.onlineHandler);
    }
  }

  unmount(): void {
    this.mounted = false;
    this.timers.forEach(clearTimeout);
    this.timers = [];
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
    if (this.onlineHandler && typeof window !== "undefined") window.removeEventListener("online", this.onlineHandler);
    this.onlineHandler = null;
  }

  private firstDone = false;
  private firstCheck(): void {
    if (this.firstDone) return;
    this.firstDone = true;
    void this.takeOutcome();
    void this.checkForUpdate();
  }

  /** The configuration's automatic switch; null while the configuration is not known. */
  setAutomatic(value: boolean | null): void {
    if (value === null) return;
    const first = !this.configKnown;
    this.configKnown = true;
    if (first && this.mounted && !this.firstDone) this.timers.push(setTimeout(() => this.firstCheck(), FIRST_CHECK_MS));
    if (value === this.automatic && !first) return;
    const was = this.automatic;
    this.automatic = value;
    if (!this.deps.supported()) return;
    if (value && !was && this.manual && !this.busy) {
      // A manual download is held: drop it and let the native updater take over.
      const handle = this.manual;
      this.manual = null;
      void handle.close().catch(() => undefined);
      this.set({ phase: "idle" });
      void this.checkForUpdate();
      return;
    }
    if (this.unsupported !== (this.state.phase === "unsupported")) {
      this.set(this.unsupported ? { phase: "unsupported" } : { phase: "idle" });
    }
    // Switched after the first check: look again in the new mode rather than in half an hour.
    if (this.firstDone && value !== was && !this.busy && !this.staged && !this.manual) void this.checkForUpdate();
    void this.applyPolicy();
  }

  /** What the user is doing: working counts from the first busy or typing report on. */
  reportActivity(activity: { busy: boolean; typing: boolean }): void {
    const busy = activity.busy === true;
    if (busy || activity.typing === true) this.workStarted = true;
    this.userBusy = busy;
    void this.applyPolicy();
  }

  // ---- checks -----------------------------------------------------------------

  async checkForUpdate(): Promise<void> {
    if (this.unsupported) {
      if (this.state.phase !== "unsupported") this.set({ phase: "unsupported" });
      return;
    }
    if (this.busy || this.staged || this.manual) return;
    if (this.automatic) await this.prepare();
    else await this.manualCheck();
  }

  private async prepare(): Promise<void> {
    this.busy = true;
    const progress = new Progress();
    this.set({ phase: "checking" });
    const onEvent = (message: ProgressMessage) => {
      if (!progress.take(message)) return;
      if (progress.version) this.set({ phase: "downloading", version: progress.version, progress: progress.percent });
    };
    try {
      const staged = await invokeWithChannel<StagedUpdate | null, ProgressMessage>("auto_update_prepare", "onEvent", onEvent);
      if (!staged || typeof staged.version !== "string") {
        this.set({ phase: "idle" });
      } else {
        this.staged = staged;
        this.stagedInBackground = true;
        this.deps.record("update_background_downloaded", { version: staged.version, from: staged.currentVersion });
        this.set({ phase: "ready", version: staged.version });
      }
    } catch (error) {
      if (isCommandUnavailable(error)) {
        this.nativeMissing = true;
        this.set({ phase: "unsupported" });
        return;
      }
      const t = dictionary().chat.update.failed;
      const version = progress.version ?? undefined;
      const text = errorTextAfter(version ? t.download : t.check, error);
      this.set(version ? { phase: "error", version, text } : { phase: "error", text });
      this.report(version ? "download" : "check", error, version);
    } finally {
      this.busy = false;
    }
    await this.applyPolicy();
  }

  private async manualCheck(): Promise<void> {
    const shell = this.deps.shellUpdater;
    if (!shell) return;
    this.busy = true;
    const t = dictionary().chat.update.failed;
    this.set({ phase: "checking" });
    let handle: ShellUpdateHandle | null = null;
    let stage: "check" | "download" = "check";
    try {
      handle = await withTimeout(shell.check(), MANUAL_CHECK_TIMEOUT_MS, "update check");
      if (!handle) {
        this.set({ phase: "idle" });
        return;
      }
      stage = "download";
      const progress = new Progress();
      const version = handle.version;
      this.set({ phase: "downloading", version, progress: null });
      await withTimeout(
        handle.download((message) => {
          if (progress.take(message)) this.set({ phase: "downloading", version, progress: progress.percent });
        }),
        MANUAL_DOWNLOAD_TIMEOUT_MS,
        "update download",
      );
      this.manual = handle;
      this.set({ phase: "ready", version });
    } catch (error) {
      if (handle) void handle.close().catch(() => undefined);
      this.manual = null;
      const version = handle?.version;
      const text = errorTextAfter(stage === "download" ? t.download : t.check, error);
      this.set(version ? { phase: "error", version, text } : { phase: "error", text });
    } finally {
      this.busy = false;
    }
  }

  // ---- exit policy and the launch install -------------------------------------

  private failedVersion(): string | null {
    return readItem(AUTO_UPDATE_FAILED_KEY);
  }

  private markFailed(version: string): void {
    writeItem(AUTO_UPDATE_FAILED_KEY, version);
  }

  /** What happens to the staged update now. */
  decision(): LaunchDecision {
    if (!this.automatic) return "off";
    if (!this.staged) return "wait";
    if (this.staged.version === this.failedVersion()) return "manual_only";
    if (this.userBusy) return "on_exit";
    if (!this.workStarted && this.deps.now() - this.launchedAt <= LAUNCH_INSTALL_WINDOW_MS) return "install_now";
    return "on_exit";
  }

  private allowedAtExit(): boolean {
    return this.automatic && !this.userBusy && this.staged?.version !== this.failedVersion();
  }

  private async applyPolicy(): Promise<void> {
    if (this.unsupported) return;
    const allowed = this.allowedAtExit();
    if (allowed !== this.lastPolicy) {
      this.lastPolicy = allowed;
      try {
        await autoUpdateSetExitPolicy(allowed);
      } catch {
        // Sent again on the next change.
        this.lastPolicy = null;
      }
    }
    if (this.decision() === "install_now") await this.installStaged("startup");
  }

  // ---- installing -------------------------------------------------------------

  /** The user's "update": a staged update installs now, a manual one installs and restarts. */
  async installUpdate(): Promise<void> {
    if (this.staged) return this.installStaged("manual");
    const handle = this.manual;
    const shell = this.deps.shellUpdater;
    if (!handle || !shell || this.busy) return;
    this.busy = true;
    this.set({ phase: "installing", version: handle.version });
    try {
      await lifecycleExitIntent("updater_install", handle.version);
      await handle.install();
      await shell.restart();
    } catch (error) {
      this.set({ phase: "error", version: handle.version, text: errorTextAfter(dictionary().chat.update.failed.install, error) });
    } finally {
      this.busy = false;
    }
  }

  private async installStaged(reason: "startup" | "manual"): Promise<void> {
    const staged = this.staged;
    if (!staged || this.busy) return;
    this.busy = true;
    this.set({ phase: "installing", version: staged.version });
    try {
      await this.deps.flushTelemetry().catch(() => undefined);
      await autoUpdateInstallNow(reason);
      // The process restarts into the new version.
      return;
    } catch (error) {
      const text = errorText(error);
      if (text.includes("update_busy")) {
        this.workStarted = true;
        this.set({ phase: "ready", version: staged.version });
      } else if (text.includes("update_needs_admin")) {
        this.markFailed(staged.version);
        this.report("install", error, staged.version, reason);
        this.set({ phase: "ready", version: staged.version });
      } else if (text.includes("update_not_staged")) {
        this.staged = null;
        this.stagedInBackground = false;
        this.set({ phase: "idle" });
      } else {
        this.staged = null;
        this.stagedInBackground = false;
        this.markFailed(staged.version);
        this.report("install", error, staged.version, reason);
        this.set({ phase: "error", version: staged.version, text: errorTextAfter(dictionary().chat.update.failed.install, error) });
      }
    } finally {
      this.busy = false;
    }
    await this.applyPolicy();
  }

  // ---- reports ----------------------------------------------------------------

  private report(stage: "check" | "download" | "install", error: unknown, version?: string, when?: string): void {
    const key = `${stage}|${version ?? ""}`;
    if (this.reports.has(key)) return;
    this.reports.add(key);
    const properties: Record<string, unknown> = { stage, error: updateErrorClass(error) };
    if (version !== undefined) properties.version = version;
    if (when !== undefined) properties.when = when;
    this.deps.record("update_auto_install_failed", properties);
  }

  /** The outcome of the last automatic install, once per page. */
  private async takeOutcome(): Promise<void> {
    if (this.outcomeTaken || this.unsupported) return;
    this.outcomeTaken = true;
    let outcome: UpdateOutcome | null = null;
    try {
      outcome = await autoUpdateTakeOutcome<UpdateOutcome | null>();
    } catch {
      return;
    }
    if (!outcome || typeof outcome !== "object") return;
    const { version, from, when } = outcome;
    if (outcome.installed === true) {
      this.deps.record("update_auto_installed", { version, from, when });
      return;
    }
    if (typeof version === "string") this.markFailed(version);
    this.deps.record("update_auto_install_failed", {
      version,
      from,
      when,
      stage: "install",
      error: outcome.error ? updateErrorClass(outcome.error) : "unchanged",
    });
  }
}
