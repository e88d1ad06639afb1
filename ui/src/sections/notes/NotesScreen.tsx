// "Заметки": the notes grouped by recency with search by word forms, the editor
// that edits the text in place (check-lists as check boxes) and saves itself,
// the trash, the export into a folder, erasing everything, and the card of
// what the section's last task wrote, with its undo.

import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { LIVE_STATUSES } from "../../chats/types";
import { trackEvent } from "../../errors/telemetry";
import { useDictionary } from "../../i18n/useDictionary";
import { openPath } from "../../platform/native/files";
import { randomUuid } from "../../platform/uuid";
import { localDateText } from "../../records/dates";
import { SectionFrame, frameTexts, useSectionTask, type SectionTask } from "../frame";
import type { SectionStore } from "../../records/sections";
import type { VaultRecord } from "../../records/vault/types";
import { eraseSection, sectionTransport } from "../../records/vault/sections";
import type { SectionTransport } from "../../records/vault/transport";
import { displayTitle, MAX_BODY, MAX_TITLE, progress, removeChecked, searchNotes, snippet, TRASH_DAYS, uncheckAll, type Note, type NotesVault } from "../../records/notes/model";
import { exportNotes, nativeExportTools, type ExportTools } from "./exportNotes";
import { addItem, CHECK_LINE, itemLine, itemsOf, replaceSegment, splitSegments, textLines, type Segment } from "./segments";
import "./notes.css";

export const SAVE_DELAY_MS = 1_500;
export const SEARCH_LIMIT = 500;
const SEEN_KEY = "velora-notes-seen-v1";
const DAY = 86_400_000;

type Texts = ReturnType<typeof useDictionary>["notes"];

// ---- what the list and the editor show -------------------------------------------

