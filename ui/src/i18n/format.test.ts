import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  formatBytes,
  formatCompact,
  formatDate,
  formatDuration,
  formatNumber,
  formatRubles,
  formatShortDate,
  formatTime,
  readDate,
} from "./format";
import { loadLanguage, setLanguagePreference, type Language } from "./language";
import { hitTime } from "../workspace/search/search";

// Node's ICU writes the Russian group separator as a no-break space.
const nb = (text: string) => text.replace(/_/g, "\u00a0");

function inLanguage(language: Language) {
  setLanguagePreference(language);
}

// Formatting is what is checked here, not the loading of a language.
beforeAll(() => loadLanguage("en"));
beforeEach(() => localStorage.clear());

describe.each([
  ["ru", nb("1_023 Б"), "1 КБ", "1,5 КБ", "10 КБ", "1 МБ", "1 ГБ", nb("1_024 ГБ"), "0 Б"],
  ["en", "1,023 B", "1 KB", "1.5 KB", "10 KB", "1 MB", "1 GB", "1,024 GB", "0 B"],
] as const)("bytes in %s", (language, b1023, kb1, kb15, kb10, mb1, gb1, gb1024, zero) => {
  it("steps units by 1,024 with a fraction digit only below 10", () => {
    inLanguage(language);
    expect(formatBytes(1023)).toBe(b1023);
    expect(formatBytes(1024)).toBe(kb1);
    expect(formatBytes(1536)).toBe(kb15);
    expect(formatBytes(10_240)).toBe(kb10);
    expect(formatBytes(1024 ** 2)).toBe(mb1);
    expect(formatBytes(1024 ** 3)).toBe(gb1);
    expect(formatBytes(1024 ** 4)).toBe(gb1024);
  });

  it("reads negative, non-finite and non-number sizes as nothing", () => {
    inLanguage(language);
    for (const bad of [-1, Number.NaN, Number.POSITIVE_INFINITY, "12" as unknown as number, null as unknown as number]) {
      expect(formatBytes(bad)).toBe(zero);
    }
  });
});

describe("compact numbers", () => {
  it.each([
    [950, "950", "950"],
    [999.4, "999", "999"],
    [999.5, "1 тыс", "1K"],
    [12_345, "12,3 тыс", "12.3K"],
    [100_000, "100 тыс", "100K"],
    [999_499, "999 тыс", "999K"],
    [999_500, "1 млн", "1M"],
    [1_234_567, "1,23 млн", "1.23M"],
    [-1_500, "-1,5 тыс", "-1.5K"],
    [1e25, "10000000000000000000 млн", "10000000000000000000M"],
    [Number.NaN, "—", "—"],
    [Number.NEGATIVE_INFINITY, "—", "—"],
  ])("%d reads %s / %s", (n, ruText, enText) => {
    inLanguage("ru");
    expect(formatCompact(n)).toBe(ruText);
    inLanguage("en");
    expect(formatCompact(n)).toBe(enText);
  });
});

describe("durations", () => {
  it.each([
    [0, "0 с", "0 s"],
    [-5, "0 с", "0 s"],
    [Number.NaN, "0 с", "0 s"],
    [400, "1 с", "1 s"],
    [59_400, "59 с", "59 s"],
    [59_600, "60 с", "60 s"],
    [60_000, "1 мин", "1 min"],
    [90_000, "2 мин", "2 min"],
    [3_569_999, "59 мин", "59 min"],
    [3_570_000, "1 ч", "1 h"],
    [3_600_000, "1 ч", "1 h"],
    [5_400_000, "1 ч 30 мин", "1 h 30 min"],
  ])("%d ms reads %s / %s", (ms, ruText, enText) => {
    inLanguage("ru");
    expect(formatDuration(ms)).toBe(ruText);
    inLanguage("en");
    expect(formatDuration(ms)).toBe(enText);
  });
});

describe("rubles", () => {
  it.each([
    [1500, undefined, nb("1_500_₽"), "₽1,500"],
    [1500.5, undefined, nb("1_500,50_₽"), "₽1,500.50"],
    [1500.5, false, nb("1_501_₽"), "₽1,501"],
    [1500, true, nb("1_500,00_₽"), "₽1,500.00"],
    [-20, undefined, nb("-20_₽"), "-₽20"],
    [Number.NaN, undefined, "—", "—"],
  ])("%d (fractions %s)", (n, fractions, ruText, enText) => {
    inLanguage("ru");
    expect(formatRubles(n, fractions)).toBe(ruText);
    inLanguage("en");
    expect(formatRubles(n, fractions)).toBe(enText);
  });
});

