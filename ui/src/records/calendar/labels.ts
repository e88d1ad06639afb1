// How the calendar screen says days, durations, repeats and reminders in the
// interface language (the agent's own wording stays Russian in ../wording).

import type { Dictionary } from "../../i18n/dictionaries";
import { addDays, type RepeatRule } from "../dates";
import { repeatWords } from "./wording";

type Texts = Dictionary["calendar"];

const localeOf = (language: string) => (language === "en" ? "en-GB" : "ru-RU");

/** "Сегодня", "Завтра", "Вчера", or "пт, 18 декабря". */
export function dayTitle(date: string, today: string, d: Texts, language: string): string {
  if (date === today) return d.days.today;
  if (date === addDays(today, 1)) return d.days.tomorrow;
  if (date === addDays(today, -1)) return d.days.yesterday;
  const opts: Intl.DateTimeFormatOptions = { weekday: "short", day: "numeric", month: "long", timeZone: "UTC" };
  if (date.slice(0, 4) !== today.slice(0, 4)) opts.year = "numeric";
  return new Intl.DateTimeFormat(localeOf(language), opts).format(new Date(`${date}T12:00:00Z`));
}

export function monthTitle(month: string, language: string): string {
  return new Intl.DateTimeFormat(localeOf(language), { month: "long", year: "numeric", timeZone: "UTC" }).format(new Date(`${month}-01T12:00:00Z`));
}

export function shortMonth(month: string, language: string): string {
  return new Intl.DateTimeFormat(localeOf(language), { month: "short", timeZone: "UTC" }).format(new Date(`${month}-01T12:00:00Z`));
}

export function weekdayNames(weekStart: 1 | 7, language: string): string[] {
  // 2024-01-01 was a Monday.
  const first = weekStart === 1 ? "2024-01-01" : "2023-12-31";
  return Array.from({ length: 7 }, (_, i) => new Intl.DateTimeFormat(localeOf(language), { weekday: "short", timeZone: "UTC" }).format(new Date(`${addDays(first, i)}T12:00:00Z`)));
}

export function durationText(minutes: number, d: Texts): string {
  if (minutes > 0 && minutes % 10_080 === 0) return d.minutes.week(minutes / 10_080);
  if (minutes > 0 && minutes % 1440 === 0) return d.minutes.day(minutes / 1440);
  if (minutes > 0 && minutes % 60 === 0) return d.minutes.hour(minutes / 60);
  if (minutes < 60) return d.minutes.unit(minutes);
  return d.minutes.mixed(Math.floor(minutes / 60), minutes % 60);
}

/** One reminder value as the form's list says it: "в момент начала", "за 15 мин". */
export function remindOption(minutes: number, d: Texts): string {
  return minutes === 0 ? d.minutes.zero : d.minutes.before(durationText(minutes, d));
}

/** "напомню за 15 мин и в 15:00". */
export function remindLine(remind: readonly number[] | undefined, startTime: string | undefined, d: Texts): string {
  if (!remind?.length) return "";
  const parts = [...remind].sort((a, b) => b - a).map((m) => (m === 0 ? d.when.remindAt(startTime ?? "") : d.when.remindBefore(durationText(m, d))));
  const joined = parts.length < 2 ? parts[0] : `${parts.slice(0, -1).join(", ")} ${d.minutes.and} ${parts[parts.length - 1]}`;
  return joined;
}

/** The simple rules by their names; any other rule in words. */
export function repeatLine(rule: RepeatRule | undefined, d: Texts, language: string): string {
  if (!rule) return "";
  const simple = (rule.interval ?? 1) === 1 && !rule.byDay?.length && !rule.until && !rule.count;
  if (simple || language === "en") return d.repeat[rule.freq];
  return repeatWords(rule);
}
