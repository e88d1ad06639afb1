import { invoke, isDesktopShell, listen, type Unlisten } from "../../ipc/core";
import { fireAndForget, optionalCall } from "../../ipc/conventions";
import { BROWSER_PANEL_STATE } from "../../ipc/labels";
import { currentZoomFactor } from "../zoom";

export interface BrowserPanelState {
  chatId: string;
  exists: boolean;
  open: boolean;
  url: string | null;
  loaded?: boolean;
  /** Whether «Назад» leads to a page; false on the pane's first page. */
  canGoBack?: boolean;
  /** Whether «Вперёд» leads to a page; false unless the pane went back from one. */
  canGoForward?: boolean;
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function userBrowserFinish(chatId: string, taskId?: string | null): Promise<void> {
  if (!chatId) return Promise.resolve();
  return fireAndForget("user_browser_finish", { chatId, taskId: taskId ?? null });
}

export function browserPanelStatus(chatId: string): Promise<BrowserPanelState> {
  return optionalCall<BrowserPanelState>("browser_panel_status", { chatId }, {
    chatId,
    exists: false,
    open: false,
    url: null,
  });
}

/** Listens to the pane's state reports; the handler gets the payload itself. */
export function onBrowserPanelState(handler: (state: BrowserPanelState) => void): Promise<Unlisten> {
  if (!isDesktopShell()) return Promise.resolve(() => {});
  return listen<BrowserPanelState>(BROWSER_PANEL_STATE, (event) => handler(event.payload));
}

// The pane is a native view laid over the page: the page measures in its own
// CSS pixels, which the interface zoom scales.
export function browserPanelSetBounds(chatId: string, bounds: Bounds): Promise<void> {
  const zoom = currentZoomFactor();
  const scaled = {
    x: bounds.x * zoom,
    y: bounds.y * zoom,
    width: bounds.width * zoom,
    height: bounds.height * zoom,
  };
  return optionalCall<unknown>("browser_panel_set_bounds", { chatId, bounds: scaled }, undefined).then(
    () => undefined,
  );
}

function paneCall(cmd: string, args: Record<string, unknown>): Promise<void> {
  return optionalCall<unknown>(cmd, args, undefined).then(() => undefined);
}

export const browserPanelCreate = (chatId: string) => paneCall("browser_panel_create", { chatId });
export const browserPanelShow = (chatId: string) => paneCall("browser_panel_show", { chatId });
export const browserPanelHide = (chatId: string) => paneCall("browser_panel_hide", { chatId });
export const browserPanelClose = (chatId: string) => paneCall("browser_panel_close", { chatId });
export const browserPanelDestroy = (chatId: string) => paneCall("browser_panel_destroy", { chatId });
export const browserPanelOpen = (chatId: string, url: string) =>
  paneCall("browser_panel_open", { chatId, url });
export const browserPanelNavigate = (chatId: string, action: string) =>
  paneCall("browser_panel_navigate", { chatId, action });

export function bridgeInstall(): Promise<void> {
  return fireAndForget("bridge_install");
}

async function optionalNullOnError<T>(cmd: string): Promise<T | null> {
  if (!isDesktopShell()) return null;
  try {
    return (await invoke<T | null>(cmd)) ?? null;
  } catch {
    return null;
  }
}

export const bridgeStatus = <T = Record<string, unknown>>() => optionalNullOnError<T>("bridge_status");

export interface BrowserTab {
  url: string;
  title: string;
  active: boolean;
  agent: boolean;
}

/** The entries of a `bridge_tabs` answer with a text url and title; null when it has no list. */
export function readTabs(answer: unknown): BrowserTab[] | null {
  const tabs = answer !== null && typeof answer === "object" ? (answer as { tabs?: unknown }).tabs : undefined;
  if (!Array.isArray(tabs)) return null;
  return tabs
    .filter(
      (tab): tab is Record<string, unknown> =>
        tab !== null && typeof tab === "object" && typeof tab.url === "string" && typeof tab.title === "string",
    )
    .map((tab) => ({
      url: tab.url as string,
      title: tab.title as string,
      active: tab.active === true,
      agent: tab.agent === true,
    }));
}

/** The connected browser's tabs; null outside the shell, on error, or when the answer has no list. */
export async function bridgeTabs(): Promise<BrowserTab[] | null> {
  return readTabs(await optionalNullOnError<unknown>("bridge_tabs"));
}
