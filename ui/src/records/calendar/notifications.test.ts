import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../../testing/fakeShell";
import {
  deliversToComputer,
  readReminded,
  remindedKey,
  ReminderLoop,
  shellNotifier,
  type DueReminder,
  type NotificationPermission,
  type ReminderNotifier,
  type ReminderSource,
} from "./notifications";

const HOUR = 3_600_000;
const T0 = Date.UTC(2026, 11, 16, 9, 0, 0);

/** A calendar whose reminders fire at fixed times. */
function calendar(reminders: DueReminder[], over: Partial<ReminderSource> = {}) {
  const source = {
    loaded: false,
    load: vi.fn(async () => void (source.loaded = true)),
    sync: vi.fn(async () => undefined),
    channels: vi.fn((): readonly string[] => ["pc", "push"]),
    due: vi.fn((from: number, to: number) => reminders.filter((r) => r.fireAt >= from && r.fireAt <= to)),
    ...over,
  };
  return source;
}

function notifier(permission: NotificationPermission, afterRequest: NotificationPermission = permission) {
  let current = permission;
  return {
    permission: vi.fn(async () => current),
    request: vi.fn(async () => (current = afterRequest)),
    show: vi.fn(async (_r: DueReminder) => undefined),
    showWeb: vi.fn(async (_r: DueReminder) => undefined),
  } satisfies ReminderNotifier;
}

const reminder = (key: string, fireAt: number): DueReminder => ({ key, fireAt, title: `Встреча ${key}`, body: "Через 15 минут" });

let now = T0;
const clock = () => now;
beforeEach(() => {
  localStorage.clear();
  now = T0;
});

