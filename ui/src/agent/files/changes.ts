// The list of files a task created, changed, moved, deleted, restored or
// unpacked, derived from its tool calls, with the calls that undo each
// change. The chat's review card, the floating panel and the checker read
// this one list.

import { explainError } from "../../platform/backend";
import { currentLanguage, dictionaryFor, type Language } from "../../i18n/language";
import { isReadOnlyCommand } from "./readOnly";
import { baseName, pathParts, separatorOf } from "../../platform/paths";

export type FileChangeKind = "created" | "modified" | "deleted" | "moved" | "restored" | "unpacked";

export interface FileChange {
  key: string;
  kind: FileChangeKind;
  path: string;
  from?: string;
  backupId?: string;
  /** A moved file that the task had changed before moving it: the copy from before that change. */
  fromBackupId?: string;
  directory?: boolean;
  files?: number;
}

export interface TaskToolCall {
  call?: { id?: string; name?: string; args?: unknown } | null;
  result?: { ok?: boolean; data?: unknown; error?: unknown } | null;
}

export interface FileChangesReview {
  confirmedAt?: string | null;
  reverted?: readonly string[] | null;
}

export interface TaskWithChanges {
  status?: string;
  toolCalls?: readonly TaskToolCall[] | null;
  fileChanges?: readonly FileChange[] | null;
  fileChangesReview?: FileChangesReview | null;
}

export interface UndoCall {
  name: "delete_file" | "restore_file_backup" | "move_file";
  args: Record<string, string>;
}

/**
 * The key form of a path: "/" as separator, no trailing "/". Case is kept:
 * on Linux two names that differ only in case are two files, and merging them
 * would let an undo delete the user's own file.
 */
export function changeKeyPath(path: string): string {
  const unified = path.replace(/\\/g, "/");
  const trimmed = unified.replace(/\/+$/, "");
  return trimmed === "" && unified !== "" ? "/" : trimmed;
}

function isInsideKey(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folder.endsWith("/") ? folder : `${folder}/`);
}

function text(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

function firstText(...values: unknown[]): string | null {
  for (const value of values) {
    const t = text(value);
    if (t !== null) return t;
  }
  return null;
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function entries(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v)) : [];
}

interface Pending {
  kind: FileChangeKind;
  path: string;
  from?: string;
  backupId?: string;
  fromBackupId?: string;
  directory?: boolean;
}

class ChangeWalk {
  private readonly records = new Map<string, Pending>();
  private readonly order: string[] = [];
  private readonly seen = new Set<string>();
  readonly unpacked: FileChange[] = [];
  readonly createdFolders: string[] = [];

  /** A key keeps the place where it was first met, even after its record was dropped and made again. */
  private enter(key: string): void {
    if (this.seen.has(key)) return;
    this.seen.add(key);
    this.order.push(key);
  }

  private set(key: string, value: Pending): void {
    this.enter(key);
    this.records.set(key, value);
  }

  touch(path: string, backupId: string | null, forced = false): void {
    const key = changeKeyPath(path);
    const previous = this.records.get(key);
    if (!previous) {
      this.set(key, { kind: backupId !== null || forced ? "modified" : "created", path, ...(backupId !== null ? { backupId } : {}) });
    } else if (previous.kind === "deleted") {
      this.set(key, { kind: previous.backupId ? "modified" : "created", path, ...(previous.backupId ? { backupId: previous.backupId } : {}) });
    } else {
      this.set(key, { ...previous, path });
    }
  }

  remove(path: string, backupId: string | null, folder: boolean): void {
    const key = changeKeyPath(path);
    const previous = this.records.get(key);
    if (previous?.kind === "created") {
      this.records.delete(key);
      return;
    }
    const keep = previous?.backupId && previous.kind !== "moved" ? previous.backupId : backupId;
    this.set(key, {
      kind: "deleted",
      path,
      ...(keep ? { backupId: keep } : {}),
      ...(folder ? { directory: true } : {}),
      ...(previous?.from ? { from: previous.from } : {}),
    });
  }

  move(from: string, to: string, backupId: string | null): void {
    const fromKey = changeKeyPath(from);
    const dropped = this.records.get(fromKey);
    this.records.delete(fromKey);
    const toKey = changeKeyPath(to);
    const target = this.records.get(toKey);
    const backup = target ? (target.backupId ?? null) : backupId;
    if (dropped?.kind === "created") {
      const modified = target ? target.kind !== "created" : backupId !== null;
      this.set(toKey, { kind: modified ? "modified" : "created", path: to, ...(backup ? { backupId: backup } : {}) });
    } else {
      // An edit before the move keeps its copy: without it, undo would put the edited file back.
      const before = dropped?.kind === "moved" ? dropped.fromBackupId : dropped?.kind !== "deleted" ? dropped?.backupId : undefined;
      this.set(toKey, {
        kind: "moved",
        path: to,
        from: dropped?.from ?? from,
        ...(backup ? { backupId: backup } : {}),
        ...(before ? { fromBackupId: before } : {}),
      });
    }
  }

