import { describe, expect, it } from "vitest";
import type { VaultRecord } from "../vault/types";
import {
  dayList,
  deleteWithScope,
  deriveCalendar,
  describeWhen,
  durationWords,
  endSeriesBefore,
  eventOccurrences,
  freeWindows,
  itemData,
  moveOccurrence,
  nearbyItems,
  overdueTodos,
  readEvent,
  readSettings,
  remindWords,
  repeatWords,
  setDone,
  splitSeries,
  timeLabel,
  todoOccurrences,
  type CalEvent,
  type Scope,
  type Todo,
} from ".";

let seq = 0;
const rec = (kind: string, data: Record<string, unknown>, id = `c${++seq}`): VaultRecord => ({ id, kind, updatedAt: 1_700_000_000_000 + seq, deleted: false, data });
const ev = (data: Record<string, unknown>, id?: string) => rec("event", { title: "Событие", tz: "Europe/Moscow", ...data }, id);
const todo = (data: Record<string, unknown>, id?: string) => rec("todo", { title: "Дело", ...data }, id);
const MSK = "Europe/Moscow";
const eventOf = (data: Record<string, unknown>, id?: string) => readEvent(ev(data, id)) as CalEvent;

describe("day lists look only at records that can reach the range", () => {
  // Every record expanded on its own must give the same lists as the indexed day list.
  const records: VaultRecord[] = [];
  const zones = [MSK, "Asia/Tokyo", "America/New_York", "Pacific/Kiritimati"];
  for (let i = 0; i < 400; i++) {
    const day = new Date(Date.UTC(2026, 10, 1) + (i % 90) * 86_400_000).toISOString().slice(0, 10);
    const end = new Date(Date.UTC(2026, 10, 1) + ((i % 90) + (i % 11)) * 86_400_000).toISOString().slice(0, 10);
    const time = `${String(i % 24).padStart(2, "0")}:${i % 2 ? "30" : "00"}`;
    const tz = zones[i % zones.length];
    if (i % 5 === 0) records.push(todo({ title: `Дело ${i}`, due: i % 10 ? day : `${day}T${time}`, tz, ...(i % 15 === 0 ? { repeat: { freq: "week" } } : {}) }));
    else if (i % 7 === 0) records.push(ev({ title: `Отпуск ${i}`, allDay: true, start: day, end, tz }));
    else records.push(ev({ title: `Встреча ${i}`, start: `${day}T${time}`, end: `${end}T${time}`, tz, ...(i % 13 === 0 ? { repeat: { freq: "day", interval: 3 } } : {}) }));
  }
  const state = deriveCalendar(records);
  it.each([
    ["2026-12-01", "2026-12-31", MSK],
    ["2026-11-20", "2027-01-05", "Asia/Tokyo"],
    ["2026-12-10", "2026-12-10", "Pacific/Pago_Pago"],
  ])("%s…%s in %s", (from, to, tz) => {
    const naive = new Map<string, string[]>();
    for (const e of state.events) for (const o of eventOccurrences(e, from, to, tz)) naive.set(o.date, [...(naive.get(o.date) ?? []), `${o.id}@${o.start ?? ""}`]);
    for (const t of state.todos) for (const o of todoOccurrences(t, "2026-01-01", "2027-12-31", tz)) if (o.date >= from && o.date <= to) naive.set(o.date, [...(naive.get(o.date) ?? []), `${o.id}@${o.start ?? ""}`]);
    const listed = dayList(state, { from, to, tz });
    expect(listed.length).toBeGreaterThan(0);
    expect(new Map(listed.map((d) => [d.date, d.items.map((o) => `${o.id}@${o.start ?? ""}`).sort()]))).toEqual(new Map([...naive].map(([d, l]) => [d, l.sort()])));
  });
});

