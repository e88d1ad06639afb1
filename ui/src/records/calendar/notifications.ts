// Calendar reminders as desktop notifications: a tick every 20 s scans the
// time since the previous tick, shows each reminder once (the reminded map in
// page storage survives restarts) and asks the notification permission when
// the first reminder is near. The calendar itself supplies the reminders
// through `ReminderSource`; without a calendar store nothing runs.

import { useEffect } from "react";
import { isDesktopShell } from "../../ipc/core";
import { notificationsPermission, notificationsRequest, notificationsShow } from "../../platform/native/notifications";
import { readItem, removeItem, writeItem } from "../../platform/storage";

export const REMINDER_TICK_MS = 20_000;
export const REMINDED_KEEP_MS = 48 * 3_600_000;
export const FIRST_SCAN_BACK_MS = 30 * 60_000;
export const SYNC_EVERY_MS = 10 * 60_000;
export const PERMISSION_LOOKAHEAD_MS = 12 * 3_600_000;

export const remindedKey = (userId: string): string => `velora.calendar.reminded.${userId}`;

export interface DueReminder {
  key: string;
  /** The key an earlier version stored for the same reminder; a reminder fired under it is not shown again. */
  formerKey?: string;
  fireAt: number;
  title: string;
  body: string;
}

/** The calendar store as the reminder tick reads it. */
export interface ReminderSource {
  readonly loaded: boolean;
  load(): Promise<void>;
  sync(): Promise<void>;
  /** Where the user wants reminders delivered: "pc" (this computer), "push" (the phone). */
  channels(): readonly string[];
  /** Reminders that fall due in [from, to] (ms). */
  due(from: number, to: number): DueReminder[];
}

export type NotificationPermission = "granted" | "denied" | "not_determined" | "unsupported";

/** How a reminder reaches the user; the default goes through the shell's notifications. */
export interface ReminderNotifier {
  permission(): Promise<NotificationPermission>;
  request(): Promise<NotificationPermission>;
  show(reminder: DueReminder): Promise<void>;
  showWeb(reminder: DueReminder): Promise<void>;
}

const PERMISSIONS: ReadonlySet<string> = new Set(["granted", "denied", "not_determined", "unsupported"]);

function asPermission(value: unknown): NotificationPermission {
  return typeof value === "string" && PERMISSIONS.has(value) ? (value as NotificationPermission) : "unsupported";
}

/** The page's own notification, for a desktop with no notification service. */
async function showWebNotification(reminder: DueReminder): Promise<void> {
  if (typeof Notification === "undefined") return;
  let allowed = Notification.permission;
  if (allowed === "default") allowed = await Notification.requestPermission();
  if (allowed !== "granted") return;
  new Notification(reminder.title, { body: reminder.body, tag: reminder.key });
}

export const shellNotifier: ReminderNotifier = {
  permission: async () => asPermission(await notificationsPermission()),
  request: async () => asPermission(await notificationsRequest()),
  show: async (r) => void (await notificationsShow(r.key, r.title, r.body)),
  showWeb: showWebNotification,
};

/**
 * Delivered to this computer when the channels name it, and also when they
 * are "push" alone: a phone may not have the app, and this computer is then
 * the one place a reminder is sure to be seen while the program runs.
 */
export function deliversToComputer(channels: readonly string[] | null | undefined): boolean {
  if (!Array.isArray(channels)) return false;
  return channels.includes("pc") || (channels.length === 1 && channels[0] === "push");
}

/** The stored map of reminder key → fire time, without entries older than 48 hours; junk reads as empty. */
export function readReminded(userId: string, now: number): Map<string, number> {
  const map = new Map<string, number>();
  const text = readItem(remindedKey(userId));
  if (text === null) return map;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    removeItem(remindedKey(userId));
    return map;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return map;
  for (const [key, at] of Object.entries(value as Record<string, unknown>)) {
    if (typeof at === "number" && Number.isFinite(at) && now - at <= REMINDED_KEEP_MS) map.set(key, at);
  }
  return map;
}

export interface ReminderLoopOptions {
  userId: string;
  source: ReminderSource;
  notifier?: ReminderNotifier;
  now?: () => number;
}

/** One calendar's reminder loop; `tick` is the whole work of one 20-second step. */
export class ReminderLoop {
  private readonly notifier: ReminderNotifier;
  private readonly now: () => number;
  private readonly reminded: Map<string, number>;
  private windowStart: number;
  private lastSync = Number.NEGATIVE_INFINITY;
  private asked = false;
  private running = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly options: ReminderLoopOptions) {
    this.notifier = options.notifier ?? shellNotifier;
    this.now = options.now ?? Date.now;
    const now = this.now();
    this.reminded = readReminded(options.userId, now);
    this.windowStart = now - FIRST_SCAN_BACK_MS;
  }

  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => void this.tick(), REMINDER_TICK_MS);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** A tick never overlaps the previous one; a slow sync makes the next tick wait its turn. */
  async tick(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      await this.step();
    } catch {
      // A failing store skips this tick; the window stays open for the next one.
    } finally {
      this.running = false;
    }
  }

  private async step(): Promise<void> {
    const { source } = this.options;
    if (!source.loaded) await source.load();
    if (this.now() - this.lastSync >= SYNC_EVERY_MS) {
      this.lastSync = this.now();
      await source.sync().catch(() => undefined);
    }
    const now = this.now();
    if (!deliversToComputer(source.channels())) {
      // Reminders kept off this computer are not saved up for a later switch to it.
      this.windowStart = now;
      return;
    }
    if (!this.asked && source.due(now, now + PERMISSION_LOOKAHEAD_MS).length > 0) {
      this.asked = true;
      if ((await this.permission()) === "not_determined") await this.notifier.request().catch(() => undefined);
    }
    const fresh = source.due(this.windowStart, now).filter((r) => !this.reminded.has(r.key) && !(r.formerKey && this.reminded.has(r.formerKey)));
    this.windowStart = now;
    if (fresh.length === 0) return;
    for (const r of fresh) this.reminded.set(r.key, r.fireAt);
    this.store(now);
    for (const r of fresh) await this.show(r);
  }

  private async permission(): Promise<NotificationPermission> {
    return this.notifier.permission().catch(() => "unsupported" as const);
  }

  private async show(reminder: DueReminder): Promise<void> {
    let permission = await this.permission();
    if (permission === "not_determined") permission = await this.notifier.request().catch(() => "denied" as const);
    try {
      if (permission === "granted") await this.notifier.show(reminder);
      else if (permission === "unsupported") await this.notifier.showWeb(reminder);
    } catch {
      // A reminder that could not be shown stays marked: it is not repeated every 20 s.
    }
  }

  private store(now: number): void {
    const kept: Record<string, number> = {};
    for (const [key, at] of this.reminded) {
      if (now - at <= REMINDED_KEEP_MS) kept[key] = at;
      else this.reminded.delete(key);
    }
    writeItem(remindedKey(this.options.userId), JSON.stringify(kept));
  }
}

/** The root's reminder loop: runs while a calendar store exists for a signed-in user. */
export function useCalendarReminders(userId: string | null, source: ReminderSource | null, notifier?: ReminderNotifier): void {
  useEffect(() => {
    if (!userId || !source || !isDesktopShell()) return;
    const loop = new ReminderLoop({ userId, source, notifier });
    loop.start();
    return () => loop.stop();
  }, [userId, source, notifier]);
}
