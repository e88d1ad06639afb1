// The calendar's events and tasks read leniently from the calendar section of
// the record store, their expansion into day lists in the viewer's zone, free
// time, and the edits of repeating series.

import { addDays, dayNumber, isDateText, nextOccurrence, occurrences, type RepeatRule } from "../dates";
import { utf8Length } from "../vault/VaultSync";
import type { VaultRecord } from "../vault/types";
import type { VaultSync } from "../vault/VaultSync";
import { DEFAULT_ZONE, deviceZone, isLocalText, isZone, localDay, localText, minutesBetween, parseTime, zonedToUtc } from "./zones";

export type Source = "form" | "agent" | "voice" | "import";
export type Channel = "push" | "telegram" | "max" | "vk" | "pc";

export interface Snooze {
  slot: number;
  start: string;
  before: number;
}

interface Common {
  id: string;
  title: string;
  note?: string;
  repeat?: RepeatRule;
  remind?: number[];
  source: Source;
  createdAt: string;
  op?: string;
  updatedAt: number;
  /** Data keys this version does not know, written back unchanged. */
  extra: Record<string, unknown>;
}

export interface CalEvent extends Common {
  kind: "event";
  allDay: boolean;
  start: string;
  end?: string;
  tz: string;
  place?: string;
  skip?: string[];
  snooze?: Snooze;
}

export interface Todo extends Common {
  kind: "todo";
  due?: string;
  tz?: string;
  anchor?: string;
  doneAt?: string;
}

export type CalItem = CalEvent | Todo;

export interface CalSettings {
  tz: string;
  dayStart: string;
  defaultRemind: number;
  weekStart: 1 | 7;
  channels: Channel[];
  pushText: boolean;
  brief: boolean;
}

export const SETTINGS_ID = "settings";
export const MAX_ITEMS = 20_000;
export const MAX_DATA_BYTES = 8_192;
export const MAX_REMIND = 40_320;
const CHANNELS: readonly Channel[] = ["push", "telegram", "max", "vk", "pc"];
const SOURCES: readonly Source[] = ["form", "agent", "voice", "import"];

const EVENT_KEYS = ["title", "allDay", "start", "end", "tz", "place", "note", "repeat", "skip", "remind", "snooze", "source", "createdAt", "op"];
const TODO_KEYS = ["title", "note", "due", "tz", "repeat", "anchor", "doneAt", "remind", "source", "createdAt", "op"];

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const optText = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const isInt = (v: unknown, lo: number, hi: number): v is number => typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi;

export function readRepeat(v: unknown): RepeatRule | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  if (r.freq !== "day" && r.freq !== "week" && r.freq !== "month" && r.freq !== "year") return undefined;
  const rule: RepeatRule = { freq: r.freq };
  if (r.interval !== undefined) {
    if (!isInt(r.interval, 1, 99)) return undefined;
    if (r.interval > 1) rule.interval = r.interval;
  }
  if (r.count !== undefined) {
    if (!isInt(r.count, 1, 999)) return undefined;
    rule.count = r.count;
  }
  if (r.until !== undefined) {
    if (!isDateText(r.until)) return undefined;
    rule.until = r.until;
  }
  if (r.byDay !== undefined) {
    if (r.freq !== "week" || !Array.isArray(r.byDay) || r.byDay.length < 1 || r.byDay.length > 7 || !r.byDay.every((d) => isInt(d, 1, 7))) return undefined;
    rule.byDay = [...new Set(r.byDay as number[])].sort((a, b) => a - b);
  }
  return rule;
}

/** Up to three minute counts, unique, largest first; anything else drops the field. */
export function readRemind(v: unknown): number[] | undefined {
  if (!Array.isArray(v) || v.length === 0 || v.length > 3 || !v.every((n) => isInt(n, 0, MAX_REMIND))) return undefined;
  return [...new Set(v as number[])].sort((a, b) => b - a);
}

function readSnooze(v: unknown): Snooze | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const s = v as Record<string, unknown>;
  if (Object.keys(s).length !== 3 || !isInt(s.slot, 0, 2) || !isLocalText(s.start) || !isInt(s.before, 0, MAX_REMIND)) return undefined;
  return { slot: s.slot, start: s.start, before: s.before };
}

