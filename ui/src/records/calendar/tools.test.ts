import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../../agent/testing/harness";
import type { RunOptions } from "../../agent/runtime/AgentRuntime";
import { backendTransport } from "../finance/testing";
import { registerSection, sectionStoreOver, unregisterSection } from "../sections";
import { InPageRecordsBackend } from "../testing/inPageBackend";
import { inMemoryStorage } from "../vault/memoryStorage";
import { VaultSync } from "../vault/VaultSync";
import { calendarModule } from "./section";
import { addDays, localText } from "./zones";
import { calendarLine, calendarWrites, justWrittenLine, normaliseWhen, runCalendarTool, type CalendarContext } from "./tools";

const BASE = "/vault/v1/calendar";
const MSK = "Europe/Moscow";
// Thursday 2026-12-17, 12:00 in Moscow.
const NOW = Date.UTC(2026, 11, 17, 9, 0);

async function engine(records: { id: string; kind: string; data: Record<string, unknown> }[] = []) {
  const backend = new InPageRecordsBackend();
  for (const r of records) backend.put(BASE, { id: r.id, kind: r.kind, updatedAt: 1000, data: r.data });
  const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage(), now: () => NOW });
  await sync.load();
  await sync.sync();
  return { sync, backend };
}

const ctx = (extra: Partial<CalendarContext> = {}): CalendarContext => ({ now: NOW, timeZone: MSK, userText: "", op: "task1:1:c1", ...extra });
const stored = (backend: InPageRecordsBackend) => backend.dump(BASE).records.filter((r) => !r.deleted);

