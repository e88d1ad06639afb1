// Tool sets and small readings of a call's arguments that the gate and the
// card texts share. The sets are drawn from the tools' own definitions.

import { PATH_ARGUMENTS, toolCatalog, type ToolDefinition } from "../../catalog";

const namesWhere = (facet: (def: ToolDefinition) => boolean): ReadonlySet<string> =>
  new Set(toolCatalog.filter(facet).map((def) => def.name));

/** Tools whose paths are confined to allowed folders and checked before they run. */
export const FILE_TOOLS: ReadonlySet<string> = namesWhere((d) => d.confined === true);

/** Tools that open or save a file and are treated like file tools in mode "consequence". */
export const OPENING_TOOLS: ReadonlySet<string> = namesWhere((d) => d.opens === true);

/**
 * Mail calls that only read or prepare (email_move is one only when it does not go to the trash).
 * Saving an attachment is not one: it writes a file, and its destination is judged like any
 * other written path.
 */
export const MAIL_READS: ReadonlySet<string> = namesWhere((d) => d.mailRead === true);

/** Tools outside the file group that write a file at a path they are given, judged like write_file. */
export const WRITING_TOOLS: ReadonlySet<string> = namesWhere((d) => d.writesAtPath === true);

/** Live-application calls that run without a card in mode "consequence". */
export const CONSEQUENCE_FREE: ReadonlySet<string> = namesWhere((d) => d.consequenceFree === true);

// The arguments that name a path a call reads or writes, whatever the tool; the native workspace
// guard confines the same ones, compiled in from the same file.
const PATH_KEYS = PATH_ARGUMENTS.keys;
const PATH_LISTS = PATH_ARGUMENTS.lists;
const PATH_ITEMS = Object.entries(PATH_ARGUMENTS.items);

function texts(record: Record<string, unknown>, keys: readonly string[], into: string[]): void {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === "string" && value.trim()) into.push(value);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** The non-blank path texts of a call's arguments: its members, its lists and the objects inside its lists. */
export function callPaths(call: { args?: unknown }): string[] {
  const args = call.args;
  if (!isRecord(args)) return [];
  const out: string[] = [];
  texts(args, PATH_KEYS, out);
  for (const key of PATH_LISTS) {
    const value = args[key];
    if (Array.isArray(value)) for (const item of value) if (typeof item === "string" && item.trim()) out.push(item);
  }
  for (const [key, keys] of PATH_ITEMS) {
    const value = args[key];
    if (Array.isArray(value)) for (const item of value) if (isRecord(item)) texts(item, keys, out);
  }
  return out;
}

/** The files a call reads its text from (`source`, at the top and inside its operations), for the card to name. */
export function sourcePaths(call: { args?: unknown }): string[] {
  const args = call.args;
  if (!isRecord(args)) return [];
  const out: string[] = [];
  texts(args, ["source"], out);
  const operations = args.operations;
  if (Array.isArray(operations)) for (const item of operations) if (isRecord(item)) texts(item, ["source"], out);
  return out;
}

const TRASH_ANYWHERE = /корзин|trash|deleted|удал/i;
const TRASH_AT_WORD = /(?:^|[^a-zа-яё0-9_])(?:корзин|trash|deleted|удал)/i;

/**
 * Whether a mail folder is the trash. The gate lets through no move that might
 * be one, so it matches anywhere in the name; the card's note speaks of the
 * trash only for a word that begins so.
 */
export function isTrashFolder(folder: unknown, atWordStart = false): boolean {
  if (typeof folder !== "string") return false;
  return (atWordStart ? TRASH_AT_WORD : TRASH_ANYWHERE).test(folder);
}