function extraOf(data: Record<string, unknown>, known: readonly string[]): Record<string, unknown> {
  const extra: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(data)) if (!known.includes(k)) extra[k] = v;
  return extra;
}

function createdOf(data: Record<string, unknown>, updatedAt: number): string {
  return typeof data.createdAt === "string" && data.createdAt ? data.createdAt : new Date(updatedAt || 0).toISOString();
}

export function readEvent(r: VaultRecord): CalEvent | null {
  const d = (r.data ?? {}) as Record<string, unknown>;
  const allDay = d.allDay === true;
  const valid = allDay ? isDateText : isLocalText;
  if (!valid(d.start) || !isZone(d.tz)) return null;
  const ev: CalEvent = {
    id: r.id,
    kind: "event",
    title: text(d.title),
    allDay,
    start: d.start as string,
    tz: d.tz as string,
    source: SOURCES.includes(d.source as Source) ? (d.source as Source) : "form",
    createdAt: createdOf(d, r.updatedAt),
    updatedAt: r.updatedAt,
    extra: extraOf(d, EVENT_KEYS),
  };
  if (valid(d.end)) ev.end = d.end as string;
  const place = optText(d.place);
  if (place) ev.place = place;
  const note = optText(d.note);
  if (note) ev.note = note;
  const repeat = readRepeat(d.repeat);
  if (repeat) ev.repeat = repeat;
  if (Array.isArray(d.skip)) {
    const skip = d.skip.filter(isDateText);
    if (skip.length) ev.skip = [...new Set(skip)];
  }
  const remind = readRemind(d.remind);
  if (remind) ev.remind = remind;
  const snooze = readSnooze(d.snooze);
  if (snooze) ev.snooze = snooze;
  const op = optText(d.op);
  if (op) ev.op = op;
  return ev;
}

export function readTodo(r: VaultRecord): Todo | null {
  const d = (r.data ?? {}) as Record<string, unknown>;
  if (typeof d.title !== "string") return null;
  const todo: Todo = {
    id: r.id,
    kind: "todo",
    title: d.title,
    source: d.source === "agent" || d.source === "voice" ? d.source : "form",
    createdAt: createdOf(d, r.updatedAt),
    updatedAt: r.updatedAt,
    extra: extraOf(d, TODO_KEYS),
  };
  if (isDateText(d.due)) todo.due = d.due;
  else if (isLocalText(d.due)) {
    todo.due = d.due;
    if (isZone(d.tz)) todo.tz = d.tz;
  }
  const note = optText(d.note);
  if (note) todo.note = note;
  const repeat = readRepeat(d.repeat);
  if (repeat) todo.repeat = repeat;
  if (isDateText(d.anchor)) todo.anchor = d.anchor;
  const doneAt = optText(d.doneAt);
  if (doneAt) todo.doneAt = doneAt;
  const remind = readRemind(d.remind);
  if (remind) todo.remind = remind;
  const op = optText(d.op);
  if (op) todo.op = op;
  return todo;
}

export function defaultSettings(tz = deviceZone()): CalSettings {
  return { tz, dayStart: "09:00", defaultRemind: 15, weekStart: 1, channels: ["push", "pc"], pushText: true, brief: false };
}

export function readSettings(data: Record<string, unknown> | null | undefined, tz = deviceZone()): CalSettings {
  const s = defaultSettings(tz);
  if (!data) return s;
  if (isZone(data.tz)) s.tz = data.tz;
  const dayStart = typeof data.dayStart === "string" ? parseTime(data.dayStart) : null;
  if (dayStart && dayStart === data.dayStart) s.dayStart = dayStart;
  if (isInt(data.defaultRemind, 0, MAX_REMIND)) s.defaultRemind = data.defaultRemind;
  if (data.weekStart === 1 || data.weekStart === 7) s.weekStart = data.weekStart;
  if (Array.isArray(data.channels) && data.channels.every((c) => CHANNELS.includes(c as Channel))) s.channels = [...new Set(data.channels as Channel[])];
  if (typeof data.pushText === "boolean") s.pushText = data.pushText;
  if (typeof data.brief === "boolean") s.brief = data.brief;
  return s;
}

