import { describe, expect, it } from "vitest";
import { pluralEn, pluralRu, russianForm } from "./plural";

describe("Russian plural forms", () => {
  it.each([
    [0, "many"],
    [1, "one"],
    [2, "few"],
    [4, "few"],
    [5, "many"],
    [11, "many"],
    [12, "many"],
    [14, "many"],
    [15, "many"],
    [21, "one"],
    [22, "few"],
    [24, "few"],
    [25, "many"],
    [101, "one"],
    [111, "many"],
    [112, "many"],
    [114, "many"],
    [122, "few"],
    [1.5, "few"],
    [0.1, "few"],
    [21.5, "few"],
    [-1, "one"],
    [-3, "few"],
    [-11, "many"],
    [Number.NaN, "many"],
    [Number.POSITIVE_INFINITY, "many"],
  ])("%d takes %s", (n, form) => {
    expect(russianForm(n)).toBe(form);
  });

  it("picks the word of the form", () => {
    expect([1, 2, 5, 21, 1.5].map((n) => pluralRu(n, "задача", "задачи", "задач"))).toEqual([
      "задача",
      "задачи",
      "задач",
      "задача",
      "задачи",
    ]);
  });
});

describe("English plural forms", () => {
  it.each([
    [1, "task"],
    [-1, "task"],
    [0, "tasks"],
    [2, "tasks"],
    [1.5, "tasks"],
    [21, "tasks"],
    [0.5, "tasks"],
  ])("%d takes %s", (n, word) => {
    expect(pluralEn(n, "task", "tasks")).toBe(word);
  });
});
