// Result caps and the budget of the model's context, counted in characters
// of JSON text (no tokenizer runs in the page).
//
// Compression runs before every model step on a list that mostly repeats the
// previous step's list. Messages are never changed in place (a change makes a
// new object), so the size of a message, its shortened form and the action
// log line of a tool-call entry are cached per object: a step pays only for
// what is new since the last one, and the output is the same as a fresh pass.

import type { ToolCallEntry, ToolResult } from "../runtime/task";

export const DEFAULT_RESULT_CAP = 12_000;
export const LARGE_RESULT_CAP = 48_000;
export const COMPRESS_ABOVE = 180_000;
export const COMPRESS_TARGET = 108_000;
export const RECENT_KEPT = 60_000;
export const RECENT_MIN = 20_000;
export const AMENDMENTS_KEPT = 20_000;
export const BIG_RESULT = 4_000;
export const BIG_RESULT_CUT = 1_500;
export const ACTION_LOG_LIMIT = 24_000;
export const ACTION_LOG_ENTRIES = 100;
const LIST_ITEMS = 60;
const OBJECT_KEYS = 80;
const MAX_DEPTH = 6;

export const OLD_RESULT_SUFFIX = "; старый результат сокращён при сжатии истории";
export const SUMMARY_HEADER = "Сжатая история предыдущих действий. Считай её достоверным журналом:";
export const EARLY_AMENDMENTS_HEADER = "Ранние уточнения пользователя, уже учтённые (сокращённо):";
export const REJECTED_RESULT_ERROR =
  "Результат не передан модели: фильтр содержимого провайдера модели его отклонил (так бывает с рекламой и чужим текстом на страницах). Не повторяй этот вызов — найди другой источник или сделай шаг иначе.";
export const REJECTED_RESULT_TEXT = JSON.stringify({ ok: false, error: REJECTED_RESULT_ERROR });

export function resultCap(tool: string): number {
  return tool === "look_at_image" || tool === "read_pdf" ? LARGE_RESULT_CAP : DEFAULT_RESULT_CAP;
}

/** Object keys sorted at every level, no spaces. */
export function canonicalJson(value: unknown): string {
  const seen = new WeakSet<object>();
  const walk = (v: unknown): unknown => {
    if (v === null || typeof v !== "object") return v;
    if (seen.has(v)) return null;
    seen.add(v);
    if (Array.isArray(v)) return v.map(walk);
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(v).sort((a, b) => a.localeCompare(b))) out[key] = walk((v as Record<string, unknown>)[key]);
    return out;
  };
  return JSON.stringify(walk(value)) ?? "null";
}

/** A text cut from its end to the limit, the suffix included in the limit (log lines). */
export function cutText(text: string, limit: number, suffix = "…[сокращено]"): string {
  if (text.length <= limit) return text;
  return text.slice(0, Math.max(0, limit - suffix.length)) + suffix;
}

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/**
 * A text cut to the limit keeping its head (70 %) and tail, with the number
 * of characters left out in the middle. Never splits a surrogate pair.
 */
export function cutMiddle(text: string, limit: number, suffix = ""): string {
  if (text.length <= limit) return text;
  let head = Math.ceil(0.7 * limit);
  let tailStart = text.length - (limit - head);
  if (head > 0 && isHigh(text.charCodeAt(head - 1)) && isLow(text.charCodeAt(head))) head -= 1;
  if (tailStart < text.length && isLow(text.charCodeAt(tailStart)) && isHigh(text.charCodeAt(tailStart - 1))) tailStart += 1;
  const removed = tailStart - head;
  return `${text.slice(0, head)}…[пропущено символов: ${removed}${suffix}]…${text.slice(tailStart)}`;
}

/** Long texts cut, long lists and wide objects trimmed, deep nesting replaced. */
export function shortenStructure(value: unknown, limit: number, depth = 0): unknown {
  if (typeof value === "string") return cutMiddle(value, limit);
  if (value === null || typeof value !== "object") return value;
  if (depth >= MAX_DEPTH) return "[nested data omitted]";
  if (Array.isArray(value)) {
    const items = value.slice(0, LIST_ITEMS).map((v) => shortenStructure(v, limit, depth + 1));
    if (value.length > LIST_ITEMS) items.push(`[${value.length - LIST_ITEMS} more items omitted]`);
    return items;
  }
  const keys = Object.keys(value);
  const out: Record<string, unknown> = {};
  for (const key of keys.slice(0, OBJECT_KEYS)) out[key] = shortenStructure((value as Record<string, unknown>)[key], limit, depth + 1);
  if (keys.length > OBJECT_KEYS) out._omitted_keys = keys.length - OBJECT_KEYS;
  return out;
}

