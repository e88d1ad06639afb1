import { beforeAll, describe, expect, it } from "vitest";
import type { Dictionary } from "./dictionaries";
import { dictionaryFor, loadLanguage } from "./language";
import { joinWords, recordWording, wordedText, wordingOf } from "./worded";

beforeAll(() => loadLanguage("en"));

type Checks = Dictionary["agent"]["checks"];
type Agent = Dictionary["agent"];

describe("words kept to say again", () => {
  const ru = () => dictionaryFor("ru");
  const en = () => dictionaryFor("en");

  it.each<[string, (a: Agent) => string]>([
    ["a fixed text", (a) => a.checks.sourcesUntouched],
    ["a text function", (a) => a.checks.created(2, "итог.txt, план.txt")],
    ["a text function given another's words", (a) => a.checks.methodCalled(a.checks.methods.vacation_tool, "vacation_period")],
    ["a list of names with how many more", (a) => a.checks.created(5, a.andMore("a.txt, b.txt, c.txt, d.txt", 1))],
    ["parts joined", (a) => a.checks.sources(joinWords([a.checks.sourcesModifiedPart(true, "a.txt"), a.checks.sourcesDeletedPart(false, 2, "b.txt, c.txt")], "; "))],
  ])("%s, recorded in Russian, reads as written in Russian and in English's own words", (_, text) => {
    const wording = wordingOf<Agent>("agent", text, [[ru(), ru().agent]]);
    expect(wording).not.toBeNull();
    // Stored and read back as JSON, as a chat keeps it.
    const stored = JSON.parse(JSON.stringify(wording));
    expect(wordedText(ru(), stored)).toBe(text(ru().agent));
    expect(wordedText(en(), stored)).toBe(text(en().agent));
    expect(wordedText(en(), stored)).not.toBe(text(ru().agent));
  });

  it.each<[string, (t: Checks) => unknown]>([
    ["a text joined into another", (t) => `${t.sourcesUntouched}.`],
    ["a text's result taken apart", (t) => t.created(1, "a").toUpperCase()],
    ["a value that is no text", () => 42],
    ["an argument that is an object", (t) => t.created(1, { name: "a" } as unknown as string)],
  ])("is not recorded for %s", (_, text) => {
    expect(recordWording<Checks>("agent.checks", text)).toBeNull();
  });

  it.each([
    ["a path that names nothing", { key: "agent.checks.gone" }],
    ["a section, not a text", { key: "agent.checks" }],
    ["arguments to a fixed text", { key: "agent.checks.sourcesUntouched", args: ["x"] }],
    ["an argument of words that name nothing", { key: "agent.checks.created", args: [1, { key: "agent.nothing" }] }],
    ["no words at all", null],
    ["a key that is no text", { key: 7 }],
  ])("says nothing for %s", (_, wording) => {
    expect(wordedText(en(), wording)).toBeNull();
  });
});
