// "Календарь": the month grid, the selected day with its events, tasks and
// free time, overdue and coming tasks, the hand-written form, the settings,
// the home-zone question and the card of what the section's last task wrote,
// all inside the section frame with the calendar chat at the bottom.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { currentLanguage } from "../../i18n/language";
import { useDictionary } from "../../i18n/useDictionary";
import { LIVE_STATUSES } from "../../chats/types";
import { mainWindowChats, useMainWindowChats } from "../../submit/mainWindow";
import type { NotificationPermission } from "../../records/calendar/notifications";
import { addDays, nextMonth, prevMonth } from "../../records/dates";
import { SectionFrame, frameTexts, type SectionTask } from "../frame";
import type { SectionStore } from "../../records/sections";
import type { VaultRecord } from "../../records/vault/types";
import {
  SETTINGS_ID,
  dayList,
  defaultSettings,
  freeWindows,
  nearbyItems,
  overdueTodos,
  setDone,
  undatedTodos,
  type CalEvent,
  type CalendarVault,
  type CalItem,
  type Occurrence,
  type Todo,
} from "../../records/calendar/model";
import { addMinutes, deviceZone, isoWeekday, localText, zonedToUtc } from "../../records/calendar/zones";
import { CalendarSettings } from "./CalendarSettings";
import { EventForm, type FormTarget } from "./EventForm";
import { dayTitle, monthTitle, remindLine, repeatLine, shortMonth, weekdayNames } from "../../records/calendar/labels";
import { zoneDative, zoneName } from "./zoneList";
import "./calendar.css";

export const VIEW_KEY = "velora-calendar-view-v1";
export const ZONE_KEY = "velora-calendar-zone-v1";
export const SEEN_KEY = "velora-calendar-seen-v1";
const DURATIONS = [30, 60, 120] as const;

/** The 42 days of a month's grid: from the week start on or before the 1st. */
export function gridDays(month: string, weekStart: 1 | 7): string[] {
  const first = `${month}-01`;
  const wd = isoWeekday(first);
  const back = weekStart === 1 ? wd - 1 : wd % 7;
  const start = addDays(first, -back);
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

/** A tool result's written entries as the calendar tools answer them. */
interface Written {
  id: string;
  kind?: string;
  title?: string;
  deleted?: boolean;
  change?: unknown;
  already?: string;
  endAssumed?: boolean;
}

/** What the task wrote (`calendar_add` and `calendar_edit` results), and a refused duplicate's record. */
export function taskWrites(task: SectionTask): { added: Written[]; edited: Written[]; duplicate: string | null } {
  const added: Written[] = [];
  const edited: Written[] = [];
  let duplicate: string | null = null;
  const calls = task.message.task?.toolCalls ?? [];
  for (const e of calls) {
    const name = e.call?.name;
    if (name !== "calendar_add" && name !== "calendar_edit") continue;
    const data = (e.result?.data ?? {}) as { written?: unknown; duplicate?: unknown };
    if (!e.result?.ok) {
      const dup = Array.isArray(data.duplicate) ? (data.duplicate[0] as { id?: unknown } | undefined) : undefined;
      if (typeof dup?.id === "string") duplicate = dup.id;
      continue;
    }
    for (const w of Array.isArray(data.written) ? data.written : []) {
      if (!w || typeof (w as Written).id !== "string" || (w as Written).already) continue;
      (name === "calendar_add" ? added : edited).push(w as Written);
    }
  }
  return { added, edited, duplicate };
}

const dayOf = (item: CalItem | undefined): string | null => (!item ? null : item.kind === "event" ? item.start.slice(0, 10) : item.due?.slice(0, 10) ?? null);

/** The user's words that started the task: the user message before its answer. */
function phraseOf(task: SectionTask): string {
  const chat = mainWindowChats().list.sectionChat("calendar");
  const messages = chat?.messages ?? [];
  const at = messages.findIndex((m) => m.id === task.message.id);
  for (let i = at - 1; i >= 0; i--) if (messages[i].role === "user") return messages[i].content;
  return "";
}

/** The last task of the calendar chat: its id and whether it still runs. */
function useLiveTask(): { id: string; live: boolean } | null {
  const list = mainWindowChats().list;
  const snapshot = useSyncExternalStore(list.subscribe, list.getSnapshot);
  return useMemo(() => {
    const chat = list.sectionChat("calendar");
    const messages = chat?.messages ?? [];
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (m.role === "assistant" && m.task) return { id: m.id, live: LIVE_STATUSES.has(String(m.task.status ?? "")) };
    }
    return null;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snapshot, list]);
}

