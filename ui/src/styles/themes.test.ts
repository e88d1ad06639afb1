// @vitest-environment node
// The sheets against their themes: every custom property a sheet reads is one its window's theme
// sets (or the sheet itself, or a script), so no light fallback is ever drawn under the dark
// theme; the dark values stand alike where they are chosen and where a dark system gives them;
// and the texts the sections, the task view and the credits cards draw on their own grounds read
// at 4.5:1 or more in both themes.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SRC, colour, contrast, over, parseCss, readSheet, ruleValue, sheets, theme, themes, type Rgba } from "../testing/css";

// The floating panel and its menu load the panel's sheet; every other sheet is the main window's.
const windowSheet = (file: string) => (/^(panel|panel-menu)\/|^styles\/panel\.css$/.test(file) ? "styles/panel.css" : "styles/main.css");

function scripts(dir = SRC): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...scripts(path));
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) out.push(path);
  }
  return out;
}

/** Custom properties the page's scripts set on elements (a level, a measured height). */
function scriptSet(): Set<string> {
  const out = new Set<string>();
  for (const file of scripts()) {
    for (const m of readFileSync(file, "utf8").matchAll(/setProperty\(\s*["'`](--[\w-]+)|["'](--[\w-]+)["']\s*:/g)) out.add(m[1] ?? m[2]);
  }
  return out;
}

describe("the style sheets", () => {
  it("read no custom property that neither their window's theme, the sheet itself nor a script sets", () => {
    const bySript = scriptSet();
    const undefinedReads: string[] = [];
    for (const file of sheets()) {
      const text = readSheet(file);
      const own = new Set(parseCss(text).flatMap((r) => [...r.decls.keys()].filter((k) => k.startsWith("--"))));
      const tokens = themes(windowSheet(file)).light;
      for (const m of text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/var\(\s*(--[\w-]+)/g)) {
        const name = m[1];
        if (!tokens.has(name) && !own.has(name) && !bySript.has(name)) undefinedReads.push(`${file}: ${name}`);
      }
    }
    expect([...new Set(undefinedReads)]).toEqual([]);
  });

  it.each(["styles/main.css", "styles/panel.css"])("%s gives every colour of its light theme a dark value, the same whether chosen or from the system", (file) => {
    const t = themes(file);
    expect(t.dark.size).toBeGreaterThan(0);
    expect(Object.fromEntries(t.darkSystem)).toEqual(Object.fromEntries(t.dark));
    // A token made of other tokens follows them; one of its own colours needs its dark twin.
    const ownColours = [...t.light].filter(([, v]) => /#[0-9a-f]{3,8}\b|rgba?\(/i.test(v) && !v.includes("var(")).map(([k]) => k);
    expect(ownColours.filter((k) => !t.dark.has(k))).toEqual([]);
    expect([...t.dark.keys()].filter((k) => !t.light.has(k))).toEqual([]);
  });
});

type Ground = { sheet: string; selector: string; prop?: string } | { token: string };
interface Pair {
  what: string;
  text: Ground;
  on: Ground;
  /** What lies under `on` when it is not opaque, and the opacity of the group that holds both. */
  under?: Ground;
  opacity?: number;
}

const MAIN = "styles/main.css";
const value = (g: Ground, prop: string): string => ("token" in g ? `var(${g.token})` : ruleValue(g.sheet, g.selector, g.prop ?? prop));

// Texts and the grounds they are drawn on; the page's own text colour where a rule sets none.
const PAIRS: Pair[] = [
  { what: "a section's answer in its dock", text: { token: "--text" }, on: { sheet: "sections/frame/frame.css", selector: ".frame-reply" } },
  { what: "the user's message in a section's history", text: { token: "--text" }, on: { sheet: "sections/frame/frame.css", selector: ".frame-user" } },
  { what: "a to-do chip in the month", text: { token: "--text" }, on: { sheet: "sections/calendar/calendar.css", selector: '.calendar-chip[data-kind="todo"]' } },
  { what: "the day card's free time", text: { sheet: "sections/calendar/calendar.css", selector: ".calendar-free", prop: "color" }, on: { token: "--bg" } },
  { what: "a search hit in a note's title", text: { token: "--text" }, on: { sheet: "sections/notes/notes.css", selector: ".notes-row mark" } },
  {
    what: "a search hit in a note's faded preview",
    text: { token: "--text" },
    on: { sheet: "sections/notes/notes.css", selector: ".notes-row mark" },
    under: { token: "--bg" },
    opacity: Number(ruleValue("sections/notes/notes.css", ".notes-row-preview", "opacity")),
  },
  {
    what: "a link on the paused card",
    text: { sheet: "billing/billing.css", selector: ".credits-card.paused .link-button:not(:disabled)", prop: "color" },
    on: { sheet: "billing/billing.css", selector: ".credits-card.paused" },
  },
  {
    what: "a link on the finished card",
    text: { sheet: "billing/billing.css", selector: ".credits-card.finished .link-button:not(:disabled)", prop: "color" },
    on: { sheet: "billing/billing.css", selector: ".credits-card.finished" },
  },
  { what: "the legal line on the paused card", text: { sheet: "billing/billing.css", selector: ".credits-legal", prop: "color" }, on: { sheet: "billing/billing.css", selector: ".credits-card.paused" } },
  {
    what: "the forecast on the recommended offer, hovered",
    text: { sheet: "billing/billing.css", selector: ".credits-offer-fit", prop: "color" },
    on: { sheet: "billing/billing.css", selector: ".credits-offer-buttons .credits-offer.primary:hover:not(:disabled)" },
  },
  {
    what: "the forecast on the recommended offer",
    text: { sheet: "billing/billing.css", selector: ".credits-offer-fit", prop: "color" },
    on: { sheet: "billing/billing.css", selector: ".credits-offer-buttons .credits-offer.primary" },
  },
  { what: "the paid notice", text: { sheet: "billing/billing.css", selector: ".billing-notice.ok", prop: "color" }, on: { sheet: "billing/billing.css", selector: ".billing-notice.ok" } },
  { what: "a refund under a task", text: { sheet: "workspace/workspace.css", selector: ".credits-refunded", prop: "color" }, on: { token: "--bg" } },
  { what: "an undone change", text: { sheet: "workspace/workspace.css", selector: ".file-change-done", prop: "color" }, on: { token: "--surface" } },
  // The small print of the workspace: step times, the list's headings, keys in menus and fields.
  { what: "a step's duration", text: { sheet: "workspace/workspace.css", selector: ".step-duration", prop: "color" }, on: { token: "--bg" } },
  { what: "a heading of the chat list", text: { sheet: "workspace/workspace.css", selector: ".sidebar-heading", prop: "color" }, on: { token: "--sidebar" } },
  { what: "a key in a menu", text: { sheet: "workspace/workspace.css", selector: ".popover-menu kbd", prop: "color" }, on: { token: "--surface" } },
  { what: "a key in the search field", text: { sheet: "workspace/workspace.css", selector: ".search-field kbd", prop: "color" }, on: { token: "--surface" } },
  { what: "a search hit's time", text: { sheet: "workspace/workspace.css", selector: ".search-hit-time", prop: "color" }, on: { token: "--surface" } },
  // The same small print on a hovered, chosen or selected ground, and the day badge on its accent.
  {
    what: "a key in a hovered menu item",
    text: { sheet: "workspace/workspace.css", selector: ".popover-menu button:hover:not(:disabled) kbd", prop: "color" },
    on: { sheet: "workspace/workspace.css", selector: ".popover-menu button:hover:not(:disabled)" },
  },
  {
    what: "a key in a chosen menu item",
    text: { sheet: "workspace/workspace.css", selector: '.popover-menu button[aria-checked="true"] kbd', prop: "color" },
    on: { sheet: "workspace/workspace.css", selector: '.popover-menu button[aria-checked="true"]' },
  },
  {
    what: "the selected search hit's time",
    text: { sheet: "workspace/workspace.css", selector: ".search-hit.selected .search-hit-time", prop: "color" },
    on: { sheet: "workspace/workspace.css", selector: ".search-hit.selected" },
  },
  {
    what: "today's badge in the month",
    text: { sheet: "sections/calendar/calendar.css", selector: ".calendar-cell[data-today] .calendar-cell-day", prop: "color" },
    on: { sheet: "sections/calendar/calendar.css", selector: ".calendar-cell[data-today] .calendar-cell-day" },
  },
  {
    what: "a primary button hovered",
    text: { sheet: "main/main-window.css", selector: ".button-primary", prop: "color" },
    on: { sheet: "main/main-window.css", selector: ".button-primary:hover:not(:disabled)" },
  },
  { what: "the count on the bell", text: { sheet: "workspace/workspace.css", selector: ".badge", prop: "color" }, on: { sheet: "workspace/workspace.css", selector: ".badge" } },
  {
    what: "a section's refused write beside its answer",
    text: { sheet: "sections/frame/frame.css", selector: ".frame-reply-nothing", prop: "color" },
    on: { sheet: "sections/frame/frame.css", selector: ".frame-reply" },
  },
  { what: "the gap mark of a change preview", text: { sheet: "workspace/workspace.css", selector: ".diff-gap", prop: "color" }, on: { token: "--surface" } },
  { what: "the risk word of a permission request", text: { sheet: "workspace/workspace.css", selector: ".permission-card .danger", prop: "color" }, on: { token: "--surface" } },
];

describe.each(["light", "dark"] as const)("in the %s theme", (which) => {
  const tokens = theme(MAIN, which);
  const page = colour("var(--bg)", tokens);
  it.each(PAIRS.map((p) => [p.what, p] as const))("%s reads at 4.5:1 or more", (_, pair) => {
    const under: Rgba = pair.under ? over(colour(value(pair.under, "background"), tokens), page) : page;
    const ground = over(colour(value(pair.on, "background"), tokens), under);
    const text = over(colour(value(pair.text, "color"), tokens), ground);
    const o = pair.opacity ?? 1;
    const ratio = contrast(over(text, under, o), over(ground, under, o));
    expect(ratio, `${pair.what}: ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(4.5);
  });
});
