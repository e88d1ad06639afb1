import { emit, follow, isDesktopShell } from "../ipc/core";
import { THEME_CHANGED } from "../ipc/labels";
import { readItem, removeItem, writeItem } from "./storage";

export type ThemePreference = "light" | "dark" | "system";

const THEME_KEY = "velora-theme";

export function normaliseTheme(value: unknown): ThemePreference {
  return value === "light" || value === "dark" ? value : "system";
}

export function readStoredTheme(): ThemePreference {
  return normaliseTheme(readItem(THEME_KEY));
}

export function applyTheme(preference: ThemePreference): void {
  const root = document.documentElement;
  if (preference === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", preference);
}

/** The settings screen's choice: stored, applied and sent to the other windows. */
export function setTheme(preference: ThemePreference): void {
  const value = normaliseTheme(preference);
  if (value === "system") removeItem(THEME_KEY);
  else writeItem(THEME_KEY, value);
  applyTheme(value);
  if (isDesktopShell()) emit(THEME_CHANGED, value).catch(() => {});
}

/**
 * Start of the floating panel and its menu: apply the stored theme, then
 * follow the main window's changes without storing them. The returned stop
 * function also works before the registration has finished.
 */
export function followTheme(): () => void {
  applyTheme(readStoredTheme());
  return follow<unknown>(THEME_CHANGED, (event) => applyTheme(normaliseTheme(event.payload)));
}
