// One reader of shell command lines for the two questions the runner asks of
// them: does a line only read, and could it wipe a disk or a home folder. It
// knows just enough of the shells' grammar for those questions: segments,
// quotes, words and output redirections. It never runs or expands anything.

export interface CommandSegment {
  /** Words with their quotes removed. */
  words: string[];
  /** Targets of output redirections; "" when a ">" had no target. Stream duplications are left out. */
  redirects: string[];
}

export interface ParsedCommandLine {
  segments: CommandSegment[];
  /** A back quote or "$(" outside single quotes, or a quote left open. */
  unreadable: boolean;
}

const SEGMENT_BREAKS = new Set([";", "&", "|", "\n", "\r"]);
const DIGITS = /^[0-9]+$/;
const SPECIAL = new Set(["'", '"', "`", "$", " ", "\t", "\f", "\v", "<", ">", ";", "&", "|", "\n", "\r"]);

function isBlank(c: string): boolean {
  return c === " " || c === "\t" || c === "\f" || c === "\v";
}

/**
 * Splits a line into segments at ";", "&", "|" and line breaks, and each
 * segment into words at blanks and "<". A ">&" followed by digits or "-"
 * joins two streams and stays inside its segment: splitting it at "&" would
 * make "2>&1" look like a write to a file named "1".
 */
export function parseCommandLine(line: string): ParsedCommandLine {
  const segments: CommandSegment[] = [];
  let unreadable = false;
  let words: string[] = [];
  let redirects: string[] = [];
  let buf: string | null = null;
  let bufQuoted = false;
  let pendingTarget = false;
  let quote: "'" | '"' | null = null;

  const endWord = () => {
    if (buf === null) return;
    if (pendingTarget) {
      redirects.push(buf);
      pendingTarget = false;
    } else {
      words.push(buf);
    }
    buf = null;
    bufQuoted = false;
  };
  const endSegment = () => {
    endWord();
    if (pendingTarget) {
      redirects.push("");
      pendingTarget = false;
    }
    if (words.length > 0 || redirects.length > 0) segments.push({ words, redirects });
    words = [];
    redirects = [];
  };

  const n = line.length;
  for (let i = 0; i < n; i++) {
    const c = line[i];
    if (quote === "'") {
      const end = line.indexOf("'", i);
      if (end < 0) {
        buf += line.slice(i);
        i = n;
        break;
      }
      buf += line.slice(i, end);
      i = end;
      quote = null;
      continue;
    }
    if (quote === '"') {
      const end = line.indexOf('"', i);
      const inner = end < 0 ? line.slice(i) : line.slice(i, end);
      if (inner.includes("`") || inner.includes("$(")) unreadable = true;
      buf += inner;
      if (end < 0) {
        i = n;
        break;
      }
      i = end;
      quote = null;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      if (buf === null) buf = "";
      bufQuoted = true;
      continue;
    }
    if (c === "`" || (c === "$" && line[i + 1] === "(")) unreadable = true;
    if (isBlank(c) || c === "<") {
      endWord();
      continue;
    }
    if (SEGMENT_BREAKS.has(c)) {
      endSegment();
      continue;
    }
    if (c === ">") {
      // A stream number written against the ">" belongs to the redirection.
      if (buf !== null && !bufQuoted && DIGITS.test(buf)) {
        buf = null;
      } else {
        endWord();
      }
      if (pendingTarget) redirects.push("");
      pendingTarget = false;
      if (line[i + 1] === ">") i++;
      if (line[i + 1] === "&") {
        let j = i + 2;
        if (line[j] === "-") j++;
        else while (j < n && line[j] >= "0" && line[j] <= "9") j++;
        if (j > i + 2) {
          i = j - 1;
          continue;
        }
      }
      pendingTarget = true;
      continue;
    }
    // A run of ordinary characters joins the word in one piece.
    let j = i + 1;
    while (j < n && !SPECIAL.has(line[j])) j++;
    buf = (buf ?? "") + line.slice(i, j);
    i = j - 1;
  }
  if (quote !== null) unreadable = true;
  endSegment();
  return { segments, unreadable };
}

/** The program word without its folder and, for Windows programs, ".exe"; lower case. */
export function programName(word: string): string {
  const base = word.replace(/^.*[\\/]/, "").toLowerCase();
  return base.endsWith(".exe") ? base.slice(0, -4) : base;
}

export const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*=/;
