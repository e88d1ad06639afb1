// The page side of the user's own browser: whether one is connected through
// the extension and which, its tabs, which site a browser tool call touches
// (for permission prompts), where the agent currently is in that browser, and
// which tab the user was looking at when giving a task.

import { bridgeInstall, bridgeStatus as nativeBridgeStatus, type BrowserTab } from "./native/browser";

export { bridgeTabs, readTabs, type BrowserTab } from "./native/browser";

export interface BridgeStatus {
  connected?: boolean;
  extension?: { browser?: string | null } | null;
}

export interface UserBrowserRoute {
  active: boolean;
  url: string | null;
}

export interface BrowserCall {
  name: string;
  args?: Record<string, unknown> | null;
}

export interface BrowserCallResult {
  ok?: boolean;
  data?: unknown;
  error?: string | null;
}

export const INITIAL_ROUTE: UserBrowserRoute = { active: false, url: null };

const BROWSER_NAMES: Record<string, string> = {
  yandex: "Яндекс Браузер",
  chrome: "Google Chrome",
  edge: "Microsoft Edge",
  opera: "Opera",
};
const UNKNOWN_BROWSER = "браузер человека";

// The foreground tracker names a window's application by its process name on
// one system and by its X11 window class (lower-cased) on another.
export const BROWSER_PROCESS_NAMES: Record<string, readonly string[]> = {
  yandex: ["browser", "yandex-browser"],
  chrome: ["chrome", "google-chrome", "chromium"],
  edge: ["msedge", "microsoft-edge"],
  opera: ["opera", "launcher"],
};

const SITELESS_CALLS = new Set(["browser_list_tabs", "browser_close", "browser_close_tab", "browser_show"]);

export const installBridge = (): Promise<void> => bridgeInstall();

/** The bridge's status, or null outside the shell or on error. */
export async function bridgeStatus(): Promise<BridgeStatus | null> {
  const answer = await nativeBridgeStatus<unknown>();
  return answer !== null && typeof answer === "object" ? (answer as BridgeStatus) : null;
}