describe("occurrences in the viewer's zone", () => {
  const day = (records: VaultRecord[], from: string, to: string, tz = MSK) =>
    dayList(deriveCalendar(records), { from, to, tz }).map((d) => [d.date, d.items.map((o) => `${o.title} ${timeLabel(o)}${o.endDate ? ` →${o.endDate}` : ""}`)]);

  it.each([
    ["an event late in the evening ends the next day", [ev({ title: "Поезд", start: "2026-12-17T23:30", end: "2026-12-18T01:00" })], "2026-12-17", "2026-12-18", MSK, [["2026-12-17", ["Поезд 23:30–01:00 →2026-12-18"]]]],
    ["Tokyo 08:00 seen from Moscow is 02:00 the same day", [ev({ title: "Созвон", start: "2026-12-17T08:00", tz: "Asia/Tokyo" })], "2026-12-17", "2026-12-17", MSK, [["2026-12-17", ["Созвон 02:00"]]]],
    ["a three-day all-day event when the range begins on its second day", [ev({ title: "Отпуск", allDay: true, start: "2026-12-16", end: "2026-12-18" })], "2026-12-17", "2026-12-19", MSK, [["2026-12-17", ["Отпуск весь день"]], ["2026-12-18", ["Отпуск весь день"]]]],
    ["a weekly series without its skipped date", [ev({ title: "Йога", start: "2026-12-01T19:00", end: "2026-12-01T20:00", repeat: { freq: "week" }, skip: ["2026-12-08"] })], "2026-12-01", "2026-12-15", MSK, [["2026-12-01", ["Йога 19:00–20:00"]], ["2026-12-15", ["Йога 19:00–20:00"]]]],
    ["a stored event with an invalid start is skipped", [ev({ title: "Битое", start: "2026-12-17T25:00" }), ev({ title: "Целое", start: "2026-12-17T10:00" })], "2026-12-17", "2026-12-17", MSK, [["2026-12-17", ["Целое 10:00"]]]],
    [
      "order: all-day, timed, tasks; open before done; by time then title",
      [
        todo({ title: "Купить", due: "2026-12-17", doneAt: "2026-12-17T10:00:00Z" }),
        todo({ title: "Позвонить", due: "2026-12-17T09:00", tz: MSK }),
        todo({ title: "Написать", due: "2026-12-17" }),
        ev({ title: "Яблоко", start: "2026-12-17T10:00" }),
        ev({ title: "арбуз", start: "2026-12-17T10:00" }),
        ev({ title: "Праздник", allDay: true, start: "2026-12-17" }),
      ],
      "2026-12-17",
      "2026-12-17",
      MSK,
      [["2026-12-17", ["Праздник весь день", "арбуз 10:00", "Яблоко 10:00", "Позвонить 09:00", "Написать ", "Купить "]]],
    ],
    ["a repeating task from its due day, every other day", [todo({ title: "Полить", due: "2026-12-15", repeat: { freq: "day", interval: 2 } })], "2026-12-16", "2026-12-20", MSK, [["2026-12-17", ["Полить "]], ["2026-12-19", ["Полить "]]]],
  ])("%s", (_name, records, from, to, tz, expected) => expect(day(records as VaultRecord[], from, to, tz)).toEqual(expected));

  it("lists every day with empty and marks an event without end as about an hour", () => {
    const list = dayList(deriveCalendar([ev({ start: "2026-12-17T10:00" })]), { from: "2026-12-16", to: "2026-12-18", tz: MSK, empty: true });
    expect(list.map((d) => [d.date, d.weekday, d.items.length])).toEqual([["2026-12-16", 3, 0], ["2026-12-17", 4, 1], ["2026-12-18", 5, 0]]);
    expect(list[1].items[0]).toMatchObject({ endAssumed: true, end: "11:00" });
  });

  it("lists overdue open tasks only", () => {
    const state = deriveCalendar([todo({ title: "a", due: "2026-12-10" }), todo({ title: "b", due: "2026-12-10", doneAt: "x" }), todo({ title: "c", due: "2026-12-17" }), todo({ title: "d" })]);
    expect(overdueTodos(state, "2026-12-17").map((t) => t.title)).toEqual(["a"]);
  });
});

describe("stored data", () => {
  it("writes unknown keys back unchanged after an edit and drops invalid known ones", () => {
    const stored = { title: "Встреча", start: "2026-12-17T10:00", tz: MSK, future: { nested: [1, "два"] }, colour: "red", remind: [5, 60, 5], repeat: { freq: "week", byDay: [9] } };
    const e = readEvent(rec("event", stored))!;
    expect(e.remind).toEqual([60, 5]);
    expect(e.repeat).toBeUndefined();
    const data = itemData({ ...e, title: "Встреча с Олей" });
    expect(JSON.parse(JSON.stringify(data))).toEqual({ future: { nested: [1, "два"] }, colour: "red", title: "Встреча с Олей", allDay: false, start: "2026-12-17T10:00", tz: MSK, remind: [60, 5], source: "form", createdAt: e.createdAt });
  });

  it("applies the settings defaults field by field", () => {
    expect(readSettings({ tz: "Mars/Phobos", dayStart: "8:00", weekStart: 7, channels: ["pc", "fax"], brief: true }, MSK)).toEqual({
      tz: MSK, dayStart: "09:00", defaultRemind: 15, weekStart: 7, channels: ["push", "pc"], pushText: true, brief: true,
    });
  });
});

