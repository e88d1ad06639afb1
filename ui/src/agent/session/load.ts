// Loading a chat's session log at the start of a task: a log the native
// side refuses or that belongs to another chat history starts empty and is
// rewritten; the chat's messages the log does not know join as one turn.

import { randomUuid } from "../../platform/uuid";
import type { ChatMessage } from "../history";
import { hasHistory, knowsTask, parseSessionLog, serialiseSessionLog, turnLines } from "./log";
import { emptySessionState, type SessionAccess, type SessionState, type SessionTurn } from "./types";

export const LEGACY_MESSAGE_LIMIT = 12_000;

export interface LoadedSession {
  state: SessionState;
  /** The log was refused or foreign and has been rewritten. */
  reset: boolean;
}

function cut(text: string): string {
  return text.length > LEGACY_MESSAGE_LIMIT ? text.slice(0, LEGACY_MESSAGE_LIMIT) : text;
}

export async function loadSession(access: SessionAccess): Promise<LoadedSession> {
  let rewrite = false;
  let text: string | null = null;
  try {
    text = await access.store.load();
  } catch {
    rewrite = true;
  }
  let state = parseSessionLog(typeof text === "string" ? text : null);
  let legacy;
  try {
    legacy = access.legacyHistory((id) => knowsTask(state, id));
  } catch {
    legacy = { messages: [], anyKnown: false, lastTaskId: null };
  }
  if (hasHistory(state) && !legacy.anyKnown) {
    state = emptySessionState();
    rewrite = true;
    try {
      legacy = access.legacyHistory(() => false);
    } catch {
      legacy = { messages: [], anyKnown: false, lastTaskId: null };
    }
  }
  const messages = (legacy.messages ?? []).filter((m) => typeof m?.content === "string");
  try {
    if (messages.length) {
      const turn: SessionTurn = {
        id: legacy.lastTaskId ?? `history-${randomUuid()}`,
        messages: messages.map((m): ChatMessage => ({ role: m.role, content: cut(m.content) })),
        status: "completed",
      };
      state.turns.push(turn);
      if (rewrite) await access.store.write(serialiseSessionLog(state));
      else await access.store.append(turnLines(turn));
    } else if (rewrite) {
      await access.store.write("");
    }
  } catch {
    // The log stays as it was; this task still works from the state in hand.
  }
  return { state, reset: rewrite };
}
