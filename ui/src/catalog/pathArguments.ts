// The arguments of a tool call that name a path it reads or writes, described once for the page and
// the native side: the permission gate, its card and the guard lines count them here, and the
// tools library compiles the same file into its workspace guard.

import described from "./pathArguments.json";

export interface PathArguments {
  /** Text members. */
  keys: readonly string[];
  /** Lists of texts. */
  lists: readonly string[];
  /** Lists of objects, with the text members of each object that are paths. */
  items: Readonly<Record<string, readonly string[]>>;
}

export const PATH_ARGUMENTS: PathArguments = described;
