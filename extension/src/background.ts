// The background script: holds the native-messaging port to the relay native-host (which carries
// the messages to the VELORA program), says hello, and answers each request through `Bridge`.
// When the port drops (the program is not running, or it quit) it tries again a little later and
// on every alarm, so a program started after the browser is found without a restart.

import { Bridge, browserKey, type Api, type Memory, type PageFunction, type Request } from "./actions";

declare const chrome: any;

const HOST_NAME = "app.velora.bridge";
const VERSION: string = chrome.runtime.getManifest().version;

const api: Api = {
  queryTabs: () => chrome.tabs.query({}),
  getTab: async (tabId) => {
    try {
      return await chrome.tabs.get(tabId);
    } catch {
      return undefined;
    }
  },
  createTab: (url) => chrome.tabs.create({ url, active: true }),
  updateTab: (tabId, props) => chrome.tabs.update(tabId, props),
  focusWindow: async (windowId) => {
    await chrome.windows.update(windowId, { focused: true });
  },
  removeTabs: (tabIds) => chrome.tabs.remove(tabIds),
  goBack: (tabId) => chrome.tabs.goBack(tabId),
  goForward: (tabId) => chrome.tabs.goForward(tabId),
  reload: (tabId) => chrome.tabs.reload(tabId),
  run: async (tabId, func: PageFunction, args) => {
    // Only this function's own source goes into the page, which is why each is self-contained.
    const [first] = await chrome.scripting.executeScript({ target: { tabId }, func, args: [args] });
    return first?.result ?? null;
  },
  cookies: (url) => chrome.cookies.getAll({ url }),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

const memory: Memory = {
  load: async () => {
    const got = await chrome.storage.session.get("agentTabs");
    return Array.isArray(got.agentTabs) ? got.agentTabs : [];
  },
  save: (ids) => chrome.storage.session.set({ agentTabs: ids }),
};

const bridge = new Bridge(api, memory);
let port: any = null;
let retry: ReturnType<typeof setTimeout> | null = null;

function browser(): string {
  const brands: string[] = (navigator as any).userAgentData?.brands?.map((b: { brand: string }) => b.brand) ?? [];
  return browserKey(navigator.userAgent, brands);
}

function connect(): void {
  if (port) return;
  if (retry) {
    clearTimeout(retry);
    retry = null;
  }
  const p = chrome.runtime.connectNative(HOST_NAME);
  port = p;
  p.onMessage.addListener(async (message: Request) => {
    if (!message || typeof message !== "object" || typeof message.id !== "number") return;
    const reply = await bridge.handle(message);
    if (port === p) p.postMessage(reply);
  });
  p.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    if (port === p) port = null;
    retry = setTimeout(connect, 5000);
  });
  p.postMessage({ event: "hello", browser: browser(), version: VERSION });
}

chrome.tabs.onRemoved.addListener((tabId: number) => void bridge.forget(tabId));
chrome.alarms.create("velora-bridge", { periodInMinutes: 1 });
chrome.alarms.onAlarm.addListener(() => connect());
chrome.runtime.onStartup.addListener(() => connect());
chrome.runtime.onInstalled.addListener(() => connect());
connect();