describe("free windows and nearby items", () => {
  it("walks the busy periods of overlapping events", () => {
    const state = deriveCalendar([ev({ start: "2026-12-17T10:00", end: "2026-12-17T11:00" }), ev({ start: "2026-12-17T10:30", end: "2026-12-17T12:00" }), ev({ allDay: true, start: "2026-12-17" })]);
    expect(freeWindows(state, { date: "2026-12-17", minutes: 60, tz: MSK })).toEqual([
      { date: "2026-12-17", from: "09:00", to: "10:00" },
      { date: "2026-12-17", from: "12:00", to: "22:00" },
    ]);
    // From now on, rounded up to 5 minutes; a gap shorter than asked is no window.
    expect(freeWindows(state, { date: "2026-12-17", minutes: 60, tz: MSK, now: Date.UTC(2026, 11, 17, 6, 2) })).toEqual([{ date: "2026-12-17", from: "12:00", to: "22:00" }]);
    expect(freeWindows(state, { date: "2026-12-17", minutes: 0, tz: MSK })).toEqual([]);
  });

  it("puts overlapping items first and keeps at most three", () => {
    const records = [
      ev({ title: "A", start: "2026-12-17T08:00", end: "2026-12-17T09:00" }),
      ev({ title: "B", start: "2026-12-17T10:30", end: "2026-12-17T11:30" }),
      ev({ title: "C", start: "2026-12-17T20:00" }),
      ev({ title: "D", start: "2026-12-17T12:00" }),
    ];
    const state = deriveCalendar(records);
    const written = eventOf({ title: "Новое", start: "2026-12-17T11:00", end: "2026-12-17T12:00" }, "new");
    expect(nearbyItems(state, written, { tz: MSK }).map((n) => [n.item.title, n.near])).toEqual([["A", false], ["B", true], ["D", false]]);
  });
});

describe("series edits", () => {
  const weekly = (extra: Record<string, unknown> = {}) => eventOf({ title: "Планёрка", start: "2026-12-01T10:00", end: "2026-12-01T11:00", repeat: { freq: "week" }, ...extra }, "s1");

  it("splits a counted series at its fourth occurrence into 3 and 7, moving the later skips", () => {
    const series = weekly({ repeat: { freq: "week", count: 10 }, skip: ["2026-12-08", "2026-12-29"] });
    const edited = { ...series, start: "2026-12-23T12:00", end: "2026-12-23T13:00" }; // 4th occurrence 2026-12-22, moved a day on
    const { old, written } = splitSeries(series, "following", "2026-12-22", edited, { id: "n1", now: "2026-12-17T00:00:00Z" });
    expect(old?.repeat).toEqual({ freq: "week", count: 3 });
    expect(old?.skip).toEqual(["2026-12-08"]);
    expect(written).toMatchObject({ id: "n1", source: "agent", createdAt: "2026-12-17T00:00:00Z", repeat: { freq: "week", count: 7 }, skip: ["2026-12-30"] });
  });

  it.each([
    ["one", "2026-12-15", { skip: ["2026-12-15"] }],
    ["following", "2026-12-15", { repeat: { freq: "week", until: "2026-12-14" } }],
    ["following", "2026-12-01", null],
    ["all", "2026-12-15", null],
  ] as [Scope, string, Record<string, unknown> | null][])("deletes with scope %s at %s", (scope, occurrence, keep) => {
    const result = deleteWithScope(weekly(), scope, occurrence);
    if (keep === null) expect(result).toEqual({ remove: true });
    else expect(result.remove ? null : result.keep).toMatchObject(keep);
  });

  it("edits the whole series and shifts its skips with it; one occurrence becomes a single record", () => {
    const series = weekly({ skip: ["2026-12-15"] });
    const whole = splitSeries(series, "all", "2026-12-08", { ...series, start: "2026-12-02T10:00", end: "2026-12-02T11:00" }, { id: "x", now: "" });
    expect(whole.old).toBeNull();
    expect(whole.written).toMatchObject({ id: "s1", skip: ["2026-12-16"] });
    const one = splitSeries(series, "one", "2026-12-08", moveOccurrence(series, "2026-12-09", "one"), { id: "n2", now: "t" });
    expect(one.old?.skip).toEqual(["2026-12-08", "2026-12-15"]);
    expect(one.written).toMatchObject({ id: "n2", start: "2026-12-09T10:00", end: "2026-12-09T11:00" });
    expect(one.written.repeat).toBeUndefined();
    expect(endSeriesBefore(series, "2026-12-15").skip).toBeUndefined();
  });

  it("moves a weekly task's due on when done and not back when undone", () => {
    const t: Todo = { id: "t", kind: "todo", title: "Отчёт", due: "2026-12-17T18:00", repeat: { freq: "week" }, source: "form", createdAt: "", updatedAt: 0, extra: {} };
    const done = setDone(t, true, "2026-12-17T15:00:00Z");
    expect(done).toMatchObject({ next: "2026-12-24", todo: { due: "2026-12-24T18:00", anchor: "2026-12-17" } });
    expect(done.todo.doneAt).toBeUndefined();
    expect(setDone(done.todo, false, "").todo.due).toBe("2026-12-24T18:00");
    expect(setDone({ ...t, repeat: undefined }, true, "now").todo.doneAt).toBe("now");
  });
});

