// The native side words what it answers in Russian: the model reads those texts and keeps reading
// them whatever the interface language. A person whose interface speaks English reads them
// through this catalogue, applied where the page shows them, so a record written in one language
// reads in the language of the moment.
//
// The English table (en/native.ts) pairs each Russian text the native side writes, with "{}" where
// a value stands, with its English. A value is often a native text itself ("Не удалось сохранить
// книгу: {}" around a writer's words), so values are read through the catalogue as well; a value
// in «» is the user's own (a sheet, a column, a file name) and stays as it came.

import { currentLanguage, englishNativeTexts, type Language } from "./language";
import type { NativeTextPair } from "./nativePair";

export type { NativeTextPair } from "./nativePair";

interface Entry {
  pattern: RegExp;
  english: string;
  // Per value: whether it stands in «» and is taken as it came.
  quoted: boolean[];
  // Letters of fixed text: of two templates that both match, the one with more fixed text wins.
  weight: number;
}

const CYRILLIC = /[А-Яа-яЁё]/;
const MAX_DEPTH = 6;

const escape = (text: string): string => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function compile(pairs: readonly NativeTextPair[]): Entry[] {
  const entries = pairs.map(([russian, english]): Entry => {
    const parts = russian.split("{}");
    let source = "^";
    const quoted: boolean[] = [];
    parts.forEach((part, i) => {
      source += escape(part);
      if (i === parts.length - 1) return;
      source += "([\\s\\S]*?)";
      quoted.push(part.endsWith("«") && parts[i + 1].startsWith("»"));
    });
    return { pattern: new RegExp(`${source}$`), english, quoted, weight: russian.length - 2 * quoted.length };
  });
  return entries.sort((a, b) => b.weight - a.weight);
}

// "{}" takes the values in order; "{0}", "{1}" … name one, for English that orders them otherwise.
function fill(template: string, values: readonly string[]): string {
  let next = 0;
  return template.replace(/\{(\d*)\}/g, (_, index: string) => values[index === "" ? next++ : Number(index)] ?? "");
}

const untranslated = (text: string): boolean => CYRILLIC.test(text.replace(/«[^»]*»/g, ""));

class Catalogue {
  private readonly entries: Entry[];

  constructor(pairs: readonly NativeTextPair[]) {
    this.entries = compile(pairs);
  }

  /** The English of a whole native text, or null when no template covers it. */
  whole(text: string, depth = 0): string | null {
    if (!CYRILLIC.test(text)) return text;
    if (depth > MAX_DEPTH) return null;
    let first: string | null = null;
    for (const entry of this.entries) {
      const match = entry.pattern.exec(text);
      if (!match) continue;
      const values = match.slice(1).map((value, i) => (entry.quoted[i] ? value : (this.whole(value, depth + 1) ?? this.sentences(value, depth + 1) ?? value)));
      const english = fill(entry.english, values);
      // Two templates may both match, the first splitting the values where the text does not:
      // the first reading that leaves no Russian behind is taken.
      if (!untranslated(english)) return english;
      first ??= english;
    }
    return first;
  }

  /**
   * A text of several sentences that no one template covers (a tool's failure with a note after
   * it), read as the longest runs of sentences that templates cover, from the start on.
   */
  sentences(text: string, depth = 0): string | null {
    const parts = text.split(/(?<=[.!?])\s+/);
    if (parts.length < 2) return null;
    const out: string[] = [];
    let any = false;
    for (let i = 0; i < parts.length; ) {
      let taken = 1;
      let english: string | null = null;
      for (let j = parts.length; j > i && english === null; j--) {
        const run = parts.slice(i, j).join(" ");
        if (j - i === parts.length) continue;
        english = this.whole(run, depth) ?? (run.endsWith(".") ? (this.whole(run.slice(0, -1), depth)?.concat(".") ?? null) : null);
        if (english !== null) taken = j - i;
      }
      if (english !== null && english !== parts[i]) any = true;
      out.push(english ?? parts[i]);
      i += taken;
    }
    return any ? out.join(" ") : null;
  }

  read(text: string): string {
    return this.whole(text) ?? this.sentences(text) ?? text;
  }
}

let compiled: { pairs: readonly NativeTextPair[]; catalogue: Catalogue } | null = null;

function catalogueOf(pairs: readonly NativeTextPair[]): Catalogue {
  if (compiled?.pairs !== pairs) compiled = { pairs, catalogue: new Catalogue(pairs) };
  return compiled.catalogue;
}

/** A native text read against a table of pairs (the table is compiled once). */
export function readNativeText(text: string, pairs: readonly NativeTextPair[]): string {
  return catalogueOf(pairs).read(text);
}

/** A text the native side wrote, in the given language (the current one by default). */
export function nativeText(text: string, language: Language = currentLanguage()): string {
  if (language !== "en" || !text) return text;
  const pairs = englishNativeTexts();
  return pairs ? readNativeText(text, pairs) : text;
}

const DISK_FULL = /^На диске не хватает места: ([\s\S]+) не записан\. Освободите место и повторите\.$/;

/** Whether a failure text is the native side's sentence for a write that met a full disk. */
export const isDiskFullText = (text: string): boolean => DISK_FULL.test(text.trim());

// The stores' sentences for a write the disk refused otherwise: read-only, or no permission.
const WRITE_REFUSED = /^(?:Диск только для чтения|Нет прав на запись): ([\s\S]+) не записан\.$/;

/** Whether a failure text is a store's sentence for a write the disk refused (full, read-only, no permission). */
export const isWriteRefusedText = (text: string): boolean => isDiskFullText(text) || WRITE_REFUSED.test(text.trim());
