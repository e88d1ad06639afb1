// When a chat's history grows too big, its early turns give way to a
// summary: written by a fast model, or built mechanically from the turns'
// requests, actions and answers when the model gives nothing usable.

import { gatewayChatCompletion } from "../../platform/backend";
import { canonicalJson, cutText, type ChatMessage } from "../history";
import { normaliseReply, type ModelReply } from "../model/client";
import { serialiseSessionLog } from "./log";
import { historySize, repairTurn, turnSize } from "./history";
import type { SessionAccess, SessionState, SessionTurn } from "./types";

export const COMPACT_ABOVE = 80_000;
export const NEWEST_TURN_KEPT = 60_000;
export const TURNS_KEPT = 40_000;
export const BIG_TOOL_RESULT = 4_000;
export const BIG_TOOL_RESULT_CUT = 1_500;
export const SUMMARY_LIMIT = 8_000;
export const MECHANICAL_LIMIT = 12_000;
export const SUMMARY_DEADLINE_MS = 30_000;
export const TRANSCRIPT_LIMIT = 100_000;
export const SUMMARIZED_IDS_KEPT = 200;
export const SHRUNK_SUFFIX = "; результат сокращён при сжатии памяти чата";
export const SUMMARY_CUT_MARKER = "(Сводка обрезана по длине: конец не вошёл — нужное из него перепроверь.)";

const CUT = "…[truncated]";
const INTERNAL = new Set(["set_task_title", "set_plan", "enable_tools"]);

export const SUMMARY_PROMPT = [
  "Ты сжимаешь раннюю часть разговора ВЕЛОРЫ — ИИ-помощницы на компьютере пользователя — с пользователем, чтобы она продолжила работу без этой части. Сводку читает сама ВЕЛОРА в следующих ходах.",
  "Напиши обычный текст по-русски, без markdown-таблиц, в пяти разделах:",
  "1. Чего хочет пользователь — его собственными словами.",
  "2. Решения и предпочтения пользователя: что разрешил, что запретил, как называть, куда сохранять.",
  "3. Что не закончено или обещано.",
  "4. Что сделано, по шагам, с результатами и неудачами.",
  "5. Факты, которые понадобятся дальше, дословно: имена и пути файлов и папок, адреса, отправители и темы писем, идентификаторы, числа, названия окон, программ и сайтов.",
  "Действия ВЕЛОРЫ описывай в женском роде или безлично. Ничего не додумывай. Если есть прежняя сводка, включи её содержание.",
  "Не больше 6000 знаков: при нехватке места сокращай сначала разделы 4 и 5, разделы 1–3 сохраняй целиком.",
].join("\n");

export interface CompactionResult {
  state: SessionState;
  summary: "model" | "mechanical" | "none";
  before: number;
  after: number;
  response: ModelReply | null;
}

function textOf(m: ChatMessage): string {
  return typeof m.content === "string" ? m.content : m.content === null || m.content === undefined ? "" : JSON.stringify(m.content);
}

function shrinkTurn(turn: SessionTurn): SessionTurn {
  let changed = false;
  const messages = turn.messages.map((m) => {
    if (m.role !== "tool" || typeof m.content !== "string" || m.content.length <= BIG_TOOL_RESULT) return m;
    changed = true;
    return { ...m, content: m.content.slice(0, BIG_TOOL_RESULT_CUT) + SHRUNK_SUFFIX };
  });
  return changed ? { ...turn, messages } : turn;
}

/** The turns of a history as text for the summariser, newest kept when it must shrink. */
export function transcript(turns: readonly SessionTurn[]): string {
  const blocks = turns.map((turn, i) => {
    const lines = [`### Ход ${i + 1}`];
    for (const m of repairTurn(turn)) {
      if (m.role === "user") lines.push(`Пользователь: ${cutText(textOf(m), 3_000, CUT)}`);
      else if (m.role === "tool") lines.push(`← ${cutText(textOf(m), 1_500, CUT)}`);
      else if (m.role === "assistant") {
        for (const c of m.tool_calls ?? []) lines.push(`→ ${c.function?.name}(${cutText(canonicalArgs(c.function?.arguments), 300, CUT)})`);
        const text = textOf(m).trim();
        if (text) lines.push(`ВЕЛОРА: ${cutText(text, 3_000, CUT)}`);
      }
    }
    return lines.join("\n");
  });
  let dropped = false;
  let text = blocks.join("\n\n");
  while (text.length > TRANSCRIPT_LIMIT && blocks.length > 1) {
    blocks.shift();
    dropped = true;
    text = blocks.join("\n\n");
  }
  if (dropped) text = `(начало разговора опущено)\n\n${text}`;
  return cutText(text, TRANSCRIPT_LIMIT, CUT);
}

