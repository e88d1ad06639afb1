import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { signature, stemWord } from "./stem";

const hasStemwords = (() => {
  try {
    execFileSync("stemwords", ["-l", "russian"], { input: "" });
    return true;
  } catch {
    return false;
  }
})();

/** Every Cyrillic word of the interface dictionary, lower-cased with «ё» as «е». */
function dictionaryWords(): string[] {
  const words = new Set<string>();
  for (const lang of ["ru", "en"]) {
    const dir = join(__dirname, "../../i18n", lang);
    for (const file of readdirSync(dir)) for (const w of readFileSync(join(dir, file), "utf8").toLowerCase().replace(/ё/g, "е").match(/[а-я]+/g) ?? []) words.add(w);
  }
  for (const w of "купить молока молоко хлеб хлеба размер обуви миши поезд красивейшими взволнованно бегавшись отличность".split(" ")) words.add(w);
  return [...words].sort();
}

describe("the Russian stemmer", () => {
  it.skipIf(!hasStemwords)("gives the same stems as stemwords -l russian over the interface's words", () => {
    const words = dictionaryWords();
    expect(words.length).toBeGreaterThan(1000);
    const peer = execFileSync("stemwords", ["-l", "russian"], { input: words.join("\n") + "\n" }).toString().split("\n");
    const differ = words.filter((w, i) => stemWord(w) !== peer[i]).map((w) => `${w}: ${stemWord(w)} ≠ ${peer[words.indexOf(w)]}`);
    expect(differ).toEqual([]);
  });

  it("cuts only endings: every stem starts its word (the search relies on it)", () => {
    const words = dictionaryWords();
    expect(words.filter((w) => !w.startsWith(stemWord(w)))).toEqual([]);
  });

  it("leaves other words alone and sorts a line's stems", () => {
    expect(stemWord("Velora")).toBe("velora");
    expect(stemWord("Ёлки")).toBe("елк");
    expect(signature("- Молока 2 пакета")).toBe("2 молок пакет");
  });
});