/** The stored data of an item: its extra keys, then the known ones (absent and empty left out). */
export function itemData(item: CalItem): Record<string, unknown> {
  const data: Record<string, unknown> = { ...item.extra };
  const keys = item.kind === "event" ? EVENT_KEYS : TODO_KEYS;
  for (const k of keys) {
    const v = (item as unknown as Record<string, unknown>)[k];
    if (v === undefined || v === "" || (Array.isArray(v) && v.length === 0)) continue;
    data[k] = v;
  }
  return data;
}

export interface CalendarState {
  events: CalEvent[];
  todos: Todo[];
  settings: CalSettings | null;
  byId: Map<string, CalItem>;
}

export function deriveCalendar(records: Iterable<VaultRecord>, tz = DEFAULT_ZONE): CalendarState {
  const events: CalEvent[] = [];
  const todos: Todo[] = [];
  let settings: CalSettings | null = null;
  for (const r of records) {
    if (r.deleted || !r.data) continue;
    if (r.kind === "event") {
      const e = readEvent(r);
      if (e) events.push(e);
    } else if (r.kind === "todo") {
      const t = readTodo(r);
      if (t) todos.push(t);
    } else if (r.kind === "settings" && r.id === SETTINGS_ID) settings = readSettings(r.data, tz);
  }
  events.sort((a, b) => cmp(a.start, b.start) || cmp(a.id, b.id));
  todos.sort((a, b) => (a.due === undefined ? 1 : 0) - (b.due === undefined ? 1 : 0) || cmp(a.due ?? "", b.due ?? "") || cmp(a.createdAt, b.createdAt) || cmp(a.id, b.id));
  const byId = new Map<string, CalItem>();
  for (const e of events) byId.set(e.id, e);
  for (const t of todos) byId.set(t.id, t);
  return { events, todos, settings, byId };
}

const cmp = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

export class CalendarLimitError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CalendarLimitError";
  }
}

export class CalendarVault {
  private cached: { version: number; state: CalendarState } | null = null;
  constructor(
    readonly sync: VaultSync,
    readonly tz = DEFAULT_ZONE,
  ) {}

  get state(): CalendarState {
    const version = this.sync.version;
    if (!this.cached || this.cached.version !== version) this.cached = { version, state: deriveCalendar(this.sync.records.values(), this.tz) };
    return this.cached.state;
  }

  get settings(): CalSettings {
    return this.state.settings ?? defaultSettings();
  }

  private check(item: CalItem, data: Record<string, unknown>): void {
    const state = this.state;
    if (!state.byId.has(item.id) && state.events.length + state.todos.length >= MAX_ITEMS) throw new CalendarLimitError(`В календаре уже ${MAX_ITEMS} записей — больше не помещается.`);
    if (utf8Length(JSON.stringify(data)) > MAX_DATA_BYTES) throw new CalendarLimitError("Запись слишком большая: сократи заметку или список пропусков.");
  }

  async putItem(item: CalItem): Promise<number> {
    const data = itemData(item);
    this.check(item, data);
    return this.sync.putData(item.id, item.kind, data);
  }

  putEvent(event: CalEvent): Promise<number> {
    return this.putItem(event);
  }

  putTodo(todo: Todo): Promise<number> {
    return this.putItem(todo);
  }

  putSettings(settings: CalSettings): Promise<number> {
    return this.sync.putData(SETTINGS_ID, "settings", { ...settings });
  }

  async removeItem(id: string): Promise<boolean> {
    const item = this.state.byId.get(id);
    if (!item) return false;
    await this.sync.remove(id, item.kind);
    return true;
  }
}

// ---- occurrences --------------------------------------------------------------

export interface Occurrence {
  kind: "event" | "todo";
  id: string;
  title: string;
  repeat: boolean;
  done: boolean;
  source: CalItem;
  date: string;
  allDay: boolean;
  start?: string;
  end?: string;
  endDate?: string;
  endAssumed?: boolean;
  occurrence?: string;
  startMs?: number;
  endMs?: number;
}

/** Minutes an event lasts in its own zone: at least 1; 60 without an end. */
export function durationOf(ev: CalEvent): number {
  if (ev.allDay || !ev.end) return 60;
  return Math.max(1, minutesBetween(ev.start, ev.end, ev.tz));
}

