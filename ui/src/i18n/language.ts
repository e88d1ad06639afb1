// One language state per page: which dictionary is read, the root element's
// lang attribute, the native side's language, and following the main
// window's choice in the secondary windows.

import { emit, follow, invoke, isDesktopShell } from "../ipc/core";
import { LOCALE_CHANGED } from "../ipc/labels";
import { readItem, storageAvailable, storageKeys, writeItem } from "../platform/storage";
import { ru, type Dictionary } from "./dictionaries";
import type { NativeTextPair } from "./nativePair";
import { dictionaryNode } from "./worded";

export type Language = "ru" | "en";
export type LanguagePreference = Language | "system";
type Listener = (language: Language) => void;

const LOCALE_KEY = "velora-locale";
const REMOTE_CONFIG_KEY = "velora-remote-config";
const RUSSIAN_REGION = new Set(["ru", "uk", "be", "kk", "ky", "uz", "tg", "tk", "hy", "az"]);

interface State {
  preference: LanguagePreference;
  system: Language;
  englishAllowed: boolean;
  effective: Language;
  listeners: Set<Listener>;
}

const state: State = {
  preference: "ru",
  system: "ru",
  englishAllowed: true,
  effective: "ru",
  listeners: new Set(),
};

export function normalisePreference(value: unknown): LanguagePreference {
  return value === "ru" || value === "en" ? value : "system";
}

/** The system language from language tags in order of preference. */
export function systemLanguageFrom(tags: readonly unknown[]): Language {
  for (const tag of tags) {
    if (typeof tag !== "string") continue;
    const primary = tag.trim().toLowerCase().split(/[-_]/)[0];
    if (RUSSIAN_REGION.has(primary)) return "ru";
    if (primary === "en") return "en";
  }
  return "en";
}

function webviewLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  const list = Array.isArray(navigator.languages) ? [...navigator.languages] : [];
  if (navigator.language) list.push(navigator.language);
  return list;
}

function computeEffective(): Language {
  if (!state.englishAllowed) return "ru";
  return state.preference === "system" ? state.system : state.preference;
}

// English is a chunk of its own: a Russian start never loads it. The language
// switches only once its dictionary is in, so every text read in between, and
// the root's lang attribute, stay of one language.
let english: Dictionary | null = null;
let englishNative: readonly NativeTextPair[] | null = null;
let englishLoad: Promise<Dictionary> | null = null;

function loadEnglish(): Promise<Dictionary> {
  englishLoad ??= import("./en").then(
    (m) => {
      englishNative = m.nativeTexts;
      return (english = m.en);
    },
    (error: unknown) => {
      englishLoad = null;
      throw error;
    },
  );
  return englishLoad;
}

const loaded = (language: Language): boolean => language === "ru" || english !== null;

// The settings screen shows the choice itself (the preference, whether English is offered), which
// can change while the language in force does not, or before its dictionary is in.
const choiceListeners = new Set<() => void>();

function choiceChanged(): void {
  for (const listener of [...choiceListeners]) {
    try {
      listener();
    } catch (err) {
      console.error("language choice listener failed", err);
    }
  }
}

function recompute(force = false): void {
  choiceChanged();
  const wanted = computeEffective();
  if (!loaded(wanted)) {
    loadEnglish().then(
      () => recompute(),
      (error: unknown) => console.error("the English dictionary did not load", error),
    );
  }
  const next = loaded(wanted) ? wanted : state.effective;
  const changed = next !== state.effective;
  state.effective = next;
  if (changed || force) document.documentElement.setAttribute("lang", next);
  if (!changed) return;
  for (const listener of [...state.listeners]) {
    try {
      listener(next);
    } catch (err) {
      console.error("language listener failed", err);
    }
  }
}

function remoteEnglishAllowed(): boolean {
  const text = readItem(REMOTE_CONFIG_KEY);
  if (!text) return true;
  try {
    const cached = JSON.parse(text) as { config?: { features?: { uiEnglish?: unknown } } } | null;
    return cached?.config?.features?.uiEnglish !== false;
  } catch {
    return true;
  }
}

function askSystemLocale(): void {
  invoke<unknown>("system_locale").then(
    (tag) => {
      if (typeof tag === "string" && tag.trim()) {
        state.system = systemLanguageFrom([tag]);
        recompute();
      }
    },
    () => {},
  );
}

function initialise(preference: LanguagePreference): void {
  state.preference = preference;
  state.englishAllowed = remoteEnglishAllowed();
  state.system = systemLanguageFrom(webviewLanguages());
  recompute(true);
}

