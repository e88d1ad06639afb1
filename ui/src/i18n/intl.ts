// Locale formatting for a given language, over Intl formatters built once per
// language and option set: building one costs far more than using it. This
// module knows nothing of the current language, so the dictionaries can use
// it while they load.

export type Locale = "ru" | "en";

const TAGS: Record<Locale, string> = { ru: "ru-RU", en: "en-US" };

export function localeTag(language: Locale): string {
  return TAGS[language];
}

const numberCache = new Map<string, Intl.NumberFormat>();
const dateCache = new Map<string, Intl.DateTimeFormat>();
// Options objects a caller keeps (the usual case) skip the text key.
const numberByOptions = { ru: new WeakMap<object, Intl.NumberFormat>(), en: new WeakMap<object, Intl.NumberFormat>() };
const dateByOptions = { ru: new WeakMap<object, Intl.DateTimeFormat>(), en: new WeakMap<object, Intl.DateTimeFormat>() };

function cacheKey(language: Locale, options: object | undefined): string {
  return options ? `${language}|${JSON.stringify(options)}` : language;
}

export function numberFormat(language: Locale, options?: Intl.NumberFormatOptions): Intl.NumberFormat {
  let format = options ? numberByOptions[language].get(options) : undefined;
  if (format) return format;
  const key = cacheKey(language, options);
  format = numberCache.get(key);
  if (!format) {
    format = new Intl.NumberFormat(TAGS[language], options);
    numberCache.set(key, format);
  }
  if (options) numberByOptions[language].set(options, format);
  return format;
}

export function dateFormat(language: Locale, options?: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let format = options ? dateByOptions[language].get(options) : undefined;
  if (format) return format;
  const key = cacheKey(language, options);
  format = dateCache.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(TAGS[language], options);
    dateCache.set(key, format);
  }
  if (options) dateByOptions[language].set(options, format);
  return format;
}

/** A finite number from a formatter's input, or NaN: texts and other values never format. */
export function finite(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : Number.NaN;
}

const DASH = "—";

