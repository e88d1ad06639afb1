// Three things to offer for the window the user is looking at, by plain
// substring tests on its application name and title.

import { dictionary } from "../i18n/language";

const RULES: [readonly string[], "table" | "document" | "browser" | "folder"][] = [
  [["excel", "numbers", "таблиц", ".xlsx", ".xls", ".csv"], "table"],
  [["word", "pages", "документ", ".docx", ".pdf"], "document"],
  [["chrome", "edge", "firefox", "safari", "browser", "браузер"], "browser"],
  [["explorer", "finder", "проводник"], "folder"],
];

export function contextSuggestions(context: { appName: string; windowTitle?: string | null }): readonly string[] {
  const text = `${context.appName} ${context.windowTitle ?? ""}`.toLowerCase();
  const rule = RULES.find(([words]) => words.some((w) => text.includes(w)));
  return rule ? dictionary().panel.composer.suggestions[rule[1]] : [];
}
