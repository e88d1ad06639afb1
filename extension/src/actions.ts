// The extension's side of the bridge: one request {id, action, args} from the program becomes one
// reply {id, ok, data | error}. The browser is reached through the small `Api` below, so the same
// code runs on Chromium's `chrome` and on Firefox, and under a fake in the tests.
//
// Tabs the extension opened for the agent are remembered as agent tabs; only those are ever
// navigated by open_agent_tab or closed by close_tabs, whatever the request says.

import {
  pageClick,
  pageExtract,
  pageHover,
  pagePressKey,
  pageRead,
  pageScroll,
  pageSelect,
  pageType,
  pageWaitCheck,
} from "../../app/resources/page_script.js";

export interface TabInfo {
  id?: number;
  index: number;
  url?: string;
  title?: string;
  active: boolean;
  windowId?: number;
  status?: string;
}

export interface CookieInfo {
  name: string;
  domain: string;
  path: string;
  secure: boolean;
  httpOnly: boolean;
  sameSite?: string;
  session?: boolean;
  expirationDate?: number;
  value?: string;
}

export type PageFunction = (args: Record<string, unknown>) => unknown;

export interface Api {
  queryTabs(): Promise<TabInfo[]>;
  getTab(tabId: number): Promise<TabInfo | undefined>;
  createTab(url: string): Promise<TabInfo>;
  updateTab(tabId: number, props: { url?: string; active?: boolean }): Promise<TabInfo>;
  focusWindow(windowId: number): Promise<void>;
  removeTabs(tabIds: number[]): Promise<void>;
  goBack(tabId: number): Promise<void>;
  goForward(tabId: number): Promise<void>;
  reload(tabId: number): Promise<void>;
  // Injects one page function by itself and answers its result.
  run(tabId: number, func: PageFunction, args: Record<string, unknown>): Promise<unknown>;
  cookies(url: string): Promise<CookieInfo[]>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

// Where the agent tabs are kept between wake-ups of the background script.
export interface Memory {
  load(): Promise<number[]>;
  save(ids: number[]): Promise<void>;
}

export interface Request {
  id: number;
  action: string;
  args?: unknown;
}

export type Reply = { id: number; ok: true; data: unknown } | { id: number; ok: false; error: string };

type Args = Record<string, unknown>;

class Failure extends Error {}

const PAGE_FUNCTIONS: Record<string, PageFunction> = {
  get_page: pageRead as PageFunction,
  click: pageClick as PageFunction,
  type: pageType as PageFunction,
  scroll: pageScroll as PageFunction,
  extract: pageExtract as PageFunction,
  press_key: pagePressKey as PageFunction,
  hover: pageHover as PageFunction,
  select: pageSelect as PageFunction,
};

function tabIdOf(args: Args): number {
  const id = args.tab_id;
  if (typeof id !== "number" || !Number.isInteger(id)) throw new Failure("Не указана вкладка (tab_id)");
  return id;
}

function pageResult(value: unknown): unknown {
  if (value && typeof value === "object" && "__error" in value) {
    throw new Failure(String((value as { __error: unknown }).__error));
  }
  return value;
}

export class Bridge {
  private agentTabs: Set<number> | null = null;

  constructor(
    private readonly api: Api,
    private readonly memory: Memory,
  ) {}

  async handle(request: Request): Promise<Reply> {
    try {
      const args: Args = request.args && typeof request.args === "object" && !Array.isArray(request.args)
        ? (request.args as Args)
        : {};
      const data = await this.perform(request.action, args);
      return { id: request.id, ok: true, data: data === undefined ? null : data };
    } catch (e) {
      const text = e instanceof Failure ? e.message : `Ошибка расширения: ${e instanceof Error ? e.message : String(e)}`;
      return { id: request.id, ok: false, error: text };
    }
  }

  // A tab closed by the user is no agent tab any more.
  async forget(tabId: number): Promise<void> {
    const tabs = await this.agents();
    if (tabs.delete(tabId)) await this.memory.save([...tabs]);
  }

  private async agents(): Promise<Set<number>> {
    if (!this.agentTabs) this.agentTabs = new Set(await this.memory.load());
    return this.agentTabs;
  }

  private async perform(action: string, args: Args): Promise<unknown> {
    const page = PAGE_FUNCTIONS[action];
    if (page) return pageResult(await this.api.run(tabIdOf(args), page, args));
    switch (action) {
      case "list_tabs":
        return this.listTabs();
      case "open_agent_tab":
        return this.openAgentTab(args);
      case "show_tab":
        return this.showTab(tabIdOf(args));
      case "close_tabs":
        return this.closeTabs(args);
      case "back":
        await this.api.goBack(tabIdOf(args));
        return { url: (await this.api.getTab(tabIdOf(args)))?.url ?? null };
      case "forward":
        await this.api.goForward(tabIdOf(args));
        return { url: (await this.api.getTab(tabIdOf(args)))?.url ?? null };
      case "reload":
        await this.api.reload(tabIdOf(args));
        return { url: (await this.api.getTab(tabIdOf(args)))?.url ?? null };
      case "wait":
        return this.wait(tabIdOf(args), args);
      case "cookies_metadata":
        return this.cookies(tabIdOf(args));
      default:
        throw new Failure(`Расширение не знает действие ${action}`);
    }
  }

