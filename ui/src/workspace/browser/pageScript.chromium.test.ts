// @vitest-environment node
// The in-app browser's page script (app/resources/page_script.js) in real Chromium: every
// function's behaviour on fixture pages from a loopback server, called through `window.__ra` as
// the program installs it, and each function evaluated alone from its own source (as the browser
// extension injects it) giving the same answer.

import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
const SOURCE = resolve(__dirname, "../../../../app/resources/page_script.js");
const source = readFileSync(SOURCE, "utf8");

// The installed text, made exactly as the program makes it.
function installed(text: string): string {
  const names = text
    .split("\n")
    .filter((l) => l.startsWith("export function "))
    .map((l) => l.slice("export function ".length).split("(")[0].trim());
  return `${text.split("export function").join("function")}\nwindow.__ra = { ${names.join(", ")} };\n`;
}

// Each function's own source, as the extension sends it.
function functionSources(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  const starts = [...text.matchAll(/^export function (\w+)\s*\(/gm)];
  starts.forEach((m, i) => {
    const end = i + 1 < starts.length ? starts[i + 1].index! : text.length;
    out[m[1]] = text.slice(m.index! + "export ".length, end).trim();
  });
  return out;
}

const PAGES: Record<string, string> = {
  "/click": `<!doctype html><body>
    <button id="stale-target" onclick="window.hit='text'">Отправить заявку</button>
    <div role="tab" onclick="window.hit='role'">Вкладка</div>
    <div role="tab" style="display:none" onclick="window.hit='hidden-role'">Скрытая</div>
    <span data-testid="tid" onclick="window.hit='test_id'">t</span>
    <label for="agree">Согласен с условиями</label><input id="agree" type="checkbox">
    <input placeholder="Ваш e-mail" onclick="window.hit='placeholder'">
    <iframe srcdoc="<p>x</p>"></iframe></body>`,
  "/type": `<!doctype html><body>
    <form id="f" onsubmit="event.preventDefault(); window.submitted=(window.submitted||0)+1">
      <input id="a" value="old"><textarea id="t"></textarea></form>
    <input id="outside"><div id="ed" contenteditable="true">начало</div>
    <script>window.log=[];for(const t of ['input','change','keydown','keypress','keyup'])document.addEventListener(t,e=>log.push(t+':'+(e.key||'')+':'+(e.code||'')+':'+(e.ctrlKey?'ctrl':'')),true)</script></body>`,
  // A sign-up form whose first field has focus, as after a click into it.
  "/form": `<!doctype html><body><form onsubmit="event.preventDefault()">
    <label for="fio">ФИО</label><input id="fio">
    <label>Электронная почта <input id="mail" type="email"></label>
    <input id="phone" data-testid="phone-field"><input id="city" aria-label="Город">
    <input id="zip" placeholder="Индекс"><textarea id="note"></textarea>
    <div id="sign" contenteditable="true" role="textbox" aria-label="Подпись"></div>
    <input id="agree" type="checkbox" aria-label="Согласен"><button id="send">Отправить</button></form></body>`,
  "/hover": `<!doctype html><body><nav><a id="menu" href="#">Каталог</a></nav>
    <script>window.order=[];for(const t of ['pointerover','pointerenter','mouseover','mouseenter','pointermove','mousemove'])document.getElementById('menu').addEventListener(t,()=>order.push(t))</script></body>`,
  "/select": `<!doctype html><body>
    <label for="one">Город</label><select id="one"><option value="m">Москва</option><option value="k">Казань</option><option value="k">Казань-2</option></select>
    <select id="many" multiple><option value="a" selected>A</option><option value="b">B</option><option value="c">C</option></select></body>`,
  "/extract": `<!doctype html><body><a class="l" href="/x">X</a><a class="l">Y</a>
    <table id="t"><tr><th>Имя</th><th>Сумма</th></tr><tr><td> Анна </td><td>10</td></tr></table></body>`,
  "/wait": `<!doctype html><body><p id="shown">Готово к работе</p><p id="hidden" style="display:none">Скрытый текст</p>
    <button aria-label="Закрыть окно"></button><h2>Заголовок раздела</h2>
    <label for="n">Имя</label><input id="n" placeholder="Введите имя"></body>`,
  // Its element count grows all the time (a text of the same length would look unchanged).
  "/busy": `<!doctype html><body><p id="c"></p><script>setInterval(()=>document.getElementById('c').append(document.createElement('i')),50)</script></body>`,
  "/upload": `<!doctype html><body><form class="upload-zone"><button type="button">Загрузить файл</button>
    <input id="f" type="file" multiple style="display:none"></form></body>`,
  "/two-files": `<!doctype html><body><input type="file" id="a"><input type="file" id="b"></body>`,
  "/deep": `<!doctype html><body><div><div><div><div><div><div><div><button>глубоко</button></div></div></div></div></div></div></div>
    <button id="dup">1</button><button id="dup">2</button><input type="hidden" name="h"></body>`,
};

const usable = existsSync(CHROMIUM);
let server: Server;
let base = "";
let browser: Browser;
let context: BrowserContext;
let page: Page;
const own = functionSources(source);

async function open(path: string): Promise<void> {
  await page.goto(base + path);
}
const ra = (name: string, args: unknown) => page.evaluate(([n, a]) => (window as any).__ra[n as string](a), [name, args] as const);
const alone = (name: string, args: unknown) => page.evaluate(`(${own[name]})(${JSON.stringify(args)})`);

describe.skipIf(!usable)("page script in Chromium", () => {
  beforeAll(async () => {
    server = createServer((req, res) => {
      const body = PAGES[(req.url || "/").split("?")[0]];
      res.writeHead(body ? 200 : 404, { "content-type": "text/html; charset=utf-8" });
      res.end(body ?? "");
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: process.getuid?.() === 0 ? ["--no-sandbox"] : [] });
    context = await browser.newContext();
    await context.addInitScript({ content: installed(source) });
  }, 60_000);
  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => server?.close(done));
  });
  beforeEach(async () => {
    page = await context.newPage();
  });

  it("exports the ten functions in their order", () => {
    expect(Object.keys(own)).toEqual(["pageRead", "pageClick", "pageType", "pageScroll", "pageExtract", "pagePressKey",
      "pageHover", "pageSelect", "pageWaitCheck", "pageUpload"]);
  });

  it.each([
    [{ selector: "#nowhere", text: "заявку" }, "text", "text"],
    [{ test_id: "tid" }, "test_id", "test_id"],
    [{ role: "tab" }, "role", "role"],
    [{ placeholder: "e-mail" }, "placeholder", "placeholder"],
  ])("click %j is matched by %s", async (args, matched, hit) => {
    await open("/click");
    const r: any = await ra("pageClick", args);
    expect(r.matched_by).toBe(matched);
    expect(await page.evaluate(() => (window as any).hit)).toBe(hit);
  });

  it("click by label checks the associated control; nothing found names the frames", async () => {
    await open("/click");
    expect(await ra("pageClick", { label: "согласен" })).toMatchObject({ matched_by: "label" });
    expect(await page.evaluate(() => (document.getElementById("agree") as HTMLInputElement).checked)).toBe(true);
    expect(await ra("pageClick", { text: "нет такого" })).toEqual({ __error: 'Элемент не найден по {"text":"нет такого"}. iframe на странице: 1' });
  });

  it.each([
    [{ selector: "#a", text: "новое" }, "новое".length, "новое"],
    [{ selector: "#a", text: "+", append: true }, 4, "old+"],
    [{ selector: "#ed", text: " конец", append: true }, "начало конец".length, "начало конец"],
  ])("type %j", async (args, length, value) => {
    await open("/type");
    expect(await ra("pageType", args)).toEqual({ typed: true, value_length: length });
    const got = await page.evaluate((sel) => {
      const el = document.querySelector(sel) as HTMLInputElement;
      return el.isContentEditable ? el.textContent : el.value;
    }, args.selector);
    expect(got).toBe(value);
    expect(await page.evaluate(() => (window as any).log.slice(0, 2).map((l: string) => l.split(":")[0]))).toEqual(["input", "change"]);
  });

  const FIELDS = ["fio", "mail", "phone", "city", "zip", "note", "sign"];
  it.each([
    [{ label: "почта" }, "mail"],
    [{ label: "Город" }, "city"],
    [{ role: "textbox", name: "электронная" }, "mail"],
    [{ role: "textbox", name: "Индекс" }, "zip"],
    [{ role: "textbox", name: "Подпись" }, "sign"],
    [{ test_id: "phone-field" }, "phone"],
    [{ placeholder: "Индекс" }, "zip"],
    [{ selector: "#note" }, "note"],
    [{ label: "почта", placeholder: "Индекс" }, "mail"],
    [{ label: "Паспорт" }, null],
    [{ role: "textbox", name: "Паспорт" }, null],
    [{ test_id: "nothing" }, null],
    [{ selector: "#send" }, null],
    [{ label: "Согласен" }, null],
    [{ name: "почта" }, null],
    [{ label: "почта", frame_url: "https://elsewhere.example/" }, null],
  ])("type by %j lands in its own field or nowhere (%s)", async (where, field) => {
    for (const call of [ra, alone]) {
      await open("/form");
      await page.focus("#fio");
      const r: any = await call("pageType", { ...where, text: "значение" });
      const values = await page.evaluate((ids) => ids.map((id) => {
        const el = document.getElementById(id) as HTMLInputElement;
        return el.isContentEditable ? el.textContent : el.value;
      }), FIELDS);
      expect(values).toEqual(FIELDS.map((id) => (id === field ? "значение" : "")));
      if (field) expect(r).toEqual({ typed: true, value_length: "значение".length });
      else expect(r.__error).toMatch(/ничего не напечатано/);
    }
  });

  it("type with Enter submits a form field's form and nothing outside a form", async () => {
    await open("/type");
    await ra("pageType", { selector: "#a", text: "x", press_enter: true });
    expect(await page.evaluate(() => (window as any).submitted)).toBe(1);
    await ra("pageType", { selector: "#outside", text: "x", press_enter: true });
    expect(await page.evaluate(() => (window as any).submitted)).toBe(1);
    expect(await page.evaluate(() => (window as any).log.filter((l: string) => l.startsWith("key")).length)).toBe(6);
  });

  it.each([
    ["Control+A", "A", "KeyA", "ctrl", true],
    ["Escape", "Escape", "Escape", "", false],
    ["space", " ", "Space", "", true],
    ["7", "7", "Digit7", "", true],
    ["arrowDown", "ArrowDown", "ArrowDown", "", false],
  ])("press %s", async (key, k, code, mod, keypress) => {
    await open("/type");
    const r: any = await ra("pagePressKey", { key, selector: "#a" });
    expect(r.pressed).toBe(key);
    const log: string[] = await page.evaluate(() => (window as any).log);
    expect(log).toContain(`keydown:${k}:${code}:${mod}`);
    expect(log.some((l) => l.startsWith("keypress"))).toBe(keypress);
  });

  it("Enter submits a form field's form, Shift+Enter does not, a textarea's Enter does", async () => {
    await open("/type");
    await ra("pagePressKey", { key: "Shift+Enter", selector: "#a" });
    expect(await page.evaluate(() => (window as any).submitted)).toBeUndefined();
    await ra("pagePressKey", { key: "Enter", selector: "#t" });
    expect(await page.evaluate(() => (window as any).submitted)).toBe(1);
    expect(await ra("pagePressKey", { key: " + " })).toEqual({ __error: "Нужна клавиша: key" });
  });

  it("hover sends the pointer and mouse events in order", async () => {
    await open("/hover");
    expect(await ra("pageHover", { text: "каталог" })).toMatchObject({ hovered: true });
    expect(await page.evaluate(() => (window as any).order)).toEqual(["pointerover", "pointerenter", "mouseover", "mouseenter", "pointermove", "mousemove"]);
    expect(await ra("pageHover", { text: "нет" })).toEqual({ __error: 'Элемент не найден по {"text":"нет"}' });
  });

  it("select: the first match of a single list, every match of a multiple one", async () => {
    await open("/select");
    expect(await ra("pageSelect", { label: "город", value: "k" })).toMatchObject({ selected: ["Казань"] });
    expect(await ra("pageSelect", { selector: "#one", value: "казань-2", by_label: true })).toMatchObject({ selected: ["Казань-2"] });
    expect(await ra("pageSelect", { selector: "#many", values: ["b", "c"] })).toMatchObject({ selected: ["B", "C"] });
    expect(await page.evaluate(() => Array.from((document.getElementById("many") as HTMLSelectElement).selectedOptions).map((o) => o.value))).toEqual(["b", "c"]);
    expect(await ra("pageSelect", { selector: "#one", value: "z" })).toEqual({ __error: "Нет варианта z. Есть: m, k, k" });
    expect(await ra("pageSelect", { selector: "#one" })).toEqual({ __error: "Нужно значение: value или values" });
  });

  it.each([
    [{ selector: ".l", mode: "attribute" }, { values: ["/x", null] }],
    [{ selector: ".l", mode: "whatever" }, { values: ["X", "Y"] }],
    [{ selector: "#t", mode: "table" }, { tables: [[["Имя", "Сумма"], ["Анна", "10"]]] }],
    [{ selector: ".none" }, { __error: "Ничего не найдено по .none" }],
  ])("extract %j", async (args, expected) => {
    await open("/extract");
    expect(await ra("pageExtract", args)).toEqual(expected);
  });

  it("read: ids, six-part paths, limits", async () => {
    await open("/deep");
    const r: any = await ra("pageRead", {});
    expect(r.elements.map((e: any) => e.selector)).toEqual(["div > div > div > div > div > button", "#dup", "#dup"]);
    expect(((await ra("pageRead", { max_elements: 0 })) as any).elements).toEqual([]);
  });

  it.each([
    [{ text: "готово к" }, true, "текст «готово к»"],
    [{ name: "готово" }, true, "текст «готово»"],
    [{ role: "button", name: "закрыть окно" }, true, "элемент role=button с именем «закрыть окно»"],
    [{ role: "heading" }, true, "элемент role=heading"],
    [{ label: "имя" }, true, "поле с подписью «имя»"],
    [{ placeholder: "введите" }, true, "поле с подсказкой «Введите»"],
    [{ selector: "#hidden" }, false, "элемент #hidden: есть в разметке, но не виден"],
    [{ text: "пропавший" }, false, "текст «пропавший»: на странице нет"],
  ])("wait check %j", async (args, done, description) => {
    await open("/wait");
    const r: any = await ra("pageWaitCheck", args);
    expect(r.done).toBe(done);
    if (done) expect(r.matched).toContain(description.replace("«Введите»", "«введите»"));
    else expect(r.waiting_for).toBe(description);
  });

  it("wait: the address alone, hidden state, bad selectors", async () => {
    await open("/wait");
    const r: any = await ra("pageWaitCheck", { url_contains: "/nope", text: "Готово" });
    expect(r).toMatchObject({ done: false, waiting_for: `адрес с «/nope», сейчас открыт ${base}/wait` });
    expect(await ra("pageWaitCheck", { selector: "#hidden", state: "hidden" })).toMatchObject({ done: true, state: "hidden" });
    expect(await ra("pageWaitCheck", { selector: "[[" })).toEqual({ __error: "Неверный CSS-селектор: [[. Возьми готовый из browser_get_page или жди по text" });
  });

  it("the settle memo counts from the first check of a wait and never settles a changing page", async () => {
    await open("/wait");
    const first: any = await ra("pageWaitCheck", { wait_id: 1, quiet_ms: 200 });
    expect(first).toMatchObject({ done: false, settle: true, waiting_for: "пока страница перестанет меняться" });
    await page.waitForTimeout(250);
    expect(await ra("pageWaitCheck", { wait_id: 1, quiet_ms: 200 })).toMatchObject({ done: true, settle: true });
    expect(await ra("pageWaitCheck", { wait_id: 2, quiet_ms: 200 })).toMatchObject({ done: false });
    await open("/busy");
    for (let i = 0; i < 4; i++) {
      expect(await ra("pageWaitCheck", { wait_id: 3, quiet_ms: 150 })).toMatchObject({ done: false });
      await page.waitForTimeout(100);
    }
  });

  it("upload rebuilds the files in a hidden field next to the located button", async () => {
    await open("/upload");
    const data = Buffer.from([0, 1, 2, 250, 255]).toString("base64");
    const r: any = await ra("pageUpload", { text: "загрузить", files: [{ name: "a.bin", type: "application/octet-stream", data }, { name: "b.txt", data: "" }] });
    expect(r).toMatchObject({ uploaded: ["a.bin", "b.txt"], bytes: 5 });
    const bytes = await page.evaluate(async () => Array.from(new Uint8Array(await (document.getElementById("f") as HTMLInputElement).files![0].arrayBuffer())));
    expect(bytes).toEqual([0, 1, 2, 250, 255]);
    await open("/two-files");
    expect(await ra("pageUpload", { files: [{ name: "a", data }] })).toEqual({
      __error: "Не понять, в какое из 2 полей выбора файла загружать: укажи selector нужного input[type=file] (его видно в browser_extract с mode=html)",
    });
  });

  it.each([
    ["pageRead", "/deep", { max_elements: 5 }],
    ["pageExtract", "/extract", { selector: "#t", mode: "table" }],
    ["pageWaitCheck", "/wait", { text: "готово" }],
    ["pageSelect", "/select", { selector: "#one", value: "k" }],
    ["pageClick", "/click", { text: "нет такого" }],
    ["pageUpload", "/two-files", { files: [] }],
    ["pagePressKey", "/type", { key: "" }],
    ["pageScroll", "/deep", { to: "bottom" }],
    ["pageHover", "/hover", { selector: "#menu" }],
    ["pageType", "/type", { selector: "#a", text: "q" }],
  ])("%s alone from its source answers as through window.__ra", async (name, path, args) => {
    await open(path);
    const through = await ra(name, args);
    await open(path);
    expect(await alone(name, args)).toEqual(through);
  });
});
