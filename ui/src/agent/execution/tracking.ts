// What the runner remembers of the world after each call: where the agent is
// in a browser, which windows exist, where the agent's cursor is, and
// whether the user's own browser got connected during the task.

import { toolGroupOf } from "../../catalog";
import { bridgeStatus, browserName, nextRoute, INITIAL_ROUTE, type UserBrowserRoute } from "../../platform/userBrowser";
import type { ToolResult } from "../runtime/task";

export interface KnownWindow {
  id: number;
  app: string;
  title: string;
  bounds?: { x: number; y: number; width: number; height: number };
}

export interface Tracking {
  route: UserBrowserRoute;
  lastBrowserUrl: string | null;
  knownWindows: KnownWindow[];
  lastAgentCursor: { x: number; y: number } | null;
  browserPhase: boolean;
  /** The user's browser connected to the task ("chrome", "yandex" …), or null. */
  userBrowser: string | null;
  /** The user's browser can be connected here (desktop, feature on). */
  userBrowserConnectable: boolean;
  /** connect_browser opened the setup: every later call checks the bridge. */
  connectPending: boolean;
  /** Sites of the user's browser already used in this task. */
  userSites: Set<string>;
}

export function newTracking(userBrowser: string | null = null, connectable = false): Tracking {
  return {
    route: { ...INITIAL_ROUTE },
    lastBrowserUrl: null,
    knownWindows: [],
    lastAgentCursor: null,
    browserPhase: false,
    userBrowser,
    userBrowserConnectable: connectable && !userBrowser,
    connectPending: false,
    userSites: new Set(),
  };
}

const record = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The route and the last address after a browser call. */
export function trackBrowser(t: Tracking, name: string, args: Record<string, unknown>, result: ToolResult): void {
  if (!name.startsWith("browser_")) return;
  t.route = nextRoute(t.route, { name, args }, result);
  if (!result.ok) return;
  const data = record(result.data);
  if (data && typeof data.url === "string" && data.url) t.lastBrowserUrl = data.url;
  else if ((name === "browser_open" || name === "browser_new_tab") && typeof args.url === "string") t.lastBrowserUrl = args.url;
}

function readWindow(v: unknown): KnownWindow | null {
  const w = record(v);
  if (!w) return null;
  const id = num(w.window_id) ?? num(w.id);
  if (id === null || typeof w.app !== "string") return null;
  const b = record(w.bounds);
  const out: KnownWindow = { id, app: w.app, title: typeof w.title === "string" ? w.title : "" };
  if (b && [b.x, b.y, b.width, b.height].every((n) => num(n) !== null)) {
    out.bounds = { x: b.x as number, y: b.y as number, width: b.width as number, height: b.height as number };
  }
  return out;
}

/** Known windows: a full list replaces them, an active window moves to the front. */
export function trackWindows(t: Tracking, result: ToolResult): void {
  if (!result.ok) return;
  const data = record(result.data);
  if (!data) return;
  if (Array.isArray(data.windows)) {
    t.knownWindows = data.windows.map(readWindow).filter((w): w is KnownWindow => !!w);
    return;
  }
  const active = readWindow(data.active_window) ?? readWindow(data.focused) ?? readWindow(record(data.observation)?.active_window);
  if (!active) return;
  t.knownWindows = [active, ...t.knownWindows.filter((w) => w.id !== active.id)];
}

export function cursorKind(name: string): string {
  if (name === "mouse_click" || name === "mouse_double_click") return "click";
  if (name === "mouse_drag") return "drag";
  if (name === "mouse_scroll") return "scroll";
  if (name.startsWith("keyboard_")) return "type";
  return "move";
}

/** Where the agent's cursor goes after a screen tool, or null. */
export function agentCursor(name: string, args: Record<string, unknown>, result: ToolResult): { x: number; y: number; kind: string } | null {
  if (toolGroupOf(name) !== "computer") return null;
  const cursor = record(record(record(result.data)?.observation)?.cursor);
  const pairs: Array<[unknown, unknown]> = [
    [cursor?.x, cursor?.y],
    [args.x, args.y],
    [args.to_x, args.to_y],
  ];
  for (const [x, y] of pairs) {
    if (num(x) !== null && num(y) !== null) return { x: Math.round(x as number), y: Math.round(y as number), kind: cursorKind(name) };
  }
  return null;
}

export const SCREEN_JOINED_NOTICE = "Экран, мышь и клавиатура уже подключены к задаче для этих шагов — enable_tools не нужен.";
export const connectedNotice = (label: string) =>
  `Браузер человека подключён: ${label}. Дальше browser_open с where="user" открывает сайты в нём, под его входами.`;

export interface ConnectOutcome {
  /** The browser got connected now: the active tools must be recomputed. */
  connected: string | null;
  /** connect_browser opened the setup: the screen joins the task. */
  screenJoined: boolean;
  notice: string | null;
}

/**
 * The user's browser after a call, only while none is connected: a
 * connect_browser that connected or opened the setup, or (while the setup is
 * pending) the bridge reporting a connected extension.
 */
export async function checkUserBrowser(t: Tracking, name: string, result: ToolResult, log: (title: string, detail: string) => void): Promise<ConnectOutcome> {
  const none: ConnectOutcome = { connected: null, screenJoined: false, notice: null };
  if (t.userBrowser) return none;
  let browser: string | null = null;
  let screenJoined = false;
  if (name === "connect_browser" && result.ok) {
    const data = record(result.data);
    if (data?.connected === true) browser = typeof data.browser === "string" && data.browser ? data.browser : "chrome";
    else if (data?.opened === true) {
      t.connectPending = true;
      screenJoined = true;
    }
  } else if (t.connectPending) {
    const status = await bridgeStatus().catch(() => null);
    if (status?.connected === true) browser = status.extension?.browser || "chrome";
  }
  if (!browser) return screenJoined ? { connected: null, screenJoined, notice: SCREEN_JOINED_NOTICE } : none;
  t.userBrowser = browser;
  t.connectPending = false;
  t.userBrowserConnectable = false;
  const label = browserName(browser);
  log("Ваш браузер подключён", label);
  return { connected: browser, screenJoined, notice: connectedNotice(label) };
}
