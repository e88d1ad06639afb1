// Whole days as "YYYY-MM-DD" texts and day numbers, and the repeat rule the
// finance plans and the calendar share. All arithmetic is on UTC midnights,
// so a daylight-saving change can never move a date.

export type Freq = "day" | "week" | "month" | "year";

export interface RepeatRule {
  freq: Freq;
  interval?: number;
  byDay?: number[];
  until?: string;
  count?: number;
}

const DAY_MS = 86_400_000;
const MAX_DAY = "9999-12-31";
const LIMIT = 1000;

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

export function isDateText(text: unknown): text is string {
  if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const [y, m, d] = text.split("-").map(Number);
  return m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

function leap(y: number): boolean {
  return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
}

function daysInMonth(y: number, m: number): number {
  return [31, leap(y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
}

/** Day number of a valid date text: whole days since 1970-01-01. */
export function dayNumber(date: string): number {
  const [y, m, d] = date.split("-").map(Number);
  const t = new Date(0);
  t.setUTCFullYear(y, m - 1, d);
  t.setUTCHours(0, 0, 0, 0);
  return Math.round(t.getTime() / DAY_MS);
}

export function dateOfDay(day: number): string {
  const t = new Date(day * DAY_MS);
  return `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** 1 Monday … 7 Sunday. */
export function weekday(day: number): number {
  return (((day + 3) % 7) + 7) % 7 + 1;
}

export function addDays(date: string, n: number): string {
  return dateOfDay(dayNumber(date) + n);
}

export function daysBetween(from: string, to: string): number {
  return dayNumber(to) - dayNumber(from);
}

/** Days of a "YYYY-MM" month. */
export function monthDays(month: string): number {
  const [y, m] = month.split("-").map(Number);
  return daysInMonth(y, m);
}

function shiftMonth(month: string, by: number): string {
  const [y, m] = month.split("-").map(Number);
  const total = y * 12 + (m - 1) + by;
  return `${pad(Math.floor(total / 12), 4)}-${pad((total % 12) + 1)}`;
}

export const prevMonth = (month: string): string => shiftMonth(month, -1);
export const nextMonth = (month: string): string => shiftMonth(month, 1);

export function monthEnd(date: string): string {
  const month = date.slice(0, 7);
  return `${month}-${pad(monthDays(month))}`;
}

/** The local calendar date of a moment, for "today". */
export function localDateText(at: Date = new Date()): string {
  return `${pad(at.getFullYear(), 4)}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

function intervalOf(rule: RepeatRule): number {
  const n = rule.interval;
  return typeof n === "number" && Number.isFinite(n) && n >= 1 ? Math.floor(n) : 1;
}

function countOf(rule: RepeatRule): number {
  const n = rule.count;
  return typeof n === "number" && Number.isFinite(n) ? Math.floor(n) : Infinity;
}

/**
 * The rule's dates on or after `from`, lazily, in order; stops for good at
 * the first occurrence whose index reaches `count` or whose date passes
 * `until` (or the last possible day).
 */
function* expand(start: string, rule: RepeatRule | null | undefined, from: string): Generator<string> {
  const first = from > start ? from : start;
  if (!rule) {
    if (start >= first) yield start;
    return;
  }
  const until = rule.until && isDateText(rule.until) && rule.until < MAX_DAY ? rule.until : MAX_DAY;
  const count = countOf(rule);
  const interval = intervalOf(rule);
  const s = dayNumber(start);
  const f = dayNumber(first);
  // Past 9999 a date text grows a digit and would compare as early.
  const ok = (index: number, date: string) => index < count && date.length === 10 && date <= until;
  if (rule.freq === "day") {
    for (let m = Math.max(0, Math.ceil((f - s) / interval)); ; m++) {
      const date = dateOfDay(s + m * interval);
      if (!ok(m, date)) return;
      yield date;
    }
  }
  if (rule.freq === "week") {
    const listed = Array.isArray(rule.byDay) ? [...new Set(rule.byDay.filter((d) => Number.isInteger(d) && d >= 1 && d <= 7))].sort((a, b) => a - b) : [];
    const days = listed.length ? listed : [weekday(s)];
    const monday = s - (weekday(s) - 1);
    const period = 7 * interval;
    const inFirst = days.filter((d) => monday + d - 1 >= s).length;
    for (let v = Math.max(0, Math.floor((f - monday) / period)); ; v++) {
      let index = v === 0 ? 0 : inFirst + (v - 1) * days.length;
      for (const d of days) {
        const day = monday + v * period + (d - 1);
        if (day < s) continue;
        const date = dateOfDay(day);
        if (!ok(index, date)) return;
        if (day >= f) yield date;
        index++;
      }
    }
  }
  if (rule.freq === "month" || rule.freq === "year") {
    const step = interval * (rule.freq === "year" ? 12 : 1);
    const [sy, sm, sd] = start.split("-").map(Number);
    const startMonth = sy * 12 + (sm - 1);
    const [fy, fm] = first.split("-").map(Number);
    const fromMonth = fy * 12 + (fm - 1);
    for (let m = Math.max(0, Math.ceil((fromMonth - startMonth) / step)); ; m++) {
      const total = startMonth + m * step;
      const y = Math.floor(total / 12);
      if (y > 9999) return;
      const mo = (total % 12) + 1;
      const date = `${pad(y, 4)}-${pad(mo)}-${pad(Math.min(sd, daysInMonth(y, mo)))}`;
      if (!ok(m, date)) return;
      if (date >= first) yield date;
    }
  }
}

/** The rule's dates in [from, to] without the skipped ones, at most 1,000. */
export function occurrences(start: string, rule: RepeatRule | null | undefined, from: string, to: string, skip: readonly string[] = []): string[] {
  if (!isDateText(start) || !isDateText(from) || !isDateText(to) || from > to) return [];
  const skipped = new Set(skip);
  const out: string[] = [];
  for (const date of expand(start, rule, from)) {
    if (date > to) break;
    if (skipped.has(date)) continue;
    out.push(date);
    if (out.length >= LIMIT) break;
  }
  return out;
}

/** The first date on or after `from` that is not skipped; gives up after 1,000 skipped dates. */
export function nextOccurrence(start: string, rule: RepeatRule | null | undefined, from: string, skip: readonly string[] = []): string | null {
  if (!isDateText(start) || !isDateText(from)) return null;
  const skipped = new Set(skip);
  let passed = 0;
  for (const date of expand(start, rule, from)) {
    if (!skipped.has(date)) return date;
    if (++passed >= LIMIT) return null;
  }
  return null;
}

/** A finance plan's repeat as a rule: a one-off plan with an end date occurs once, on its date. */
export function planRule(repeat: string, until?: string | null): RepeatRule | null {
  const u = until ? { until } : {};
  if (repeat === "week" || repeat === "month" || repeat === "year") return { freq: repeat, ...u };
  if (repeat === "none" && until) return { freq: "day", count: 1, until };
  return null;
}
