// The shapes the chat screen reads from the chat list's records. Everything is
// optional: a stored chat can be old, partly written or hand-edited, and the
// screen shows it with fallbacks instead of failing.

export interface TaskLogLike {
  id?: string;
  at?: string;
  kind?: string;
  title?: string;
  detail?: string;
  durationMs?: number;
  service?: boolean;
  toolCall?: { callId?: string; name?: string; target?: string | null } | null;
  titleKey?: string;
  titleArgs?: unknown[];
  detailKey?: string;
}

export interface ToolCallLike {
  call?: { id?: string; name?: string; args?: unknown } | null;
  result?: { ok?: boolean; error?: unknown; errorCode?: string; data?: unknown; artifacts?: ArtifactLike[] } | null;
  durationMs?: number;
}

export interface ArtifactLike {
  name?: string;
  path?: string;
  kind?: string;
}

export interface AmendmentLike {
  id?: string;
  text?: string;
  kind?: string;
  appliedAt?: string | null;
  reply?: string | null;
}

/** A check of a task as stored: its texts, and the words that say them in the language of the moment. */
export interface CheckLike {
  id?: string;
  title?: string;
  status?: string;
  detail?: string;
  titleKey?: string;
  titleArgs?: unknown[];
  detailKey?: string;
  detailArgs?: unknown[];
}

export interface TaskLike {
  id?: string;
  title?: string;
  status?: string;
  request?: string;
  summary?: string;
  plan?: { id?: string; title?: string; status?: string }[];
  checks?: CheckLike[];
  logs?: TaskLogLike[];
  toolCalls?: ToolCallLike[];
  artifacts?: ArtifactLike[];
  amendments?: AmendmentLike[];
  narration?: { text?: string } | null;
  resourceWait?: { label?: string; ownerTitle?: string } | null;
  needsHuman?: unknown[];
  outcome?: string;
  creditsWait?: unknown;
  creditsRefund?: { state?: string; credits?: number } | null;
  creditsWrittenOff?: number;
  memoryChanges?: { action?: string; text?: string }[];
  feedback?: { rating?: string } | null;
  problemReport?: { sentAt?: string } | null;
  fileChanges?: unknown[];
  fileChangesReview?: { reverted?: string[] | null; confirmedAt?: string | null } | null;
  stopReason?: string;
  remote?: { channel?: string } | null;
  source?: string;
  startedAt?: string;
  finishedAt?: string;
  durationMs?: number;
}

export interface MessageLike {
  id: string;
  role: "user" | "assistant" | string;
  content?: string;
  createdAt?: string;
  task?: TaskLike | null;
}

export interface ChatLike {
  id: string;
  title?: string;
  updatedAt?: string;
  messages?: MessageLike[];
  section?: string | null;
  workspacePath?: string | null;
}

export const LIVE_STATUSES = new Set(["queued", "planning", "running", "waiting_resource", "waiting_credits", "waiting_permission", "waiting_input"]);
export const FINAL_STATUSES = new Set(["completed", "failed", "stopped"]);

export const isLive = (status: unknown): boolean => typeof status === "string" && LIVE_STATUSES.has(status);
export const isFinal = (status: unknown): boolean => typeof status === "string" && FINAL_STATUSES.has(status);

export const asArray = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value.filter((v) => v !== null && v !== undefined) as T[]) : []);
export const asText = (value: unknown): string => (typeof value === "string" ? value : "");

/** The chat's shown title: its own, else the new-task text. */
export function chatTitle(chat: Pick<ChatLike, "title"> | null | undefined, fallback: string): string {
  const title = typeof chat?.title === "string" ? chat.title.trim() : "";
  return title || fallback;
}