  private async listTabs() {
    const agents = await this.agents();
    const tabs = (await this.api.queryTabs())
      .filter((t) => typeof t.id === "number")
      .map((t) => ({
        tab_id: t.id as number,
        index: t.index,
        url: t.url ?? "",
        title: t.title ?? "",
        active: t.active,
        agent: agents.has(t.id as number),
      }));
    return { tabs };
  }

  private async openAgentTab(args: Args) {
    const url = args.url;
    if (typeof url !== "string" || url.trim() === "") throw new Failure("Нужен адрес страницы (url)");
    const agents = await this.agents();
    const reuse = typeof args.tab_id === "number" ? args.tab_id : null;
    let tab: TabInfo | undefined;
    if (reuse !== null && agents.has(reuse) && (await this.api.getTab(reuse))) {
      tab = await this.api.updateTab(reuse, { url, active: true });
    } else {
      tab = await this.api.createTab(url);
    }
    if (typeof tab.id !== "number") throw new Failure("Браузер не открыл вкладку");
    agents.add(tab.id);
    await this.memory.save([...agents]);
    const loaded = await this.settle(tab.id, 20000);
    return { tab_id: tab.id, url: loaded?.url ?? url, title: loaded?.title ?? "" };
  }

  // Waits for a tab to finish loading, at most `limit` ms; the tab as last seen.
  private async settle(tabId: number, limit: number): Promise<TabInfo | undefined> {
    const end = this.api.now() + limit;
    let tab = await this.api.getTab(tabId);
    while (tab && tab.status === "loading" && this.api.now() < end) {
      await this.api.sleep(100);
      tab = await this.api.getTab(tabId);
    }
    return tab;
  }

  private async showTab(tabId: number) {
    const tab = await this.api.updateTab(tabId, { active: true });
    if (typeof tab.windowId === "number") await this.api.focusWindow(tab.windowId);
    return { tab_id: tabId, shown: true };
  }

  private async closeTabs(args: Args) {
    const ids = Array.isArray(args.tab_ids) ? args.tab_ids.filter((v): v is number => typeof v === "number") : [];
    const agents = await this.agents();
    const open = new Set((await this.api.queryTabs()).map((t) => t.id));
    // The user's own tabs are never closed, whatever the request names.
    const closing = ids.filter((id) => agents.has(id) && open.has(id));
    if (closing.length > 0) await this.api.removeTabs(closing);
    for (const id of ids) agents.delete(id);
    await this.memory.save([...agents]);
    return { closed: closing };
  }

  private async wait(tabId: number, args: Args) {
    let timeout = 10000;
    if (typeof args.timeout_ms === "number" && Number.isFinite(args.timeout_ms)) {
      timeout = Math.min(Math.max(0, Math.floor(args.timeout_ms)), 45000);
    }
    const start = this.api.now();
    let last: Record<string, unknown> | null = null;
    for (;;) {
      const tab = await this.api.getTab(tabId);
      if (!tab) throw new Failure("Вкладка закрыта");
      if (tab.status !== "loading") {
        const r = pageResult(await this.api.run(tabId, pageWaitCheck as PageFunction, args)) as Record<string, unknown>;
        if (r && r.done === true) return { ...r, waited_ms: this.api.now() - start };
        last = r;
      }
      if (this.api.now() - start >= timeout) break;
      await this.api.sleep(Math.min(250, Math.max(0, timeout - (this.api.now() - start))));
    }
    const hint = typeof last?.hint === "string" ? last.hint : "";
    const waitingFor = typeof last?.waiting_for === "string" ? last.waiting_for : "условие";
    throw new Failure(`Условие не наступило за ${timeout} мс: ${waitingFor}. ${hint}`.trim());
  }

  // Names and properties only: a cookie's value never leaves the browser.
  private async cookies(tabId: number) {
    const tab = await this.api.getTab(tabId);
    if (!tab?.url) throw new Failure("Вкладка закрыта");
    const list = await this.api.cookies(tab.url);
    return {
      url: tab.url,
      cookies: list.map((c) => ({
        name: c.name,
        domain: c.domain,
        path: c.path,
        secure: c.secure,
        http_only: c.httpOnly,
        same_site: c.sameSite ?? null,
        session: c.session ?? c.expirationDate === undefined,
        expires: c.expirationDate ?? null,
      })),
    };
  }
}

// The short key of the browser the extension runs in, for the hello.
export function browserKey(userAgent: string, brands: string[] = []): string {
  const all = [userAgent, ...brands].join(" ");
  if (/Firefox\//.test(userAgent)) return "firefox";
  if (/YaBrowser|Yandex/.test(all)) return "yandex";
  if (/Edg\/|Microsoft Edge/.test(all)) return "edge";
  if (/OPR\/|Opera/.test(all)) return "opera";
  return "chrome";
}
