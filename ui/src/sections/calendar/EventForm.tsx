// The hand-written event or task: a new one, or an edit of a stored record.
// A repeating event asks which of its occurrences the edit or the deletion
// means, and the series edits of the model do the rest.

import { useEffect, useRef, useState } from "react";
import { currentLanguage } from "../../i18n/language";
import { useDictionary } from "../../i18n/useDictionary";
import { randomUuid } from "../../platform/uuid";
import { addDays, dayNumber, type RepeatRule } from "../../records/dates";
import { utf8Length } from "../../records/vault/VaultSync";
import {
  MAX_DATA_BYTES,
  deleteWithScope,
  itemData,
  splitSeries,
  type CalEvent,
  type CalendarVault,
  type CalItem,
  type Scope,
  type Todo,
} from "../../records/calendar/model";
import { localText, zonedToUtc } from "../../records/calendar/zones";
import { remindOption, repeatLine } from "../../records/calendar/labels";
import { zoneDative, type ZoneNames } from "./zoneList";
import { TimeField } from "./TimeField";

export const REMIND_VALUES = [0, 5, 10, 15, 30, 60, 120, 1440] as const;
const EVE = "eve";
type Remind = number | typeof EVE;

export type FormTarget = { kind: "new"; date: string } | { kind: "edit"; id: string; occurrence?: string };

interface Draft {
  kind: "event" | "todo";
  title: string;
  date: string;
  allDay: boolean;
  lastDay: string;
  start: string;
  end: string;
  time: string;
  /** Days from a timed event's start to its end. */
  endSpan: number;
  repeat: "" | RepeatRule["freq"] | "own";
  remind: Remind[];
  place: string;
  note: string;
}

const minutesOfDay = (hhmm: string): number => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3, 5));
const hhmm = (m: number): string => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
/** "Накануне в 20:00": the minutes from 20:00 of the day before to the start. */
export const eveMinutes = (start: string): number => 240 + minutesOfDay(start);

function draftOf(item: CalItem | null, target: FormTarget, ctx: { now: number; tz: string; defaultRemind: number }): Draft {
  if (!item) {
    const date = target.kind === "new" ? target.date : localText(ctx.now, ctx.tz).slice(0, 10);
    const hour = Math.min(23, Number(localText(ctx.now, ctx.tz).slice(11, 13)) + 1);
    return { kind: "event", title: "", date, allDay: false, lastDay: date, start: hhmm(hour * 60), end: hhmm(Math.min(hour * 60 + 60, 23 * 60 + 59)), time: "", endSpan: 0, repeat: "", remind: [ctx.defaultRemind], place: "", note: "" };
  }
  const repeat: Draft["repeat"] = !item.repeat ? "" : (item.repeat.interval ?? 1) === 1 && !item.repeat.byDay?.length && !item.repeat.until && !item.repeat.count ? item.repeat.freq : "own";
  if (item.kind === "event") {
    const occurrence = target.kind === "edit" && target.occurrence ? target.occurrence : item.start.slice(0, 10);
    const shift = dayNumber(occurrence) - dayNumber(item.start.slice(0, 10));
    const start = item.allDay ? "" : item.start.slice(11, 16);
    const endText = item.end ?? "";
    const end = item.allDay ? "" : endText ? endText.slice(11, 16) : hhmm(Math.min(minutesOfDay(start) + 60, 23 * 60 + 59));
    const remind: Remind[] = (item.remind ?? []).map((m) => (!item.allDay && m === eveMinutes(start) ? EVE : m));
    return {
      kind: "event",
      title: item.title,
      date: occurrence,
      allDay: item.allDay,
      lastDay: item.allDay && endText ? addDays(endText.slice(0, 10), shift) : occurrence,
      start,
      end,
      time: "",
      endSpan: !item.allDay && endText ? dayNumber(endText.slice(0, 10)) - dayNumber(item.start.slice(0, 10)) : 0,
      repeat,
      remind,
      place: item.place ?? "",
      note: item.note ?? "",
    };
  }
  return {
    kind: "todo",
    title: item.title,
    date: item.due?.slice(0, 10) ?? "",
    allDay: false,
    lastDay: "",
    start: "",
    end: "",
    time: item.due && item.due.length > 10 ? item.due.slice(11, 16) : "",
    endSpan: 0,
    repeat,
    remind: [...(item.remind ?? [])],
    place: "",
    note: item.note ?? "",
  };
}

