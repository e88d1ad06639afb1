// The browser-automation worker: the program starts it with Node.js when the browser mode is
// "isolated" or "persistent", writes one JSON request per line on standard input
// ({"action": "browser_click", "args": {...}}) and reads exactly one reply line per request on
// standard output ({"ok": true, "data": ...} or {"ok": false, "error": "..."}). Everything else
// (logs, Playwright's own noise) goes to standard error, so a stray line never passes for a reply.
//
// Settings arrive in the environment: VELORA_BROWSER_MODE ("isolated": a fresh context that keeps
// nothing; "persistent": the profile folder VELORA_BROWSER_PROFILE), VELORA_BROWSER_CDP (attach to
// a running browser instead), VELORA_BROWSER_SHOTS (where screenshots go). The browser is Debian's
// chromium (VELORA_CHROMIUM names another).

import { createInterface } from "node:readline";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { basename, join } from "node:path";
import { chromium } from "playwright-core";

const log = (...parts) => process.stderr.write(`[browser-worker] ${parts.join(" ")}\n`);
const reply = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const mode = process.env.VELORA_BROWSER_MODE || "isolated";
const cdp = (process.env.VELORA_BROWSER_CDP || "").trim();
const profile = process.env.VELORA_BROWSER_PROFILE || "";
const shots = process.env.VELORA_BROWSER_SHOTS || "";
const executablePath = process.env.VELORA_CHROMIUM || "/usr/bin/chromium";

let browser = null; // the Browser, when the context is not persistent
let context = null;
let page = null;
const network = { failed: [], console: [] };

function launchOptions() {
  const args = [];
  // Chromium refuses to start as root with its sandbox; only then is it turned off.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  // Always without a window: the agent works this browser through the tools, and a window opened
  // over the program (whenever a display is set) would cover the person's work.
  return { executablePath, headless: true, args };
}

function watch(p) {
  p.on("requestfailed", (r) => network.failed.push({ url: r.url(), error: r.failure()?.errorText ?? "" }));
  p.on("console", (m) => {
    if (m.type() === "error") network.console.push(m.text());
  });
}

async function ensureContext() {
  if (context) return context;
  if (cdp) {
    browser = await chromium.connectOverCDP(cdp);
    context = browser.contexts()[0] || (await browser.newContext());
  } else if (mode === "persistent" && profile) {
    mkdirSync(profile, { recursive: true });
    context = await chromium.launchPersistentContext(profile, { ...launchOptions(), acceptDownloads: true });
  } else {
    browser = await chromium.launch(launchOptions());
    context = await browser.newContext({ acceptDownloads: true });
  }
  context.on("page", watch);
  for (const p of context.pages()) watch(p);
  return context;
}

async function currentPage() {
  const ctx = await ensureContext();
  if (page && !page.isClosed()) return page;
  page = ctx.pages().find((p) => !p.isClosed()) || (await ctx.newPage());
  return page;
}

function locate(p, a) {
  if (a.selector) return p.locator(a.selector).first();
  if (a.test_id) return p.getByTestId(a.test_id).first();
  if (a.role) return p.getByRole(a.role, a.name ? { name: a.name } : {}).first();
  if (a.label) return p.getByLabel(a.label).first();
  if (a.placeholder) return p.getByPlaceholder(a.placeholder).first();
  if (a.text) return p.getByText(a.text).first();
  return null;
}

function needLocator(p, a) {
  const l = locate(p, a);
  if (!l) throw new Error("Нужен selector, text, role, label, placeholder или test_id");
  return l;
}

