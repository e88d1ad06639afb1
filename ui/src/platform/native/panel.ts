import { fireAndForget, requiredCall } from "../../ipc/conventions";

/** Shows the floating panel; a refusal reaches the caller. */
export const panelShow = () => requiredCall<unknown>("panel_show");
/** Shows the floating panel; a refusal is dropped. */
export const panelShowQuietly = () => fireAndForget("panel_show");
export const panelHide = () => fireAndForget("panel_hide");

/** The panel's own preferences (shown in screen captures or not). */
export const panelGetPrefs = <T>() => requiredCall<T>("panel_get_prefs");
/** How this start of the panel came about. */
export const panelLaunchState = <T>() => requiredCall<T>("panel_launch_state");
export const panelBootDone = () => requiredCall<unknown>("panel_boot_done");
/** Which side of the panel its popovers open on. */
export const panelPopoverSide = <T>() => requiredCall<T>("panel_popover_side");
/** Opens the panel's menu window with the panel's state. */
export const panelMenuOpen = (state: Record<string, unknown>) => requiredCall<unknown>("panel_menu_open", { state });
/** The menu window's size after its content changed. */
export const panelMenuResize = (width: number, height: number, generation: number) =>
  requiredCall<unknown>("panel_menu_resize", { width, height, generation });
/** The menu's state as the panel last sent it. */
export const panelMenuPull = () => requiredCall<unknown>("panel_menu_pull");
/** The demonstration script's items, where a demonstration build has one. */
export const demoScriptRead = <T>() => requiredCall<T>("demo_script_read");
