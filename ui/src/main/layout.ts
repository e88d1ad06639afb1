// The workspace's two user widths and the chat list's collapsed state, as the
// page stores them, and the limits a drag or an arrow key keeps them in.

import { readItem, removeItem, writeItem } from "../platform/storage";

export const SIDEBAR_KEY = "velora-sidebar";
export const SIDEBAR_WIDTH_KEY = "velora-sidebar-width";
export const BROWSER_WIDTH_KEY = "velora-browser-width";
export const WIDTH_MIN_STORED = 180;
export const WIDTH_MAX_STORED = 4000;
export const RESIZE_STEP = 16;

export type SidebarChoice = "open" | "collapsed" | null;

/** A stored width: a finite number from 180 to 4000, rounded; anything else is no width. */
export function parseStoredWidth(text: string | null): number | null {
  if (text === null || text.trim() === "") return null;
  const value = Number(text);
  if (!Number.isFinite(value) || value < WIDTH_MIN_STORED || value > WIDTH_MAX_STORED) return null;
  return Math.round(value);
}

export const readWidth = (key: string): number | null => parseStoredWidth(readItem(key));
export const storeWidth = (key: string, width: number): void => writeItem(key, String(Math.round(width)));
export const clearWidth = (key: string): void => removeItem(key);

export function readSidebarChoice(): SidebarChoice {
  const value = readItem(SIDEBAR_KEY);
  return value === "open" || value === "collapsed" ? value : null;
}

export const storeSidebarChoice = (collapsed: boolean): void => writeItem(SIDEBAR_KEY, collapsed ? "collapsed" : "open");

/** The chat list is collapsed by the stored choice, else while there are fewer than two chats. */
export const sidebarCollapsed = (choice: SidebarChoice, chatCount: number): boolean =>
  choice === null ? chatCount < 2 : choice === "collapsed";

export interface Limits {
  min: number;
  max: number;
}

const limits = (min: number, max: number): Limits => ({ min, max: Math.max(min, max) });

export function sidebarLimits(shellWidth: number, browserInFlow: boolean): Limits {
  return limits(180, Math.min(420, shellWidth - 360 - (browserInFlow ? 320 : 0)));
}

export function browserLimits(shellWidth: number, overlay: boolean, sidebarWidth: number): Limits {
  return limits(320, overlay ? shellWidth - 48 : shellWidth - sidebarWidth - 360);
}

export const clamp = (value: number, { min, max }: Limits): number => Math.min(max, Math.max(min, value));
