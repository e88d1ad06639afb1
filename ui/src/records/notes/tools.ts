// The agent's notes tools. A refusal changes nothing; a replayed call answers
// what it wrote before, and a restarted task never writes a note twice.

import { alreadyDone, doneBeforeRestart, recordId, restartRefusal, type OpTag } from "../guards";
import { CONFLICT_TEXT, isConflict, isNotSaved, messageOf, NOT_SAVED_TEXT } from "../vault/errors";
import type { VaultSync } from "../vault/VaultSync";
import { appendLines, displayTitle, MAX_BODY, MAX_NOTES, MAX_TITLE, NotesVault, searchNotes, setChecked, snippet, type Note, type NotesState } from "./model";

export interface NotesContext {
  now?: number | string;
  op?: string;
  tag?: OpTag;
  timeZone?: string;
  newId?: () => string;
}

interface ToolAnswer {
  ok: boolean;
  data?: unknown;
  error?: string;
}

const fail = (error: string): ToolAnswer => ({ ok: false, error });
const PART = 8_000;

function clock(ctx: NotesContext): number {
  if (typeof ctx.now === "number") return ctx.now;
  const t = typeof ctx.now === "string" ? Date.parse(ctx.now) : NaN;
  return Number.isFinite(t) ? t : Date.now();
}

const tagOf = (ctx: NotesContext): OpTag | null => ctx.tag ?? (ctx.op ? { id: ctx.op, scope: ctx.op.split(":")[0] } : null);
const titleOf = (n: Note) => displayTitle(n) || "без названия";

