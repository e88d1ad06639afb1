// A chat names files as the tools named them when it was written. A chat written from now on says
// so with `nameForm: "shown"`: its paths are in the shown form ("\xHH" for a byte outside UTF-8,
// "\x5C" for a backslash that would read as one), which every path command takes back to the
// name's bytes. An earlier build wrote no mark and named each file by its text (a byte outside
// UTF-8 as U+FFFD, a backslash as it stood). Its paths are put in the shown form of that same text
// as the chat is read, before anything hands them to a command: a name that literally holds "\xE9"
// then leads to its own file, never to the neighbour whose name has that byte. A U+FFFD stays; it
// names no byte anyone can recover. The chat on disk stays as it was until it changes.

import { mapAttachmentPaths } from "../attachments/block";
import { PATH_ARGUMENTS } from "../catalog/pathArguments";
import { SHOWN_FORM, shownText } from "../platform/paths";
import type { ChatTask } from "./types";

// Whether a chat's strings may hold a backslash before an "x": its JSON text writes that as \\x,
// or writes one of the two as a \u escape. A chat without one names every file alike in the shown
// form and in an earlier build's text form, and is read with no walk through its names.
const MAY_HOLD_ESCAPE = /\\\\x|\\u00[57]/;
const alike = new WeakSet<object>();

/** Notes a chat read from its stored text whose names are the same in either form. */
export function noteStoredText(chat: object, text: string): void {
  if (!MAY_HOLD_ESCAPE.test(text)) alike.add(chat);
}

/** Whether a stored chat's names are read as an earlier build wrote them: no mark, or one this build does not know. */
export function inEarlierForm(chat: Record<string, unknown>): boolean {
  return chat.nameForm !== SHOWN_FORM && !alike.has(chat);
}

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** The record with its text members `keys` put through `map`; the same object when none changes. */
function withTexts<T>(value: T, keys: readonly string[], map: (text: string) => string): T {
  if (!isRecord(value)) return value;
  let out: Json | null = null;
  for (const key of keys) {
    const text = value[key];
    if (typeof text !== "string") continue;
    const mapped = map(text);
    if (mapped !== text) (out ??= { ...value })[key] = mapped;
  }
  return (out ?? value) as T;
}

/** The list with each item put through `map`; the same list when no item changes. */
function eachOf<T>(list: T, map: (item: unknown) => unknown): T {
  if (!Array.isArray(list)) return list;
  let out: unknown[] | null = null;
  list.forEach((item, i) => {
    const mapped = map(item);
    if (mapped !== item) (out ??= [...list])[i] = mapped;
  });
  return (out ?? list) as T;
}

/** The record with the member `key` put through `map`; the same object when it does not change. */
function withMember<T>(value: T, key: string, map: (member: unknown) => unknown): T {
  if (!isRecord(value) || !(key in value)) return value;
  const mapped = map(value[key]);
  return (mapped === value[key] ? value : { ...value, [key]: mapped }) as T;
}

const shownTexts = (keys: readonly string[]) => (item: unknown) => withTexts(item, keys, shownText);

/** A call's arguments that name paths, as the gate and the guard count them. */
function shownArguments(args: unknown): unknown {
  let out = withTexts(args, PATH_ARGUMENTS.keys, shownText);
  for (const key of PATH_ARGUMENTS.lists) out = withMember(out, key, (list) => eachOf(list, (item) => (typeof item === "string" ? shownText(item) : item)));
  for (const [key, keys] of Object.entries(PATH_ARGUMENTS.items)) out = withMember(out, key, (list) => eachOf(list, shownTexts(keys)));
  return out;
}

const shownFiles = (list: unknown) => eachOf(list, shownTexts(["path", "name"]));
const shownBlock = (text: unknown) => (typeof text === "string" ? mapAttachmentPaths(text, shownText) : text);

/**
 * A task of an earlier build's chat with every name it keeps in the shown form: the attached paths of
 * its request and amendments, its result files, its calls' path arguments and result files, its file
 * changes and the files it sent to the phone. Backup ids stay as the journal wrote them. The same
 * object when nothing in it needs a change.
 */
export function shownTask(task: ChatTask): ChatTask {
  let out = withMember(task, "request", shownBlock);
  out = withMember(out, "amendments", (list) => eachOf(list, (a) => withMember(a, "text", shownBlock)));
  out = withMember(out, "artifacts", shownFiles);
  out = withMember(out, "phoneFiles", shownFiles);
  out = withMember(out, "fileChanges", (list) => eachOf(list, shownTexts(["path", "from"])));
  out = withMember(out, "toolCalls", (list) =>
    eachOf(list, (entry) => withMember(withMember(entry, "call", (call) => withMember(call, "args", shownArguments)), "result", (result) => withMember(result, "artifacts", shownFiles))),
  );
  return out;
}

/** The message text of an earlier build's chat with its attached paths in the shown form. */
export function shownContent(content: string): string {
  return mapAttachmentPaths(content, shownText);
}