const MARKER = /^\s*(?:#{1,6}\s+|>\s+|(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s*)?)/;

/** The meaningful lines of a body: markers removed, checked items left out. */
function meaningful(lines: readonly string[]): string {
  let out = "";
  for (const line of lines) {
    const m = CHECK_LINE.exec(line);
    if (m && m[3] !== " ") continue;
    const t = line.replace(MARKER, "").trim();
    if (!t) continue;
    out = out ? out + (/[.,;:!?…]$/.test(out) ? " " : ", ") + t : t;
  }
  return out;
}

const cut = (text: string, size: number) => (text.length > size ? `${text.slice(0, size - 1)}…` : text);

/** The row's preview: the lines after the title line. */
export function previewOf(note: Pick<Note, "title" | "body">): string {
  const lines = note.body.split("\n");
  const rest = note.title.trim() ? lines : lines.slice(lines.findIndex((l) => l.trim()) + 1);
  return cut(meaningful(rest), 140);
}

const startOfDay = (at: number) => {
  const d = new Date(at);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};
const mondayOf = (at: number) => {
  const d = new Date(startOfDay(at));
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7)).getTime();
};
const hhmm = (at: number) => {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

export function rowTime(at: number, now: number, d: Texts["dates"]): string {
  const day = startOfDay(at);
  const today = startOfDay(now);
  if (day === today) return hhmm(at);
  if (day === startOfDay(today - DAY / 2)) return d.yesterday;
  if (day >= mondayOf(now)) return d.weekdaysShort[(new Date(at).getDay() + 6) % 7];
  const date = new Date(at);
  const text = `${date.getDate()} ${d.monthsShort[date.getMonth()]}`;
  return date.getFullYear() === new Date(now).getFullYear() ? text : `${text} ${date.getFullYear()}`;
}

function changedText(at: number, now: number, d: Texts["dates"]): string {
  const day = startOfDay(at);
  const today = startOfDay(now);
  const date = new Date(at);
  let dayText = day === today ? d.today : day === startOfDay(today - DAY / 2) ? d.yesterday : d.dayMonth(date.getDate(), date.getMonth());
  if (day !== today && day !== startOfDay(today - DAY / 2) && date.getFullYear() !== new Date(now).getFullYear()) dayText += ` ${date.getFullYear()}`;
  return d.at(dayText, hhmm(at));
}

export interface Group {
  key: string;
  label: string;
  notes: Note[];
}

/** Pinned, this week (since Monday 00:00), then one group per month of the last change. */
export function groupNotes(notes: readonly Note[], now: number, d: Texts): Group[] {
  const groups: Group[] = [];
  const at = (key: string, label: string) => {
    let g = groups.find((x) => x.key === key);
    if (!g) groups.push((g = { key, label, notes: [] }));
    return g;
  };
  const monday = mondayOf(now);
  const year = new Date(now).getFullYear();
  for (const n of notes) {
    if (n.pinned) at("pinned", d.groups.pinned).notes.push(n);
    else if (n.updatedAt >= monday) at("week", d.groups.week).notes.push(n);
    else {
      const date = new Date(n.updatedAt);
      const month = d.dates.months[date.getMonth()];
      at(`${date.getFullYear()}-${date.getMonth()}`, date.getFullYear() === year ? month : d.dates.monthYear(month, date.getFullYear())).notes.push(n);
    }
  }
  return groups;
}

/** A list marker inside a one-line snippet: "- [ ]" or "- [x]" at a word start. */
const SNIPPET_CHECK = /(?<![^\s…])[-*+] \[([ xX])\]/g;

/**
 * A snippet with its hits marked and its check-list markers drawn as boxes, as
 * the editor shows them; a hit never reaches into a marker.
 */
function Marked(props: { text: string; ranges: readonly [number, number][] }): ReactNode {
  const { text, ranges } = props;
  const out: ReactNode[] = [];
  const plain = (from: number, to: number) => {
    let at = from;
    for (const [a, b] of ranges) {
      const start = Math.max(a, at);
      const end = Math.min(b, to);
      if (start >= end) continue;
      if (start > at) out.push(text.slice(at, start));
      out.push(<mark key={`m${start}`}>{text.slice(start, end)}</mark>);
      at = end;
    }
    if (at < to) out.push(text.slice(at, to));
  };
  let at = 0;
  for (const m of text.matchAll(SNIPPET_CHECK)) {
    plain(at, m.index);
    const done = m[1] !== " ";
    out.push(
      <span key={`c${m.index}`} className={done ? "notes-snippet-check notes-snippet-done" : "notes-snippet-check"}>
        {done ? "☑" : "☐"}
      </span>,
    );
    at = m.index + m[0].length;
  }
  plain(at, text.length);
  return <>{out}</>;
}

// ---- what a task wrote ---------------------------------------------------------------

export interface WrittenNote {
  id: string;
  created: boolean;
  parts: Array<{ change: string[]; added?: string[]; skipped?: string[]; unchecked?: string[]; item?: string; done?: boolean; pinned?: boolean }>;
}

/** The notes a task wrote, from its successful notes_add and notes_edit results, in order. */
export function taskNotes(task: SectionTask): WrittenNote[] {
  const out = new Map<string, WrittenNote>();
  const calls = (task.message.task as unknown as { toolCalls?: Array<{ call: { name: string; args?: unknown }; result: { ok: boolean; data?: unknown } }> })?.toolCalls ?? [];
  for (const e of calls) {
    if ((e.call.name !== "notes_add" && e.call.name !== "notes_edit") || !e.result.ok) continue;
    const written = (e.result.data as { written?: unknown } | undefined)?.written;
    const args = (e.call.args ?? {}) as { check?: { done?: unknown }; pinned?: unknown };
    for (const w of Array.isArray(written) ? written : []) {
      const id = (w as { id?: unknown }).id;
      if (typeof id !== "string" || (w as { already?: unknown }).already) continue;
      let entry = out.get(id);
      if (!entry) out.set(id, (entry = { id, created: false, parts: [] }));
      if (e.call.name === "notes_add") entry.created = true;
      else {
        const x = w as WrittenNote["parts"][number];
        entry.parts.push({ change: Array.isArray(x.change) ? x.change : [], added: x.added, skipped: x.skipped, unchecked: x.unchecked, item: x.item, done: args.check?.done === true, pinned: args.pinned === true });
      }
    }
  }
  return [...out.values()];
}

function whatWasDone(w: WrittenNote, note: Note | undefined, r: Texts["recorded"]): string {
  if (w.created) {
    const text = note ? cut(meaningful(note.body.split("\n")), 121).replace(/…$/, "") : "";
    return text ? `${r.created}: ${text.slice(0, 120)}` : r.created;
  }
  const out: string[] = [];
  for (const p of w.parts) {
    const list: string[] = [];
    if (p.change.includes("append")) {
      if (p.added?.length) list.push(r.appended(p.added.join(", ")));
      if (p.unchecked?.length) list.push(r.unchecked(p.unchecked.join(", ")));
      if (p.skipped?.length) list.push(r.skipped(p.skipped.join(", ")));
    }
    if (p.change.includes("check") && p.item) list.push(p.done ? r.checked(p.item) : r.uncheckedItem(p.item));
    if (p.change.includes("trash")) list.push(r.trashed);
    if (p.change.includes("restore")) list.push(r.restored);
    if (p.change.includes("text") || p.change.includes("replace")) list.push(r.replaced);
    if (p.change.includes("title")) list.push(r.renamed);
    if (p.change.includes("pinned")) list.push(p.pinned ? r.pinned : r.unpinned);
    out.push(...list);
  }
  return out.length ? out.join(" · ") : r.changed;
}

function userPhrase(chatMessages: readonly { id: string; role: string; content: string }[] | undefined, task: SectionTask): string {
  const list = chatMessages ?? [];
  const at = list.findIndex((m) => m.id === task.message.id);
  for (let i = at - 1; i >= 0; i--) if (list[i].role === "user") return list[i].content;
  return "";
}

// ---- the screen --------------------------------------------------------------------------

type Status = { text: string; error?: boolean; restore?: string; open?: string; openFailed?: boolean } | null;
type Confirm = { kind: "purge"; note: Note } | { kind: "erase" } | null;

export function NotesScreen(props: { store: SectionStore; now?: () => number; exportTools?: ExportTools }) {
  const dict = useDictionary();
  const d = dict.notes;
  const store = props.store;
  const notes = store.notes as NotesVault;
  const vault = store.vault;
  useSyncExternalStore(
    (l) => vault.subscribe(l),
    () => vault.version,
  );
  const clock = props.now ?? Date.now;
  const now = clock();
  const state = notes.state;

  const [query, setQuery] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [draft, setDraft] = useState<Note | null>(null);
  const [titleFocus, setTitleFocus] = useState(false);
  const [tooLong, setTooLong] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [trashOpen, setTrashOpen] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [seed, setSeed] = useState<{ text: string; key: number } | null>(null);
  const [lastTask, setLastTask] = useState<{ created: Set<string>; changed: Set<string> }>({ created: new Set(), changed: new Set() });
  const [, rerender] = useState(0);
  const focusLine = useRef<CaretTarget | null>(null);
  const editorRef = useRef<HTMLDivElement | null>(null);
  const [seen] = useState(() => {
    const v = Number(globalThis.localStorage?.getItem(SEEN_KEY));
    return Number.isFinite(v) && v > 0 ? v : clock();
  });

  // ---- the pending save ----
  const pending = useRef<Note | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  const saveNow = useCallback(async (): Promise<void> => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const note = pending.current;
    if (!note) return;
    const fresh = !notes.state.byId.has(note.id);
    const done = () => {
      if (pending.current === note) {
        pending.current = null;
        rerender((n) => n + 1);
      }
    };
    // A new note nobody wrote anything into is not kept.
    if (fresh && !note.title.trim() && !note.body.trim()) return done();
    try {
      await notes.put({ ...note, title: note.title.slice(0, MAX_TITLE) });
      if (fresh) trackEvent("notes_entry", { source: "form" });
      if (draftRef.current?.id === note.id) setDraft(null);
      done();
      void vault.sync().catch(() => undefined);
    } catch {
      setStatus({ text: d.offline, error: true });
    }
  }, [notes, vault, d]);

  const dropPending = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    pending.current = null;
  };

  // Opening: the store is read, synchronised, and notes trashed 30 days ago are removed for good.
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        await store.load();
        await vault.sync().catch(() => undefined);
        if (!live) return;
        if ((await notes.purgeOld(clock())) > 0) await vault.sync().catch(() => undefined);
      } catch {
        /* the frame's synchronisation reports the connection */
      }
    })();
    return () => void (live = false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, notes, vault]);

  // Leaving the screen (or the page) saves at once and marks what was seen.
  useEffect(() => {
    if (!globalThis.localStorage?.getItem(SEEN_KEY)) globalThis.localStorage?.setItem(SEEN_KEY, String(Date.now()));
    const onHide = () => void saveNow();
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      void saveNow();
      globalThis.localStorage?.setItem(SEEN_KEY, String(Date.now()));
    };
  }, [saveNow]);

  // What the notes were before the section's running task, for its undo.
  const { chat, task } = useSectionTask("notes");
  const taskLive = !!task && LIVE_STATUSES.has(task.status);
  // The copy taken while no task runs is what a task that starts next found.
  const idle = useRef<Map<string, VaultRecord> | null>(null);
  const taken = useRef<{ id: string; before: Map<string, VaultRecord> } | null>(null);
  useEffect(() => {
    if (!taskLive) idle.current = new Map(vault.records);
    else if (taken.current?.id !== task!.message.id) taken.current = { id: task!.message.id, before: idle.current ?? new Map(vault.records) };
  }, [vault, vault.version, taskLive, task]);

  // ---- the list ----
  const results = query.trim() ? searchNotes(state.notes, query, SEARCH_LIMIT) : null;
  const shownNotes = results ?? state.notes;
  const stored = selectedId ? state.byId.get(selectedId) : undefined;
  let current: Note | undefined;
  if (results) current = results.find((n) => n.id === selectedId) ?? results[0];
  else current = (stored && !stored.trashedAt ? stored : undefined) ?? (draft && draft.id === selectedId ? draft : undefined) ?? state.notes[0];
  if (current && pending.current?.id === current.id) current = pending.current;

  const select = (id: string) => {
    if (id === current?.id) return;
    void saveNow();
    if (draft && draft.id !== id && !pending.current) setDraft(null);
    setSelectedId(id);
    setTooLong(false);
    setTitleFocus(false);
  };

  const change = (next: Note) => {
    if (next.body.length > MAX_BODY) {
      setTooLong(true);
      return;
    }
    setTooLong(false);
    pending.current = next;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => void saveNow(), SAVE_DELAY_MS);
    rerender((n) => n + 1);
  };

  const newNote = () => {
    void saveNow();
    const note: Note = { id: randomUuid(), title: "", body: "", source: "form", createdAt: new Date(clock()).toISOString(), updatedAt: 0, extra: {} };
    setDraft(note);
    setSelectedId(note.id);
    setQuery("");
    setTooLong(false);
    focusLine.current = { line: 0 };
  };

  const trashNote = async (note: Note) => {
    if (pending.current?.id === note.id) await saveNow();
    if (!notes.state.byId.has(note.id)) {
      setDraft(null);
      return;
    }
    try {
      await notes.trash(note.id);
      setStatus({ text: d.note.trashed(displayTitle(note) || d.list.untitled), restore: note.id });
      void vault.sync().catch(() => undefined);
    } catch {
      setStatus({ text: d.offline, error: true });
    }
  };

  const restore = async (id: string) => {
    await notes.restore(id).catch(() => null);
    setStatus(null);
    void vault.sync().catch(() => undefined);
  };

  const runExport = async () => {
    setMenuOpen(false);
    await saveNow();
    const list = notes.state.notes;
    if (!list.length) {
      setStatus({ text: d.export.nothing });
      return;
    }
    try {
      const done = await exportNotes(list, d.export.folder(localDateText(new Date(clock()))), d.export.untitledFile, props.exportTools ?? nativeExportTools, d.export.pickTitle);
      if (done) setStatus({ text: d.export.saved(done.count, done.folder), open: done.path });
    } catch {
      setStatus({ text: d.export.failed, error: true });
    }
  };

  const erase = async () => {
    dropPending();
    setDraft(null);
    setConfirm(null);
    try {
      // The erase goes to the backend the store itself synchronises with.
      const own = vault.transport as Partial<SectionTransport>;
      await eraseSection(vault, typeof own.erase === "function" ? (own as SectionTransport) : sectionTransport("notes"));
      setStatus({ text: d.erase.done });
    } catch {
      setStatus({ text: d.erase.failed, error: true });
    }
  };

  const taskEnded = useCallback(
    (t: SectionTask) => {
      const run = t.message.task as unknown as { stopReason?: string; creditsWait?: unknown } | undefined;
      if (run?.stopReason === "credits" || run?.creditsWait) setStatus({ text: d.field.noCredits });
      const written = taskNotes(t);
      if (!written.length) return;
      setLastTask({ created: new Set(written.filter((w) => w.created).map((w) => w.id)), changed: new Set(written.filter((w) => !w.created).map((w) => w.id)) });
      trackEvent("notes_entry", { source: "phrase" });
    },
    [d],
  );

  const undo = async (t: SectionTask, written: WrittenNote[]) => {
    const prior = taken.current?.id === t.message.id ? taken.current.before : idle.current ?? new Map<string, VaultRecord>();
    try {
      await vault.writeThrough(async () => {
        for (const w of written) {
          const was = prior.get(w.id);
          if (was && !was.deleted && was.data) await vault.putData(w.id, was.kind, was.data as Record<string, unknown>);
          // A note the task only edited is never deleted for want of its earlier version.
          else if (w.created) await vault.remove(w.id, "note");
        }
      });
    } catch {
      setStatus({ text: d.offline, error: true });
    }
  };

  const recorded = (t: SectionTask) => {
    const written = taskNotes(t).filter((w) => vault.records.has(w.id));
    if (!written.length) return null;
    const r = d.recorded;
    const phrase = userPhrase(chat?.messages, t);
    return (
      <div className="notes-recorded" aria-label={r.label}>
        <div className="notes-recorded-head">
          <strong>{written.length === 1 ? r.title : r.titleMany(written.length)}</strong>
          {written.length === 1 && phrase && <span>{r.from(phrase)}</span>}
          <button type="button" className="button-quiet notes-recorded-undo" onClick={() => void undo(t, written)}>
            {r.undo}
          </button>
        </div>
        <ul>
          {written.slice(0, 3).map((w) => {
            const note = notes.state.byId.get(w.id);
            return (
              <li key={w.id}>
                {note && <span className="notes-recorded-title">{displayTitle(note) || d.list.untitled}</span>} <span>{whatWasDone(w, note, r)}</span>{" "}
                {note && !note.trashedAt && (
                  <button
                    type="button"
                    className="button-link"
                    onClick={() => {
                      setQuery("");
                      select(w.id);
                    }}
                  >
                    {r.open}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    );
  };

  const isFresh = (n: Note) => lastTask.created.has(n.id) || lastTask.changed.has(n.id) || (n.source === "agent" && Date.parse(n.createdAt) > seen);

  useEffect(() => {
    const target = focusLine.current;
    if (target === null || !editorRef.current) return;
    focusLine.current = null;
    placeCaret(editorRef.current, target);
  });

  // ---- header controls ----
  const total = state.notes.length + state.trashed.length;
  const controls = (
    <>
      <input className="notes-search" type="search" aria-label={d.search.label} placeholder={d.search.placeholder} value={query} onChange={(e) => setQuery(e.target.value)} />
      <button type="button" className="button-primary notes-new" title={d.header.newNoteTitle} onClick={newNote}>
        {d.header.newNote}
      </button>
      <div className="notes-menu">
        <button type="button" className="button-quiet" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
          {d.more.label}
        </button>
        {menuOpen && (
          <div role="menu" className="notes-menu-list">
            <button type="button" role="menuitem" onClick={() => (setMenuOpen(false), setTrashOpen(true))}>
              {d.more.trash}
            </button>
            <button type="button" role="menuitem" onClick={() => void runExport()}>
              {d.more.export}
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={total === 0}
              onClick={() => {
                setMenuOpen(false);
                void saveNow();
                setConfirm({ kind: "erase" });
              }}
            >
              {d.more.eraseAll}
            </button>
          </div>
        )}
      </div>
    </>
  );

  const statusLine = status && (
    <div className={`frame-line ${status.error ? "frame-error" : ""}`} role={status.error ? "alert" : "status"}>
      {status.text}
      {status.restore && (
        <button type="button" className="button-link" onClick={() => void restore(status.restore!)}>
          {d.note.restore}
        </button>
      )}
      {status.openFailed && <span className="frame-line-note">{d.export.openFailed}</span>}
      {status.open && !status.openFailed && (
        <button
          type="button"
          className="button-link"
          // The export stands whatever opens the folder: a failure to open says so beside it.
          onClick={() => void openPath(status.open!).catch(() => setStatus((s) => (s && s.open === status.open ? { ...s, openFailed: true } : s)))}
        >
          {d.export.open}
        </button>
      )}
      <button type="button" className="button-quiet" onClick={() => setStatus(null)}>
        {d.note.dismiss}
      </button>
    </div>
  );

  const empty = !state.notes.length && !draft && !query.trim();

  return (
    <SectionFrame
      section="notes"
      vault={vault}
      texts={frameTexts(d, d.field.manual, d.field.label)}
      controls={controls}
      recorded={recorded}
      onTaskEnded={taskEnded}
      onSend={() => void saveNow()}
      seed={seed}
      status={statusLine}
    >
      {empty ? (
        <div className="notes-empty">
          <h2>{d.empty.title}</h2>
          <p>{d.empty.body}</p>
          <ul aria-label={d.empty.examplesLabel}>
            {d.empty.examples.map((x) => (
              <li key={x}>
                <button type="button" className="button-link" onClick={() => setSeed({ text: x.replace(/…$/, " "), key: Date.now() })}>
                  {x}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : (
        <div className="notes-screen">
          <nav className="notes-list" aria-label={d.list.label}>
            {results && results.length === 0 ? (
              <div className="notes-nothing">
                <p>{d.search.nothing(query.trim())}</p>
                <button type="button" className="button-link" onClick={() => setSeed({ text: d.search.askDraft(query.trim()), key: Date.now() })}>
                  {d.search.ask}
                </button>
              </div>
            ) : (
              (results ? [{ key: "found", label: d.search.found(results.length), notes: results }] : groupNotes(shownNotes, now, d)).map((g) => (
                <Fragment key={g.key}>
                  <h3 className="notes-group">{g.label}</h3>
                  <ul>
                    {g.notes.map((n) => (
                      <NoteRow key={n.id} note={pending.current?.id === n.id ? pending.current : n} query={results ? query : ""} selected={current?.id === n.id} fresh={isFresh(n)} now={now} onSelect={() => select(n.id)} />
                    ))}
                  </ul>
                </Fragment>
              ))
            )}
          </nav>
          <div className="notes-editor" ref={editorRef}>
            {current ? (
              <Editor
                key={current.id}
                note={current}
                now={now}
                byTask={lastTask.created.has(current.id) || current.source === "agent" ? "written" : lastTask.changed.has(current.id) ? "changed" : null}
                titleFocus={titleFocus}
                setTitleFocus={setTitleFocus}
                tooLong={tooLong}
                onChange={change}
                onPin={(next) => {
                  change(next);
                  void saveNow();
                }}
                onTrash={() => void trashNote(current!)}
                focus={(line, column) => (focusLine.current = { line, column })}
              />
            ) : (
              <p className="frame-empty">{d.note.noSelection}</p>
            )}
          </div>
        </div>
      )}
      {trashOpen && (
        <div className="notes-panel" role="dialog" aria-label={d.trash.title}>
          <h2>{d.trash.title}</h2>
          <p className="notes-hint">{d.trash.lead}</p>
          {state.trashed.length === 0 ? (
            <p>{d.trash.empty}</p>
          ) : (
            <ul>
              {state.trashed.map((n) => {
                const left = Math.max(0, Math.ceil((Date.parse(n.trashedAt!) + TRASH_DAYS * DAY - now) / DAY));
                return (
                  <li key={n.id}>
                    <strong>{displayTitle(n) || d.list.untitled}</strong>
                    <span className="notes-hint">{previewOf(n)}</span>
                    <span className="notes-left">{d.trash.left(left)}</span>
                    <button type="button" className="button-quiet" onClick={() => void restore(n.id)}>
                      {d.trash.restore}
                    </button>
                    <button type="button" className="button-quiet" onClick={() => setConfirm({ kind: "purge", note: n })}>
                      {d.trash.purge}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <button type="button" className="button-quiet" onClick={() => setTrashOpen(false)}>
            {d.trash.close}
          </button>
        </div>
      )}
      {confirm && (
        <div className="notes-confirm" role="alertdialog" aria-label={confirm.kind === "purge" ? d.trash.purgeTitle(displayTitle(confirm.note) || d.list.untitled) : d.erase.title(total)}>
          <strong>{confirm.kind === "purge" ? d.trash.purgeTitle(displayTitle(confirm.note) || d.list.untitled) : d.erase.title(total)}</strong>
          <p>{confirm.kind === "purge" ? d.trash.purgeMessage : d.erase.message}</p>
          <button
            type="button"
            className="button-primary"
            onClick={() => {
              if (confirm.kind === "erase") void erase();
              else {
                const id = confirm.note.id;
                setConfirm(null);
                // Its "in the trash · Вернуть" line would offer back a note that is gone.
                setStatus((s) => (s?.restore === id ? null : s));
                void vault
                  .remove(id, "note")
                  .then(() => vault.sync())
                  .catch(() => undefined);
              }
            }}
          >
            {confirm.kind === "purge" ? d.trash.purge : d.erase.confirm}
          </button>
          <button type="button" className="button-quiet" onClick={() => setConfirm(null)}>
            {dict.common.actions.cancel}
          </button>
        </div>
      )}
    </SectionFrame>
  );
}

function NoteRow(props: { note: Note; query: string; selected: boolean; fresh: boolean; now: number; onSelect: () => void }) {
  const d = useDictionary().notes;
  const { note, query } = props;
  const title = displayTitle(note) || d.list.untitled;
  const titleHits = query ? snippet({ body: title }, query, 10_000) : null;
  const bodyHits = query ? snippet(note, query) : null;
  const p = progress(note.body);
  const preview = bodyHits ? null : previewOf(note);
  return (
    <li>
      <button type="button" className="notes-row" aria-current={props.selected || undefined} onClick={props.onSelect}>
        <span className="notes-row-head">
          <span className="notes-row-title">{titleHits ? <Marked text={titleHits.text} ranges={titleHits.ranges} /> : title}</span>
          {props.fresh && <span className="notes-fresh">{d.list.fresh}</span>}
          <span className="notes-row-time">{rowTime(note.updatedAt || props.now, props.now, d.dates)}</span>
        </span>
        <span className="notes-row-preview">
          {bodyHits ? <Marked text={bodyHits.text} ranges={bodyHits.ranges} /> : preview}
          {p && `${(bodyHits ? bodyHits.text : preview) ? " · " : ""}${d.list.progress(p.done, p.total)}`}
        </span>
      </button>
    </li>
  );
}

function Editor(props: {
  note: Note;
  now: number;
  byTask: "written" | "changed" | null;
  titleFocus: boolean;
  setTitleFocus: (on: boolean) => void;
  tooLong: boolean;
  onChange: (next: Note) => void;
  onPin: (next: Note) => void;
  onTrash: () => void;
  focus: (line: number, column?: number) => void;
}) {
  const d = useDictionary().notes;
  const { note, onChange } = props;
  const segments = splitSegments(note.body);
  const setBody = (body: string) => onChange({ ...note, body });
  const showTitle = !!note.title || props.titleFocus || !note.body.trim();
  const meta = note.updatedAt ? [d.note.changed(changedText(note.updatedAt, props.now, d.dates))] : [];
  if (props.byTask) meta.push(props.byTask === "written" ? d.note.writtenByVelora : d.note.editedByVelora);
  return (
    <article className="notes-note" aria-label={displayTitle(note) || d.list.untitled}>
      <div className="notes-note-head">
        {showTitle ? (
          <input
            className="notes-title"
            aria-label={d.note.titleLabel}
            placeholder={d.note.titlePlaceholder}
            maxLength={MAX_TITLE}
            value={note.title}
            onFocus={() => props.setTitleFocus(true)}
            onBlur={() => props.setTitleFocus(false)}
            onChange={(e) => onChange({ ...note, title: e.target.value.replace(/\r?\n/g, " ").slice(0, MAX_TITLE) })}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              props.focus(0, 0);
              props.setTitleFocus(false);
            }}
          />
        ) : (
          <span />
        )}
        <button type="button" className="button-quiet" onClick={() => props.onPin({ ...note, pinned: note.pinned ? undefined : true })}>
          {note.pinned ? d.note.unpin : d.note.pin}
        </button>
        <button type="button" className="button-quiet" onClick={props.onTrash}>
          {d.note.trash}
        </button>
      </div>
      {meta.length > 0 && <div className="notes-meta">{meta.join(" · ")}</div>}
      {segments.map((s, i) =>
        s.kind === "text" ? (
          <TextSegment
            key={`t${s.start}`}
            segment={s}
            last={i === segments.length - 1}
            afterList={i > 0 && segments[i - 1].kind === "list"}
            onLines={(lines, row, column) => {
              // The line being typed may turn into a list item, and its box into another one: the caret follows the line.
              props.focus(s.start + row, column);
              setBody(replaceSegment(segments, i, lines));
            }}
          />
        ) : (
          <ListSegment key={`l${s.start}`} segment={s} onLines={(lines, focus, column) => {
            if (focus !== undefined) props.focus(s.start + focus, column);
            setBody(replaceSegment(segments, i, lines));
          }} />
        ),
      )}
      {props.tooLong && (
        <p className="frame-line frame-error" role="alert">
          {d.note.tooLong}
        </p>
      )}
      <p className="notes-hint">{d.note.hint}</p>
    </article>
  );
}

/** Where the caret goes after a render: a body line, and a place in it (its end when not given). */
interface CaretTarget {
  line: number;
  column?: number;
}

/** Puts the caret on a body line, in the item box or the text box that holds the line now. */
function placeCaret(root: HTMLElement, { line, column }: CaretTarget): void {
  const place = (el: HTMLInputElement | HTMLTextAreaElement, at: number) => {
    if (el.ownerDocument.activeElement !== el) el.focus();
    if (el.selectionStart !== at || el.selectionEnd !== at) el.setSelectionRange(at, at);
  };
  const item = root.querySelector<HTMLInputElement>(`input[data-line="${line}"]`);
  if (item) {
    const at = column === undefined ? item.value.length : column - Number(item.dataset.prefix ?? 0);
    place(item, Math.min(item.value.length, Math.max(0, at)));
    return;
  }
  for (const box of root.querySelectorAll<HTMLTextAreaElement>("textarea[data-line]")) {
    const rows = box.value.split("\n");
    const row = line - Number(box.dataset.line);
    if (row < 0 || row >= rows.length) continue;
    const offset = rows.slice(0, row).reduce((n, r) => n + r.length + 1, 0);
    place(box, offset + Math.min(rows[row].length, column ?? rows[row].length));
    return;
  }
  root.querySelector<HTMLTextAreaElement>(`textarea[data-last="true"]`)?.focus();
}

function TextSegment(props: { segment: Segment; last: boolean; afterList: boolean; onLines: (lines: string[], row: number, column: number) => void }) {
  const d = useDictionary().notes;
  const value = props.segment.lines.join("\n");
  const ref = useRef<HTMLTextAreaElement | null>(null);
  // The box grows with its text, wrapped lines included.
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box || !box.scrollHeight) return;
    box.style.height = "auto";
    box.style.height = `${box.scrollHeight}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      className="notes-text"
      aria-label={d.note.bodyLabel}
      data-line={props.segment.start}
      data-last={props.last || undefined}
      rows={Math.max(props.last ? 3 : 1, props.segment.lines.length)}
      value={value}
      onChange={(e) => {
        const before = e.target.value.slice(0, e.target.selectionStart ?? e.target.value.length);
        const row = before.split("\n").length - 1;
        props.onLines(textLines(e.target.value, props.last && props.afterList), row, before.length - before.lastIndexOf("\n") - 1);
      }}
    />
  );
}

function ListSegment(props: { segment: Segment; onLines: (lines: string[], focus?: number, column?: number) => void }) {
  const d = useDictionary().notes;
  const { segment } = props;
  const items = itemsOf(segment);
  const open = items.filter((x) => !x.done);
  const done = items.filter((x) => x.done);
  const lines = segment.lines;
  const set = (at: number, line: string) => props.onLines(lines.map((l, i) => (i === at ? line : l)));
  const row = (item: (typeof items)[number]) => (
    <li key={item.at} className={item.done ? "notes-item notes-item-done" : "notes-item"}>
      <input type="checkbox" checked={item.done} aria-label={item.done ? d.note.uncheck(item.text) : d.note.check(item.text)} onChange={() => set(item.at, itemLine({ ...item, done: !item.done }, item.text))} />
      <input
        className="notes-item-text"
        aria-label={d.note.bodyLabel}
        data-line={segment.start + item.at}
        data-prefix={lines[item.at].length - item.text.length}
        value={item.text}
        onChange={(e) => set(item.at, itemLine(item, e.target.value))}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          const input = e.currentTarget;
          if (e.key === "Enter") {
            e.preventDefault();
            const cursor = input.selectionStart ?? item.text.length;
            const next = [...lines];
            next.splice(item.at, 1, itemLine(item, item.text.slice(0, cursor)), itemLine({ ...item, done: false }, item.text.slice(cursor)));
            // The caret stays before the text carried down, right after the new item's marker.
            props.onLines(next, item.at + 1, itemLine({ ...item, done: false }, "").length);
          } else if (e.key === "Backspace" && item.text === "") {
            e.preventDefault();
            const next = lines.filter((_, i) => i !== item.at);
            props.onLines(next, item.at - 1);
          }
        }}
      />
    </li>
  );
  return (
    <div className="notes-list-segment">
      <ul>{open.map(row)}</ul>
      <button
        type="button"
        className="button-link"
        aria-label={d.note.addItemLabel}
        onClick={() => {
          const r = addItem(lines);
          props.onLines(r.lines, r.at);
        }}
      >
        + {d.note.addItem}
      </button>
      {done.length > 0 && (
        <>
          <div className="notes-checked-bar">
            <span>{d.note.checked(done.length)}</span>
            <button type="button" className="button-quiet" onClick={() => props.onLines(uncheckAll(lines.join("\n")).split("\n"))}>
              {d.note.uncheckAll}
            </button>
            <button type="button" className="button-quiet" onClick={() => props.onLines(removeChecked(lines.join("\n")).split("\n"))}>
              {d.note.removeChecked}
            </button>
          </div>
          <ul>{done.map(row)}</ul>
        </>
      )}
    </div>
  );
}
