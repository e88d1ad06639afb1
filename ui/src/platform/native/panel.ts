import { fireAndForget, requiredCall } from "../../ipc/conventions";

/** Shows the floating panel; a refusal reaches the caller. */
export const panelShow = () => requiredCall<unknown>("panel_show");
/** Shows the floating panel; a refusal is dropped. */
export const panelShowQuietly = () => fireAndForget("panel_show");
export const panelHide = () => fireAndForget("panel_hide");
