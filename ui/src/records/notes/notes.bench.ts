// Side by side: our stemmer over 100,000 Russian words against the reference
// `stemwords -l russian` on the same list (ours should stay within ten times
// its time), and a search over 5,000 notes against one stemming pass over
// their text (the search should stay within two passes).
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { bench, describe } from "vitest";
import { deriveNotes, searchNotes } from "./model";
import { stemWord, wordsOf } from "./stem";
import type { VaultRecord } from "../vault/types";

// The interface's own Russian words, and their forms with the common endings,
// up to 100,000 words in a fixed order.
const base = new Set<string>();
for (const file of readdirSync(join(__dirname, "../../i18n/ru"))) for (const w of readFileSync(join(__dirname, "../../i18n/ru", file), "utf8").toLowerCase().replace(/ё/g, "е").match(/[а-я]{3,}/g) ?? []) base.add(w);
const ENDINGS = ["", "а", "у", "ом", "ами", "ах", "ы", "ов", "ого", "ому", "ыми", "ая", "ую", "ость", "ости", "ться", "ется", "ющий", "вший", "ейший", "ение", "ениями", "ился", "ла", "ли"];
const stems = [...base].map((w) => w.replace(/[аеиоуыэюяйь]+$/, "")).filter((w) => w.length >= 2);
const words: string[] = [];
for (let i = 0; words.length < 100_000; i++) words.push(stems[i % stems.length] + ENDINGS[(i * 7 + Math.floor(i / stems.length)) % ENDINGS.length]);
const input = `${words.join("\n")}\n`;

const hasStemwords = (() => {
  try {
    execFileSync("stemwords", ["-l", "russian"], { input: "" });
    return true;
  } catch {
    return false;
  }
})();

describe("the stemmer over 100,000 Russian words", () => {
  bench.skipIf(!hasStemwords)("stemwords -l russian", () => {
    execFileSync("stemwords", ["-l", "russian"], { input, maxBuffer: 64 << 20 });
  });
  bench("stemWord", () => {
    for (const w of words) stemWord(w);
  });
});

// 5,000 notes of about 60 words each, with titles.
const records: VaultRecord[] = [];
for (let i = 0; i < 5_000; i++) {
  const at = (i * 61) % words.length;
  const body = words.slice(at, at + 60).join(" ");
  records.push({ id: `n${i}`, kind: "note", updatedAt: i, deleted: false, data: { title: i % 3 ? words[(at + 97) % words.length] : "", body } });
}
const notes = deriveNotes(records).notes;
const query = `${words[4_321]} ${words[12_345]}`;

describe("searchNotes over 5,000 notes", () => {
  bench("one stemming pass over their text", () => {
    for (const n of notes) for (const w of wordsOf(`${n.title} ${n.body}`)) stemWord(w);
  });
  bench("searchNotes", () => {
    searchNotes(notes, query);
  });
});
