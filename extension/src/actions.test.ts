import { describe, expect, it } from "vitest";

import { Bridge, browserKey, type Api, type PageFunction, type TabInfo } from "./actions";
import { pageClick, pageRead, pageWaitCheck } from "../../app/resources/page_script.js";

// A browser of plain objects: tabs by id, a log of what was done, page functions answered from a
// table keyed by the function itself.
function fakeBrowser(initial: TabInfo[] = []) {
  const tabs = new Map<number, TabInfo>(initial.map((t) => [t.id as number, { ...t }]));
  let nextId = 500;
  let clock = 0;
  const log: string[] = [];
  const pages = new Map<PageFunction, (args: Record<string, unknown>) => unknown>();
  const saved: number[][] = [];
  const api: Api = {
    queryTabs: async () => [...tabs.values()],
    getTab: async (id) => tabs.get(id),
    createTab: async (url) => {
      const tab = { id: nextId++, index: tabs.size, url, title: "", active: true, windowId: 1, status: "complete" };
      tabs.set(tab.id, tab);
      log.push(`create ${url}`);
      return tab;
    },
    updateTab: async (id, props) => {
      const tab = tabs.get(id);
      if (!tab) throw new Error(`No tab with id: ${id}.`);
      Object.assign(tab, props);
      log.push(`update ${id} ${JSON.stringify(props)}`);
      return tab;
    },
    focusWindow: async (w) => void log.push(`focus ${w}`),
    removeTabs: async (ids) => {
      for (const id of ids) tabs.delete(id);
      log.push(`remove ${ids.join(",")}`);
    },
    goBack: async (id) => void log.push(`back ${id}`),
    goForward: async (id) => void log.push(`forward ${id}`),
    reload: async (id) => void log.push(`reload ${id}`),
    run: async (id, func, args) => {
      log.push(`run ${id} ${func.name}`);
      const answer = pages.get(func);
      return answer ? answer(args) : null;
    },
    cookies: async () => [
      { name: "sid", domain: ".example.org", path: "/", secure: true, httpOnly: true, value: "SECRET", expirationDate: 99 },
    ],
    sleep: async (ms) => void (clock += ms),
    now: () => clock,
  };
  const memory = { load: async () => [] as number[], save: async (ids: number[]) => void saved.push(ids) };
  return { api, tabs, log, pages, saved, bridge: new Bridge(api, memory) };
}

const userTab: TabInfo = { id: 7, index: 0, url: "https://mail.example/", title: "Почта", active: true, windowId: 1, status: "complete" };