describe("normaliseWhen", () => {
  const run = (args: Record<string, unknown>, userText = "", kind: "event" | "todo" = "event", confirmed = false) => normaliseWhen(args, { now: NOW, tz: MSK, userText, kind, confirmed });
  it.each([
    // weekday
    ["a Thursday date for «в пятницу в 15»", { date: "2026-12-17", weekday: "пт", time: "15:00" }, "в пятницу в 15", "date_mismatch", ["Четверг, 17 декабря · 15:00", "Пятница, 18 декабря · 15:00"]],
    ["a weekday without date is the next one, never today", { weekday: "чт", time: "15:00" }, "в четверг в 15", "ok:2026-12-24T15:00", undefined],
    ["the text names Friday, the date is a Thursday", { date: "2026-12-17", time: "15:00" }, "в пятницу в 15", "date_mismatch", ["Четверг, 17 декабря · 15:00", "Пятница, 18 декабря · 15:00"]],
    ["a named weekday in another case", { date: "2026-12-21" }, "до понедельника", "ok:2026-12-21", undefined],
    ["today's weekday without «сегодня»", { date: "2026-12-17", time: "15:00" }, "в четверг в 15", "needs_confirmation", ["Сегодня, 17 декабря · 15:00", "Четверг, 24 декабря · 15:00"]],
    ["today's weekday with «сегодня»", { date: "2026-12-17", time: "15:00" }, "сегодня в четверг в 15", "ok:2026-12-17T15:00", undefined],
    // day of month
    ["the text names the 5th, the date is the 6th", { date: "2027-01-06" }, "5-го января", "date_mismatch", ["Среда, 6 января 2027", "Вторник, 5 января 2027"]],
    ["a day that the date's month lacks", { date: "2027-02-10" }, "30 числа", "date_mismatch", undefined],
    ["a day range before a month", { date: "2026-12-18", end_date: "2026-12-20" }, "с 18 по 20 декабря", "ok:2026-12-18", undefined],
    ["a day.month date", { date: "2026-12-25" }, "25.12 корпоратив", "ok:2026-12-25", undefined],
    // hour said
    ["an hour the user never said", { date: "2026-12-18", time: "16:00" }, "завтра встреча", "needs_confirmation", undefined],
    ["«в три» in words", { date: "2026-12-18", time: "15:00" }, "завтра в три", "ok:2026-12-18T15:00", undefined],
    ["«без четверти три» is 2:45", { date: "2026-12-18", time: "14:45" }, "завтра без четверти три", "ok:2026-12-18T14:45", undefined],
    ["«пол второго» is 1:30", { date: "2026-12-18", time: "13:30" }, "завтра в пол-второго", "ok:2026-12-18T13:30", undefined],
    ["«через два часа» from 12:00", { date: "2026-12-17", time: "14:00" }, "через два часа созвон", "ok:2026-12-17T14:00", undefined],
    ["«на 3 дня» is no hour", { date: "2026-12-18", time: "15:00" }, "завтра уеду на 3 дня", "needs_confirmation", undefined],
    ["a day of the month is no hour", { date: "2026-12-18", time: "18:00" }, "18 декабря встреча", "needs_confirmation", undefined],
    ["«в 15 руб» is no hour", { date: "2026-12-18", time: "15:00" }, "завтра купить в 15 руб", "needs_confirmation", undefined],
    ["«в 3 дня» is 15:00", { date: "2026-12-18", time: "15:00" }, "завтра в 3 дня", "ok:2026-12-18T15:00", undefined],
    ["an end hour never said", { date: "2026-12-18", time: "15:00", end_time: "17:00" }, "завтра в 15", "needs_confirmation", undefined],
    ["an end hour said", { date: "2026-12-18", time: "15:00", end_time: "17:00" }, "завтра с 15 до 17", "ok:2026-12-18T15:00", undefined],
    // English, as written with the English interface
    ["«on Monday at 10»", { date: "2026-12-21", time: "10:00" }, "planning meeting on Monday at 10", "ok:2026-12-21T10:00", undefined],
    ["«10 am»", { date: "2026-12-18", time: "10:00" }, "tomorrow 10 am standup", "ok:2026-12-18T10:00", undefined],
    ["«3 pm» is 15:00", { date: "2026-12-18", time: "15:00" }, "call the bank tomorrow 3 pm", "ok:2026-12-18T15:00", undefined],
    ["«3 pm» is never 3:00", { date: "2026-12-18", time: "03:00" }, "call the bank tomorrow 3 pm", "needs_confirmation", undefined],
    ["«10:30 p.m.»", { date: "2026-12-18", time: "22:30" }, "tomorrow 10:30 p.m. flight", "ok:2026-12-18T22:30", undefined],
    ["«10:30»", { date: "2026-12-18", time: "10:30" }, "tomorrow 10:30 dentist", "ok:2026-12-18T10:30", undefined],
    ["«at noon»", { date: "2026-12-18", time: "12:00" }, "lunch tomorrow at noon", "ok:2026-12-18T12:00", undefined],
    ["«at ten» in words", { date: "2026-12-18", time: "10:00" }, "tomorrow at ten", "ok:2026-12-18T10:00", undefined],
    ["«12 am» is midnight", { date: "2026-12-18", time: "00:00" }, "tomorrow 12 am backup", "ok:2026-12-18T00:00", undefined],
    ["an English hour never said", { date: "2026-12-18", time: "16:00" }, "meeting tomorrow", "needs_confirmation", undefined],
    ["a night hour without «am»", { date: "2026-12-18", time: "03:00" }, "tomorrow at 3", "needs_confirmation", ["3:00", "15:00"]],
    ["a night hour said with «am»", { date: "2026-12-18", time: "03:00" }, "tomorrow at 3 am", "ok:2026-12-18T03:00", undefined],
    // night hours
    ["a night hour without «ночи»", { date: "2026-12-18", time: "03:00" }, "завтра в 3", "needs_confirmation", ["3:00", "15:00"]],
    ["a night hour said with «ночи»", { date: "2026-12-18", time: "03:00" }, "завтра в 3 ночи", "ok:2026-12-18T03:00", undefined],
    ["a night hour written with a leading zero", { date: "2026-12-18", time: "03:30" }, "завтра в 03:30", "ok:2026-12-18T03:30", undefined],
    // clock change gap
    // range
    ["a day long past", { date: "2026-11-01", time: "10:00" }, "", "needs_confirmation", undefined],
    ["a day more than five years ahead", { date: "2032-01-01" }, "", "needs_confirmation", undefined],
    // in N minutes
    ["«через 20 минут» skips the hour check", { in_minutes: 20 }, "через 20 минут позвонить", "ok:2026-12-17T12:20", undefined],
    ["in_minutes with a time", { in_minutes: 20, time: "12:20" }, "", "invalid", undefined],
    // bad input
    ["month 13", { date: "2026-13-01" }, "", "invalid", undefined],
    ["hour 24", { date: "2026-12-18", time: "24:00" }, "", "invalid", undefined],
    ["an event without a day", { time: "" }, "", "invalid", undefined],
  ])("%s", (_name, args, text, outcome, choices) => {
    const r = run(args as Record<string, unknown>, text);
    if (outcome.startsWith("ok:")) expect(r).toMatchObject({ ok: true, start: outcome.slice(3) });
    else expect(r).toMatchObject({ ok: false, code: outcome, ...(choices ? { choices } : {}) });
  });

  it.each([
    ["Europe/Berlin", "2027-03-28", "02:30", ["03:30", "01:30"], "28.03 в Europe/Berlin переводят часы: 02:30 не бывает — спроси, 03:30 или 01:30, и передай выбранное time"],
    // The change at midnight: an hour earlier is the evening before.
    ["America/Havana", "2027-03-14", "00:30", ["01:30", "23:30 накануне"], "14.03 в America/Havana переводят часы: 00:30 не бывает — спроси, 01:30 или 23:30 накануне, и передай выбранное time"],
  ])("asks about a time the clocks skip in %s", (tz, date, time, choices, question) => {
    const r = normaliseWhen({ date, time }, { now: NOW, tz, kind: "event", userText: `в ${time}` });
    expect(r).toMatchObject({ ok: false, code: "needs_confirmation", choices });
    expect(JSON.stringify(r)).toContain(question);
  });

  it("a confirmed gap moves to the real time and keeps the duration", () => {
    expect(run({ date: "2027-03-28", time: "02:30", minutes: 60 }, "", "event", true)).toMatchObject({ ok: true, start: "2027-03-28T02:30" });
    // Moscow has no clock changes: the same text in Berlin.
    expect(normaliseWhen({ date: "2027-03-28", time: "02:30", minutes: 60 }, { now: NOW, tz: "Europe/Berlin", kind: "event", confirmed: true })).toMatchObject({ ok: true, start: "2027-03-28T03:30", end: "2027-03-28T04:30" });
  });

  it("an undated task is all day without a start", () => {
    expect(run({}, "", "todo")).toEqual({ ok: true, allDay: true, endAssumed: false });
  });
});

