// The short first-person phrase the timeline, the floating panel and the
// service log show for a tool call, and the object it acts on.

import { redactSecrets } from "../errors/redact";
import { dictionary, dictionaryFor, type Language } from "../i18n/language";
import type { Dictionary } from "../i18n/dictionaries";
import { toolCatalog } from "./catalog";
import type { StageKey } from "./schema";
import { baseName } from "../platform/paths";

export type { StageKey };

export interface ToolCallLabel {
  key: StageKey;
  label: string;
  target: string | null;
}

// Each tool's own phrase comes from its definition; a name outside the catalog
// falls back to its prefix.
const KEYS: ReadonlyMap<string, StageKey> = new Map(toolCatalog.map((def) => [def.name, def.stage]));

const PREFIX_KEYS: readonly [string, StageKey][] = [
  ["email_", "mail"],
  ["excel_", "excel"],
  ["word_", "word"],
  ["ui_", "inspectWindow"],
  ["browser_", "browser"],
  ["mouse_", "mouse"],
  ["keyboard_", "keyboard"],
  ["clipboard_", "clipboardWrite"],
  ["read_", "readFile"],
  ["list_", "lookAround"],
  ["get_", "lookAround"],
  ...(["write_", "create_", "copy_", "move_", "rename_", "delete_", "extract_", "restore_", "batch_"].map(
    (prefix) => [prefix, "files"] as [string, StageKey],
  )),
];

/** The stage key of a call. */
export function toolCallKey(name: string, args?: unknown): StageKey {
  if (name === "browser_open" && isObject(args) && args.where === "user") return "openSiteInUserBrowser";
  const own = KEYS.get(name);
  if (own !== undefined) return own;
  for (const [prefix, key] of PREFIX_KEYS) if (name.startsWith(prefix)) return key;
  return "generic";
}

const PROGRAM_TITLES: Readonly<Record<string, string>> = {
  ffmpeg: "FFmpeg",
  poppler: "Poppler",
  pandoc: "Pandoc",
  imagemagick: "ImageMagick",
  "7zip": "7-Zip",
  libreoffice: "LibreOffice",
  calibre: "Calibre",
  djvulibre: "DjVuLibre",
  unar: "unar",
};
const NEEDS_ADMIN = new Set(["imagemagick", "7zip", "libreoffice", "calibre", "djvulibre", "unar"]);

const TARGET_LIMIT = 42;

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** A text that is not blank, trimmed; anything else counts as absent. */
function text(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const t = value.trim();
  return t === "" ? null : t;
}

function firstText(args: Record<string, unknown>, keys: readonly string[]): string | null {
  for (const key of keys) {
    const t = text(args[key]);
    if (t !== null) return t;
  }
  return null;
}

function fileName(path: string): string {
  return baseName(path);
}

function urlTarget(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  if (parsed.protocol === "file:") {
    let path = parsed.pathname;
    try {
      path = decodeURIComponent(path);
    } catch {
      // A broken escape: the raw segment is still a fair name.
    }
    return text(fileName(path)) ?? null;
  }
  const host = parsed.hostname.replace(/^www\./i, "");
  return host === "" ? null : host;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map(text).filter((t): t is string => t !== null) : [];
}

interface LabelOptions {
  language?: Language;
  /** Whether the program runs on Windows; the installer's prompt exists only there. */
  windows?: boolean;
}

function runningOnWindows(): boolean {
  return typeof navigator !== "undefined" && /windows/i.test(navigator.userAgent ?? "");
}

function rawTarget(name: string, args: unknown, dict: Dictionary, windows: boolean): string | null {
  if (!isObject(args) || Object.keys(args).length === 0) return null;
  const url = text(args.url);
  if (url !== null) return urlTarget(url);
  const many = (list: string[]) => (list.length > 1 ? dict.agent.andMore(list[0], list.length - 1) : list[0]);

  let found: string | null = null;
  switch (name) {
    case "run_command": {
      const command = text(args.command);
      found = command === null ? null : text(redactSecrets(command.split(/\r?\n/)[0]));
      break;
    }
    case "open_application":
      found = text(args.application);
      break;
    case "focus_window":
      found = text(args.app);
      break;
    case "default_app_for":
      found = text(args.extension);
      break;
    case "set_task_title":
      found = text(args.title);
      break;
    case "search_files":
      found = firstText(args, ["name_contains", "pattern", "contains"]);
      break;
    case "web_search":
      found = text(args.query);
      break;
  }
  if (found !== null) return found;

  if (name.startsWith("email_")) {
    if (name === "email_search") found = firstText(args, ["subject", "sender", "text"]);
    else if (name === "email_draft" || name === "email_send") {
      const recipients = texts(args.recipients);
      found = recipients.length > 0 ? many(recipients) : text(args.subject);
    } else if (name === "email_move" || name === "email_flag") found = text(args.folder);
    else found = text(args.account);
    if (found !== null) return found;
  }
  if (name.startsWith("browser_")) {
    const keys = name === "browser_type" ? ["label", "name", "placeholder", "selector"] : ["text", "label", "name", "placeholder", "selector"];
    found = firstText(args, keys);
    if (found !== null) return found;
  }
  if (name === "ui_click" || name === "ui_set_value") found = text(args.label);
  else if (name === "calc") found = text(args.expression);
  else if (name === "vacation_period") found = text(args.from);
  if (found !== null) return found;

  if (name === "convert_document" || name === "convert_file") {
    const source = text(args.path) ?? texts(args.paths)[0] ?? null;
    const file = source === null ? null : fileName(source);
    const format = text(args.format);
    found = file !== null && format !== null ? `${file} → ${format}` : (file ?? format);
    if (found !== null) return found;
  }
  if (name === "install_program") {
    const id = text(args.id);
    const title = id !== null && Object.prototype.hasOwnProperty.call(PROGRAM_TITLES, id) ? PROGRAM_TITLES[id] : null;
    if (title !== null) return windows && NEEDS_ADMIN.has(id as string) ? dict.agent.stages.installAdmin(title) : title;
  }
  const paths = texts(args.paths);
  if (paths.length > 0) return many([fileName(paths[0]), ...paths.slice(1)]);
  const path = firstText(args, ["path", "from", "book", "doc", "output", "destination", "to"]);
  return path === null ? null : fileName(path);
}

/** Whitespace collapsed, and at most 42 characters with an ellipsis. */
export function cutTarget(value: string): string {
  const t = value.replace(/\s+/g, " ").trim();
  if (t.length <= TARGET_LIMIT) return t;
  return `${t.slice(0, TARGET_LIMIT - 1).trimEnd()}…`;
}

/** The label of a call: the phrase in the interface language and the target, if any. */
export function toolCallLabel(name: string, args?: unknown, options: LabelOptions = {}): ToolCallLabel {
  const dict = options.language ? dictionaryFor(options.language) : dictionary();
  const key = toolCallKey(name, args);
  let target: string | null = null;
  try {
    const raw = rawTarget(name, args, dict, options.windows ?? runningOnWindows());
    target = raw === null ? null : cutTarget(raw) || null;
  } catch {
    target = null;
  }
  return { key, label: dict.agent.stages[key], target };
}

/** The display form: the phrase, then " — " and the target when there is one. */
export function formatToolCallLabel(call: Pick<ToolCallLabel, "label" | "target">): string {
  return call.target ? `${call.label} — ${call.target}` : call.label;
}
