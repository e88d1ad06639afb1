import { desktopOnlyCall, optionalCall } from "../../ipc/conventions";

export function remoteSocketStart(): Promise<void> {
  return optionalCall<unknown>("remote_socket_start", {}, undefined).then(() => undefined);
}

export function remoteSocketStop(): Promise<void> {
  return optionalCall<unknown>("remote_socket_stop", {}, undefined).then(() => undefined);
}

export function remoteAutostart(enabled?: boolean | null): Promise<boolean> {
  return optionalCall<boolean>("remote_autostart", { enabled: enabled ?? null }, false);
}

export function remoteKeepAwake<T = Record<string, unknown>>(wanted?: boolean | null): Promise<T | null> {
  return optionalCall<T | null>("remote_keep_awake", { wanted: wanted ?? null }, null);
}

/** True only when the native answer is exactly the boolean true. */
export function appLaunchedByAutostart(): Promise<boolean> {
  return optionalCall<unknown>("app_launched_by_autostart", {}, false).then((value) => value === true);
}

export function remoteQrSvg(text: string): Promise<string | null> {
  return optionalCall<string | null>("remote_qr_svg", { text }, null);
}

export function remoteOpenLink(url: string): Promise<void> {
  return optionalCall<unknown>("remote_open_link", { url }, undefined).then(() => undefined);
}

export function remoteDeviceName(): Promise<string> {
  return optionalCall<string>("remote_device_name", {}, "");
}

export const REMOTE_DOWNLOAD_DESKTOP_ONLY = "Файлы с телефона принимает только приложение на компьютере";
export const REMOTE_UPLOAD_DESKTOP_ONLY = "Отправить файл на телефон может только приложение на компьютере";

export function remoteDownloadFile<T = Record<string, unknown>>(url: string, name: string): Promise<T> {
  return desktopOnlyCall<T>("remote_download_file", { url, name }, REMOTE_DOWNLOAD_DESKTOP_ONLY);
}

export function remoteUploadFile<T = Record<string, unknown>>(path: string): Promise<T> {
  return desktopOnlyCall<T>("remote_upload_file", { path }, REMOTE_UPLOAD_DESKTOP_ONLY);
}
