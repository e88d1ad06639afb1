// Where things land on screen: markup a test rendered in its own document, laid out by real
// Chromium with the main page's style sheets in the order the page loads them, in a window of a
// given size. The test document has no layout engine; this one measures.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
const SRC = resolve(__dirname, "..");

// The main page's sheets: its own first, then those its screens bring in.
const MAIN_PAGE_STYLES = [
  "styles/main.css",
  "main/main-window.css",
  "workspace/workspace.css",
  "sections/frame/frame.css",
  "sections/finance/finance.css",
  "sections/calendar/calendar.css",
  "sections/notes/notes.css",
  "sections/memory/memory.css",
  "settings/settings.css",
  "billing/billing.css",
  "remote/remote.css",
];

function mainPageStyles(): string {
  // The font files are the page's own assets: the system font stands in for them here.
  return MAIN_PAGE_STYLES.map((file) => readFileSync(resolve(SRC, file), "utf8").replace(/^@import[^;]*;$/gm, "")).join("\n");
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface LaidOut {
  /** The element's box in window pixels; null when the selector finds nothing. */
  box(selector: string): Promise<Box | null>;
  /** The page itself, for measures of its own. */
  page: Page;
  close(): Promise<void>;
}

let browser: Browser | null = null;

async function shared(): Promise<Browser> {
  browser ??= await chromium.launch({ executablePath: CHROMIUM, headless: true, args: process.getuid?.() === 0 ? ["--no-sandbox"] : [] });
  return browser;
}

export async function closeLayoutBrowser(): Promise<void> {
  await browser?.close();
  browser = null;
}

/**
 * The page's own text font (Golos Text from its npm package) in a laid-out page, for measures of
 * how much text fits: the system font that stands in for it otherwise is wider.
 */
export async function usePageFont(page: Page): Promise<void> {
  const files = resolve(SRC, "..", "node_modules", "@fontsource-variable", "golos-text", "files");
  const faces = ["cyrillic", "latin"].map((subset) => {
    const data = readFileSync(resolve(files, `golos-text-${subset}-wght-normal.woff2`)).toString("base64");
    return `@font-face { font-family: "Golos Text"; font-weight: 400 900; src: url(data:font/woff2;base64,${data}) format("woff2"); }`;
  });
  await page.addStyleTag({ content: faces.join("\n") });
  await page.evaluate(async () => {
    await document.fonts.load('14px "Golos Text"', "Например: «такси»");
    await document.fonts.ready;
  });
}

/** Lays out `html` (what goes into the page's root) in a window of `width` × `height`. */
export async function layOut(html: string, size: { width: number; height: number }): Promise<LaidOut> {
  const page = await (await shared()).newPage({ viewport: size });
  await page.setContent(`<!doctype html><html lang="ru"><head><meta charset="utf-8"><style>${mainPageStyles()}</style></head><body><div id="root">${html}</div></body></html>`);
  return {
    page,
    box: (selector) =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
      }, selector),
    close: () => page.close(),
  };
}
