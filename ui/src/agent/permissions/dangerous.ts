// The calls that are asked about every time, whatever the mode and whatever
// was remembered: what can wipe a disk or a home folder, close programs, change
// system settings, send data away from the computer or install software.

import { ASSIGNMENT, parseCommandLine, programName } from "../files/commandLine";

export type CommandDanger = "destructive" | "kill" | "settings";
export type DangerReason = CommandDanger | "checkpoint" | "delete" | "hotkey" | "upload" | "mail" | "form" | "video_setup" | "install";

const MAX_SHELL_DEPTH = 3;
const SKIPPED = new Set(["sudo", "doas", "env", "nohup", "time", "command", "busybox", "xargs"]);
const SHELLS = new Set(["sh", "bash", "zsh", "dash", "ksh", "cmd", "powershell", "pwsh"]);
// Switches of the skipped prefixes that take the next word as their value
// (the command is lower-cased before it gets here).
const PREFIX_VALUED: Record<string, ReadonlySet<string>> = {
  sudo: new Set(["-u", "-g", "-h", "-p", "-c", "-r", "-t", "-d"]),
  doas: new Set(["-u", "-c"]),
  env: new Set(["-u", "-c", "-s"]),
  xargs: new Set(["-i", "-n", "-p", "-l", "-d", "-s", "-a", "-e"]),
};
// PowerShell switches that take the next word as their value.
const POWERSHELL_VALUED = new Set(["-executionpolicy", "-ep", "-windowstyle", "-w"]);

/** Whether a path names a whole disk, the home folder or a folder right under either. */
export function isProtectedPath(raw: string): boolean {
  if (typeof raw !== "string") return false;
  let p = raw.trim().toLowerCase();
  if (!p) return false;
  p = p.replace(/^(?:\$env:userprofile|%userprofile%|\$\{home\}|\$home)/, "~");
  p = p.replace(/\\/g, "/");
  for (;;) {
    const next = p.replace(/(?:\/\*|\/\.|\/)$/, "");
    if (next === p) break;
    p = next;
  }
  if (p === "") p = "/";
  return (
    p === "~" ||
    p === "/" ||
    /^~\/[^/]+$/.test(p) ||
    /^[a-z]:$/.test(p) ||
    /^[a-z]:\/[^/]+$/.test(p) ||
    /^\/[^/]+$/.test(p) ||
    /^\/(?:users|home)\/[^/]+$/.test(p) ||
    /^[a-z]:\/users\/[^/]+$/.test(p) ||
    // A folder right under a home named by its absolute path is the same folder as "~/name".
    /^\/(?:users|home)\/[^/]+\/[^/]+$/.test(p) ||
    /^\/root\/[^/]+$/.test(p) ||
    /^[a-z]:\/users\/[^/]+\/[^/]+$/.test(p)
  );
}

function operands(args: readonly string[]): string[] {
  return args.filter((a) => !a.startsWith("-"));
}

/** Operands of a Windows command, whose switches also start with "/". */
function windowsOperands(args: readonly string[]): string[] {
  return args.filter((a) => !a.startsWith("-") && !/^\/[a-z]$/.test(a));
}