export function eventOccurrences(ev: CalEvent, from: string, to: string, tz: string): Occurrence[] {
  const out: Occurrence[] = [];
  const startDay = ev.start.slice(0, 10);
  const repeat = !!ev.repeat;
  if (ev.allDay) {
    const span = ev.end && ev.end > ev.start ? dayNumber(ev.end) - dayNumber(ev.start) : 0;
    const first = addDays(from, -span);
    for (const k of occurrences(startDay, ev.repeat, first > startDay ? first : startDay, to, ev.skip)) {
      for (let i = 0; i <= span; i++) {
        const date = i ? addDays(k, i) : k;
        if (date < from || date > to) continue;
        const o: Occurrence = { kind: "event", id: ev.id, title: ev.title, repeat, done: false, source: ev, date, allDay: true };
        if (repeat) o.occurrence = k;
        out.push(o);
      }
    }
    return out;
  }
  // The exact duration needs the zone database; a cheap bound on it finds the
  // candidate dates first, so the records far from the range cost nothing.
  const bound = ev.end ? Math.max(60, (dayNumber(ev.end.slice(0, 10)) - dayNumber(startDay) + 1) * 1440) : 60;
  const roughFirst = addDays(from, -(1 + Math.ceil(bound / 1440)));
  const candidates = occurrences(startDay, ev.repeat, roughFirst > startDay ? roughFirst : startDay, addDays(to, 1), ev.skip);
  if (!candidates.length) return out;
  const duration = durationOf(ev);
  const time = ev.start.slice(11);
  const first = addDays(from, -(1 + Math.ceil(duration / 1440)));
  for (const k of candidates) {
    if (k < first) continue;
    const startMs = zonedToUtc(`${k}T${time}`, ev.tz);
    const endMs = startMs + duration * 60_000;
    const s = localText(startMs, tz);
    const date = s.slice(0, 10);
    if (date < from || date > to) continue;
    const e = localText(endMs, tz);
    const o: Occurrence = { kind: "event", id: ev.id, title: ev.title, repeat, done: false, source: ev, date, allDay: false, start: s.slice(11), end: e.slice(11), startMs, endMs };
    if (e.slice(0, 10) !== date) o.endDate = e.slice(0, 10);
    if (!ev.end) o.endAssumed = true;
    if (repeat) o.occurrence = k;
    out.push(o);
  }
  return out;
}

export function todoOccurrences(t: Todo, from: string, to: string, tz: string): Occurrence[] {
  if (!t.due) return [];
  const dueDay = t.due.slice(0, 10);
  const time = t.due.length > 10 ? t.due.slice(11) : undefined;
  const done = !!t.doneAt;
  const dates = t.repeat && !done ? occurrences(t.anchor ?? dueDay, t.repeat, from > dueDay ? from : dueDay, to) : dueDay >= from && dueDay <= to ? [dueDay] : [];
  const out: Occurrence[] = [];
  const repeat = !!t.repeat;
  for (const k of dates) {
    let o: Occurrence;
    if (!time) o = { kind: "todo", id: t.id, title: t.title, repeat, done, source: t, date: k, allDay: true };
    else {
      // A timed task's day can move when its zone differs from the viewer's.
      const startMs = zonedToUtc(`${k}T${time}`, t.tz ?? tz);
      const s = localText(startMs, tz);
      o = { kind: "todo", id: t.id, title: t.title, repeat, done, source: t, date: s.slice(0, 10), allDay: false, start: s.slice(11), startMs, endMs: startMs + 1 };
    }
    if (repeat) o.occurrence = k;
    out.push(o);
  }
  return out;
}

// Day lists look only at the records that can reach the range: one-off records
// sorted by day and found by binary search, series and long records always.
const LONG_DAYS = 7;

interface DayIndex {
  onceEvents: CalEvent[];
  onceEventDays: Int32Array;
  seriesEvents: CalEvent[];
  onceTodos: Todo[];
  onceTodoDays: Int32Array;
  seriesTodos: Todo[];
}

const indexes = new WeakMap<CalendarState, DayIndex>();

