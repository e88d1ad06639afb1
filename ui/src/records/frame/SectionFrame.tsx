// The frame every record section's screen sits in: a header with the
// section's controls and "История", the body, and a dock with the status
// lines, the offline line, the card of what the last task recorded, the
// running task's question, its reply and the section composer. The store is
// synchronised when the screen opens, every minute, on window focus and when
// the section's task ends; a section adds its own refresh to the same beat.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { SectionId } from "../../chats/types";
import { FINAL_STATUSES, LIVE_STATUSES, type ChatRecord, type MessageRecord } from "../../chats/types";
import { currentLanguage } from "../../i18n/language";
import { mainWindowChats } from "../../submit/mainWindow";
import type { VaultSync } from "../vault/VaultSync";
import "./frame.css";

export const SYNC_EVERY_MS = 60_000;
export const RECORDED_MS = 10_000;

export interface FrameTexts {
  title: string;
  offline: string;
  placeholder: string;
  /** The composer's name for assistive technology; the placeholder when absent. */
  label?: string;
  send: string;
  thinking: string;
  failed: string;
  stopped: string;
  hide: string;
  openHistory: string;
  manual: string;
  history: { title: string; close: string; empty: string; today: string; yesterday: string };
}

/** The texts every section's dictionary holds in the same places. */
export interface SectionFrameDictionary {
  title: string;
  offline: string;
  field: { placeholder: string; send: string; thinking: string; failed: string; stopped: string; hideReply: string; openHistory: string };
  history: { title: string; close: string; empty: string; today: string; yesterday: string };
}

/** The frame's texts from a section's dictionary; `manual` and `label` are named apart by each section. */
export function frameTexts(d: SectionFrameDictionary, manual: string, label?: string): FrameTexts {
  const { field, history } = d;
  return {
    title: d.title,
    offline: d.offline,
    placeholder: field.placeholder,
    ...(label === undefined ? {} : { label }),
    send: field.send,
    thinking: field.thinking,
    failed: field.failed,
    stopped: field.stopped,
    hide: field.hideReply,
    openHistory: field.openHistory,
    manual,
    history: { title: history.title, close: history.close, empty: history.empty, today: history.today, yesterday: history.yesterday },
  };
}

/** A task of the section chat as the dock shows it. */
export interface SectionTask {
  message: MessageRecord;
  status: string;
  answer: string;
}

export interface FrameProps {
  section: SectionId;
  texts: FrameTexts;
  vault: VaultSync;
  /** Controls of the section in the header (periods, tabs, settings). */
  controls?: ReactNode;
  /** Runs with every synchronisation (rates for finance). */
  refresh?: () => void;
  /** The card for what a finished task recorded, or null. */
  recorded?: (task: SectionTask) => ReactNode;
  /** A task of the section ended while the screen was open. */
  onTaskEnded?: (task: SectionTask) => void;
  /** Opens the manual form. */
  onManual?: () => void;
  /** Lines under the body: results and errors of the section's own actions. */
  status?: ReactNode;
  /** The records of one task in the history panel. */
  historyRecords?: (task: SectionTask) => ReactNode;
  /** Runs right before a message is sent (a section saves what is pending). */
  onSend?: () => void;
  /** A text put into the composer; a new `key` puts it again. */
  seed?: { text: string; key: number } | null;
  children: ReactNode;
}

function sectionChat(section: SectionId): ChatRecord | null {
  return mainWindowChats().list.sectionChat(section);
}

function useSectionChat(section: SectionId): ChatRecord | null {
  const list = mainWindowChats().list;
  const snapshot = useSyncExternalStore(list.subscribe, list.getSnapshot);
  return useMemo(() => snapshot.chats.find((c) => c.id === sectionChat(section)?.id) ?? null, [snapshot, section]);
}

/** The section chat and its last task, as the screen's own code needs them. */
export function useSectionTask(section: SectionId): { chat: ChatRecord | null; task: SectionTask | null } {
  const chat = useSectionChat(section);
  return { chat, task: lastTask(chat) };
}

function lastTask(chat: ChatRecord | null): SectionTask | null {
  if (!chat) return null;
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const m = chat.messages[i];
    if (m.role === "assistant" && m.task) return { message: m, status: String(m.task.status ?? ""), answer: m.content };
  }
  return null;
}

function dayLabel(iso: string, texts: FrameTexts["history"]): string {
  const at = new Date(iso);
  if (!Number.isFinite(at.getTime())) return "";
  const today = new Date();
  const start = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((start(today) - start(at)) / 86_400_000);
  if (diff === 0) return texts.today;
  if (diff === 1) return texts.yesterday;
  return new Intl.DateTimeFormat(currentLanguage() === "en" ? "en-GB" : "ru-RU", { day: "numeric", month: "long" }).format(at);
}

/** A card shown for ten seconds, held while the pointer or the focus is on it. */
export function HeldCard(props: { id: string; children: ReactNode; onGone: () => void; ms?: number }) {
  const [held, setHeld] = useState(false);
  const { onGone, ms = RECORDED_MS } = props;
  useEffect(() => {
    if (held) return;
    const t = setTimeout(onGone, ms);
    return () => clearTimeout(t);
  }, [held, onGone, ms, props.id]);
  return (
    <div
      className="frame-card"
      role="status"
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocus={() => setHeld(true)}
      onBlur={() => setHeld(false)}
    >
      {props.children}
    </div>
  );
}