describe("Russian wording", () => {
  it.each([
    [10_080, "неделю"], [20_160, "2 недели"], [1440, "день"], [7200, "5 дней"], [60, "час"], [180, "3 часа"], [1260, "21 час"], [1, "минуту"], [22, "22 минуты"], [11, "11 минут"], [90, "1 ч 30 мин"],
  ])("duration %d → %s", (m, words) => expect(durationWords(m)).toBe(words));

  it("says repeats and reminders", () => {
    expect(repeatWords({ freq: "week", byDay: [1, 3] })).toBe("каждую неделю по пн, ср");
    expect(repeatWords({ freq: "day", interval: 21, count: 3 })).toBe("каждый 21 день, 3 раза");
    expect(repeatWords({ freq: "month", interval: 2, until: "2027-06-30" })).toBe("каждые 2 месяца до 30.06.2027");
    expect(remindWords([0, 60, 1440], "10:00")).toBe("напомню за день, за час и в 10:00");
    expect(remindWords([0], undefined)).toBe("напомню в начале");
  });

  it.each([
    [{ start: "2026-12-17T10:00", end: "2026-12-17T11:30", remind: [15] }, "сегодня, 10:00–11:30, напомню за 15 минут"],
    [{ start: "2026-12-18T23:30", end: "2026-12-19T01:00" }, "завтра, 23:30 – сб, 19 декабря, 01:00"],
    [{ start: "2026-12-21T08:00", tz: "Asia/Tokyo" }, "пн, 21 декабря, 08:00 (Asia/Tokyo), около часа"],
    [{ allDay: true, start: "2027-01-04", end: "2027-01-06" }, "пн, 4 января 2027 – ср, 6 января 2027"],
    [{ allDay: true, start: "2026-12-16", repeat: { freq: "year" } }, "вчера, весь день, каждый год"],
  ])("describes %j", (data, words) => expect(describeWhen(eventOf(data), { today: "2026-12-17", tz: MSK })).toBe(words));

  it("describes tasks", () => {
    const state = deriveCalendar([todo({ title: "a", repeat: { freq: "day" } }, "a"), todo({ title: "b", due: "2026-12-18T09:00", tz: "Europe/Berlin", remind: [0] }, "b")]);
    expect(describeWhen(state.byId.get("a")!, { today: "2026-12-17", tz: MSK })).toBe("без даты, каждый день");
    expect(describeWhen(state.byId.get("b")!, { today: "2026-12-17", tz: MSK })).toBe("завтра, 09:00 (Europe/Berlin), напомню в 09:00");
  });

  it("expands an event once per series date within the range", () => {
    expect(eventOccurrences(eventOf({ start: "2026-12-01T10:00", repeat: { freq: "day", count: 3 } }), "2026-11-01", "2027-01-01", MSK).map((o) => o.occurrence)).toEqual(["2026-12-01", "2026-12-02", "2026-12-03"]);
  });
});