function dayIndex(state: CalendarState): DayIndex {
  let index = indexes.get(state);
  if (index) return index;
  const once: [number, CalEvent][] = [];
  const seriesEvents: CalEvent[] = [];
  for (const e of state.events) {
    const day = dayNumber(e.start.slice(0, 10));
    const endDay = e.end ? dayNumber(e.end.slice(0, 10)) : day;
    if (e.repeat || endDay - day > LONG_DAYS) seriesEvents.push(e);
    else once.push([day, e]);
  }
  once.sort((a, b) => a[0] - b[0]);
  const onceTodo: [number, Todo][] = [];
  const seriesTodos: Todo[] = [];
  for (const t of state.todos) {
    if (!t.due) continue;
    if (t.repeat && !t.doneAt) seriesTodos.push(t);
    else onceTodo.push([dayNumber(t.due.slice(0, 10)), t]);
  }
  onceTodo.sort((a, b) => a[0] - b[0]);
  index = {
    onceEvents: once.map((x) => x[1]),
    onceEventDays: Int32Array.from(once, (x) => x[0]),
    seriesEvents,
    onceTodos: onceTodo.map((x) => x[1]),
    onceTodoDays: Int32Array.from(onceTodo, (x) => x[0]),
    seriesTodos,
  };
  indexes.set(state, index);
  return index;
}

