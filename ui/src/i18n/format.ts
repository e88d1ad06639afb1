// Locale formatters for screens: numbers, dates, sizes, money and durations
// in the format of the effective language ("ru-RU" or "en-US"). Each reads the
// language at the call, so a text built now keeps the language it was built in.

import {
  formatBytesIn,
  formatCompactIn,
  formatDateIn,
  formatDurationIn,
  formatNumberIn,
  formatRublesIn,
  formatShortDateIn,
  formatTimeIn,
} from "./intl";
import { currentLanguage } from "./language";

export { readDate } from "./intl";

export const formatNumber = (value: number, options?: Intl.NumberFormatOptions): string =>
  formatNumberIn(currentLanguage(), value, options);

/** Day, long month and year by default; an invalid date gives "". */
export const formatDate = (value: Date | string | number, options?: Intl.DateTimeFormatOptions): string =>
  formatDateIn(currentLanguage(), value, options);

/** Two-digit hour and minute by default; an invalid date gives "". */
export const formatTime = (value: Date | string | number, options?: Intl.DateTimeFormatOptions): string =>
  formatTimeIn(currentLanguage(), value, options);

/** "5 мар" or "Mar 5". */
export const formatShortDate = (value: Date | string | number): string => formatShortDateIn(currentLanguage(), value);

/** "1,5 КБ" or "1.5 KB"; negative and non-finite sizes read "0 Б" / "0 B". */
export const formatBytes = (n: number): string => formatBytesIn(currentLanguage(), n);

/** Rubles with the narrow symbol; kopecks when asked, by default only when there are any. */
export const formatRubles = (n: number, fractions?: boolean): string => formatRublesIn(currentLanguage(), n, fractions);

/** "1,23 млн" or "1.23M"; a non-finite value reads "—". */
export const formatCompact = (n: number): string => formatCompactIn(currentLanguage(), n);

/** "1 ч 30 мин" or "1 h 30 min" from milliseconds. */
export const formatDuration = (ms: number): string => formatDurationIn(currentLanguage(), ms);