async function readPage(p, max = 60) {
  return p.evaluate((limit) => {
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && st.visibility !== "hidden" && st.display !== "none";
    };
    // Each parent's children are counted once, so thousands of siblings are not walked again
    // for every element.
    const places = new Map();
    const placeOf = (n, parent) => {
      let known = places.get(parent);
      if (!known) {
        known = { at: new Map(), count: new Map() };
        for (const c of parent.children) {
          const k = (known.count.get(c.tagName) || 0) + 1;
          known.count.set(c.tagName, k);
          known.at.set(c, k);
        }
        places.set(parent, known);
      }
      return { at: known.at.get(n), of: known.count.get(n.tagName) };
    };
    const path = (el) => {
      if (el.id) return "#" + CSS.escape(el.id);
      const parts = [];
      for (let n = el; n && n.nodeType === 1 && parts.length < 6; n = n.parentElement) {
        let part = n.tagName.toLowerCase();
        const parent = n.parentElement;
        if (parent) {
          const place = placeOf(n, parent);
          if (place.of > 1) part += ":nth-of-type(" + place.at + ")";
        }
        parts.unshift(part);
      }
      return parts.join(" > ");
    };
    // Only as many elements as are asked for are measured: layout queries are the cost here.
    const els = [];
    for (const el of document.querySelectorAll(
      "a,button,input:not([type=hidden]),select,textarea,[role=button],[role=link],[role=tab],[onclick],[contenteditable=true]")) {
      if (els.length >= limit) break;
      if (visible(el)) els.push(el);
    }
    return {
      url: location.href,
      title: document.title,
      text: document.body ? document.body.innerText.slice(0, 8000) : "",
      iframes: document.querySelectorAll("iframe").length,
      elements: els.map((el, index) => ({
        index,
        tag: el.tagName.toLowerCase(),
        type: el.getAttribute("type") || undefined,
        role: el.getAttribute("role") || undefined,
        label: String(el.getAttribute("aria-label") || el.innerText || el.value || el.getAttribute("placeholder") ||
          el.getAttribute("title") || el.getAttribute("name") || "").trim().slice(0, 120),
        selector: path(el),
      })),
    };
  }, max);
}

function shotPath(prefix) {
  const dir = shots || ".";
  mkdirSync(dir, { recursive: true });
  const stamp = new Date().toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 15);
  return join(dir, `${prefix}-${stamp}-${Math.random().toString(16).slice(2, 8)}.png`);
}

