// Window labels and the event names the pages share.

export const WINDOW_MAIN = "main";
export const WINDOW_FLOATING_PANEL = "floating-panel";
export const WINDOW_PANEL_MENU = "panel-menu";
export const WINDOW_CONTROL_OVERLAY = "control-overlay";

export type WindowLabel =
  | typeof WINDOW_MAIN
  | typeof WINDOW_FLOATING_PANEL
  | typeof WINDOW_PANEL_MENU
  | typeof WINDOW_CONTROL_OVERLAY;

/** Which page each window loads. */
export const PAGE_OF_WINDOW: Record<WindowLabel, string> = {
  [WINDOW_MAIN]: "/index.html",
  [WINDOW_FLOATING_PANEL]: "/panel.html",
  [WINDOW_PANEL_MENU]: "/panel-menu.html",
  [WINDOW_CONTROL_OVERLAY]: "/overlay.html",
};

// Events of the platform itself.
export const THEME_CHANGED = "velora://theme-changed";
export const LOCALE_CHANGED = "velora://locale-changed";
/** A DOM event on the page's own window, not an IPC event. */
export const INTERFACE_ZOOM_DOM_EVENT = "velora:interface-zoom";

// Floating panel, its menu and the main window's hand-over.
export const PANEL_STATE = "panel://state";
export const PANEL_INTENT = "panel://intent";
export const PANEL_READY = "panel://ready";
export const PANEL_RECEIPT = "panel://receipt";
export const PANEL_ATTENTION = "panel://attention";
export const PANEL_LAUNCH = "panel://launch";
export const PANEL_SHOWN = "panel://shown";
export const MAIN_HIDDEN = "main://hidden";
export const PANEL_MENU_STATE = "panel-menu://state";
export const PANEL_MENU_ACTION = "panel-menu://action";
export const PANEL_MENU_CLOSED = "panel-menu://closed";

// Native events the platform layer listens to.
export const BROWSER_PANEL_STATE = "browser-panel-state";
export const OVERLAY_LAYOUT = "overlay-layout";
export const AGENT_CURSOR = "agent-cursor";
