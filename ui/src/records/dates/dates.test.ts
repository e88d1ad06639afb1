import { describe, expect, it } from "vitest";
import { addDays, dateOfDay, dayNumber, daysBetween, isDateText, monthDays, monthEnd, nextMonth, nextOccurrence, occurrences, planRule, prevMonth, weekday, type RepeatRule } from ".";

describe("day texts", () => {
  it.each<[unknown, boolean]>([
    ["2024-02-29", true],
    ["2025-02-29", false],
    ["2025-13-01", false],
    ["2025-1-01", false],
    [20250101, false],
  ])("%s valid: %s", (text, valid) => expect(isDateText(text)).toBe(valid));

  it("counts days on UTC midnights", () => {
    expect(dayNumber("1970-01-01")).toBe(0);
    expect(weekday(0)).toBe(4);
    expect(weekday(dayNumber("1969-12-29"))).toBe(1);
    expect(dateOfDay(dayNumber("0099-03-01"))).toBe("0099-03-01");
    expect(addDays("2024-02-28", 2)).toBe("2024-03-01");
    expect(daysBetween("2024-03-30", "2024-04-01")).toBe(2);
    expect([monthDays("2024-02"), monthDays("2100-02")]).toEqual([29, 28]);
    expect([prevMonth("2025-01"), nextMonth("2025-12"), monthEnd("2025-04-10")]).toEqual(["2024-12", "2026-01", "2025-04-30"]);
  });
});

describe("occurrences", () => {
  it.each<[string, string, RepeatRule | null, string, string, string[]]>([
    ["a monthly rule from the 31st keeps to month ends", "2025-01-31", { freq: "month" }, "2025-02-01", "2025-04-30", ["2025-02-28", "2025-03-31", "2025-04-30"]],
    ["a yearly rule from 29 February", "2024-02-29", { freq: "year" }, "2025-01-01", "2028-12-31", ["2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"]],
    ["a weekly rule starts on its own day, not the Monday before", "2025-01-08", { freq: "week", byDay: [1, 3], count: 3 }, "2025-01-01", "2025-12-31", ["2025-01-08", "2025-01-13", "2025-01-15"]],
    ["count 3 seen from after the second gives only the third", "2025-01-01", { freq: "day", count: 3 }, "2025-01-03", "2025-12-31", ["2025-01-03"]],
    ["until before the start gives nothing", "2025-05-10", { freq: "day", until: "2025-05-01" }, "2025-01-01", "2025-12-31", []],
    ["no rule gives the start once", "2025-05-10", null, "2025-01-01", "2025-12-31", ["2025-05-10"]],
    ["every second week on Friday", "2025-01-03", { freq: "week", interval: 2 }, "2025-01-10", "2025-02-01", ["2025-01-17", "2025-01-31"]],
    ["a bad interval counts as 1", "2025-01-01", { freq: "day", interval: 0.5, count: 2 }, "2025-01-01", "2025-01-31", ["2025-01-01", "2025-01-02"]],
    ["the last possible day ends the rule", "9999-12-30", { freq: "day" }, "9999-12-01", "9999-12-31", ["9999-12-30", "9999-12-31"]],
  ])("%s", (_name, start, rule, from, to, expected) => {
    expect(occurrences(start, rule, from, to)).toEqual(expected);
  });

  it("stops at 1,000 dates and leaves out skipped ones", () => {
    const all = occurrences("2000-01-01", { freq: "day" }, "2000-01-01", "2010-01-01", ["2000-01-02"]);
    expect(all).toHaveLength(1000);
    expect(all.slice(0, 2)).toEqual(["2000-01-01", "2000-01-03"]);
  });

  it("a one-off plan ending before its date never occurs", () => {
    expect(occurrences("2025-06-01", planRule("none", "2025-05-01"), "2025-01-01", "2025-12-31")).toEqual([]);
    expect(planRule("none")).toBeNull();
    expect(planRule("month", "2025-12-31")).toEqual({ freq: "month", until: "2025-12-31" });
  });

  it("the next date passes over skipped ones and gives up after 1,000", () => {
    expect(nextOccurrence("2025-01-01", { freq: "day" }, "2025-01-05", ["2025-01-05"])).toBe("2025-01-06");
    const skip = occurrences("2025-01-01", { freq: "day" }, "2025-01-01", "2030-01-01");
    expect(nextOccurrence("2025-01-01", { freq: "day" }, "2025-01-01", skip)).toBeNull();
  });
});

// A day-by-day reading of the same rules, slow and plain, to hold the fast expansion to.
function naive(start: string, rule: RepeatRule, from: string, to: string): string[] {
  const s = dayNumber(start);
  const interval = rule.interval && rule.interval >= 1 ? Math.floor(rule.interval) : 1;
  const [sy, sm, sd] = start.split("-").map(Number);
  const out: string[] = [];
  let index = 0;
  for (let d = s; d <= dayNumber(to); d++) {
    const date = dateOfDay(d);
    let hit = false;
    if (rule.freq === "day") hit = (d - s) % interval === 0;
    if (rule.freq === "week") {
      const days = rule.byDay?.length ? rule.byDay : [weekday(s)];
      const weeks = Math.floor((d - (weekday(d) - 1) - (s - (weekday(s) - 1))) / 7);
      hit = days.includes(weekday(d)) && weeks % interval === 0;
    }
    if (rule.freq === "month" || rule.freq === "year") {
      const [y, m, day] = date.split("-").map(Number);
      const months = (y - sy) * 12 + (m - sm);
      const step = interval * (rule.freq === "year" ? 12 : 1);
      hit = months % step === 0 && day === Math.min(sd, monthDays(date.slice(0, 7)));
    }
    if (!hit) continue;
    if (rule.until && date > rule.until) break;
    if (rule.count !== undefined && index >= rule.count) break;
    index++;
    if (date >= from) out.push(date);
  }
  return out;
}

describe("random rules over three years agree with a day-by-day reading", () => {
  let seed = 20260115;
  const rnd = (n: number) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed % n;
  };
  const cases = Array.from({ length: 150 }, () => {
    const freq = (["day", "week", "month", "year"] as const)[rnd(4)];
    const start = addDays("2024-01-01", rnd(400));
    const rule: RepeatRule = { freq, interval: 1 + rnd(3) };
    if (freq === "week" && rnd(2)) rule.byDay = [...new Set([1 + rnd(7), 1 + rnd(7)])].sort();
    if (rnd(3) === 0) rule.count = 1 + rnd(40);
    if (rnd(3) === 0) rule.until = addDays(start, rnd(900));
    const from = addDays("2024-01-01", rnd(500));
    return [JSON.stringify({ start, rule, from }), start, rule, from] as const;
  });
  it.each(cases)("%s", (_label, start, rule, from) => {
    const to = addDays("2024-01-01", 3 * 365);
    expect(occurrences(start, rule, from, to)).toEqual(naive(start, rule, from, to).slice(0, 1000));
  });
});