export function CalendarScreen(props: { store: SectionStore; now?: number; permission?: () => Promise<NotificationPermission> }) {
  const dict = useDictionary();
  const d = dict.calendar;
  const language = currentLanguage();
  const store = props.store;
  const cal = store.calendar as CalendarVault;
  const vault = store.vault;
  useSyncExternalStore(
    (l) => vault.subscribe(l),
    () => vault.version,
  );
  const [clock, setClock] = useState(() => props.now ?? Date.now());
  useEffect(() => {
    if (props.now !== undefined) return;
    const t = setInterval(() => setClock(Date.now()), 30_000);
    return () => clearInterval(t);
  }, [props.now]);
  const now = props.now ?? clock;
  const tz = cal.tz;
  const device = useMemo(() => deviceZone(), []);
  const state = cal.state;
  const settings = state.settings ?? defaultSettings(device);
  const today = localText(now, tz).slice(0, 10);
  const [month, setMonth] = useState(today.slice(0, 7));
  const [selected, setSelected] = useState(today);
  const [picker, setPicker] = useState<number | null>(null);
  const [form, setForm] = useState<FormTarget | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [zoneAsk, setZoneAsk] = useState(false);
  const [aheadAll, setAheadAll] = useState(false);
  const zoneNames = d.zoneNames;

  const [seen] = useState(() => {
    const v = Number(globalThis.localStorage?.getItem(SEEN_KEY));
    return Number.isFinite(v) && v > 0 ? v : now;
  });
  useEffect(() => {
    const write = () => globalThis.localStorage?.setItem(SEEN_KEY, String(Date.now()));
    globalThis.localStorage?.setItem(VIEW_KEY, JSON.stringify({ view: "month" }));
    if (!globalThis.localStorage?.getItem(SEEN_KEY)) write();
    return write;
  }, []);
  const fresh = (item: CalItem) => item.source === "agent" && Date.parse(item.createdAt) > seen;

  // Opening: load and synchronise; a first clean synchronisation without a
  // settings record writes the defaults with this device's zone.
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        await vault.load();
        await vault.sync();
        if (!live || vault.lastError !== null) return;
        if (!vault.records.get(SETTINGS_ID) || vault.records.get(SETTINGS_ID)!.deleted) {
          await cal.putSettings(defaultSettings(device));
          await vault.sync();
        }
        if (!live) return;
        const s = cal.settings;
        if (s.tz !== device && globalThis.localStorage?.getItem(ZONE_KEY) !== device) setZoneAsk(true);
      } catch {
        /* the frame's offline line tells */
      }
    })();
    return () => void (live = false);
  }, [vault, cal, device]);

  const answerZone = async (move: boolean) => {
    globalThis.localStorage?.setItem(ZONE_KEY, device);
    setZoneAsk(false);
    if (!move) return;
    try {
      await cal.putSettings({ ...cal.settings, tz: device });
      void vault.sync().catch(() => undefined);
    } catch {
      setStatus({ text: d.form.failed, error: true });
    }
  };

  // The records as they were when the section's task began, for its undo.
  const liveTask = useLiveTask();
  const before = useRef<{ task: string; records: Map<string, VaultRecord> } | null>(null);
  if (liveTask?.live && before.current?.task !== liveTask.id) {
    before.current = { task: liveTask.id, records: new Map([...vault.records].map(([id, r]) => [id, { ...r, data: r.data ? structuredClone(r.data) : r.data }])) };
  }

  const taskEnded = useCallback(
    (task: SectionTask) => {
      const { added, edited, duplicate } = taskWrites(task);
      const first = [...added, ...edited].find((w) => !w.deleted)?.id ?? duplicate;
      if (!first) return;
      // The written record may arrive with the next synchronisation.
      const pick = () => {
        const day = dayOf(cal.state.byId.get(first));
        if (!day) return false;
        setSelected(day);
        setMonth(day.slice(0, 7));
        return true;
      };
      if (!pick()) void vault.sync().then(pick, () => undefined);
    },
    [cal, vault],
  );

  const run = async (fn: () => Promise<unknown>) => {
    try {
      await vault.writeThrough(async () => void (await fn()));
      void vault.sync().catch(() => undefined);
    } catch {
      setStatus({ text: d.form.failed, error: true });
    }
  };

  const days = useMemo(() => gridDays(month, settings.weekStart), [month, settings.weekStart]);
  const grid = useMemo(() => dayList(state, { from: days[0], to: days[41], tz, empty: true }), [state, days, tz]);
  const selectedItems = useMemo(() => dayList(state, { from: selected, to: selected, tz, empty: true })[0]?.items ?? [], [state, selected, tz]);
  const overdue = overdueTodos(state, today);
  const ahead = state.todos.filter((t) => !t.doneAt && t.due && t.due.slice(0, 10) > today);
  const undated = undatedTodos(state);
  const empty = state.events.length === 0 && state.todos.length === 0;

  // Free windows of an hour or more, from the earliest end of the day's single-day timed events on.
  const free = useMemo(() => {
    if (selected < today) return [];
    const timed = selectedItems.filter((o) => o.kind === "event" && !o.allDay && !o.endDate && o.end);
    if (!timed.length) return [];
    const earliest = timed.reduce((m, o) => (o.end! < m ? o.end! : m), "99:99");
    return freeWindows(state, { date: selected, minutes: 60, tz, now: selected === today ? now : undefined }).filter((w) => w.from >= earliest);
  }, [state, selected, selectedItems, today, tz, now]);

  const moveOverdue = (day: string) =>
    run(async () => {
      for (const t of overdue) await cal.putTodo({ ...t, due: day + (t.due ?? "").slice(10) });
    });

  const toggleDone = (t: Todo) => run(() => cal.putTodo(setDone(t, !t.doneAt, new Date(now).toISOString()).todo));

  const controls = (
    <>
      <button type="button" className="button-quiet" aria-label={d.header.prev(monthTitle(prevMonth(month), language))} onClick={() => setMonth(prevMonth(month))}>
        ‹
      </button>
      <button type="button" className="button-quiet calendar-month-title" aria-label={d.header.pick(monthTitle(month, language))} onClick={() => setPicker(picker === null ? Number(month.slice(0, 4)) : null)}>
        {monthTitle(month, language)}
      </button>
      <button type="button" className="button-quiet" aria-label={d.header.next(monthTitle(nextMonth(month), language))} onClick={() => setMonth(nextMonth(month))}>
        ›
      </button>
      {picker !== null && (
        <div role="dialog" aria-label={d.header.pick(monthTitle(month, language))} className="calendar-picker">
          <div>
            <button type="button" className="button-quiet" aria-label={d.header.prevYear} onClick={() => setPicker(picker - 1)}>
              ‹
            </button>
            <span>{picker}</span>
            <button type="button" className="button-quiet" aria-label={d.header.nextYear} onClick={() => setPicker(picker + 1)}>
              ›
            </button>
          </div>
          <div className="calendar-months">
            {Array.from({ length: 12 }, (_, i) => {
              const m = `${picker}-${String(i + 1).padStart(2, "0")}`;
              return (
                <button
                  key={m}
                  type="button"
                  aria-pressed={m === month}
                  onClick={() => {
                    setMonth(m);
                    setPicker(null);
                  }}
                >
                  {shortMonth(m, language)}
                </button>
              );
            })}
          </div>
        </div>
      )}
      <button
        type="button"
        className="button-quiet"
        onClick={() => {
          setSelected(today);
          setMonth(today.slice(0, 7));
        }}
      >
        {d.header.today}
      </button>
      <button type="button" className="button-quiet calendar-new" title={d.header.newRecordTitle} onClick={() => setForm({ kind: "new", date: selected })}>
        {d.header.newRecord}
      </button>
      <button type="button" className="button-quiet calendar-settings-open" onClick={() => setSettingsOpen(true)}>
        {d.header.settings}
      </button>
    </>
  );

  const recorded = (task: SectionTask) => {
    const { added, edited } = taskWrites(task);
    if (!added.length && !edited.length) return null;
    return (
      <RecordedCard
        task={task}
        cal={cal}
        tz={tz}
        today={today}
        before={before.current?.task === task.message.id ? before.current.records : null}
        onEdit={(id) => setForm({ kind: "edit", id })}
        run={run}
      />
    );
  };

  const statusLine = (
    <>
      {zoneAsk && !liveTask?.live && (
        <div className="frame-card calendar-zone-ask" role="alertdialog" aria-label={d.zone.question(zoneName(device, zoneNames))}>
          <strong>{d.zone.question(zoneName(device, zoneNames))}</strong>
          <span className="calendar-hint">{d.zone.text(zoneName(settings.tz, zoneNames))}</span>
          <button type="button" className="button-primary" onClick={() => void answerZone(true)}>
            {d.zone.move}
          </button>
          <button type="button" className="button-quiet" onClick={() => void answerZone(false)}>
            {d.zone.keep}
          </button>
        </div>
      )}
      {status && (
        <div className={`frame-line ${status.error ? "frame-error" : ""}`} role={status.error ? "alert" : "status"}>
          {status.text}
          <button type="button" className="button-quiet" onClick={() => setStatus(null)}>
            {d.dismiss}
          </button>
        </div>
      )}
    </>
  );

  const weekdays = weekdayNames(settings.weekStart, language);
  const itemLine = (o: Occurrence): string => {
    const src = o.source;
    const parts: string[] = [];
    if (src.kind === "event" && o.allDay && src.end && src.end > src.start) parts.push(`${dayTitle(src.start.slice(0, 10), today, d, language)} – ${dayTitle(src.end, today, d, language)}`);
    if (src.kind === "event" && !src.allDay && src.tz !== tz) {
      const own = localText(zonedToUtc(`${o.occurrence ?? src.start.slice(0, 10)}T${src.start.slice(11)}`, src.tz), src.tz).slice(11);
      if (own !== o.start) parts.push(d.days.inZone(own, zoneDative(src.tz, zoneNames)));
    }
    if (src.kind === "event" && src.place) parts.push(src.place);
    const rep = repeatLine(src.repeat, d, language);
    if (rep) parts.push(rep);
    const rem = remindLine(src.remind, o.allDay ? undefined : o.start, d);
    if (rem) parts.push(rem);
    return parts.join(" · ");
  };
  const timeOf = (o: Occurrence): string => (o.allDay ? (o.kind === "event" ? d.days.allDay : "") : o.kind === "todo" || o.endAssumed || !o.end ? o.start ?? "" : `${o.start}–${o.end}`);

  const todoRow = (t: Todo, label?: string) => (
    <li key={t.id} className="calendar-item">
      <input type="checkbox" aria-label={t.doneAt ? d.todos.uncheck(t.title) : d.todos.check(t.title)} checked={!!t.doneAt} onChange={() => void toggleDone(t)} />
      <button type="button" className="calendar-item-main" onClick={() => setForm({ kind: "edit", id: t.id })}>
        <span className="calendar-item-title">{t.title}</span>
        {t.repeat && (
          <span className="calendar-repeat" title={d.todos.repeats} aria-label={d.todos.repeats}>
            ↻
          </span>
        )}
        {label && <span className="calendar-item-sub">{label}</span>}
      </button>
    </li>
  );

  // Each free window goes after the last timed event that ended by its start.
  const dayRows: React.ReactNode[] = [];
  const placed = new Set<number>();
  const windowsAfter = (end: string | undefined) => {
    free.forEach((w, i) => {
      if (placed.has(i) || end === undefined || w.from < end) return;
      const later = selectedItems.some((o) => o.kind === "event" && !o.allDay && o.end && o.end > end && o.end <= w.from);
      if (later) return;
      placed.add(i);
      dayRows.push(
        <li key={`free-${w.from}`} className="calendar-free" aria-label={d.days.freeLabel(w.from, w.to)}>
          {d.days.free(w.from, w.to)}
        </li>,
      );
    });
  };
  for (const o of selectedItems) {
    const src = o.source;
    if (o.kind === "todo") {
      const t = src as Todo;
      const sub = [o.start, itemLine(o)].filter(Boolean).join(" · ");
      dayRows.push(
        <li key={`${o.id}-${o.date}`} className="calendar-item" data-done={o.done || undefined}>
          <input type="checkbox" aria-label={o.done ? d.todos.uncheck(o.title) : d.todos.check(o.title)} checked={o.done} onChange={() => void toggleDone(t)} />
          <button type="button" className="calendar-item-main" onClick={() => setForm({ kind: "edit", id: o.id })}>
            <span className="calendar-item-title">{o.title}</span>
            {o.repeat && (
              <span className="calendar-repeat" title={d.todos.repeats} aria-label={d.todos.repeats}>
                ↻
              </span>
            )}
            {fresh(src) && <span className="calendar-fresh">{d.fresh}</span>}
            {sub && <span className="calendar-item-sub">{sub}</span>}
          </button>
        </li>,
      );
      continue;
    }
    dayRows.push(
      <li key={`${o.id}-${o.date}`} className="calendar-item">
        <button type="button" className="calendar-item-main" onClick={() => setForm({ kind: "edit", id: o.id, occurrence: o.occurrence })}>
          <span className="calendar-item-time">{timeOf(o)}</span>
          <span className="calendar-item-title">{o.title}</span>
          {fresh(src) && <span className="calendar-fresh">{d.fresh}</span>}
          {itemLine(o) && <span className="calendar-item-sub">{itemLine(o)}</span>}
        </button>
      </li>,
    );
    if (!o.allDay && !o.endDate) windowsAfter(o.end);
  }

  return (
    <SectionFrame
      section="calendar"
      vault={vault}
      texts={frameTexts(d, d.field.manual)}
      controls={controls}
      recorded={recorded}
      onTaskEnded={taskEnded}
      onManual={() => setForm({ kind: "new", date: selected })}
      status={statusLine}
      question={(open) => (singleChoice(open.questions) ? <AgentQuestion /> : null)}
    >
      <div className="calendar-layout">
        <div className="calendar-grid" role="grid" aria-label={monthTitle(month, language)}>
          <div className="calendar-weekdays" role="row">
            {weekdays.map((w) => (
              <div key={w} role="columnheader">
                {w}
              </div>
            ))}
          </div>
          <div className="calendar-cells">
            {grid.map((day) => {
              const shown = day.items.filter((o) => !o.done);
              const chips = shown.length > 3 ? shown.slice(0, 2) : shown;
              const isToday = day.date === today;
              return (
                <button
                  key={day.date}
                  type="button"
                  role="gridcell"
                  className="calendar-cell"
                  data-date={day.date}
                  data-outside={day.date.slice(0, 7) !== month || undefined}
                  data-today={isToday || undefined}
                  aria-selected={day.date === selected}
                  aria-label={d.month.cell(dayTitle(day.date, today, d, language), shown.length, isToday)}
                  onClick={() => setSelected(day.date)}
                >
                  <span className="calendar-cell-day">{Number(day.date.slice(8, 10))}</span>
                  {chips.map((o) => (
                    <span key={`${o.id}-${o.start ?? ""}`} className="calendar-chip" data-kind={o.kind} data-fresh={fresh(o.source) || undefined}>
                      {o.kind === "event" && !o.allDay && o.start ? `${o.start} ${o.title}` : o.title}
                    </span>
                  ))}
                  {shown.length > 3 && <span className="calendar-more">{d.month.more(shown.length - 2)}</span>}
                </button>
              );
            })}
          </div>
        </div>

        <aside className="calendar-side">
          {empty && (
            <section className="calendar-empty">
              <h2>{d.empty.title}</h2>
              <p>{d.empty.text}</p>
              <ul aria-label={d.empty.examplesLabel}>
                {d.empty.examples.map((e) => (
                  <li key={e}>«{e}»</li>
                ))}
              </ul>
            </section>
          )}
          {overdue.length > 0 && (
            <section className="calendar-card calendar-overdue" aria-label={d.overdue.title(overdue.length)}>
              <h2>{d.overdue.title(overdue.length)}</h2>
              <ul>{overdue.map((t) => todoRow(t, dayTitle(t.due!.slice(0, 10), today, d, language)))}</ul>
              <div className="calendar-actions">
                <button type="button" className="button-quiet" onClick={() => void moveOverdue(today)}>
                  {d.overdue.allToday}
                </button>
                <button type="button" className="button-quiet" onClick={() => void moveOverdue(addDays(today, 1))}>
                  {d.overdue.tomorrow}
                </button>
              </div>
            </section>
          )}
          <section className="calendar-card calendar-day" aria-label={dayTitle(selected, today, d, language)}>
            <div className="calendar-card-head">
              <h2>{dayTitle(selected, today, d, language)}</h2>
              <button type="button" className="button-link" onClick={() => setForm({ kind: "new", date: selected })}>
                {d.days.add}
              </button>
            </div>
            {selectedItems.length === 0 ? <p className="calendar-hint">{d.days.nothing}</p> : <ul>{dayRows}</ul>}
          </section>
          {/* Under the day it is about, beside the month: the form covers neither. */}
          {form && (
            <EventForm
              key={JSON.stringify(form)}
              cal={cal}
              target={form}
              now={now}
              zoneNames={zoneNames}
              onClose={() => setForm(null)}
              onSaved={(date) => {
                setForm(null);
                if (date) {
                  setSelected(date);
                  setMonth(date.slice(0, 7));
                }
              }}
            />
          )}
          {ahead.length > 0 && (
            <section className="calendar-card" aria-label={d.todos.ahead}>
              <h2>{d.todos.ahead}</h2>
              <ul>{(aheadAll ? ahead : ahead.slice(0, 3)).map((t) => todoRow(t, dayTitle(t.due!.slice(0, 10), today, d, language)))}</ul>
              {ahead.length > 3 && (
                <button type="button" className="button-link" onClick={() => setAheadAll(!aheadAll)}>
                  {aheadAll ? d.todos.fewer : d.todos.all(ahead.length)}
                </button>
              )}
            </section>
          )}
          {undated.length > 0 && (
            <section className="calendar-card" aria-label={d.todos.undated}>
              <h2>{d.todos.undated}</h2>
              <ul>{undated.map((t) => todoRow(t))}</ul>
            </section>
          )}
        </aside>
      </div>
      {settingsOpen && (
        <CalendarSettings
          cal={cal}
          device={device}
          now={now}
          zoneNames={zoneNames}
          permission={props.permission}
          onClose={() => setSettingsOpen(false)}
          onStatus={(text, error) => setStatus({ text, error })}
        />
      )}
    </SectionFrame>
  );
}

