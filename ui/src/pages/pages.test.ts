// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { JSDOM, ResourceLoader, VirtualConsole } from "jsdom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const uiRoot = resolve(__dirname, "../..");
let outDir = "";
let files: string[] = [];

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const page = (name: string) => new JSDOM(readFileSync(join(outDir, name), "utf8")).window.document;

// VELORA_UI_DIST: the output of a production build made from this tree (the test run passes the one
// the program embeds); without it the suite makes its own.
const givenDist = process.env.VELORA_UI_DIST ?? "";

beforeAll(async () => {
  if (givenDist) {
    outDir = givenDist;
  } else {
    // A whole production build beside the other suites' workers: minutes on a small, busy machine.
    outDir = mkdtempSync(join(tmpdir(), "velora-ui-build-"));
    await build({ root: uiRoot, logLevel: "silent", build: { outDir, emptyOutDir: true } });
  }
  files = walk(outDir).map((path) => `/${relative(outDir, path).split("\\").join("/")}`);
}, 300_000);

afterAll(() => {
  if (outDir && !givenDist) rmSync(outDir, { recursive: true, force: true });
});

describe("production build", () => {
  it("emits the four pages, the worklet, the sign font, hashed assets and bundled fonts only", () => {
    // The worklet and the one-glyph font keep fixed names: they are loaded by path.
    const fixed = ["/voice-capture-worklet.js", "/fonts/velora-signs.woff2"];
    for (const name of ["/index.html", "/panel.html", "/panel-menu.html", "/overlay.html", ...fixed]) {
      expect(files).toContain(name);
    }
    const others = files.filter((f) => !f.endsWith(".html") && !fixed.includes(f));
    for (const file of others) expect(file).toMatch(/^\/(assets\/[\w-]+-[\w-]{8}\.(js|css)|fonts\/[\w-]+-[\w-]{8}\.woff2)$/);
    expect(others.some((f) => f.startsWith("/fonts/"))).toBe(true);
  });

  it.each([
    ["index.html", "VELORA"],
    ["panel.html", "ВЕЛОРА"],
    ["panel-menu.html", "ВЕЛОРА · меню"],
    ["overlay.html", "VELORA"],
  ])("%s is a Russian UTF-8 page titled %s with one entry", (name, title) => {
    const doc = page(name);
    expect(doc.documentElement.lang).toBe("ru");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
    expect(doc.title).toBe(title);
    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts).toHaveLength(1);
    // The main page starts its entry from a script of its own (below).
    if (name === "index.html") return;
    expect(scripts[0].type).toBe("module");
    expect(scripts[0].getAttribute("src")).toMatch(/^\/assets\//);
    expect(scripts[0].textContent).toBe("");
  });

  // What the main page's start asks for once its first frame is up: its entry, the stylesheet the
  // entry waits for, and the fonts.
  const mainStart = () => {
    const code = [...page("index.html").querySelectorAll("script")][0].textContent ?? "";
    const constant = (name: string) => JSON.parse(new RegExp(`const ${name} = (.*);`).exec(code)?.[1] ?? "null");
    return { entry: constant("entry") as string, sheets: constant("sheets") as string[], fonts: constant("fonts") as string[] };
  };

  it("index.html fetches its scripts with the document, and its markup names nothing that holds the first frame back", () => {
    const doc = page("index.html");
    expect([...doc.querySelectorAll("script")][0].getAttribute("src")).toBeNull();
    const { entry, sheets, fonts } = mainStart();
    expect(entry).toMatch(/^\/assets\/main-[\w-]{8}\.js$/);
    // The scripts the first screens need are fetched with the document.
    const preloads = [...doc.querySelectorAll('link[rel="preload"]')];
    expect(preloads.every((l) => l.getAttribute("as") === "script")).toBe(true);
    const scriptsFetched = preloads.map((l) => l.getAttribute("href"));
    expect(scriptsFetched[0]).toBe(entry);
    expect(scriptsFetched.some((href) => /\/locale-/.test(href ?? ""))).toBe(true);
    for (const link of preloads) expect(link.hasAttribute("crossorigin")).toBe(true);
    expect(doc.querySelector('link[rel="modulepreload"]')).toBeNull();
    // A stylesheet or font still loading would hold the first frame back: the start asks for them.
    expect(doc.querySelector('link[rel="stylesheet"]')).toBeNull();
    expect(sheets).toHaveLength(1);
    expect(sheets[0]).toMatch(/^\/assets\/main-[\w-]{8}\.css$/);
    expect(fonts).toContain("/fonts/velora-signs.woff2");
    expect(fonts.some((href) => /^\/fonts\/golos-text-latin-wght-normal-/.test(href))).toBe(true);
    for (const href of [entry, ...scriptsFetched, ...sheets, ...fonts]) expect(files).toContain(href);
  });

  // The starter run in a page: a window off screen starts at once, one on screen after a frame or at
  // the latest after a short wait, and either way once. The entry runs after the stylesheet is in,
  // or once it failed: a stylesheet that cannot load leaves no page without its scripts.
  it.each([
    ["off screen", false, true],
    ["on screen", true, true],
    ["on screen, the stylesheet failing", true, false],
  ])("index.html's start runs once in a window %s", async (_, visual, sheetLoads) => {
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    const { entry, sheets, fonts } = mainStart();
    class Files extends ResourceLoader {
      fetch(url: string) {
        const path = new URL(url).pathname;
        if (path.endsWith(".css") && !sheetLoads) return Promise.reject(new Error("no stylesheet")) as ReturnType<ResourceLoader["fetch"]>;
        return Promise.resolve(readFileSync(join(outDir, path))) as ReturnType<ResourceLoader["fetch"]>;
      }
    }
    const dom = new JSDOM(html, {
      runScripts: "dangerously",
      pretendToBeVisual: visual,
      url: "https://velora.test/",
      resources: new Files(),
      virtualConsole: new VirtualConsole(), // the failing stylesheet's report is expected
    });
    const head = dom.window.document.head;
    const entries = () => [...head.querySelectorAll('script[type="module"]')].map((s) => s.getAttribute("src"));
    const asked = () => ({
      sheets: [...head.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
      fonts: [...head.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => l.getAttribute("href")),
    });
    if (visual) expect(asked()).toEqual({ sheets: [], fonts: [] });
    await new Promise((done) => setTimeout(done, 300));
    expect(asked()).toEqual({ sheets, fonts });
    expect(entries()).toEqual([entry]);
    dom.window.close();
  });

  it("gives each page the pieces its window needs", () => {
    const main = page("index.html");
    expect([...main.querySelectorAll('meta[name="theme-color"]')].map((m) => m.getAttribute("content"))).toEqual([
      "#ffffff",
      "#181817",
    ]);
    for (const name of ["index.html", "panel.html", "panel-menu.html"]) expect(page(name).querySelector("#root")).not.toBeNull();
    for (const name of ["panel.html", "panel-menu.html"]) expect(page(name).querySelector('link[rel="stylesheet"]')).not.toBeNull();
    expect(page("panel-menu.html").documentElement.dataset.page).toBe("panel-menu");
    const overlay = page("overlay.html");
    expect(overlay.querySelector("style")?.getAttribute("nonce")).toBe("__VELORA_STYLE_NONCE__");
    expect(overlay.querySelector(".status .dot")).not.toBeNull();
    expect(overlay.querySelector("#agent-cursor")).not.toBeNull();
    expect(overlay.querySelector('link[rel="modulepreload"]')?.getAttribute("href")).toMatch(/\/assets\/locale-/);
  });

  it("puts the sign font first in the main stylesheet, for its one character only", () => {
    const css = readFileSync(join(outDir, mainStart().sheets[0]), "utf8");
    const face = /@font-face\{[^}]*VeloraSigns[^}]*\}/.exec(css)?.[0] ?? "";
    expect(face).toContain("/fonts/velora-signs.woff2");
    expect(face).toMatch(/unicode-range:\s*U\+20C5/i);
    expect(face).toMatch(/font-display:\s*block/);
    expect(css).toMatch(/--font:\s*"?VeloraSigns"?,\s*"Golos Text"/);
    const font = readFileSync(join(outDir, "fonts/velora-signs.woff2"));
    expect(font.subarray(0, 4).toString("latin1")).toBe("wOF2");
    expect(font.length).toBeLessThan(1024);
  });

  it("refers to nothing outside the application's own origin", () => {
    for (const file of files.filter((f) => /\.(html|css)$/.test(f))) {
      const text = readFileSync(join(outDir, file), "utf8");
      expect(text, file).not.toMatch(/(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}\//i);
    }
  });
});