/** The host of an http(s) URL, lower-cased and without "www."; null for anything else. */
export function siteOf(url: unknown): string | null {
  if (typeof url !== "string") return null;
  const text = url.trim();
  if (!text) return null;
  const full = text.includes("://") ? text : `https://${text}`;
  let parsed: URL;
  try {
    parsed = new URL(full);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  // The host as written (URL gives the punycode form of a Cyrillic name).
  const written = /^[a-z][a-z0-9+.-]*:\/\/(?:[^/?#@]*@)?(\[[^\]]*\]|[^/?#:]*)/i.exec(full)?.[1] ?? parsed.hostname;
  const host = written.toLowerCase().replace(/^www\./, "");
  return host || null;
}

function argText(call: BrowserCall, key: string): string | null {
  const value = call.args?.[key];
  return typeof value === "string" ? value : null;
}

/** The site a tool call touches in the user's browser, for the permission prompt; null when none. */
export function userBrowserSite(call: BrowserCall, route: UserBrowserRoute): string | null {
  const name = call?.name ?? "";
  if (!name.startsWith("browser_")) return null;
  if (name === "browser_open") return argText(call, "where") === "user" ? siteOf(argText(call, "url")) : null;
  if (!route?.active || SITELESS_CALLS.has(name)) return null;
  if (name === "browser_new_tab") {
    const site = siteOf(argText(call, "url"));
    if (site) return site;
  }
  return siteOf(route.url);
}

function answerOnUserBrowser(result: BrowserCallResult | null | undefined): { onUser: boolean; url: string | null } {
  const data = result?.data;
  if (data === null || typeof data !== "object") return { onUser: false, url: null };
  const record = data as { surface?: unknown; url?: unknown; page?: { url?: unknown } | null };
  const url =
    typeof record.url === "string" && record.url
      ? record.url
      : typeof record.page?.url === "string" && record.page.url
        ? record.page.url
        : null;
  return { onUser: record.surface === "user", url };
}

/** Where the agent is in the user's browser after a browser call. */
export function nextRoute(
  route: UserBrowserRoute,
  call: BrowserCall,
  result: BrowserCallResult | null | undefined,
): UserBrowserRoute {
  const name = call?.name ?? "";
  if (!name.startsWith("browser_")) return route;
  const succeeded = result?.ok === true;
  const answer = answerOnUserBrowser(result);
  if (name === "browser_open") {
    if (argText(call, "where") === "user" && succeeded && answer.onUser) return { active: true, url: answer.url };
    return { active: false, url: null };
  }
  if (!route.active) return route;
  if (name === "browser_close" && succeeded) return { active: false, url: null };
  if (answer.onUser && answer.url) return { active: true, url: answer.url };
  return route;
}

export interface ContextSnapshot {
  foreground?: { appName?: string | null; windowTitle?: string | null; stillOpen?: boolean } | null;
  omittedByUser?: boolean;
}

const TITLE_SUFFIX =
  /\s(?:—|–|-)\s(?:Яндекс(?:\u200b)?\s?Браузер|Yandex(?:\u200b)?\s?Browser|Google(?:\u200b)?\s?Chrome|Microsoft(?:\u200b)?\s?Edge|Opera)\s*$/iu;

function appProcessName(appName: string): string {
  return appName.trim().toLowerCase().replace(/\.exe$/, "");
}

/** The window title without the browser's name and a leading tab number. */
export function cleanWindowTitle(title: string): string {
  return title.replace(TITLE_SUFFIX, "").replace(/^\d+:\s*/, "").trim();
}

/** The tab of the connected browser the user was looking at when giving the task, or null. */
export function contextUserTab(
  snapshot: ContextSnapshot | null | undefined,
  browserId: string | null | undefined,
  tabs: readonly BrowserTab[] | null | undefined,
): { title: string; url: string } | null {
  const window = snapshot?.foreground;
  if (!window || snapshot?.omittedByUser || window.stillOpen === false) return null;
  const processes = BROWSER_PROCESS_NAMES[browserId ?? ""];
  if (!processes || !processes.includes(appProcessName(window.appName ?? ""))) return null;
  const title = cleanWindowTitle(window.windowTitle ?? "");
  if (!title) return null;
  let best: BrowserTab | null = null;
  for (const tab of tabs ?? []) {
    const tabTitle = tab.title.trim();
    if (!tab.active || tab.agent || !tabTitle || !siteOf(tab.url)) continue;
    if (!title.startsWith(tabTitle)) continue;
    if (!best || tabTitle.length > best.title.trim().length) best = tab;
  }
  return best ? { title: best.title.trim(), url: best.url } : null;
}

/** The browser's name in the runner's texts. */
export function browserName(browserId: string | null | undefined): string {
  return (browserId && Object.prototype.hasOwnProperty.call(BROWSER_NAMES, browserId) && BROWSER_NAMES[browserId]) || UNKNOWN_BROWSER;
}

export interface ConnectionCardTexts {
  browserNames: Record<string, string>;
  browserFallback: string;
  browserConnected: string;
  browserMissingTitle: string;
  browserMissingNote: string;
}

export interface ConnectionCard {
  title: string;
  note: string;
  connected: boolean;
}

/** The settings card of the user's browser. */
export function connectionCard(status: BridgeStatus | null | undefined, texts: ConnectionCardTexts): ConnectionCard {
  if (status?.connected === true) {
    const id = status.extension?.browser ?? "";
    const title =
      (id && Object.prototype.hasOwnProperty.call(texts.browserNames, id) && texts.browserNames[id]) || texts.browserFallback;
    return { title, note: texts.browserConnected, connected: true };
  }
  return { title: texts.browserMissingTitle, note: texts.browserMissingNote, connected: false };
}

/**
 * The browser the runner drives at a task's start: the connected one ("chrome"
 * when the extension names none), or null when the feature is off, the task
 * runs outside the desktop, or nothing is connected.
 */
export function runnerBrowserId(
  status: BridgeStatus | null | undefined,
  options: { desktop: boolean; userBrowserEnabled: boolean },
): string | null {
  if (!options.desktop || !options.userBrowserEnabled || status?.connected !== true) return null;
  const id = status.extension?.browser;
  return typeof id === "string" && id ? id : "chrome";
}