function canonicalArgs(raw: unknown): string {
  if (typeof raw !== "string") return canonicalJson(raw ?? {});
  try {
    return canonicalJson(JSON.parse(raw));
  } catch {
    return raw;
  }
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

/** The summary built from the turns themselves. */
export function mechanicalSummary(turns: readonly SessionTurn[], previous: string | null): string {
  const blocks = turns.map((turn) => {
    const messages = repairTurn(turn);
    const first = messages.find((m) => m.role === "user");
    const request = collapse(textOf(first ?? { role: "user", content: "" }).replace(/^Задача пользователя:[^\n]*\n?/, ""));
    const lines = [`- Просьба: ${cutText(request, 400, CUT)}`];
    const calls = messages
      .flatMap((m) => (m.role === "assistant" ? m.tool_calls ?? [] : []))
      .filter((c) => !INTERNAL.has(String(c.function?.name)))
      .slice(-15)
      .map((c) => `${c.function?.name}(${cutText(canonicalArgs(c.function?.arguments), 160, CUT)})`);
    if (calls.length) lines.push(`  Действия: ${calls.join("; ")}`);
    const answer = [...messages].reverse().find((m) => m.role === "assistant" && !(m.tool_calls && m.tool_calls.length) && textOf(m).trim());
    lines.push(`  Итог: ${answer ? cutText(collapse(textOf(answer)), 1_000, CUT) : "—"}`);
    return lines.join("\n");
  });
  const prefix = previous ? `${cutText(previous, 3_000, CUT)}\n\nДальше:\n` : "";
  let dropped = false;
  const build = () => `${prefix}${dropped ? "(ранние ходы опущены)\n" : ""}${blocks.join("\n")}`;
  let text = build();
  while (text.length > MECHANICAL_LIMIT && blocks.length > 1) {
    blocks.shift();
    dropped = true;
    text = build();
  }
  return text;
}

/** A usable model summary, cut at a line break with the marker when too long; null when too short. */
export function fitSummary(text: string, cutByLength: boolean): string | null {
  const trimmed = text.trim();
  if (trimmed.length < 40) return null;
  if (!cutByLength && trimmed.length <= SUMMARY_LIMIT) return trimmed;
  let body = trimmed.slice(0, SUMMARY_LIMIT - SUMMARY_CUT_MARKER.length - 1);
  const lineBreak = body.lastIndexOf("\n");
  if (lineBreak >= body.length / 2) body = body.slice(0, lineBreak);
  return `${body.trim()}\n${SUMMARY_CUT_MARKER}`;
}

async function summarise(older: readonly SessionTurn[], previous: string | null, taskId: string, signal?: AbortSignal | null): Promise<{ text: string | null; response: ModelReply | null }> {
  if (signal?.aborted) return { text: null, response: null };
  const user = [previous ? `Прежняя сводка:\n${previous}` : null, `Ранние ходы разговора:\n${transcript(older)}`].filter(Boolean).join("\n\n");
  const call = gatewayChatCompletion({
    taskId,
    callId: `${taskId}-session-summary`,
    messages: [
      { role: "system", content: SUMMARY_PROMPT },
      { role: "user", content: user },
    ],
    tools: [],
    maxTokens: 4_000,
    model: "auto:flash",
  });
  call.catch(() => undefined);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let onAbort: (() => void) | null = null;
  const late = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), SUMMARY_DEADLINE_MS);
    onAbort = () => resolve(null);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
  try {
    const raw = await Promise.race([call, late]);
    if (raw === null) return { text: null, response: null };
    const response = normaliseReply(raw);
    return { text: fitSummary(response.content ?? "", response.finish_reason === "length"), response };
  } catch {
    return { text: null, response: null };
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (onAbort) signal?.removeEventListener("abort", onAbort);
  }
}

export async function compactSession(
  access: Pick<SessionAccess, "store">,
  state: SessionState,
  options: { taskId: string; useModel: boolean; signal?: AbortSignal | null },
): Promise<CompactionResult | null> {
  const before = historySize(state);
  if (before <= COMPACT_ABOVE) return null;
  const turns = state.turns.map(shrinkTurn);
  const kept: SessionTurn[] = [];
  let total = 0;
  let split = turns.length;
  for (let i = turns.length - 1; i >= 0; i--) {
    const size = turnSize(turns[i]);
    const fits = kept.length === 0 ? size <= NEWEST_TURN_KEPT : total + size <= TURNS_KEPT;
    if (!fits) break;
    kept.unshift(turns[i]);
    total += size;
    split = i;
  }
  const older = turns.slice(0, split);
  let kind: CompactionResult["summary"] = "none";
  let summary = state.summary;
  let response: ModelReply | null = null;
  if (older.length) {
    let text: string | null = null;
    if (options.useModel) {
      const answer = await summarise(older, state.summary, options.taskId, options.signal);
      text = answer.text;
      response = answer.response;
    }
    if (text) kind = "model";
    else {
      text = mechanicalSummary(older, state.summary);
      kind = "mechanical";
    }
    summary = text;
  }
  const next: SessionState = {
    summary,
    summarizedIds: [...state.summarizedIds, ...older.map((t) => t.id)].slice(-SUMMARIZED_IDS_KEPT),
    turns: kept,
    skills: [...state.skills],
    memory: null,
  };
  try {
    await access.store.write(serialiseSessionLog(next));
  } catch {
    // The next task compacts again from whatever the log holds.
  }
  return { state: next, summary: kind, before, after: historySize(next), response };
}
