// What the user's own words name: the hours, the weekdays and the days of the
// month. The calendar tools compare the model's arguments with these, so a day
// or an hour the model made up is asked about instead of written.

import { localText } from "./zones";

interface Tok {
  t: string;
  num: boolean;
  start: number;
  end: number;
}

/** Lower case, "ё" as "е", "пол-второго" as "пол второго". */
export const normaliseSaid = (text: string): string => text.toLowerCase().replace(/ё/g, "е").replace(/пол-/g, "пол ");

function tokens(text: string): Tok[] {
  const out: Tok[] = [];
  for (const m of text.matchAll(/\d+(?:[:.]\d+)*|[a-zа-я]+|[%₽$€]|[-–—]/g)) out.push({ t: m[0], num: /^\d/.test(m[0]), start: m.index!, end: m.index! + m[0].length });
  return out;
}

const HOUR_WORDS: Record<string, number> = {
  ноль: 0,
  час: 1,
  одного: 1,
  два: 2,
  двух: 2,
  три: 3,
  трех: 3,
  четыре: 4,
  четырех: 4,
  пять: 5,
  пяти: 5,
  шесть: 6,
  шести: 6,
  семь: 7,
  семи: 7,
  восемь: 8,
  восьми: 8,
  девять: 9,
  девяти: 9,
  десять: 10,
  десяти: 10,
  одиннадцать: 11,
  одиннадцати: 11,
  двенадцать: 12,
  двенадцати: 12,
  тринадцать: 13,
  четырнадцать: 14,
  пятнадцать: 15,
  шестнадцать: 16,
  семнадцать: 17,
  восемнадцать: 18,
  девятнадцать: 19,
  двадцать: 20,
  // English, as a person with the English interface writes it: "at ten", "ten am".
  one: 1,
  two: 2,
  three: 3,
  four: 4,
  five: 5,
  six: 6,
  seven: 7,
  eight: 8,
  nine: 9,
  ten: 10,
  eleven: 11,
  twelve: 12,
};
const AFTER_TWENTY: Record<string, number> = { один: 1, одна: 1, два: 2, две: 2, три: 3, четыре: 4 };
const ORDINALS = ["первого", "второго", "третьего", "четвертого", "пятого", "шестого", "седьмого", "восьмого", "девятого", "десятого", "одиннадцатого", "двенадцатого"];
const PREPOSITIONS = new Set(["в", "во", "к", "ко", "до", "с", "со", "от", "около", "после", "примерно", "часам", "at", "from", "until", "till", "around", "by", "before", "after"]);
// "o'clock" is read as the tokens "o" and "clock".
const HOUR_AFTER = new Set(["час", "часа", "часов", "ч", "ночи", "утра", "дня", "вечера", "o", "oclock"]);
// "10 am", "3 pm", "10:30 p.m." (read as "p" "m"): the hour on the 24-hour clock.
function meridiem(toks: Tok[], i: number): "am" | "pm" | null {
  const w = toks[i]?.t;
  if (w === "am" || w === "pm") return w;
  if ((w === "a" || w === "p") && toks[i + 1]?.t === "m") return w === "a" ? "am" : "pm";
  return null;
}
const COUNT_WORDS: Record<string, number> = { пару: 2, пара: 2, два: 2, две: 2, три: 3, четыре: 4, пять: 5, десять: 10, пятнадцать: 15, двадцать: 20, тридцать: 30, сорок: 40 };
const MONTH_STEMS = ["январ", "феврал", "март", "апрел", "мая", "май", "июн", "июл", "август", "сентябр", "октябр", "ноябр", "декабр"];
const UNIT_PREFIXES = ["числ", "мин", "руб", "раз", "дн", "сут", "недел", "месяц", "мес", "год", "человек", "чел"];
const UNIT_WORDS = new Set(["р", "г", "гр", "мл", "л", "шт", "кг", "лет", "км", "м", "см", "%", "₽", "$", "€"]);
const DASHES = new Set(["-", "–", "—"]);
const DAY_SUFFIX = /^-?(?:ого|ое|го|му|е)(?![а-я])/;

const isMonth = (w: string | undefined): boolean => !!w && MONTH_STEMS.some((s) => w.startsWith(s));

