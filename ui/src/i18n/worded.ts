// Texts a record keeps as words to say again: the dictionary path of a text (or text function) and
// its arguments, some of which may be such texts themselves. A line written in one language can
// then be shown in the language of the moment; the text it was written with stays beside it for
// records and readers that do not know the path.

import type { Dictionary } from "./dictionaries";

export type WordArg = string | number | boolean | null | Wording | Joined;

export interface Wording {
  key: string;
  args?: WordArg[];
}

/** Parts said one after another with a separator between them ("; "). */
export interface Joined {
  join: string;
  parts: WordArg[];
}

const isWording = (v: unknown): v is Wording => !!v && typeof v === "object" && typeof (v as Wording).key === "string";
const isJoined = (v: unknown): v is Joined => !!v && typeof v === "object" && typeof (v as Joined).join === "string" && Array.isArray((v as Joined).parts);

/** What a dotted path ("agent.checks.created") names in a dictionary, or undefined when nothing. */
export function dictionaryNode(d: Dictionary, path: string): unknown {
  let node: unknown = d;
  for (const part of path.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}

/** The words of a wording in a dictionary, or null when its path names no text that takes them. */
export function wordedText(d: Dictionary, wording: unknown): string | null {
  if (!isWording(wording) || !wording.key) return null;
  const node = dictionaryNode(d, wording.key);
  const args = Array.isArray(wording.args) ? wording.args : [];
  if (typeof node === "string") return args.length === 0 ? node : null;
  if (typeof node !== "function") return null;
  const values: unknown[] = [];
  for (const arg of args) {
    const value = argText(d, arg);
    if (value === undefined) return null;
    values.push(value);
  }
  try {
    const text = (node as (...a: unknown[]) => unknown)(...values);
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

/** An argument as its text function takes it; undefined when it cannot be said. */
function argText(d: Dictionary, arg: unknown): unknown {
  if (isWording(arg)) return wordedText(d, arg) ?? undefined;
  if (isJoined(arg)) {
    const parts = arg.parts.map((p) => argText(d, p));
    return parts.every((p) => typeof p === "string") ? parts.join(arg.join) : undefined;
  }
  return arg === null || ["string", "number", "boolean"].includes(typeof arg) ? arg : undefined;
}

// ---- recording ------------------------------------------------------------------------

const PATH = Symbol("wording path");

class NotWords extends Error {}

// A stand-in of the dictionary below `path`: reading a member gives the stand-in of that member;
// calling one gives the wording of that call. Anything else done with it (joining it into a text,
// reading its length) is no wording.
function standIn(path: string): unknown {
  return new Proxy(function () {}, {
    get: (_target, prop) => {
      if (prop === PATH) return path;
      if (typeof prop !== "string") return undefined;
      return standIn(path ? `${path}.${prop}` : prop);
    },
    apply: (_target, _this, args: unknown[]): Wording => ({ key: path, args: args.map(asArg) }),
  });
}

function asArg(value: unknown): WordArg {
  if (typeof value === "function" && typeof (value as unknown as Record<symbol, unknown>)[PATH] === "string") return { key: (value as unknown as Record<symbol, string>)[PATH] };
  if (isWording(value) || isJoined(value)) return value;
  if (value === null || typeof value === "string" || typeof value === "boolean" || (typeof value === "number" && Number.isFinite(value))) return value;
  throw new NotWords();
}

/**
 * Texts joined with a separator; while a wording is recorded, the parts stay words to say again.
 * Only for the arguments of a text function.
 */
export function joinWords(parts: readonly string[], separator: string): string {
  if (parts.every((p) => typeof p === "string")) return parts.join(separator);
  return { join: separator, parts: parts.map(asArg) } as unknown as string;
}

/**
 * The wording of a text that `fn` builds from the dictionary's part at `root` (`fn` given the real
 * part gives the text), or null when `fn` does more than choose texts and hand them arguments.
 */
export function recordWording<T>(root: string, fn: (part: T) => unknown): Wording | null {
  try {
    const made = asArg(fn(standIn(root) as T));
    return isWording(made) ? made : null;
  } catch {
    return null;
  }
}

/**
 * The wording of `fn` when it says again exactly what `fn` says in each of the given dictionaries;
 * null otherwise, so that a line that cannot be said again keeps its written text alone.
 */
export function wordingOf<T>(root: string, fn: (part: T) => unknown, checks: ReadonlyArray<[Dictionary, T]>): Wording | null {
  const wording = recordWording(root, fn);
  if (!wording) return null;
  for (const [d, part] of checks) {
    let text: unknown;
    try {
      text = fn(part);
    } catch {
      return null;
    }
    if (typeof text !== "string" || wordedText(d, wording) !== text) return null;
  }
  return wording;
}
