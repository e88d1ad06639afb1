// The calling window's own handle. Native code knows which window posted a
// message, so none of these name a label.

import { invoke } from "./core";
import {
  PAGE_OF_WINDOW,
  WINDOW_MAIN,
  type WindowLabel,
} from "./labels";

export interface PhysicalSize {
  width: number;
  height: number;
}

/** The label of the window this page belongs to, from the page it loaded. */
export function currentWindowLabel(pathname: string = window.location.pathname): WindowLabel {
  const path = pathname.replace(/\/+$/, "") || "/index.html";
  for (const [label, page] of Object.entries(PAGE_OF_WINDOW) as [WindowLabel, string][]) {
    if (path === page || `${path}.html` === page) return label;
  }
  return WINDOW_MAIN;
}

export const outerSize = () => invoke<PhysicalSize>("plugin:window|outer_size");
export const innerSize = () => invoke<PhysicalSize>("plugin:window|inner_size");
export const scaleFactor = () => invoke<number>("plugin:window|scale_factor");
export const minimizeWindow = () => invoke<null>("plugin:window|minimize").then(() => undefined);
export const closeWindow = () => invoke<null>("plugin:window|close").then(() => undefined);
export const startDragging = () => invoke<null>("plugin:window|start_dragging").then(() => undefined);
export const setWebviewZoom = (value: number) =>
  invoke<null>("plugin:webview|set_webview_zoom", { value }).then(() => undefined);
export const restartApp = () => invoke<null>("plugin:process|restart").then(() => undefined);
export const isWindowFocused = () => invoke<boolean>("plugin:window|is_focused");
export const isWindowVisible = () => invoke<boolean>("plugin:window|is_visible");
export const isWindowMinimized = () => invoke<boolean>("plugin:window|is_minimized");
export const showWindow = () => invoke<unknown>("plugin:window|show").then(() => undefined);
export const unminimizeWindow = () => invoke<unknown>("plugin:window|unminimize").then(() => undefined);
/** The shell's value: 1 asks for critical attention, null withdraws the request. */
export const requestUserAttention = (value: 1 | null) =>
  invoke<unknown>("plugin:window|request_user_attention", { value }).then(() => undefined);