export async function runNotesTool(sync: VaultSync, name: string, args: Record<string, unknown>, ctx: NotesContext): Promise<ToolAnswer> {
  const vault = new NotesVault(sync, () => clock(ctx));
  try {
    switch (name) {
      case "notes_query":
        return notesQuery(vault, args, ctx);
      case "notes_add":
        return await sync.writeThrough(() => notesAdd(vault, args, ctx));
      case "notes_edit":
        return await sync.writeThrough(() => notesEdit(vault, args, ctx));
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (e) {
    if (isNotSaved(e)) return fail(NOT_SAVED_TEXT);
    if (isConflict(e)) return fail(CONFLICT_TEXT);
    return fail(`Заметки не ответили: ${messageOf(e)}`);
  }
}

function find(state: NotesState, id: unknown): Note | undefined {
  const wanted = typeof id === "string" ? id.trim().toLowerCase() : "";
  return [...state.byId.values()].find((n) => n.id.toLowerCase() === wanted);
}

function updated(ms: number, tz: string | undefined): string {
  try {
    const p = Object.fromEntries(new Intl.DateTimeFormat("en-CA", { timeZone: tz, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" }).formatToParts(ms).map((x) => [x.type, x.value]));
    return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}`;
  } catch {
    return new Date(ms).toISOString().slice(0, 16).replace("T", " ");
  }
}

function notesQuery(vault: NotesVault, args: Record<string, unknown>, ctx: NotesContext): ToolAnswer {
  const state = vault.state;
  if (args.id !== undefined && args.id !== null && args.id !== "") {
    const n = find(state, args.id);
    if (!n) return fail("Заметки с таким id нет: возьми id из notes_query");
    const offset = typeof args.offset === "number" && args.offset > 0 ? Math.floor(args.offset) : 0;
    if (offset > 0 && offset >= n.body.length) return fail(`offset за концом: в заметке ${n.body.length} знаков`);
    const end = Math.min(n.body.length, offset + PART);
    const out: Record<string, unknown> = { id: n.id, title: displayTitle(n), body: n.body.slice(offset, end), length: n.body.length };
    if (offset > 0) out.offset = offset;
    if (end < n.body.length) {
      out.next_offset = end;
      out.part = `Показаны знаки ${offset}–${end} из ${n.body.length}: дальше — notes_query с этим id и offset: ${end}`;
    }
    if (n.pinned) out.pinned = true;
    if (n.trashedAt) out.trashed = true;
    return { ok: true, data: out };
  }
  let list = args.trashed === true ? state.trashed : args.pinned === true ? state.notes.filter((n) => n.pinned) : state.notes;
  const text = typeof args.text === "string" ? args.text.trim() : "";
  if (text) list = searchNotes(list, text, Infinity);
  const limit = typeof args.limit === "number" && args.limit >= 1 ? Math.min(10, Math.floor(args.limit)) : 10;
  const notes = list.slice(0, limit).map((n) => ({
    id: n.id,
    title: displayTitle(n),
    snippet: text ? snippet(n, text).text : n.body.replace(/\s+/g, " ").trim().slice(0, 120),
    updated: updated(n.updatedAt, ctx.timeZone),
    ...(n.pinned ? { pinned: true } : {}),
    ...(n.trashedAt ? { trashed: true } : {}),
  }));
  return { ok: true, data: { notes, total: list.length } };
}

function checkTitle(title: unknown): string | null {
  if (typeof title !== "string") return "title — строка";
  if (title.length > MAX_TITLE) return `Название длиннее ${MAX_TITLE} знаков: сократи`;
  // Control characters would break the list and the notification lines.
  if (/[\u0000-\u0008\u000b-\u001f\u007f]|\n/.test(title)) return "title — одна строка без управляющих символов";
  return null;
}

async function notesAdd(vault: NotesVault, args: Record<string, unknown>, ctx: NotesContext): Promise<ToolAnswer> {
  const text = typeof args.text === "string" ? args.text.trim() : "";
  if (!text) return fail("text — текст заметки, обязателен");
  if (text.length > MAX_BODY) return fail(`Текст длиннее ${MAX_BODY} знаков: раздели на несколько заметок`);
  if (args.title !== undefined && args.title !== null) {
    const bad = checkTitle(args.title);
    if (bad) return fail(bad);
  }
  const tag = tagOf(ctx);
  const state = vault.state;
  const id = recordId(tag, 0, ctx.newId);
  const existing = state.byId.get(id);
  if (existing) return { ok: true, data: { written: [{ id, title: titleOf(existing) }] } };
  const before = [...state.byId.values()].filter((n) => doneBeforeRestart(tag, n.op));
  if (before.length) return fail(restartRefusal(before.map((n) => `заметка «${titleOf(n)}»`)));
  if (state.notes.length >= MAX_NOTES) return fail(`Заметок уже ${MAX_NOTES} — больше не поместится. Скажи человеку: пусть удалит ненужные или допишет в существующую (notes_edit append)`);
  const note: Note = {
    id,
    title: typeof args.title === "string" ? args.title.trim() : "",
    body: text,
    source: "agent",
    createdAt: new Date(clock(ctx)).toISOString(),
    updatedAt: 0,
    extra: {},
    ...(args.pinned === true ? { pinned: true } : {}),
    ...(tag ? { op: tag.id } : {}),
  };
  await vault.put(note);
  return { ok: true, data: { written: [{ id, title: titleOf(note) }] } };
}

const EDIT_KEYS = ["append", "replace", "text", "title", "pinned", "check", "trash", "restore"];

async function notesEdit(vault: NotesVault, args: Record<string, unknown>, ctx: NotesContext): Promise<ToolAnswer> {
  const tag = tagOf(ctx);
  const n = find(vault.state, args.id);
  if (!n) return fail("Заметки с таким id нет: возьми id из notes_query");
  if (alreadyDone(tag, n.op)) return { ok: true, data: { written: [{ id: n.id, title: titleOf(n), already: "эта правка уже сделана" }] } };
  if (doneBeforeRestart(tag, n.op)) return fail(restartRefusal([`заметка «${titleOf(n)}»`]));
  const given = EDIT_KEYS.filter((k) => args[k] !== undefined && !((k === "trash" || k === "restore") && args[k] === false));
  if (!given.length) return fail("Нечего менять: укажи append, replace, text, title, pinned, check, trash или restore");
  if (given.includes("append") && given.includes("text")) return fail("append и text — что-то одно: append дописывает, text заменяет текст целиком");
  if (given.includes("replace") && given.includes("text")) return fail("replace и text — что-то одно: replace меняет кусок, text — текст целиком");
  if (given.includes("text") && n.body.length > PART) return fail(`Заметка длиннее ${PART} знаков (${n.body.length}): целиком не заменяю — правь частью: replace { find, with } или append`);
  if (given.includes("trash") && given.includes("restore")) return fail("trash и restore — что-то одно");
  if (n.trashedAt && !given.includes("restore")) return fail("Заметка в корзине: сначала верни её (restore: true)");
  if (given.includes("restore") && !n.trashedAt) return fail("Эта заметка не в корзине — возвращать нечего. Удалённые заметки — notes_query с trashed: true");
  const next: Note = { ...n };
  const change: string[] = [];
  const report: Record<string, unknown> = {};
  if (given.includes("append")) {
    if (typeof args.append !== "string" || !args.append.trim()) return fail("append — строка, которую дописать");
    const r = appendLines(next.body, args.append);
    next.body = r.body;
    Object.assign(report, { added: r.added, skipped: r.skipped, unchecked: r.unchecked });
    change.push("append");
  }
  if (given.includes("replace")) {
    const r = args.replace as { find?: unknown; with?: unknown } | null;
    if (!r || typeof r !== "object" || typeof r.find !== "string" || !r.find || typeof r.with !== "string") return fail("replace — { find: точный фрагмент текста, with: чем заменить }");
    const count = next.body.split(r.find).length - 1;
    if (count === 0) return fail("replace: такого фрагмента в заметке нет — возьми точный текст из notes_query");
    if (count > 1) return fail(`replace: фрагмент встречается ${count} раза — возьми длиннее, чтобы он был один`);
    next.body = next.body.replace(r.find, () => r.with as string);
    change.push("replace");
  }
  if (given.includes("text")) {
    if (typeof args.text !== "string" || !args.text.trim()) return fail("text — новый текст целиком; удалить заметку — trash: true");
    next.body = args.text.trim();
    change.push("text");
  }
  if (given.includes("check")) {
    const c = args.check as { item?: unknown; done?: unknown } | null;
    if (!c || typeof c !== "object" || typeof c.item !== "string" || typeof c.done !== "boolean") return fail("check — { item: текст пункта, done: true или false }");
    const r = setChecked(next.body, c.item, c.done);
    if (!r.ok) return fail(r.error);
    next.body = r.body;
    report.item = r.item;
    change.push("check");
  }
  if (given.includes("title")) {
    const bad = checkTitle(args.title);
    if (bad) return fail(bad);
    next.title = (args.title as string).trim();
    change.push("title");
  }
  if (given.includes("pinned")) {
    if (typeof args.pinned !== "boolean") return fail("pinned — true или false");
    if (args.pinned) next.pinned = true;
    else delete next.pinned;
    change.push("pinned");
  }
  if (given.includes("trash")) {
    next.trashedAt = new Date(clock(ctx)).toISOString();
    change.push("trash");
  }
  if (given.includes("restore")) {
    delete next.trashedAt;
    change.push("restore");
  }
  if (next.body.length > MAX_BODY) return fail(`Текст станет длиннее ${MAX_BODY} знаков: начни новую заметку`);
  if (tag) next.op = tag.id;
  await vault.put(next);
  return { ok: true, data: { written: [{ id: n.id, title: titleOf(next), change, ...report }] } };
}

/** The notes' line for every model call: how many, and the pinned ones. */
const FROM_SECTION =
  "Человек пишет из раздела «Заметки»: просьба записать, составить список или чек-лист, дописать, отметить, убрать — про его заметки (notes_add, notes_edit), а не про файлы и программы на компьютере. Вопрос о чём-то из его жизни («какой у Миши размер обуви?», «когда поезд?») — сначала notes_query: ответ ищи в заметках и только потом где-то ещё. Вопрос о самом разделе («с чего начать?») — ответь сразу по описанию раздела, без инструментов.";

/** The notes line of every model call; from the notes section a second line says what the user's words are about. */
export function notesContextBlock(state: NotesState, opts: { fromSection?: boolean } = {}): string {
  return opts.fromSection ? `${notesLine(state)}\n${FROM_SECTION}` : notesLine(state);
}

function notesLine(state: NotesState): string {
  let line = `Заметки человека: ${state.notes.length}.`;
  const pinned: string[] = [];
  let size = 0;
  for (const n of state.notes.filter((x) => x.pinned).slice(0, 10)) {
    const entry = `«${titleOf(n)}» (id ${n.id})`;
    if (size + entry.length > 400) break;
    pinned.push(entry);
    size += entry.length + 2;
  }
  if (pinned.length) line += ` Закреплённые: ${pinned.join(", ")}.`;
  return line;
}
