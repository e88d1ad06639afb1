// Files crossing between the phone and the computer: files the phone sends
// become attachments of the task they came with, and a phone task's result
// files go back to the phone when it ends. The transfers themselves are the
// native side's; they come in as functions so the rules are tested alone.

import { describeError } from "../platform/backend";
import { remoteDownloadFile, remoteUploadFile } from "../platform/native/remote";
import { traceNote } from "../platform/native/trace";
import { dictionary } from "../i18n/language";
import { composeWithAttachments, pathKey, type Attachment, type AttachmentKind } from "./block";
import { baseName } from "../platform/paths";

export const MAX_PHONE_FILES_PER_TASK = 20;
export const MAX_FILES_PER_HAND_OVER = 10;
const MAX_NAME = 120;

/** The native description of a downloaded file. */
export interface AttachmentInfo {
  path: string;
  name: string;
  kind: AttachmentKind;
  size: number | null;
  image?: boolean;
}

export interface IncomingPhoneFile {
  url?: string | null;
  name?: string | null;
}

export interface PhoneFile {
  fileId: string;
  name: string;
  size: number | null;
  path: string;
}

export interface PhoneResults {
  skipped: number;
  folder: string | null;
}

export interface TaskArtifactRef {
  name?: string;
  path: string;
  kind?: string;
}

/** The fields of a task record these rules read. */
export interface PhoneTask {
  status: string;
  summary?: string | null;
  remote?: { channel?: string | null } | null;
  artifacts?: TaskArtifactRef[] | null;
  phoneFiles?: PhoneFile[] | null;
  phoneResults?: PhoneResults | null;
}

export type Download = (url: string, name: string) => Promise<AttachmentInfo>;
export type Upload = (path: string) => Promise<{ fileId: string; name: string; size: number | null }>;
export type Log = (line: string) => void;

/** The native transfers and the trace log, for callers in the running program. */
export const nativeDownload: Download = (url, name) => remoteDownloadFile<AttachmentInfo>(url, name);
export const nativeUpload: Upload = (path) => remoteUploadFile<Awaited<ReturnType<Upload>>>(path);
export const remoteLog: Log = (line) => void traceNote(`remote: ${line}`);

function reasonText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return describeError(error).diagnostic;
}

/** A file name as it may be shown: no control characters, trimmed, at most 120 characters. */
export function cleanFileName(name: unknown): string {
  // eslint-disable-next-line no-control-regex
  const text = String(name ?? "").replace(/[\u0000-\u001f\u007f-\u009f]/g, "").trim();
  if (!text) return "файл";
  return text.length > MAX_NAME ? `${text.slice(0, MAX_NAME - 1)}…` : text;
}

export interface ReceivedPhoneFiles {
  attachments: Attachment[];
  failed: string[];
}

/** Downloads every file of a phone message at once; failures are listed by name and logged. */
export async function receivePhoneFiles(
  files: readonly IncomingPhoneFile[],
  download: Download = nativeDownload,
  log: Log = remoteLog,
): Promise<ReceivedPhoneFiles> {
  const outcomes = await Promise.allSettled(
    (files ?? []).map(async (file) => {
      if (!file?.url) throw new Error("у файла нет ссылки на скачивание");
      return download(file.url, String(file.name ?? ""));
    }),
  );
  const attachments: Attachment[] = [];
  const failed: string[] = [];
  outcomes.forEach((outcome, i) => {
    if (outcome.status === "fulfilled" && outcome.value) {
      const info = outcome.value;
      attachments.push({ path: info.path, name: info.name, kind: info.kind, size: info.size ?? null });
    } else {
      const name = cleanFileName(files[i]?.name);
      failed.push(name);
      const reason = outcome.status === "rejected" ? reasonText(outcome.reason) : "нет ответа";
      log(`файл с телефона «${name}» не скачался: ${reason}`);
    }
  });
  return { attachments, failed };
}

/** The task text of a phone message: its text, a line per file that did not arrive, and the attachments. */
export function phoneMessageText(text: string | null | undefined, received: ReceivedPhoneFiles): string {
  const failures = received.failed.map((name) => `Не удалось получить файл „${name}“ с телефона`).join("\n");
  const body = [String(text ?? "").trim(), failures].filter((part) => part !== "").join("\n\n");
  return composeWithAttachments(body, received.attachments);
}

/** The task's result files in the runner's order: the ones the summary names first. */
function taskResultFiles(task: PhoneTask): TaskArtifactRef[] {
  const artifacts = (task.artifacts ?? []).filter((item) => item && typeof item.path === "string");
  const summary = task.summary ?? "";
  const named = (item: TaskArtifactRef) => {
    const name = item.name || baseName(item.path);
    return name !== "" && summary.includes(name);
  };
  return [...artifacts.filter(named), ...artifacts.filter((item) => !named(item))];
}

