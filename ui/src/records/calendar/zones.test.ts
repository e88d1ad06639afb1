import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { addYears, isZone, localParts, localText, minutesBetween, parseTime, parseWeekday, zonedToUtc } from ".";

export const SETTINGS_ZONES = [
  "Europe/Moscow", "Europe/Minsk", "Europe/Kaliningrad", "Europe/Samara", "Europe/Volgograd", "Asia/Yekaterinburg", "Asia/Omsk",
  "Asia/Novosibirsk", "Asia/Krasnoyarsk", "Asia/Irkutsk", "Asia/Yakutsk", "Asia/Vladivostok", "Asia/Magadan", "Asia/Kamchatka",
  "Europe/Kyiv", "Europe/Berlin", "Europe/London", "Europe/Paris", "Europe/Istanbul", "Europe/Warsaw", "Europe/Vilnius", "Europe/Riga",
  "Asia/Almaty", "Asia/Tashkent", "Asia/Tbilisi", "Asia/Yerevan", "Asia/Baku", "Asia/Dubai", "Asia/Bangkok", "America/New_York", "UTC",
];

// Local times away from every clock change (the changes fall in March/April and October/November).
function samples(): string[] {
  const out: string[] = [];
  for (const year of [2025, 2026, 2027])
    for (const [month, day, time] of [["01", "15", "00:00"], ["02", "28", "13:45"], ["06", "01", "02:30"], ["07", "31", "23:59"], ["08", "20", "09:05"], ["12", "31", "12:00"]])
      out.push(`${year}-${month}-${day}T${time}`);
  return out;
}

describe("zonedToUtc against GNU date with the system's tzdata", () => {
  const hasDate = (() => {
    try {
      execFileSync("date", ["--version"]);
      return true;
    } catch {
      return false;
    }
  })();
  it.skipIf(!hasDate)("gives the same instant for every settings zone, one batch per zone", () => {
    const times = samples();
    for (const zone of SETTINGS_ZONES) {
      const input = times.map((t) => `TZ="${zone}" ${t.replace("T", " ")}`).join("\n");
      const peer = execFileSync("date", ["-f", "-", "+%s"], { input, env: { ...process.env, TZ: "UTC" } })
        .toString()
        .trim()
        .split("\n")
        .map((s) => Number(s) * 1000);
      expect(times.map((t) => zonedToUtc(t, zone)), zone).toEqual(peer);
      expect(peer.map((ms) => localText(ms, zone)), zone).toEqual(times);
    }
  });

  it("takes a skipped time with the offset before the change and an ambiguous one at its earlier instant", () => {
    // 02:30 did not exist in Berlin on 2025-03-30: it reads as 03:30 summer time.
    expect(localText(zonedToUtc("2025-03-30T02:30", "Europe/Berlin"), "Europe/Berlin")).toBe("2025-03-30T03:30");
    expect(zonedToUtc("2025-03-30T02:30", "Europe/Berlin")).toBe(Date.UTC(2025, 2, 30, 1, 30));
    // 02:30 happened twice on 2025-10-26: the first, still in summer time (UTC+2).
    expect(zonedToUtc("2025-10-26T02:30", "Europe/Berlin")).toBe(Date.UTC(2025, 9, 26, 0, 30));
    expect(zonedToUtc("2025-11-02T01:30", "America/New_York")).toBe(Date.UTC(2025, 10, 2, 5, 30));
    expect(minutesBetween("2025-03-30T00:00", "2025-03-30T12:00", "Europe/Berlin")).toBe(660);
  });
});

describe("bad input", () => {
  it.each([
    ["Mars/Phobos", false],
    ["E".repeat(65), false],
    ["Europe/Moscow", true],
    ["America/Argentina/Buenos_Aires", true],
    ["../etc/passwd", false],
    ["Etc/GMT+3", true],
  ])("zone %s accepted: %s", (zone, ok) => expect(isZone(zone)).toBe(ok));

  it.each(["2026-13-01T10:00", "2026-01-01T24:00", "2026-02-30T10:00", "2026-01-01 10:00", "x"])("local time %s is refused with the conversion's text", (t) => {
    expect(() => zonedToUtc(t, "Europe/Moscow")).toThrow(`zonedToUtc: ждали YYYY-MM-DDTHH:mm, пришло ${t}`);
  });
});

describe("parsing", () => {
  it.each([
    ["9", "09:00"], ["09:30", "09:30"], ["9.05", "09:05"], ["23:59:40", "23:59"], [7, "07:00"],
    ["24:00", null], ["12:60", null], ["9:5", null], [24, null], ["", null],
  ])("time %j → %j", (input, out) => expect(parseTime(input)).toBe(out));

  it.each([
    ["Пн", 1], ["понедельник", 1], ["Tuesday", 2], ["среда", 3], ["четверг", 4], ["ПЯТНИЦА", 5], ["суббота", 6], ["воскресенье", 7], ["Вос", 7], [3, 3], [0, null], ["завтра", null],
  ])("weekday %j → %j", (input, out) => expect(parseWeekday(input)).toBe(out));

  it("reads weekday and hour, and cuts 29 February to the month's end", () => {
    expect(localParts(Date.UTC(2026, 11, 17, 21, 0), "Europe/Moscow")).toMatchObject({ year: 2026, month: 12, day: 18, hour: 0, minute: 0, weekday: 5 });
    expect(addYears("2024-02-29", 1)).toBe("2025-02-28");
    expect(addYears("2024-02-29", 4)).toBe("2028-02-29");
  });
});
