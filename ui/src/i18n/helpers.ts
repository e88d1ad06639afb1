// Small functions the dictionaries' text functions share. Each language has its
// own set under the same names, so a Russian and an English function of one key
// read alike.

import { formatCompactIn, formatNumberIn, numberFormat, type Locale } from "./intl";
import { pluralEn, pluralRu } from "./plural";

const TWO_DIGITS: Intl.NumberFormatOptions = { maximumFractionDigits: 2 };
const UNGROUPED: Intl.NumberFormatOptions = { useGrouping: false, maximumFractionDigits: 20 };

function numberWith(language: Locale) {
  /** A number in the language's format with at most two fraction digits. */
  return (n: unknown): string => formatNumberIn(language, typeof n === "string" && n.trim() ? Number(n) : n, TWO_DIGITS);
}

function plainWith(language: Locale) {
  /** A number without digit grouping, up to 20 fraction digits (amounts as typed). */
  return (n: unknown): string => {
    const value = typeof n === "string" && n.trim() ? Number(n) : n;
    return typeof value === "number" && Number.isFinite(value) ? numberFormat(language, UNGROUPED).format(value) : "—";
  };
}

/** The non-empty parts, joined by single spaces. */
export function join(...parts: ReadonlyArray<string | null | undefined | false>): string {
  return parts
    .filter((part): part is string => typeof part === "string" && part.trim() !== "")
    .map((part) => part.trim())
    .join(" ");
}

/** A text argument as shown: missing reads as empty. */
export function str(value: unknown): string {
  if (value === null || value === undefined) return "";
  return String(value);
}

const MONTHS_EN = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const MONTHS_RU_GENITIVE = [
  "января", "февраля", "марта", "апреля", "мая", "июня",
  "июля", "августа", "сентября", "октября", "ноября", "декабря",
];
const MONTHS_RU_PREPOSITIONAL = [
  "январе", "феврале", "марте", "апреле", "мае", "июне",
  "июле", "августе", "сентябре", "октябре", "ноябре", "декабре",
];

const EN_UNITS = {
  day: ["day", "days"],
  week: ["week", "weeks"],
  month: ["month", "months"],
  year: ["year", "years"],
} as const;

const num = { ru: numberWith("ru"), en: numberWith("en") };
const plain = { ru: plainWith("ru"), en: plainWith("en") };

export const ruh = {
  quote: (text: unknown): string => `«${str(text)}»`,
  num: num.ru,
  /** Thousands and millions with their suffixes: "300 тыс". */
  compact: (n: unknown): string => formatCompactIn("ru", n),
  plain: plain.ru,
  join,
  str,
  /** "задача", "задачи", "задач" by n. */
  plural: pluralRu,
  /** n and the noun in its form: "3 файла". */
  count: (n: unknown, one: string, few: string, many: string): string =>
    `${num.ru(n)} ${pluralRu(Number(n) || 0, one, few, many)}`,
  monthsGenitive: MONTHS_RU_GENITIVE,
  monthsPrepositional: MONTHS_RU_PREPOSITIONAL,
  tasks: (n: unknown): string => `${num.ru(n)} ${pluralRu(Number(n) || 0, "задача", "задачи", "задач")}`,
};

export const enh = {
  quote: (text: unknown): string => `“${str(text)}”`,
  num: num.en,
  plain: plain.en,
  join,
  str,
  /** Singular for exactly one. */
  plural: pluralEn,
  /** n and the noun in its form: "3 files". */
  count: (n: unknown, singular: string, plural: string): string =>
    `${num.en(n)} ${pluralEn(Number(n) || 0, singular, plural)}`,
  /** The same with the number in the compact form: "300K credits". */
  compactCount: (n: unknown, singular: string, plural: string): string =>
    `${formatCompactIn("en", n)} ${pluralEn(Number(n) || 0, singular, plural)}`,
  months: MONTHS_EN,
  /** "day" or "days", "week" or "weeks", … by n. */
  unit: (n: unknown, unit: keyof typeof EN_UNITS): string =>
    pluralEn(Number(n) || 0, EN_UNITS[unit][0], EN_UNITS[unit][1]),
  tasks: (n: unknown): string => `${num.en(n)} ${pluralEn(Number(n) || 0, "task", "tasks")}`,
};
