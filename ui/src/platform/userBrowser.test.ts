import { afterEach, describe, expect, it } from "vitest";
import { dictionary } from "../i18n/language";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import {
  bridgeTabs,
  browserName,
  cleanWindowTitle,
  connectionCard,
  contextUserTab,
  INITIAL_ROUTE,
  nextRoute,
  runnerBrowserId,
  siteOf,
  userBrowserSite,
  type BrowserTab,
  type UserBrowserRoute,
} from "./userBrowser";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
});

describe("siteOf", () => {
  it.each([
    ["WWW.Example.COM/path?q=1", "example.com"],
    ["https://www.ozon.ru/cart", "ozon.ru"],
    ["http://user:pw@Mail.Yandex.ru:8080/x", "mail.yandex.ru"],
    ["https://президент.рф/news", "президент.рф"],
    ["ftp://files.example.com", null],
    ["", null],
    ["   ", null],
    ["https://", null],
    ["javascript:alert(1)", null],
    [42, null],
  ])("%j -> %j", (url, site) => {
    expect(siteOf(url)).toBe(site);
  });
});

describe("userBrowserSite", () => {
  const active: UserBrowserRoute = { active: true, url: "https://www.wildberries.ru/catalog" };
  it.each([
    ["not a browser call", { name: "read_file", args: { url: "https://a.ru" } }, active, null],
    ["open in the user's browser", { name: "browser_open", args: { where: "user", url: "market.yandex.ru" } }, INITIAL_ROUTE, "market.yandex.ru"],
    ["open elsewhere", { name: "browser_open", args: { url: "https://a.ru" } }, active, null],
    ["a call while the route is inactive", { name: "browser_click", args: {} }, INITIAL_ROUTE, null],
    ["list_tabs never names a site", { name: "browser_list_tabs" }, active, null],
    ["close never names a site", { name: "browser_close" }, active, null],
    ["a new tab with its own address", { name: "browser_new_tab", args: { url: "https://b.ru/x" } }, active, "b.ru"],
    ["a new tab without an address takes the route's", { name: "browser_new_tab", args: {} }, active, "wildberries.ru"],
    ["any other call takes the route's", { name: "browser_type", args: { text: "x" } }, active, "wildberries.ru"],
  ])("%s", (_name, call, route, site) => {
    expect(userBrowserSite(call, route)).toBe(site);
  });
});

describe("nextRoute", () => {
  const open = { name: "browser_open", args: { where: "user", url: "https://a.ru" } };
  const onUser = (url: string, extra: Record<string, unknown> = {}) => ({ ok: true, data: { surface: "user", url, ...extra } });
  const active: UserBrowserRoute = { active: true, url: "https://a.ru/" };
  it.each([
    ["a successful open on the user's browser", INITIAL_ROUTE, open, onUser("https://a.ru/"), { active: true, url: "https://a.ru/" }],
    ["the url from data.page", INITIAL_ROUTE, open, { ok: true, data: { surface: "user", page: { url: "https://a.ru/p" } } }, { active: true, url: "https://a.ru/p" }],
    ["a failed open", INITIAL_ROUTE, open, { ok: false, error: "нет расширения" }, INITIAL_ROUTE],
    ["an open that landed in the built-in browser", INITIAL_ROUTE, open, { ok: true, data: { surface: "builtin", url: "https://a.ru/" } }, INITIAL_ROUTE],
    ["an open elsewhere ends the route", active, { name: "browser_open", args: { url: "https://b.ru" } }, onUser("https://b.ru/"), INITIAL_ROUTE],
    ["a successful close ends it", active, { name: "browser_close" }, { ok: true, data: null }, INITIAL_ROUTE],
    ["a failed close keeps it", active, { name: "browser_close" }, { ok: false }, active],
    ["a click that moved the page", active, { name: "browser_click" }, onUser("https://a.ru/next"), { active: true, url: "https://a.ru/next" }],
    ["an answer without an address keeps it", active, { name: "browser_click" }, { ok: true, data: { surface: "user" } }, active],
    ["calls leave an inactive route", INITIAL_ROUTE, { name: "browser_click" }, onUser("https://x.ru"), INITIAL_ROUTE],
    ["other tools leave it", active, { name: "write_file" }, { ok: true, data: { surface: "user", url: "https://z.ru" } }, active],
  ])("%s", (_name, route, call, result, expected) => {
    expect(nextRoute(route, call, result)).toEqual(expected);
  });
});

