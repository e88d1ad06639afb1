import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChatTask } from "../../chats/types";
import { mainWindowChats } from "../../submit/mainWindow";
import { backendTransport } from "../../records/finance/testing";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../../records/sections";
import { InPageRecordsBackend } from "../../records/testing/inPageBackend";
import { inMemoryStorage } from "../../records/vault/memoryStorage";
import { VaultSync } from "../../records/vault/VaultSync";
import { CalendarVault } from "../../records/calendar/model";
import { calendarModule } from "../../records/calendar/section";
import { runCalendarTool } from "../../records/calendar/tools";
import { deviceZone } from "../../records/calendar/zones";
import { CalendarScreen, ZONE_KEY, gridDays } from "./CalendarScreen";
import { OFFERED_ZONES } from "./zoneList";

const BASE = "/vault/v1/calendar";
const MSK = "Europe/Moscow";
// Thursday 2026-12-17, 12:00 in Moscow.
const NOW = Date.UTC(2026, 11, 17, 9, 0);

type Rec = { id: string; kind: string; data: Record<string, unknown> };
const settings = (extra: Record<string, unknown> = {}): Rec => ({ id: "settings", kind: "settings", data: { tz: MSK, dayStart: "09:00", defaultRemind: 15, weekStart: 1, channels: ["push", "pc"], pushText: true, brief: false, ...extra } });
const event = (id: string, data: Record<string, unknown>): Rec => ({ id, kind: "event", data: { tz: MSK, allDay: false, source: "form", createdAt: "2026-12-01T00:00:00.000Z", ...data } });
const todo = (id: string, data: Record<string, unknown>): Rec => ({ id, kind: "todo", data: { source: "form", createdAt: "2026-12-01T00:00:00.000Z", ...data } });

async function open(records: Rec[] = [settings()]) {
  const backend = new InPageRecordsBackend();
  for (const r of records) backend.put(BASE, { id: r.id, kind: r.kind, updatedAt: 1000, data: r.data });
  const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend, BASE), storage: inMemoryStorage(), now: () => NOW });
  await sync.load();
  await sync.sync();
  const store = sectionStoreOver("calendar", sync) as SectionStore;
  // The viewer sits in Moscow whatever zone runs the suite.
  Object.assign(store, { calendar: new CalendarVault(sync, MSK) });
  render(<CalendarScreen store={store} now={NOW} permission={async () => "granted"} />);
  const stored = (id: string) => backend.dump(BASE).records.find((r) => r.id === id && !r.deleted);
  const live = () => backend.dump(BASE).records.filter((r) => !r.deleted);
  return { sync, backend, store, stored, live };
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(ZONE_KEY, deviceZone());
  registerSection(calendarModule);
});
afterEach(() => {
  cleanup();
  unregisterSection("calendar");
});

describe("the month grid", () => {
  it.each([
    // November 2026 begins on a Sunday.
    ["2026-11", 1, "2026-10-26"],
    ["2026-11", 7, "2026-11-01"],
    ["2026-12", 1, "2026-11-30"],
    ["2026-12", 7, "2026-11-29"],
  ] as const)("%s with the week starting on %i begins on %s and holds 42 days", (month, weekStart, first) => {
    const days = gridDays(month, weekStart);
    expect([days[0], days.length, days[41] > `${month}-27`]).toEqual([first, 42, true]);
  });

  it("shows the week start from the settings, at most three chips a day, and no done tasks", async () => {
    await open([
      settings({ weekStart: 7 }),
      ...["08:00", "09:00", "10:00", "11:00"].map((t, i) => event(`e${i}`, { title: `Встреча ${i}`, start: `2026-12-18T${t}` })),
      event("e9", { title: "Обед", start: "2026-12-19T13:00" }),
      todo("t1", { title: "Сделанное", due: "2026-12-19", doneAt: "2026-12-10T00:00:00.000Z" }),
    ]);
    const cells = screen.getAllByRole("gridcell");
    expect(cells).toHaveLength(42);
    expect(cells[0].getAttribute("data-date")).toBe("2026-11-29");
    const busy = cells.find((c) => c.getAttribute("data-date") === "2026-12-18")!;
    expect([...busy.querySelectorAll(".calendar-chip")].map((c) => c.textContent)).toEqual(["08:00 Встреча 0", "09:00 Встреча 1"]);
    expect(within(busy).getByText("ещё 2")).toBeTruthy();
    const quiet = cells.find((c) => c.getAttribute("data-date") === "2026-12-19")!;
    expect([...quiet.querySelectorAll(".calendar-chip")].map((c) => c.textContent)).toEqual(["13:00 Обед"]);
  });
});

