import { describe, expect, it } from "vitest";
import { addItem, joinSegments, splitSegments } from "./segments";

describe("body segments", () => {
  it.each([
    ["plain text", "просто\nтекст", [["text", ["просто", "текст"]]]],
    ["an empty body", "", [["text", [""]]]],
    ["a list at the end gets an empty text after it", "- [ ] хлеб\n- [x] сыр", [["list", ["- [ ] хлеб", "- [x] сыр"]], ["text", []]]],
    ["blank lines around a list stay with it", "до\n\n- [ ] а\n\nпосле", [["text", ["до"]], ["list", ["", "- [ ] а", ""]], ["text", ["после"]]]],
    ["plain bullets are text", "- один\n* [X] два", [["text", ["- один"]], ["list", ["* [X] два"]], ["text", []]]],
  ])("%s", (_, body, shape) => {
    const segments = splitSegments(body);
    expect(segments.map((s) => [s.kind, s.lines])).toEqual(shape);
    expect(joinSegments(segments)).toBe(body);
  });

  it("adds an item after the last unchecked one, in the list's own marker", () => {
    expect(addItem(["  * [ ] а", "  * [x] б"])).toEqual({ lines: ["  * [ ] а", "  * [ ] ", "  * [x] б"], at: 1 });
    expect(addItem(["- [x] б"])).toEqual({ lines: ["- [ ] ", "- [x] б"], at: 0 });
  });
});
