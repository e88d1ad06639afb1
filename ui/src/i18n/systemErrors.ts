// The system's own words for a failed file operation ("No such file or directory (os error 2)"),
// which the native tools pass on as the C library gives them and the model reads as they are,
// said to a person as a sentence in the interface's language that names the file.

import type { Dictionary } from "./dictionaries";

type SystemErrorKind = keyof Dictionary["chat"]["execution"]["systemError"];

// The numbers of Linux's errno that a person meets when a file cannot be read or written.
const KINDS: ReadonlyMap<number, SystemErrorKind> = new Map<number, SystemErrorKind>([
  [2, "notFound"],
  [1, "noAccess"],
  [13, "noAccess"],
  [21, "isFolder"],
  [20, "notFolder"],
  [17, "exists"],
  [39, "exists"],
  [16, "busy"],
  [26, "busy"],
  [30, "readOnly"],
  [23, "tooManyOpen"],
  [24, "tooManyOpen"],
  [36, "nameTooLong"],
  [28, "diskFull"],
  [122, "diskFull"],
]);

// The C library's own descriptions of those numbers (in the C locale, as the native side gives
// them), for a failure that carries the description without its number ("{path}: Not a directory").
const DESCRIPTIONS: ReadonlyMap<string, SystemErrorKind> = new Map<string, SystemErrorKind>([
  ["No such file or directory", "notFound"],
  ["Operation not permitted", "noAccess"],
  ["Permission denied", "noAccess"],
  ["Is a directory", "isFolder"],
  ["Not a directory", "notFolder"],
  ["File exists", "exists"],
  ["Directory not empty", "exists"],
  ["Device or resource busy", "busy"],
  ["Text file busy", "busy"],
  ["Read-only file system", "readOnly"],
  ["Too many open files in system", "tooManyOpen"],
  ["Too many open files", "tooManyOpen"],
  ["File name too long", "nameTooLong"],
  ["No space left on device", "diskFull"],
  ["Disk quota exceeded", "diskFull"],
]);

// Where the system's words stop: the end of the failure, or the end of its sentence or clause
// ("…: Permission denied. Нужен …", "…: No space left on device; …"), never more words of theirs.
const ENDS = String.raw`(?=\s*$|\s*[.;,](?:\s|$))`;
// "{description} (os error {n})", at the end of a failure or of one of its sentences.
const OS_ERROR = new RegExp(String.raw`\(os error (\d+)\)${ENDS}`, "g");
const escape = (text: string): string => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A bare description: the whole text, or after a ": " (a path, a prefix of a tool's), the longer
// of two that both fit first.
const BARE = new RegExp(
  String.raw`(?:^|: )(${[...DESCRIPTIONS.keys()].sort((a, b) => b.length - a.length).map(escape).join("|")})${ENDS}`,
  "g",
);
// Whether more of the failure follows the match: a step inside a longer operation (a conversion's
// temporary folder, its result put in place), whose file need not be the call's.
const followed = (text: string, match: RegExpExecArray): boolean => text.slice(match.index + match[0].length).trim() !== "";

const last = (pattern: RegExp, text: string): RegExpExecArray | null => [...text.matchAll(pattern)].at(-1) ?? null;

/** The sentence for a system failure text naming `path`, or null for any other text. */
export function systemErrorSentence(text: string, path: string | null, d: Dictionary): string | null {
  const numbered = last(OS_ERROR, text);
  const bare = numbered ? null : last(BARE, text);
  const kind = numbered ? KINDS.get(Number(numbered[1])) : bare ? DESCRIPTIONS.get(bare[1]) : undefined;
  if (!kind) return null;
  const match = (numbered ?? bare) as RegExpExecArray;
  // A full disk says nothing of the file it met (the call's own may be a source it only read), nor
  // does a failure met inside a longer operation.
  const named = kind === "diskFull" || followed(text, match) ? "" : (path ?? "");
  return d.chat.execution.systemError[kind](named);
}
