// Side by side over 20,000 events and tasks: the day lists of a 42-day month
// grid against only parsing the same records (the grid should stay within five
// parses), and the reminders of one 20-second tick (within the grid's time).
import { bench, describe } from "vitest";
import type { VaultRecord } from "../vault/types";
import { dayList, deriveCalendar } from "./model";
import { dueReminders } from "./reminders";

const MSK = "Europe/Moscow";
const records: VaultRecord[] = [];
for (let i = 0; i < 20_000; i++) {
  const day = new Date(Date.UTC(2025, 0, 1) + (i % 900) * 86_400_000).toISOString().slice(0, 10);
  const hour = String(8 + (i % 12)).padStart(2, "0");
  records.push(
    i % 4 === 3
      ? { id: `t${i}`, kind: "todo", updatedAt: i, deleted: false, data: { title: `Дело ${i}`, due: day, ...(i % 40 === 3 ? { repeat: { freq: "week" } } : {}) } }
      : {
          id: `e${i}`,
          kind: "event",
          updatedAt: i,
          deleted: false,
          data: { title: `Встреча ${i}`, start: `${day}T${hour}:00`, end: `${day}T${hour}:45`, tz: i % 10 ? MSK : "Asia/Tokyo", remind: [15, 0], ...(i % 50 === 0 ? { repeat: { freq: "day" } } : {}) },
        },
  );
}
const text = JSON.stringify(records);
const state = deriveCalendar(records, MSK);
const tick = Date.parse("2026-03-16T09:00:00+03:00");

describe("calendar over 20,000 events and tasks", () => {
  bench("JSON.parse of the records", () => {
    JSON.parse(text);
  });
  bench("day lists of a 42-day grid", () => {
    dayList(state, { from: "2026-02-23", to: "2026-04-05", tz: MSK, empty: true });
  });
  bench("reminders of one 20-second tick", () => {
    dueReminders(state, tick, tick + 20_000);
  });
});
