// The agent's calendar tools. Days come from the calendar line the model is
// given; anything that disagrees with what the user said is refused with a
// question, and nothing is written on any refusal. Every write of one call goes
// through one write-through, and a replayed or restarted call never writes twice.

import { addDays, dayNumber, isDateText, nextOccurrence, occurrences, weekday, type RepeatRule } from "../dates";
import { alreadyDone, doneBeforeRestart, recordId, restartRefusal, type Confirmation, type OpTag } from "../guards";
import { CONFLICT_TEXT, isConflict, isNotSaved, messageOf, NOT_SAVED_TEXT } from "../vault/errors";
import type { VaultSync } from "../vault/VaultSync";
import {
  CalendarVault,
  dayList,
  deleteWithScope,
  freeWindows,
  itemData,
  MAX_DATA_BYTES,
  MAX_ITEMS,
  MAX_REMIND,
  overdueTodos,
  readRemind,
  setDone,
  undatedTodos,
  wholeSeries,
  durationOf,
  moveOccurrence,
  splitSeries,
  type CalendarState,
  type CalEvent,
  type CalItem,
  type Scope,
  type Todo,
} from "./model";
import { dayDots, describeWhen, durationWords, relativeDay, timeLabel, WEEKDAY_FULL, WEEKDAY_SHORT } from "./wording";
import { addMinutes, DEFAULT_ZONE, isZone, localText, parseTime, parseWeekday, zonedToUtc } from "./zones";
import { utf8Length } from "../vault/VaultSync";
import { hoursSaid, monthDaysSaid, normaliseSaid, saysToday, timeSaid, weekdaysSaid } from "./said";

export interface CalendarContext {
  now?: number | string;
  timeZone?: string;
  tz?: string;
  userText?: string;
  op?: string;
  tag?: OpTag;
  confirmation?: Confirmation;
  newId?: () => string;
}

export interface ToolAnswer {
  ok: boolean;
  data?: unknown;
  error?: string;
  errorCode?: string;
}

const fail = (error: string, data?: unknown, errorCode?: string): ToolAnswer => ({ ok: false, error, ...(data !== undefined ? { data } : {}), ...(errorCode ? { errorCode } : {}) });
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const fill = (template: string, ...values: unknown[]): string => {
  let i = 0;
  return template.replace(/\{\}/g, () => String(values[i++] ?? ""));
};

function clock(ctx: CalendarContext): number {
  if (typeof ctx.now === "number") return ctx.now;
  if (typeof ctx.now === "string") {
    const t = Date.parse(ctx.now);
    if (Number.isFinite(t)) return t;
  }
  return Date.now();
}

const zoneOf = (ctx: CalendarContext): string => (isZone(ctx.tz) ? ctx.tz : isZone(ctx.timeZone) ? ctx.timeZone : DEFAULT_ZONE);
const tagOf = (ctx: CalendarContext): OpTag | null => ctx.tag ?? (ctx.op ? { id: ctx.op, scope: ctx.op.split(":")[0] } : null);
const confirmedCall = (args: Record<string, unknown>, ctx: CalendarContext, item?: Record<string, unknown>): boolean =>
  (args.confirmed === true || item?.confirmed === true) && !!ctx.confirmation?.allowed;