export function SectionFrame(props: FrameProps) {
  const { section, texts: t, vault } = props;
  const chat = useSectionChat(section);
  const task = lastTask(chat);
  const [draft, setDraft] = useState("");
  const [historyOpen, setHistoryOpen] = useState(false);
  const [replyHidden, setReplyHidden] = useState<string | null>(null);
  const [cardFor, setCardFor] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useSyncExternalStore(
    (l) => vault.subscribe(l),
    () => vault.version,
  );

  const seed = props.seed;
  useEffect(() => {
    if (seed) setDraft(seed.text);
  }, [seed]);

  const refresh = props.refresh;
  const syncNow = useCallback(() => {
    refresh?.();
    void vault.sync().catch(() => undefined);
  }, [vault, refresh]);

  useEffect(() => {
    syncNow();
    const every = setInterval(syncNow, SYNC_EVERY_MS);
    const onFocus = () => syncNow();
    window.addEventListener("focus", onFocus);
    return () => {
      clearInterval(every);
      window.removeEventListener("focus", onFocus);
    };
  }, [syncNow]);

  // The section's task ended: its writes are pulled in, and its card shows.
  // Tasks that had already ended when the screen opened show no card.
  const onTaskEnded = useRef(props.onTaskEnded);
  onTaskEnded.current = props.onTaskEnded;
  const endedBefore = useRef<Set<string> | null>(null);
  if (endedBefore.current === null) endedBefore.current = new Set(task && FINAL_STATUSES.has(task.status) ? [task.message.id] : []);
  useEffect(() => {
    if (!task || !FINAL_STATUSES.has(task.status) || endedBefore.current!.has(task.message.id)) return;
    endedBefore.current!.add(task.message.id);
    syncNow();
    setCardFor(task.message.id);
    onTaskEnded.current?.(task);
  }, [task, syncNow]);

  const offline = vault.lastError !== null && vault.pending > 0;
  // A task that wrote nothing leaves no empty card behind.
  const card = task && cardFor === task.message.id && props.recorded ? props.recorded(task) : null;
  const live = task && LIVE_STATUSES.has(task.status);

  const send = async () => {
    const text = draft.trim();
    if (!text) return;
    setError(null);
    props.onSend?.();
    const chats = mainWindowChats();
    const target = chats.list.sectionChat(section) ?? chats.list.newChat({ section, activate: false });
    const result = await chats.submitter.submit({ chat: target.id, text, source: "main" });
    if (result.status === "accepted") {
      setDraft("");
      setReplyHidden(null);
    } else setError(("message" in result && typeof result.message === "string" && result.message) || t.failed);
  };

  let reply: ReactNode = null;
  if (task && replyHidden !== task.message.id) {
    const body = live ? t.thinking : task.status === "failed" ? t.failed : task.status === "stopped" ? t.stopped : task.answer;
    if (body)
      reply = (
        <div className="frame-reply" data-status={task.status}>
          <div className="frame-reply-text">{body}</div>
          <div className="frame-reply-foot">
            <button type="button" className="button-link" onClick={() => setHistoryOpen(true)}>
              {t.openHistory}
            </button>
            <button type="button" className="button-quiet" onClick={() => setReplyHidden(task.message.id)}>
              {t.hide}
            </button>
          </div>
        </div>
      );
  }

  return (
    <section className="section-frame" data-section={section} aria-label={t.title}>
      <header className="frame-header">
        <h1 className="frame-title">{t.title}</h1>
        <div className="frame-controls">{props.controls}</div>
        <button type="button" className="button-quiet" onClick={() => setHistoryOpen((o) => !o)} aria-expanded={historyOpen}>
          {t.history.title}
        </button>
      </header>
      <div className="frame-main">
        <div className="frame-body">{props.children}</div>
        {historyOpen && (
          <aside className="frame-history" aria-label={t.history.title}>
            <div className="frame-history-head">
              <h2>{t.history.title}</h2>
              <button type="button" className="button-quiet" onClick={() => setHistoryOpen(false)}>
                {t.history.close}
              </button>
            </div>
            <HistoryList chat={chat} texts={t.history} records={props.historyRecords} />
          </aside>
        )}
      </div>
      <footer className="frame-dock">
        {props.status}
        {error && (
          <div className="frame-line frame-error" role="alert">
            {error}
          </div>
        )}
        {offline && <div className="frame-line frame-offline">{t.offline}</div>}
        {card && (
          <HeldCard id={task!.message.id} onGone={() => setCardFor(null)}>
            {card}
          </HeldCard>
        )}
        {reply}
        <form
          className="frame-composer"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <input aria-label={t.label ?? t.placeholder} placeholder={t.placeholder} value={draft} onChange={(e) => setDraft(e.target.value)} />
          {props.onManual && (
            <button type="button" className="button-quiet frame-manual" onClick={props.onManual}>
              {t.manual}
            </button>
          )}
          <button type="submit" className="button-primary" disabled={!draft.trim() || !!live}>
            {t.send}
          </button>
        </form>
      </footer>
    </section>
  );
}

function HistoryList(props: { chat: ChatRecord | null; texts: FrameTexts["history"]; records?: (task: SectionTask) => ReactNode }) {
  const messages = props.chat?.messages ?? [];
  if (!messages.length) return <p className="frame-empty">{props.texts.empty}</p>;
  const out: ReactNode[] = [];
  let day = "";
  for (const m of messages) {
    const label = dayLabel(m.createdAt, props.texts);
    if (label !== day) {
      day = label;
      out.push(
        <h3 key={`d-${m.id}`} className="frame-day">
          {label}
        </h3>,
      );
    }
    out.push(
      <div key={m.id} className={`frame-message frame-${m.role}`}>
        {m.content}
        {m.role === "assistant" && m.task && props.records?.({ message: m, status: String(m.task.status ?? ""), answer: m.content })}
      </div>,
    );
  }
  return <div className="frame-history-list">{out}</div>;
}