describe("reminder tick", () => {
  it("shows what fell due since the previous tick once, stores the map, and sees 30 minutes back at the start", async () => {
    const cal = calendar([reminder("old", T0 - 31 * 60_000), reminder("a", T0 - 10 * 60_000), reminder("b", T0 + 15_000), reminder("c", T0 + 3 * HOUR)]);
    const n = notifier("granted");
    const loop = new ReminderLoop({ userId: "u1", source: cal, notifier: n, now: clock });
    await loop.tick();
    expect(cal.load).toHaveBeenCalledTimes(1);
    expect(n.show.mock.calls.map(([r]) => r.key)).toEqual(["a"]);
    now += 20_000;
    await loop.tick();
    now += 20_000;
    await loop.tick();
    expect(n.show.mock.calls.map(([r]) => r.key)).toEqual(["a", "b"]);
    expect(JSON.parse(localStorage.getItem(remindedKey("u1"))!)).toEqual({ a: T0 - 10 * 60_000, b: T0 + 15_000 });
    expect(cal.load).toHaveBeenCalledTimes(1);
    // A restart inside the same half hour does not repeat them.
    const again = notifier("granted");
    await new ReminderLoop({ userId: "u1", source: cal, notifier: again, now: clock }).tick();
    expect(again.show).not.toHaveBeenCalled();
  });

  it.each<[NotificationPermission, NotificationPermission, "show" | "showWeb" | null]>([
    ["granted", "granted", "show"],
    ["unsupported", "unsupported", "showWeb"],
    ["denied", "denied", null],
    ["not_determined", "granted", "show"],
    ["not_determined", "denied", null],
  ])("permission %s (after asking: %s) → %s", async (permission, afterRequest, way) => {
    const n = notifier(permission, afterRequest);
    await new ReminderLoop({ userId: "u1", source: calendar([reminder("a", T0 - 60_000)]), notifier: n, now: clock }).tick();
    expect(n.show).toHaveBeenCalledTimes(way === "show" ? 1 : 0);
    expect(n.showWeb).toHaveBeenCalledTimes(way === "showWeb" ? 1 : 0);
    if (way === "show") expect(n.show.mock.calls[0][0]).toMatchObject({ key: "a", title: "Встреча a", body: "Через 15 минут" });
    expect(n.request).toHaveBeenCalledTimes(permission === "not_determined" ? 1 : 0);
    // Shown or not, the reminder is marked.
    expect(Object.keys(JSON.parse(localStorage.getItem(remindedKey("u1"))!))).toEqual(["a"]);
  });

  it("asks the permission once per page when a reminder is near, not when nothing is due in 12 hours", async () => {
    const far = notifier("not_determined");
    await new ReminderLoop({ userId: "u1", source: calendar([reminder("x", T0 + 13 * HOUR)]), notifier: far, now: clock }).tick();
    expect(far.request).not.toHaveBeenCalled();

    const near = notifier("not_determined");
    const loop = new ReminderLoop({ userId: "u1", source: calendar([reminder("x", T0 + 11 * HOUR)]), notifier: near, now: clock });
    await loop.tick();
    now += 20_000;
    await loop.tick();
    expect(near.request).toHaveBeenCalledTimes(1);
    expect(near.show).not.toHaveBeenCalled();
  });

  it("does nothing more when reminders stay off this computer, and does not save them up for later", async () => {
    const channels = vi.fn((): readonly string[] => ["telegram"]);
    const n = notifier("granted");
    const loop = new ReminderLoop({ userId: "u1", source: calendar([reminder("a", T0 - 60_000)], { channels }), notifier: n, now: clock });
    await loop.tick();
    expect(n.permission).not.toHaveBeenCalled();
    channels.mockReturnValue(["pc"]);
    now += 20_000;
    await loop.tick();
    expect(n.show).not.toHaveBeenCalled();
    expect(deliversToComputer(["push", "pc"])).toBe(true);
    expect(deliversToComputer(["push"])).toBe(true);
    expect(deliversToComputer(["push", "vk"])).toBe(false);
    expect(deliversToComputer([])).toBe(false);
    expect(deliversToComputer(null)).toBe(false);
  });

  it("syncs every 10 minutes, ignores sync failures, skips a tick whose load fails without losing its reminders", async () => {
    const sync = vi.fn(async () => Promise.reject(new Error("offline")));
    const load = vi.fn(async (): Promise<void> => Promise.reject(new Error("disk")));
    const cal = calendar([reminder("a", T0 - 60_000)], { sync, load });
    const n = notifier("granted");
    const loop = new ReminderLoop({ userId: "u1", source: cal, notifier: n, now: clock });
    await loop.tick();
    expect(n.show).not.toHaveBeenCalled();
    load.mockImplementation(async () => void (cal.loaded = true));
    now += 20_000;
    await loop.tick();
    expect(n.show).toHaveBeenCalledTimes(1);
    expect(sync).toHaveBeenCalledTimes(1);
    now += 9 * 60_000;
    await loop.tick();
    expect(sync).toHaveBeenCalledTimes(1);
    now += 61_000;
    await loop.tick();
    expect(sync).toHaveBeenCalledTimes(2);
  });

  it("ignores show failures and keeps going with the next reminder", async () => {
    const n = notifier("granted");
    n.show.mockRejectedValueOnce(new Error("Служба уведомлений не отвечает"));
    await new ReminderLoop({ userId: "u1", source: calendar([reminder("a", T0 - 120_000), reminder("b", T0 - 60_000)]), notifier: n, now: clock }).tick();
    expect(n.show).toHaveBeenCalledTimes(2);
  });

  it("runs every 20 s once started and never two ticks at a time", async () => {
    vi.useFakeTimers();
    try {
      let release!: () => void;
      const load = vi.fn(() => new Promise<void>((r) => (release = r)));
      const loop = new ReminderLoop({ userId: "u1", source: calendar([], { load }), notifier: notifier("granted"), now: clock });
      loop.start();
      await vi.advanceTimersByTimeAsync(19_999);
      expect(load).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(41_000);
      expect(load).toHaveBeenCalledTimes(1);
      release();
      loop.stop();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(load).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("reminded map in page storage", () => {
  it.each([
    ["not JSON", "{", {}],
    ["a list", "[1]", {}],
    ["junk values and entries past 48 hours", JSON.stringify({ a: T0 - 47 * HOUR, b: T0 - 49 * HOUR, c: "x", d: null }), { a: T0 - 47 * HOUR }],
  ])("%s", (_, stored, expected) => {
    localStorage.setItem(remindedKey("u1"), stored);
    expect(Object.fromEntries(readReminded("u1", T0))).toEqual(expected);
  });
});

describe("shell notifier", () => {
  let shell: FakeShell;
  beforeEach(() => (shell = installFakeShell()));
  afterEach(() => shell.remove());

  it("reads the native permission, shows through notifications_show, and reads unknown answers as unsupported", async () => {
    shell.on("notifications_permission", ok("not_determined"));
    shell.on("notifications_request", ok("strange"));
    shell.on("notifications_show", fail("Служба уведомлений не отвечает"));
    expect(await shellNotifier.permission()).toBe("not_determined");
    expect(await shellNotifier.request()).toBe("unsupported");
    await expect(shellNotifier.show(reminder("k1", T0))).rejects.toBeTruthy();
    expect(shell.calls("notifications_show")[0].args).toEqual({ id: "k1", title: "Встреча k1", body: "Через 15 минут" });
  });
});
