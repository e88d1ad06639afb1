// "Настройки календаря": where reminders go, how early, what they say, the
// day's start, the home zone, the week's first day, and erasing everything.
// Every change is written to the settings record and synchronised at once.

import { useEffect, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { notificationsOpenSettings } from "../../platform/native/notifications";
import { deliversToComputer, shellNotifier, type NotificationPermission } from "../../records/calendar/notifications";
import { eraseSection, sectionTransport } from "../../records/vault/sections";
import type { CalendarVault, CalSettings, Channel } from "../../records/calendar/model";
import { REMIND_VALUES } from "./EventForm";
import { remindOption } from "../../records/calendar/labels";
import { zoneChoices, zoneLabel, type ZoneNames } from "./zoneList";

const CHANNEL_ORDER: readonly Channel[] = ["push", "telegram", "max", "vk", "pc"];

/** 05:00 to 12:00 every half hour, and the stored value when it is another. */
export function dayStartChoices(stored: string): string[] {
  const out: string[] = [];
  for (let m = 5 * 60; m <= 12 * 60; m += 30) out.push(`${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`);
  if (!out.includes(stored)) out.push(stored);
  return out.sort();
}

export function CalendarSettings(props: {
  cal: CalendarVault;
  device: string;
  now: number;
  zoneNames: ZoneNames;
  permission?: () => Promise<NotificationPermission>;
  onClose: () => void;
  onStatus: (text: string, error: boolean) => void;
}) {
  const d = useDictionary().calendar;
  const s = d.settings;
  const { cal } = props;
  const settings = cal.settings;
  const [erase, setErase] = useState(false);
  const [permission, setPermission] = useState<NotificationPermission | null>(null);
  const count = cal.state.events.length + cal.state.todos.length;

  useEffect(() => {
    let live = true;
    (props.permission ?? shellNotifier.permission)()
      .catch(() => "unsupported" as const)
      .then((p) => live && setPermission(p));
    return () => void (live = false);
  }, [props.permission]);

  const change = async (patch: Partial<CalSettings>) => {
    try {
      await cal.putSettings({ ...settings, ...patch });
      await cal.sync.sync().catch(() => undefined);
    } catch {
      props.onStatus(d.form.failed, true);
    }
  };

  const toggleChannel = (c: Channel, on: boolean) => {
    const next = CHANNEL_ORDER.filter((x) => (x === c ? on : settings.channels.includes(x)));
    void change({ channels: next });
  };

  const remindValues: number[] = [...REMIND_VALUES];
  if (!remindValues.includes(settings.defaultRemind)) remindValues.push(settings.defaultRemind);
  remindValues.sort((a, b) => a - b);
  const here = deliversToComputer(settings.channels);

  return (
    <div className="calendar-form calendar-settings" role="dialog" aria-label={s.title}>
      <div className="calendar-panel-head">
        <h2>{s.title}</h2>
        <button type="button" className="button-quiet" onClick={props.onClose}>
          {s.close}
        </button>
      </div>

      <section aria-label={s.reminders}>
        <h3>{s.reminders}</h3>
        <div role="group" aria-label={s.channels}>
          {CHANNEL_ORDER.map((c) => (
            <label key={c} className="calendar-check">
              <input type="checkbox" role="switch" checked={settings.channels.includes(c)} onChange={(e) => toggleChannel(c, e.target.checked)} />
              {s.channelNames[c]}
            </label>
          ))}
        </div>
        {here && permission === "denied" && (
          <div className="calendar-hint">
            {s.osDenied}{" "}
            <button type="button" className="button-link" onClick={() => void notificationsOpenSettings().catch(() => undefined)}>
              {s.osOpen}
            </button>
          </div>
        )}
        {here && permission === "not_determined" && (
          <div className="calendar-hint">
            {s.osAsk}{" "}
            <button type="button" className="button-link" onClick={() => void shellNotifier.request().then(setPermission, () => undefined)}>
              {s.osAllow}
            </button>
          </div>
        )}
        <label>
          {s.defaultRemind}
          <select aria-label={s.defaultRemind} value={settings.defaultRemind} onChange={(e) => void change({ defaultRemind: Number(e.target.value) })}>
            {remindValues.map((m) => (
              <option key={m} value={m}>
                {remindOption(m, d)}
              </option>
            ))}
          </select>
        </label>
        <label className="calendar-check">
          <input type="checkbox" checked={settings.pushText} onChange={(e) => void change({ pushText: e.target.checked })} />
          {s.pushText}
        </label>
        <div className="calendar-hint">{s.pushTextHint}</div>
        <label className="calendar-check">
          <input type="checkbox" checked={settings.brief} onChange={(e) => void change({ brief: e.target.checked })} />
          {s.brief}
        </label>
        <div className="calendar-hint">{s.briefHint}</div>
        <p className="calendar-hint">{s.later}</p>
      </section>

      <section aria-label={s.day}>
        <h3>{s.day}</h3>
        <label>
          {s.dayStart}
          <select aria-label={s.dayStart} value={settings.dayStart} onChange={(e) => void change({ dayStart: e.target.value })}>
            {dayStartChoices(settings.dayStart).map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <div className="calendar-hint">{s.dayStartHint}</div>
        <label>
          {s.zone}
          <select aria-label={s.zone} value={settings.tz} onChange={(e) => void change({ tz: e.target.value })}>
            {zoneChoices(settings.tz, props.device).map((z) => (
              <option key={z} value={z}>
                {zoneLabel(z, props.zoneNames, props.now)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {s.weekStart}
          <select aria-label={s.weekStart} value={settings.weekStart} onChange={(e) => void change({ weekStart: Number(e.target.value) === 7 ? 7 : 1 })}>
            <option value={1}>{s.monday}</option>
            <option value={7}>{s.sunday}</option>
          </select>
        </label>
      </section>

      <section aria-label={s.removal}>
        <h3>{s.removal}</h3>
        <button type="button" className="button-quiet" disabled={count === 0} onClick={() => setErase(true)}>
          {s.erase}
        </button>
        <div className="calendar-hint">{s.eraseNote}</div>
        {erase && (
          <div role="alertdialog" aria-label={s.eraseTitle(count)} className="calendar-confirm">
            <strong>{s.eraseTitle(count)}</strong>
            <button
              type="button"
              className="button-primary"
              onClick={() => {
                setErase(false);
                eraseSection(cal.sync, sectionTransport("calendar")).then(
                  () => props.onStatus(s.eraseDone, false),
                  () => props.onStatus(s.eraseFailed, true),
                );
              }}
            >
              {s.eraseConfirm}
            </button>
            <button type="button" className="button-quiet" onClick={() => setErase(false)}>
              {d.form.cancel}
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
