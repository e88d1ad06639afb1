// A note's body as the editor shows it: runs of check-list lines become lists
// of check boxes, the other lines text boxes. The segments are the body's own
// lines, so joining them gives the body back unchanged.

export const CHECK_LINE = /^(\s*)([-*+])\s+\[([ xX])\]\s*(.*)$/;

export interface Segment {
  kind: "text" | "list";
  /** Index of the segment's first line in the body. */
  start: number;
  lines: string[];
}

export function splitSegments(body: string): Segment[] {
  const lines = body.split("\n");
  const list = lines.map((l) => CHECK_LINE.test(l));
  const blank = (i: number) => i >= 0 && i < lines.length && !list[i] && !lines[i].trim();
  // A blank line right before or after a run of check lines stays with the run.
  const inList = list.slice();
  for (let i = 0; i < lines.length; i++) {
    if (!list[i]) continue;
    if (blank(i - 1) && !list[i - 1]) inList[i - 1] = true;
    if (blank(i + 1)) inList[i + 1] = true;
  }
  const out: Segment[] = [];
  for (let i = 0; i < lines.length; i++) {
    const kind = inList[i] ? "list" : "text";
    const last = out[out.length - 1];
    if (last && last.kind === kind) last.lines.push(lines[i]);
    else out.push({ kind, start: i, lines: [lines[i]] });
  }
  if (!out.length || out[out.length - 1].kind === "list") out.push({ kind: "text", start: lines.length, lines: [] });
  return out;
}

export const joinSegments = (segments: readonly Segment[]): string => segments.flatMap((s) => s.lines).join("\n");

/** The body with one segment's lines replaced. */
export function replaceSegment(segments: readonly Segment[], index: number, lines: string[]): string {
  return joinSegments(segments.map((s, i) => (i === index ? { ...s, lines } : s)));
}

/** The lines of a text box's value; an emptied box after a list adds no line. */
export function textLines(value: string, virtualAllowed: boolean): string[] {
  return value === "" && virtualAllowed ? [] : value.split("\n");
}

export interface Item {
  /** Index in the segment's lines. */
  at: number;
  text: string;
  done: boolean;
  prefix: string;
}

export function itemsOf(segment: Segment): Item[] {
  const out: Item[] = [];
  segment.lines.forEach((line, at) => {
    const m = CHECK_LINE.exec(line);
    if (m) out.push({ at, text: m[4], done: m[3] !== " ", prefix: `${m[1]}${m[2]} ` });
  });
  return out;
}

export const itemLine = (item: Pick<Item, "prefix" | "done">, text: string): string => `${item.prefix}[${item.done ? "x" : " "}] ${text}`;

/** A new unchecked item after the last unchecked one (or before the first checked one). */
export function addItem(lines: readonly string[]): { lines: string[]; at: number } {
  const items = itemsOf({ kind: "list", start: 0, lines: [...lines] });
  const open = items.filter((i) => !i.done);
  const model = items[0] ?? { prefix: "- " };
  const at = open.length ? open[open.length - 1].at + 1 : items.length ? items[0].at : lines.length;
  const out = [...lines];
  out.splice(at, 0, itemLine({ prefix: model.prefix, done: false }, ""));
  return { lines: out, at };
}
