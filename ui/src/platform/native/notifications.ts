import { requiredCall } from "../../ipc/conventions";

/** The system's answer on whether the program may show notifications. */
export const notificationsPermission = () => requiredCall<unknown>("notifications_permission");
export const notificationsRequest = () => requiredCall<unknown>("notifications_request");
export const notificationsShow = (id: string, title: string, body: string) =>
  requiredCall<unknown>("notifications_show", { id, title, body });
/** Opens the system's notification settings. */
export const notificationsOpenSettings = () => requiredCall<unknown>("notifications_open_settings");