describe("numbers, dates and times", () => {
  it("follows the effective language", () => {
    inLanguage("ru");
    expect(formatNumber(1234567.891)).toBe(nb("1_234_567,891"));
    expect(formatDate("2024-03-05")).toBe("5 марта 2024 г.");
    expect(formatTime(new Date(2024, 2, 5, 9, 7))).toBe("09:07");
    inLanguage("en");
    expect(formatNumber(1234567.891)).toBe("1,234,567.891");
    expect(formatDate("2024-03-05")).toBe("March 5, 2024");
    expect(formatNumber(Number.NaN)).toBe("—");
  });

  // One clock per language: the bell, search and the sections' HH:MM agree in English too.
  it.each(["ru", "en"] as const)("writes the time of day in %s as 24-hour HH:MM wherever it is shown", (language) => {
    inLanguage(language);
    const morning = new Date(2026, 11, 17, 7, 38);
    const evening = new Date(2026, 11, 17, 19, 5);
    expect([formatTime(morning), formatTime(evening), formatTime(evening, { hour: "2-digit", minute: "2-digit" })]).toEqual(["07:38", "19:05", "19:05"]);
    expect(hitTime(evening.toISOString(), new Date(2026, 11, 17, 22, 0))).toBe("19:05");
  });

  it("formats what is not a date as an empty text", () => {
    for (const language of ["ru", "en"] as const) {
      inLanguage(language);
      for (const bad of ["not a date", "", "2024-13-45x", Number.NaN, new Date(Number.NaN)]) {
        expect(formatDate(bad)).toBe("");
        expect(formatTime(bad)).toBe("");
        expect(formatShortDate(bad)).toBe("");
      }
    }
  });

  it("reads other date texts through the platform parser", () => {
    expect(readDate("2024-03-05T10:00:00Z").getTime()).toBe(Date.UTC(2024, 2, 5, 10));
    const date = new Date(2020, 0, 1);
    expect(readDate(date)).toBe(date);
  });
});

describe("a day text far from UTC", () => {
  const original = process.env.TZ;
  afterAll(() => {
    process.env.TZ = original;
  });

  it.each(["Pacific/Kiritimati", "America/Adak", "UTC"])("keeps 2024-03-05 on the 5th in %s", (zone) => {
    process.env.TZ = zone;
    // The zone must really apply, or this case proves nothing.
    const expectedOffset = { "Pacific/Kiritimati": -840, "America/Adak": 600, UTC: 0 }[zone];
    expect(new Date(2024, 2, 5).getTimezoneOffset()).toBe(expectedOffset);
    const day = readDate("2024-03-05");
    expect([day.getFullYear(), day.getMonth(), day.getDate(), day.getHours()]).toEqual([2024, 2, 5, 0]);
    inLanguage("ru");
    expect(formatShortDate("2024-03-05")).toBe("5 мар");
    expect(formatShortDate("2024-12-31")).toBe("31 дек");
    inLanguage("en");
    expect(formatShortDate("2024-03-05")).toBe("Mar 5");
    expect(formatDate("2024-01-01")).toBe("January 1, 2024");
  });
});

describe("bad input", () => {
  const bad: unknown[] = [Number.NaN, Infinity, -Infinity, -1, 1e308, -1e308, "12", "abc", null, undefined, {}, [], true];

  it.each(["ru", "en"] as const)("never throws and never prints NaN or Invalid Date (%s)", (language) => {
    inLanguage(language);
    const formatters: Array<(v: never) => string> = [
      formatNumber,
      formatDate,
      formatTime,
      formatShortDate,
      formatBytes,
      formatRubles,
      formatCompact,
      formatDuration,
    ];
    for (const format of formatters) {
      for (const value of bad) {
        const text = format(value as never);
        expect(typeof text).toBe("string");
        expect(text).not.toMatch(/NaN|Invalid|undefined|Infinity|∞/);
      }
    }
    expect(formatBytes(-1e308)).toBe(language === "ru" ? "0 Б" : "0 B");
    expect(formatDuration("5000" as never)).toBe(language === "ru" ? "0 с" : "0 s");
    expect(formatCompact("5000" as never)).toBe("—");
  });
});