  restore(path: string, backupId: string | null): void {
    const key = changeKeyPath(path);
    const previous = this.records.get(key);
    const keep = previous?.backupId ?? backupId;
    this.set(key, { kind: "restored", path, ...(keep ? { backupId: keep } : {}) });
  }

  deleteFile(path: string, backupId: string | null, folder: boolean): void {
    const key = changeKeyPath(path);
    if (this.createdFolders.some((f) => isInsideKey(key, f))) {
      for (let i = this.unpacked.length - 1; i >= 0; i--) {
        if (isInsideKey(changeKeyPath(this.unpacked[i].path), key)) this.unpacked.splice(i, 1);
      }
      // Files the task wrote there go with it; a listed file that was there
      // before the task (the folder already existed) keeps its way back.
      for (const [k, r] of this.records) if (k !== key && isInsideKey(k, key) && r.kind === "created") this.records.delete(k);
      if (this.records.has(key)) this.remove(path, backupId, folder);
      return;
    }
    this.remove(path, backupId, folder);
  }

  result(): FileChange[] {
    const out: FileChange[] = [];
    for (const key of this.order) {
      const r = this.records.get(key);
      if (!r) continue;
      const change: FileChange = { key: `${r.kind}:${key}`, kind: r.kind, path: r.path };
      if (r.from !== undefined) change.from = r.from;
      if (r.backupId !== undefined) change.backupId = r.backupId;
      if (r.fromBackupId !== undefined) change.fromBackupId = r.fromBackupId;
      if (r.directory) change.directory = true;
      out.push(change);
    }
    return [...out, ...this.unpacked];
  }
}

const TOUCH_PATHS: Record<string, (d: Record<string, unknown>, a: Record<string, unknown>) => string | null> = {
  write_file: (d, a) => firstText(d.path, a.path, a.to, a.destination),
  browser_download: (d, a) => firstText(d.path, a.destination),
  email_get_attachment: (d, a) => firstText(d.path, a.destination),
  video_render: (d, a) => firstText(d.output, a.output),
  excel_save: (d, a) => firstText(d.saved, a.output),
  word_save: (d, a) => firstText(d.saved, d.path, a.output),
  convert_document: (d, a) => firstText(d.path, a.output),
  table_query_to_xlsx: (d, a) => firstText(d.output, a.output),
};
for (const name of ["copy_file", "create_docx", "create_xlsx", "create_archive", "csv_write", "xlsx_edit", "docx_edit"]) {
  TOUCH_PATHS[name] = TOUCH_PATHS.write_file;
}
TOUCH_PATHS.word_compare = TOUCH_PATHS.word_save;
TOUCH_PATHS.csv_to_xlsx = TOUCH_PATHS.table_query_to_xlsx;
TOUCH_PATHS.duplicates_report = TOUCH_PATHS.table_query_to_xlsx;

const SOURCE_CHECK_SKIPPED = new Set(["edit_file", "browser_download", "video_render"]);

/**
 * The file changes of a list of tool calls, in the order their paths were
 * first touched, then the unpacked archives. Calls that failed, and results
 * of an unexpected shape, add nothing.
 */