export function formatNumberIn(language: Locale, value: unknown, options?: Intl.NumberFormatOptions): string {
  const n = finite(value);
  if (Number.isNaN(n)) return DASH;
  try {
    return numberFormat(language, options).format(n);
  } catch {
    return numberFormat(language).format(n);
  }
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A date from a value: a date stays; "YYYY-MM-DD" is local midnight of that
 * day (the platform would read it as UTC midnight and shift the day west of
 * Greenwich); anything else goes to the platform's parser.
 */
export function readDate(value: unknown): Date {
  if (value instanceof Date) return value;
  if (typeof value === "string") {
    const day = ISO_DAY.exec(value.trim());
    if (day) {
      const date = new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
      // Year 0-99 would otherwise be read as 1900-1999.
      date.setFullYear(Number(day[1]));
      return date;
    }
    return new Date(value);
  }
  if (typeof value === "number") return new Date(value);
  return new Date(Number.NaN);
}

function validDate(value: unknown): Date | null {
  const date = readDate(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

const DATE_DEFAULT: Intl.DateTimeFormatOptions = { day: "numeric", month: "long", year: "numeric" };
const TIME_DEFAULT: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };
const SHORT_EN: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };

/**
 * The same wall-clock reading as a UTC moment. A cached formatter keeps the
 * time zone it was built in, so after the system zone changes it would shift
 * days; formatting the local reading in UTC follows the zone the date's own
 * getters see now, and the formatter stays cached.
 */
function wallClock(date: Date): Date {
  const utc = new Date(
    Date.UTC(2000, date.getMonth(), date.getDate(), date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds()),
  );
  utc.setUTCFullYear(date.getFullYear());
  return utc;
}

const utcVariants = new WeakMap<Intl.DateTimeFormatOptions, Intl.DateTimeFormatOptions>();

function inUtc(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormatOptions {
  let variant = utcVariants.get(options);
  if (!variant) {
    variant = { ...options, timeZone: "UTC" };
    utcVariants.set(options, variant);
  }
  return variant;
}

const clockVariants = new WeakMap<Intl.DateTimeFormatOptions, Intl.DateTimeFormatOptions>();

/**
 * A clock reads 07:38 in both languages: the calendar and the notes write HH:MM, and an English
 * "07:38 AM" beside them would be a second form. A caller may still ask for hour12 itself.
 */
function dayClock(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormatOptions {
  if (options.hour === undefined || options.hour12 !== undefined || options.hourCycle !== undefined) return options;
  let variant = clockVariants.get(options);
  if (!variant) {
    variant = { ...options, hourCycle: "h23" };
    clockVariants.set(options, variant);
  }
  return variant;
}

function formatDateWith(language: Locale, value: unknown, given: Intl.DateTimeFormatOptions): string {
  const date = validDate(value);
  if (!date) return "";
  const options = dayClock(given);
  try {
    // A caller's own zone (or zone name) needs the real moment.
    if (options.timeZone !== undefined) return dateFormat(language, options).format(date);
    if (options.timeZoneName !== undefined) return new Intl.DateTimeFormat(localeTag(language), options).format(date);
    return dateFormat(language, inUtc(options)).format(wallClock(date));
  } catch {
    return "";
  }
}

export function formatDateIn(language: Locale, value: unknown, options?: Intl.DateTimeFormatOptions): string {
  return formatDateWith(language, value, options ?? DATE_DEFAULT);
}

export function formatTimeIn(language: Locale, value: unknown, options?: Intl.DateTimeFormatOptions): string {
  return formatDateWith(language, value, options ?? TIME_DEFAULT);
}

export const MONTHS_SHORT_RU = ["янв", "фев", "мар", "апр", "мая", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"];

export function formatShortDateIn(language: Locale, value: unknown): string {
  if (language === "en") return formatDateWith(language, value, SHORT_EN);
  const date = validDate(value);
  return date ? `${date.getDate()} ${MONTHS_SHORT_RU[date.getMonth()]}` : "";
}

const BYTE_UNITS: Record<Locale, readonly string[]> = {
  ru: ["Б", "КБ", "МБ", "ГБ"],
  en: ["B", "KB", "MB", "GB"],
};
const WHOLE: Intl.NumberFormatOptions = { maximumFractionDigits: 0 };
const ONE_DIGIT: Intl.NumberFormatOptions = { maximumFractionDigits: 1 };

export function formatBytesIn(language: Locale, value: unknown): string {
  const units = BYTE_UNITS[language];
  let n = finite(value);
  if (Number.isNaN(n) || n < 0) return `0 ${units[0]}`;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const options = unit === 0 || n >= 10 ? WHOLE : ONE_DIGIT;
  return `${numberFormat(language, options).format(n)} ${units[unit]}`;
}

export function formatRublesIn(language: Locale, value: unknown, fractions?: boolean): string {
  const n = finite(value);
  if (Number.isNaN(n)) return DASH;
  const withFractions = fractions ?? !Number.isInteger(n);
  const digits = withFractions ? 2 : 0;
  return numberFormat(language, {
    style: "currency",
    currency: "RUB",
    currencyDisplay: "narrowSymbol",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(n);
}

// Plain digits without grouping; trailing zeros drop out by themselves.
const SCALED = [0, 1, 2].map(
  (digits) => new Intl.NumberFormat("en-US", { useGrouping: false, maximumFractionDigits: digits }),
);

function scaled(language: Locale, value: number): string {
  const size = Math.abs(value);
  const digits = size >= 100 ? 0 : size >= 10 ? 1 : 2;
  const text = SCALED[digits].format(value);
  return language === "ru" ? text.replace(".", ",") : text;
}

export function formatCompactIn(language: Locale, value: unknown): string {
  const n = finite(value);
  if (Number.isNaN(n)) return DASH;
  const size = Math.abs(n);
  if (size >= 999_500) return language === "ru" ? `${scaled(language, n / 1e6)} млн` : `${scaled(language, n / 1e6)}M`;
  if (size >= 999.5) return language === "ru" ? `${scaled(language, n / 1e3)} тыс` : `${scaled(language, n / 1e3)}K`;
  return SCALED[0].format(Math.round(n) || 0);
}

const DURATION_UNITS: Record<Locale, { s: string; min: string; h: string }> = {
  ru: { s: "с", min: "мин", h: "ч" },
  en: { s: "s", min: "min", h: "h" },
};

export function formatDurationIn(language: Locale, value: unknown): string {
  const units = DURATION_UNITS[language];
  const ms = finite(value);
  if (Number.isNaN(ms) || ms <= 0) return `0 ${units.s}`;
  const whole = numberFormat(language, WHOLE);
  if (ms < 60_000) return `${whole.format(Math.max(1, Math.round(ms / 1000)))} ${units.s}`;
  const minutes = Math.round(ms / 60_000);
  if (minutes < 60) return `${whole.format(minutes)} ${units.min}`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0
    ? `${whole.format(hours)} ${units.h}`
    : `${whole.format(hours)} ${units.h} ${whole.format(rest)} ${units.min}`;
}
