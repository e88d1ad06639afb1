import { useSyncExternalStore } from "react";
import type { Dictionary } from "./dictionaries";
import { currentLanguage, dictionaryFor, subscribe } from "./language";

/** The dictionary for screens that stay on screen: re-renders on a language change. */
export function useDictionary(): Dictionary {
  const language = useSyncExternalStore(subscribe, currentLanguage, currentLanguage);
  return dictionaryFor(language);
}