/** Result files that may still go to the phone: no folders, nothing sent before, no repeats. */
export function resultFilesForPhone(task: PhoneTask): TaskArtifactRef[] {
  const seen = new Set((task.phoneFiles ?? []).map((file) => pathKey(file.path)));
  const out: TaskArtifactRef[] = [];
  for (const item of taskResultFiles(task)) {
    if (item.kind === "folder" || item.kind === "directory") continue;
    const key = pathKey(item.path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out;
}

export function shouldSendResultsToPhone(task: PhoneTask): boolean {
  if (task.remote?.channel !== "app" || task.phoneResults) return false;
  const finished = task.status === "completed" || (task.status === "stopped" && (task.summary ?? "").trim() !== "");
  return finished && resultFilesForPhone(task).length > 0;
}

function parentKey(path: string): string {
  const key = pathKey(path);
  const cut = key.lastIndexOf("/");
  return cut >= 0 ? key.slice(0, cut) : "";
}

/** The common folder of the skipped files as its last two parts, or null. */
function commonFolder(paths: readonly string[]): string | null {
  if (paths.length === 0) return null;
  const parent = parentKey(paths[0]);
  if (!parent || paths.some((path) => parentKey(path) !== parent)) return null;
  // Shown as written, not as the lower-cased key.
  const original = paths[0].replace(/\\/g, "/").replace(/\/+$/, "");
  const folder = original.slice(0, original.lastIndexOf("/"));
  const parts = folder.split("/").filter((part) => part !== "");
  return parts.length > 0 ? parts.slice(-2).join("/") : null;
}

export interface PhoneHandOver {
  files: PhoneFile[];
  results: PhoneResults;
}

/** Uploads what the task's phone allowance leaves room for; the rest and failures count as skipped. */
export async function sendResultsToPhone(
  task: PhoneTask,
  upload: Upload = nativeUpload,
  log: Log = remoteLog,
): Promise<PhoneHandOver> {
  const files = resultFilesForPhone(task);
  const room = Math.max(0, MAX_PHONE_FILES_PER_TASK - (task.phoneFiles?.length ?? 0));
  const allowed = Math.min(MAX_FILES_PER_HAND_OVER, room);
  const skipped = files.slice(allowed).map((file) => file.path);
  const outcomes = await Promise.allSettled(files.slice(0, allowed).map((file) => upload(file.path)));
  const sent: PhoneFile[] = [];
  outcomes.forEach((outcome, i) => {
    const file = files[i];
    if (outcome.status === "fulfilled" && outcome.value && typeof outcome.value.fileId === "string") {
      const answer = outcome.value;
      sent.push({ fileId: answer.fileId, name: answer.name, size: answer.size ?? null, path: file.path });
    } else {
      skipped.push(file.path);
      const reason = outcome.status === "rejected" ? reasonText(outcome.reason) : "нет ответа";
      log(`файл результата «${file.name || file.path}» не ушёл на телефон: ${reason}`);
    }
  });
  return { files: sent, results: { skipped: skipped.length, folder: commonFolder(skipped) } };
}

/** The task with a hand-over's files and results stored; a task that has results already stays. */
export function applyPhoneResults<T extends PhoneTask>(task: T, outcome: PhoneHandOver | null | undefined): T {
  if (task.phoneResults || !outcome) return task;
  const phoneFiles = [...(task.phoneFiles ?? [])];
  const seen = new Set(phoneFiles.map((file) => pathKey(file.path)));
  for (const file of outcome.files) {
    const key = pathKey(file.path);
    if (seen.has(key)) continue;
    seen.add(key);
    phoneFiles.push(file);
  }
  return { ...task, phoneFiles, phoneResults: outcome.results };
}

export function phoneReplyFiles(task: PhoneTask): Array<{ fileId: string; name: string; size: number | null }> {
  return (task.phoneFiles ?? [])
    .slice(0, MAX_PHONE_FILES_PER_TASK)
    .map((file) => ({ fileId: file.fileId, name: file.name, size: file.size }));
}

/** The summary for the phone, with a note about files that stayed on the computer. */
export function phoneReplySummary(summary: string, task: PhoneTask): string {
  const results = task.phoneResults;
  if (!results || !(results.skipped > 0)) return summary;
  const anySent = (task.phoneFiles?.length ?? 0) > 0;
  return `${summary}\n\n${dictionary().chat.remote.skippedFiles(results.skipped, results.folder, anySent)}`;
}