describe("calendar_add", () => {
  const add = (args: Record<string, unknown>, extra: Partial<CalendarContext> = {}) => ({ args, extra });

  it("writes, answers a replay without writing, and refuses a twin until confirmed", async () => {
    const { sync, backend } = await engine();
    const first = add({ items: [{ kind: "event", title: "Стоматолог", date: "2026-12-18", time: "15:00", minutes: 45, place: "Ленина, 5" }] }, { userText: "завтра в 15 стоматолог" });
    const answer = await runCalendarTool(sync, "calendar_add", first.args, ctx(first.extra));
    expect(answer).toMatchObject({ ok: true, data: { written: [{ title: "Стоматолог", when: "завтра, 15:00–15:45, напомню за 15 минут" }] } });
    expect(stored(backend)).toHaveLength(1);
    expect(stored(backend)[0].data).toMatchObject({ start: "2026-12-18T15:00", end: "2026-12-18T15:45", tz: MSK, source: "agent", remind: [15], op: "task1:1:c1" });

    const replay = await runCalendarTool(sync, "calendar_add", first.args, ctx(first.extra));
    expect(replay).toMatchObject({ ok: true, data: { written: [{ already: "уже записано" }] } });

    const again = { ...ctx(first.extra), op: "task2:1:c1" };
    const twin = await runCalendarTool(sync, "calendar_add", first.args, again);
    expect(twin).toMatchObject({ ok: false, errorCode: "duplicate" });
    expect(twin.error).toMatch(/^duplicate — уже записано: «Стоматолог», завтра, 15:00–15:45/);
    expect(stored(backend)).toHaveLength(1);

    const yes = await runCalendarTool(sync, "calendar_add", { ...first.args, confirmed: true }, { ...again, confirmation: { allowed: true, asked: JSON.stringify(twin.data), answers: ["да"] } });
    expect(yes.ok).toBe(true);
    expect(stored(backend)).toHaveLength(2);
  });

  it("asks about a night hour, and writes it once the user confirmed", async () => {
    const { sync, backend } = await engine();
    const args = { kind: "event", title: "Поезд", date: "2026-12-18", time: "03:00" };
    const asked = await runCalendarTool(sync, "calendar_add", args, ctx({ userText: "завтра в 3 поезд" }));
    expect(asked).toMatchObject({ ok: false, errorCode: "needs_confirmation", data: { choices: ["3:00", "15:00"] } });
    expect(stored(backend)).toHaveLength(0);
    const confirmation = { allowed: true, asked: asked.error!, answers: ["3:00"] };
    const yes = await runCalendarTool(sync, "calendar_add", { ...args, confirmed: true }, ctx({ userText: "завтра в 3 поезд\n3:00", confirmation, op: "task1:2:c2" }));
    expect(yes.ok).toBe(true);
    expect(stored(backend).map((r) => (r.data as { start?: string }).start)).toEqual(["2026-12-18T03:00"]);
  });

  it("refuses a restart's earlier write", async () => {
    const { sync } = await engine();
    const args = { kind: "todo", title: "Купить хлеб" };
    await runCalendarTool(sync, "calendar_add", args, ctx({ op: "task1:1:c1" }));
    const retry = { id: "task1:1:c1x", scope: "task1", retry: { mine: () => false } };
    // The restarted run asks for the same record id under its own call: the tag's hash differs, so simulate with the earlier id.
    const r = await runCalendarTool(sync, "calendar_edit", { id: sync.liveRecords()[0].id, title: "Купить батон" }, ctx({ tag: retry }));
    expect(r.ok).toBe(false);
    expect(r.error).toMatch(/^retry — задача прервалась/);
  });

  it("drops reminders already past and says so; a task said with an hour reminds at its time", async () => {
    const { sync } = await engine();
    const soon = await runCalendarTool(sync, "calendar_add", { kind: "event", title: "Созвон", in_minutes: 10, remind: [15] }, ctx({ userText: "через 10 минут созвон" }));
    expect(soon).toMatchObject({ ok: true, data: { written: [{ note: "напоминание за 15 минут уже в прошлом — не поставлено" }] } });
    const task = await runCalendarTool(sync, "calendar_add", { kind: "todo", title: "Позвонить маме", time: "18:00" }, ctx({ op: "task3:1:c1", userText: "напомни в 18 позвонить маме" }));
    expect(task).toMatchObject({ ok: true, data: { written: [{ when: "сегодня, 18:00, напомню в 18:00" }] } });
  });

  it.each([
    [{ items: [] }, "Нужен список items"],
    [{ items: Array.from({ length: 21 }, () => ({ kind: "todo", title: "x" })) }, "За один вызов — не больше 20 записей"],
    [{ kind: "event", title: "a\u0007b", date: "2026-12-18" }, "title — без управляющих символов"],
    [{ kind: "event", title: "x".repeat(201), date: "2026-12-18" }, "Название длиннее 200 знаков"],
    [{ kind: "todo", title: "x", repeat: "week" }, "у дела без даты повтора нет"],
    [{ kind: "event", title: "x", date: "2026-12-18", repeat: { freq: "week", byDay: ["xx"] } }, "repeat.byDay — дни недели"],
    [{ kind: "event", title: "x", date: "2026-12-18", remind: [50_000] }, "remind — до трёх чисел"],
    [{ items: [{ kind: "event", title: "a", date: "2026-12-17", weekday: "пт" }, { kind: "todo", title: "b" }] }, "date_mismatch — не записала ничего"],
  ])("refuses %j and writes nothing", async (args, text) => {
    const { sync, backend } = await engine();
    const version = sync.version;
    const r = await runCalendarTool(sync, "calendar_add", args as Record<string, unknown>, ctx({ userText: "в пятницу" }));
    expect(r.ok).toBe(false);
    expect(r.error).toContain(text);
    expect(sync.version).toBe(version);
    expect(stored(backend)).toHaveLength(0);
  });
});

