// The task queue of the main window and what it is built from.

export {
  TaskQueue,
  RUN_SLOTS,
  SESSION_MEMORY_IDLE_MS,
  type ConnectRequest,
  type ConnectResult,
  type OpenConnect,
  type OpenPermission,
  type OpenQuestion,
  type QueueSettings,
  type QueueStartOptions,
  type TaskQueueOptions,
} from "./TaskQueue";
export { ToolResourceLocks, lockKeys, lockLabel, lockPath, type LockCall, type LockRequest, type Release, type ResourceWait } from "./locks";
export {
  isStatusQuestion,
  amendTask,
  answerStatus,
  fallbackStatusText,
  STATUS_QUESTION_LIMIT,
  type AmendVerdict,
} from "../runtime/status";
export { placeholderRecord, modelOfMode, type PlaceholderInput } from "./records";
export {
  buildConversation,
  continuationNote,
  continueRequest,
  findContinuation,
  legacyHistoryOf,
  CONTINUATION_PARAGRAPH,
  type ChatLikeMessage,
  type ConversationTurn,
} from "./conversation";
export type { SessionAccess, SessionMemory, SessionStore, LegacyHistory, LegacyHistoryFn } from "../session/types";
