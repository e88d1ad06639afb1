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
]);

// "{description} (os error {n})" at the end of a failure, whatever leads up to it.
const OS_ERROR = /\(os error (\d+)\)\s*$/;
// A bare description: the whole text, or what follows the last ": " (a path, a prefix of a tool's).
const BARE = /(?:^|: )([A-Z][A-Za-z -]+?)\s*$/;

/** The sentence for a system failure text naming `path`, or null for any other text. */
export function systemErrorSentence(text: string, path: string | null, d: Dictionary): string | null {
  const numbered = OS_ERROR.exec(text);
  const bare = numbered ? null : BARE.exec(text);
  const kind = numbered ? KINDS.get(Number(numbered[1])) : bare ? DESCRIPTIONS.get(bare[1]) : undefined;
  return kind ? d.chat.execution.systemError[kind](path ?? "") : null;
}
