// Wall-clock arithmetic in named time zones. Local times are "YYYY-MM-DDTHH:mm"
// texts; every conversion goes through the platform's zone database, with one
// formatter per zone because building one is far slower than using it.

import { addDays, dayNumber, isDateText, weekday } from "../dates";

export const DEFAULT_ZONE = "Europe/Moscow";

const ZONE_SHAPE = /^[A-Za-z][A-Za-z0-9_+-]*(\/[A-Za-z0-9_+-]+){0,2}$/;
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
      weekday: "short",
    });
    formatters.set(zone, f);
  }
  return f;
}

export function isZone(zone: unknown): zone is string {
  if (typeof zone !== "string" || zone.length > 64 || !ZONE_SHAPE.test(zone)) return false;
  try {
    formatter(zone);
    return true;
  } catch {
    return false;
  }
}

export function deviceZone(): string {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return isZone(zone) ? zone : DEFAULT_ZONE;
  } catch {
    return DEFAULT_ZONE;
  }
}

export interface LocalParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  weekday: number;
}

const WEEKDAYS: Record<string, number> = { Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6, Sun: 7 };

export function localParts(ms: number, zone: string): LocalParts {
  const out: Record<string, string> = {};
  for (const p of formatter(zone).formatToParts(ms)) out[p.type] = p.value;
  const hour = Number(out.hour);
  return {
    year: Number(out.year),
    month: Number(out.month),
    day: Number(out.day),
    hour: hour === 24 ? 0 : hour,
    minute: Number(out.minute),
    second: Number(out.second),
    weekday: WEEKDAYS[out.weekday] ?? 1,
  };
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

// Day lists convert the same few wall times over and over (every series at
// 10:00 on the same days); the answers never change, so they are kept.
const MEMO_LIMIT = 50_000;
const textMemo = new Map<string, string>();
const instantMemo = new Map<string, number>();
function remember<T>(memo: Map<string, T>, key: string, value: T): T {
  if (memo.size >= MEMO_LIMIT) memo.clear();
  memo.set(key, value);
  return value;
}

export function localText(ms: number, zone: string): string {
  const key = `${zone}|${ms}`;
  const known = textMemo.get(key);
  if (known !== undefined) return known;
  return remember(textMemo, key, localTextNow(ms, zone));
}

function localTextNow(ms: number, zone: string): string {
  const p = localParts(ms, zone);
  return `${pad(p.year, 4)}-${pad(p.month)}-${pad(p.day)}T${pad(p.hour)}:${pad(p.minute)}`;
}

export function localDay(ms: number, zone: string): string {
  return localText(ms, zone).slice(0, 10);
}

/** A valid "YYYY-MM-DDTHH:mm" text: real day, hour 0…23, minute 0…59. */
export function isLocalText(text: unknown): text is string {
  if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(text)) return false;
  const h = Number(text.slice(11, 13));
  const m = Number(text.slice(14, 16));
  return isDateText(text.slice(0, 10)) && h <= 23 && m <= 59;
}

function asUtc(text: string): number {
  const [y, mo, d] = text.slice(0, 10).split("-").map(Number);
  const t = new Date(0);
  t.setUTCFullYear(y, mo - 1, d);
  t.setUTCHours(Number(text.slice(11, 13)), Number(text.slice(14, 16)), 0, 0);
  return t.getTime();
}

/** The zone's wall time read as UTC minus the instant, cut to whole seconds. */
function offsetAt(ms: number, zone: string): number {
  const p = localParts(ms, zone);
  const t = new Date(0);
  t.setUTCFullYear(p.year, p.month - 1, p.day);
  t.setUTCHours(p.hour, p.minute, p.second, 0);
  return t.getTime() - Math.floor(ms / 1000) * 1000;
}

const DAY_MS = 86_400_000;

/**
 * The instant of a wall time: of the instants the zone's offsets around it
 * allow, the earliest that reads back as the same text; a time that a clock
 * change skipped is taken with the offset before the change.
 */
export function zonedToUtc(text: string, zone: string): number {
  const key = `${zone}|${text}`;
  const known = instantMemo.get(key);
  if (known !== undefined) return known;
  return remember(instantMemo, key, zonedToUtcNow(text, zone));
}

function zonedToUtcNow(text: string, zone: string): number {
  if (!isLocalText(text)) throw new Error(`zonedToUtc: ждали YYYY-MM-DDTHH:mm, пришло ${String(text)}`);
  const u = asUtc(text);
  const before = offsetAt(u - DAY_MS, zone);
  const after = offsetAt(u + DAY_MS, zone);
  const kept = [u - before, u - after].filter((c) => localText(c, zone) === text).sort((a, b) => a - b);
  return kept.length ? kept[0] : u - before;
}

export function addMinutes(text: string, zone: string, minutes: number): string {
  return localText(zonedToUtc(text, zone) + minutes * 60_000, zone);
}

export function minutesBetween(a: string, b: string, zone: string): number {
  return Math.round((zonedToUtc(b, zone) - zonedToUtc(a, zone)) / 60_000);
}

export { addDays, weekday };
export const isoWeekday = (date: string): number => weekday(dayNumber(date));

/** Adds years to a day; 29 February becomes the month's last day. */
export function addYears(date: string, years: number): string {
  const y = Number(date.slice(0, 4)) + years;
  const m = date.slice(5, 7);
  let d = Number(date.slice(8, 10));
  while (d > 28 && !isDateText(`${pad(y, 4)}-${m}-${pad(d)}`)) d--;
  return `${pad(y, 4)}-${m}-${pad(d)}`;
}

/** "9", "09:30", "9.30", "09:30:15" or a number of hours → "HH:mm"; null when invalid. */
export function parseTime(value: unknown): string | null {
  if (typeof value === "number") {
    if (!Number.isInteger(value) || value < 0 || value > 23) return null;
    return `${pad(value)}:00`;
  }
  if (typeof value !== "string") return null;
  const m = /^\s*(\d{1,2})(?:[:.](\d{2})(?::\d{2})?)?\s*$/.exec(value);
  if (!m) return null;
  const h = Number(m[1]);
  const min = m[2] === undefined ? 0 : Number(m[2]);
  if (h > 23 || min > 59) return null;
  return `${pad(h)}:${pad(min)}`;
}

const WEEKDAY_PREFIXES: [string[], number][] = [
  [["пн", "пон", "mo"], 1],
  [["вт", "tu"], 2],
  [["ср", "we"], 3],
  [["чт", "чет", "th"], 4],
  [["пт", "пят", "fr"], 5],
  [["сб", "суб", "sa"], 6],
  [["вс", "вос", "su"], 7],
];

export function parseWeekday(value: unknown): number | null {
  if (typeof value === "number") return Number.isInteger(value) && value >= 1 && value <= 7 ? value : null;
  if (typeof value !== "string") return null;
  const text = value.trim().toLowerCase().replace(/ё/g, "е");
  for (const [prefixes, n] of WEEKDAY_PREFIXES) if (prefixes.some((p) => text.startsWith(p))) return n;
  return null;
}
