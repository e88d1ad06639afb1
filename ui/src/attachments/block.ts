// Attached files and folders travel inside the text of the user's message, as
// a block of lines at its end, so the chat history, the session log and the
// model all see the same paths. The marker is the same word in both interface
// languages: a message written in one must read back in the other.

import { pathParts } from "../platform/paths";

export type AttachmentKind = "file" | "directory" | "missing";

export interface Attachment {
  path: string;
  name: string;
  kind: AttachmentKind;
  size?: number | null;
  thumbnail?: string | null;
}

export interface ParsedAttachment {
  path: string;
  name: string;
  kind: "file" | "directory";
}

export const ATTACHMENT_MARKER = "Прикреплено:";
const FOLDER_SUFFIX = " (папка)";
const ITEM_PREFIX = "- ";

// A file sent from the phone is stored as attachments/remote/{uuid}-{name}.
const PHONE_FILE = /(?:^|[\\/])attachments[\\/]+remote[\\/]+[^\\/]+$/i;
const UUID_PREFIX = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-/i;

/** Identity of a path in every comparison: forward slashes, no trailing slash, lower case. */
export function pathKey(path: string): string {
  return String(path ?? "")
    .replace(/\\/g, "/")
    .replace(/\/+$/, "")
    .toLowerCase();
}

/** The last part of a path; a phone file loses its UUID prefix. */
export function attachmentDisplayName(path: string): string {
  const text = String(path ?? "");
  const trimmed = text.replace(/[\\/]+$/, "");
  const parts = pathParts(trimmed);
  const last = parts[parts.length - 1] || text;
  if (PHONE_FILE.test(trimmed)) {
    const cleaned = last.replace(UUID_PREFIX, "");
    if (cleaned) return cleaned;
  }
  return last;
}

/** The message text with the block of attachments at its end. */
export function composeWithAttachments(text: string, attachments: ReadonlyArray<Pick<Attachment, "path" | "kind">>): string {
  const body = String(text ?? "").trim();
  if (!attachments || attachments.length === 0) return body;
  const lines = attachments.map(
    (item) => `${ITEM_PREFIX}${item.path}${item.kind === "directory" ? FOLDER_SUFFIX : ""}`,
  );
  const block = [ATTACHMENT_MARKER, ...lines].join("\n");
  return body ? `${body}\n\n${block}` : block;
}

/** The lines of a text without its trailing white space, and the place of its block's marker, or null when it has no block. */
function blockOf(whole: string): { lines: string[]; marker: number } | null {
  const lines = whole.replace(/\s+$/, "").split(/\r?\n/);
  const marker = lines.lastIndexOf(ATTACHMENT_MARKER);
  if (marker < 0 || marker === lines.length - 1) return null;
  if (marker > 0 && lines[marker - 1].trim() !== "") return null;
  if (lines.slice(marker + 1).some((line) => !line.startsWith(ITEM_PREFIX) || line.length === ITEM_PREFIX.length)) return null;
  return { lines, marker };
}

function itemOf(line: string): { path: string; directory: boolean } {
  const raw = line.slice(ITEM_PREFIX.length);
  const directory = raw.endsWith(FOLDER_SUFFIX);
  return { path: directory ? raw.slice(0, -FOLDER_SUFFIX.length) : raw, directory };
}

/**
 * The text and the attachments of a message. Only a well-formed block at the
 * very end counts; anything else leaves the text whole. Never throws.
 */
export function parseAttachmentBlock(text: unknown): { text: string; attachments: ParsedAttachment[] } {
  const whole = typeof text === "string" ? text : text === null || text === undefined ? "" : String(text);
  const block = blockOf(whole);
  if (!block) return { text: whole, attachments: [] };
  const attachments = block.lines.slice(block.marker + 1).map((line): ParsedAttachment => {
    const { path, directory } = itemOf(line);
    return { path, name: attachmentDisplayName(path), kind: directory ? "directory" : "file" };
  });
  return { text: block.lines.slice(0, block.marker).join("\n").replace(/\s+$/, ""), attachments };
}

/** The text with each path of its block put through `map`; every other character as it was. */
export function mapAttachmentPaths(text: string, map: (path: string) => string): string {
  const block = blockOf(text);
  if (!block) return text;
  const end = text.replace(/\s+$/, "").length;
  // The lines at even places, their line breaks between them.
  const pieces = text.slice(0, end).split(/(\r?\n)/);
  let changed = false;
  for (let i = block.marker + 1; i < block.lines.length; i++) {
    const { path, directory } = itemOf(block.lines[i]);
    const mapped = map(path);
    if (mapped === path) continue;
    pieces[2 * i] = `${ITEM_PREFIX}${mapped}${directory ? FOLDER_SUFFIX : ""}`;
    changed = true;
  }
  return changed ? pieces.join("") + text.slice(end) : text;
}

/** The paths a message attached (the runner reads the request and every amendment with it). */
export function attachmentPaths(text: unknown): string[] {
  return parseAttachmentBlock(text).attachments.map((item) => item.path);
}
