// When the calendar's reminders fall due and what they say. The root's
// reminder loop reads them through `ReminderSource` and keeps the fired list;
// this side only computes fire times, so it never needs state of its own.

import { addDays, isDateText, nextOccurrence } from "../dates";
import type { DueReminder, ReminderSource } from "./notifications";
import type { Dictionary } from "../../i18n/dictionaries";
import { currentLanguage, dictionaryFor, type Language } from "../../i18n/language";
import type { CalendarState, CalEvent, CalItem, CalSettings, Todo } from "./model";
import { defaultSettings } from "./model";
import { durationText } from "./labels";
import { durationWords } from "./wording";
import { localDay, localText, zonedToUtc } from "./zones";

interface Slot {
  slot: number;
  minutes: number;
}

interface Fire {
  slot: number;
  fireAt: number;
  occurrence: string;
  minutes: number;
  /** The occurrence's start in the item's zone, or null for an all-day item. */
  start: number | null;
}

function timedStart(item: CalItem, settings: CalSettings): { time: string; tz: string } | null {
  if (item.kind === "event") return item.allDay ? null : { time: item.start.slice(11), tz: item.tz };
  return item.due && item.due.length > 10 ? { time: item.due.slice(11), tz: item.tz ?? settings.tz } : null;
}

/** The item's series dates on or after a day (a task: its due day, then its series). */
function nextDate(item: CalItem, from: string): string | null {
  if (item.kind === "event") return nextOccurrence(item.start.slice(0, 10), item.repeat, from, item.skip);
  if (!item.due) return null;
  const due = item.due.slice(0, 10);
  if (due >= from) return due;
  return item.repeat ? nextOccurrence(item.anchor ?? due, item.repeat, from) : null;
}

function slotsOf(item: CalItem, settings: CalSettings): Slot[] {
  const timed = timedStart(item, settings);
  if (!timed) return item.kind === "todo" || item.remind?.length ? [{ slot: 0, minutes: 0 }] : [];
  const remind = item.remind ?? (item.kind === "todo" ? [0] : []);
  return remind.slice(0, 3).map((minutes, slot) => ({ slot, minutes }));
}

/** Each slot's next fire time after `from`, searching at most eight occurrences on. */
export function reminderTimes(item: CalItem, settings: CalSettings, from: number): Fire[] {
  if (item.kind === "todo" && (item.doneAt || !item.due)) return [];
  const timed = timedStart(item, settings);
  const out: Fire[] = [];
  for (const { slot, minutes } of slotsOf(item, settings)) {
    const tz = timed?.tz ?? settings.tz;
    let day = addDays(localDay(from + minutes * 60_000, tz), -1);
    for (let tries = 0; tries < 8; tries++) {
      const occurrence = nextDate(item, day);
      if (!occurrence || !isDateText(occurrence)) break;
      const start = timed ? zonedToUtc(`${occurrence}T${timed.time}`, tz) : null;
      const fireAt = start !== null ? start - minutes * 60_000 : zonedToUtc(`${occurrence}T${settings.dayStart}`, settings.tz);
      if (fireAt > from) {
        out.push({ slot, fireAt, occurrence, minutes, start });
        break;
      }
      day = addDays(occurrence, 1);
    }
  }
  if (item.kind === "event" && item.snooze && timed && item.snooze.start.slice(11) === timed.time) {
    const s = item.snooze;
    const day = s.start.slice(0, 10);
    if (nextOccurrence(item.start.slice(0, 10), item.repeat, day, item.skip) === day) {
      const start = zonedToUtc(s.start, item.tz);
      const fireAt = start - s.before * 60_000;
      if (fireAt > from) {
        const i = out.findIndex((f) => f.slot === s.slot);
        const fire = { slot: s.slot, fireAt, occurrence: day, minutes: s.before, start };
        if (i < 0) out.push(fire);
        else if (fireAt < out[i].fireAt) out[i] = fire;
      }
    }
  }
  return out;
}

/** The words a reminder is shown in: the interface language's texts and its way of saying a duration. */
export interface ReminderWords {
  notify: Dictionary["calendar"]["notify"];
  duration(minutes: number): string;
}

const russianDictionary = dictionaryFor("ru").calendar;
/** Russian says "через час", not "через 1 час", as the agent's own wording does. */
const RUSSIAN: ReminderWords = { notify: russianDictionary.notify, duration: durationWords };

export function reminderWords(language: Language): ReminderWords {
  const d = dictionaryFor(language).calendar;
  // Until the English texts have loaded the dictionary is the Russian one, and so are its words.
  return d === russianDictionary ? RUSSIAN : { notify: d.notify, duration: (minutes) => durationText(minutes, d) };
}

export function reminderText(item: CalItem, fire: Fire, settings: CalSettings, words: ReminderWords = RUSSIAN): { title: string; body: string } {
  const t = words.notify;
  const time = fire.start !== null ? localText(fire.start, (item as CalEvent | Todo).tz ?? settings.tz).slice(11) : null;
  if (!settings.pushText) return { title: t.hidden, body: time ?? localText(fire.fireAt, settings.tz).slice(11) };
  if (item.kind === "todo") return { title: t.todo(item.title), body: time ?? t.todoDay };
  if (time === null) return { title: item.title, body: t.allDay };
  const when = fire.minutes === 0 ? t.now : t.lead(words.duration(fire.minutes));
  return { title: item.title, body: `${when} — ${time}${item.place ? ` · ${item.place}` : ""}` };
}

/** Every reminder firing in [from, to], by time then slot. */
export function dueReminders(state: CalendarState, from: number, to: number, words: ReminderWords = RUSSIAN): DueReminder[] {
  const settings = state.settings ?? defaultSettings();
  const out: (DueReminder & { slot: number })[] = [];
  // A reminder fires at most 28 days before its item: a one-off item outside
  // that reach (with a day to spare for zones) cannot fire in this window.
  const earliest = addDays(new Date(from).toISOString().slice(0, 10), -2);
  const latest = addDays(new Date(to).toISOString().slice(0, 10), 30);
  for (const item of [...state.events, ...state.todos]) {
    if (!item.repeat) {
      const day = (item.kind === "event" ? item.end ?? item.start : item.due ?? "").slice(0, 10);
      const startDay = (item.kind === "event" ? item.start : item.due ?? "").slice(0, 10);
      if (!day || day < earliest || startDay > latest) continue;
    }
    for (const fire of reminderTimes(item, settings, from - 1)) {
      if (fire.fireAt > to) continue;
      out.push({
        key: `${item.id}:${fire.slot}:${fire.fireAt}`,
        // Reminders fired before the key named the fire time are still known by their occurrence.
        formerKey: `${item.id}:${fire.occurrence}:${fire.slot}`,
        fireAt: fire.fireAt,
        slot: fire.slot,
        ...reminderText(item, fire, settings, words),
      });
    }
  }
  out.sort((a, b) => a.fireAt - b.fireAt || a.slot - b.slot);
  return out.map(({ slot: _slot, ...r }) => r);
}

/** The calendar store as the root's reminder loop reads it. */
export function reminderSource(store: { readonly loaded: boolean; load(): Promise<void>; sync(): Promise<void> }, state: () => CalendarState): ReminderSource {
  return {
    get loaded() {
      return store.loaded;
    },
    load: () => store.load(),
    sync: () => store.sync(),
    channels: () => (state().settings ?? defaultSettings()).channels,
    // Read at each tick, so a reminder speaks the language the interface has at that moment.
    due: (from, to) => dueReminders(state(), from, to, reminderWords(currentLanguage())),
  };
}
