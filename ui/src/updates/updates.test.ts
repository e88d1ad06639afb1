import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { updateErrorClass } from "./errorClass";
import { LiveSession, LIVE_SESSION_KEY, REPORTED_EXIT_KEY } from "./liveSession";
import { AUTO_UPDATE_FAILED_KEY, Updater, type ShellUpdateHandle, type ShellUpdater } from "./updater";
import { updaterNote } from "../settings/AboutSection";
import { aboutUpdater } from "./useUpdater";
import { APP_VERSION_KEY, versionRecord } from "./version";
import { dictionaryFor } from "../i18n/language";

let shell: FakeShell;
let events: [string, Record<string, unknown> | undefined][];

async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

function channelSend(id: unknown, message: unknown) {
  window.__VELORA_IPC__!.channel(Number(id), message);
}

function makeUpdater(extra: Partial<ConstructorParameters<typeof Updater>[0]> = {}) {
  return new Updater({
    supported: () => true,
    record: (event, properties) => void events.push([event, properties]),
    flushTelemetry: async () => undefined,
    ...extra,
  });
}

const staged = { version: "1.7.0", currentVersion: "1.6.7" };
const policies = () => shell.calls("auto_update_set_exit_policy").map((c) => c.args.allowed);
const installs = () => shell.calls("auto_update_install_now").map((c) => c.args.reason);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = installFakeShell();
  events = [];
  shell.on("auto_update_set_exit_policy", ok(null));
  shell.on("auto_update_take_outcome", ok(null));
});

afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

describe("automatic updates: launch install and exit policy", () => {
  it("a staged update found two minutes after launch, before any typing, installs at once for the startup", async () => {
    shell.on("auto_update_prepare", (args) => {
      channelSend(args.onEvent, { event: "Started", data: { contentLength: 200, version: "1.7.0" } });
      channelSend(args.onEvent, { event: "Progress", data: { chunkLength: 50 } });
      return ok(staged);
    });
    shell.on("auto_update_install_now", "pending");
    const u = makeUpdater();
    const seen: string[] = [];
    u.subscribe(() => seen.push(JSON.stringify(u.getState())));
    u.mount();
    u.setAutomatic(true);
    u.reportActivity({ busy: false, typing: false });
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    await u.checkForUpdate();
    await settle();
    expect(seen).toContain(JSON.stringify({ phase: "downloading", version: "1.7.0", progress: 25 }));
    expect(installs()).toEqual(["startup"]);
    expect(u.getState()).toEqual({ phase: "installing", version: "1.7.0" });
    expect(events.map((e) => e[0])).toEqual(expect.arrayContaining(["update_background_downloaded", "update_prompt_shown"]));
    u.unmount();
  });

  it("found after the user started a task, the update waits for exit, and is allowed there once the user is idle", async () => {
    shell.on("auto_update_prepare", ok(staged));
    const u = makeUpdater();
    u.setAutomatic(true);
    u.reportActivity({ busy: true, typing: false });
    await u.checkForUpdate();
    await settle();
    expect(u.decision()).toBe("on_exit");
    expect(policies().at(-1)).toBe(false);
    u.reportActivity({ busy: false, typing: false });
    await settle();
    expect(u.decision()).toBe("on_exit");
    expect(policies().at(-1)).toBe(true);
    expect(installs()).toEqual([]);
    expect(u.installsOnExit).toBe(true);
  });

  it("the same policy is not sent twice, and a failed send is sent again on the next change", async () => {
    let refuse = true;
    shell.on("auto_update_set_exit_policy", () => (refuse ? fail("boom") : ok(null)));
    const u = makeUpdater();
    u.setAutomatic(true);
    await settle();
    refuse = false;
    u.reportActivity({ busy: false, typing: true });
    await settle();
    u.reportActivity({ busy: false, typing: true });
    await settle();
    expect(policies()).toEqual([true, true]);
  });

  it("a version whose installation failed is never installed automatically again", async () => {
    localStorage.setItem(AUTO_UPDATE_FAILED_KEY, "1.7.0");
    shell.on("auto_update_prepare", ok(staged));
    const u = makeUpdater();
    u.setAutomatic(true);
    await u.checkForUpdate();
    await settle();
    expect(u.decision()).toBe("manual_only");
    expect(policies().at(-1)).toBe(false);
    expect(installs()).toEqual([]);
    expect(u.installsOnExit).toBe(false);
  });

  it("an outcome that did not install marks its version failed; an installed one is reported as such", async () => {
    shell.on("auto_update_take_outcome", ok({ version: "1.7.0", from: "1.6.7", when: "exit", installed: false, error: "signature verification failed" }));
    shell.on("auto_update_prepare", ok(null));
    const u = makeUpdater();
    u.mount();
    u.setAutomatic(true);
    await vi.advanceTimersByTimeAsync(1_500);
    await settle();
    expect(localStorage.getItem(AUTO_UPDATE_FAILED_KEY)).toBe("1.7.0");
    expect(events).toContainEqual(["update_auto_install_failed", { version: "1.7.0", from: "1.6.7", when: "exit", stage: "install", error: "signature" }]);
    expect(u.getState()).toEqual({ phase: "idle" });
    u.unmount();
  });
});

