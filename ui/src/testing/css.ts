// The page's style sheets as data, for tests that hold the sheets to their themes: the rules with
// their declarations (and the @media or @container they stand in), the theme tokens of a window's
// sheet, and the colours those tokens give, with WCAG's contrast between two of them.

import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";

export const SRC = resolve(__dirname, "..");

export interface CssRule {
  selector: string;
  /** The at-rule the rule stands in ("@media (prefers-color-scheme: dark)"), or null at the top. */
  within: string | null;
  decls: Map<string, string>;
}

function closing(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return i;
  }
  throw new Error(`unbalanced braces after ${text.slice(open, open + 40)}`);
}

function declarations(body: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of body.split(";")) {
    const colon = part.indexOf(":");
    if (colon < 0) continue;
    const prop = part.slice(0, colon).trim();
    if (prop) out.set(prop, part.slice(colon + 1).trim().replace(/\s*!important$/, ""));
  }
  return out;
}

/** The rules of a sheet, at-rules that hold rules (media, container, supports) entered. */
export function parseCss(text: string, within: string | null = null): CssRule[] {
  const css = text.replace(/\/\*[\s\S]*?\*\//g, "");
  const out: CssRule[] = [];
  let at = 0;
  for (;;) {
    const open = css.indexOf("{", at);
    if (open < 0) break;
    const prelude = css.slice(at, open).replace(/^[\s\S]*;/, "").trim();
    const end = closing(css, open);
    const body = css.slice(open + 1, end);
    if (/^@(media|container|supports)\b/.test(prelude)) out.push(...parseCss(body, prelude));
    else if (!prelude.startsWith("@")) {
      const decls = declarations(body);
      for (const selector of prelude.split(/,(?![^()]*\))/).map((s) => s.trim().replace(/\s+/g, " ")).filter(Boolean)) {
        out.push({ selector, within, decls });
      }
    }
    at = end + 1;
  }
  return out;
}

/** Every style sheet under src, as paths relative to it. */
export function sheets(dir = SRC): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sheets(path));
    else if (entry.name.endsWith(".css")) out.push(relative(SRC, path));
  }
  return out.sort();
}

export const readSheet = (file: string): string => readFileSync(resolve(SRC, file), "utf8");

export interface Themes {
  light: Map<string, string>;
  dark: Map<string, string>;
  /** The dark values as a dark system gives them when no theme was chosen. */
  darkSystem: Map<string, string>;
}

const tokensOf = (rules: CssRule[], selector: string, within: string | null) => {
  const out = new Map<string, string>();
  for (const rule of rules) {
    if (rule.selector !== selector || rule.within !== within) continue;
    for (const [k, v] of rule.decls) if (k.startsWith("--")) out.set(k, v);
  }
  return out;
};

/** The custom properties a window's own sheet sets on the root, per theme. */
export function themes(file: string): Themes {
  const rules = parseCss(readSheet(file));
  return {
    light: tokensOf(rules, ":root", null),
    dark: tokensOf(rules, ':root[data-theme="dark"]', null),
    darkSystem: tokensOf(rules, ":root:not([data-theme])", "@media (prefers-color-scheme: dark)"),
  };
}

/** A theme's tokens as the root holds them: the light values with the dark ones laid over. */
export function theme(file: string, which: "light" | "dark"): Map<string, string> {
  const t = themes(file);
  return which === "light" ? t.light : new Map([...t.light, ...t.dark]);
}

/** The value of a property in the rule with exactly this selector (outside any at-rule). */
export function ruleValue(file: string, selector: string, prop: string): string {
  const rule = parseCss(readSheet(file)).find((r) => r.selector === selector && r.within === null && r.decls.has(prop));
  if (!rule) throw new Error(`${file}: no «${selector}» with ${prop}`);
  return rule.decls.get(prop)!;
}

export type Rgba = [number, number, number, number];

function hex(text: string): Rgba {
  const h = text.slice(1);
  const full = h.length <= 4 ? [...h].map((c) => c + c).join("") : h;
  const n = (i: number) => parseInt(full.slice(i, i + 2), 16);
  return [n(0), n(2), n(4), full.length === 8 ? n(6) / 255 : 1];
}

/** Splits at the commas of this level, not those inside brackets. */
function args(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "(") depth++;
    else if (text[i] === ")") depth--;
    else if (text[i] === "," && depth === 0) {
      out.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(text.slice(start).trim());
  return out;
}

/** A colour value (hex, rgb(a), transparent, var() and color-mix in srgb) under a theme's tokens. */
export function colour(value: string, tokens: ReadonlyMap<string, string>, depth = 0): Rgba {
  if (depth > 20) throw new Error(`${value}: tokens refer to each other in a circle`);
  const v = value.trim();
  const variable = /^var\((--[\w-]+)\s*(?:,([\s\S]*))?\)$/.exec(v);
  if (variable) {
    const token = tokens.get(variable[1]);
    if (token !== undefined) return colour(token, tokens, depth + 1);
    if (variable[2] !== undefined) return colour(variable[2], tokens, depth + 1);
    throw new Error(`${variable[1]} is not defined`);
  }
  if (v === "transparent") return [0, 0, 0, 0];
  if (v.startsWith("#")) return hex(v);
  const rgb = /^rgba?\(([^)]*)\)$/.exec(v);
  if (rgb) {
    const [r, g, b, a] = rgb[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a ?? 1];
  }
  const mix = /^color-mix\(in srgb,([\s\S]*)\)$/.exec(v);
  if (mix) {
    const [first, second] = args(mix[1]).map((part) => {
      const share = /\s(\d+(?:\.\d+)?)%$/.exec(part);
      return { colour: colour(share ? part.slice(0, share.index) : part, tokens, depth + 1), share: share ? Number(share[1]) / 100 : null };
    });
    const p = first.share ?? (second.share !== null ? 1 - second.share : 0.5);
    // Premultiplied, as the colour module mixes.
    const a = first.colour[3] * p + second.colour[3] * (1 - p);
    const channel = (i: number) => (a === 0 ? 0 : (first.colour[i] * first.colour[3] * p + second.colour[i] * second.colour[3] * (1 - p)) / a);
    return [channel(0), channel(1), channel(2), a];
  }
  throw new Error(`${value}: not a colour this reader knows`);
}

/** `top` drawn over `under` at its own alpha, times `opacity`. */
export function over(top: Rgba, under: Rgba, opacity = 1): Rgba {
  const a = top[3] * opacity;
  return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** WCAG's contrast ratio of two opaque colours. */
export function contrast(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}
