import { desktopOnlyCall, optionalCall } from "../../ipc/conventions";

export function saveTaskLog<T = string>(task: unknown): Promise<T | null> {
  return optionalCall<T | null>("save_task_log", { task }, null);
}

export const FILE_PREVIEW_DESKTOP_ONLY = "Просмотр изменений доступен в desktop-приложении";

export function fileChangePreview<T = Record<string, unknown>>(
  path: string,
  backupId?: string | null,
): Promise<T> {
  return desktopOnlyCall<T>(
    "file_change_preview",
    { path, backupId: backupId ?? null },
    FILE_PREVIEW_DESKTOP_ONLY,
  );
}

function pathCall(cmd: string, path: string): Promise<void> {
  return optionalCall<unknown>(cmd, { path }, undefined).then(() => undefined);
}

export const openPath = (path: string) => pathCall("open_path", path);
export const openPathWith = (path: string) => pathCall("open_path_with", path);
export const showPathInFolder = (path: string) => pathCall("show_path_in_folder", path);

export function selectSaveFile(defaultName: string, extension: string): Promise<string | null> {
  return optionalCall<string | null>("select_save_file", { defaultName, extension }, null).then(
    (path) => path ?? null,
  );
}

/** The folder chooser; `title` names what the folder is for when it is not the working folder. */
export function selectDirectory(title?: string): Promise<string | null> {
  return optionalCall<string | null>("select_directory", { defaultPath: null, ...(title ? { title } : {}) }, null).then(
    (path) => path ?? null,
  );
}

export interface StarterWorkspace {
  path: string;
  [key: string]: unknown;
}

export async function setupStarterWorkspace(): Promise<StarterWorkspace | null> {
  try {
    return (await optionalCall<StarterWorkspace | null>("setup_starter_workspace", {}, null)) ?? null;
  } catch (err) {
    console.error("Starter workspace setup failed", err);
    return null;
  }
}