export function deriveFileChanges(toolCalls: readonly TaskToolCall[] | null | undefined, forSourceChecks = false): FileChange[] {
  const walk = new ChangeWalk();
  if (!Array.isArray(toolCalls)) return [];
  for (const entry of toolCalls) {
    const name = entry?.call?.name;
    if (typeof name !== "string" || entry?.result?.ok !== true) continue;
    if (forSourceChecks && SOURCE_CHECK_SKIPPED.has(name)) continue;
    const d = record(entry.result.data);
    const a = record(entry.call?.args);
    // A tool that found nothing to change says it wrote nothing: the file is as it was.
    if (d.written === false) continue;
    const backup = text(d.backup_id);
    const touch = TOUCH_PATHS[name];
    if (touch) {
      const path = touch(d, a);
      if (path !== null) walk.touch(path, backup);
      continue;
    }
    switch (name) {
      case "edit_file": {
        const path = firstText(d.path, a.output, a.path);
        if (path !== null) walk.touch(path, backup, text(a.output) === null);
        break;
      }
      case "convert_file":
        for (const path of Array.isArray(d.paths) ? d.paths : []) if (text(path) !== null) walk.touch(path as string, null);
        break;
      case "move_file":
      case "rename_file": {
        const from = text(name === "move_file" ? a.from : a.path);
        const to = text(d.path);
        if (from !== null && to !== null) walk.move(from, to, backup);
        break;
      }
      case "pdf_pages": {
        const main = text(d.path);
        for (const path of Array.isArray(d.paths) ? d.paths : []) {
          if (text(path) === null) continue;
          const own = main !== null && changeKeyPath(path as string) === changeKeyPath(main);
          walk.touch(path as string, own ? backup : null);
        }
        break;
      }
      case "batch_rename":
        for (const item of entries(d.renamed)) {
          const from = text(item.from);
          const to = text(item.to);
          if (from !== null && to !== null) walk.move(from, to, null);
        }
        break;
      case "delete_file": {
        const path = firstText(d.deleted, a.path);
        if (path !== null) walk.deleteFile(path, backup, d.kind === "directory");
        break;
      }
      case "create_directory": {
        const path = firstText(d.path, a.path);
        if (path !== null) walk.createdFolders.push(changeKeyPath(path));
        break;
      }
      case "remove_duplicates":
        for (const item of entries(d.deleted_files)) {
          const path = text(item.path);
          if (path !== null) walk.remove(path, text(item.backup_id), false);
        }
        break;
      case "apply_file_plan":
        for (const item of entries(d.moved_files)) {
          const from = text(item.from);
          const to = text(item.to);
          if (from !== null && to !== null) walk.move(from, to, text(item.backup_id));
        }
        break;
      case "restore_file_backup": {
        const path = firstText(d.path, a.path);
        if (path !== null) walk.restore(path, backup);
        break;
      }
      case "extract_archive": {
        const destination = firstText(d.destination, a.destination);
        if (destination !== null) {
          const key = changeKeyPath(destination);
          walk.createdFolders.push(key);
          const change: FileChange = { key: `unpacked:${key}`, kind: "unpacked", path: destination, directory: true };
          if (typeof d.files_written === "number" && Number.isFinite(d.files_written)) change.files = d.files_written;
          walk.unpacked.push(change);
        }
        for (const item of entries(d.replaced)) {
          const path = text(item.path);
          if (path !== null) walk.touch(path, text(item.backup_id));
        }
        break;
      }
      default:
        break;
    }
  }
  return walk.result();
}

/** The stored list when it has entries, otherwise the list derived from the tool calls. */
export function taskFileChanges(task: TaskWithChanges | null | undefined): FileChange[] {
  if (!task) return [];
  if (Array.isArray(task.fileChanges) && task.fileChanges.length > 0) return [...task.fileChanges];
  return deriveFileChanges(task.toolCalls ?? []);
}

