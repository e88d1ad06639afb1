import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadLanguage, setLanguagePreference } from "../../i18n/language";
import { remindedKey, ReminderLoop, type DueReminder, type ReminderNotifier } from "./notifications";
import type { VaultRecord } from "../vault/types";
import { deriveCalendar } from "./model";
import { dueReminders, reminderSource } from "./reminders";

const MSK = "Europe/Moscow";
let seq = 0;
const rec = (kind: string, data: Record<string, unknown>, id = `r${++seq}`): VaultRecord => ({ id, kind, updatedAt: 1, deleted: false, data });
const at = (local: string) => Date.parse(`${local}:00+03:00`);
const settings = (data: Record<string, unknown>) => rec("settings", { tz: MSK, ...data }, "settings");

function notifier() {
  return {
    permission: vi.fn(async () => "granted" as const),
    request: vi.fn(async () => "granted" as const),
    show: vi.fn(async (_r: DueReminder) => undefined),
    showWeb: vi.fn(async (_r: DueReminder) => undefined),
  } satisfies ReminderNotifier;
}

/** Runs the root's loop over this calendar from `start` to `end`, tick by tick. */
async function run(records: VaultRecord[], start: string, end: string, restartAt?: string) {
  const state = deriveCalendar(records, MSK);
  const source = reminderSource({ loaded: true, load: async () => undefined, sync: async () => undefined }, () => state);
  const n = notifier();
  let now = at(start);
  let loop = new ReminderLoop({ userId: "u1", source, notifier: n, now: () => now });
  for (; now <= at(end); now += 20_000) {
    if (restartAt && now === at(restartAt)) loop = new ReminderLoop({ userId: "u1", source, notifier: n, now: () => now });
    await loop.tick();
  }
  return n.show.mock.calls.map(([r]) => `${new Date(r.fireAt + 3 * 3_600_000).toISOString().slice(5, 16)} ${r.title} | ${r.body}`);
}

beforeAll(() => loadLanguage("en"));
beforeEach(() => localStorage.clear());
afterEach(() => setLanguagePreference("ru"));