describe("the day column", () => {
  it("lists overdue, the day with its free time, tasks ahead and undated ones; overdue tasks move to today keeping their times", async () => {
    const s = await open([
      settings(),
      event("e1", { title: "Планёрка", start: "2026-12-17T13:00", end: "2026-12-17T14:00", place: "Переговорная", remind: [15] }),
      event("e2", { title: "Созвон с Берлином", start: "2026-12-17T16:00", end: "2026-12-17T16:30", tz: "Europe/Berlin" }),
      todo("t1", { title: "Сдать отчёт", due: "2026-12-15T10:00", tz: MSK }),
      todo("t2", { title: "Купить подарок", due: "2026-12-20" }),
      todo("t3", { title: "Починить кран" }),
    ]);
    const overdue = screen.getByRole("region", { name: "Просрочено · 1" });
    expect(within(overdue).getByText("Сдать отчёт")).toBeTruthy();
    const day = screen.getByRole("region", { name: "Сегодня" });
    const rows = [...day.querySelectorAll("li")].map((li) => li.textContent);
    // 12:00–13:00 is free too, but it begins before the day's first event ends.
    expect(rows).toEqual([
      "13:00–14:00ПланёркаПереговорная · напомню за 15 мин",
      "Свободно 14:00–18:00",
      "18:00–18:30Созвон с Берлином16:00 по Берлину",
      "Свободно 18:30–22:00",
    ]);
    expect(within(screen.getByRole("region", { name: "Дела впереди" })).getByText("Купить подарок")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Без даты" })).getByText("Починить кран")).toBeTruthy();

    fireEvent.click(within(overdue).getByText("Всё на сегодня"));
    await waitFor(() => expect((s.stored("t1")?.data as { due?: string }).due).toBe("2026-12-17T10:00"));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Просрочено · 1" })).toBeNull());
  });

  it("marks a weekly task done by moving it to the next week", async () => {
    const s = await open([settings(), todo("t1", { title: "Полить цветы", due: "2026-12-17", repeat: { freq: "week" }, anchor: "2026-12-17" })]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Отметить сделанным: Полить цветы" }));
    await waitFor(() => expect((s.stored("t1")?.data as { due?: string }).due).toBe("2026-12-24"));
    expect((s.stored("t1")?.data as { doneAt?: string }).doneAt).toBeUndefined();
  });
});

describe("the form", () => {
  it("writes a new event from the next full hour with the default reminder", async () => {
    const s = await open();
    fireEvent.click(screen.getByText("Новая запись"));
    const form = screen.getByRole("dialog", { name: "Новая запись" });
    fireEvent.click(within(form).getByText("Записать"));
    expect(within(form).getByRole("alert").textContent).toBe("Назовите запись.");
    fireEvent.change(within(form).getByLabelText("Название"), { target: { value: "Стоматолог" } });
    fireEvent.change(within(form).getByLabelText("Где"), { target: { value: "x".repeat(201) } });
    fireEvent.click(within(form).getByText("Записать"));
    expect(within(form).getByRole("alert").textContent).toBe("Место длиннее 200 знаков — сократите.");
    expect(s.live().filter((r) => r.kind === "event")).toHaveLength(0);
    fireEvent.change(within(form).getByLabelText("Где"), { target: { value: "Клиника" } });
    fireEvent.keyDown(within(form).getByLabelText("Название"), { key: "Enter" });
    await waitFor(() => expect(s.live().filter((r) => r.kind === "event")).toHaveLength(1));
    const data = s.live().find((r) => r.kind === "event")!.data;
    expect(data).toMatchObject({ title: "Стоматолог", start: "2026-12-17T13:00", end: "2026-12-17T14:00", tz: MSK, remind: [15], place: "Клиника", source: "form" });
  });

  // Key by key, as a person types into «Начало»: every step shows what was typed so far, and the
  // whole time moves the end by the same length.
  it.each([
    [["0", "07", "073", "0738"], ["0", "07", "07:3", "07:38"], "07:38", "08:38"],
    [["7", "7:", "7:3", "7:38"], ["7", "7:", "7:3", "7:38"], "07:38", "08:38"],
    [["2", "23", "233", "2330"], ["2", "23", "23:3", "23:30"], "23:30", "23:59"],
    // The caret at the end of the whole time the form offered: the first key starts anew.
    [["13:000", "07", "073", "0738"], ["0", "07", "07:3", "07:38"], "07:38", "08:38"],
  ])("typing %j into «Начало» saves that start", async (keys, shown, start, end) => {
    const s = await open();
    fireEvent.click(screen.getByText("Новая запись"));
    const form = screen.getByRole("dialog", { name: "Новая запись" });
    fireEvent.change(within(form).getByLabelText("Название"), { target: { value: "Зарядка" } });
    const field = within(form).getByLabelText("Начало") as HTMLInputElement;
    fireEvent.focus(field);
    keys.forEach((typed, i) => {
      fireEvent.change(field, { target: { value: typed } });
      expect(field.value).toBe(shown[i]);
    });
    expect((within(form).getByLabelText("Конец") as HTMLInputElement).value).toBe(end);
    fireEvent.click(within(form).getByText("Записать"));
    await waitFor(() => expect(s.live().filter((r) => r.kind === "event")).toHaveLength(1));
    expect(s.live().find((r) => r.kind === "event")!.data).toMatchObject({ start: `2026-12-17T${start}`, end: `2026-12-17T${end}` });
  });

  it("a start left half-typed settles when the field is left, and a wrong hour is not taken", async () => {
    await open();
    fireEvent.click(screen.getByText("Новая запись"));
    const form = screen.getByRole("dialog", { name: "Новая запись" });
    const field = within(form).getByLabelText("Начало") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "9" } });
    fireEvent.blur(field);
    expect(field.value).toBe("09:00");
    expect((within(form).getByLabelText("Конец") as HTMLInputElement).value).toBe("10:00");
    fireEvent.change(field, { target: { value: "3860" } });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.blur(field);
    expect(field.value).toBe("09:00");
  });

  it.each([
    ["Только это", (live: { id: string; data: Record<string, unknown> }[]) => {
      const old = live.find((r) => r.id === "yoga")!.data;
      const fresh = live.find((r) => r.id !== "yoga" && r.data.title === "Йога в зале")!.data;
      expect([old.skip, old.title, fresh.start, fresh.repeat]).toEqual([["2026-12-17"], "Йога", "2026-12-17T19:00", undefined]);
    }],
    ["Это и следующие", (live: { id: string; data: Record<string, unknown> }[]) => {
      const old = live.find((r) => r.id === "yoga")!.data;
      const fresh = live.find((r) => r.id !== "yoga" && r.data.title === "Йога в зале")!.data;
      expect([old.repeat, fresh.start, fresh.repeat]).toEqual([{ freq: "week", until: "2026-12-16" }, "2026-12-17T19:00", { freq: "week" }]);
    }],
    ["Все", (live: { id: string; data: Record<string, unknown> }[]) => {
      const only = live.filter((r) => (r.data as { title?: string }).title?.startsWith("Йога"));
      expect(only.map((r) => [r.id, r.data.title, r.data.start, r.data.repeat])).toEqual([["yoga", "Йога в зале", "2026-12-03T19:00", { freq: "week" }]]);
    }],
  ] as const)("asks which occurrences an edit of a series means: «%s»", async (answer, check) => {
    const s = await open([settings(), event("yoga", { title: "Йога", start: "2026-12-03T19:00", end: "2026-12-03T20:00", repeat: { freq: "week" } })]);
    fireEvent.click(within(screen.getByRole("region", { name: "Сегодня" })).getByText("Йога"));
    const form = screen.getByRole("dialog", { name: "Событие" });
    expect((within(form).getByLabelText("День") as HTMLInputElement).value).toBe("2026-12-17");
    fireEvent.change(within(form).getByLabelText("Название"), { target: { value: "Йога в зале" } });
    fireEvent.click(within(form).getByText("Сохранить"));
    const ask = within(form).getByRole("alertdialog", { name: "Запись повторяется" });
    expect(ask.textContent).toContain("Что поменять?");
    expect(s.live().filter((r) => r.kind === "event")).toHaveLength(1);
    fireEvent.click(within(ask).getByText(answer));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Событие" })).toBeNull());
    check(s.live() as never);
  });

  it("asks before deleting a single record, and deletes it everywhere", async () => {
    const s = await open([settings(), event("e1", { title: "Планёрка", start: "2026-12-17T13:00" })]);
    fireEvent.click(within(screen.getByRole("region", { name: "Сегодня" })).getByText("Планёрка"));
    fireEvent.click(screen.getByText("Удалить"));
    const ask = screen.getByRole("alertdialog", { name: "Удалить «Планёрка»?" });
    expect(s.stored("e1")).toBeTruthy();
    fireEvent.click(within(ask).getByText("Удалить"));
    await waitFor(() => expect(s.stored("e1")).toBeUndefined());
  });
});