/** The main window's start: it owns the preference and tells native code its language. */
export function initMainWindow(): void {
  let preference: LanguagePreference;
  if (!storageAvailable()) {
    preference = "system";
  } else {
    const stored = readItem(LOCALE_KEY);
    if (stored === null) {
      // A page used before the language setting existed keeps Russian.
      const usedBefore = storageKeys().some((key) => key.startsWith("velora-"));
      preference = usedBefore ? "ru" : "system";
      writeItem(LOCALE_KEY, preference);
    } else {
      preference = normalisePreference(stored);
    }
  }
  initialise(preference);
  if (!isDesktopShell()) return;
  let told: Language | null = null;
  const tell = (language: Language) => {
    if (language === told) return;
    told = language;
    invoke("set_ui_locale", { locale: language }).catch(() => {});
  };
  subscribe(tell);
  // English that is still loading is told once it is in; if the system's answer or a failed
  // load leaves the page in Russian by then, that is told.
  if (isLanguageReady()) tell(state.effective);
  else void languageReady().then(() => tell(state.effective));
  askSystemLocale();
}

/** Start of the panel, its menu and the overlay: follow the main window's choice. */
export function initSecondaryWindow(): () => void {
  initialise(normalisePreference(readItem(LOCALE_KEY)));
  if (isDesktopShell()) askSystemLocale();
  return follow<unknown>(LOCALE_CHANGED, (event) => {
    state.preference = normalisePreference(event.payload);
    recompute();
  });
}

/** The settings screen's choice, spread to every window. */
export function setLanguagePreference(preference: LanguagePreference): void {
  const value = normalisePreference(preference);
  writeItem(LOCALE_KEY, value);
  state.preference = value;
  recompute();
  if (isDesktopShell()) emit(LOCALE_CHANGED, value).catch(() => {});
}

/** The backend configuration arrived: English is allowed unless it says otherwise. */
export function applyRemoteFeatures(features: { uiEnglish?: unknown } | null | undefined): void {
  state.englishAllowed = features?.uiEnglish !== false;
  recompute();
}

/**
 * Resolves once the dictionary of the language wanted now is in (at once when
 * it already is): a page awaits it before its first render, so a start in
 * English shows no Russian screen first. A failed load resolves too: the page
 * stays in Russian.
 */
export function languageReady(): Promise<void> {
  if (loaded(computeEffective())) return Promise.resolve();
  return loadEnglish().then(
    () => undefined,
    () => undefined,
  );
}

/** Loads a language's dictionary ahead of a switch to it; Russian is always in. */
export function loadLanguage(language: Language): Promise<void> {
  return language === "en" ? loadEnglish().then(() => undefined) : Promise.resolve();
}

export const isLanguageReady = (): boolean => loaded(computeEffective());

export const currentLanguage = (): Language => state.effective;
export const currentPreference = (): LanguagePreference => state.preference;
export const isEnglishAllowed = (): boolean => state.englishAllowed;

/** Follows the language choice as the settings screen shows it; see choiceChanged. */
export function subscribeChoice(listener: () => void): () => void {
  choiceListeners.add(listener);
  return () => {
    choiceListeners.delete(listener);
  };
}

export function subscribe(listener: Listener): () => void {
  state.listeners.add(listener);
  return () => {
    state.listeners.delete(listener);
  };
}

/**
 * The dictionary of a language. English that is not loaded yet reads as
 * Russian and is loaded: the languages callers pass come from
 * currentLanguage(), which names English only once it is in.
 */
export function dictionaryFor(language: Language): Dictionary {
  if (language !== "en") return ru;
  if (english) return english;
  loadEnglish().catch(() => undefined);
  return ru;
}

/** The English of the native side's texts, once the English chunk is in (native.ts reads it). */
export const englishNativeTexts = (): readonly NativeTextPair[] | null => englishNative;

/** The dictionary of the current language, read at the call. */
export function dictionary(): Dictionary {
  return dictionaryFor(state.effective);
}

/**
 * The fixed text at a dotted path of the dictionary ("run.credits.paused"),
 * or null when the path names no plain text. Records that keep such a path
 * beside the text they were written with can be shown in the language of
 * the moment, and still read as written when the path has gone.
 */
export function fixedText(d: Dictionary, path: unknown): string | null {
  if (typeof path !== "string" || !path) return null;
  const node = dictionaryNode(d, path);
  return typeof node === "string" ? node : null;
}