function createdKey(path: string): string {
  return path.replace(/\//g, "\\").replace(/\\+$/, "");
}

/** Paths of files the tasks of these messages created and that still stand. */
export function filesCreatedByTasks(messages: readonly ({ task?: TaskWithChanges | null } | null | undefined)[]): string[] {
  const standing = new Map<string, string>();
  for (const message of messages ?? []) {
    const task = message?.task;
    if (!task) continue;
    const reverted = new Set(task.fileChangesReview?.reverted ?? []);
    for (const change of taskFileChanges(task)) {
      if (reverted.has(change.key) || change.directory) continue;
      const key = createdKey(change.path);
      if (change.kind === "created") standing.set(key, change.path);
      else if (change.kind === "deleted") standing.delete(key);
      else if (change.kind === "moved" && change.from) {
        const old = createdKey(change.from);
        if (standing.has(old)) {
          standing.delete(old);
          standing.set(key, change.path);
        }
      }
    }
  }
  return [...standing.values()];
}

/** The tool calls that undo one change, in order; empty when it cannot be undone. */
export function undoPlan(change: FileChange): UndoCall[] {
  const restore: UndoCall[] = change.backupId ? [{ name: "restore_file_backup", args: { backup_id: change.backupId, path: change.path } }] : [];
  switch (change.kind) {
    case "created":
      return [{ name: "delete_file", args: { path: change.path } }];
    case "modified":
    case "restored":
    case "deleted":
      return restore;
    case "moved": {
      if (!change.from) return restore;
      const back: UndoCall[] = [{ name: "move_file", args: { from: change.path, to: change.from } }];
      if (change.fromBackupId) back.push({ name: "restore_file_backup", args: { backup_id: change.fromBackupId, path: change.from } });
      return [...back, ...restore];
    }
    default:
      return [];
  }
}

/** Changes still waiting for the user's review: not confirmed, not reverted, and undoable. */
export function changesToReview(task: TaskWithChanges | null | undefined): FileChange[] {
  if (!task || task.fileChangesReview?.confirmedAt) return [];
  const reverted = new Set(task.fileChangesReview?.reverted ?? []);
  return taskFileChanges(task).filter((c) => !reverted.has(c.key) && undoPlan(c).length > 0);
}

/** A change of one file (not a folder, not an unpacked archive). */
export function isFileChange(change: FileChange): boolean {
  return change.kind !== "unpacked" && !change.directory;
}

/** The path to open: the old version's place when asked for it, else the file as it now stands. */
export function changePathToOpen(change: FileChange, oldVersion = false): string | null {
  if (oldVersion) return change.kind === "modified" || change.kind === "restored" || change.kind === "deleted" ? change.path : null;
  return change.kind === "deleted" ? null : change.path;
}

function parentKey(path: string): string {
  const key = changeKeyPath(path);
  const at = key.lastIndexOf("/");
  return at < 0 ? "" : key.slice(0, at);
}

/** The label of a change in the interface language. */
export function changeLabel(change: FileChange, language: Language = currentLanguage()): string {
  const t = dictionaryFor(language).agent.files;
  const folder = change.directory === true;
  switch (change.kind) {
    case "created": return t.created(folder);
    case "modified": return t.modified(folder);
    case "deleted": return t.deleted(folder);
    case "moved": return change.from && parentKey(change.from) === parentKey(change.path) ? t.renamed : t.moved;
    case "restored": return t.restored;
    case "unpacked": return t.unpacked(typeof change.files === "number" ? change.files : null);
    default: return "";
  }
}

function trimSeparators(path: string): string {
  return path.replace(/[\\/]+$/, "");
}

/** The last segment of a path, or the path itself when it has none. */
export function changeName(path: string): string {
  return baseName(path);
}

/** The folder of a path, shortened to its last two folders past three. */
export function parentDisplay(path: string): string {
  const trimmed = trimSeparators(path);
  const separator = separatorOf(trimmed);
  const segments = pathParts(trimmed);
  segments.pop();
  if (segments.length === 0) return "";
  if (segments.length === 1) return segments[0] === "" ? separator : `${segments[0]}${separator}`;
  if (segments.length <= 3) return segments.join(separator);
  return `…${separator}${segments.slice(-2).join(separator)}`;
}

/** Where a moved file was: its old name in the same folder, else the old folder. */
export function oldLocationDisplay(change: FileChange): string {
  if (!change.from) return "";
  if (parentKey(change.from) === parentKey(change.path)) return changeName(change.from);
  return parentDisplay(change.from) || change.from;
}

const LOCKED = /занят друг|os error 32|another process/i;

export interface RevertFailure {
  /** "Couldn't revert the file", or null when the text says it all. */
  heading: string | null;
  text: string;
}

/** What to show when an undo call fails: a file held open by another program gets its own advice. */
export async function revertFailureText(error: unknown, language: Language = currentLanguage()): Promise<RevertFailure> {
  const t = dictionaryFor(language).agent.files;
  const raw =
    typeof error === "string"
      ? error
      : error instanceof Error
        ? error.message
        : error !== null && typeof error === "object"
          ? (error as { message?: unknown; error?: unknown }).message ?? (error as { error?: unknown }).error
          : null;
  if (typeof raw === "string" && LOCKED.test(raw)) return { heading: null, text: t.revertLocked };
  return { heading: t.revertFailed, text: await explainError(error, { surface: "files" }) };
}

const FINAL = new Set(["completed", "failed", "stopped"]);

/** A task status that will not change again. */
export function isTerminalStatus(status: unknown): boolean {
  return typeof status === "string" && FINAL.has(status);
}

const INTERRUPTED = /не завершилась за|остановлено пользователем|time[d]? ?out/i;

/** The run_command calls that may have changed files: ran (or ran out of time, or were stopped) and not read-only. */
export function changingCommandCount(task: TaskWithChanges | null | undefined): number {
  let count = 0;
  for (const entry of task?.toolCalls ?? []) {
    if (entry?.call?.name !== "run_command") continue;
    const result = entry.result;
    const error = typeof result?.error === "string" ? result.error : "";
    if (result?.ok !== true && !INTERRUPTED.test(error)) continue;
    const command = record(entry.call.args).command;
    if (typeof command !== "string" || !command.trim() || isReadOnlyCommand(command)) continue;
    count++;
  }
  return count;
}