function segmentDanger(words: readonly string[], depth: number): CommandDanger | null {
  let i = 0;
  while (i < words.length && (SKIPPED.has(words[i]) || ASSIGNMENT.test(words[i]))) {
    const prefix = words[i++];
    // "sudo -E rm …" and "xargs -0 rm …" still run rm: the prefix's own switches go with it.
    if (!SKIPPED.has(prefix)) continue;
    while (i < words.length && words[i].startsWith("-") && words[i] !== "-") {
      i += PREFIX_VALUED[prefix]?.has(words[i]) ? 2 : 1;
    }
  }
  if (i >= words.length) return null;
  const program = programName(words[i]);
  const args = words.slice(i + 1);

  if (SHELLS.has(program)) {
    if (depth >= MAX_SHELL_DEPTH) return null;
    let j = 0;
    while (j < args.length && (args[j].startsWith("-") || (program === "cmd" && args[j].startsWith("/")))) {
      j += POWERSHELL_VALUED.has(args[j]) && (program === "powershell" || program === "pwsh") ? 2 : 1;
    }
    const inner = args.slice(j);
    return inner.length === 0 ? null : lineDanger(inner.join(" "), depth + 1);
  }

  switch (program) {
    case "rm": {
      const recursive = args.some((a) => /^-[a-z]*r/.test(a) || a === "--recursive" || a === "--no-preserve-root");
      if (recursive && operands(args).some(isProtectedPath)) return "destructive";
      break;
    }
    case "find": {
      const deletes =
        args.includes("-delete") ||
        args.some((a, k) => (a === "-exec" || a === "-execdir") && ["rm", "rmdir", "shred"].includes(programName(args[k + 1] ?? "")));
      const first = args.find((a) => !a.startsWith("-") && a !== "(" && a !== "!");
      if (deletes && first !== undefined && isProtectedPath(first)) return "destructive";
      break;
    }
    case "dd":
      if (args.some((a) => a.startsWith("of=/dev/"))) return "destructive";
      break;
    case "shred":
      if (args.some((a) => a.startsWith("/dev/"))) return "destructive";
      break;
    case "diskutil":
      if (args.some((a) => a.startsWith("erase") || a === "reformat" || a === "zerodisk" || a === "partitiondisk")) return "destructive";
      break;
    case "format":
    case "format.com":
      if (args.some((a) => /^[a-z]:[\\/]?$/.test(a))) return "destructive";
      break;
    case "rd":
    case "rmdir":
    case "del":
    case "erase":
      if (args.some((a) => a === "/s" || a === "-s") && windowsOperands(args).some(isProtectedPath)) return "destructive";
      break;
    case "remove-item":
    case "ri":
      if (args.some((a) => /^-r(?:e(?:c(?:u(?:r(?:s(?:e)?)?)?)?)?)?$/.test(a)) && operands(args).some(isProtectedPath)) return "destructive";
      break;
    case "taskkill":
      if (args.includes("/im") || args.includes("-im")) return "kill";
      break;
    case "stop-process":
    case "spps":
      if (args.some((a) => a === "-name" || a.startsWith("-name:"))) return "kill";
      break;
    case "pkill":
    case "killall":
      return "kill";
    case "reg":
      if (["add", "delete", "import", "copy", "restore", "load", "unload"].includes(args[0] ?? "")) return "settings";
      break;
    case "set-itemproperty":
    case "new-itemproperty":
    case "remove-itemproperty":
    case "rename-itemproperty":
      if (args.some((a) => /(?:^|[\s:'"=])(?:hkcu|hklm|hkcr|hku)(?::|\\|\/|$)|registry::/.test(a) || /^(?:hkcu|hklm|hkcr|hku)\b/.test(a))) return "settings";
      break;
    case "defaults":
      if (args[0] === "write" || args[0] === "delete") return "settings";
      break;
    case "gsettings":
      if (args.find((a) => !a.startsWith("-")) === "set" || args.find((a) => !a.startsWith("-")) === "reset") return "settings";
      break;
    case "dconf":
      if (["write", "reset", "load"].includes(args[0] ?? "")) return "settings";
      break;
    default:
      if (program.startsWith("mkfs")) return "destructive";
  }
  return null;
}

const DANGER_ORDER: readonly CommandDanger[] = ["destructive", "kill", "settings"];

function lineDanger(line: string, depth: number): CommandDanger | null {
  const found = new Set<CommandDanger>();
  for (const segment of parseCommandLine(line).segments) {
    const danger = segmentDanger(segment.words, depth);
    if (danger) found.add(danger);
  }
  return DANGER_ORDER.find((d) => found.has(d)) ?? null;
}

/** What makes a shell command dangerous (the worst of its segments), or null. */
export function commandDanger(command: unknown): CommandDanger | null {
  if (typeof command !== "string" || !command.trim()) return null;
  return lineDanger(command.toLowerCase(), 0);
}

// ---- key combinations

const KEY_NAMES: Record<string, string> = {
  cmd: "cmd", command: "cmd", meta: "cmd", super: "cmd", win: "cmd", windows: "cmd",
  ctrl: "ctrl", control: "ctrl",
  alt: "alt", option: "alt", opt: "alt",
  shift: "shift",
  escape: "esc", esc: "esc",
  backspace: "delete",
};
const MODIFIER_ORDER = ["cmd", "ctrl", "alt", "shift"];

export type HotkeyNote =
  | "quitApp" | "logOut" | "closeWindowUnsaved" | "moveToTrash" | "emptyTrash" | "forceQuit" | "lockScreen" | "closeWindow" | "securityMenu";

const HOTKEY_NOTES: Record<string, HotkeyNote> = {
  "cmd+q": "quitApp",
  "cmd+shift+q": "logOut",
  "cmd+w": "closeWindowUnsaved",
  "cmd+delete": "moveToTrash",
  "cmd+shift+delete": "emptyTrash",
  "cmd+alt+esc": "forceQuit",
  "cmd+ctrl+q": "lockScreen",
  "alt+f4": "closeWindow",
  "ctrl+shift+w": "closeWindow",
  "ctrl+alt+delete": "securityMenu",
  // Ends the X session on many setups, with every unsaved window.
  "ctrl+alt+backspace": "logOut",
};

function keyWords(value: unknown): string[] {
  if (typeof value === "string") return value.split("+");
  if (Array.isArray(value)) return value.flatMap((v) => (typeof v === "string" ? v.split("+") : []));
  return [];
}

/**
 * The combination a keyboard call presses, modifiers first in a fixed order,
 * names normalised ("super" reads as "cmd", "option" as "alt"); "" when the
 * call presses nothing.
 */
export function hotkeyCombination(name: string, args: Record<string, unknown>): string {
  let raw: string[];
  if (name === "keyboard_hotkey") raw = keyWords(args.keys);
  else if (name === "keyboard_press") raw = [...keyWords(args.modifiers), ...keyWords(args.key)];
  else return "";
  const modifiers = new Set<string>();
  const keys: string[] = [];
  let rawKey = "";
  for (const word of raw) {
    const lower = word.trim().toLowerCase();
    if (!lower) continue;
    const normal = KEY_NAMES[lower] ?? lower;
    if (MODIFIER_ORDER.includes(normal)) modifiers.add(normal);
    else {
      keys.push(normal);
      rawKey = lower;
    }
  }
  const mods = MODIFIER_ORDER.filter((m) => modifiers.has(m));
  // Ctrl+Alt+Backspace is not Ctrl+Alt+Delete on X11: it ends the session.
  if (keys.length === 1 && rawKey === "backspace" && mods.join("+") === "ctrl+alt") return "ctrl+alt+backspace";
  return [...mods, ...keys].join("+");
}

/** The note key of a dangerous combination, or null. */
export function hotkeyNote(combination: string): HotkeyNote | null {
  return HOTKEY_NOTES[combination] ?? null;
}

// ---- form submissions

const SUBMIT_WORDS = /отправ|подтверд|оформ|заказ|записаться|подписаться|submit|send|apply|checkout/i;
const FORM_CONTROL = /\bform\b.*\b(?:button|input)\b/i;

/** Whether a browser call submits a form: Enter after typing, an Enter key, a click on a send button. */
export function isFormSubmission(name: string, args: Record<string, unknown>): boolean {
  if (name === "browser_type") return args.press_enter === true;
  if (name === "browser_press_key") {
    const key = typeof args.key === "string" ? args.key : "";
    const last = key.split("+").pop() ?? "";
    return last.trim().toLowerCase() === "enter";
  }
  if (name === "browser_click") {
    const selector = typeof args.selector === "string" ? args.selector : "";
    const text = typeof args.text === "string" ? args.text : "";
    return FORM_CONTROL.test(selector) || /submit/i.test(selector) || SUBMIT_WORDS.test(text);
  }
  return false;
}

function argsOf(call: { args?: unknown }): Record<string, unknown> {
  return call.args !== null && typeof call.args === "object" && !Array.isArray(call.args) ? (call.args as Record<string, unknown>) : {};
}

/** Why a call is asked about every time, or null when it is not. */
export function dangerReason(call: { name: string; args?: unknown }): DangerReason | null {
  const args = argsOf(call);
  switch (call.name) {
    case "task_cost_checkpoint":
      return "checkpoint";
    case "run_command":
      return commandDanger(args.command);
    case "delete_file":
      return typeof args.path === "string" && isProtectedPath(args.path) ? "delete" : null;
    case "keyboard_hotkey":
    case "keyboard_press":
      return hotkeyNote(hotkeyCombination(call.name, args)) ? "hotkey" : null;
    case "browser_upload":
      return "upload";
    case "email_send":
      return "mail";
    case "browser_type":
    case "browser_press_key":
    case "browser_click":
      return isFormSubmission(call.name, args) ? "form" : null;
    case "video_setup":
      return "video_setup";
    case "install_program":
      return "install";
    default:
      return null;
  }
}