describe("calendar_edit", () => {
  const weekly = { id: "s1", kind: "event", data: { title: "Планёрка", start: "2026-12-07T10:00", end: "2026-12-07T11:00", tz: MSK, repeat: { freq: "week" }, colour: "blue" } };

  it("asks for a scope, ends a series before the occurrence, validates skips and keeps unknown keys", async () => {
    const { sync, backend } = await engine([weekly]);
    const noScope = await runCalendarTool(sync, "calendar_edit", { id: "s1", delete: true }, ctx());
    expect(noScope.error).toMatch(/^Запись повторяется .*Ближайшие: 2026-12-21, 2026-12-28, 2027-01-04/);
    const badSkip = await runCalendarTool(sync, "calendar_edit", { id: "s1", skip: ["2026-12-22"] }, ctx());
    expect(badSkip.error).toContain("не из повтора: 2026-12-22");
    expect(stored(backend)[0].data).toEqual(weekly.data);

    const skipped = await runCalendarTool(sync, "calendar_edit", { id: "S1 ", skip: ["2026-12-21"] }, ctx());
    expect(skipped).toMatchObject({ ok: true, data: { written: [{ change: ["skip"] }] } });
    const ended = await runCalendarTool(sync, "calendar_edit", { id: "s1", delete: true, scope: "following", occurrence: "2026-12-28" }, ctx({ op: "task1:1:c2" }));
    expect(ended).toMatchObject({ ok: true, data: { written: [{ change: ["repeat"] }] } });
    expect(stored(backend)[0].data).toMatchObject({ colour: "blue", repeat: { freq: "week", until: "2026-12-27" }, skip: ["2026-12-21"] });
  });

  const oneOff = { id: "e1", kind: "event", data: { title: "Стоматолог", start: "2026-12-18T15:00", end: "2026-12-18T15:45", tz: MSK, remind: [15] } };
  const holiday = { id: "h1", kind: "event", data: { title: "Отпуск", allDay: true, start: "2026-12-21", end: "2026-12-23", tz: MSK } };
  const timedTask = { id: "t2", kind: "todo", data: { title: "Позвонить", due: "2026-12-18T18:00", tz: MSK, remind: [0] } };
  const dayTask = { id: "t3", kind: "todo", data: { title: "Купить ёлку", due: "2026-12-19" } };
  const counted = { ...weekly, data: { ...weekly.data, repeat: { freq: "week", count: 10 }, skip: ["2026-12-28"] } };
  const byId = (backend: InPageRecordsBackend) => new Map(stored(backend).map((r) => [r.id, r.data as Record<string, unknown>]));

  it.each([
    [
      "a following-scope time move ends the old series and starts a new one",
      counted,
      { id: "s1", time: "12:00", scope: "following", occurrence: "2026-12-21" },
      "с этой недели планёрка в 12",
      { s1: { repeat: { freq: "week", count: 2 }, start: "2026-12-07T10:00" }, new: { start: "2026-12-21T12:00", end: "2026-12-21T13:00", repeat: { freq: "week", count: 8 }, skip: ["2026-12-28"], colour: "blue" } },
    ],
    ["a whole-series move keeps the length and the skips", counted, { id: "s1", time: "09:00", scope: "all" }, "планёрку на 9", { s1: { start: "2026-12-07T09:00", end: "2026-12-07T10:00", skip: ["2026-12-28"] } }],
    [
      "one occurrence moves out of the series",
      weekly,
      { id: "s1", date: "2026-12-22", time: "15:00", scope: "one", occurrence: "2026-12-21" },
      "планёрку 21-го перенеси на вторник 22-го в 15",
      { s1: { skip: ["2026-12-21"], repeat: { freq: "week" } }, new: { start: "2026-12-22T15:00", end: "2026-12-22T16:00", title: "Планёрка" } },
    ],
    ["one occurrence gets its own title", weekly, { id: "s1", title: "Планёрка у директора", scope: "one", occurrence: "2026-12-28" }, "", { s1: { skip: ["2026-12-28"] }, new: { start: "2026-12-28T10:00", title: "Планёрка у директора" } }],
    ["an hour later", oneOff, { id: "e1", shift_minutes: 60 }, "на час позже", { e1: { start: "2026-12-18T16:00", end: "2026-12-18T16:45", remind: [15] } }],
    ["another day keeps the time and the length", oneOff, { id: "e1", date: "2026-12-21" }, "не завтра, а в понедельник", { e1: { start: "2026-12-21T15:00", end: "2026-12-21T15:45" } }],
    ["a new end time", oneOff, { id: "e1", end_time: "16:30" }, "до 16:30", { e1: { start: "2026-12-18T15:00", end: "2026-12-18T16:30" } }],
    ["a multi-day all-day event keeps its span", holiday, { id: "h1", shift_minutes: 2880 }, "", { h1: { start: "2026-12-23", end: "2026-12-25", allDay: true } }],
    ["a night event moves to another day without asking about its hour again", { ...oneOff, data: { ...oneOff.data, start: "2026-12-18T03:00", end: "2026-12-18T04:00" } }, { id: "e1", date: "2026-12-19" }, "перенеси поезд на субботу", { e1: { start: "2026-12-19T03:00" } }],
    ["an event becomes all-day", oneOff, { id: "e1", all_day: true }, "", { e1: { start: "2026-12-18", allDay: true } }],
    ["a timed task moves its day and keeps its time", timedTask, { id: "t2", date: "2026-12-21" }, "в понедельник", { t2: { due: "2026-12-21T18:00", tz: MSK } }],
    ["a task gets a time and a reminder at it", dayTask, { id: "t3", time: "10:00" }, "в 10", { t3: { due: "2026-12-19T10:00", tz: MSK, remind: [0] } }],
    ["a task becomes undated", timedTask, { id: "t2", date: null }, "", { t2: { title: "Позвонить" } }],
    ["a day task moves by whole days", dayTask, { id: "t3", shift_minutes: 1440 }, "", { t3: { due: "2026-12-20" } }],
  ])("%s", async (_name, record, args: Record<string, unknown>, userText, expected) => {
    const { sync, backend } = await engine([record]);
    const r = await runCalendarTool(sync, "calendar_edit", args, ctx({ userText }));
    expect(r.ok, r.error).toBe(true);
    const after = byId(backend);
    const fresh = [...after.keys()].filter((id) => id !== record.id);
    expect(fresh).toHaveLength("new" in expected ? 1 : 0);
    for (const [id, data] of Object.entries(expected)) expect(after.get(id === "new" ? fresh[0] : id)).toMatchObject(data);
    if (args.date === null) expect(after.get("t2")).not.toHaveProperty("due");
    if ("new" in expected) expect(after.get(fresh[0])).toMatchObject({ source: "agent", op: "task1:1:c1" });
    // The same call again is a replay: nothing more is written.
    const version = sync.version;
    expect(await runCalendarTool(sync, "calendar_edit", args, ctx({ userText }))).toMatchObject({ ok: true, data: { written: [{ already: "эта правка уже сделана" }] } });
    expect(sync.version).toBe(version);
  });

  it.each([
    [oneOff, { id: "e1", shift_minutes: 0 }, "", "shift_minutes — на сколько минут сдвинуть"],
    [oneOff, { id: "e1", shift_minutes: 30, time: "16:00" }, "", "shift_minutes — вместо date, time и in_minutes"],
    [holiday, { id: "h1", shift_minutes: 60 }, "", "событие на весь день сдвигается только на целые дни"],
    [holiday, { id: "h1", all_day: false }, "", "чтобы событие было не на весь день, передай time"],
    [oneOff, { id: "e1", time: "17:00" }, "перенеси стоматолога", "needs_confirmation — 17:00: этого часа нет в словах человека"],
    [oneOff, { id: "e1", date: "2026-12-17", weekday: "пт" }, "на пятницу", "date_mismatch"],
    [oneOff, { id: "e1", date: "2026-11-02" }, "", "02.11.2026 уже прошло"],
    [oneOff, { id: "e1", end_time: "25:00" }, "", "end_time — время конца HH:mm"],
    [weekly, { id: "s1", repeat: { freq: "day" }, scope: "one", occurrence: "2026-12-21" }, "", "repeat — у одного вхождения повтора нет"],
    [weekly, { id: "s1", time: "12:00" }, "в 12", "Запись повторяется"],
    [weekly, { id: "s1", time: "12:00", scope: "following", occurrence: "2026-12-22" }, "в 12", "2026-12-22 — не дата этого повтора"],
    [oneOff, { id: "e1", date: null }, "", "date: null — только у дела"],
    [timedTask, { id: "t2", end_time: "19:00" }, "", "у дела нет конца"],
    [dayTask, { id: "t3", shift_minutes: 30 }, "", "дело без времени сдвигается только на целые дни"],
    [{ id: "t4", kind: "todo", data: { title: "Когда-нибудь" } }, { id: "t4", shift_minutes: 60 }, "", "у дела без даты сдвигать нечего"],
    [timedTask, { id: "t2", date: null, time: "10:00" }, "", "date: null делает дело без даты"],
    [{ id: "t4", kind: "todo", data: { title: "Когда-нибудь" } }, { id: "t4", repeat: "week" }, "", "у дела без даты повтора нет"],
  ])("refuses %j %j and writes nothing", async (record, args, userText, text) => {
    const { sync, backend } = await engine([record]);
    const before = JSON.stringify(backend.dump(BASE));
    const version = sync.version;
    const r = await runCalendarTool(sync, "calendar_edit", args, ctx({ userText }));
    expect(r.ok).toBe(false);
    expect(r.error).toContain(text);
    expect(sync.version).toBe(version);
    expect(JSON.stringify(backend.dump(BASE))).toBe(before);
  });

  it("marks a weekly task done by moving it to next week", async () => {
    const { sync, backend } = await engine([{ id: "t1", kind: "todo", data: { title: "Отчёт", due: "2026-12-17", repeat: { freq: "week" } } }]);
    const r = await runCalendarTool(sync, "calendar_edit", { id: "t1", done: true }, ctx());
    expect(r).toMatchObject({ ok: true, data: { written: [{ next: "чт, 24 декабря", change: ["done"] }] } });
    expect(stored(backend)[0].data).toMatchObject({ due: "2026-12-24", anchor: "2026-12-17" });
  });
});

