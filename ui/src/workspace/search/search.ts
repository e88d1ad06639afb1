// Finding a chat by the words of its title, requests and answers.

import { formatShortDate, formatTime } from "../../i18n/format";
import { asArray, asText, type ChatLike, type MessageLike } from "../types";

export const HIT_LIMIT = 40;
export const HITS_PER_CHAT = 3;
export const RECENT_LIMIT = 8;
const BEFORE = 36;
const AFTER = 84;

export interface SearchHit {
  chatId: string;
  title: string;
  role: "title" | "user" | "assistant";
  messageId?: string;
  snippet: string;
  time: string;
}

export function searchTerms(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter(Boolean);
}

const time = (v: unknown) => {
  const t = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : 0;
};

function messageText(m: MessageLike): string {
  const own = asText(m.content).trim();
  return own || asText(m.task?.summary).trim();
}

// Chat records are replaced, never changed in place: a message's lower-cased text is made once
// and reused by every keystroke after it.
const lowered = new WeakMap<object, { source: string; lower: string }>();

function lowerText(m: MessageLike, text: string): string {
  const hit = lowered.get(m);
  if (hit && hit.source === text) return hit.lower;
  const lower = text.toLowerCase();
  lowered.set(m, { source: text, lower });
  return lower;
}

/** Whitespace collapsed; 36 characters before the first term to 84 after it, with "…" where cut. */
export function snippet(text: string, terms: readonly string[]): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const lower = flat.toLowerCase();
  let at = -1;
  for (const term of terms) {
    const i = lower.indexOf(term);
    if (i >= 0 && (at < 0 || i < at)) at = i;
  }
  const start = at < 0 ? 0 : Math.max(0, at - BEFORE);
  const end = Math.min(flat.length, (at < 0 ? 0 : at) + AFTER);
  return `${start > 0 ? "…" : ""}${flat.slice(start, end)}${end < flat.length ? "…" : ""}`;
}

/** The text cut into plain and marked runs; overlapping marks of different terms merge. */
export function highlight(text: string, terms: readonly string[]): { text: string; mark: boolean }[] {
  const lower = text.toLowerCase();
  const marked = new Uint8Array(text.length);
  for (const term of terms) {
    for (let i = lower.indexOf(term); i >= 0; i = lower.indexOf(term, i + 1)) marked.fill(1, i, i + term.length);
  }
  const runs: { text: string; mark: boolean }[] = [];
  let from = 0;
  for (let i = 1; i <= text.length; i++) {
    if (i === text.length || marked[i] !== marked[from]) {
      if (i > from) runs.push({ text: text.slice(from, i), mark: marked[from] === 1 });
      from = i;
    }
  }
  return runs;
}

function containsAll(lower: string, terms: readonly string[]): boolean {
  for (const term of terms) if (!lower.includes(term)) return false;
  return true;
}

export function searchChats(chats: readonly ChatLike[], query: string, titleOf: (c: ChatLike) => string): SearchHit[] {
  const terms = searchTerms(query);
  if (terms.length === 0) return [];
  const ordered = [...chats].sort((a, b) => time(b.updatedAt) - time(a.updatedAt));
  const titles: SearchHit[] = [];
  const messages: (SearchHit & { at: number })[] = [];
  for (const chat of ordered) {
    const title = titleOf(chat);
    if (containsAll(title.toLowerCase(), terms)) titles.push({ chatId: chat.id, title, role: "title", snippet: snippet(title, terms), time: asText(chat.updatedAt) });
    const list = asArray<MessageLike>(chat.messages);
    let found = 0;
    for (let i = list.length - 1; i >= 0 && found < HITS_PER_CHAT; i--) {
      const m = list[i];
      if (!m || typeof m !== "object") continue;
      const text = messageText(m);
      if (!text || !containsAll(lowerText(m, text), terms)) continue;
      found++;
      messages.push({ chatId: chat.id, title, role: m.role === "user" ? "user" : "assistant", messageId: m.id, snippet: snippet(text, terms), time: asText(m.createdAt), at: time(m.createdAt) });
    }
  }
  messages.sort((a, b) => b.at - a.at);
  return [...titles, ...messages.map(({ at: _at, ...hit }) => hit)].slice(0, HIT_LIMIT);
}

export function recentChats(chats: readonly ChatLike[], titleOf: (c: ChatLike) => string): SearchHit[] {
  return [...chats]
    .sort((a, b) => time(b.updatedAt) - time(a.updatedAt))
    .slice(0, RECENT_LIMIT)
    .map((chat) => {
      const list = asArray<MessageLike>(chat.messages);
      let text = "";
      for (let i = list.length - 1; i >= 0 && !text; i--) text = list[i] && typeof list[i] === "object" ? messageText(list[i]) : "";
      const flat = text.replace(/\s+/g, " ").trim();
      return { chatId: chat.id, title: titleOf(chat), role: "title" as const, snippet: flat.slice(0, 120), time: asText(chat.updatedAt) };
    });
}

/** The clock for today, day and month this year, else dd.mm.yyyy. */
export function hitTime(value: string, now: Date = new Date()): string {
  const d = new Date(value);
  if (!Number.isFinite(d.getTime())) return "";
  if (d.toDateString() === now.toDateString()) return formatTime(d, { hour: "2-digit", minute: "2-digit" });
  if (d.getFullYear() === now.getFullYear()) return formatShortDate(d);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}