describe("installing a staged update: what each refusal means", () => {
  async function readyUpdater() {
    shell.on("auto_update_prepare", ok(staged));
    const u = makeUpdater();
    u.setAutomatic(true);
    u.reportActivity({ busy: true, typing: false });
    await u.checkForUpdate();
    await settle();
    u.reportActivity({ busy: false, typing: false });
    await settle();
    return u;
  }

  it("update_busy: the phase goes back to ready and the launch decision becomes on-exit", async () => {
    shell.on("auto_update_prepare", ok(staged));
    shell.on("auto_update_install_now", fail("update_busy: a task is running"));
    const u = makeUpdater();
    u.setAutomatic(true);
    await u.checkForUpdate();
    await settle();
    expect(installs()).toEqual(["startup"]);
    expect(u.getState()).toEqual({ phase: "ready", version: "1.7.0" });
    expect(u.decision()).toBe("on_exit");
    expect(localStorage.getItem(AUTO_UPDATE_FAILED_KEY)).toBeNull();
  });

  it.each([
    ["update_needs_admin", { phase: "ready", version: "1.7.0" }, "1.7.0", "manual_only"],
    ["update_not_staged", { phase: "idle" }, null, "wait"],
    ["Permission denied (os error 13)", { phase: "error", version: "1.7.0" }, "1.7.0", "wait"],
  ] as const)("%s", async (error, phase, failed, decision) => {
    const u = await readyUpdater();
    shell.on("auto_update_install_now", fail(error));
    await u.installUpdate();
    await settle();
    expect(installs()).toEqual(["manual"]);
    expect(u.getState()).toMatchObject(phase);
    expect(localStorage.getItem(AUTO_UPDATE_FAILED_KEY)).toBe(failed);
    expect(u.decision()).toBe(decision);
  });

  it("install failures are reported once per stage and version, with the error class", async () => {
    const u = await readyUpdater();
    shell.on("auto_update_install_now", fail("update_needs_admin"));
    await u.installUpdate();
    await u.installUpdate();
    await settle();
    const reports = events.filter((e) => e[0] === "update_auto_install_failed");
    expect(reports).toEqual([["update_auto_install_failed", { stage: "install", error: "other", version: "1.7.0", when: "manual" }]]);
  });
});

