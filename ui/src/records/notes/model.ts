// The user's notes read leniently from the notes section of the record store,
// their check-lists, search by Russian word forms, and the copy that keeps a
// local edit another device's change would otherwise have replaced.

import type { VaultChange, VaultRecord } from "../vault/types";
import type { VaultSync } from "../vault/VaultSync";
import { signature, stemWord, wordsOf } from "./stem";

export interface Note {
  id: string;
  title: string;
  body: string;
  pinned?: boolean;
  trashedAt?: string;
  source: "form" | "agent" | "voice";
  createdAt: string;
  op?: string;
  updatedAt: number;
  extra: Record<string, unknown>;
}

export const MAX_TITLE = 200;
export const MAX_BODY = 20_000;
export const MAX_NOTES = 5_000;
export const TRASH_DAYS = 30;
export const COPY_SUFFIX = " (копия с этого устройства)";
const KNOWN = ["title", "body", "pinned", "trashedAt", "source", "createdAt", "op"];

export function readNote(r: VaultRecord): Note | null {
  const d = (r.data ?? {}) as Record<string, unknown>;
  if (r.kind !== "note" || r.deleted || typeof d.body !== "string") return null;
  const note: Note = {
    id: r.id,
    title: typeof d.title === "string" ? d.title : "",
    body: d.body,
    source: d.source === "agent" || d.source === "voice" ? d.source : "form",
    createdAt: typeof d.createdAt === "string" && d.createdAt ? d.createdAt : new Date(r.updatedAt || 0).toISOString(),
    updatedAt: r.updatedAt,
    extra: {},
  };
  if (d.pinned === true) note.pinned = true;
  if (typeof d.trashedAt === "string" && d.trashedAt) note.trashedAt = d.trashedAt;
  if (typeof d.op === "string" && d.op) note.op = d.op;
  for (const [k, v] of Object.entries(d)) if (!KNOWN.includes(k)) note.extra[k] = v;
  return note;
}

export function noteData(note: Note): Record<string, unknown> {
  const data: Record<string, unknown> = { ...note.extra, title: note.title, body: note.body, source: note.source, createdAt: note.createdAt };
  if (!note.title) delete data.title;
  if (note.pinned) data.pinned = true;
  if (note.trashedAt) data.trashedAt = note.trashedAt;
  if (note.op) data.op = note.op;
  return data;
}