describe("the settings", () => {
  it("offers the 31 zones with their offsets, writes the chosen zone and the channels", async () => {
    const s = await open([settings({ tz: "Asia/Tokyo" })]);
    fireEvent.click(screen.getByText("Настройки календаря"));
    const panel = screen.getByRole("dialog", { name: "Настройки календаря" });
    const zone = within(panel).getByLabelText("Часовой пояс") as HTMLSelectElement;
    const labels = [...zone.options].map((o) => o.textContent);
    expect(labels[0]).toBe("Tokyo, UTC+9");
    expect(labels).toEqual(expect.arrayContaining(["Москва, UTC+3", "Калининград, UTC+2", "Нью-Йорк, UTC-5", "Лондон, UTC+0", "Киев, UTC+2", "UTC, UTC+0"]));
    expect(new Set([...zone.options].map((o) => o.value))).toEqual(new Set(["Asia/Tokyo", deviceZone(), ...OFFERED_ZONES]));
    expect(labels.some((l) => l?.startsWith("Kiev"))).toBe(false);
    fireEvent.change(zone, { target: { value: "Europe/Berlin" } });
    await waitFor(() => expect((s.stored("settings")?.data as { tz?: string }).tz).toBe("Europe/Berlin"));
    fireEvent.click(within(panel).getByRole("switch", { name: "Компьютер" }));
    await waitFor(() => expect((s.stored("settings")?.data as { channels?: string[] }).channels).toEqual(["push"]));
    expect(within(panel).getByRole("button", { name: "Удалить все события и дела" }).hasAttribute("disabled")).toBe(true);
  });

  it("asks once per device zone to move the home zone, and a first visit writes the default settings", async () => {
    localStorage.removeItem(ZONE_KEY);
    const device = deviceZone();
    const far = device === "Asia/Vladivostok" ? "Asia/Magadan" : "Asia/Vladivostok";
    const s = await open([settings({ tz: far })]);
    const ask = await screen.findByRole("alertdialog", { name: /^Перенести домашний пояс на / });
    fireEvent.click(within(ask).getByText("Перенести"));
    await waitFor(() => expect((s.stored("settings")?.data as { tz?: string }).tz).toBe(device));
    expect(localStorage.getItem(ZONE_KEY)).toBe(device);
    cleanup();

    const fresh = await open([]);
    await waitFor(() => expect((fresh.stored("settings")?.data as { tz?: string })?.tz).toBe(device));
    expect(screen.queryByRole("alertdialog", { name: /^Перенести домашний пояс/ })).toBeNull();
  });
});

