// Days and months as the finance screens show them: in the interface
// language, never as the stored "2026-12-17" or "2026-10"; the year only when
// it is not the current one.

import { formatDateIn, type Locale } from "../../i18n/intl";

const DAY: Intl.DateTimeFormatOptions = { day: "numeric", month: "long" };
const DAY_YEAR: Intl.DateTimeFormatOptions = { day: "numeric", month: "long", year: "numeric" };
const WEEKDAY: Intl.DateTimeFormatOptions = { weekday: "short", day: "numeric", month: "long" };
const WEEKDAY_YEAR: Intl.DateTimeFormatOptions = { weekday: "short", day: "numeric", month: "long", year: "numeric" };
const MONTH: Intl.DateTimeFormatOptions = { month: "long" };
const MONTH_YEAR: Intl.DateTimeFormatOptions = { month: "long", year: "numeric" };
const MONTH_SHORT: Intl.DateTimeFormatOptions = { month: "short" };
const MONTH_SHORT_YEAR: Intl.DateTimeFormatOptions = { month: "short", year: "numeric" };

const sameYear = (date: string, today: string) => date.slice(0, 4) === today.slice(0, 4);
// "декабрь 2026 г." reads as a label; the year's "г." is left to sentences.
const bare = (text: string) => text.replace(/\s+г\.$/, "");

/** "17 декабря", "17 декабря 2025 г." */
export function dayText(date: string, today: string, language: Locale): string {
  return formatDateIn(language, date, sameYear(date, today) ? DAY : DAY_YEAR) || date;
}

/** "17 декабря" without the year: a line under its month's heading. */
export function dayInMonthText(date: string, language: Locale): string {
  return formatDateIn(language, date, DAY) || date;
}

/** "чт, 17 декабря": a day header of the feed. */
export function weekdayText(date: string, today: string, language: Locale): string {
  return formatDateIn(language, date, sameYear(date, today) ? WEEKDAY : WEEKDAY_YEAR) || date;
}

/** "декабрь", "январь 2027": a month heading. */
export function monthText(month: string, today: string, language: Locale): string {
  const text = bare(formatDateIn(language, `${month}-01`, sameYear(month, today) ? MONTH : MONTH_YEAR)) || month;
  return text.charAt(0).toLocaleUpperCase(language) + text.slice(1);
}

/** "дек", "янв. 2027": a month under a bar; a two-digit year would read as a day. */
export function monthShortText(month: string, today: string, language: Locale): string {
  return bare(formatDateIn(language, `${month}-01`, sameYear(month, today) ? MONTH_SHORT : MONTH_SHORT_YEAR)).replace(/\.$/, "") || month;
}