/** The card of what the section's last task wrote, with its undo and the event's length. */
function RecordedCard(props: {
  task: SectionTask;
  cal: CalendarVault;
  tz: string;
  today: string;
  before: Map<string, VaultRecord> | null;
  onEdit: (id: string) => void;
  run: (fn: () => Promise<unknown>) => Promise<void>;
}) {
  const d = useDictionary().calendar;
  const language = currentLanguage();
  const { task, cal, tz, today } = props;
  const { added, edited } = taskWrites(task);
  const all = [...added, ...edited];
  if (!all.length) return null;
  const state = cal.state;
  const shown = all.slice(0, 3);
  const phrase = phraseOf(task);
  const single = added.length === 1 && edited.length === 0 ? (state.byId.get(added[0].id) as CalItem | undefined) : undefined;
  const event = single?.kind === "event" && !single.allDay ? (single as CalEvent) : undefined;
  // Chips only for a new timed event whose end nobody gave (or that a chip gave).
  const lasts = event && (event.end === undefined || (event.end && DURATIONS.some((m) => addMinutes(event.start, event.tz, m) === event.end))) ? event : undefined;
  const length = lasts ? (lasts.end ? DURATIONS.find((m) => addMinutes(lasts.start, lasts.tz, m) === lasts.end) ?? 60 : 60) : 60;
  const near = single ? nearbyItems(state, single, { tz }) : [];

  const undo = () =>
    props.run(async () => {
      for (const w of all) {
        const old = props.before?.get(w.id);
        if (old && !old.deleted && old.data) await cal.sync.putData(old.id, old.kind, old.data);
        // Without the record as it was, only what the task added can go: an edited record stays.
        else if ((old && old.deleted) || (!old && added.includes(w))) await cal.removeItem(w.id);
      }
    });

  return (
    <div className="calendar-recorded" aria-label={d.recorded.label}>
      <strong>{all.length === 1 ? d.recorded.title : d.recorded.many(all.length)}</strong>
      <ul>
        {shown.map((w) => {
          const item = state.byId.get(w.id);
          const day = dayOf(item);
          const time = item?.kind === "event" ? (item.allDay ? d.days.allDay : item.start.slice(11)) : item?.due && item.due.length > 10 ? item.due.slice(11) : "";
          const start = item?.kind === "event" && !item.allDay ? item.start.slice(11) : time || undefined;
          return (
            <li key={w.id}>
              <span className="calendar-item-title">{item?.title ?? w.title ?? ""}</span>
              {day && <span>{` · ${dayTitle(day, today, d, language)}${time ? `, ${time}` : ""}`}</span>}
              {item?.remind?.length ? <span>{` · ${remindLine(item.remind, start, d)}`}</span> : null}
              {w.deleted ? <span>{` · ${d.recorded.deleted}`}</span> : edited.includes(w) ? <span>{` · ${d.recorded.changed}`}</span> : null}
            </li>
          );
        })}
      </ul>
      {phrase && <span className="calendar-hint">{d.recorded.said(phrase)}</span>}
      {lasts && (
        <div role="group" aria-label={d.recorded.lastsLabel} className="calendar-chips">
          <span>{d.recorded.lasts}</span>
          {DURATIONS.map((m) => (
            <button
              key={m}
              type="button"
              aria-pressed={length === m}
              onClick={() => void props.run(() => cal.putEvent({ ...lasts, end: addMinutes(lasts.start, lasts.tz, m) }))}
            >
              {m === 30 ? d.recorded.min30 : m === 60 ? d.recorded.hour1 : d.recorded.hour2}
            </button>
          ))}
        </div>
      )}
      {single && (
        <div className="calendar-hint calendar-near">
          {near.length === 0
            ? d.recorded.nothingElse
            : `${near.some((n) => n.near) ? d.recorded.near : d.recorded.day} ${near.map((n) => [n.item.start, n.item.title].filter(Boolean).join(" ")).join(", ")}`}
        </div>
      )}
      {single && (
        <button type="button" className="button-quiet" onClick={() => props.onEdit(single.id)}>
          {d.recorded.edit}
        </button>
      )}
      <button type="button" className="button-quiet" onClick={() => void undo()}>
        {d.recorded.undo}
      </button>
    </div>
  );
}