function jsonOf(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "null";
  } catch {
    return "null";
  }
}

/**
 * The text of a tool message: the result with long texts shortened; when
 * even that is too long, a preview of it; as a last resort only the size.
 * A multi-megabyte result never reaches the model or the DOM whole.
 */
export function capResult(result: ToolResult, cap: number): string {
  const limit = cap > DEFAULT_RESULT_CAP ? cap - 2_000 : 6_000;
  const full = jsonOf(shortenStructure(result, limit));
  if (full.length <= cap) return full;
  let preview = Math.max(0, cap - 220);
  let text = "";
  for (;;) {
    text = jsonOf({ ok: result.ok, error: result.error, artifacts: result.artifacts, truncated: true, original_chars: full.length, preview: cutMiddle(full, preview) });
    if (text.length <= cap || preview <= 0) break;
    preview = Math.floor(preview * 0.75);
  }
  if (text.length <= cap) return text;
  return jsonOf({ ok: result.ok, truncated: true, original_chars: full.length });
}

export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | null;
  tool_calls?: Array<{ id: string; type: "function"; function: { name: string; arguments: string } }>;
  tool_call_id?: string;
  name?: string;
  reasoning_content?: string | null;
}

// Messages are replaced, never edited, so their sizes can be kept by object.
const sizes = new WeakMap<ChatMessage, number>();

export function messageSize(message: ChatMessage): number {
  let n = sizes.get(message);
  if (n === undefined) {
    n = jsonOf(message).length;
    sizes.set(message, n);
  }
  return n;
}

/** The length of the list's JSON text. */
export function sizeOf(messages: readonly ChatMessage[]): number {
  let total = 2 + Math.max(0, messages.length - 1);
  for (const m of messages) total += messageSize(m);
  return total;
}

// ---- the action log ---------------------------------------------------------

const TRUNCATED = "…[truncated]";
const clip = (text: string, limit: number) => (text.length > limit ? text.slice(0, limit) + TRUNCATED : text);
const logLines = new WeakMap<ToolCallEntry, string>();

function actionLine(entry: ToolCallEntry): string {
  let line = logLines.get(entry);
  if (line !== undefined) return line;
  const r = entry.result;
  const state = r.ok ? "ok" : `error=${clip(typeof r.error === "string" && r.error ? r.error : "unknown", 300)}`;
  const artifacts = Array.isArray(r.artifacts) && r.artifacts.length ? `; artifacts=${r.artifacts.map((a) => a?.path).join(", ")}` : "";
  line = `- ${entry.call.name}(${clip(canonicalJson(entry.call.args), 500)}): ${state}${artifacts}`;
  logLines.set(entry, line);
  return line;
}

/** One line per tool call, newest last; with a limit, the newest that fit. */
export function actionLog(entries: readonly ToolCallEntry[], limit?: number): string {
  if (entries.length === 0) return "- Исполненных native tools пока нет.";
  const last = entries.slice(-ACTION_LOG_ENTRIES);
  if (limit === undefined) {
    const lines = last.map(actionLine);
    const omitted = entries.length - last.length;
    if (omitted > 0) lines.unshift(`- Ранних вызовов опущено: ${omitted}, ниже — последние ${last.length}.`);
    return lines.join("\n");
  }
  const room = limit - 100;
  const lines: string[] = [];
  let total = 0;
  for (let i = last.length - 1; i >= 0; i--) {
    const line = actionLine(last[i]);
    const next = total + line.length + (lines.length ? 1 : 0);
    if (next > room) break;
    lines.push(line);
    total = next;
  }
  lines.reverse();
  const omitted = entries.length - lines.length;
  if (omitted > 0) lines.unshift(`- Ранних вызовов опущено: ${omitted}, ниже — последние ${lines.length}.`);
  return lines.join("\n");
}

// ---- compression ------------------------------------------------------------

const shortened = new WeakMap<ChatMessage, ChatMessage>();

