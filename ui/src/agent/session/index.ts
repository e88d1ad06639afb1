// The chat's session log: format, writer, loading, history and compaction.

export * from "./types";
export { parseSessionLog, serialiseSessionLog, hasHistory, knowsTask, validSkills, memoryLine, LOG_VERSION } from "./log";
export { TurnLogWriter } from "./writer";
export { loadSession, type LoadedSession } from "./load";
export { historyMessages, historySize, repairTurn, INTERRUPTED_TURN_TEXT, NOT_EXECUTED_TEXT, SUMMARY_HEAD } from "./history";
export { compactSession, mechanicalSummary, fitSummary, transcript, COMPACT_ABOVE, type CompactionResult } from "./compact";
