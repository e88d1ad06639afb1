// The native commands the chat screen calls, each with its behaviour outside
// the desktop shell (a plain browser during development, the tests).

import { isDesktopShell } from "../ipc/core";
import { desktopOnlyCall, optionalCall, requiredCall } from "../ipc/conventions";
import type { Attachment } from "../attachments/block";
import { attachmentDisplayName } from "../attachments/block";

export interface AttachmentInfo extends Attachment {
  image?: boolean;
}

export const PASTE_DESKTOP_ONLY = "Вставка файла доступна в desktop-приложении";
const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "svg"]);

/** An item made from the path alone, as far as a plain browser can tell. */
export function describeFromPath(path: string): AttachmentInfo {
  const name = attachmentDisplayName(path);
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  return { path, name, kind: name.includes(".") ? "file" : "directory", size: null, image: IMAGE_EXTENSIONS.has(extension) };
}

export async function describeAttachments(paths: readonly string[]): Promise<AttachmentInfo[]> {
  if (!isDesktopShell()) return paths.map(describeFromPath);
  const answer = await requiredCall<unknown>("describe_attachments", { paths });
  return Array.isArray(answer) ? (answer as AttachmentInfo[]) : paths.map(describeFromPath);
}

/** The file picker; a section names what it asks for in `title`. */
export const selectAttachmentFiles = (defaultPath: string | null, title?: string) =>
  optionalCall<string[]>("select_attachment_files", { defaultPath, ...(title ? { title } : {}) }, []).then((v) => (Array.isArray(v) ? v : []));

export const selectAttachmentDirectory = (defaultPath: string | null) =>
  optionalCall<string | null>("select_attachment_directory", { defaultPath }, null).then((v) => (typeof v === "string" ? v : null));

/**
 * Paths on the clipboard (a copied picture the shell saved comes back as one). A failure counts
 * as none, except a paste the shell refused (empty, too large), whose text is handed back.
 */
export async function clipboardFilePaths(): Promise<{ paths: string[]; error?: string }> {
  try {
    const v = await optionalCall<unknown>("clipboard_file_paths", {}, []);
    return { paths: Array.isArray(v) ? v.filter((p): p is string => typeof p === "string" && p !== "") : [] };
  } catch (error) {
    const text = typeof error === "string" ? error : "";
    return text.startsWith("Вставленный файл") ? { paths: [], error: text } : { paths: [] };
  }
}

export const savePastedAttachment = (name: string, data: string) =>
  desktopOnlyCall<AttachmentInfo>("save_pasted_attachment", { name, data }, PASTE_DESKTOP_ONLY);

/** A data URL of a small image, or null; never rejects. */
export async function attachmentPreview(path: string): Promise<string | null> {
  try {
    const v = await optionalCall<unknown>("attachment_preview", { path }, null);
    return typeof v === "string" ? v : null;
  } catch {
    return null;
  }
}

export const openPath = (path: string) => requiredCall<null>("open_path", { path }).then(() => undefined);
export const openPathWith = (path: string) => requiredCall<null>("open_path_with", { path }).then(() => undefined);
export const showPathInFolder = (path: string) => requiredCall<null>("show_path_in_folder", { path }).then(() => undefined);
