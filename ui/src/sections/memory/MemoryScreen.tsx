// The memory page of the settings: the switch, every fact grouped by kind with
// where it came from, editing and forgetting one fact, and clearing it all.

import { useEffect, useState, useSyncExternalStore } from "react";
import { trackEvent } from "../../errors/telemetry";
import { currentLanguage } from "../../i18n/language";
import { useDictionary } from "../../i18n/useDictionary";
import { Group, Row, Switch } from "../../platform/blocks";
import { ENTRY_KINDS, type EntryKind, type MemoryEntry } from "../../records/memory/block";
import { checkFact, FACT_LIMIT } from "../../records/memory/filter";
import "./memory.css";
import type { MemoryStore } from "../../records/memory/store";

const report = (action: string) => trackEvent("memory_settings", { action });

function dayText(iso: string): string {
  const at = new Date(iso);
  if (!Number.isFinite(at.getTime())) return "";
  return new Intl.DateTimeFormat(currentLanguage() === "en" ? "en-GB" : "ru-RU", { day: "numeric", month: "long" }).format(at);
}

export function MemoryScreen(props: { store: MemoryStore }) {
  const d = useDictionary().chat.memory;
  const store = props.store;
  useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.version,
  );
  const [syncFailed, setSyncFailed] = useState(false);
  const [editing, setEditing] = useState<{ id: string; text: string; error: string | null } | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);

  useEffect(() => {
    report("open");
    let live = true;
    (async () => {
      if (!store.loaded) await store.load();
      await store.syncNow();
    })().then(
      () => live && setSyncFailed(false),
      () => live && setSyncFailed(true),
    );
    return () => void (live = false);
  }, [store]);

  const enabled = store.enabled;
  const all = [...store.entries(), ...store.deviceEntries()];

  const toggle = (value: boolean) => {
    report("toggle");
    void store.setEnabled(value).catch(() => setStatus(d.failed));
  };

  const save = async (entry: MemoryEntry) => {
    if (!editing) return;
    const check = checkFact(editing.text);
    if (!check.ok) {
      setEditing({ ...editing, error: d.rejects[check.code as keyof typeof d.rejects] ?? d.failed });
      return;
    }
    if (!store.fits(entry.kind, check.text, entry.id)) {
      setEditing({ ...editing, error: d.rejects.memory_full });
      return;
    }
    report("edit");
    try {
      await store.put({ ...entry, text: check.text, source: { channel: "manual" } });
      setEditing(null);
      if (entry.kind !== "device") await store.syncNow().catch(() => setSyncFailed(true));
    } catch {
      setEditing({ ...editing, error: d.failed });
    }
  };

  const forget = async (entry: MemoryEntry) => {
    report("delete");
    setAsking(null);
    try {
      await store.removeEntry(entry);
      if (entry.kind !== "device") await store.syncNow().catch(() => setSyncFailed(true));
    } catch {
      setStatus(d.failed);
    }
  };

  const clear = async () => {
    report("clear");
    setAsking(null);
    try {
      await store.erase();
      setStatus(d.clearDone);
    } catch {
      setStatus(d.failed);
    }
  };

  const sourceText = (e: MemoryEntry) => {
    const title = e.source.title?.trim();
    if (title) return d.sources.task(title);
    return d.sources[e.source.channel as keyof typeof d.sources] as string;
  };

  const entryRow = (e: MemoryEntry) => {
    if (editing?.id === e.id) {
      return (
        <div className="settings-row memory-edit" key={e.id}>
          <textarea
            className="memory-edit-text"
            value={editing.text}
            maxLength={FACT_LIMIT}
            aria-label={d.edit}
            onChange={(ev) => setEditing({ ...editing, text: ev.currentTarget.value, error: null })}
          />
          {editing.error ? (
            <p className="settings-error" role="alert">
              {editing.error}
            </p>
          ) : null}
          <span className="memory-actions">
            <button type="button" className="button-primary" onClick={() => void save(e)}>
              {d.save}
            </button>
            <button type="button" className="button-secondary" onClick={() => setEditing(null)}>
              {d.cancel}
            </button>
          </span>
        </div>
      );
    }
    const meta = [dayText(e.createdAt), sourceText(e)].filter(Boolean).join(" · ");
    return (
      <Row
        key={e.id}
        className="memory-entry"
        title={e.text}
        note={meta}
        control={
          asking === e.id ? (
            <span className="memory-actions" role="group" aria-label={d.deleteAsk}>
              <span className="memory-ask">{d.deleteAsk}</span>
              <button type="button" className="button-primary" onClick={() => void forget(e)}>
                {d.delete}
              </button>
              <button type="button" className="button-secondary" onClick={() => setAsking(null)}>
                {d.cancel}
              </button>
            </span>
          ) : (
            <span className="memory-actions">
              <button type="button" className="button-secondary" onClick={() => setEditing({ id: e.id, text: e.text, error: null })}>
                {d.edit}
              </button>
              <button type="button" className="button-secondary" onClick={() => setAsking(e.id)}>
                {d.delete}
              </button>
            </span>
          )
        }
      />
    );
  };

  return (
    <div className="memory-screen">
      {syncFailed ? (
        <p className="settings-error" role="status">
          {d.syncFailed}
        </p>
      ) : null}
      <Group>
        <Row as="label" title={d.switchLabel} note={enabled ? d.switchOn : d.switchOff} control={<Switch checked={enabled} onChange={toggle} label={d.switchLabel} />} />
      </Group>
      {all.length === 0 ? <p className="memory-empty">{d.empty}</p> : null}
      {ENTRY_KINDS.map((kind: EntryKind) => {
        const mine = all.filter((e) => e.kind === kind);
        if (!mine.length) return null;
        return (
          <Group key={kind} title={d.groups[kind]} note={kind === "device" ? d.deviceNote : undefined}>
            {mine.map(entryRow)}
          </Group>
        );
      })}
      <div className="memory-clear">
        {asking === "*" ? (
          <span className="memory-actions" role="group" aria-label={d.clearAsk}>
            <span className="memory-ask">{d.clearAsk}</span>
            <button type="button" className="button-primary" onClick={() => void clear()}>
              {d.clear}
            </button>
            <button type="button" className="button-secondary" onClick={() => setAsking(null)}>
              {d.cancel}
            </button>
          </span>
        ) : (
          <button type="button" className="button-secondary" onClick={() => setAsking("*")}>
            {d.clear}
          </button>
        )}
        {status ? (
          <p className="settings-group-note" role="status">
            {status}
          </p>
        ) : null}
        <p className="settings-group-note">{d.hint}</p>
      </div>
    </div>
  );
}