describe("reminders through the root's loop", () => {
  it("fires a daily event's two reminders once each per day, also across a restart", async () => {
    const daily = rec("event", { title: "Зарядка", start: "2026-12-01T09:00", end: "2026-12-01T09:30", tz: MSK, repeat: { freq: "day" }, remind: [15, 0], place: "Зал" });
    expect(await run([daily], "2026-12-16T08:00", "2026-12-17T09:10", "2026-12-16T08:50")).toEqual([
      "12-16T08:45 Зарядка | Через 15 минут — 09:00 · Зал",
      "12-16T09:00 Зарядка | Сейчас — 09:00 · Зал",
      "12-17T08:45 Зарядка | Через 15 минут — 09:00 · Зал",
      "12-17T09:00 Зарядка | Сейчас — 09:00 · Зал",
    ]);
  });

  it.each([
    [
      "a skipped occurrence moves to the next one",
      [rec("event", { title: "Йога", start: "2026-12-03T19:00", tz: MSK, repeat: { freq: "week" }, skip: ["2026-12-17"], remind: [60] })],
      ["12-24T18:00 Йога | Через час — 19:00"],
    ],
    ["an all-day event at the day start", [settings({ dayStart: "08:30" }), rec("event", { title: "День рождения Оли", allDay: true, start: "2026-12-18", tz: MSK, remind: [0] })], ["12-18T08:30 День рождения Оли | Сегодня, весь день"]],
    ["the evening before an event at 10:00", [rec("event", { title: "Врач", start: "2026-12-19T10:00", tz: MSK, remind: [840] })], ["12-18T20:00 Врач | Через 14 часов — 10:00"]],
    ["a timed task at its time, and an untimed one at the day start", [settings({}), rec("todo", { title: "Позвонить маме", due: "2026-12-18T18:00", tz: MSK }), rec("todo", { title: "Купить хлеб", due: "2026-12-19" })], ["12-18T18:00 Пора: Позвонить маме | 18:00", "12-19T09:00 Пора: Купить хлеб | Дело на сегодня"]],
    ["the texts hidden when the settings say so", [settings({ pushText: false }), rec("event", { title: "Тайна", start: "2026-12-18T12:00", tz: MSK, remind: [0] })], ["12-18T12:00 Напоминание | 12:00"]],
  ])("%s", async (_name, records, expected) => {
    const state = deriveCalendar(records, MSK);
    const shown = dueReminders(state, at("2026-12-17T00:00"), at("2026-12-26T00:00"));
    expect(shown.map((r) => `${new Date(r.fireAt + 3 * 3_600_000).toISOString().slice(5, 16)} ${r.title} | ${r.body}`)).toEqual(expected);
  });

  it.each<[string[], boolean]>([
    [["telegram"], false],
    [["push", "telegram"], false],
    [[], false],
    [["push"], true],
    [["pc"], true],
    [["telegram", "pc"], true],
  ])("the loop with the channels %j shows the reminder on this computer: %s", async (channels, shows) => {
    const event = rec("event", { title: "Созвон", start: "2026-12-18T12:00", tz: MSK, remind: [0] });
    expect(await run([settings({ channels }), event], "2026-12-18T11:50", "2026-12-18T12:10")).toEqual(shows ? ["12-18T12:00 Созвон | Сейчас — 12:00"] : []);
  });

  it("speaks the interface language at the moment it fires", async () => {
    setLanguagePreference("en");
    const records = [
      settings({}),
      rec("event", { title: "Dentist", start: "2026-12-18T15:00", tz: MSK, remind: [90, 15], place: "Tverskaya 5" }),
      rec("event", { title: "Olga's birthday", allDay: true, start: "2026-12-19", tz: MSK, remind: [0] }),
      rec("todo", { title: "Pay rent", due: "2026-12-19" }),
    ];
    expect(await run(records, "2026-12-18T13:20", "2026-12-18T14:50")).toEqual(["12-18T13:30 Dentist | In 1 hour 30 min — 15:00 · Tverskaya 5", "12-18T14:45 Dentist | In 15 min — 15:00 · Tverskaya 5"]);
    expect(await run(records, "2026-12-19T08:50", "2026-12-19T09:05")).toEqual(["12-19T09:00 Olga's birthday | Today, all day", "12-19T09:00 Time for: Pay rent | A to-do for today"]);
    localStorage.clear();
    expect(await run([settings({ pushText: false }), records[1]], "2026-12-18T14:40", "2026-12-18T14:50")).toEqual(["12-18T14:45 Reminder | 15:00"]);
  });

  it("keys a reminder by record, slot and fire time, and does not repeat one stored under the older key", async () => {
    const event = rec("event", { title: "Планёрка", start: "2026-12-18T10:00", tz: MSK, remind: [30, 0] }, "ev1");
    const [first, second] = dueReminders(deriveCalendar([event], MSK), at("2026-12-18T09:00"), at("2026-12-18T10:00"));
    expect([first.key, second.key]).toEqual([`ev1:0:${at("2026-12-18T09:30")}`, `ev1:1:${at("2026-12-18T10:00")}`]);
    // The 09:30 reminder was shown before the key changed; the 10:00 one was not.
    localStorage.setItem(remindedKey("u1"), JSON.stringify({ "ev1:2026-12-18:0": at("2026-12-18T09:30") }));
    expect(await run([event], "2026-12-18T09:40", "2026-12-18T10:05")).toEqual(["12-18T10:00 Планёрка | Сейчас — 10:00"]);
    expect(Object.keys(JSON.parse(localStorage.getItem(remindedKey("u1"))!))).toContain(`ev1:1:${at("2026-12-18T10:00")}`);
  });
});
