// The chat's session log as the runner sees it: the state rebuilt from the
// JSON-lines text, and the access the task queue hands to a run.

import type { ChatMessage } from "../history";

export interface SessionTurn {
  id: string;
  messages: ChatMessage[];
  /** The task's final status; null while the turn never finished. */
  status: string | null;
}

export interface SessionState {
  summary: string | null;
  summarizedIds: string[];
  turns: SessionTurn[];
  skills: string[];
  memory: string | null;
}

export interface SessionStore {
  load(): Promise<string | null>;
  append(lines: string): Promise<void>;
  write(content: string): Promise<void>;
}

/** What a chat remembers between its tasks while the page lives. */
export interface SessionMemory {
  remembered: Set<string>;
  lastBrowserUrl: string | null;
  knownWindows: unknown[];
  touchedAt: number;
}

/** The chat's messages after the last task the log knows, as model turns. */
export interface LegacyHistory {
  messages: Array<{ role: "user" | "assistant"; content: string }>;
  anyKnown: boolean;
  lastTaskId: string | null;
}

export type LegacyHistoryFn = (isKnown: (taskId: string) => boolean) => LegacyHistory;

export interface SessionAccess {
  chatId: string;
  store: SessionStore;
  memory: SessionMemory;
  legacyHistory: LegacyHistoryFn;
  createdFiles?: unknown[];
}

export function emptySessionState(): SessionState {
  return { summary: null, summarizedIds: [], turns: [], skills: [], memory: null };
}
