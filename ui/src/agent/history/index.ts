// Result caps and the budget of the model's context, counted in characters.

import type { ToolCallEntry, ToolResult } from "../runtime/task";

export const DEFAULT_RESULT_CAP = 12_000;
export const LARGE_RESULT_CAP = 48_000;
export const COMPRESS_ABOVE = 180_000;
export const COMPRESS_TARGET = 108_000;
export const RECENT_KEPT = 60_000;
export const BIG_RESULT = 4_000;
export const BIG_RESULT_CUT = 1_500;
export const ACTION_LOG_LIMIT = 24_000;
export const REJECTED_RESULT_TEXT = "Результат инструмента не передан модели: провайдер отклонил его содержимое.";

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

/** A text cut to the limit, the suffix included in the limit. */
export function cutText(text: string, limit: number, suffix = "…[сокращено]"): string {
  if (text.length <= limit) return text;
  return text.slice(0, Math.max(0, limit - suffix.length)) + suffix;
}

/**
 * The text of a tool message: the result's JSON when it fits, else the
 * same record with its long texts shortened, and as a last resort a cut text.
 * A multi-megabyte result never reaches the model or the DOM whole.
 */
export function capResult(result: ToolResult, cap: number): string {
  let text: string;
  try {
    text = JSON.stringify(result) ?? "null";
  } catch {
    text = JSON.stringify({ ok: result.ok, error: result.error ?? "Результат не удалось передать" });
  }
  if (text.length <= cap) return text;
  const shortened = shortenStrings(result, Math.max(200, Math.floor(cap / 4)), 0);
  const again = JSON.stringify(shortened);
  if (again.length <= cap) return again;
  return cutText(again, cap, `…[сокращено, было ${text.length} зн.]`);
}

function shortenStrings(value: unknown, limit: number, depth: number): unknown {
  if (typeof value === "string") return value.length > limit ? `${value.slice(0, limit)}…[сокращено, было ${value.length} зн.]` : value;
  if (value === null || typeof value !== "object" || depth > 6) return value;
  if (Array.isArray(value)) {
    const items = value.slice(0, 200).map((v) => shortenStrings(v, limit, depth + 1));
    if (value.length > 200) items.push(`…ещё ${value.length - 200}`);
    return items;
  }
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = shortenStrings(v, limit, depth + 1);
  return out;
}

export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | null;
  tool_calls?: Array<{ id: string; type: "function"; function: { name: string; arguments: string } }>;
  tool_call_id?: string;
  name?: string;
  reasoning_content?: string | null;
}

export function sizeOf(messages: readonly ChatMessage[]): number {
  return JSON.stringify(messages).length;
}

/** One line per tool call, newest last, at most the limit of characters. */
export function actionLog(entries: readonly ToolCallEntry[], limit = ACTION_LOG_LIMIT): string {
  const lines = entries.map((e, i) => {
    const args = cutText(canonicalJson(e.call.args), 160, "…");
    const outcome = e.result.ok ? "ok" : `ошибка: ${cutText(String(e.result.error ?? ""), 160, "…")}`;
    return `${i + 1}. ${e.call.name} ${args} → ${outcome}`;
  });
  let text = lines.join("\n");
  while (text.length > limit && lines.length > 1) {
    lines.shift();
    text = `…\n${lines.join("\n")}`;
  }
  return text;
}

/**
 * Compresses a list that grew past the threshold: big tool results outside
 * the recent part are shortened; if that is not enough, the middle is
 * replaced by one message with the action log. Nothing before the anchor
 * is touched. Null when the list is small enough.
 */
export function compressMessages(
  messages: readonly ChatMessage[],
  anchorLength: number,
  entries: readonly ToolCallEntry[],
): { messages: ChatMessage[]; anchorLength: number } | null {
  if (sizeOf(messages) <= COMPRESS_ABOVE) return null;
  const out = messages.map((m) => ({ ...m }));
  let recent = 0;
  let recentStart = out.length;
  for (let i = out.length - 1; i >= anchorLength; i--) {
    recent += JSON.stringify(out[i]).length;
    if (recent > RECENT_KEPT) break;
    recentStart = i;
  }
  for (let i = anchorLength; i < recentStart; i++) {
    const m = out[i];
    if (m.role === "tool" && typeof m.content === "string" && m.content.length > BIG_RESULT) {
      m.content = cutText(m.content, BIG_RESULT_CUT, `…[сокращено, было ${m.content.length} зн.]`);
    }
  }
  if (sizeOf(out) <= COMPRESS_TARGET) return { messages: out, anchorLength };
  // Keep the tail whole from a user or assistant message so tool messages never lose their call.
  let tail = recentStart;
  while (tail < out.length && out[tail].role === "tool") tail++;
  const summary: ChatMessage = {
    role: "user",
    content: `Сводка выполненных шагов (ранние сообщения сжаты):\n${actionLog(entries)}`,
  };
  const next = [...out.slice(0, anchorLength), summary, ...out.slice(tail)];
  return { messages: next, anchorLength: anchorLength + 1 };
}

/** Replaces the tool results after the last assistant message; the number replaced. */
export function replaceRejectedResults(messages: ChatMessage[]): number {
  let count = 0;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "tool") break;
    if (m.content !== REJECTED_RESULT_TEXT) {
      m.content = REJECTED_RESULT_TEXT;
      count++;
    }
  }
  return count;
}