export function EventForm(props: {
  cal: CalendarVault;
  target: FormTarget;
  now: number;
  zoneNames: ZoneNames;
  onClose: () => void;
  onSaved: (date: string | null) => void;
}) {
  const d = useDictionary().calendar;
  const f = d.form;
  const { cal, target, now } = props;
  const tz = cal.tz;
  const item = target.kind === "edit" ? cal.state.byId.get(target.id) ?? null : null;
  const settings = cal.settings;
  const [draft, setDraft] = useState<Draft>(() => draftOf(item, target, { now, tz, defaultRemind: settings.defaultRemind }));
  const [error, setError] = useState<string | null>(null);
  const [ask, setAsk] = useState<"edit" | "delete" | "confirmDelete" | null>(null);
  const set = (patch: Partial<Draft>) => setDraft((x) => ({ ...x, ...patch }));
  const isEvent = draft.kind === "event";
  const repeating = item?.kind === "event" && !!item.repeat;
  const occurrence = target.kind === "edit" ? target.occurrence : undefined;
  // The form opens under the day's card: its top is brought into view, the rest scrolls, and its
  // actions keep to the bottom edge of what shows.
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => headingRef.current?.scrollIntoView?.({ block: "nearest" }), []);

  if (target.kind === "edit" && !item) {
    return (
      <div className="calendar-form" role="dialog" aria-label={f.editEvent}>
        <p>{f.missing}</p>
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {f.close}
        </button>
      </div>
    );
  }

  const remindValue = (r: Remind, start: string): number => (r === EVE ? eveMinutes(start || "00:00") : r);
  const remindList = (): number[] => {
    const start = isEvent ? draft.start : draft.time;
    return [...new Set(draft.remind.map((r) => remindValue(r, start)))].sort((a, b) => b - a);
  };

  const repeatRule = (): RepeatRule | undefined => {
    if (!draft.repeat) return undefined;
    if (draft.repeat === "own") return item?.repeat;
    return { freq: draft.repeat };
  };

  // The record as the form has it, starting on `startDay` (the form's day unless
  // a whole series moves); null with the error shown when it cannot be written.
  const build = (startDay = draft.date): CalItem | null => {
    const title = draft.title.replace(/[\r\n]+/g, " ").trim();
    const problem =
      !title
        ? f.titleNeeded
        : title.length > 200
          ? f.tooLong.title
          : draft.place.length > 200
            ? f.tooLong.place
            : draft.note.length > 2000
              ? f.tooLong.note
              : isEvent && !draft.allDay && draft.endSpan === 0 && draft.end < draft.start
                ? f.endBeforeStart
                : isEvent && draft.allDay && draft.lastDay && draft.lastDay < draft.date
                  ? f.endBeforeStart
                  : null;
    if (problem) {
      setError(problem);
      return null;
    }
    const base = {
      id: item?.id ?? randomUuid(),
      title,
      source: item?.source ?? ("form" as const),
      createdAt: item?.createdAt ?? new Date(now).toISOString(),
      updatedAt: item?.updatedAt ?? now,
      extra: item?.extra ?? {},
      ...(item?.op ? { op: item.op } : {}),
      ...(draft.note.trim() ? { note: draft.note } : {}),
    };
    let out: CalItem;
    if (isEvent) {
      const ev: CalEvent = {
        ...base,
        kind: "event",
        allDay: draft.allDay,
        start: draft.allDay ? startDay : `${startDay}T${draft.start}`,
        tz: item?.kind === "event" ? item.tz : tz,
        ...(draft.place.trim() ? { place: draft.place.trim() } : {}),
      };
      if (draft.allDay) {
        if (draft.lastDay && draft.lastDay > draft.date) ev.end = addDays(startDay, dayNumber(draft.lastDay) - dayNumber(draft.date));
      } else if (draft.endSpan > 0 || draft.end > draft.start) ev.end = `${addDays(startDay, draft.endSpan)}T${draft.end}`;
      const rule = repeatRule();
      if (rule) ev.repeat = rule;
      const remind = draft.allDay ? remindList().slice(0, 1) : remindList();
      if (remind.length) ev.remind = remind;
      if (item?.kind === "event" && item.skip && rule) ev.skip = item.skip;
      out = ev;
    } else {
      const due = draft.date ? (draft.time ? `${draft.date}T${draft.time}` : draft.date) : undefined;
      const todo: Todo = { ...base, kind: "todo" };
      if (due) todo.due = due;
      if (due && draft.time) todo.tz = item?.kind === "todo" && item.tz ? item.tz : tz;
      const rule = due ? repeatRule() : undefined;
      if (rule) {
        todo.repeat = rule;
        const old = item?.kind === "todo" ? item : null;
        // The repetition keeps counting from its anchor while neither it nor the day changed.
        todo.anchor = old?.anchor && old.due?.slice(0, 10) === draft.date && JSON.stringify(old.repeat) === JSON.stringify(rule) ? old.anchor : draft.date;
      }
      const remind = remindList();
      if (due && remind.length) todo.remind = remind;
      if (item?.kind === "todo" && item.doneAt) todo.doneAt = item.doneAt;
      out = todo;
    }
    if (utf8Length(JSON.stringify(itemData(out))) > MAX_DATA_BYTES) {
      setError(f.tooLong.bytes);
      return null;
    }
    return out;
  };

  const write = async (fn: () => Promise<void>, date: string | null) => {
    try {
      await cal.sync.writeThrough(fn);
      void cal.sync.sync().catch(() => undefined);
      props.onSaved(date);
    } catch {
      setError(f.failed);
    }
  };

  const save = (scope?: Scope) => {
    const built = build();
    if (!built) return;
    const date = draft.date || null;
    if (!repeating || !item || item.kind !== "event" || built.kind !== "event") {
      void write(async () => void (await cal.putItem(built)), date);
      return;
    }
    if (!scope) {
      setAsk("edit");
      return;
    }
    const occ = occurrence ?? item.start.slice(0, 10);
    let edited: CalEvent = built;
    if (scope === "all" || (scope === "following" && occ === item.start.slice(0, 10))) {
      // The whole series moves by the days this occurrence moved.
      const whole = build(addDays(item.start.slice(0, 10), dayNumber(draft.date) - dayNumber(occ)));
      if (!whole || whole.kind !== "event") return;
      edited = whole;
    } else if (scope === "one") delete edited.repeat;
    const split = splitSeries(item, scope, occ, edited, { id: randomUuid(), now: new Date(now).toISOString() });
    // A piece cut off the series by hand is the user's own record.
    const written = split.written.id === item.id ? split.written : { ...split.written, source: "form" as const };
    void write(async () => {
      if (split.old) await cal.putItem(split.old);
      await cal.putItem(written);
    }, date);
  };

  const remove = (scope?: Scope) => {
    if (!item) return;
    if (item.kind === "event" && item.repeat) {
      if (!scope) return setAsk("delete");
      const result = deleteWithScope(item, scope, occurrence ?? item.start.slice(0, 10));
      void write(async () => {
        if (result.remove) await cal.removeItem(item.id);
        else await cal.putItem(result.keep);
      }, null);
      return;
    }
    if (ask !== "confirmDelete") return setAsk("confirmDelete");
    void write(async () => void (await cal.removeItem(item.id)), null);
  };

  const heading = item ? (item.kind === "event" ? f.editEvent : f.editTodo) : f.newTitle;
  const recordZone = item?.kind === "event" ? item.tz : item?.kind === "todo" ? item.tz : undefined;
  const zoneTime = isEvent ? draft.start : draft.time;
  let zoneHint = "";
  if (recordZone && recordZone !== tz && draft.date && zoneTime) {
    const at = zonedToUtc(`${draft.date}T${zoneTime}`, recordZone);
    if (localText(at, tz).slice(11) !== zoneTime) zoneHint = d.days.inZone(zoneTime, zoneDative(recordZone, props.zoneNames));
  }
  const startForEve = isEvent ? draft.start : draft.time;
  const remindChoices = (current: Remind): Remind[] => {
    const list: Remind[] = [...REMIND_VALUES];
    if (typeof current === "number" && !list.includes(current)) list.push(current);
    if (isEvent && !draft.allDay) list.push(EVE);
    return list;
  };
  const remindText = (r: Remind) => (r === EVE ? f.remindEve : remindOption(r, d));
  const addRemind = () => {
    const chosen = draft.remind.map((r) => remindValue(r, startForEve));
    const next: Remind | undefined =
      isEvent && !draft.allDay && !draft.remind.includes(EVE) ? EVE : !chosen.includes(1440) ? 1440 : REMIND_VALUES.find((v) => !chosen.includes(v));
    if (next !== undefined) set({ remind: [...draft.remind, next] });
  };
  const canRemind = isEvent || !!draft.time || !!draft.date;

  return (
    <div className="calendar-form" role="dialog" aria-label={heading}>
      <h2 ref={headingRef}>{heading}</h2>
      {!item && (
        <div role="radiogroup" aria-label={f.kind} className="calendar-chips">
          {(["event", "todo"] as const).map((k) => (
            <button
              key={k}
              type="button"
              role="radio"
              aria-checked={draft.kind === k}
              onClick={() => set(k === "todo" ? { kind: k, remind: [], time: "" } : { kind: k, remind: [settings.defaultRemind], date: draft.date || localText(now, tz).slice(0, 10) })}
            >
              {k === "event" ? f.event : f.todo}
            </button>
          ))}
        </div>
      )}
      <label>
        {f.title}
        <input
          aria-label={f.title}
          maxLength={200}
          placeholder={isEvent ? f.titleEvent : f.titleTodo}
          value={draft.title}
          onChange={(e) => set({ title: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      <label>
        {f.day}
        <input type="date" aria-label={f.day} value={draft.date} onChange={(e) => set({ date: e.target.value, lastDay: draft.lastDay < e.target.value ? e.target.value : draft.lastDay })} />
      </label>
      {!isEvent && draft.date && (
        <button type="button" className="button-quiet" onClick={() => set({ date: "", time: "", repeat: "", remind: [] })}>
          {f.noDay}
        </button>
      )}
      {isEvent && (
        <label className="calendar-check">
          <input type="checkbox" checked={draft.allDay} onChange={(e) => set({ allDay: e.target.checked })} />
          {f.allDay}
        </label>
      )}
      {isEvent && draft.allDay && (
        <label>
          {f.lastDay}
          <input type="date" aria-label={f.lastDay} value={draft.lastDay} min={draft.date} onChange={(e) => set({ lastDay: e.target.value })} />
        </label>
      )}
      {isEvent && !draft.allDay && (
        <div className="calendar-row">
          <label>
            {f.start}
            <TimeField
              label={f.start}
              value={draft.start}
              onChange={(value) => {
                // The duration stays when the start moves.
                setDraft((x) => {
                  const length = minutesOfDay(x.end) - minutesOfDay(x.start);
                  return { ...x, start: value, end: hhmm(Math.min(23 * 60 + 59, minutesOfDay(value) + Math.max(0, length))) };
                });
              }}
            />
          </label>
          <label>
            {f.end}
            <TimeField label={f.end} value={draft.end} onChange={(value) => set({ end: value })} />
          </label>
        </div>
      )}
      {!isEvent && draft.date && (
        <label>
          {f.time}
          <TimeField
            label={f.time}
            value={draft.time}
            optional
            onChange={(value) => {
              if (!value) set({ time: "", remind: [] });
              else setDraft((x) => ({ ...x, time: value, remind: x.remind.length ? x.remind : [0] }));
            }}
          />
        </label>
      )}
      {zoneHint && <div className="calendar-hint">{zoneHint}</div>}
      {(isEvent || draft.date) && (
        <label>
          {f.repeat}
          <select aria-label={f.repeat} value={draft.repeat} onChange={(e) => set({ repeat: e.target.value as Draft["repeat"] })}>
            <option value="">{d.repeat.none}</option>
            <option value="day">{d.repeat.day}</option>
            <option value="week">{d.repeat.week}</option>
            <option value="month">{d.repeat.month}</option>
            <option value="year">{d.repeat.year}</option>
            {item?.repeat && draft.repeat === "own" && <option value="own">{repeatLine(item.repeat, d, currentLanguage())}</option>}
          </select>
        </label>
      )}
      {canRemind && (
        <fieldset className="calendar-remind">
          <legend>{f.remind}</legend>
          {draft.remind.length === 0 && (
            <select aria-label={f.remind} value="none" onChange={(e) => e.target.value !== "none" && set({ remind: [e.target.value === EVE ? EVE : Number(e.target.value)] })}>
              <option value="none">{f.remindNone}</option>
              {remindChoices("none" as unknown as Remind).map((r) => (
                <option key={String(r)} value={String(r)}>
                  {remindText(r)}
                </option>
              ))}
            </select>
          )}
          {draft.remind.map((r, i) => (
            <select
              key={i}
              aria-label={`${f.remind} ${i + 1}`}
              value={String(r)}
              onChange={(e) => {
                const v = e.target.value;
                const next = [...draft.remind];
                if (v === "none") next.splice(i, 1);
                else next[i] = v === EVE ? EVE : Number(v);
                set({ remind: next });
              }}
            >
              <option value="none">{f.remindNone}</option>
              {remindChoices(r).map((c) => (
                <option key={String(c)} value={String(c)}>
                  {remindText(c)}
                </option>
              ))}
            </select>
          ))}
          {draft.remind.length > 0 && draft.remind.length < 3 && !(isEvent && draft.allDay) && (
            <button type="button" className="button-quiet" onClick={addRemind}>
              {f.remindMore}
            </button>
          )}
        </fieldset>
      )}
      {isEvent && (
        <label>
          {f.where}
          <input aria-label={f.where} maxLength={200} value={draft.place} onChange={(e) => set({ place: e.target.value })} />
        </label>
      )}
      <label>
        {f.note}
        <textarea aria-label={f.note} maxLength={2000} value={draft.note} onChange={(e) => set({ note: e.target.value })} />
      </label>
      {error && (
        <div className="frame-line frame-error" role="alert">
          {error}
        </div>
      )}
      {(ask === "edit" || ask === "delete") && (
        <div role="alertdialog" aria-label={f.scopeTitle} className="calendar-confirm">
          <strong>{f.scopeTitle}</strong>
          <p>{ask === "edit" ? f.scopeEditText : f.scopeDeleteText}</p>
          {(["one", "following", "all"] as const).map((s) => (
            <button key={s} type="button" className="button-quiet" onClick={() => (setAsk(null), ask === "edit" ? save(s) : remove(s))}>
              {s === "one" ? f.scopeOne : s === "following" ? f.scopeFollowing : f.scopeAll}
            </button>
          ))}
          <button type="button" className="button-quiet" onClick={() => setAsk(null)}>
            {f.cancel}
          </button>
        </div>
      )}
      {ask === "confirmDelete" && item && (
        <div role="alertdialog" aria-label={f.deleteTitle(item.title)} className="calendar-confirm">
          <strong>{f.deleteTitle(item.title)}</strong>
          <p>{f.deleteText}</p>
          <button type="button" className="button-primary" onClick={() => remove()}>
            {f.deleteConfirm}
          </button>
          <button type="button" className="button-quiet" onClick={() => setAsk(null)}>
            {f.cancel}
          </button>
        </div>
      )}
      <div className="calendar-form-actions">
        <button type="button" className="button-primary" onClick={() => save()}>
          {item ? f.saveChanges : f.save}
        </button>
        {item && (
          <button type="button" className="button-quiet" onClick={() => remove()}>
            {f.delete}
          </button>
        )}
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {f.cancel}
        </button>
      </div>
    </div>
  );
}