type ChoiceQuestion = { question: string; options?: { label: string }[]; multiSelect?: boolean };

/** Exactly one question with options and a single choice: the calendar's own card asks it. */
export function singleChoice(questions: readonly unknown[] | undefined): boolean {
  const list = (questions ?? []) as ChoiceQuestion[];
  return list.length === 1 && !!list[0].options?.length && !list[0].multiSelect;
}

/**
 * The running task's one single-choice question, answered by a button; the
 * part of an option after " · " stands aside. "Не записывать" stops the task.
 */
export function AgentQuestion() {
  const d = useDictionary().calendar;
  const { list, queue, queueState } = useMainWindowChats();
  const chat = list.sectionChat("calendar");
  const open = chat ? queueState.questions.get(chat.id) : undefined;
  const questions = (open?.questions ?? []) as ChoiceQuestion[];
  if (!chat || !open || !singleChoice(questions)) return null;
  const q = questions[0];
  const messages = chat.messages;
  let phrase = "";
  for (let i = messages.length - 1; i >= 0; i--)
    if (messages[i].role === "user") {
      phrase = messages[i].content;
      break;
    }
  return (
    <div className="frame-card calendar-question" role="group" aria-label={d.ask.title}>
      <strong>{d.ask.title}</strong>
      {phrase && <span className="calendar-hint">{d.recorded.said(phrase)}</span>}
      <span>{q.question}</span>
      {q.options!.map((o) => {
        const [main, ...aside] = o.label.split(" · ");
        return (
          <button key={o.label} type="button" className="button-quiet" onClick={() => open.resolve({ [q.question]: o.label })}>
            {main}
            {aside.length > 0 && <span className="calendar-hint">{` ${aside.join(" · ")}`}</span>}
          </button>
        );
      })}
      <button type="button" className="button-quiet" onClick={() => queue.stop(chat.id)}>
        {d.ask.skip}
      </button>
      <span className="calendar-hint">{d.field.answerPlaceholder}</span>
    </div>
  );
}
