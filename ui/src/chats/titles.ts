// Chat titles: placeholders, the short title of a request, and the model's
// and the user's titles.

import { dictionary } from "../i18n/language";
import { newTaskTitles } from "../i18n/newTaskTitles";
import type { ChatRecord } from "./types";

const OLD_DEFAULT_TITLE = "Новый чат";
const SHORT_TITLE_WORDS = 6;
const SHORT_TITLE_MAX = 42;
const SHORT_TITLE_CUT = 39;
const TITLE_MAX = 80;

export function collapseSpaces(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

export function newTaskTitle(): string {
  return dictionary().chat.titles.newTask;
}

/** Blank, the new-task title of either language, or the older default. */
export function isPlaceholderTitle(title: unknown): boolean {
  if (typeof title !== "string") return true;
  const trimmed = title.trim();
  return trimmed === "" || trimmed === newTaskTitles.ru || trimmed === newTaskTitles.en || trimmed === OLD_DEFAULT_TITLE;
}

/** The title a chat is shown with. */
export function displayTitle(chat: Pick<ChatRecord, "title" | "titleSource">): string {
  return chat.titleSource !== "user" && isPlaceholderTitle(chat.title) ? newTaskTitle() : chat.title;
}

/** The first six words of a text, cut to 39 characters and "…" when longer. */
export function shortTitle(text: string): string {
  const collapsed = collapseSpaces(text);
  if (!collapsed) return newTaskTitle();
  const words = collapsed.split(" ");
  const prefix = words.slice(0, SHORT_TITLE_WORDS).join(" ");
  if (words.length <= SHORT_TITLE_WORDS && prefix.length <= SHORT_TITLE_MAX) return prefix;
  return `${Array.from(prefix).slice(0, SHORT_TITLE_CUT).join("").trim()}…`;
}

/** A model's or user's title: one blank between words, at most 80 characters. */
export function cleanTitle(title: unknown): string {
  if (typeof title !== "string") return "";
  return Array.from(collapseSpaces(title)).slice(0, TITLE_MAX).join("").trim();
}
