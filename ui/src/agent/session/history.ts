// The model's view of a chat rebuilt from its session log, repaired so the
// gateway never sees a tool call without its result or a stray result.

import type { ChatMessage } from "../history";
import type { SessionState, SessionTurn } from "./types";

export const SUMMARY_HEAD = "Сводка ранней части этого чата — сжата автоматически, считай её достоверной:";
export const NOT_EXECUTED_TEXT = "Не выполнено: ход прервался раньше, чем дошла очередь до этого действия.";
export const INTERRUPTED_TURN_TEXT = "Работа над этим ходом оборвалась: приложение закрылось посреди неё. Что успела сделать — выше.";

function notExecuted(id: string, name: string): ChatMessage {
  return { role: "tool", tool_call_id: id, name, content: JSON.stringify({ ok: false, error: NOT_EXECUTED_TEXT }) };
}

/** One turn's messages with results matched to their calls and an ending for an interrupted turn. */
export function repairTurn(turn: SessionTurn): ChatMessage[] {
  const out: ChatMessage[] = [];
  let open: Map<string, string> | null = null;
  const closeOpen = () => {
    if (!open) return;
    for (const [id, name] of open) out.push(notExecuted(id, name));
    open = null;
  };
  for (const m of turn.messages) {
    if (!m || typeof m.role !== "string") continue;
    if (m.role === "tool") {
      const id = typeof m.tool_call_id === "string" ? m.tool_call_id : "";
      if (open && open.has(id)) {
        open.delete(id);
        out.push(m);
      }
      continue;
    }
    closeOpen();
    if (m.role === "system") continue;
    out.push(m);
    if (m.role === "assistant" && Array.isArray(m.tool_calls) && m.tool_calls.length) {
      open = new Map();
      for (const c of m.tool_calls) if (c && typeof c.id === "string") open.set(c.id, String(c.function?.name ?? ""));
    }
  }
  closeOpen();
  if (turn.status === null && out.length) out.push({ role: "assistant", content: INTERRUPTED_TURN_TEXT });
  return out;
}

const plainAssistant = (m: ChatMessage) => m.role === "assistant" && !(Array.isArray(m.tool_calls) && m.tool_calls.length);

/** Of a run of assistant texts without tool calls only the last one stays. */
function dropRepeatedAnswers(messages: ChatMessage[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const m of messages) {
    if (plainAssistant(m) && out.length && plainAssistant(out[out.length - 1])) out[out.length - 1] = m;
    else out.push(m);
  }
  return out;
}

export function historyMessages(state: SessionState): ChatMessage[] {
  const out: ChatMessage[] = [];
  if (state.summary !== null) out.push({ role: "user", content: `${SUMMARY_HEAD}\n${state.summary}` });
  for (const turn of state.turns) out.push(...repairTurn(turn));
  return dropRepeatedAnswers(out);
}

export function historySize(state: SessionState): number {
  return JSON.stringify(historyMessages(state)).length;
}

export function turnSize(turn: SessionTurn): number {
  return JSON.stringify(dropRepeatedAnswers(repairTurn(turn))).length;
}