describe("builds and pages without an updater", () => {
  it("declared-but-missing updater commands count as unsupported: no error, no policy, no report", async () => {
    for (const cmd of ["auto_update_prepare", "auto_update_take_outcome", "auto_update_set_exit_policy"]) {
      shell.on(cmd, fail(`command ${cmd} is not available in this build`));
    }
    const u = makeUpdater();
    u.mount();
    u.setAutomatic(true);
    await vi.advanceTimersByTimeAsync(1_500);
    await settle();
    expect(u.getState()).toEqual({ phase: "unsupported" });
    await u.checkForUpdate();
    u.reportActivity({ busy: true, typing: false });
    await settle();
    expect(shell.calls("auto_update_prepare")).toHaveLength(1);
    expect(events.filter((e) => e[0] === "update_auto_install_failed")).toEqual([]);
    u.unmount();
  });

  it("a check that fails for real is an error with the check text, reported as a network failure", async () => {
    shell.on("auto_update_prepare", fail("error sending request for url"));
    const u = makeUpdater();
    u.setAutomatic(true);
    await u.checkForUpdate();
    expect(u.getState()).toMatchObject({ phase: "error" });
    expect((u.getState() as { text: string }).text.startsWith("Не удалось проверить обновления")).toBe(true);
    expect(events).toContainEqual(["update_auto_install_failed", { stage: "check", error: "network" }]);
  });

  it("a configuration that turns automatic updates on after the first check prepares at once", async () => {
    shell.on("auto_update_prepare", ok(null));
    const u = makeUpdater();
    u.mount();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(u.getState()).toEqual({ phase: "unsupported" });
    u.setAutomatic(true);
    await settle();
    expect(shell.calls("auto_update_prepare")).toHaveLength(1);
    expect(u.getState()).toEqual({ phase: "idle" });
    u.unmount();
  });

  it("outside the shell, or manual mode without the shell's updater, the phase is unsupported", async () => {
    const outside = new Updater({ supported: () => false });
    expect(outside.getState()).toEqual({ phase: "unsupported" });
    const manual = makeUpdater({ shellUpdater: null });
    manual.setAutomatic(false);
    expect(manual.getState()).toEqual({ phase: "unsupported" });
  });
});

describe("manual mode through the shell's updater", () => {
  function fakeShellUpdater() {
    const handle: ShellUpdateHandle & { closed: number } = {
      version: "1.8.0",
      closed: 0,
      download: async (onProgress) => {
        onProgress({ event: "Started", data: { contentLength: 0 } });
        onProgress({ event: "Progress", data: { chunkLength: 10 } });
      },
      install: vi.fn(async () => undefined),
      close: async () => void handle.closed++,
    };
    const updater: ShellUpdater = { check: vi.fn(async () => handle), restart: vi.fn(async () => undefined) };
    return { handle, updater };
  }

  it("checks, downloads to ready, installs with the exit intent and restarts", async () => {
    const { handle, updater } = fakeShellUpdater();
    shell.on("lifecycle_exit_intent", ok(null));
    const u = makeUpdater({ shellUpdater: updater });
    u.setAutomatic(false);
    await u.checkForUpdate();
    expect(u.getState()).toEqual({ phase: "ready", version: "1.8.0" });
    expect(u.installsOnExit).toBe(false);
    await u.installUpdate();
    expect(shell.calls("lifecycle_exit_intent")[0].args).toEqual({ reason: "updater_install", detail: "1.8.0" });
    expect(handle.install).toHaveBeenCalled();
    expect(updater.restart).toHaveBeenCalled();
  });

  it("switching automatic updates on while a manual download is ready closes it and prepares natively", async () => {
    const { handle, updater } = fakeShellUpdater();
    shell.on("auto_update_prepare", ok(null));
    const u = makeUpdater({ shellUpdater: updater });
    u.setAutomatic(false);
    await u.checkForUpdate();
    u.setAutomatic(true);
    await settle();
    expect(handle.closed).toBe(1);
    expect(shell.calls("auto_update_prepare")).toHaveLength(1);
    expect(u.getState()).toEqual({ phase: "idle" });
  });
});