describe("through the agent loop", () => {
  let h: Harness;
  beforeEach(() => {
    h = installHarness();
    localStorage.clear();
    registerSection(calendarModule);
  });
  afterEach(() => {
    h.remove();
    unregisterSection("calendar");
  });

  it("a scripted calendar_add reaches the shared store and the backend", async () => {
    const backend = new InPageRecordsBackend();
    const shared = sectionStoreOver("calendar", new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage() }))!;
    h.script("t1-1", calls(toolCall("calendar_add", { items: [{ kind: "todo", title: "Купить подарок" }] }, "c1")));
    h.script("t1-2", reply("Записала."));
    const task = await h.run(
      { request: "Запиши дело купить подарок", features: { sections: { calendar: true } } as unknown as RunOptions["features"], opScope: "scope-1" },
      { vaultSync: (kind) => (kind === "calendar" ? (shared as never) : null) },
    );
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: true, data: { written: [{ title: "Купить подарок", when: "без даты" }] } });
    expect(stored(backend).map((r) => (r.data as { title?: string } | undefined)?.title)).toEqual(["Купить подарок"]);
  });

  it("a refused calendar_add keeps its refusal's code in the task's record, and writes nothing", async () => {
    const backend = new InPageRecordsBackend();
    const shared = sectionStoreOver("calendar", new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage() }))!;
    // A Thursday said as a Friday.
    const thursday = (() => {
      const d = new Date();
      d.setDate(d.getDate() + ((11 - d.getDay()) % 7 || 7));
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    })();
    h.script("t1-1", calls(toolCall("calendar_add", { items: [{ kind: "todo", title: "Аренда", date: thursday, weekday: "пт" }] }, "c1")));
    h.script("t1-2", reply("Записала аренду."));
    const task = await h.run(
      { request: "в пятницу заплатить аренду", features: { sections: { calendar: true } } as unknown as RunOptions["features"], opScope: "scope-1" },
      { vaultSync: (kind) => (kind === "calendar" ? (shared as never) : null) },
    );
    expect(task.toolCalls[0]?.result).toMatchObject({ ok: false, errorCode: "date_mismatch" });
    expect(stored(backend)).toEqual([]);
  });

  it("a task after one that wrote an event is told what was just written, and from the section gets the block with its note", async () => {
    const backend = new InPageRecordsBackend();
    const shared = sectionStoreOver("calendar", new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage() }))!;
    await shared.load();
    let log = "";
    const session = {
      chatId: "chat-1",
      store: { load: async () => log, append: async (lines: string) => void (log += lines), write: async (text: string) => void (log = text) },
      memory: { remembered: new Set<string>(), lastBrowserUrl: null, knownWindows: [], touchedAt: 0 },
      // The chat's own messages know the first task, so its log is kept.
      legacyHistory: (known: (id: string) => boolean) => ({ messages: [], anyKnown: known("t1"), lastTaskId: null }),
    };
    const features = { sections: { calendar: true } } as unknown as RunOptions["features"];
    const callbacks = { vaultSync: (kind: string) => (kind === "calendar" ? (shared as never) : null) };
    const date = addDays(localText(Date.now(), Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC").slice(0, 10), 2);
    h.script("t1-1", calls(toolCall("calendar_add", { items: [{ kind: "event", title: "Стоматолог", date, time: "15:00" }] }, "c1")));
    h.script("t1-2", reply("Записала."));
    await h.run({ request: "Запиши стоматолога послезавтра в 15", features, opScope: "scope-1", session: session as never }, callbacks);
    const id = stored(backend)[0].id;
    h.script("t2-1", reply("Поправлю."));
    await h.run({ taskId: "t2", request: "нет, в 16", features, opScope: "scope-2", session: session as never, section: "calendar" }, callbacks);
    const system = String(h.modelCalls().at(-1)!.messages[0].content);
    expect(system).toContain(`Только что записано: «Стоматолог» — `);
    expect(system).toContain(`(id ${id}). Поправку вроде «нет, в 16»`);
    expect(system).toMatch(/Календарь человека\.\n[^]*Человек пишет из раздела «Календарь»/);
    expect(system).toMatch(/Сейчас .{2} \d\d\.\d\d\.\d{4}, \d\d:\d\d \(.+\)\.\nДальше: /);
  });

  it("the just-written line keeps the last write of each record, drops deleted and vanished ones, and lists at most five", async () => {
    const records = Array.from({ length: 7 }, (_, i) => ({ id: `e${i}`, kind: "event", data: { title: `Встреча ${i}`, start: `2026-12-${18 + i}T10:00`, tz: MSK } }));
    const { sync } = await engine(records);
    const state = calendarModule.extend!({ vault: sync } as never).calendar as { state: never };
    const answer = (name: string, ...written: Record<string, unknown>[]) => ({ name, content: JSON.stringify({ ok: true, data: { written } }) });
    const writes = calendarWrites([
      answer("calendar_add", { id: "e0" }, { id: "e1" }, { id: "e2" }),
      answer("calendar_edit", { id: "e0" }),
      answer("calendar_edit", { id: "e1", deleted: true }),
      answer("calendar_add", { id: "e3" }, { id: "e4" }, { id: "e5" }, { id: "gone" }),
      { name: "calendar_query", content: JSON.stringify({ ok: true, data: { written: [{ id: "e6" }] } }) },
      { name: "calendar_add", content: JSON.stringify({ ok: false, error: "x" }) },
    ]);
    const line = justWrittenLine(state.state, writes, "2026-12-17", MSK)!;
    expect([...line.matchAll(/\(id (\w+)\)/g)].map((m) => m[1])).toEqual(["e2", "e0", "e3", "e4", "e5"]);
    expect(line).toMatch(/^Только что записано: «Встреча 2» — вс, 20 декабря, 10:00, около часа \(id e2\); /);
    expect(justWrittenLine(state.state, [{ id: "e1", deleted: true }], "2026-12-17", MSK)).toBeNull();
  });

  it("the calendar line lists the next two weeks", () => {
    expect(calendarLine(NOW, MSK)).toBe("Сейчас чт 17.12.2026, 12:00 (Europe/Moscow).\nДальше: пт 18.12 · сб 19.12 · вс 20.12 · пн 21.12 · вт 22.12 · ср 23.12 · чт 24.12 · пт 25.12 · сб 26.12 · вс 27.12 · пн 28.12 · вт 29.12 · ср 30.12 · чт 31.12.");
  });
});