/** A big old tool result cut down; the same object when nothing is cut. */
function shortenOld(message: ChatMessage): ChatMessage {
  if (message.role !== "tool" || typeof message.content !== "string" || message.content.length <= BIG_RESULT) return message;
  let out = shortened.get(message);
  if (!out) {
    out = { ...message, content: cutMiddle(message.content, BIG_RESULT_CUT, OLD_RESULT_SUFFIX) };
    shortened.set(message, out);
  }
  return out;
}

export interface CompressionInput {
  /** The whole list sent to the model. */
  messages: readonly ChatMessage[];
  /** System message, earlier history and the first user message. */
  base: readonly ChatMessage[];
  /** How many leading messages compression never touches. */
  anchorLength: number;
  entries: readonly ToolCallEntry[];
  /** The user's amendments added during the run. */
  amendments: readonly ChatMessage[];
}

/**
 * Shortens a list that grew past the threshold: big old tool results first;
 * if that is not enough, the middle becomes one message with the action log.
 * Null when the list is small enough or nothing gets smaller.
 */
export function compressMessages(input: CompressionInput): { messages: ChatMessage[]; anchorLength: number } | null {
  const { messages, base, anchorLength, entries } = input;
  const amendments = new Set(input.amendments);
  const full = sizeOf(messages);
  if (full <= COMPRESS_ABOVE) return null;

  // Old results: everything before the newest 60,000 characters.
  let sum = 0;
  let boundary = -1;
  for (let i = messages.length - 1; i >= anchorLength; i--) {
    if (amendments.has(messages[i])) continue;
    sum += messageSize(messages[i]);
    if (sum > RECENT_KEPT) {
      boundary = i;
      break;
    }
  }
  const cut = messages.map((m, i) => (i >= anchorLength && i <= boundary ? shortenOld(m) : m));
  const cutSize = sizeOf(cut);
  if (cutSize <= COMPRESS_TARGET) return { messages: cut, anchorLength };

  // Rebuild: base, the action log, the recent steps and the newest amendments.
  const kept: ChatMessage[] = [];
  let keptSize = 0;
  const listed = [...input.amendments];
  for (let i = listed.length - 1; i >= 0; i--) {
    const size = messageSize(listed[i]);
    if (kept.length > 0 && keptSize + size > AMENDMENTS_KEPT) break;
    kept.unshift(listed[i]);
    keptSize += size;
  }
  const early = listed.slice(0, listed.length - kept.length);
  let content = `${SUMMARY_HEADER}\n${actionLog(entries, ACTION_LOG_LIMIT)}`;
  if (early.length) {
    content += `\n${EARLY_AMENDMENTS_HEADER}\n${early.map((m) => `- ${cutMiddle(String(m.content ?? ""), 300)}`).join("\n")}`;
  }
  const summary: ChatMessage = { role: "user", content };
  const budget = Math.min(
    RECENT_KEPT,
    Math.max(RECENT_MIN, COMPRESS_TARGET - sizeOf(base) - messageSize(summary) - (kept.length ? sizeOf(kept) : 0)),
  );
  const candidates = messages.slice(anchorLength).filter((m) => !amendments.has(m));
  let recent: ChatMessage[] = [];
  if (candidates.length) {
    let first = candidates.length - 1;
    let used = messageSize(candidates[first]);
    while (first > 0 && used + messageSize(candidates[first - 1]) <= budget) {
      first -= 1;
      used += messageSize(candidates[first]);
    }
    // A tool result never loses the assistant message that called it.
    let start = first;
    while (start > 0 && candidates[start].role === "tool") start -= 1;
    const opener = candidates[start];
    if (opener.role === "tool" || !(opener.role === "assistant" && opener.tool_calls?.length)) {
      start = first;
      while (start < candidates.length && candidates[start].role === "tool") start += 1;
    }
    recent = candidates.slice(start).map((m, k) => (start + k < first ? shortenOld(m) : m));
  }
  const rebuilt = [...base, summary, ...recent, ...kept];
  const rebuiltSize = sizeOf(rebuilt);
  if (rebuiltSize < cutSize) return { messages: rebuilt, anchorLength: base.length + 1 };
  if (cutSize < full) return { messages: cut, anchorLength };
  return null;
}

/** Replaces the tool results after the last assistant message; the number replaced. */
export function replaceRejectedResults(messages: ChatMessage[]): number {
  let count = 0;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "assistant") break;
    if (m.role !== "tool" || m.content === REJECTED_RESULT_TEXT) continue;
    messages[i] = { ...m, content: REJECTED_RESULT_TEXT };
    count++;
  }
  return count;
}
