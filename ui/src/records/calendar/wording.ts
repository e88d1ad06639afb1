// How the calendar says dates, durations, repeats and reminders in Russian:
// the words the agent's answers and the context block are built from.

import { addDays, dayNumber, weekday, type RepeatRule } from "../dates";
import { durationOf, type CalEvent, type CalItem, type Occurrence, type Todo } from "./model";
import { localText, zonedToUtc } from "./zones";

export function plural(n: number, one: string, few: string, many: string): string {
  const h = Math.abs(n) % 100;
  const t = Math.abs(n) % 10;
  if (h >= 11 && h <= 14) return many;
  if (t === 1) return one;
  if (t >= 2 && t <= 4) return few;
  return many;
}

export const WEEKDAY_SHORT = ["пн", "вт", "ср", "чт", "пт", "сб", "вс"];
export const WEEKDAY_FULL = ["понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"];
export const MONTHS_GENITIVE = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];

export const dayDots = (date: string): string => `${date.slice(8, 10)}.${date.slice(5, 7)}`;

export function dayWords(date: string, today: string): string {
  const d = Number(date.slice(8, 10));
  const m = MONTHS_GENITIVE[Number(date.slice(5, 7)) - 1];
  return date.slice(0, 4) === today.slice(0, 4) ? `${d} ${m}` : `${d} ${m} ${date.slice(0, 4)}`;
}

export const dayWithWeekday = (date: string, today: string): string => `${WEEKDAY_SHORT[weekday(dayNumber(date)) - 1]}, ${dayWords(date, today)}`;

export function relativeDay(date: string, today: string): string {
  if (date === today) return "сегодня";
  if (date === addDays(today, 1)) return "завтра";
  if (date === addDays(today, -1)) return "вчера";
  return dayWithWeekday(date, today);
}

export function durationWords(minutes: number): string {
  if (minutes > 0 && minutes % 10_080 === 0) {
    const n = minutes / 10_080;
    return n === 1 ? "неделю" : `${n} ${plural(n, "неделю", "недели", "недель")}`;
  }
  if (minutes > 0 && minutes % 1440 === 0) {
    const n = minutes / 1440;
    return n === 1 ? "день" : `${n} ${plural(n, "день", "дня", "дней")}`;
  }
  if (minutes > 0 && minutes % 60 === 0) {
    const n = minutes / 60;
    return n === 1 ? "час" : `${n} ${plural(n, "час", "часа", "часов")}`;
  }
  if (minutes < 60) return minutes === 1 ? "минуту" : `${minutes} ${plural(minutes, "минуту", "минуты", "минут")}`;
  return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
}

function joinAnd(parts: string[]): string {
  return parts.length < 2 ? (parts[0] ?? "") : `${parts.slice(0, -1).join(", ")} и ${parts[parts.length - 1]}`;
}

export function remindWords(remind: readonly number[] | undefined, startTime: string | undefined): string {
  if (!remind || !remind.length) return "";
  const list = [...remind].sort((a, b) => b - a).map((m) => (m === 0 ? (startTime ? `в ${startTime}` : "в начале") : `за ${durationWords(m)}`));
  return `напомню ${joinAnd(list)}`;
}

const UNITS: Record<RepeatRule["freq"], [string, string, string, string]> = {
  // every-one form, then the unit by the plural rule
  day: ["каждый день", "день", "дня", "дней"],
  week: ["каждую неделю", "неделю", "недели", "недель"],
  month: ["каждый месяц", "месяц", "месяца", "месяцев"],
  year: ["каждый год", "год", "года", "лет"],
};

export function repeatWords(rule: RepeatRule | undefined): string {
  if (!rule) return "";
  const [single, one, few, many] = UNITS[rule.freq];
  const n = rule.interval ?? 1;
  let out = n === 1 ? single : `${plural(n, rule.freq === "week" ? "каждую" : "каждый", "каждые", "каждые")} ${n} ${plural(n, one, few, many)}`;
  if (rule.byDay?.length) out += ` по ${rule.byDay.map((d) => WEEKDAY_SHORT[d - 1]).join(", ")}`;
  if (rule.until) out += ` до ${dayDots(rule.until)}.${rule.until.slice(0, 4)}`;
  if (rule.count) out += `, ${rule.count} ${plural(rule.count, "раз", "раза", "раз")}`;
  return out;
}

export function timeLabel(o: Occurrence): string {
  if (o.allDay) return o.kind === "event" ? "весь день" : "";
  if (o.kind === "todo" || o.endAssumed || !o.end) return o.start ?? "";
  return `${o.start}–${o.end}`;
}

function eventWhen(ev: CalEvent, today: string, tz: string): string[] {
  const day = ev.start.slice(0, 10);
  if (ev.allDay) {
    if (ev.end && ev.end > ev.start) return [`${dayWithWeekday(day, today)} – ${dayWithWeekday(ev.end, today)}`];
    return [relativeDay(day, today), "весь день"];
  }
  const startMs = zonedToUtc(ev.start, ev.tz);
  const s = localText(startMs, ev.tz);
  const zone = ev.tz !== tz ? ` (${ev.tz})` : "";
  if (!ev.end) return [relativeDay(s.slice(0, 10), today), `${s.slice(11)}${zone}`, "около часа"];
  const e = localText(startMs + durationOf(ev) * 60_000, ev.tz);
  const time = e.slice(0, 10) === s.slice(0, 10) ? `${s.slice(11)}–${e.slice(11)}` : `${s.slice(11)} – ${dayWithWeekday(e.slice(0, 10), today)}, ${e.slice(11)}`;
  return [relativeDay(s.slice(0, 10), today), `${time}${zone}`];
}

function todoWhen(t: Todo, today: string, tz: string): string[] {
  if (!t.due) return ["без даты"];
  const parts = [relativeDay(t.due.slice(0, 10), today)];
  if (t.due.length > 10) parts.push(`${t.due.slice(11)}${t.tz && t.tz !== tz ? ` (${t.tz})` : ""}`);
  return parts;
}

export function describeWhen(item: CalItem, opts: { today: string; tz: string }): string {
  const parts = item.kind === "event" ? eventWhen(item, opts.today, opts.tz) : todoWhen(item, opts.today, opts.tz);
  const repeat = repeatWords(item.repeat);
  if (repeat) parts.push(repeat);
  const startTime = item.kind === "event" ? (item.allDay ? undefined : item.start.slice(11)) : item.due && item.due.length > 10 ? item.due.slice(11) : undefined;
  const remind = remindWords(item.remind, startTime);
  if (remind) parts.push(remind);
  return parts.join(", ");
}