describe("requests and replies", () => {
  it("opens an agent tab, reuses it, and lists it as the agent's", async () => {
    const b = fakeBrowser([userTab]);
    const first = await b.bridge.handle({ id: 1, action: "open_agent_tab", args: { url: "https://a/", tab_id: null } });
    expect(first).toEqual({ id: 1, ok: true, data: { tab_id: 500, url: "https://a/", title: "" } });
    const again = await b.bridge.handle({ id: 2, action: "open_agent_tab", args: { url: "https://b/", tab_id: 500 } });
    expect(again).toMatchObject({ ok: true, data: { tab_id: 500 } });
    // A user's tab named for reuse is never navigated: a new tab opens instead.
    const user = await b.bridge.handle({ id: 3, action: "open_agent_tab", args: { url: "https://c/", tab_id: 7 } });
    expect(user).toMatchObject({ ok: true, data: { tab_id: 501 } });
    expect(b.log).toEqual(["create https://a/", 'update 500 {"url":"https://b/","active":true}', "create https://c/"]);
    const list = await b.bridge.handle({ id: 4, action: "list_tabs", args: {} });
    expect(list).toEqual({
      id: 4,
      ok: true,
      data: {
        tabs: [
          { tab_id: 7, index: 0, url: "https://mail.example/", title: "Почта", active: true, agent: false },
          { tab_id: 500, index: 1, url: "https://b/", title: "", active: true, agent: true },
          { tab_id: 501, index: 2, url: "https://c/", title: "", active: true, agent: true },
        ],
      },
    });
    expect(b.saved.at(-1)).toEqual([500, 501]);
  });

  it("closes only agent tabs", async () => {
    const b = fakeBrowser([userTab]);
    await b.bridge.handle({ id: 1, action: "open_agent_tab", args: { url: "https://a/", tab_id: null } });
    const closed = await b.bridge.handle({ id: 2, action: "close_tabs", args: { tab_ids: [7, 500, 999] } });
    expect(closed).toEqual({ id: 2, ok: true, data: { closed: [500] } });
    expect([...b.tabs.keys()]).toEqual([7]);
  });

  it("injects the page script's own functions with the call's arguments", async () => {
    const b = fakeBrowser([userTab]);
    b.pages.set(pageRead as PageFunction, (a) => ({ url: "https://mail.example/", elements: [], max: a.max_elements }));
    b.pages.set(pageClick as PageFunction, () => ({ __error: "Элемент 9 не найден" }));
    expect(await b.bridge.handle({ id: 1, action: "get_page", args: { tab_id: 7, max_elements: 40 } })).toEqual({
      id: 1,
      ok: true,
      data: { url: "https://mail.example/", elements: [], max: 40 },
    });
    expect(await b.bridge.handle({ id: 2, action: "click", args: { tab_id: 7, index: 9 } })).toEqual({
      id: 2,
      ok: false,
      error: "Элемент 9 не найден",
    });
    expect(b.log).toEqual(["run 7 pageRead", "run 7 pageClick"]);
  });

  it("waits by polling the page's check until done or the time-out", async () => {
    const b = fakeBrowser([userTab]);
    let calls = 0;
    b.pages.set(pageWaitCheck as PageFunction, () => (++calls >= 3 ? { done: true, url: "u" } : { done: false, waiting_for: "текст «Готово»" }));
    expect(await b.bridge.handle({ id: 1, action: "wait", args: { tab_id: 7, text: "Готово" } })).toEqual({
      id: 1,
      ok: true,
      data: { done: true, url: "u", waited_ms: 500 },
    });
    b.pages.set(pageWaitCheck as PageFunction, () => ({ done: false, waiting_for: "текст «Нет»", hint: "Прочитай страницу." }));
    expect(await b.bridge.handle({ id: 2, action: "wait", args: { tab_id: 7, text: "Нет", timeout_ms: 1000 } })).toEqual({
      id: 2,
      ok: false,
      error: "Условие не наступило за 1000 мс: текст «Нет». Прочитай страницу.",
    });
  });

  it("gives cookie metadata without values", async () => {
    const b = fakeBrowser([userTab]);
    const r = await b.bridge.handle({ id: 1, action: "cookies_metadata", args: { tab_id: 7 } });
    expect(r).toEqual({
      id: 1,
      ok: true,
      data: {
        url: "https://mail.example/",
        cookies: [{ name: "sid", domain: ".example.org", path: "/", secure: true, http_only: true, same_site: null, session: false, expires: 99 }],
      },
    });
    expect(JSON.stringify(r)).not.toContain("SECRET");
  });

  it("refuses bad requests with a reply, never a throw", async () => {
    const b = fakeBrowser([userTab]);
    const cases: [string, unknown, string][] = [
      ["click", { index: 1 }, "Не указана вкладка (tab_id)"],
      ["click", "text", "Не указана вкладка (tab_id)"],
      ["open_agent_tab", { url: "  " }, "Нужен адрес страницы (url)"],
      ["show_tab", { tab_id: 12345 }, "Ошибка расширения: No tab with id: 12345."],
      ["screenshot", {}, "Расширение не знает действие screenshot"],
    ];
    for (const [action, args, error] of cases) {
      expect(await b.bridge.handle({ id: 9, action, args })).toEqual({ id: 9, ok: false, error });
    }
    expect(await b.bridge.handle({ id: 10, action: "back", args: { tab_id: 7 } })).toEqual({
      id: 10,
      ok: true,
      data: { url: "https://mail.example/" },
    });
  });
});

describe("the hello's browser key", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", [], "firefox"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 YaBrowser/24.7 Safari/537.36", [], "yandex"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36 Edg/126.0", [], "edge"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36 OPR/112.0", [], "opera"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36", ["Chromium", "Not.A/Brand"], "chrome"],
  ])("%s", (ua, brands, key) => {
    expect(browserKey(ua, brands)).toBe(key);
  });
});
