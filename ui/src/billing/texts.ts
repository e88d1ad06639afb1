// Texts the credits cards and the billing section build from numbers: dates,
// prices and the usage period, in the language of the dictionary given.

import { ru, type Dictionary } from "../i18n/dictionaries";
import { formatDateIn, formatDurationIn, formatRublesIn } from "../i18n/intl";
import type { Locale } from "../i18n/intl";
import { usagePeriodIsFull, type UsageSummary } from "./credits";

export const languageOf = (d: Dictionary): Locale => (d === ru ? "ru" : "en");

/** A day and a month ("3 мая", "May 3"). */
export function dayMonth(d: Dictionary, at: number): string {
  return formatDateIn(languageOf(d), at, { day: "numeric", month: "long" });
}

/** Whole roubles ("490 ₽"). */
export function rubles(d: Dictionary, amount: number): string {
  return formatRublesIn(languageOf(d), amount, false);
}

/** Roubles with kopecks when there are any (refunds). */
export function money(d: Dictionary, amount: number): string {
  return formatRublesIn(languageOf(d), amount);
}

export function duration(d: Dictionary, ms: number): string {
  return formatDurationIn(languageOf(d), ms);
}

/** The usage view's period, headline and short line. */
export function usageTexts(summary: UsageSummary, now: number, d: Dictionary): { period: string; headline: string; shortLine: string } {
  const u = d.account.usage;
  const period = usagePeriodIsFull(summary, now) ? u.lastDays(summary.periodDays) : u.since(dayMonth(d, summary.since));
  const tasks = summary.groups.length;
  const time = summary.totalWorkMs > 0 ? duration(d, summary.totalWorkMs) : null;
  return {
    period,
    headline: u.headline(period, summary.totalCredits, tasks, time),
    shortLine: u.shortLine(period, tasks, summary.totalCredits),
  };
}
