// Paths of both Windows and POSIX form and the address bar's input. Page code
// sees paths from the model, the user and the native side alike, so nothing
// here assumes the form of the machine it runs on. The tool catalog's path
// checks and the runner's resolution of relative tool arguments both join
// through `joinPath`: there is one algorithm for both.

const WINDOWS_DRIVE = /^[A-Za-z]:[\\/]/;

/** A drive letter, ":" and a separator at the start, or a leading "\\" (a network path). */
export function isWindowsAbsolute(path: string): boolean {
  return typeof path === "string" && (WINDOWS_DRIVE.test(path) || path.startsWith("\\\\"));
}

/** Windows-absolute or beginning with "/". */
export function isAbsolute(path: string): boolean {
  return typeof path === "string" && (isWindowsAbsolute(path) || path.startsWith("/"));
}

// A backslash that begins the shown form of a byte ("\xC0", or "\x5C" for a backslash: a name that
// is not UTF-8, as the native side lists it) is part of the name, not a separator. Only a path of
// Windows form takes every backslash for one.
const BYTE_FORM = "x(?:5[cC]|[89a-fA-F][0-9a-fA-F])";
const SEPARATOR_RUN = new RegExp(`(?:/|\\\\(?!${BYTE_FORM}))+`);
const BACKSLASH_SEPARATOR = new RegExp(`\\\\(?!${BYTE_FORM})`, "g");
const FORM_START = new RegExp(`\\\\(?=${BYTE_FORM})`, "g");

/** The mark of a stored record whose names are in the shown form. */
export const SHOWN_FORM = "shown";

/**
 * The shown form of a name given as text: a backslash that would read as the shown form of a byte
 * becomes "\x5C", everything else stays. A U+FFFD stays too: it names no byte anyone can recover.
 */
export function shownText(text: string): string {
  return text.includes("\\x") ? text.replace(FORM_START, "\\x5C") : text;
}

/** The path with "/" for every separator; the shown form of a byte stays as it is. */
export function slashed(path: string): string {
  return isWindowsAbsolute(path) ? path.replace(/\\/g, "/") : path.replace(BACKSLASH_SEPARATOR, "/");
}

/** The parts of a path between its separators, empty ones included; the shown form of a byte stays in its part. */
export function pathParts(path: string): string[] {
  return slashed(path).split("/");
}

/** The separator a path is written with: a backslash for one of Windows form, or one with no slash at all that has backslashes between its parts. */
export function separatorOf(path: string): "/" | "\\" {
  if (isWindowsAbsolute(path)) return "\\";
  return !path.includes("/") && slashed(path) !== path ? "\\" : "/";
}

/** A path's last part, its trailing separators aside; the path itself when it has none. */
export function baseName(path: string): string {
  const parts = pathParts(path).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

/** The folder of a path in the path's own separators ("/" or a drive's root for one at the top), or "" for a bare name. */
export function folderOf(path: string): string {
  const text = slashed(path);
  const cut = text.lastIndexOf("/");
  if (cut < 0) return "";
  return cut === 0 ? path[0] : path.slice(0, cut);
}

/** The normalised absolute path, or null for a relative one or one that climbs above its root. */
export function normalizePath(path: string): string | null {
  if (!isAbsolute(path)) return null;
  let root: string;
  let rest: string;
  let separator: string;
  if (path.startsWith("\\\\")) {
    root = "\\\\";
    rest = path.slice(2);
    separator = "\\";
  } else if (WINDOWS_DRIVE.test(path)) {
    root = `${path.slice(0, 2)}\\`;
    rest = path.slice(3);
    separator = "\\";
  } else {
    root = "/";
    rest = path.slice(1);
    separator = "/";
  }
  const parts: string[] = [];
  for (const part of rest.split(separator === "/" ? SEPARATOR_RUN : /[\\/]+/)) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
      continue;
    }
    parts.push(part);
  }
  return root + parts.join(separator);
}

/**
 * The relative part joined to the base and normalised. When normalising fails
 * (the relative part climbs above the root) the plain joined text is returned,
 * so the tool that receives it reports the path as the model wrote it.
 */
export function joinPath(base: string, relative: string): string {
  if (relative === ".") return base;
  const separator = isWindowsAbsolute(base) ? "\\" : "/";
  const trimmed = base.replace(/[\\/]+$/, "");
  const joined = `${trimmed}${separator}${relative}`;
  return normalizePath(joined) ?? joined;
}

const PATH_FIELDS = ["path", "from", "to", "destination", "cwd"] as const;

function isRelativeText(value: unknown): value is string {
  return (
    typeof value === "string" &&
    value !== "" &&
    !isAbsolute(value) &&
    !/^https?:\/\//i.test(value)
  );
}

/**
 * A shallow copy of a tool's arguments in which relative paths in the path
 * fields and in the list "paths" are joined to the working folder.
 */
export function resolveToolArgs<T extends Record<string, unknown>>(args: T, workingFolder: string): T {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return args;
  const out: Record<string, unknown> = { ...args };
  for (const field of PATH_FIELDS) {
    const value = out[field];
    if (isRelativeText(value)) out[field] = joinPath(workingFolder, value);
  }
  if (Array.isArray(out.paths)) {
    out.paths = out.paths.map((item: unknown) => (isRelativeText(item) ? joinPath(workingFolder, item) : item));
  }
  return out as T;
}

// The address bar sends what is not an address to this search page.
export const WEB_SEARCH_URL = "https://duckduckgo.com/";

const LOCAL_HOST = /^(?:localhost|\d{1,3}(?:\.\d{1,3}){3})(?::\d+)?(?:[/?#].*)?$/i;
const HOST_NAME = /^[\p{L}\p{N}][\p{L}\p{N}.-]*\.\p{L}{2,}(?::\d+)?(?:[/?#].*)?$/u;

/** The URL to open for what the user typed into the address bar, or null for nothing. */
export function addressToUrl(input: string): string | null {
  const text = typeof input === "string" ? input.trim() : "";
  if (!text) return null;
  if (/^(?:https?|file):\/\//i.test(text)) return text;
  if (LOCAL_HOST.test(text)) return `http://${text}`;
  if (HOST_NAME.test(text)) return `https://${text}`;
  return `${WEB_SEARCH_URL}?q=${encodeURIComponent(text)}`;
}

/** Whether the web view runs on macOS, from its user agent. */
export function isMacUserAgent(userAgent: string): boolean {
  return typeof userAgent === "string" && /macintosh|mac os x/i.test(userAgent);
}
