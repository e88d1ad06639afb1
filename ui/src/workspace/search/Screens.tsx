// The search over chats, the notifications bell, the confirm-and-rename
// dialog and the problem-report dialog.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { explainError } from "../../platform/backend";
import { Dialog } from "../Dialog";
import { Icon, type IconName } from "../icons";
import { usePopover } from "../usePopover";
import type { NotificationItem } from "../notify/notifications";
import { asText, type ChatLike, type TaskLike } from "../types";
import { shownTitle } from "../nav/Sidebar";
import { highlight, hitTime, recentChats, searchChats, searchTerms, type SearchHit } from "./search";

export interface SearchDialogProps {
  chats: ChatLike[];
  open: boolean;
  onClose(): void;
  onPick(hit: { chatId: string; messageId?: string }): void;
}

function Marked({ text, terms }: { text: string; terms: string[] }) {
  return (
    <>
      {highlight(text, terms).map((r, i) => (r.mark ? <mark key={i}>{r.text}</mark> : <span key={i}>{r.text}</span>))}
    </>
  );
}

const ROLE_ICON: Record<SearchHit["role"], IconName> = { user: "user", assistant: "chat", title: "search" };

export function SearchDialog({ chats, open, onClose, onPick }: SearchDialogProps) {
  if (!open) return null;
  return <SearchBody chats={chats} onClose={onClose} onPick={onPick} />;
}

