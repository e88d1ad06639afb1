// The hint beside the title bar's phone button that tells about the phone
// application: shown at most three times in all, gone for good once the user
// has dealt with it or a phone is linked.

import { readItem, removeItem, writeItem } from "../platform/storage";

export const APP_HINT_KEY = "velora-app-hint";
export const APP_HINT_MAX_SHOWN = 3;

export interface AppHint {
  shown: number;
  done: boolean;
}

/** The stored hint record; one that does not parse is removed and reads as empty. */
export function readAppHint(): AppHint {
  const text = readItem(APP_HINT_KEY);
  if (text === null) return { shown: 0, done: false };
  try {
    const value = JSON.parse(text) as Partial<AppHint> | null;
    if (value && typeof value === "object" && !Array.isArray(value)) {
      const shown = typeof value.shown === "number" && Number.isFinite(value.shown) && value.shown >= 0 ? Math.floor(value.shown) : 0;
      return { shown, done: value.done === true };
    }
  } catch {
    // falls through
  }
  removeItem(APP_HINT_KEY);
  return { shown: 0, done: false };
}

function store(hint: AppHint): void {
  writeItem(APP_HINT_KEY, JSON.stringify(hint));
}

export interface HintConditions {
  available: boolean;
  appOffered: boolean;
  appLinked: boolean;
  firstRunActive: boolean;
  settingsOpen: boolean;
  recordSectionOpen: boolean;
}

/** Whether the page may show the hint now; `countedHere` is true once this page has counted a showing. */
export function hintDue(c: HintConditions, countedHere: boolean): boolean {
  if (!c.available || !c.appOffered || c.appLinked || c.firstRunActive || c.settingsOpen || c.recordSectionOpen) return false;
  const hint = readAppHint();
  if (hint.done) return false;
  return countedHere || hint.shown < APP_HINT_MAX_SHOWN;
}

let countedThisPage = false;

/** Whether this page has counted its showing already. */
export function hintCountedThisPage(): boolean {
  return countedThisPage;
}

/** Counts one showing, once per page however often the button is drawn again. */
export function countHintShown(): void {
  if (countedThisPage) return;
  countedThisPage = true;
  const hint = readAppHint();
  store({ ...hint, shown: hint.shown + 1 });
}

/** A new page as far as the hint is concerned (tests). */
export function resetHintPage(): void {
  countedThisPage = false;
}

/** The user closed the hint, opened the section, or a phone is linked: never again. */
export function finishHint(): void {
  const hint = readAppHint();
  if (!hint.done) store({ ...hint, done: true });
}