describe("the recorded card", () => {
  it("shows what the agent wrote; a duration chip sets the end; undo removes the record", async () => {
    const s = await open([settings(), event("e1", { title: "Планёрка", start: "2026-12-18T15:30", end: "2026-12-18T16:00" })]);
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "calendar", activate: false });
    const messageId = list.beginExchange(chat.id, "завтра в 15 стоматолог")!;
    const task = { id: "t1", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    const added = await runCalendarTool(
      s.sync,
      "calendar_add",
      { items: [{ kind: "event", title: "Стоматолог", date: "2026-12-18", time: "15:00" }] },
      { now: NOW, timeZone: MSK, userText: "завтра в 15 стоматолог", op: "task1:1:c1" },
    );
    expect(added.ok).toBe(true);
    const id = (added.data as { written: { id: string }[] }).written[0].id;
    act(() => list.setMessageTask(chat.id, messageId, { ...task, status: "completed", toolCalls: [{ call: { name: "calendar_add" }, result: added }] } as unknown as ChatTask));

    const card = await screen.findByLabelText("Что записала ВЕЛОРА");
    expect(card.textContent).toContain("Записано");
    expect(card.textContent).toContain("«завтра в 15 стоматолог»");
    expect(card.textContent).toContain("Рядом: 15:30 Планёрка");
    // The written record's day is selected.
    await waitFor(() => expect(screen.getByRole("region", { name: "Завтра" })).toBeTruthy());
    const chips = within(card).getByRole("group", { name: "Сколько длится" });
    expect(within(chips).getByRole("button", { pressed: true }).textContent).toBe("1 ч");
    fireEvent.click(within(chips).getByText("2 ч"));
    await waitFor(() => expect((s.stored(id)?.data as { end?: string }).end).toBe("2026-12-18T17:00"));
    await waitFor(() => expect(within(chips).getByRole("button", { pressed: true }).textContent).toBe("2 ч"));

    fireEvent.click(within(card).getByText("Отменить запись"));
    await waitFor(() => expect(s.stored(id)).toBeUndefined());
    expect(s.stored("e1")).toBeTruthy();
  });
  it("undoes an agent's edit by writing the record back as it was before the task", async () => {
    const s = await open([settings(), event("e1", { title: "Планёрка", start: "2026-12-18T10:00", end: "2026-12-18T11:00", place: "Переговорная", custom: { keep: 1 } })]);
    const before = s.stored("e1")!.data;
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "calendar", activate: false });
    const messageId = list.beginExchange(chat.id, "переименуй планёрку")!;
    const task = { id: "t2", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    const edited = await runCalendarTool(s.sync, "calendar_edit", { id: "e1", title: "Планёрка с клиентом" }, { now: NOW, timeZone: MSK, userText: "переименуй планёрку", op: "task2:1:c1" });
    expect(edited.ok).toBe(true);
    act(() => list.setMessageTask(chat.id, messageId, { ...task, status: "completed", toolCalls: [{ call: { name: "calendar_edit" }, result: edited }] } as unknown as ChatTask));
    const card = await screen.findByLabelText("Что записала ВЕЛОРА");
    expect(card.textContent).toContain("Поправила");
    expect(within(card).queryByRole("group", { name: "Сколько длится" })).toBeNull();
    fireEvent.click(within(card).getByText("Отменить запись"));
    await waitFor(() => expect(s.stored("e1")!.data).toEqual(before));
  });
});
