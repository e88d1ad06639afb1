// The chat and message records of the main window. The same shape is written
// to the native chat store and to page storage; records are replaced, never
// changed in place, so that a changed chat can be told by identity.

import type { AgentTask } from "../agent/runtime/task";
import type { SectionId } from "../records/sections";

export type { SectionId };

export type TitleSource = "user" | "model" | "local";
export type PermissionMode = "consequence" | "ask" | "auto" | "full";
export type MessageRole = "user" | "assistant";

export const TITLE_SOURCES: ReadonlySet<string> = new Set(["user", "model", "local"]);
export const PERMISSION_MODES: ReadonlySet<string> = new Set(["consequence", "ask", "auto", "full"]);
export const SECTION_IDS: ReadonlySet<string> = new Set(["finance", "notes", "calendar"]);

export const LIVE_STATUSES: ReadonlySet<string> = new Set([
  "queued",
  "planning",
  "running",
  "waiting_resource",
  "waiting_credits",
  "waiting_permission",
  "waiting_input",
  "paused",
]);
export const FINAL_STATUSES: ReadonlySet<string> = new Set(["completed", "failed", "stopped"]);

/** What the chat view adds to the runner's record after the task ended. */
export interface TaskFeedback {
  rating: string;
  reason?: string | null;
  comment?: string | null;
  sentAt: string;
}

/**
 * The runner's task record as a chat keeps it. Stored records may come from
 * older versions, so readers must not rely on every list being present.
 */
export type ChatTask = AgentTask & {
  feedback?: TaskFeedback;
  problemReport?: { sentAt: string };
  traceObjectKey?: string;
  [field: string]: unknown;
};

export interface MessageRecord {
  id: string;
  role: MessageRole;
  content: string;
  createdAt: string;
  task?: ChatTask;
}

export interface ChatRecord {
  id: string;
  title: string;
  titleSource: TitleSource;
  createdAt: string;
  updatedAt: string;
  /** "shown": its paths are in the shown form; a chat of an earlier build has no mark (see nameForm.ts). */
  nameForm?: "shown";
  workspacePath?: string;
  permissionMode?: PermissionMode;
  model?: string;
  section?: SectionId;
  /** The account (user id) whose chat this is; chats from before accounts were told apart have none. */
  owner?: string;
  messages: MessageRecord[];
}

export const CHATS_STORAGE_KEY = "velora-chats-v1";
export const ACTIVE_CHAT_KEY = "velora-active-chat";
/** The account whose chats the window showed last, so a start shows no one else's before sign-in. */
export const CHATS_OWNER_KEY = "velora-chats-owner";
