import { describe, expect, it } from "vitest";
import { BUILT_IN } from "../../records/finance/model";
import { iconEntry, searchIcons, suggestIcons } from "./icons";

const names = (list: { name: string }[]) => list.map((e) => e.name);

describe("the icon catalogue", () => {
  it("holds every built-in category's icon", () => {
    for (const c of BUILT_IN) expect(iconEntry(c.icon).name).toBe(c.icon);
    expect(iconEntry("no-such-icon").name).toBe("ellipsis");
  });

  it.each([
    ["кофе", "coffee"], // exact word and first keyword
    ["Такси", "car-taxi-front"],
    ["кот", "cat"],
    ["ёлка", null], // nothing matches
    ["бенз", "fuel"], // prefix
    ["подписок", "repeat"], // stem of a word form
    ["кофе такси", null], // every word must match one icon
  ])("finds %j first as %j", (query, first) => {
    const found = names(searchIcons(query));
    expect(found[0] ?? null).toBe(first);
  });

  it("ranks an exact word above a prefix, and a prefix above a group's word", () => {
    const found = names(searchIcons("авто"));
    expect(found.slice(0, 2).sort()).toEqual(["car", "fuel"]);
    expect(names(searchIcons("транспорт"))[0]).toBe("bus");
    expect(names(searchIcons("транспорт"))).toContain("bike"); // by its group's word only
  });

  it("suggests up to nine icons: by the name, then the best icon's words, then the direction's defaults", () => {
    const spa = suggestIcons("Спорт", "expense");
    expect(spa[0].name).toBe("dumbbell");
    expect(spa).toHaveLength(9);
    expect(names(suggestIcons("Кот Барсик", "expense"))[0]).toBe("cat");
    expect(names(suggestIcons("", "income")).slice(0, 2)).toEqual(["wallet", "briefcase"]);
    expect(new Set(names(spa)).size).toBe(9);
  });
});
