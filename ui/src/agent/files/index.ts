// Task file changes: what a task did to files, how to undo it, and whether a
// shell command only read.
//
// Exported API
// - deriveFileChanges(toolCalls, forSourceChecks?) → FileChange[]: the change list of tool calls
//   ({call {name, args}, result {ok, data}}); with the flag, edit_file, browser_download and
//   video_render are left out (the checker's source check). Bad results are skipped, never thrown.
// - taskFileChanges(task): the stored `fileChanges` when non-empty, else the derived list.
// - filesCreatedByTasks(messages [{task}]) → paths created by those tasks that still stand.
// - undoPlan(change) → UndoCall[] ({name: delete_file | restore_file_backup | move_file, args}),
//   run one after another through executeNativeTool; empty when the change cannot be undone.
// - changesToReview(task): changes not confirmed, not reverted, with a non-empty undo plan.
// - isFileChange(change), changePathToOpen(change, oldVersion?), changeLabel(change, language?),
//   changeName(path), parentDisplay(path), oldLocationDisplay(change), changeKeyPath(path).
// - revertFailureText(error, language?) → Promise<{heading, text}>.
// - isTerminalStatus(status), changingCommandCount(task).
// - isReadOnlyCommand(line) → true when a shell command line only reads.
// - parseCommandLine(line): segments, words and redirections of a command line.

export {
  changeKeyPath,
  changeLabel,
  changeName,
  changePathToOpen,
  changesToReview,
  changingCommandCount,
  deriveFileChanges,
  filesCreatedByTasks,
  isFileChange,
  isTerminalStatus,
  oldLocationDisplay,
  parentDisplay,
  revertFailureText,
  taskFileChanges,
  undoPlan,
  type FileChange,
  type FileChangeKind,
  type FileChangesReview,
  type RevertFailure,
  type TaskToolCall,
  type TaskWithChanges,
  type UndoCall,
} from "./changes";
export { isReadOnlyCommand } from "./readOnly";
export { parseCommandLine, type CommandSegment, type ParsedCommandLine } from "./commandLine";
