// An answer's Markdown as one line of plain text, for the places that show a glimpse of it (the
// bell's list) without the renderer: the marks go, what they mark stays.

type Replacement = string | ((...groups: string[]) => string);

const RULES: ReadonlyArray<readonly [RegExp, Replacement]> = [
  [/```[^\n]*\n?([\s\S]*?)```/g, "$1"], // fenced code: its lines
  [/!\[([^\]]*)\]\([^)]*\)/g, "$1"], // an image: its alt text
  [/\[([^\]]+)\]\([^)]*\)/g, "$1"], // a link: its text
  [/^[ \t]{0,3}#{1,6}[ \t]+/gm, ""], // heading marks
  [/^[ \t]{0,3}>[ \t]?/gm, ""], // quote marks
  [/^[ \t]*(?:[-*+]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?/gm, ""], // list marks and task boxes
  [/^[ \t]*(?:-{3,}|\*{3,}|_{3,})[ \t]*$/gm, ""], // rules
  [/^[ \t]*\|?(?:[ \t]*:?-{3,}:?[ \t]*\|)+[ \t]*(?::?-+:?)?[ \t]*$/gm, ""], // a table's divider row
  [/^[ \t]*\|(.*?)\|?[ \t]*$/gm, (_row, cells) => cells.split("|").map((c) => c.trim()).filter(Boolean).join(" ")], // a row: its cells
  [/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, "$2"], // strong
  [/(?<![\p{L}\p{N}])(\*|_)(?=\S)([^*_\n]*?\S)\1(?![\p{L}\p{N}])/gu, "$2"], // emphasis, not snake_case
  [/~~(?=\S)([\s\S]*?\S)~~/g, "$1"], // struck through: the text stays
  [/`([^`]+)`/g, "$1"], // inline code
];

const ESCAPABLE = "\\`*_{}[]()#+-.!|>~";
// An escaped mark is set aside in the private-use area while the rules run, then given back bare.
const hide = (text: string) => text.replace(/\\([\\`*_{}[\]()#+\-.!|>~])/g, (_m, c: string) => String.fromCharCode(0xe000 + ESCAPABLE.indexOf(c)));
const restore = (text: string) => text.replace(/[\ue000-\ue012]/g, (c) => ESCAPABLE[c.charCodeAt(0) - 0xe000]);

export function markdownToPlain(text: string): string {
  let out = hide(text);
  for (const [pattern, replacement] of RULES) out = out.replace(pattern, replacement as (substring: string, ...groups: string[]) => string);
  return restore(out).replace(/\s+/g, " ").trim();
}
