// Tool sets and small readings of a call's arguments that the gate and the
// card texts share. The sets are drawn from the tools' own definitions.

import { toolCatalog, type ToolDefinition } from "../../catalog";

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

const PATH_KEYS = ["path", "from", "to", "destination", "output", "cwd"] as const;
const PATH_LISTS = ["paths", "attachments"] as const;

/** The non-blank path texts of a call's arguments. */
export function callPaths(call: { args?: unknown }): string[] {
  const args = call.args;
  if (args === null || typeof args !== "object" || Array.isArray(args)) return [];
  const record = args as Record<string, unknown>;
  const out: string[] = [];
  for (const key of PATH_KEYS) {
    const value = record[key];
    if (typeof value === "string" && value.trim()) out.push(value);
  }
  for (const key of PATH_LISTS) {
    const value = record[key];
    if (Array.isArray(value)) for (const item of value) if (typeof item === "string" && item.trim()) out.push(item);
  }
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
