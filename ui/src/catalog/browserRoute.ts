// What the model sees of the browser tools depends on where the task's
// browser work goes: the built-in browser or a bound tab of the user's own.

import type { ToolDefinition } from "./schema";
import { BROWSER_OPEN_WITH_USER_TAB } from "./tools/browser";

export { BROWSER_OPEN_WITH_USER_TAB };

export interface BrowserRoute {
  /** A tab of the user's browser is bound to the task. */
  userTabBound: boolean;
  /** The user's browser can be connected through the extension. */
  canConnectBrowser: boolean;
  /** The task runs in the desktop application. */
  desktop: boolean;
}

const DESKTOP_DROPPED = new Set(["browser_screenshot", "browser_get_network_summary", "browser_download", "browser_drag"]);
const TAB_TOOLS = new Set([
  "browser_new_tab",
  "browser_list_tabs",
  "browser_switch_tab",
  "browser_close_tab",
  "browser_get_cookies_metadata",
]);

export function toolsForBrowserRoute(defs: readonly ToolDefinition[], route: BrowserRoute): ToolDefinition[] {
  const out: ToolDefinition[] = [];
  for (const def of defs) {
    if (def.name === "connect_browser" && (route.userTabBound || !route.canConnectBrowser)) continue;
    if (route.desktop && DESKTOP_DROPPED.has(def.name)) continue;
    if (route.desktop && !route.userTabBound && TAB_TOOLS.has(def.name)) continue;
    out.push(def.name === "browser_open" && route.userTabBound ? BROWSER_OPEN_WITH_USER_TAB : def);
  }
  return out;
}

/** The definition a call is checked against: the variant of browser_open while a user tab is bound. */
export function definitionInForce(def: ToolDefinition, userTabBound: boolean): ToolDefinition {
  return def.name === "browser_open" && userTabBound ? BROWSER_OPEN_WITH_USER_TAB : def;
}