const actions = {
  async open(a) {
    if (typeof a.url !== "string" || !a.url.trim()) throw new Error("Нужен аргумент url");
    const p = await currentPage();
    await p.goto(a.url, { waitUntil: "load", timeout: 30000 });
    if (a.show === true) await p.bringToFront();
    return readPage(p, 40);
  },
  async show() {
    const p = await currentPage();
    await p.bringToFront();
    return { shown_to_user: true, url: p.url() };
  },
  async get_page(a) {
    return readPage(await currentPage(), Number.isInteger(a.max_elements) && a.max_elements >= 0 ? a.max_elements : 60);
  },
  async click(a) {
    const p = await currentPage();
    await needLocator(p, a).click({ timeout: 10000 });
    await p.waitForLoadState("load", { timeout: 30000 }).catch(() => {});
    return { clicked: { url: p.url() }, page: await readPage(p, 40) };
  },
  async type(a) {
    const p = await currentPage();
    // `text` is what to type, never where: the field is found by the other locators only, and a
    // locator that finds no field refuses the call rather than typing into some other field.
    const { text: typed, ...where } = a;
    const given = Object.keys(where).filter((k) => ["selector", "test_id", "role", "name", "label", "placeholder", "frame_url"]
      .includes(k) && where[k] !== undefined && where[k] !== null && where[k] !== "");
    if (where.frame_url) {
      throw new Error("Поля внутри iframe (frame_url) здесь не заполняются, ничего не напечатано. Открой адрес фрейма через browser_open и заполни поле там");
    }
    let l = locate(p, where);
    if (!l && given.includes("name")) throw new Error('name ищет поле только вместе с role (например role "textbox"), ничего не напечатано');
    if (l) {
      const shown = JSON.stringify(Object.fromEntries(given.map((k) => [k, where[k]])));
      if ((await l.count()) === 0) throw new Error(`Поле для ввода не найдено по ${shown}, ничего не напечатано. Посмотри поля через browser_get_page`);
      if (!(await l.isEditable({ timeout: 10000 }).catch(() => false))) {
        throw new Error(`По ${shown} найдено не поле для ввода, ничего не напечатано. Посмотри поля через browser_get_page`);
      }
    } else {
      l = p.locator("input:not([type=hidden]),textarea").first();
    }
    const text = typed == null ? "" : String(typed);
    if (a.append) await l.pressSequentially(text);
    else await l.fill(text);
    if (a.press_enter === true) {
      await l.press("Enter");
      await p.waitForLoadState("load", { timeout: 30000 }).catch(() => {});
    }
    return { typed: true, value_length: (await l.inputValue().catch(() => "")).length };
  },
  async press_key(a) {
    const p = await currentPage();
    if (!a.key) throw new Error("Нужна клавиша: key");
    const l = locate(p, a);
    if (l) await l.press(String(a.key));
    else await p.keyboard.press(String(a.key));
    return { pressed: String(a.key), url: p.url() };
  },
  async hover(a) {
    const p = await currentPage();
    await needLocator(p, a).hover({ timeout: 10000 });
    return { hovered: true, url: p.url() };
  },
  async select(a) {
    const p = await currentPage();
    const l = locate(p, a) || p.locator("select").first();
    const wanted = Array.isArray(a.values) ? a.values.map(String) : [String(a.value)];
    const selected = await l.selectOption(a.by_label ? wanted.map((label) => ({ label })) : wanted);
    return { selected, url: p.url() };
  },
  async scroll(a) {
    const p = await currentPage();
    const times = Number.isInteger(a.times) && a.times > 0 ? Math.min(a.times, 30) : 1;
    let last = null;
    for (let i = 0; i < times; i++) {
      last = await p.evaluate(({ to, direction, amount }) => {
        const before = document.body ? document.body.scrollHeight : 0;
        if (to === "top") window.scrollTo(0, 0);
        else if (to === "bottom") window.scrollTo(0, before);
        else window.scrollBy(0, (direction === "up" ? -1 : 1) * (typeof amount === "number" ? amount : 600));
        return { scroll_y: window.scrollY, height_before: before, height_after: document.body ? document.body.scrollHeight : 0 };
      }, a);
      if (i + 1 < times) await p.waitForTimeout(400);
    }
    return last;
  },
  async drag(a) {
    const p = await currentPage();
    if (!a.from || !a.to) throw new Error("Нужны аргументы from и to (CSS-селекторы)");
    await p.dragAndDrop(a.from, a.to, { timeout: 10000 });
    return { dragged: true, url: p.url() };
  },
  async wait(a) {
    const p = await currentPage();
    const timeout = typeof a.timeout_ms === "number" ? Math.min(Math.max(0, a.timeout_ms), 45000) : 10000;
    const started = Date.now();
    if (a.url_contains) {
      await p.waitForURL((u) => u.toString().includes(a.url_contains), { timeout });
    } else {
      const l = locate(p, a);
      if (l) await l.waitFor({ state: a.state === "hidden" ? "hidden" : "visible", timeout });
      else await p.waitForLoadState("networkidle", { timeout }).catch(() => {});
    }
    return { done: true, url: p.url(), waited_ms: Date.now() - started };
  },
  async back() {
    const p = await currentPage();
    await p.goBack({ timeout: 30000 });
    return readPage(p, 40);
  },
  async forward() {
    const p = await currentPage();
    await p.goForward({ timeout: 30000 });
    return readPage(p, 40);
  },
  async reload() {
    const p = await currentPage();
    await p.reload({ timeout: 30000 });
    return readPage(p, 40);
  },
  async new_tab(a) {
    const ctx = await ensureContext();
    page = await ctx.newPage();
    if (typeof a.url === "string" && a.url) await page.goto(a.url, { timeout: 30000 });
    return { index: ctx.pages().indexOf(page), url: page.url() };
  },
  async list_tabs() {
    const ctx = await ensureContext();
    const pages = ctx.pages();
    return { tabs: await Promise.all(pages.map(async (p, index) => ({ index, url: p.url(), title: await p.title(), active: p === page }))) };
  },
  async switch_tab(a) {
    const pages = (await ensureContext()).pages();
    if (!Number.isInteger(a.index) || !pages[a.index]) throw new Error("Нет вкладки с таким index: смотри browser_list_tabs");
    page = pages[a.index];
    await page.bringToFront();
    return { index: a.index, url: page.url() };
  },
  async close_tab(a) {
    const pages = (await ensureContext()).pages();
    const target = Number.isInteger(a.index) ? pages[a.index] : await currentPage();
    if (!target) throw new Error("Нет вкладки с таким index: смотри browser_list_tabs");
    await target.close();
    if (target === page) page = null;
    return { closed: true };
  },
  async screenshot(a) {
    const p = await currentPage();
    const path = shotPath("browser");
    await p.screenshot({ path, fullPage: a.full_page === true });
    return { path, url: p.url() };
  },
  async extract(a) {
    const p = await currentPage();
    return p.evaluate(({ selector, mode, attribute }) => {
      const nodes = Array.from(document.querySelectorAll(selector || "body")).slice(0, 200);
      if (nodes.length === 0) return { __error: "Ничего не найдено по " + (selector || "body") };
      if (mode === "table") {
        return { tables: nodes.map((n) => Array.from(n.querySelectorAll("tr")).map((r) => Array.from(r.querySelectorAll("th,td")).map((c) => c.innerText.trim()))) };
      }
      return { values: nodes.map((n) => mode === "html" ? n.innerHTML.slice(0, 4000)
        : mode === "attribute" ? n.getAttribute(attribute || "href") : n.innerText.trim().slice(0, 4000)) };
    }, a);
  },
  async get_network_summary() {
    const p = await currentPage();
    return { url: p.url(), failed_requests: network.failed.slice(-50), console_errors: network.console.slice(-50) };
  },
  async get_cookies_metadata() {
    const cookies = await (await ensureContext()).cookies();
    return { cookies: cookies.map((c) => ({ name: c.name, domain: c.domain, path: c.path, expires: c.expires, secure: c.secure, httpOnly: c.httpOnly })) };
  },
  async download(a) {
    const p = await currentPage();
    const [download] = await Promise.all([p.waitForEvent("download", { timeout: 30000 }),
      a.url ? p.evaluate((u) => { const l = document.createElement("a"); l.href = u; l.download = ""; document.body.append(l); l.click(); }, a.url)
        : needLocator(p, a).click()]);
    const dir = shots ? join(shots, "..", "downloads") : "downloads";
    mkdirSync(dir, { recursive: true });
    const path = join(dir, download.suggestedFilename());
    await download.saveAs(path);
    return { path, name: basename(path) };
  },
  async upload(a) {
    const p = await currentPage();
    if (typeof a.path !== "string" || !a.path.trim()) throw new Error("Нужен аргумент path — путь к файлу");
    if (!existsSync(a.path)) throw new Error("Файл не найден: " + a.path);
    if (!statSync(a.path).isFile()) throw new Error("Это не файл: " + a.path);
    const l = locate(p, a) || p.locator("input[type=file]").first();
    await l.setInputFiles(a.path);
    return { uploaded: [basename(a.path)], url: p.url() };
  },
};

async function shutdown(code) {
  try {
    if (context && !cdp) await context.close();
    if (browser && !cdp) await browser.close();
  } catch (e) {
    log("close:", e?.message ?? e);
  }
  process.exit(code);
}

process.on("SIGTERM", () => void shutdown(0));
process.on("SIGINT", () => void shutdown(0));

// One request at a time, in order: a request waits for the one before it.
let queue = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      reply({ ok: false, error: "Некорректный запрос: не JSON" });
      return;
    }
    if (request.action === "close") await shutdown(0);
    const name = String(request.action || "").replace(/^browser_/, "");
    const handler = Object.hasOwn(actions, name) ? actions[name] : null;
    if (!handler) {
      reply({ ok: false, error: "Неизвестное действие браузера: " + request.action });
      return;
    }
    try {
      const data = await handler(request.args && typeof request.args === "object" ? request.args : {});
      if (data && typeof data === "object" && typeof data.__error === "string") reply({ ok: false, error: data.__error });
      else reply({ ok: true, data: data ?? null });
    } catch (e) {
      log(name, "failed:", e?.stack ?? e);
      reply({ ok: false, error: String(e?.message ?? e).split("\n")[0] });
    }
  });
});
lines.on("close", () => void queue.then(() => shutdown(0)));