function SearchBody({ chats, onClose, onPick }: Omit<SearchDialogProps, "open">) {
  const t = useDictionary().chat.search;
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const terms = searchTerms(query);
  const hits = terms.length > 0 ? searchChats(chats, query, shownTitle) : recentChats(chats, shownTitle);
  useEffect(() => field.current?.focus(), []);
  useEffect(() => setSelected(0), [query]);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`#search-hit-${selected}`)?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);
  const pick = (hit: SearchHit | undefined) => {
    if (!hit) return;
    onClose();
    onPick({ chatId: hit.chatId, ...(hit.role !== "title" && hit.messageId ? { messageId: hit.messageId } : {}) });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelected((s) => Math.min(s + 1, hits.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((s) => Math.max(s - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      pick(hits[selected]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };
  return (
    <div className="dialog-backdrop search-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="search-dialog" role="dialog" aria-modal="true" aria-label={t.title}>
        <div className="search-field">
          <Icon name="search" />
          <input
            ref={field}
            role="combobox"
            aria-expanded="true"
            aria-controls="search-results"
            aria-activedescendant={hits.length > 0 ? `search-hit-${selected}` : undefined}
            aria-label={t.title}
            placeholder={t.title}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onKey}
          />
          <kbd>Esc</kbd>
        </div>
        {terms.length === 0 && hits.length > 0 ? <p className="search-heading">{t.recent}</p> : null}
        {hits.length === 0 && terms.length > 0 ? <p className="search-empty">{t.nothingFound(query.trim())}</p> : null}
        <ul id="search-results" role="listbox" ref={list} className="search-results">
          {hits.map((hit, i) => (
            <li
              key={`${hit.chatId}-${hit.messageId ?? "t"}-${i}`}
              id={`search-hit-${i}`}
              role="option"
              aria-selected={i === selected}
              className={`search-hit${i === selected ? " selected" : ""}`}
              onMouseEnter={() => setSelected(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(hit)}
            >
              <Icon name={ROLE_ICON[hit.role]} />
              <div className="search-hit-text">
                <span className="search-hit-title">{hit.role === "title" && terms.length > 0 ? <Marked text={hit.title} terms={terms} /> : hit.title}</span>
                {hit.role !== "title" ? (
                  <span className="search-hit-snippet">
                    {hit.role === "user" ? `${t.you}: ` : `${t.assistant}: `}
                    <Marked text={hit.snippet} terms={terms} />
                  </span>
                ) : terms.length === 0 && hit.snippet ? (
                  <span className="search-hit-snippet">{hit.snippet}</span>
                ) : null}
              </div>
              <span className="search-hit-time">{hitTime(hit.time)}</span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

export interface BellProps {
  items: NotificationItem[];
  seen: ReadonlySet<string>;
  onMarkSeen(ids: string[]): void;
  onPick(item: NotificationItem): void;
  onOpenChange?(open: boolean): void;
}

const KIND_ICON: Record<string, IconName> = { task_completed: "check", task_failed: "alert", task_stopped: "stopMark", task_waiting: "hourglass", update: "reload" };

export function NotificationsBell({ items, seen, onMarkSeen, onPick, onOpenChange }: BellProps) {
  const t = useDictionary().chat.notifications;
  const [open, setOpenState] = useState(false);
  const [fresh, setFresh] = useState<ReadonlySet<string>>(new Set());
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const refs = useRef([button, pop]).current;
  const setOpen = (v: boolean) => {
    setOpenState(v);
    onOpenChange?.(v);
  };
  usePopover(open, () => setOpen(false), refs, button);
  const unseen = items.filter((i) => !seen.has(i.id)).length;
  const label = unseen > 0 ? t.titleWithCount(t.newCount(unseen)) : t.title;
  const toggle = () => {
    if (open) return setOpen(false);
    setFresh(new Set(items.filter((i) => !seen.has(i.id)).map((i) => i.id)));
    onMarkSeen(items.map((i) => i.id));
    setOpen(true);
  };
  return (
    <div className="bell">
      <button ref={button} type="button" className="icon-button bell-button" aria-label={label} title={label} aria-expanded={open} onClick={toggle}>
        <Icon name="bell" />
        {unseen > 0 ? <span className="badge">{unseen > 9 ? "9+" : unseen}</span> : null}
      </button>
      {open ? (
        <div ref={pop} className="popover-menu bell-popover" data-popover="notifications">
          <div className="bell-head">
            <span>{t.title}</span>
            <button type="button" className="icon-button" aria-label={t.close} onClick={() => setOpen(false)}>
              <Icon name="x" />
            </button>
          </div>
          {items.length === 0 ? <p className="bell-empty">{t.empty}</p> : null}
          {items.map((item) => (
            <button
              key={item.id}
              type="button"
              className={`notification ${item.kind}${fresh.has(item.id) ? " fresh" : ""}`}
              onClick={() => {
                setOpen(false);
                onPick(item);
              }}
            >
              <Icon name={KIND_ICON[item.kind] ?? "bell"} />
              <span className="notification-text">
                <span className="notification-title">{item.title}</span>
                <span className="notification-meta">
                  {item.status} · {hitTime(item.at)}
                </span>
                {item.detail ? <span className="notification-detail">{item.detail}</span> : null}
                {item.action ? <span className="notification-action">{item.action.label}</span> : null}
              </span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export interface ConfirmRequest {
  title: string;
  message?: string;
  defaultValue?: string;
  confirmLabel: string;
}

export function ConfirmDialog({ request, onCancel, onConfirm }: { request: ConfirmRequest | null; onCancel(): void; onConfirm(value?: string): void }) {
  if (!request) return null;
  return <ConfirmBody key={`${request.title}\u0000${request.defaultValue ?? ""}`} request={request} onCancel={onCancel} onConfirm={onConfirm} />;
}

function ConfirmBody({ request, onCancel, onConfirm }: { request: ConfirmRequest; onCancel(): void; onConfirm(value?: string): void }) {
  const t = useDictionary().chat.dialog;
  const [value, setValue] = useState(request.defaultValue ?? "");
  const input = useRef<HTMLInputElement>(null);
  const hasInput = request.defaultValue !== undefined;
  useEffect(() => input.current?.select(), []);
  const confirm = () => onConfirm(hasInput ? value : undefined);
  return (
    <Dialog
      title={request.title}
      labelId="confirm-dialog-title"
      onClose={onCancel}
      closeLabel={t.close}
      className="confirm-dialog"
      initialFocus={hasInput ? input : undefined}
      onKeyDown={(e) => {
        if (e.key !== "Enter" || (e.target as HTMLElement).tagName === "BUTTON") return;
        e.preventDefault();
        confirm();
      }}
    >
      {request.message ? <p>{request.message}</p> : null}
      {hasInput ? <input ref={input} aria-label={request.title} value={value} onChange={(e) => setValue(e.target.value)} /> : null}
      <div className="card-actions">
        <button type="button" className="small-button" onClick={onCancel}>
          {t.cancel}
        </button>
        <button type="button" className="small-button primary" onClick={confirm}>
          {request.confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}

/** The task's name in the report dialog: its title, else its request cut to 60 characters. */
export function reportTaskName(task: TaskLike): string {
  const title = asText(task.title).trim();
  if (title) return title;
  const request = asText(task.request).replace(/\s+/g, " ").trim();
  return request.slice(0, 60);
}

export function ProblemReportDialog({ task, onClose, onSend }: { task: TaskLike | null; onClose(): void; onSend(task: TaskLike, text: string): Promise<void> }) {
  if (!task) return null;
  return <ReportBody key={asText(task.id)} task={task} onClose={onClose} onSend={onSend} />;
}

// What the user typed into a report not yet sent, by task, for the page's life: Escape, the close
// button or a click beside the dialog close it without losing the text, and opening the report
// again brings the text back.
const reportDrafts = new Map<string, string>();

function ReportBody({ task, onClose, onSend }: { task: TaskLike; onClose(): void; onSend(task: TaskLike, text: string): Promise<void> }) {
  const t = useDictionary().chat.problemReport;
  const draftKey = asText(task.id);
  const [text, setTextState] = useState(() => reportDrafts.get(draftKey) ?? "");
  const setText = (value: string) => {
    if (value.trim()) reportDrafts.set(draftKey, value);
    else reportDrafts.delete(draftKey);
    setTextState(value);
  };
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const name = reportTaskName(task);
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await onSend(task, text);
      reportDrafts.delete(draftKey);
      setSent(true);
    } catch (e) {
      setError(`${t.sendFailed}. ${await explainError(e, { surface: "feedback" })}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t.title} subtitle={name ? t.task(name) : t.taskFallback} onClose={onClose} closeLabel={t.close} className="report-dialog" initialFocus={field}>
      {sent ? (
        <div className="dialog-done">
          <p>{t.sent}</p>
          <button type="button" className="small-button primary" onClick={onClose}>
            {t.done}
          </button>
        </div>
      ) : (
        <>
          <label className="field">
            {t.whatWentWrong}
            <textarea ref={field} rows={5} maxLength={4000} placeholder={t.placeholder} value={text} disabled={busy} onChange={(e) => setText(e.target.value)} />
          </label>
          <p className="dialog-note">{t.scope}</p>
          {error ? <p className="field-error" role="alert">{error}</p> : null}
          <div className="card-actions">
            <button type="button" className="small-button" disabled={busy} onClick={onClose}>
              {t.cancel}
            </button>
            <button type="button" className="small-button primary" disabled={busy} onClick={() => void send()}>
              {busy ? <Icon name="spinner" className="spin" /> : null} {t.send}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
