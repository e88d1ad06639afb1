// The composer's list of attachments and the working-folder chips beside it.

import { formatBytes } from "../i18n/format";
import { dictionary } from "../i18n/language";
import { attachmentDisplayName, pathKey, type Attachment } from "./block";

export const MAX_COMPOSER_ATTACHMENTS = 10;

export interface MergeResult {
  list: Attachment[];
  added: Attachment[];
  overflow: number;
}

/** New attachments appended while the list has room; repeats (by path key) ignored, the rest counted. */
export function mergeAttachments(list: readonly Attachment[], added: readonly Attachment[]): MergeResult {
  const out = [...list];
  const seen = new Set(out.map((item) => pathKey(item.path)));
  const accepted: Attachment[] = [];
  let overflow = 0;
  for (const item of added) {
    const key = pathKey(item.path);
    if (seen.has(key)) continue;
    seen.add(key);
    if (out.length < MAX_COMPOSER_ATTACHMENTS) {
      out.push(item);
      accepted.push(item);
    } else {
      overflow += 1;
    }
  }
  return { list: out, added: accepted, overflow };
}

export function removeAttachment(list: readonly Attachment[], path: string): Attachment[] {
  const key = pathKey(path);
  return list.filter((item) => pathKey(item.path) !== key);
}

export function setAttachmentThumbnail(list: readonly Attachment[], path: string, thumbnail: string | null): Attachment[] {
  const key = pathKey(path);
  return list.map((item) => (pathKey(item.path) === key ? { ...item, thumbnail } : item));
}

/** What the composer shows under an attachment's name. */
export function attachmentLabel(attachment: Pick<Attachment, "kind" | "size">): string {
  const t = dictionary().chat.attachments;
  if (attachment.kind === "missing") return t.missing;
  if (attachment.kind === "directory") return t.folder;
  return typeof attachment.size === "number" && Number.isFinite(attachment.size) ? formatBytes(attachment.size) : "";
}

export function canSend(text: string, attachments: readonly unknown[]): boolean {
  return String(text ?? "").trim() !== "" || (attachments?.length ?? 0) > 0;
}

export interface WorkingFolderChip {
  path: string;
  name: string;
  /** "attachment": an attached folder not sent yet (removing it removes the attachment); "chat": the chat's working folder. */
  source: "attachment" | "chat";
}

export function workingFolderChips(
  attachments: readonly Attachment[],
  chatWorkspace: string | null | undefined,
  defaultWorkspace: string | null | undefined,
): WorkingFolderChip[] {
  const folders = attachments.filter((item) => item.kind === "directory");
  if (folders.length > 0) {
    return folders.map((item) => ({ path: item.path, name: item.name || attachmentDisplayName(item.path), source: "attachment" }));
  }
  if (chatWorkspace && pathKey(chatWorkspace) !== pathKey(defaultWorkspace ?? "")) {
    return [{ path: chatWorkspace, name: attachmentDisplayName(chatWorkspace), source: "chat" }];
  }
  return [];
}