describe("contextUserTab", () => {
  const tab = (title: string, url: string, extra: Partial<BrowserTab> = {}): BrowserTab => ({ title, url, active: true, agent: false, ...extra });
  const snapshot = (appName: string, windowTitle: string, extra = {}) => ({ foreground: { appName, windowTitle, stillOpen: true }, ...extra });

  it.each([
    ["Chrome's window title with a tab number", snapshot("google-chrome", "3: Корзина — Ozon — Google Chrome"), "chrome", "Корзина — Ozon"],
    ["Yandex with a zero-width space in the name", snapshot("yandex-browser", "Корзина — Ozon — Яндекс\u200b Браузер"), "yandex", "Корзина — Ozon"],
    ["Edge on the other system", snapshot("msedge.exe", "Корзина — Ozon - Microsoft Edge"), "edge", "Корзина — Ozon"],
    ["Chromium", snapshot("chromium", "Корзина — Ozon – Google Chrome"), "chrome", "Корзина — Ozon"],
  ])("%s", (_name, snap, browser, title) => {
    const tabs = [tab("Корзина", "https://ozon.ru/a"), tab("Корзина — Ozon", "https://ozon.ru/cart"), tab("Почта", "https://mail.ru")];
    expect(contextUserTab(snap, browser, tabs)).toEqual({ title, url: "https://ozon.ru/cart" });
  });

  it.each([
    ["a window of another browser", snapshot("firefox", "Корзина — Mozilla Firefox"), "chrome"],
    ["a window the user chose to omit", snapshot("google-chrome", "Корзина - Google Chrome", { omittedByUser: true }), "chrome"],
    ["a closed window", { foreground: { appName: "chrome", windowTitle: "Корзина", stillOpen: false } }, "chrome"],
    ["no browser connected", snapshot("google-chrome", "Корзина"), null],
  ])("%s gives no tab", (_name, snap, browser) => {
    expect(contextUserTab(snap, browser, [tab("Корзина", "https://ozon.ru")])).toBeNull();
  });

  it("never picks a tab the agent opened, an inactive tab or one without a site", () => {
    const snap = snapshot("chrome", "Корзина - Google Chrome");
    expect(contextUserTab(snap, "chrome", [tab("Корзина", "https://ozon.ru", { agent: true })])).toBeNull();
    expect(contextUserTab(snap, "chrome", [tab("Корзина", "https://ozon.ru", { active: false })])).toBeNull();
    expect(contextUserTab(snap, "chrome", [tab("Корзина", "chrome://settings")])).toBeNull();
  });

  it("cleans window titles", () => {
    expect(cleanWindowTitle("12: Заголовок — Opera ")).toBe("Заголовок");
    expect(cleanWindowTitle("Заголовок — не браузер")).toBe("Заголовок — не браузер");
  });
});

describe("bridge tabs, names and the settings card", () => {
  it("reduces the tab list to well-formed entries", async () => {
    shell = installFakeShell();
    shell.on("bridge_tabs", ok({ tabs: [{ url: "https://a.ru", title: "A", active: 1, agent: true }, { url: 5, title: "B" }, null, { url: "u", title: "" }] }));
    await expect(bridgeTabs()).resolves.toEqual([
      { url: "https://a.ru", title: "A", active: false, agent: true },
      { url: "u", title: "", active: false, agent: false },
    ]);
    shell.on("bridge_tabs", ok({ tabs: "none" }));
    await expect(bridgeTabs()).resolves.toBeNull();
    shell.on("bridge_tabs", fail("bridge down"));
    await expect(bridgeTabs()).resolves.toBeNull();
  });

  it("names browsers and builds the card", () => {
    expect([browserName("yandex"), browserName("firefox"), browserName(null), browserName("constructor")]).toEqual([
      "Яндекс Браузер",
      "браузер человека",
      "браузер человека",
      "браузер человека",
    ]);
    const texts = dictionary().account.connections;
    expect(connectionCard({ connected: true, extension: { browser: "edge" } }, texts)).toEqual({
      title: texts.browserNames.edge,
      note: texts.browserConnected,
      connected: true,
    });
    expect(connectionCard({ connected: true, extension: { browser: "vivaldi" } }, texts).title).toBe(texts.browserFallback);
    expect(connectionCard(null, texts)).toEqual({ title: texts.browserMissingTitle, note: texts.browserMissingNote, connected: false });
  });

  it.each([
    [{ connected: true, extension: { browser: "yandex" } }, true, true, "yandex"],
    [{ connected: true, extension: {} }, true, true, "chrome"],
    [{ connected: false }, true, true, null],
    [{ connected: true, extension: { browser: "edge" } }, false, true, null],
    [{ connected: true, extension: { browser: "edge" } }, true, false, null],
  ])("runner browser id for %j (desktop %s, feature %s) is %s", (status, desktop, userBrowserEnabled, id) => {
    expect(runnerBrowserId(status, { desktop, userBrowserEnabled })).toBe(id);
  });
});
