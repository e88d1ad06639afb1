// @vitest-environment node
// Formatting 100,000 mixed numbers, sizes and dates in both languages: through the locale
// formatters, through Intl with a formatter built per call, and through Intl with formatters
// cached per locale. The formatters should stay within 1.5× of the cached form.
//   npx vitest bench --run src/i18n/format.bench.ts

import { bench, describe } from "vitest";
import { formatBytesIn, formatDateIn, formatNumberIn, formatShortDateIn, type Locale } from "./intl";

const COUNT = 100_000;
const TAGS: Record<Locale, string> = { ru: "ru-RU", en: "en-US" };
const UNITS: Record<Locale, string[]> = { ru: ["Б", "КБ", "МБ", "ГБ"], en: ["B", "KB", "MB", "GB"] };

interface Item {
  language: Locale;
  kind: 0 | 1 | 2 | 3; // number, size, short date, long date
  value: number;
  date: Date;
}

const items: Item[] = Array.from({ length: COUNT }, (_, i) => ({
  language: i % 2 === 0 ? "ru" : "en",
  kind: (i % 4) as Item["kind"],
  value: ((i * 7919) % 10_000_000) / 7,
  date: new Date(2020 + (i % 6), i % 12, 1 + (i % 28), i % 24, i % 60),
}));

const NUMBER: Intl.NumberFormatOptions = { maximumFractionDigits: 2 };
const WHOLE: Intl.NumberFormatOptions = { maximumFractionDigits: 0 };
const ONE: Intl.NumberFormatOptions = { maximumFractionDigits: 1 };
const SHORT: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };
const LONG: Intl.DateTimeFormatOptions = { day: "numeric", month: "long", year: "numeric" };

function scaled(n: number): [number, number] {
  let unit = 0;
  while (n >= 1024 && unit < 3) {
    n /= 1024;
    unit += 1;
  }
  return [n, unit];
}

function run(
  number: (l: Locale, o: Intl.NumberFormatOptions) => Intl.NumberFormat,
  date: (l: Locale, o: Intl.DateTimeFormatOptions) => Intl.DateTimeFormat,
): number {
  let total = 0;
  for (const item of items) {
    const l = item.language;
    let text: string;
    if (item.kind === 0) {
      text = number(l, NUMBER).format(item.value);
    } else if (item.kind === 1) {
      const [n, unit] = scaled(item.value);
      text = `${number(l, unit === 0 || n >= 10 ? WHOLE : ONE).format(n)} ${UNITS[l][unit]}`;
    } else {
      text = date(l, item.kind === 2 ? SHORT : LONG).format(item.date);
    }
    total += text.length;
  }
  return total;
}

const cachedNumbers = new Map<string, Intl.NumberFormat>();
const cachedDates = new Map<string, Intl.DateTimeFormat>();
const cached = {
  number: (l: Locale, o: Intl.NumberFormatOptions) => {
    const key = l + (o === NUMBER ? "n" : o === WHOLE ? "w" : "o");
    let f = cachedNumbers.get(key);
    if (!f) cachedNumbers.set(key, (f = new Intl.NumberFormat(TAGS[l], o)));
    return f;
  },
  date: (l: Locale, o: Intl.DateTimeFormatOptions) => {
    const key = l + (o === SHORT ? "s" : "l");
    let f = cachedDates.get(key);
    if (!f) cachedDates.set(key, (f = new Intl.DateTimeFormat(TAGS[l], o)));
    return f;
  },
};

describe("100,000 mixed numbers, sizes and dates", () => {
  bench("locale formatters", () => {
    let total = 0;
    for (const item of items) {
      const l = item.language;
      const text =
        item.kind === 0
          ? formatNumberIn(l, item.value, NUMBER)
          : item.kind === 1
            ? formatBytesIn(l, item.value)
            : item.kind === 2
              ? formatShortDateIn(l, item.date)
              : formatDateIn(l, item.date);
      total += text.length;
    }
    if (total === 0) throw new Error("nothing formatted");
  });

  bench("Intl, cached per locale", () => {
    run(cached.number, cached.date);
  });

  bench(
    "Intl, built per call",
    () => {
      run(
        (l, o) => new Intl.NumberFormat(TAGS[l], o),
        (l, o) => new Intl.DateTimeFormat(TAGS[l], o),
      );
    },
    // About 25 s a pass: one pass, no warm-up.
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 },
  );
});