/** The first position whose day is at least `day`. */
function lowerBound(days: Int32Array, day: number): number {
  let lo = 0;
  let hi = days.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (days[mid] < day) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const collator = new Intl.Collator("ru");

function rank(o: Occurrence): number {
  return o.kind === "event" ? (o.allDay ? 0 : 1) : 2;
}

export function compareItems(a: Occurrence, b: Occurrence): number {
  return (
    rank(a) - rank(b) ||
    Number(a.done) - Number(b.done) ||
    Number(a.start === undefined) - Number(b.start === undefined) ||
    (a.startMs ?? 0) - (b.startMs ?? 0) ||
    cmp(a.start ?? "", b.start ?? "") ||
    collator.compare(a.title, b.title) ||
    cmp(a.id, b.id)
  );
}

export interface DayItems {
  date: string;
  weekday: number;
  items: Occurrence[];
}

export function dayList(state: CalendarState, opts: { from: string; to: string; tz: string; kinds?: ("event" | "todo")[]; empty?: boolean }): DayItems[] {
  const { from, to, tz } = opts;
  const kinds = opts.kinds ?? ["event", "todo"];
  const byDay = new Map<string, Occurrence[]>();
  const add = (o: Occurrence) => {
    const list = byDay.get(o.date);
    if (list) list.push(o);
    else byDay.set(o.date, [o]);
  };
  const index = dayIndex(state);
  const fromDay = dayNumber(from);
  const toDay = dayNumber(to);
  // A one-off record reaches the range from at most a week and two days away
  // (its length, and a day of zone difference on each side).
  const reach = LONG_DAYS + 2;
  if (kinds.includes("event")) {
    const take = (e: CalEvent) => {
      for (const o of eventOccurrences(e, from, to, tz)) add(o);
    };
    for (let i = lowerBound(index.onceEventDays, fromDay - reach), n = index.onceEvents.length; i < n && index.onceEventDays[i] <= toDay + 2; i++) take(index.onceEvents[i]);
    for (const e of index.seriesEvents) take(e);
  }
  if (kinds.includes("todo")) {
    const before = addDays(from, -1);
    const after = addDays(to, 1);
    const take = (t: Todo) => {
      for (const o of todoOccurrences(t, before, after, tz)) if (o.date >= from && o.date <= to) add(o);
    };
    for (let i = lowerBound(index.onceTodoDays, fromDay - 2), n = index.onceTodos.length; i < n && index.onceTodoDays[i] <= toDay + 2; i++) take(index.onceTodos[i]);
    for (const t of index.seriesTodos) take(t);
  }
  const out: DayItems[] = [];
  for (let d = fromDay; d <= toDay; d++) {
    const date = addDays(from, d - fromDay);
    const items = byDay.get(date);
    if (!items && !opts.empty) continue;
    out.push({ date, weekday: ((((d + 3) % 7) + 7) % 7) + 1, items: (items ?? []).sort(compareItems) });
  }
  return out;
}

export const undatedTodos = (state: CalendarState): Todo[] => state.todos.filter((t) => !t.due && !t.doneAt);

export function overdueTodos(state: CalendarState, today: string): Todo[] {
  return state.todos.filter((t) => t.due && !t.doneAt && t.due.slice(0, 10) < today);
}

export interface FreeWindow {
  date: string;
  from: string;
  to: string;
}

export function freeWindows(state: CalendarState, opts: { date: string; minutes: number; tz: string; fromTime?: string; toTime?: string; now?: number }): FreeWindow[] {
  const { date, minutes, tz } = opts;
  const fromTime = opts.fromTime ?? (state.settings ?? defaultSettings(tz)).dayStart;
  const toTime = opts.toTime ?? "22:00";
  let begin = zonedToUtc(`${date}T${fromTime}`, tz);
  const end = zonedToUtc(`${date}T${toTime}`, tz);
  if (!(minutes > 0) || end <= begin) return [];
  if (opts.now !== undefined && opts.now > begin) begin = Math.ceil(opts.now / 300_000) * 300_000;
  const need = minutes * 60_000;
  const busy = dayList(state, { from: addDays(date, -1), to: addDays(date, 1), tz, kinds: ["event"] })
    .flatMap((d) => d.items)
    .filter((o) => !o.allDay && o.startMs !== undefined && o.endMs! > begin && o.startMs < end)
    .sort(compareItems);
  const out: FreeWindow[] = [];
  const push = (a: number, b: number) => {
    if (b - a >= need) out.push({ date, from: localText(a, tz).slice(11), to: localText(b, tz).slice(11) });
  };
  let cursor = begin;
  for (const o of busy) {
    push(cursor, Math.min(Math.max(o.startMs!, begin), end));
    cursor = Math.max(cursor, o.endMs!);
  }
  if (cursor < end) push(cursor, end);
  return out;
}

function itemInterval(o: Occurrence): [number, number] | null {
  if (o.allDay || o.startMs === undefined) return null;
  return [o.startMs, o.kind === "todo" ? o.startMs + 1 : o.endMs!];
}

/** The items of a written record's day, those overlapping it first, then the closest. */
export function nearbyItems(state: CalendarState, record: CalItem, opts: { tz: string; exclude?: readonly string[]; limit?: number }): { item: Occurrence; near: boolean }[] {
  const day = record.kind === "event" ? record.start.slice(0, 10) : record.due?.slice(0, 10);
  if (!day) return [];
  const own = (record.kind === "event" ? eventOccurrences(record, addDays(day, -1), addDays(day, 1), opts.tz) : todoOccurrences(record, addDays(day, -1), addDays(day, 1), opts.tz)).find((o) => (o.occurrence ?? day) === day || o.date === day);
  if (!own) return [];
  const mine = itemInterval(own);
  const exclude = new Set([record.id, ...(opts.exclude ?? [])]);
  const items = (dayList(state, { from: own.date, to: own.date, tz: opts.tz })[0]?.items ?? []).filter((o) => !exclude.has(o.id));
  const scored = items.map((item) => {
    const iv = itemInterval(item);
    const near = !!(mine && iv && iv[0] < mine[1] && mine[0] < iv[1]);
    const dist = mine && iv ? Math.abs(iv[0] - mine[0]) : Infinity;
    return { item, near, dist };
  });
  scored.sort((a, b) => Number(b.near) - Number(a.near) || a.dist - b.dist || compareItems(a.item, b.item));
  return scored
    .slice(0, opts.limit ?? 3)
    .sort((a, b) => compareItems(a.item, b.item))
    .map(({ item, near }) => ({ item, near }));
}

// ---- series edits -------------------------------------------------------------

export type Scope = "one" | "following" | "all";

const firstDate = (ev: CalEvent): string => ev.start.slice(0, 10);

export function wholeSeries(item: CalItem, scope: Scope, occurrence: string | undefined): boolean {
  if (!item.repeat || scope === "all") return true;
  const first = item.kind === "event" ? firstDate(item) : (item.anchor ?? item.due?.slice(0, 10));
  return scope === "following" && occurrence === first;
}

function countBefore(ev: CalEvent, day: string): number {
  return occurrences(firstDate(ev), ev.repeat, firstDate(ev), addDays(day, -1)).length;
}

export function endSeriesBefore(ev: CalEvent, day: string): CalEvent {
  if (!ev.repeat) return ev;
  const repeat: RepeatRule = { ...ev.repeat };
  if (repeat.count !== undefined) repeat.count = Math.max(1, countBefore(ev, day));
  else repeat.until = addDays(day, -1);
  const skip = (ev.skip ?? []).filter((s) => s < day);
  const out: CalEvent = { ...ev, repeat };
  if (skip.length) out.skip = skip;
  else delete out.skip;
  return out;
}

function shiftText(value: string, days: number): string {
  return addDays(value.slice(0, 10), days) + value.slice(10);
}

export function moveOccurrence(ev: CalEvent, newDay: string, scope: Scope): CalEvent {
  const days = dayNumber(newDay) - dayNumber(firstDate(ev));
  const out: CalEvent = { ...ev, start: newDay + ev.start.slice(10) };
  if (ev.end) out.end = shiftText(ev.end, days);
  delete out.skip;
  if (scope === "one") delete out.repeat;
  return out;
}

export interface SplitResult {
  /** The old series as it stays, or null when the edited record replaces it. */
  old: CalEvent | null;
  /** The record to write: the edited series, or the new record. */
  written: CalEvent;
}

export function splitSeries(ev: CalEvent, scope: Scope, occurrence: string | undefined, edited: CalEvent, fresh: { id: string; now: string }): SplitResult {
  const moved = dayNumber(firstDate(edited)) - dayNumber(occurrence && !wholeSeries(ev, scope, occurrence) ? occurrence : firstDate(ev));
  if (wholeSeries(ev, scope, occurrence) || !occurrence) {
    const written: CalEvent = { ...edited, id: ev.id };
    const skip = (ev.skip ?? []).map((s) => addDays(s, dayNumber(firstDate(edited)) - dayNumber(firstDate(ev))));
    if (skip.length && written.repeat) written.skip = skip;
    else delete written.skip;
    return { old: null, written };
  }
  const written: CalEvent = { ...edited, id: fresh.id, createdAt: fresh.now, source: "agent" };
  delete written.skip;
  delete written.op;
  if (scope === "one") {
    delete written.repeat;
    const old = { ...ev, skip: [...new Set([...(ev.skip ?? []), occurrence])].sort() };
    return { old, written };
  }
  const old = endSeriesBefore(ev, occurrence);
  if (written.repeat && ev.repeat?.count !== undefined && written.repeat.count !== undefined) {
    written.repeat = { ...written.repeat, count: Math.max(1, ev.repeat.count - countBefore(ev, occurrence)) };
  }
  const carried = (ev.skip ?? []).filter((s) => s >= occurrence).map((s) => addDays(s, moved));
  if (carried.length && written.repeat) written.skip = carried;
  return { old, written };
}

export type DeleteResult = { remove: true } | { remove: false; keep: CalEvent };

export function deleteWithScope(ev: CalEvent, scope: Scope, occurrence?: string): DeleteResult {
  if (wholeSeries(ev, scope, occurrence) || !occurrence) return { remove: true };
  if (scope === "one") return { remove: false, keep: { ...ev, skip: [...new Set([...(ev.skip ?? []), occurrence])].sort() } };
  return { remove: false, keep: endSeriesBefore(ev, occurrence) };
}

/** Marks a task done or open; a repeating task with a due day moves on to its next date instead. */
export function setDone(todo: Todo, done: boolean, now: string): { todo: Todo; next?: string } {
  if (!done) {
    const out = { ...todo };
    delete out.doneAt;
    return { todo: out };
  }
  if (todo.repeat && todo.due) {
    const dueDay = todo.due.slice(0, 10);
    const anchor = todo.anchor ?? dueDay;
    const next = nextOccurrence(anchor, todo.repeat, addDays(dueDay, 1));
    if (next) return { todo: { ...todo, anchor, due: next + todo.due.slice(10) }, next };
  }
  return { todo: { ...todo, doneAt: now } };
}

export { localDay };