/** An hour said in words at index i: the hour and how many tokens it takes. */
function hourWordAt(toks: Tok[], i: number): { h: number; len: number } | null {
  const w = toks[i]?.t;
  if (w === undefined || !(w in HOUR_WORDS)) return null;
  if (w === "двадцать" && toks[i + 1] && toks[i + 1].t in AFTER_TWENTY) return { h: 20 + AFTER_TWENTY[toks[i + 1].t], len: 2 };
  return { h: HOUR_WORDS[w], len: 1 };
}

/** A word after "на" that makes the number a length of time, not an hour. */
function durationAt(toks: Tok[], i: number): boolean {
  const w = toks[i]?.t;
  if (!w) return false;
  if (w === "час" || w === "часа" || w === "часов") return !["дня", "ночи", "утра", "вечера"].includes(toks[i + 1]?.t ?? "");
  return ["дн", "сут", "недел", "месяц", "минут", "мин"].some((p) => w.startsWith(p));
}

/** A number followed by something that is not a time: a month, a unit, a day range. */
function nonTimeAfter(text: string, toks: Tok[], i: number): boolean {
  if (DAY_SUFFIX.test(text.slice(toks[i].end))) return true;
  const next = toks[i + 1];
  if (!next) return false;
  if (HOUR_AFTER.has(next.t)) return false;
  if (isMonth(next.t) || UNIT_WORDS.has(next.t) || UNIT_PREFIXES.some((p) => next.t.startsWith(p))) return true;
  return (DASHES.has(next.t) || next.t === "по") && !!toks[i + 2]?.num && isMonth(toks[i + 3]?.t);
}

/** The hours the user's text says, as 0…24. `now` and `zone` place «через N минут». */
export function hoursSaid(userText: string, now: number, zone: string): Set<number> {
  const text = normaliseSaid(userText);
  const toks = tokens(text);
  const out = new Set<number>();
  const hourOf = (ms: number) => Number(localText(ms, zone).slice(11, 13));
  for (let i = 0; i < toks.length; i++) {
    const { t } = toks[i];
    const prev = toks[i - 1]?.t;
    if (t === "полдень" || t.startsWith("полудн") || t === "noon" || t === "midday") out.add(12);
    if (t.startsWith("полноч") || t === "midnight") out.add(0);
    // «половина третьего», «четверть второго», «пол второго», «полвторого»: the hour before.
    if (t.startsWith("половин") || t.startsWith("четверт") || t === "пол") {
      const o = ORDINALS.indexOf(toks[i + 1]?.t ?? "");
      if (o >= 0) out.add(o);
    } else if (t.startsWith("пол") && ORDINALS.includes(t.slice(3))) out.add(ORDINALS.indexOf(t.slice(3)));
    if (t === "без" && toks[i + 1] && toks[i + 2]) {
      const h = toks[i + 2].num ? (/^\d{1,2}$/.test(toks[i + 2].t) ? Number(toks[i + 2].t) : -1) : (hourWordAt(toks, i + 2)?.h ?? -1);
      if (h >= 0 && h <= 24) {
        out.add(h);
        out.add((h + 23) % 24);
      }
    }
    if (t === "через") {
      let minutes: number | null = null;
      const a = toks[i + 1]?.t;
      if (a === "полчаса") minutes = 30;
      else if (a === "полтора" && (toks[i + 2]?.t ?? "").startsWith("час")) minutes = 90;
      else {
        let n = 1;
        let j = i + 1;
        if (toks[j]?.num && /^\d+$/.test(toks[j].t)) n = Number(toks[j++].t);
        else if (toks[j] && toks[j].t in COUNT_WORDS) n = COUNT_WORDS[toks[j++].t];
        const unit = toks[j]?.t ?? "";
        if (unit.startsWith("минут") || unit === "мин") minutes = n;
        else if (unit.startsWith("час") || unit === "ч") minutes = n * 60;
      }
      if (minutes !== null) {
        out.add(hourOf(now + minutes * 60_000));
        out.add(hourOf(now + (minutes + 30) * 60_000));
      }
    }
    if (prev === "через" || prev === "без") continue;
    if (!toks[i].num) {
      const word = hourWordAt(toks, i);
      if (!word) continue;
      const after = toks[i + word.len]?.t;
      const half = meridiem(toks, i + word.len);
      if (half) {
        out.add((word.h % 12) + (half === "pm" ? 12 : 0));
        i += word.len - 1;
        continue;
      }
      const counts =
        t === "час" ? !!prev && PREPOSITIONS.has(prev) : prev === "на" ? !durationAt(toks, i + word.len) : (!!prev && PREPOSITIONS.has(prev)) || (!!after && HOUR_AFTER.has(after));
      if (counts) out.add(word.h);
      i += word.len - 1;
      continue;
    }
    const groups = t.split(/[:.]/);
    if (groups.length > 2 || groups[0].length > 2) continue;
    const h = Number(groups[0]);
    const half = h <= 12 ? meridiem(toks, i + 1) : null;
    if (half) {
      out.add((h % 12) + (half === "pm" ? 12 : 0));
      continue;
    }
    if (h > 24 || nonTimeAfter(text, toks, i)) continue;
    const after = toks[i + 1]?.t;
    const prepBefore = !!prev && PREPOSITIONS.has(prev);
    const hourAfter = !!after && HOUR_AFTER.has(after);
    if (t.includes(":")) out.add(h);
    else if (t.includes(".")) {
      if (Number(groups[1]) > 12 || prepBefore || prev === "на" || hourAfter) out.add(h);
    } else if (prev === "на" ? !durationAt(toks, i + 1) : prepBefore || hourAfter) out.add(h);
  }
  return out;
}