const MARKER = /^\s*(?:#{1,6}\s+|>\s+|(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s*)?)/;

export function displayTitle(note: Pick<Note, "title" | "body">): string {
  const title = note.title.trim();
  if (title) return title.slice(0, MAX_TITLE);
  const line = note.body.split("\n").find((l) => l.trim());
  return line ? line.replace(MARKER, "").trim().slice(0, MAX_TITLE) : "";
}

export interface NotesState {
  notes: Note[];
  trashed: Note[];
  byId: Map<string, Note>;
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function deriveNotes(records: Iterable<VaultRecord>): NotesState {
  const notes: Note[] = [];
  const trashed: Note[] = [];
  const byId = new Map<string, Note>();
  for (const r of records) {
    const n = readNote(r);
    if (!n) continue;
    byId.set(n.id, n);
    (n.trashedAt ? trashed : notes).push(n);
  }
  notes.sort((a, b) => Number(!!b.pinned) - Number(!!a.pinned) || b.updatedAt - a.updatedAt || cmp(a.id, b.id));
  trashed.sort((a, b) => cmp(b.trashedAt!, a.trashedAt!) || cmp(a.id, b.id));
  return { notes, trashed, byId };
}

export class NotesVault {
  private cached: { version: number; state: NotesState } | null = null;
  constructor(
    readonly sync: VaultSync,
    // The section's own clock by default, so a trash date and the records' times agree.
    private readonly now: () => number = () => sync.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  get state(): NotesState {
    const version = this.sync.version;
    if (!this.cached || this.cached.version !== version) this.cached = { version, state: deriveNotes(this.sync.records.values()) };
    return this.cached.state;
  }

  async put(note: Note): Promise<Note> {
    const updatedAt = await this.sync.putData(note.id, "note", noteData(note));
    return { ...note, updatedAt };
  }

  async trash(id: string): Promise<Note | null> {
    const note = this.state.byId.get(id);
    if (!note || note.trashedAt) return note ?? null;
    return this.put({ ...note, trashedAt: new Date(this.now()).toISOString() });
  }

  async restore(id: string): Promise<Note | null> {
    const note = this.state.byId.get(id);
    if (!note || !note.trashedAt) return note ?? null;
    const out = { ...note };
    delete out.trashedAt;
    return this.put(out);
  }

  /** Removes for good the notes trashed 30 days ago or earlier; returns how many. */
  async purgeOld(now = this.now()): Promise<number> {
    const old = this.state.trashed.filter((n) => now - Date.parse(n.trashedAt!) >= TRASH_DAYS * 86_400_000);
    for (const n of old) await this.sync.remove(n.id, "note");
    return old.length;
  }

  /** The engine's hook for a local change another device's version replaced. */
  keepCopy(local: VaultChange, remote: VaultRecord): void {
    if (local.deleted || local.kind !== "note" || !local.data) return;
    const lost = readNote({ id: local.id, kind: "note", updatedAt: local.updatedAt, deleted: false, data: local.data });
    if (!lost || lost.trashedAt) return;
    const won = readNote(remote);
    if (won && won.body === lost.body && displayTitle(won) === displayTitle(lost)) return;
    const title = displayTitle(lost).slice(0, MAX_TITLE - COPY_SUFFIX.length) + COPY_SUFFIX;
    const copy: Note = { id: this.newId(), title, body: lost.body, source: lost.source, createdAt: new Date(this.now()).toISOString(), updatedAt: 0, extra: lost.extra };
    this.put(copy).catch(() => undefined);
  }
}

// ---- check-lists -------------------------------------------------------------

const CHECK = /^(\s*)([-*+])\s+\[([ xX])\]\s*(.*)$/;
const BULLET = /^(\s*)([-*+])\s+(.+)$/;
const itemText = (line: string) => line.replace(/^\s*(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s*)?/, "").trim();
const isList = (line: string) => CHECK.test(line) || (BULLET.test(line) && !!BULLET.exec(line)![3].trim());

export function progress(body: string): { done: number; total: number } | null {
  let done = 0;
  let total = 0;
  for (const line of body.split("\n")) {
    const m = CHECK.exec(line);
    if (!m) continue;
    total++;
    if (m[3] !== " ") done++;
  }
  return total ? { done, total } : null;
}

export function appendLines(body: string, text: string): { body: string; added: string[]; skipped: string[]; unchecked: string[] } {
  const lines = body.split("\n");
  let last = lines.length - 1;
  while (last >= 0 && !lines[last].trim()) last--;
  const head = lines.slice(0, last + 1);
  if (last < 0 || !isList(lines[last])) {
    const t = text.trim();
    if (!t) return { body, added: [], skipped: [], unchecked: [] };
    return { body: [...head, t].join("\n"), added: [t], skipped: [], unchecked: [] };
  }
  const index = new Map<string, number>();
  head.forEach((l, i) => {
    if (!isList(l)) return;
    const s = signature(itemText(l));
    if (!index.has(s)) index.set(s, i);
  });
  const model = head[last];
  const check = CHECK.exec(model);
  const marker = check ? `${check[1]}${check[2]} [ ] ` : `${BULLET.exec(model)![1]}${BULLET.exec(model)![2]} `;
  const added: string[] = [];
  const skipped: string[] = [];
  const unchecked: string[] = [];
  const seen = new Set<string>();
  const out = [...head];
  for (const raw of text.split("\n")) {
    const t = itemText(raw) || raw.trim();
    if (!t) continue;
    const s = signature(t);
    if (seen.has(s)) continue;
    seen.add(s);
    const at = index.get(s);
    if (at !== undefined) {
      const m = CHECK.exec(out[at]);
      if (m && m[3] !== " ") {
        out[at] = out[at].replace(/\[[xX]\]/, "[ ]");
        unchecked.push(m[4]);
      } else skipped.push(itemText(out[at]));
      continue;
    }
    out.push(marker + t);
    added.push(t);
  }
  return { body: out.join("\n"), added, skipped, unchecked };
}

const norm = (t: string) => t.toLowerCase().replace(/ё/g, "е").replace(/\s+/g, " ").trim();

export function setChecked(body: string, item: string, done: boolean): { ok: true; body: string; item: string } | { ok: false; error: string; items: string[] } {
  const lines = body.split("\n");
  const checks = lines.map((l, i) => ({ i, m: CHECK.exec(l) })).filter((x) => x.m) as { i: number; m: RegExpExecArray }[];
  const items = checks.map((c) => c.m[4]);
  if (!checks.length) return { ok: false, error: "В заметке нет пунктов с отметкой", items };
  const wanted = norm(itemText(item) || item);
  if (!wanted) return { ok: false, error: "Пустой пункт: назови его текст", items };
  const sig = signature(wanted);
  const tests: ((t: string) => boolean)[] = [(t) => norm(t) === wanted, (t) => !!sig && signature(t) === sig, (t) => norm(t).includes(wanted)];
  for (const test of tests) {
    const hits = checks.filter((c) => test(c.m[4]));
    if (hits.length > 1) return { ok: false, error: `Пункту «${item}» подходят несколько: ${hits.map((h) => `«${h.m[4]}»`).join(", ")} — назови точнее`, items };
    if (hits.length === 1) {
      const h = hits[0];
      lines[h.i] = lines[h.i].replace(/\[[ xX]\]/, done ? "[x]" : "[ ]");
      return { ok: true, body: lines.join("\n"), item: h.m[4] };
    }
  }
  return { ok: false, error: `Пункта «${item}» в заметке нет. Пункты: ${items.map((t) => `«${t}»`).join(", ")}`, items };
}

export function toggleLine(body: string, line: number): string {
  const lines = body.split("\n");
  const m = CHECK.exec(lines[line] ?? "");
  if (!m) return body;
  lines[line] = lines[line].replace(/\[[ xX]\]/, m[3] === " " ? "[x]" : "[ ]");
  return lines.join("\n");
}

export const uncheckAll = (body: string): string => body.split("\n").map((l) => (CHECK.test(l) ? l.replace(/\[[xX]\]/, "[ ]") : l)).join("\n");
export const removeChecked = (body: string): string => body.split("\n").filter((l) => { const m = CHECK.exec(l); return !m || m[3] === " "; }).join("\n");

// ---- search ----------------------------------------------------------------------

const CONSONANT = /[бвгджзйклмнпрстфхцчшщ]/;

function variants(stem: string): string[] {
  const out = [stem];
  const n = stem.length;
  if (n < 5 || !CONSONANT.test(stem[n - 1])) return out;
  const penult = stem[n - 2];
  if ((penult === "о" || penult === "е") && n >= 6 && CONSONANT.test(stem[n - 3])) out.push(stem.slice(0, n - 2) + stem[n - 1]);
  else if (CONSONANT.test(penult)) out.push(`${stem.slice(0, n - 1)}о${stem[n - 1]}`, `${stem.slice(0, n - 1)}е${stem[n - 1]}`);
  return out;
}

// A word "matches" when it or its stem starts with a form. The stemmer only
// cuts endings, so a stem is always the start of its word: whatever the stem
// starts with, the word starts with too, and the words need no stemming here.
function matches(words: string[], forms: string[]): boolean {
  return words.some((w) => forms.some((f) => w.startsWith(f)));
}

export function searchNotes(notes: readonly Note[], query: string, limit = 50): Note[] {
  const stems = [...new Set(wordsOf(query).map(stemWord))];
  if (!stems.length) return notes.slice(0, limit);
  const scored: { note: Note; points: number; order: number }[] = [];
  notes.forEach((note, order) => {
    const title = wordsOf(displayTitle(note));
    const body = wordsOf(note.body);
    let points = 0;
    for (const stem of stems) {
      const forms = variants(stem);
      if (matches(title, forms)) points += 3;
      else if (matches(body, forms)) points += 1;
      else return;
    }
    scored.push({ note, points, order });
  });
  scored.sort((a, b) => b.points - a.points || a.order - b.order);
  return scored.slice(0, limit).map((s) => s.note);
}

export function snippet(note: Pick<Note, "body">, query: string, size = 120): { text: string; ranges: [number, number][] } {
  const body = note.body.replace(/\s+/g, " ").trim();
  const forms = [...new Set(wordsOf(query).map(stemWord))].flatMap(variants);
  const lower = body.toLowerCase().replace(/ё/g, "е");
  let first = -1;
  for (const f of forms) {
    const at = lower.search(new RegExp(`(?<![a-zа-я0-9])${f}`));
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  let start = 0;
  if (first >= 0 && body.length > size) {
    start = Math.max(0, Math.min(first - 30, body.length - size));
    const space = body.lastIndexOf(" ", start);
    if (space >= 0 && start - space <= 15 && start > 0) start = space + 1;
  }
  const lead = start > 0 ? "…" : "";
  let end = Math.min(body.length, start + size);
  let tail = "";
  if (end < body.length) {
    end = start + size - 1;
    const space = body.lastIndexOf(" ", end);
    if (space > start + (end - start) / 2) end = space;
    tail = "…";
  }
  const text = lead + body.slice(start, end) + tail;
  const ranges: [number, number][] = [];
  const shown = text.toLowerCase().replace(/ё/g, "е");
  for (const m of shown.matchAll(/[a-zа-я0-9]+/g)) {
    const w = m[0];
    if (forms.some((f) => w.startsWith(f))) ranges.push([m.index!, m.index! + w.length]);
  }
  return { text, ranges };
}