describe("update error classes", () => {
  it.each([
    ["Signature verification failed", "signature"],
    ["minisign: bad PUBKEY", "signature"],
    ["Update already in progress", "busy"],
    ["update_not_staged", "busy"],
    ["Access is denied. (os error 5)", "permission"],
    ["os error 55", "other"],
    ["EACCES while writing", "permission"],
    ["Invalid Updater Format", "format"],
    ["invalidupdaterformat", "format"],
    ["unexpected EOF", "format"],
    ["http status: 503 Service Unavailable", "network"],
    ["status: 302", "other"],
    ["operation timed out", "network"],
    ["something odd", "other"],
  ])("%s → %s", (text, cls) => {
    expect(updateErrorClass(text)).toBe(cls);
  });
});

describe("about section row", () => {
  it("follows the phase", () => {
    const a = dictionaryFor("ru").account.about;
    const actions = { check: () => {}, install: () => {} };
    const note = (state: Parameters<typeof aboutUpdater>[0]) => updaterNote(a, aboutUpdater(state, actions), "?");
    expect(note({ phase: "unsupported" })).toBe("Эта сборка обновляется вместе с системой.");
    expect(aboutUpdater({ phase: "ready", version: "1.7.0" }, actions)).toMatchObject({ phase: "ready", version: "1.7.0" });
    expect(note({ phase: "downloading", version: "1.7.0", progress: 40 })).toBe("Скачиваем версию 1.7.0: 40%");
    expect(note({ phase: "error", text: "Нет места на диске" })).toBe("Нет места на диске");
  });
});

describe("version record and live session", () => {
  it("keeps the previous version when the running one changes", () => {
    expect(versionRecord("1.6.7")).toEqual({ current: "1.6.7" });
    expect(versionRecord("1.6.7")).toEqual({ current: "1.6.7" });
    const now = new Date("2026-12-01T10:00:00Z");
    expect(versionRecord("1.7.0", now)).toEqual({ current: "1.7.0", previous: "1.6.7", updatedAt: now.toISOString() });
    expect(JSON.parse(localStorage.getItem(APP_VERSION_KEY)!).previous).toBe("1.6.7");
  });

  it("a page reloaded in the same process reports the recovered session and not the previous exit twice", async () => {
    const exit = { session_id: "proc-1", classification: "crash", source: "marker", exit_code: 139, active_tasks: ["t1"], external_exit_requests: [] };
    let clock = 1_000_000;
    let n = 0;
    const deps = {
      previousExit: async () => exit,
      record: (event: string, properties?: Record<string, unknown>) => void events.push([event, properties]),
      now: () => clock,
      newId: () => `page-${++n}`,
    };
    await new LiveSession(deps).start();
    expect(localStorage.getItem(REPORTED_EXIT_KEY)).toBe("proc-1");
    expect(JSON.parse(localStorage.getItem(LIVE_SESSION_KEY)!)).toEqual({ id: "page-1", startedAt: 1_000_000, previousProcess: "proc-1" });
    // The page is loaded again without its unload having run.
    clock += 42_000;
    await new LiveSession(deps).start();
    const names = events.map((e) => e[0]);
    expect(names.filter((x) => x === "app_previous_exit")).toHaveLength(1);
    expect(events).toContainEqual(["app_session_crash_recovered", { same_process: true, previous_age_ms: 42_000 }]);
    const reported = events.find((e) => e[0] === "app_previous_exit")![1]!;
    expect(reported).toMatchObject({ classification: "crash", active_tasks: 1, harness_kill: false, webview_failures: 0, panics: null });
  });

  it("an expected exit is not reported; an unreadable live record is removed; unload removes only its own record", async () => {
    localStorage.setItem(LIVE_SESSION_KEY, "{not json");
    const session = new LiveSession({ previousExit: async () => ({ session_id: "p", classification: "expected_exit" }), record: (e, p) => void events.push([e, p]), newId: () => "mine" });
    await session.start();
    expect(events.map((e) => e[0])).toEqual(["app_session_started"]);
    localStorage.setItem(LIVE_SESSION_KEY, JSON.stringify({ id: "another", startedAt: 1 }));
    session.end();
    expect(localStorage.getItem(LIVE_SESSION_KEY)).not.toBeNull();
  });
});
