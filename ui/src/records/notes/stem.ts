// The Snowball stemming algorithm for Russian, so that a search for «молоко»
// finds «молока». Words of other letters come back unchanged.

const VOWELS = new Set("аеиоуыэюя");

const PERFECTIVE_1 = ["в", "вши", "вшись"];
const PERFECTIVE_2 = ["ив", "ивши", "ившись", "ыв", "ывши", "ывшись"];
const ADJECTIVE = ["ее", "ие", "ые", "ое", "ими", "ыми", "ей", "ий", "ый", "ой", "ем", "им", "ым", "ом", "его", "ого", "ему", "ому", "их", "ых", "ую", "юю", "ая", "яя", "ою", "ею"];
const PARTICIPLE_1 = ["ем", "нн", "вш", "ющ", "щ"];
const PARTICIPLE_2 = ["ивш", "ывш", "ующ"];
const REFLEXIVE = ["ся", "сь"];
const VERB_1 = ["ла", "на", "ете", "йте", "ли", "й", "л", "ем", "н", "ло", "но", "ет", "ют", "ны", "ть", "ешь", "нно"];
const VERB_2 = ["ила", "ыла", "ена", "ейте", "уйте", "ите", "или", "ыли", "ей", "уй", "ил", "ыл", "им", "ым", "ен", "ило", "ыло", "ено", "ят", "ует", "уют", "ит", "ыт", "ены", "ить", "ыть", "ишь", "ую", "ю"];
const NOUN = ["а", "ев", "ов", "ие", "ье", "е", "иями", "ями", "ами", "еи", "ии", "и", "ией", "ей", "ой", "ий", "й", "иям", "ям", "ием", "ем", "ам", "ом", "о", "у", "ах", "иях", "ях", "ы", "ь", "ию", "ью", "ю", "ия", "ья", "я"];

type Group = { endings: string[]; afterAYa: boolean };

/** The longest ending of the groups within the region; null when the longest one fails its condition or none fits. */
function among(word: string, limit: number, groups: Group[]): string | null {
  let best: { ending: string; group: Group } | null = null;
  for (const group of groups)
    for (const ending of group.endings)
      if (word.endsWith(ending) && word.length - ending.length >= limit && (!best || ending.length > best.ending.length)) best = { ending, group };
  if (!best) return null;
  if (best.group.afterAYa) {
    const before = word.length - best.ending.length - 1;
    if (before < limit || (word[before] !== "а" && word[before] !== "я")) return null;
  }
  return best.ending;
}

function regions(word: string): { rv: number; r2: number } {
  let rv = word.length;
  for (let i = 0; i < word.length; i++)
    if (VOWELS.has(word[i])) {
      rv = i + 1;
      break;
    }
  const after = (from: number) => {
    for (let i = from; i + 1 < word.length; i++) if (VOWELS.has(word[i]) && !VOWELS.has(word[i + 1])) return i + 2;
    return word.length;
  };
  const r1 = after(0);
  return { rv, r2: after(r1) };
}

const cut = (word: string, ending: string | null) => (ending === null ? null : word.slice(0, word.length - ending.length));

export function stemWord(input: string): string {
  const lower = input.toLowerCase().replace(/ё/g, "е");
  if (!/^[а-я]+$/.test(lower)) return lower;
  let w = lower;
  const { rv, r2 } = regions(w);
  // Step 1.
  const gerund = cut(w, among(w, rv, [{ endings: PERFECTIVE_1, afterAYa: true }, { endings: PERFECTIVE_2, afterAYa: false }]));
  if (gerund !== null) w = gerund;
  else {
    w = cut(w, among(w, rv, [{ endings: REFLEXIVE, afterAYa: false }])) ?? w;
    const adjective = cut(w, among(w, rv, [{ endings: ADJECTIVE, afterAYa: false }]));
    if (adjective !== null) w = cut(adjective, among(adjective, rv, [{ endings: PARTICIPLE_1, afterAYa: true }, { endings: PARTICIPLE_2, afterAYa: false }])) ?? adjective;
    else w = cut(w, among(w, rv, [{ endings: VERB_1, afterAYa: true }, { endings: VERB_2, afterAYa: false }])) ?? cut(w, among(w, rv, [{ endings: NOUN, afterAYa: false }])) ?? w;
  }
  // Step 2.
  if (w.endsWith("и") && w.length - 1 >= rv) w = w.slice(0, -1);
  // Step 3.
  const derivational = among(w, rv, [{ endings: ["ост", "ость"], afterAYa: false }]);
  if (derivational && w.length - derivational.length >= r2) w = w.slice(0, -derivational.length);
  // Step 4.
  const tidy = among(w, rv, [{ endings: ["ейш", "ейше", "н", "ь"], afterAYa: false }]);
  if (tidy === "ейш" || tidy === "ейше") {
    w = w.slice(0, -tidy.length);
    if (w.endsWith("нн") && w.length - 2 >= rv) w = w.slice(0, -1);
  } else if (tidy === "н") {
    if (w.endsWith("нн") && w.length - 2 >= rv) w = w.slice(0, -1);
  } else if (tidy === "ь") w = w.slice(0, -1);
  return w;
}

/** The words of a text (letters a–z, а–я and digits), lower-cased with «ё» as «е». */
export function wordsOf(text: string): string[] {
  return text.toLowerCase().replace(/ё/g, "е").match(/[a-zа-я0-9]+/g) ?? [];
}

/** A line's signature: the sorted stems of its words. */
export function signature(text: string): string {
  return wordsOf(text).map(stemWord).sort().join(" ");
}