/** Whether a "HH:mm" time is one of the hours said (3 covers 15:00, 12 or 24 covers 00:00). */
export function timeSaid(time: string, hours: Set<number>): boolean {
  const h = Number(time.slice(0, 2));
  return hours.has(h) || (h >= 12 && hours.has(h - 12)) || (h === 0 && (hours.has(12) || hours.has(24)));
}

const WEEKDAY_FORMS: [RegExp, number][] = [
  [/^(?:понедельник(?:а|у|ом|е|и|ов|ам|ами|ах)?|пн|mondays?)$/, 1],
  [/^(?:вторник(?:а|у|ом|е|и|ов|ам|ами|ах)?|вт|tuesdays?)$/, 2],
  [/^(?:сред(?:а|у|ы|е|ой|ою|ам|ами|ах)|ср|wednesdays?)$/, 3],
  [/^(?:четверг(?:а|у|ом|е|и|ов|ам|ами|ах)?|чт|thursdays?)$/, 4],
  [/^(?:пятниц(?:а|у|ы|е|ей|ею|ам|ами|ах)|пт|fridays?)$/, 5],
  [/^(?:суббот(?:а|у|ы|е|ой|ою|ам|ами|ах)|сб|saturdays?)$/, 6],
  [/^(?:воскресень(?:е|я|ю|ем|и|ям|ями|ях)|воскресение|вс|sundays?)$/, 7],
];

/** The weekdays the text names (whole words), in the order first named. */
export function weekdaysSaid(userText: string): number[] {
  const out: number[] = [];
  for (const w of normaliseSaid(userText).match(/[a-zа-я]+/g) ?? []) {
    const hit = WEEKDAY_FORMS.find(([re]) => re.test(w));
    if (hit && !out.includes(hit[1])) out.push(hit[1]);
  }
  return out;
}

/** The days of the month the text names («5-го», «5 числа», «5 декабря», «с 14 по 18 декабря», «18.12»), in order. */
export function monthDaysSaid(userText: string): number[] {
  const text = normaliseSaid(userText);
  const toks = tokens(text);
  const out: number[] = [];
  const add = (d: number) => {
    if (d >= 1 && d <= 31 && !out.includes(d)) out.push(d);
  };
  for (let i = 0; i < toks.length; i++) {
    const tok = toks[i];
    if (!tok.num) continue;
    const groups = tok.t.split(/[:.]/);
    if (groups.length === 1) {
      if (groups[0].length > 2) continue;
      const d = Number(groups[0]);
      const next = toks[i + 1]?.t;
      if (DAY_SUFFIX.test(text.slice(tok.end)) || next?.startsWith("числ") || isMonth(next)) add(d);
      else if ((DASHES.has(next ?? "") || next === "по") && toks[i + 2]?.num && isMonth(toks[i + 3]?.t)) add(d);
      continue;
    }
    if (tok.t.includes(":") || groups.length > 3 || groups[0].length > 2 || groups[1].length > 2) continue;
    const prev = toks[i - 1]?.t;
    const month = Number(groups[1]);
    if (month >= 1 && month <= 12 && !(prev && (PREPOSITIONS.has(prev) || prev === "на"))) add(Number(groups[0]));
  }
  return out;
}

/** Whether the text says "today" in so many words. */
export const saysToday = (userText: string): boolean => /(?:^|[^a-zа-я])(?:сегодня|нынче|today|tonight)(?![a-zа-я])/.test(normaliseSaid(userText));
