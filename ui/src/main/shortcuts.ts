// The window's keyboard shortcuts. Keys are matched by their physical code,
// else by the typed character, so a Russian layout works the same.

export type ShortcutAction = "search" | "new_task" | "back" | "forward";

export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

export const isMacHost = (): boolean => typeof navigator !== "undefined" && /Mac/i.test(navigator.platform || navigator.userAgent);

const LETTERS: Record<string, ShortcutAction> = { KeyK: "search", KeyN: "new_task", BracketLeft: "back", BracketRight: "forward" };
const TYPED: Record<string, string> = { k: "KeyK", "л": "KeyK", n: "KeyN", "т": "KeyN", "[": "BracketLeft", "х": "BracketLeft", "]": "BracketRight", "ъ": "BracketRight" };

function physical(e: KeyLike): string | null {
  if (e.code && LETTERS[e.code]) return e.code;
  return TYPED[(e.key || "").toLowerCase()] ?? null;
}

export function shortcutFor(e: KeyLike, mac: boolean = isMacHost()): ShortcutAction | null {
  if (e.isComposing || e.defaultPrevented) return null;
  const altOnly = e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
  if (altOnly && (e.key === "ArrowLeft" || e.code === "ArrowLeft")) return "back";
  if (altOnly && (e.key === "ArrowRight" || e.code === "ArrowRight")) return "forward";
  const primaryOnly = mac
    ? e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey
    : e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  if (!primaryOnly) return null;
  const code = physical(e);
  if (!code) return null;
  const action = LETTERS[code];
  // On other systems back and forward are the Alt arrows only.
  if (!mac && (action === "back" || action === "forward")) return null;
  return action;
}

export function shortcutLabel(action: ShortcutAction, mac: boolean = isMacHost()): string {
  const table: Record<ShortcutAction, [string, string]> = {
    search: ["⌘K", "Ctrl+K"],
    new_task: ["⌘N", "Ctrl+N"],
    back: ["⌘[", "Alt+←"],
    forward: ["⌘]", "Alt+→"],
  };
  return table[action][mac ? 0 : 1];
}

export function shortcutAria(action: ShortcutAction, mac: boolean = isMacHost()): string {
  const table: Record<ShortcutAction, [string, string]> = {
    search: ["Meta+K", "Control+K"],
    new_task: ["Meta+N", "Control+N"],
    back: ["Meta+[", "Alt+ArrowLeft"],
    forward: ["Meta+]", "Alt+ArrowRight"],
  };
  return table[action][mac ? 0 : 1];
}

/**
 * What the key press does given the open dialogs: nothing while one of the
 * root's dialogs is open or another modal sits over the search; search
 * toggles; the others wait while the search is open.
 */
export function shortcutDecision(
  action: ShortcutAction | null,
  ctx: { rootDialogOpen: boolean; searchOpen: boolean; openModals: number },
): { handle: boolean; run: ShortcutAction | null } {
  if (!action) return { handle: false, run: null };
  if (ctx.rootDialogOpen || ctx.openModals > (ctx.searchOpen ? 1 : 0)) return { handle: false, run: null };
  if (action === "search") return { handle: true, run: "search" };
  return { handle: true, run: ctx.searchOpen ? null : action };
}