export async function runCalendarTool(sync: VaultSync, name: string, args: Record<string, unknown>, ctx: CalendarContext): Promise<ToolAnswer> {
  const vault = new CalendarVault(sync, zoneOf(ctx));
  try {
    switch (name) {
      case "calendar_query":
        return calendarQuery(vault, args, ctx);
      case "calendar_add":
        return await sync.writeThrough(() => calendarAdd(vault, args, ctx));
      case "calendar_edit":
        return await sync.writeThrough(() => calendarEdit(vault, args, ctx));
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (e) {
    if (isNotSaved(e)) return fail(NOT_SAVED_TEXT);
    if (isConflict(e)) return fail(CONFLICT_TEXT);
    return fail(`Календарь не ответил: ${messageOf(e)}`);
  }
}

// ---- normaliseWhen -------------------------------------------------------------

export type When = { ok: true; allDay: boolean; start?: string; end?: string; endAssumed: boolean; fromMinutes?: boolean };
export type Refusal = { ok: false; code: "invalid" | "date_mismatch" | "needs_confirmation"; error: string; choices?: string[] };

const MONTHS_GEN = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
const dayMonth = (date: string, today: string) => `${Number(date.slice(8, 10))} ${MONTHS_GEN[Number(date.slice(5, 7)) - 1]}${date.slice(0, 4) !== today.slice(0, 4) ? ` ${date.slice(0, 4)}` : ""}`;
const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
const NEAREST = ["ближайший понедельник", "ближайший вторник", "ближайшая среда", "ближайший четверг", "ближайшая пятница", "ближайшая суббота", "ближайшее воскресенье"];

/** The nearest day with the wanted weekday: forward, or back when that is not before today and strictly closer. */
function nearestWeekday(date: string, wanted: number, today: string): string {
  const wd = weekday(dayNumber(date));
  const back = addDays(date, -((wd - wanted + 7) % 7));
  const fwd = addDays(date, (wanted - wd + 7) % 7);
  return back >= today && dayNumber(date) - dayNumber(back) < dayNumber(fwd) - dayNumber(date) ? back : fwd;
}

const weekdayOf = (date: string): number => weekday(dayNumber(date));
const fullWeekday = (date: string): string => WEEKDAY_FULL[weekdayOf(date) - 1];

export interface WhenOptions {
  now: number;
  tz: string;
  userText?: string;
  confirmed?: boolean;
  kind: "event" | "todo";
  checks?: { time?: boolean; endTime?: boolean; range?: boolean; weekday?: boolean };
  /** More than one item in the call: a day named by number or weekday may belong to another item. */
  several?: boolean;
}

export function normaliseWhen(a: Record<string, unknown>, opts: WhenOptions): When | Refusal {
  const { now, tz } = opts;
  const invalid = (error: string): Refusal => ({ ok: false, code: "invalid", error });
  const today = localText(now, tz).slice(0, 10);
  const userText = opts.userText ?? "";
  const hasText = !!userText;
  const checks = { time: hasText, endTime: hasText, weekday: hasText, range: true, ...opts.checks };
  const given = (v: unknown) => v !== undefined && v !== null && v !== "";
  if (given(a.date) && !isDateText(a.date)) return invalid(fill("date — день записи YYYY-MM-DD из календаря постановки, а пришло «{}»", a.date));
  const wd = given(a.weekday) ? parseWeekday(a.weekday) : null;
  if (given(a.weekday) && wd === null) return invalid(fill("weekday — день недели, который назвал человек («пт», «пятница» или 1…7), а пришло «{}»", a.weekday));
  const time = given(a.time) ? parseTime(a.time) : null;
  if (given(a.time) && time === null) return invalid(fill("time — время HH:mm (00:00…23:59), а пришло «{}»", a.time));
  if (a.all_day === true && (time || given(a.in_minutes))) return invalid("all_day и time (или in_minutes) — что-то одно: событие на весь день времени не имеет");
  let date = given(a.date) ? (a.date as string) : undefined;
  let start: string | undefined;
  let fromMinutes = false;
  if (given(a.in_minutes)) {
    const n = a.in_minutes;
    if (typeof n !== "number" || !Number.isInteger(n) || n < 1 || n > 2_635_200) return invalid("in_minutes — через сколько минут, целое число от 1");
    if (time) return invalid("in_minutes и time — что-то одно: «через 20 минут» — только in_minutes, время посчитает календарь");
    start = localText(Math.round((now + n * 60_000) / 60_000) * 60_000, tz);
    if (date && date !== start.slice(0, 10)) return invalid(fill("in_minutes даёт {}, а date — {}: передай что-то одно", dayDots(start.slice(0, 10)), dayDots(date)));
    date = start.slice(0, 10);
    fromMinutes = true;
  }
  if (!date && wd !== null) date = addDays(today, ((wd - weekday(dayNumber(today)) + 6) % 7) + 1);
  if (!date && time) date = `${today}T${time}` > localText(now, tz) ? today : addDays(today, 1);
  if (!date) {
    if (opts.kind === "todo") return { ok: true, allDay: true, endAssumed: false };
    return invalid("date — день события YYYY-MM-DD из календаря постановки (или in_minutes для «через N минут»)");
  }
  const choice = (d: string) => `${cap(WEEKDAY_FULL[weekdayOf(d) - 1])}, ${dayMonth(d, today)}${time ? ` · ${time}` : ""}`;
  const mismatch = (wanted: number): Refusal => {
    const alt = nearestWeekday(date!, wanted, today);
    const choices = [choice(date!), choice(alt)];
    const hint = `${dayDots(date!)} — ${fullWeekday(date!)}; ${NEAREST[wanted - 1]} — ${dayDots(alt)}`;
    return {
      ok: false,
      code: "date_mismatch",
      error: fill("date_mismatch — {}. Не записала: спроси человека одним вопросом через ask_user, какой день он имел в виду (варианты: «{}», «{}»), и повтори с верными date и weekday", hint, ...choices),
      choices,
    };
  };
  if (wd !== null && wd !== weekdayOf(date)) return mismatch(wd);
  // The user's own words: the weekdays and days of the month they named.
  const textChecks = checks.weekday && hasText && !fromMinutes;
  const namedWeekdays = textChecks ? weekdaysSaid(userText) : [];
  const namedDays = textChecks ? monthDaysSaid(userText) : [];
  const dayOfMonth = Number(date.slice(8, 10));
  if (namedWeekdays.length && !namedWeekdays.includes(weekdayOf(date)) && !(opts.several && namedDays.includes(dayOfMonth)))
    return mismatch(wd !== null && namedWeekdays.includes(wd) ? wd : namedWeekdays[0]);
  if (namedDays.length && !namedDays.includes(dayOfMonth) && !(opts.several && namedWeekdays.includes(weekdayOf(date)))) {
    const candidate = `${date.slice(0, 8)}${String(namedDays[0]).padStart(2, "0")}`;
    const exists = isDateText(candidate);
    const choices = exists ? [choice(date), choice(candidate)] : undefined;
    return {
      ok: false,
      code: "date_mismatch",
      error: fill(
        "date_mismatch — человек назвал {}-е число, а date — {} ({}){}. Не записала: спроси человека одним вопросом через ask_user, какой день он имел в виду{}, и повтори с верной date",
        namedDays.join(" и "),
        dayDots(date),
        fullWeekday(date),
        exists ? `; ${dayDots(candidate)} — ${fullWeekday(candidate)}` : "; такого дня в этом месяце нет",
        choices ? fill(" (варианты: «{}», «{}»)", ...choices) : "",
      ),
      ...(choices ? { choices } : {}),
    };
  }
  // End.
  let endDate: string | undefined;
  if (given(a.end_date)) {
    if (opts.kind !== "event") return invalid("end_date — только у события: у дела один день");
    if (!isDateText(a.end_date)) return invalid(fill("end_date — последний день события YYYY-MM-DD, а пришло «{}»", a.end_date));
    if (time || given(a.end_time) || given(a.minutes) || fromMinutes) return invalid("end_date — у события на несколько дней, без time: «с 14 по 18 декабря» — date и end_date");
    if (a.end_date < date) return invalid(fill("end_date ({}) раньше date ({})", a.end_date, date));
    endDate = a.end_date;
  }
  if (!start && time) start = `${date}T${time}`;
  let endMs: number | undefined;
  let endTime: string | undefined;
  if (opts.kind === "event") {
    if (given(a.end_time) && given(a.minutes)) return invalid("end_time и minutes — что-то одно");
    if ((given(a.end_time) || given(a.minutes)) && !start) return invalid("end_time и minutes — только у события со временем (time или in_minutes)");
    if (given(a.end_time)) {
      const et = parseTime(a.end_time);
      if (!et) return invalid(fill("end_time — время конца HH:mm, а пришло «{}»", a.end_time));
      endTime = et;
      const e = `${date}T${et}`;
      endMs = zonedToUtc(e <= start! ? `${addDays(date, 1)}T${et}` : e, tz);
    }
    if (given(a.minutes)) {
      const m = a.minutes;
      if (typeof m !== "number" || !Number.isInteger(m) || m < 1 || m > 20_160) return invalid(fill("minutes — длительность в минутах, от 1 до {}", 20_160));
      endMs = zonedToUtc(start!, tz) + m * 60_000;
    }
  }
  // Questions: all of them in one, none when the user already confirmed.
  const questions: string[] = [];
  let choices: string[] | undefined;
  if (start && !fromMinutes) {
    const real = localText(zonedToUtc(start, tz), tz);
    if (real !== start) {
      if (opts.confirmed) {
        const duration = endMs !== undefined ? endMs - zonedToUtc(start, tz) : undefined;
        start = real;
        if (duration !== undefined) endMs = zonedToUtc(start, tz) + duration;
      } else {
        // An hour before a change at midnight is the evening before: the choice says so,
        // or the model would write that time on the same date, a day late.
        const hour = Number(time!.slice(0, 2)) - 1;
        const earlier = `${String((hour + 24) % 24).padStart(2, "0")}${time!.slice(2)}${hour < 0 ? " накануне" : ""}`;
        choices = [real.slice(11), earlier];
        questions.push(fill("{} в {} переводят часы: {} не бывает — спроси, {} или {}, и передай выбранное time", dayDots(date), tz, time, ...choices));
      }
    }
    const hours = checks.time || checks.endTime ? hoursSaid(userText, now, tz) : new Set<number>();
    if (checks.time && time && !timeSaid(time, hours)) questions.push(fill("{}: этого часа нет в словах человека — спроси время через ask_user (или запиши на день без time)", time));
    if (checks.endTime && endTime && !timeSaid(endTime, hours)) questions.push(fill("конец {}: этого часа нет в словах человека — спроси или не передавай end_time (событие будет «около часа»)", endTime));
    const text = normaliseSaid(userText);
    // A time the call did not give (an edit keeping the old one) was asked about when it was written.
    if (time && opts.checks?.time !== false && time < "06:00" && !/ноч|утр|рассвет|(?:^|[^a-z])(?:am|a\.m|night|morning|midnight|tonight)(?![a-z])/.test(text) && !/(?:^|\D)(?:0\d|24)[:.]\d{2}/.test(text)) {
      const said = `${Number(time.slice(0, 2))}${time.slice(2)}`;
      const later = `${Number(time.slice(0, 2)) + 12}${time.slice(2)}`;
      choices = [said, later];
      questions.push(fill("{} — это ночь, а «ночи» или «утра» человек не сказал: спроси «В {} ночи?» с вариантами «{}» и «{}»", time, said, said, later));
    }
  }
  if (textChecks && date === today && namedWeekdays.includes(weekdayOf(today)) && !saysToday(userText)) {
    const next = addDays(today, 7);
    choices = [`Сегодня, ${dayMonth(today, today)}${time ? ` · ${time}` : ""}`, choice(next)];
    questions.push(fill("сегодня тоже {} — спроси, на сегодня или на {} (варианты: «{}», «{}»)", fullWeekday(today), dayMonth(next, today), ...choices));
  }
  if (checks.range) {
    const full = (d: string) => `${dayDots(d)}.${d.slice(0, 4)}`;
    if (date < addDays(today, -1)) questions.push(fill("{} уже прошло (сегодня {}) — спроси, точно ли этот день", full(date), full(today)));
    else if (date > `${String(Number(today.slice(0, 4)) + 5).padStart(4, "0")}${today.slice(4)}`) questions.push(fill("{} — дальше пяти лет — спроси, точно ли этот год", full(date)));
  }
  if (questions.length && !opts.confirmed)
    return { ok: false, code: "needs_confirmation", error: fill("needs_confirmation — {}. Спроси одним вопросом через ask_user; ответ человека передай и повтори вызов с confirmed: true", questions.join("; ")), ...(choices ? { choices } : {}) };
  if (opts.kind === "todo") return { ok: true, allDay: !start, start: start ?? date, endAssumed: false, fromMinutes };
  if (!start) return { ok: true, allDay: true, start: date, ...(endDate && endDate > date ? { end: endDate } : {}), endAssumed: false };
  return { ok: true, allDay: false, start, ...(endMs !== undefined ? { end: localText(endMs, tz) } : {}), endAssumed: endMs === undefined, fromMinutes };
}


// ---- repeat --------------------------------------------------------------------

const FREQ_WORDS: Record<string, RepeatRule["freq"]> = {
  day: "day", daily: "day", день: "day", ежедневно: "day",
  week: "week", weekly: "week", неделя: "week", еженедельно: "week",
  month: "month", monthly: "month", месяц: "month", ежемесячно: "month",
  year: "year", yearly: "year", annually: "year", год: "year", ежегодно: "year",
};

export function parseRepeat(v: unknown, startDay: string): RepeatRule | string {
  const shape = "repeat — { freq: day | week | month | year, interval?, byDay?, until?, count? }";
  const r = typeof v === "string" ? { freq: v } : v;
  if (!isObj(r) || typeof r.freq !== "string" || !FREQ_WORDS[r.freq.trim().toLowerCase()]) return shape;
  const rule: RepeatRule = { freq: FREQ_WORDS[r.freq.trim().toLowerCase()] };
  if (r.interval !== undefined && r.interval !== null) {
    if (typeof r.interval !== "number" || !Number.isInteger(r.interval) || r.interval < 1 || r.interval > 99) return fill("repeat.interval — целое от 1 до {}", 99);
    if (r.interval > 1) rule.interval = r.interval;
  }
  if (r.byDay !== undefined && r.byDay !== null) {
    if (rule.freq !== "week") return "repeat.byDay — только у freq: week";
    const days = Array.isArray(r.byDay) ? r.byDay.map(parseWeekday) : [null];
    if (!days.length || days.some((d) => d === null)) return "repeat.byDay — дни недели: [1…7] или [\"пн\", \"ср\"]";
    rule.byDay = [...new Set(days as number[])].sort((x, y) => x - y);
  }
  if (r.until !== undefined && r.until !== null) {
    if (!isDateText(r.until)) return "repeat.until — последняя дата YYYY-MM-DD";
    if (r.until < startDay) return "repeat.until раньше начала";
    rule.until = r.until;
  }
  if (r.count !== undefined && r.count !== null) {
    if (typeof r.count !== "number" || !Number.isInteger(r.count) || r.count < 1 || r.count > 999) return fill("repeat.count — сколько раз всего, от 1 до {}", 999);
    rule.count = r.count;
  }
  return rule;
}

// ---- views ---------------------------------------------------------------------

function view(item: CalItem, today: string, tz: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = { id: item.id, kind: item.kind, title: item.title, when: describeWhen(item, { today, tz }) };
  if (item.kind === "event" && !item.allDay && !item.end) out.endAssumed = true;
  return { ...out, ...extra };
}

const normTitle = (t: string) => t.toLowerCase().replace(/ё/g, "е").replace(/[^\p{L}\p{N}]+/gu, " ").trim();

function twinOf(vault: CalendarVault, item: CalItem): CalItem | undefined {
  const state = vault.state;
  const title = normTitle(item.title);
  if (item.kind === "todo") return state.todos.find((t) => !t.doneAt && t.id !== item.id && normTitle(t.title) === title);
  const day = item.start.slice(0, 10);
  return state.events.find(
    (e) =>
      e.id !== item.id &&
      normTitle(e.title) === title &&
      e.allDay === item.allDay &&
      e.start.slice(10) === item.start.slice(10) &&
      (e.start.slice(0, 10) === day || (!!e.repeat && occurrences(e.start.slice(0, 10), e.repeat, day, day, e.skip).length > 0)),
  );
}

/** Drops the reminders of a one-off timed item whose moment is past; says which. */
function pastReminders(item: CalItem, now: number): string | null {
  const start = item.kind === "event" ? (item.allDay ? undefined : item.start) : item.due && item.due.length > 10 ? item.due : undefined;
  if (!start || item.repeat || !item.remind?.length) return null;
  const at = zonedToUtc(start, item.tz ?? DEFAULT_ZONE);
  const past = item.remind.filter((m) => at - m * 60_000 < now - 30_000);
  if (!past.length) return null;
  const kept = item.remind.filter((m) => !past.includes(m));
  if (kept.length) item.remind = kept;
  else delete item.remind;
  return fill("{} уже в прошлом — не поставлено", past.map((m) => (m === 0 ? "напоминание в само время" : `напоминание за ${durationWords(m)}`)).join(", "));
}

// ---- calendar_add ----------------------------------------------------------------

async function calendarAdd(vault: CalendarVault, args: Record<string, unknown>, ctx: CalendarContext): Promise<ToolAnswer> {
  const items: unknown[] = Array.isArray(args.items) ? args.items : args.items === undefined && typeof args.kind === "string" ? [args] : [];
  if (!items.length) return fail("Нужен список items хотя бы с одной записью: { kind, title, date?, time?, … }");
  if (items.length > 20) return fail(fill("За один вызов — не больше {} записей", 20));
  const state = vault.state;
  const total = state.events.length + state.todos.length;
  if (total + items.length > MAX_ITEMS) return fail(fill("В календаре уже {} записей из {} — больше не поместится. Скажи человеку: пусть удалит старые", total, MAX_ITEMS));
  const now = clock(ctx);
  const tz = zoneOf(ctx);
  const today = localText(now, tz).slice(0, 10);
  const tag = tagOf(ctx);
  const several = items.length > 1;
  const problems: string[] = [];
  const mismatches: string[] = [];
  const questions: string[] = [];
  let choices: string[] | undefined;
  const built: { item: CalItem; note: string | null }[] = [];
  const settings = vault.settings;

  items.forEach((raw, index) => {
    const n = several ? `${index + 1}: ` : "";
    if (!isObj(raw)) return void problems.push(`${n}не объект`);
    if (raw.kind !== "event" && raw.kind !== "todo") return void problems.push(`${n}kind — event (событие: встреча, приём, день рождения) или todo (дело: что сделать, «напомни …»)`);
    const title = typeof raw.title === "string" ? raw.title.trim() : "";
    if (!title) return void problems.push(`${n}title — название записи, обязательно`);
    if (title.length > 200) return void problems.push(n + fill("Название длиннее {} знаков: сократи", 200));
    // Control characters would break the notification and the list lines.
    if (/[\u0000-\u001f\u007f]/.test(title)) return void problems.push(`${n}title — без управляющих символов`);
    for (const [key, max] of [["place", 200], ["note", 2000]] as const) {
      if (raw[key] === undefined || raw[key] === null) continue;
      if (typeof raw[key] !== "string") return void problems.push(`${n}${key} — строка`);
      if ((raw[key] as string).length > max) return void problems.push(n + fill(`${key} длиннее {} знаков`, max));
    }
    let remind: number[] | undefined;
    if (raw.remind !== undefined && raw.remind !== null) {
      const list = Array.isArray(raw.remind) ? raw.remind : [raw.remind];
      remind = list.length === 0 ? [] : readRemind(list);
      if (!remind) return void problems.push(`${n}remind — до трёх чисел: за сколько минут напомнить (0 — в само время, 1440 — за день), не больше ${MAX_REMIND}`);
    }
    const when = normaliseWhen(raw, { now, tz, userText: ctx.userText, confirmed: confirmedCall(args, ctx, raw), kind: raw.kind, several });
    if (!when.ok) {
      if (when.code === "invalid") problems.push(n + when.error);
      else (when.code === "date_mismatch" ? mismatches : questions).push(n + when.error);
      choices ??= when.choices;
      return;
    }
    let repeat: RepeatRule | undefined;
    if (raw.repeat !== undefined && raw.repeat !== null && raw.repeat !== false && raw.repeat !== "none") {
      if (!when.start) return void problems.push(`${n}у дела без даты повтора нет: передай date первого раза`);
      const r = parseRepeat(raw.repeat, when.start.slice(0, 10));
      if (typeof r === "string") return void problems.push(n + r);
      repeat = r;
    }
    const timed = !!when.start && when.start.length > 10;
    if (remind === undefined && timed) remind = raw.kind === "event" ? (settings.defaultRemind >= 0 ? [settings.defaultRemind] : undefined) : [0];
    const common = {
      id: recordId(tag, index, ctx.newId),
      title,
      source: "agent" as const,
      createdAt: new Date(now).toISOString(),
      updatedAt: now,
      extra: {},
      ...(typeof raw.note === "string" && raw.note.trim() ? { note: raw.note.trim() } : {}),
      ...(repeat ? { repeat } : {}),
      ...(remind && remind.length ? { remind } : {}),
      ...(tag ? { op: tag.id } : {}),
    };
    const item: CalItem =
      raw.kind === "event"
        ? { ...common, kind: "event", allDay: when.allDay, start: when.start!, tz, ...(when.end ? { end: when.end } : {}), ...(typeof raw.place === "string" && raw.place.trim() ? { place: raw.place.trim() } : {}) }
        : { ...common, kind: "todo", ...(when.start ? { due: when.start, ...(timed ? { tz } : {}) } : {}), ...(repeat && when.start ? { anchor: when.start.slice(0, 10) } : {}) };
    const note = pastReminders(item, now);
    if (utf8Length(JSON.stringify(itemData(item))) > MAX_DATA_BYTES) return void problems.push(n + fill("Запись больше {} байт: сократи заметку или список людей", MAX_DATA_BYTES));
    built.push({ item, note });
  });

  if (problems.length) return fail(`Не записала ничего:\n${problems.map((p, i) => (several ? p : `${i + 1}. ${p}`)).join("\n")}`);
  const asked = mismatches.length ? mismatches : questions;
  if (asked.length) {
    const code = mismatches.length ? "date_mismatch" : "needs_confirmation";
    return fail(several ? `${code} — не записала ничего:\n${asked.join("\n")}` : asked[0], { [code]: asked, ...(choices ? { choices } : {}) }, code);
  }
  // Replay of this very call, or a restart after a failure.
  const existing = built.map(({ item }) => state.byId.get(item.id));
  if (existing.every((e) => e && alreadyDone(tag, e.op))) return { ok: true, data: { written: existing.map((e) => view(e!, today, tz, { already: "уже записано" })) } };
  const before = existing.filter((e): e is CalItem => !!e && doneBeforeRestart(tag, e.op));
  if (before.length) return fail(restartRefusal(before.map((e) => `«${e.title}», ${describeWhen(e, { today, tz })}`)));
  if (!confirmedCall(args, ctx)) {
    const twins = built.flatMap(({ item }, i) => {
      const twin = twinOf(vault, item);
      return twin ? [{ n: several ? `${i + 1}: ` : "", twin }] : [];
    });
    if (twins.length)
      return fail(
        fill(
          "duplicate — уже записано: {}. Не записала ничего. Человек хотел изменить эту запись (перенести, поправить) — calendar_edit по её id; запись уже такая, как он сказал, — так и ответь; нужна вторая такая же — повтори с confirmed: true",
          twins.map(({ n, twin }) => `${n}«${twin.title}», ${describeWhen(twin, { today, tz })} (id ${twin.id})`).join("; "),
        ),
        { duplicate: twins.map(({ twin }) => ({ id: twin.id, title: twin.title, when: describeWhen(twin, { today, tz }) })) },
        "duplicate",
      );
  }
  for (const { item } of built) if (!state.byId.has(item.id)) await vault.putItem(item);
  const after = vault.state;
  const written = built.map(({ item, note }) => view(after.byId.get(item.id) ?? item, today, tz, note ? { note } : {}));
  const first = built.find(({ item }) => (item.kind === "event" ? item.start : item.due));
  const out: Record<string, unknown> = { written };
  if (first) {
    const day = (first.item.kind === "event" ? first.item.start : (first.item as Todo).due!).slice(0, 10);
    const ids = new Set(built.map(({ item }) => item.id));
    out.day = (dayList(after, { from: day, to: day, tz })[0]?.items ?? []).filter((o) => !ids.has(o.id)).map((o) => ({ id: o.id, kind: o.kind, title: o.title, time: timeLabel(o) }));
  }
  return { ok: true, data: out };
}

// ---- calendar_query --------------------------------------------------------------

const stem = (w: string) => (w.length > 5 ? w.slice(0, -2) : w.length > 3 ? w.slice(0, -1) : w);
const words = (t: string) => t.toLowerCase().replace(/ё/g, "е").split(/[^\p{L}\p{N}]+/u).filter(Boolean);

function textMatches(query: string[], item: CalItem): boolean {
  const own = words(`${item.title} ${item.note ?? ""} ${item.kind === "event" ? (item.place ?? "") : ""}`);
  return query.every((q) => own.some((w) => w.startsWith(stem(q)) || q.startsWith(stem(w))));
}

function calendarQuery(vault: CalendarVault, args: Record<string, unknown>, ctx: CalendarContext): ToolAnswer {
  const now = clock(ctx);
  const tz = zoneOf(ctx);
  const today = localText(now, tz).slice(0, 10);
  const text = typeof args.text === "string" ? args.text.trim() : "";
  const given = (v: unknown) => v !== undefined && v !== null && v !== "";
  if (given(args.from) && !isDateText(args.from)) return fail("from — дата YYYY-MM-DD");
  if (given(args.to) && !isDateText(args.to)) return fail("to — дата YYYY-MM-DD");
  const from = given(args.from) ? (args.from as string) : today;
  const to = given(args.to) ? (args.to as string) : addDays(from, text ? 365 : 7);
  if (to < from) return fail("to раньше from");
  if (dayNumber(to) - dayNumber(from) > 366) return fail(fill("Период длиннее {} дней: сузь from и to", 366));
  let kinds: ("event" | "todo")[] = ["event", "todo"];
  if (args.kinds !== undefined && args.kinds !== null) {
    const list = Array.isArray(args.kinds) ? args.kinds.map((k) => (k === "events" ? "event" : k === "todos" ? "todo" : k)) : [];
    if (!list.length || list.some((k) => k !== "event" && k !== "todo")) return fail('kinds — ["event"], ["todo"] или оба');
    kinds = [...new Set(list)] as ("event" | "todo")[];
  }
  const state = vault.state;
  const query = words(text);
  let count = 0;
  let truncated = false;
  const days: unknown[] = [];
  for (const d of dayList(state, { from, to, tz, kinds })) {
    const items = d.items.filter((o) => !query.length || textMatches(query, o.source));
    if (!items.length) continue;
    const out: unknown[] = [];
    for (const o of items) {
      if (count >= 100) {
        truncated = true;
        break;
      }
      count++;
      out.push({
        id: o.id,
        kind: o.kind,
        title: o.title,
        ...(timeLabel(o) ? { time: timeLabel(o) } : {}),
        ...(o.endDate ? { ends: o.endDate } : {}),
        ...(o.source.kind === "event" && o.source.place ? { place: o.source.place } : {}),
        ...(o.repeat ? { repeat: true, occurrence: o.occurrence } : {}),
        ...(o.done ? { done: true } : {}),
      });
    }
    if (out.length) days.push({ date: d.date, weekday: WEEKDAY_SHORT[d.weekday - 1], items: out });
    if (truncated) break;
  }
  const data: Record<string, unknown> = { from, to, days };
  if (truncated) data.truncated = fill("Показаны первые {} записей: сузь период или kinds", 100);
  if (kinds.includes("todo") && from <= today && today <= to) {
    const overdue = overdueTodos(state, today).slice(0, 30);
    if (overdue.length) data.overdue = overdue.map((t) => ({ id: t.id, kind: "todo", title: t.title, due: t.due, label: relativeDay(t.due!.slice(0, 10), today) }));
  }
  if (args.undated === true) data.undated = undatedTodos(state).slice(0, 50).map((t) => ({ id: t.id, kind: t.kind, title: t.title }));
  if (args.free !== undefined && args.free !== null) {
    const f = args.free;
    if (!isObj(f) || typeof f.minutes !== "number" || !Number.isInteger(f.minutes) || f.minutes < 5 || f.minutes > 1440) return fail("free — { minutes: длина окна в минутах (5…1440), from_time?, to_time? }");
    const fromTime = given(f.from_time) ? parseTime(f.from_time) : undefined;
    const toTime = given(f.to_time) ? parseTime(f.to_time) : undefined;
    if (fromTime === null || toTime === null) return fail("free.from_time и free.to_time — время HH:mm");
    if (dayNumber(to) - dayNumber(from) > 30) return fail(fill("Свободные окна — не больше чем за {} день: сузь from и to", 31));
    const windows: unknown[] = [];
    for (let d = from > today ? from : today; d <= to && windows.length < 50; d = addDays(d, 1))
      windows.push(...freeWindows(state, { date: d, minutes: f.minutes, tz, fromTime, toTime, now }));
    data.free = windows.slice(0, 50);
  }
  return { ok: true, data };
}

// ---- calendar_edit ---------------------------------------------------------------

const TIME_FIELDS = ["date", "weekday", "time", "end_time", "end_date", "minutes", "in_minutes", "all_day", "shift_minutes"];
const EDIT_FIELDS = ["date", "weekday", "time", "end_time", "end_date", "minutes", "in_minutes", "all_day", "title", "place", "note", "remind", "repeat", "shift_minutes", "done", "skip", "delete"];

function upcoming(ev: CalEvent, today: string): string {
  return occurrences(ev.start.slice(0, 10), ev.repeat, today, addDays(today, 3660), ev.skip).slice(0, 3).join(", ");
}

async function calendarEdit(vault: CalendarVault, args: Record<string, unknown>, ctx: CalendarContext): Promise<ToolAnswer> {
  const now = clock(ctx);
  const tz = zoneOf(ctx);
  const today = localText(now, tz).slice(0, 10);
  const tag = tagOf(ctx);
  const state = vault.state;
  const wanted = typeof args.id === "string" ? args.id.trim().toLowerCase() : "";
  const item = [...state.byId.values()].find((i) => i.id.toLowerCase() === wanted);
  if (!item) return fail("Записи с таким id нет: возьми id из calendar_query или из строки «Только что записано»");
  if (alreadyDone(tag, item.op)) return { ok: true, data: { written: [view(item, today, tz, { already: "эта правка уже сделана" })] } };
  if (doneBeforeRestart(tag, item.op)) return fail(restartRefusal([`«${item.title}», ${describeWhen(item, { today, tz })}`]));
  const present = EDIT_FIELDS.filter((k) => args[k] !== undefined && !(k === "delete" && args[k] === false));
  if (!present.length) return fail("Нечего менять: укажи date, time, end_time, minutes, title, place, note, remind, repeat, done, skip или delete");
  if (present.includes("delete") && present.length > 1) return fail("delete — отдельным вызовом, без других правок");
  if (present.includes("skip") && present.length > 1) return fail("skip — отдельным вызовом, без других правок");
  const scope = args.scope;
  if (scope !== undefined && scope !== "one" && scope !== "following" && scope !== "all") return fail('scope — "one" (только это вхождение), "following" (это и следующие) или "all" (вся серия)');
  const stamp = <T extends CalItem>(i: T): T => (tag ? { ...i, op: tag.id } : i);
  const given = (v: unknown) => v !== undefined && v !== null && v !== "";
  const confirmed = confirmedCall(args, ctx);
  const moves = present.filter((k) => TIME_FIELDS.includes(k));
  if (present.includes("shift_minutes")) {
    const n = args.shift_minutes;
    if (typeof n !== "number" || !Number.isInteger(n) || n === 0 || Math.abs(n) > 527_040)
      return fail("shift_minutes — на сколько минут сдвинуть: целое, не ноль («на час позже» — 60, «на полчаса раньше» — -30, «на день позже» — 1440)");
    if (["date", "weekday", "time", "in_minutes", "all_day"].some((k) => present.includes(k))) return fail("shift_minutes — вместо date, time и in_minutes: новое время посчитает календарь");
  }
  const rangeOnly = (day: string, from: string): Refusal | null => {
    if (day === from) return null;
    const r = normaliseWhen({ date: day }, { now, tz, kind: "event", confirmed, checks: { time: false, endTime: false, weekday: false, range: true } });
    return r.ok ? null : r;
  };
  const refused = (r: Refusal): ToolAnswer =>
    r.code === "invalid" ? fail(r.error) : fail(r.error, { [r.code]: [r.error], ...(r.choices ? { choices: r.choices } : {}) }, r.code);

  if (item.kind === "todo") {
    if (present.includes("skip")) return fail("У дела пропуска нет: «сделано» (done: true) сдвинет повторяющееся дело на следующий раз");
    if (args.delete === true) {
      await vault.removeItem(item.id);
      return { ok: true, data: { written: [{ id: item.id, kind: item.kind, title: item.title, deleted: true }] } };
    }
    if (present.some((k) => k === "end_time" || k === "end_date" || k === "minutes")) return fail("у дела нет конца: end_time, end_date и minutes — только у события");
    let next: Todo = { ...item };
    const change: string[] = [];
    if (args.date === null) {
      // Undated on purpose: a time or a shift in the same call would contradict it.
      if (moves.some((k) => k !== "date" && k !== "all_day")) return fail("date: null делает дело без даты — тогда без time, weekday, in_minutes и shift_minutes");
      delete next.due;
      delete next.tz;
      delete next.repeat;
      delete next.anchor;
      change.push("when");
    } else if (present.includes("shift_minutes")) {
      const n = args.shift_minutes as number;
      if (!item.due) return fail("у дела без даты сдвигать нечего: передай date");
      if (item.due.length > 10) next.due = addMinutes(item.due, item.tz ?? tz, n);
      else if (n % 1440) return fail("дело без времени сдвигается только на целые дни: shift_minutes кратно 1440");
      else next.due = addDays(item.due, n / 1440);
      const range = rangeOnly(next.due.slice(0, 10), item.due.slice(0, 10));
      if (range) return refused(range);
      change.push("when");
    } else if (moves.length) {
      // The old day and time stand where the call does not give new ones; read in the zone the user speaks in.
      const old = item.due && item.due.length > 10 && item.tz && item.tz !== tz ? localText(zonedToUtc(item.due, item.tz), tz) : item.due;
      const newDay = given(args.weekday) || given(args.in_minutes) ? undefined : given(args.date) ? args.date : old?.slice(0, 10);
      const w = {
        date: newDay,
        weekday: args.weekday,
        time: given(args.time) ? args.time : args.all_day === true || given(args.in_minutes) ? undefined : old && old.length > 10 ? old.slice(11) : undefined,
        in_minutes: args.in_minutes,
        all_day: args.all_day,
      };
      const dayChanged = given(args.weekday) || given(args.in_minutes) || (given(args.date) && args.date !== old?.slice(0, 10));
      const r = normaliseWhen(w, { now, tz, userText: ctx.userText, confirmed, kind: "todo", checks: { time: given(args.time), endTime: false, weekday: given(args.date) || given(args.weekday), range: !!dayChanged } });
      if (!r.ok) return refused(r);
      if (r.start) {
        next.due = r.start;
        if (r.start.length > 10) next.tz = tz;
        else delete next.tz;
        if (r.start.length > 10 && !next.remind?.length) next.remind = [0];
        if (next.repeat) next.anchor = r.start.slice(0, 10);
      }
      change.push("when");
    }
    if (args.repeat !== undefined) {
      if (args.repeat === null || args.repeat === false || args.repeat === "none") {
        delete next.repeat;
        delete next.anchor;
      } else {
        if (!next.due) return fail("у дела без даты повтора нет: передай date первого раза");
        const r = parseRepeat(args.repeat, next.due.slice(0, 10));
        if (typeof r === "string") return fail(r);
        next.repeat = r;
        next.anchor = next.due.slice(0, 10);
      }
      change.push("repeat");
    }
    const textError = applyTexts(next, args, change);
    if (textError) return fail(textError);
    let nextDay: string | undefined;
    if (args.done !== undefined) {
      if (typeof args.done !== "boolean") return fail("done — true или false");
      const result = setDone(next, args.done, new Date(now).toISOString());
      next = result.todo;
      nextDay = result.next;
      change.push("done");
    }
    const note = change.includes("when") || change.includes("remind") ? pastReminders(next, now) : null;
    if (utf8Length(JSON.stringify(itemData(next))) > MAX_DATA_BYTES) return fail(fill("Запись больше {} байт: сократи заметку или список людей", MAX_DATA_BYTES));
    next = stamp(next);
    await vault.putItem(next);
    return { ok: true, data: { written: [view(next, today, tz, { change, ...(note ? { note } : {}), ...(nextDay ? { next: relativeDay(nextDay, today) } : {}) })] } };
  }

  if (present.includes("done")) return fail("done — только у дела; событие можно удалить (delete) или пропустить дату повтора (skip)");
  if (args.date === null) return fail("date: null — только у дела: у события всегда есть день");
  if (present.includes("skip")) {
    if (!item.repeat) return fail("skip — только у повторяющегося события; разовое удаляют (delete: true)");
    const list = Array.isArray(args.skip) ? args.skip : [args.skip];
    const bad = list.filter((d) => !isDateText(d) || !occurrences(item.start.slice(0, 10), item.repeat, d as string, d as string).length);
    if (bad.length) return fail(fill("skip — даты этого повтора YYYY-MM-DD; не из повтора: {}. Ближайшие: {}", bad.join(", "), upcoming(item, today)));
    const skip = [...new Set([...(item.skip ?? []), ...(list as string[])])].sort();
    if (skip.length > 500) return fail(fill("Пропусков больше {}: лучше поправь повтор", 500));
    const next = stamp({ ...item, skip });
    await vault.putItem(next);
    return { ok: true, data: { written: [view(next, today, tz, { change: ["skip"], skipped: list })] } };
  }
  if (item.repeat && scope === undefined)
    return fail(
      fill(
        'Запись повторяется ({}): укажи scope — "one" (только одно вхождение), "following" (это и следующие) или "all" (вся серия); для one и following — ещё occurrence, дата вхождения. Ближайшие: {}. Не ясно из слов человека — спроси через ask_user: «Только это · Это и следующие · Все»',
        describeWhen(item, { today, tz }),
        upcoming(item, today),
      ),
    );
  const sc = (scope ?? "all") as Scope;
  const occurrence = typeof args.occurrence === "string" ? args.occurrence : undefined;
  if (item.repeat && sc !== "all") {
    if (!isDateText(occurrence)) return fail(fill("occurrence — дата вхождения YYYY-MM-DD, которое правишь. Ближайшие: {}", upcoming(item, today)));
    if (!occurrences(item.start.slice(0, 10), item.repeat, occurrence, occurrence, item.skip).length) return fail(fill("{} — не дата этого повтора. Ближайшие: {}", occurrence, upcoming(item, today)));
  }
  if (args.delete === true) {
    const result = deleteWithScope(item, sc, occurrence);
    if (result.remove) {
      await vault.removeItem(item.id);
      return { ok: true, data: { written: [{ id: item.id, kind: item.kind, title: item.title, deleted: true }] } };
    }
    const keep = stamp(result.keep);
    await vault.putItem(keep);
    const extra = sc === "one" ? { change: ["skip"], skipped: [occurrence] } : { change: ["repeat"], ended: relativeDay(addDays(occurrence!, -1), today) };
    return { ok: true, data: { written: [view(keep, today, tz, extra)] } };
  }
  const whole = wholeSeries(item, sc, occurrence);
  // One occurrence has no repetition of its own to change.
  if (!whole && sc === "one" && present.includes("repeat")) return fail('repeat — у одного вхождения повтора нет: для повтора передай scope "following" или "all"');
  // The occurrence being edited, standing on its own day.
  const base: CalEvent = whole ? { ...item } : moveOccurrence(item, occurrence!, sc);
  const edited: CalEvent = { ...base };
  const change: string[] = [];
  if (present.includes("shift_minutes")) {
    const n = args.shift_minutes as number;
    if (base.allDay) {
      if (n % 1440) return fail("событие на весь день сдвигается только на целые дни: shift_minutes кратно 1440");
      edited.start = addDays(base.start, n / 1440);
      if (base.end) edited.end = addDays(base.end, n / 1440);
    } else {
      edited.start = addMinutes(base.start, base.tz, n);
      if (base.end) edited.end = addMinutes(base.end, base.tz, n);
    }
    const range = rangeOnly(edited.start.slice(0, 10), base.start.slice(0, 10));
    if (range) return refused(range);
    change.push("when");
  } else if (moves.length) {
    const toTimed = args.all_day === false || given(args.time) || given(args.in_minutes);
    if (args.all_day === false && base.allDay && !given(args.time) && !given(args.in_minutes)) return fail("чтобы событие было не на весь день, передай time");
    const allDayAfter = args.all_day === true ? true : toTimed ? false : base.allDay;
    // Days and times are read in the zone the user speaks in; the record then keeps that zone.
    const local = (text: string) => (base.allDay || base.tz === tz ? text : localText(zonedToUtc(text, base.tz), tz));
    const oldStart = local(base.start);
    const oldDay = oldStart.slice(0, 10);
    const endGiven = given(args.end_time) || given(args.minutes) || given(args.end_date);
    const w: Record<string, unknown> = {
      date: given(args.weekday) || given(args.in_minutes) ? args.date : given(args.date) ? args.date : oldDay,
      weekday: args.weekday,
      time: given(args.time) ? args.time : allDayAfter || given(args.in_minutes) ? undefined : oldStart.slice(11),
      in_minutes: args.in_minutes,
      all_day: args.all_day,
      end_time: args.end_time,
      minutes: args.minutes,
      end_date: args.end_date,
    };
    const dayChanged = given(args.weekday) || given(args.in_minutes) || (given(args.date) && args.date !== oldDay);
    const r = normaliseWhen(w, {
      now,
      tz,
      userText: ctx.userText,
      confirmed,
      kind: "event",
      checks: { time: given(args.time), endTime: given(args.end_time), weekday: given(args.date) || given(args.weekday), range: !!dayChanged },
    });
    if (!r.ok) return refused(r);
    edited.allDay = r.allDay;
    edited.start = r.start!;
    if (!r.allDay) edited.tz = tz;
    delete edited.end;
    if (r.end) edited.end = r.end;
    else if (!endGiven && base.end && !base.allDay && !r.allDay) {
      // A moved event keeps its length.
      edited.end = localText(zonedToUtc(edited.start, tz) + durationOf(base) * 60_000, tz);
    } else if (!endGiven && base.end && base.allDay && r.allDay && base.end > base.start) {
      edited.end = addDays(edited.start, dayNumber(base.end) - dayNumber(base.start));
    }
    change.push("when");
  }
  if (args.repeat !== undefined) {
    if (args.repeat === null || args.repeat === false || args.repeat === "none") delete edited.repeat;
    else {
      const r = parseRepeat(args.repeat, edited.start.slice(0, 10));
      if (typeof r === "string") return fail(r);
      edited.repeat = r;
    }
    change.push("repeat");
  }
  const textError = applyTexts(edited, args, change);
  if (textError) return fail(textError);
  const { old, written } = splitSeries(item, sc, occurrence, edited, { id: recordId(tag, 1, ctx.newId), now: new Date(now).toISOString() });
  const note = change.includes("when") || change.includes("remind") ? pastReminders(written, now) : null;
  if (utf8Length(JSON.stringify(itemData(written))) > MAX_DATA_BYTES) return fail(fill("Запись больше {} байт: сократи заметку или список людей", MAX_DATA_BYTES));
  const out: Record<string, unknown>[] = [];
  // The old series first: a failure after it leaves the series ended, never doubled.
  if (old) {
    const kept = stamp(old);
    await vault.putItem(kept);
    out.push(view(kept, today, tz, { change: [sc === "one" ? "skip" : "repeat"] }));
  }
  const fresh = stamp(written);
  await vault.putItem(fresh);
  out.push(view(fresh, today, tz, { change, ...(note ? { note } : {}) }));
  return { ok: true, data: { written: out } };
}

/** Title, place, note and reminders of an edit, checked as a new record's are; the error text or null. */
function applyTexts(next: CalItem, args: Record<string, unknown>, change: string[]): string | null {
  if (args.title !== undefined) {
    const title = typeof args.title === "string" ? args.title.trim() : "";
    if (!title) return "title — название записи, обязательно";
    if (title.length > 200) return fill("Название длиннее {} знаков: сократи", 200);
    if (/[\u0000-\u001f\u007f]/.test(title)) return "title — без управляющих символов";
    next.title = title;
    change.push("title");
  }
  for (const [key, max] of [["place", 200], ["note", 2000]] as const) {
    if (args[key] === undefined) continue;
    if (key === "place" && next.kind !== "event") return "place — только у события";
    if (args[key] !== null && typeof args[key] !== "string") return `${key} — строка`;
    const value = typeof args[key] === "string" ? (args[key] as string).trim() : "";
    if (value.length > max) return fill(`${key} длиннее {} знаков`, max);
    if (value) (next as unknown as Record<string, unknown>)[key] = value;
    else delete (next as unknown as Record<string, unknown>)[key];
    change.push(key);
  }
  if (args.remind !== undefined) {
    const list = args.remind === null ? [] : Array.isArray(args.remind) ? args.remind : [args.remind];
    const remind = list.length ? readRemind(list) : [];
    if (!remind) return `remind — до трёх чисел: за сколько минут напомнить (0 — в само время, 1440 — за день), не больше ${MAX_REMIND}`;
    if (remind.length) next.remind = remind;
    else delete next.remind;
    change.push("remind");
  }
  return null;
}


/** The calendar line of the instructions: now, and the next 14 days to take dates from. */
export function calendarLine(now: number, tz: string): string {
  const t = localText(now, tz);
  const day = t.slice(0, 10);
  const wd = (d: string) => WEEKDAY_SHORT[weekday(dayNumber(d)) - 1];
  const next = Array.from({ length: 14 }, (_, i) => addDays(day, i + 1)).map((d) => `${wd(d)} ${dayDots(d)}`);
  return `Сейчас ${wd(day)} ${dayDots(day)}.${day.slice(0, 4)}, ${t.slice(11, 13)}:${t.slice(14, 16)} (${tz}).\nДальше: ${next.join(" · ")}.`;
}

const FROM_SECTION =
  "Человек пишет из раздела «Календарь»: просьба без предмета — про календарь и дела. Сказал, что сделал, оплатил или купил то, что есть в делах («интернет оплатил»), — отметь дело (calendar_edit, done: true), а не веди в учёт финансов и не спрашивай сумму. Платёж с суммой на будущее («завтра заплатить за интернет 650») — план в учёте (finance_add) и только он: дел в календаре для него не заводи и не отмечай (ещё не оплачено); нет finance_add — запиши делом. Вопрос о самом разделе («с чего начать?») — ответь сразу по описанию раздела, без инструментов.";

/** A record a calendar tool wrote in a turn, as its answer lists it. */
export interface CalendarWrite {
  id: string;
  deleted?: boolean;
}

/** The records the turn's calendar_add and calendar_edit calls wrote, in order, from their answers. */
export function calendarWrites(results: readonly { name?: string; content?: unknown }[]): CalendarWrite[] {
  const out: CalendarWrite[] = [];
  for (const r of results) {
    if (r.name !== "calendar_add" && r.name !== "calendar_edit") continue;
    let answer = r.content;
    if (typeof answer === "string") {
      try {
        answer = JSON.parse(answer);
      } catch {
        continue;
      }
    }
    if (!isObj(answer) || answer.ok !== true || !isObj(answer.data) || !Array.isArray(answer.data.written)) continue;
    for (const w of answer.data.written) if (isObj(w) && typeof w.id === "string") out.push({ id: w.id, ...(w.deleted === true ? { deleted: true } : {}) });
  }
  return out;
}

/** The records the previous turn wrote, so that «нет, в 16» edits them instead of adding new ones; null when none is left. */
export function justWrittenLine(state: CalendarState, writes: readonly CalendarWrite[], today: string, tz: string): string | null {
  // A later write of the same id stands for it; a deletion takes it out.
  const last = new Map<string, boolean>();
  for (const w of writes) {
    last.delete(w.id);
    last.set(w.id, !!w.deleted);
  }
  const items = [...last]
    .filter(([, deleted]) => !deleted)
    .map(([id]) => state.byId.get(id))
    .filter((i): i is CalItem => !!i)
    .slice(-5);
  if (!items.length) return null;
  const listed = items.map((i) => `«${i.title}» — ${describeWhen(i, { today, tz })} (id ${i.id})`).join("; ");
  return `Только что записано: ${listed}. Поправку вроде «нет, в 16» или «не завтра, а в пятницу» вноси calendar_edit по этому id, а не новой записью.`;
}

/** Today's and tomorrow's items and the overdue tasks; from the calendar section, what the user's words are about. */
export function calendarBlock(vault: CalendarVault, now: number, tz: string, opts: { fromSection?: boolean } = {}): string {
  const state = vault.state;
  const today = localText(now, tz).slice(0, 10);
  const lines = ["Календарь человека."];
  let left = false;
  for (const [label, day] of [["Сегодня", today], ["Завтра", addDays(today, 1)]] as const) {
    const items = dayList(state, { from: day, to: day, tz })[0]?.items ?? [];
    const head = `${label}, ${WEEKDAY_SHORT[weekday(dayNumber(day)) - 1]} ${dayDots(day)}: `;
    const parts: string[] = [];
    const budget = label === "Сегодня" ? 280 : 560 - lines.join("\n").length;
    let i = 0;
    for (; i < items.length; i++) {
      const o = items[i];
      const label2 = timeLabel(o);
      const part = `${label2 ? `${label2} ` : ""}${o.kind === "event" ? `«${o.title}»` : `дело «${o.title}»${o.done ? " (сделано)" : ""}`} (id ${o.id})`;
      if (head.length + [...parts, part].join("; ").length + 20 > budget) break;
      parts.push(part);
    }
    let body = parts.length ? parts.join("; ") : i < items.length ? "" : "ничего";
    if (i < items.length) {
      body += `${parts.length ? "; " : ""} и ещё ${items.length - i}`;
      left = true;
    }
    lines.push(`${head}${body}.`);
  }
  const overdue = overdueTodos(state, today);
  if (overdue.length) {
    const shown = overdue.slice(0, 3).map((t) => `дело «${t.title}» (${relativeDay(t.due!.slice(0, 10), today)}, id ${t.id})`);
    lines.push(`Просрочено: ${shown.join("; ")}${overdue.length > 3 ? `; и ещё ${overdue.length - 3} — calendar_query с from раньше сегодня` : ""}.`);
  }
  if (left) lines.push("Остальное — calendar_query.");
  if (opts.fromSection) lines.push(FROM_SECTION);
  return lines.join("\n");
}

export { nextOccurrence };
