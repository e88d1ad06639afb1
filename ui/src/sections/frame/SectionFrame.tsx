// The frame every record section's screen sits in: a header with the
// section's controls and "История", the body, and a dock with the status
// lines, the offline line, the card of what the last task recorded, the
// running task's question or permission request (the main window's own cards),
// its reply and the section composer with dictation and attachments. The store
// is synchronised when the screen opens, every minute, on window focus and
// when the section's task ends; a section adds its own refresh to the same beat.

import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { AnswerView } from "../../answer";
import { composeWithAttachments } from "../../attachments/block";
import type { OpenPermission, OpenQuestion } from "../../agent/queue";
import type { SectionId } from "../../chats/types";
import { FINAL_STATUSES, LIVE_STATUSES, type ChatRecord, type MessageRecord } from "../../chats/types";
import { READ_ONLY_TOOLS, RECORD_TOOLS } from "../../catalog/catalog";
import { currentLanguage, dictionary } from "../../i18n/language";
import { CONFLICT_TEXT, NOT_SAVED_TEXT } from "../../records/vault/errors";
import { useMainWindowChats } from "../../submit/mainWindow";
import { fixedDesktopContext } from "../../submit/fixedContext";
import { joinPhrase } from "../../voice/dictation";
import { useVoiceInput } from "../../voice/useVoiceInput";
import { PermissionCard, QuestionCard, type PermissionCardRequest, type QuestionCardRequest } from "../../workspace/cards/Cards";
import { useAttachments } from "../../workspace/composer/attachments";
import { RequestView } from "../../workspace/timeline/MessageList";
import type { VaultSync } from "../../records/vault/VaultSync";
import { SectionHostContext } from "./host";
import { SectionComposer } from "./SectionComposer";
import type { FrameTexts } from "./texts";
import "./frame.css";

export const SYNC_EVERY_MS = 60_000;
export const RECORDED_MS = 10_000;

/** A task of the section chat as the dock shows it; `answer` is the task's summary. */
export interface SectionTask {
  message: MessageRecord;
  status: string;
  answer: string;
}

/** The running task's open question as a section may draw it itself. */
export type SectionQuestion = Pick<OpenQuestion, "questions" | "resolve">;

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
  /** A line under a finished task's reply: what became of its records since (undone, say). */
  replyNote?: (task: SectionTask) => ReactNode;
  /** Runs right before a message is sent (a section saves what is pending). */
  onSend?: () => void;
  /**
   * The section's own card for the running task's question, or null for the
   * main window's question card.
   */
  question?: (open: SectionQuestion) => ReactNode;
  /** A text put into the composer; a new `key` puts it again. */
  seed?: { text: string; key: number } | null;
  /** A form shown beside the body, which gives it room rather than lying over it. */
  aside?: ReactNode;
  children: ReactNode;
}

function sectionTaskOf(m: MessageRecord): SectionTask {
  const task = m.task as { status?: unknown; summary?: unknown } | undefined;
  return { message: m, status: String(task?.status ?? ""), answer: typeof task?.summary === "string" ? task.summary.trim() : "" };
}

function useSectionChat(section: SectionId): ChatRecord | null {
  const { snapshot, list } = useMainWindowChats();
  return useMemo(() => {
    void snapshot;
    return list.sectionChat(section);
  }, [snapshot, list, section]);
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
    if (m.role === "assistant" && m.task) return sectionTaskOf(m);
  }
  return null;
}

interface WriteCall {
  call?: { name?: unknown } | null;
  result?: { ok?: unknown; error?: unknown; errorCode?: unknown; data?: unknown } | null;
}

type RefusalReason = keyof ReturnType<typeof dictionary>["common"]["records"]["reasons"];

// The record tools' refusals a person can act on. The calendar names its code beside the answer;
// finance names it as a key of the answer's data, which is also where the calendar repeats it.
const REFUSAL_REASONS: Record<string, RefusalReason> = {
  no_accounts: "noAccounts",
  date_mismatch: "dateMismatch",
  needs_confirmation: "unconfirmed",
  receipt_choices: "unconfirmed",
  duplicate: "duplicate",
  retry: "doneBeforeRestart",
};
// The restart refusal of notes and the calendar says its code only as the answer's first word.
const RESTART_REFUSAL = /^retry —/;
const owns = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

function refusalReason(result: NonNullable<WriteCall["result"]>): RefusalReason {
  const code = typeof result.errorCode === "string" ? result.errorCode : "";
  if (owns(REFUSAL_REASONS, code)) return REFUSAL_REASONS[code];
  const data = result.data;
  if (data && typeof data === "object" && !Array.isArray(data)) {
    const key = Object.keys(REFUSAL_REASONS).find((k) => owns(data, k));
    if (key) return REFUSAL_REASONS[key];
  }
  if (typeof result.error === "string" && RESTART_REFUSAL.test(result.error)) return "doneBeforeRestart";
  if (result.error === NOT_SAVED_TEXT) return "offline";
  if (result.error === CONFLICT_TEXT) return "conflict";
  return "refused";
}

/**
 * What a finished section task says when every record it tried to write was refused: nothing was
 * written, and why, in the person's words (the tools' own answers are written for the model). Null
 * when the task wrote something or tried to write nothing.
 */
export function nothingWritten(task: SectionTask): string | null {
  if (!FINAL_STATUSES.has(task.status)) return null;
  const calls = ((task.message.task as { toolCalls?: unknown } | undefined)?.toolCalls ?? []) as WriteCall[];
  if (!Array.isArray(calls)) return null;
  const writes = calls.filter((c) => {
    const name = c?.call?.name;
    return typeof name === "string" && RECORD_TOOLS.has(name) && !READ_ONLY_TOOLS.has(name);
  });
  if (writes.length === 0 || writes.some((c) => c.result?.ok === true)) return null;
  const t = dictionary().common.records;
  return t.nothingWritten(t.reasons[refusalReason(writes[writes.length - 1].result ?? {})]);
}

type ReplyKind = "thinking" | "paused" | "answer" | "failed" | "stopped" | "none";

/** What the reply area says of a task: its stage while it runs, then its answer, its failure or its stop. */
function replyOf(task: SectionTask): ReplyKind {
  // Waiting for credits is no thinking: the task goes on by itself once they come, and the person
  // is the one who can make them come.
  if (task.status === "waiting_credits") return "paused";
  if (LIVE_STATUSES.has(task.status)) return "thinking";
  if (task.status === "failed") return "failed";
  if (task.status === "stopped") return "stopped";
  return task.answer ? "answer" : "none";
}

/** The ways out of a credits pause: the billing screen, and recording by hand, which costs none. */
interface PauseActions {
  onTopUp?: () => void;
  onManual?: () => void;
}

function ReplyBody(props: { task: SectionTask; kind: ReplyKind; texts: FrameTexts; pause?: PauseActions }) {
  const { task, kind, texts: t } = props;
  if (kind === "thinking") return <div className="frame-reply-stage">{t.thinking}</div>;
  if (kind === "paused") {
    const { onTopUp, onManual } = props.pause ?? {};
    return (
      <>
        <div className="frame-reply-stage">{t.creditsPaused}</div>
        <p className="frame-reply-detail">{t.noCredits}</p>
        {onTopUp || onManual ? (
          <div className="frame-reply-actions">
            {onTopUp ? (
              <button type="button" className="button-primary" onClick={onTopUp}>
                {t.topUp}
              </button>
            ) : null}
            {onManual ? (
              <button type="button" className="button-secondary" onClick={onManual}>
                {t.manual}
              </button>
            ) : null}
          </div>
        ) : null}
      </>
    );
  }
  // The model's words may say a record was made when every write was refused: the frame says so first.
  const refused = nothingWritten(task);
  const said = refused ? (
    <div className="frame-reply-nothing" role="note">
      {refused}
    </div>
  ) : null;
  if (kind === "answer")
    return (
      <>
        {said}
        <AnswerView text={task.answer} compact className="frame-reply-text" />
      </>
    );
  if (kind === "none") return said;
  // A failure's own explanation (no connection, no credits) stands under the frame's line.
  const head = kind === "failed" ? t.failed : t.stopped;
  const detail = kind === "failed" && task.answer && task.answer !== head ? task.answer : "";
  return (
    <>
      <div className="frame-reply-stage">{head}</div>
      {said}
      {detail && <AnswerView text={detail} compact className="frame-reply-detail" />}
    </>
  );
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

// The section drafts live for the page: leaving a section and coming back keeps its text.
const drafts = new Map<SectionId, string>();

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
  const host = useContext(SectionHostContext);
  const { list, queue, queueState, submitter } = useMainWindowChats();
  const chat = useSectionChat(section);
  const task = lastTask(chat);
  const [, setDraftVersion] = useState(0);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [replyHidden, setReplyHidden] = useState<string | null>(null);
  const [cardFor, setCardFor] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  useSyncExternalStore(
    (l) => vault.subscribe(l),
    () => vault.version,
  );

  const draft = drafts.get(section) ?? "";
  const setDraft = useCallback(
    (text: string) => {
      if (text) drafts.set(section, text);
      else drafts.delete(section);
      setDraftVersion((v) => v + 1);
    },
    [section],
  );

  const seed = props.seed;
  useEffect(() => {
    if (seed) setDraft(seed.text);
  }, [seed, setDraft]);

  // The section's attachments are kept under a key of their own, apart from every chat's.
  const attachKey = `section:${section}`;
  const locked = host.composerLock.locked;
  const attachments = useAttachments({ key: attachKey, enabled: !locked, defaultFolder: host.starterWorkspace });

  // Dictation: a phrase goes to the open question card's own answer when it takes it, else into the composer.
  const answerTarget = useRef<((phrase: string) => void) | null>(null);
  const voice = useVoiceInput({
    enabled: host.voice?.enabled === true,
    locked,
    sampleRate: host.voice?.sampleRateHertz ?? 16_000,
    onPhrase: (phrase) => {
      if (answerTarget.current) return answerTarget.current(phrase);
      setDraft(joinPhrase(drafts.get(section) ?? "", phrase));
    },
    onOpenPlan: host.onOpenBilling,
  });
  const dictation = useMemo(
    () => ({ voice, setAnswerTarget: (fn: ((phrase: string) => void) | null) => void (answerTarget.current = fn) }),
    [voice],
  );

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

  const chatId = chat?.id ?? "";
  const live = !!task && LIVE_STATUSES.has(task.status);
  const busy = !!chat && (queueState.runningTasks.has(chatId) || queueState.queuedTasks.has(chatId));
  const openQuestion: OpenQuestion | undefined = chat ? queueState.questions.get(chatId) : undefined;
  const openPermission: OpenPermission | undefined = chat ? queueState.permissions.get(chatId) : undefined;
  const first = openQuestion?.questions?.[0] as { question?: unknown } | undefined;
  const asked = typeof first?.question === "string" ? first.question : "";

  const offline = vault.lastError !== null && vault.pending > 0;
  // A task that wrote nothing leaves no empty card behind.
  const card = task && cardFor === task.message.id && props.recorded ? props.recorded(task) : null;

  // Typed text answers the open question; otherwise it starts a task in the section chat.
  const send = async () => {
    const text = draft.trim();
    setError(null);
    if (openQuestion && asked) {
      if (!text) return;
      if (openQuestion.resolve({ [asked]: text }) !== false) setDraft("");
      return;
    }
    const files = attachments.listFor(attachKey);
    const message = composeWithAttachments(text, files);
    if (!message || live || busy || sending) return;
    props.onSend?.();
    setSending(true);
    try {
      const target = list.sectionChat(section) ?? list.newChat({ section, activate: false });
      // The section's words are about its records, not about the window in front of the user.
      const result = await submitter.submit({ chat: target.id, text: message, source: "main", desktopContext: fixedDesktopContext() });
      if (result.status === "accepted") {
        setDraft("");
        attachments.clear(attachKey);
        setReplyHidden(null);
      } else setError(("message" in result && typeof result.message === "string" && result.message) || t.failed);
    } finally {
      setSending(false);
    }
  };

  let questionCard: ReactNode = null;
  if (openQuestion) {
    questionCard = props.question?.(openQuestion) ?? null;
    if (questionCard === null)
      questionCard = (
        <QuestionCard
          key={`${openQuestion.call?.id ?? ""}:${openQuestion.step?.index ?? 0}`}
          request={openQuestion as unknown as QuestionCardRequest}
          dictation={dictation}
        />
      );
  }
  const permissionCard = openPermission ? (
    <PermissionCard
      key={String(openPermission.call?.id ?? "")}
      request={{ ...openPermission, resolve: (allowed: boolean, remember: boolean) => openPermission.resolve(allowed, remember) } as unknown as PermissionCardRequest}
    />
  ) : null;

  let reply: ReactNode = null;
  const kind = task ? replyOf(task) : "none";
  // While a card waits for the user, the card speaks for the task.
  const waiting = !!(openQuestion || openPermission);
  if (task && replyHidden !== task.message.id && (kind !== "none" || nothingWritten(task)) && !(kind === "thinking" && waiting))
    reply = (
      <div className="frame-reply" data-status={task.status} role="status">
        <ReplyBody task={task} kind={kind} texts={t} pause={{ onTopUp: host.onOpenBilling, onManual: props.onManual }} />
        {kind !== "thinking" && kind !== "paused" && props.replyNote?.(task)}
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
        {props.aside ? <div className="frame-aside">{props.aside}</div> : null}
        {historyOpen && (
          <aside className="frame-history" aria-label={t.history.title}>
            <div className="frame-history-head">
              <h2>{t.history.title}</h2>
              <button type="button" className="button-quiet" onClick={() => setHistoryOpen(false)}>
                {t.history.close}
              </button>
            </div>
            <HistoryList chat={chat} texts={t} records={props.historyRecords} />
          </aside>
        )}
      </div>
      <footer className="frame-dock">
        <DockLines>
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
          {permissionCard}
          {questionCard}
          {reply}
        </DockLines>
        <SectionComposer
          texts={t}
          value={draft}
          onChange={setDraft}
          answering={!!asked}
          live={live}
          busy={busy}
          locked={locked}
          lockReason={host.composerLock.reason}
          attachments={attachments}
          voice={voice}
          onSubmit={() => void send()}
          onStop={() => chat && queue.stop(chat.id)}
          onManual={props.onManual}
        />
      </footer>
    </section>
  );
}

/**
 * What stands over the composer. The composer and its stop keep their place at the window's bottom
 * edge: these lines take what room the body leaves and scroll within it, marked while more of them
 * lies out of sight.
 */
function DockLines(props: { children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState<{ above: boolean; below: boolean }>({ above: false, below: false });
  // Compared here, not in the state's updater: a set state, even to what it was, renders the lines
  // again, and a measure after every render would never let them rest.
  const shown = useRef(more);
  shown.current = more;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const above = el.scrollTop > 1;
      const below = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
      if (shown.current.above !== above || shown.current.below !== below) setMore({ above, below });
    };
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const resized = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    resized?.observe(el);
    const watch = () => {
      for (const child of Array.from(el.children)) resized?.observe(child);
      measure();
    };
    watch();
    // Cards and lines come and go: each new one is watched for its size too.
    const added = typeof MutationObserver !== "undefined" ? new MutationObserver(watch) : null;
    added?.observe(el, { childList: true });
    return () => {
      el.removeEventListener("scroll", measure);
      resized?.disconnect();
      added?.disconnect();
    };
  }, []);
  return (
    <div className="frame-dock-lines" ref={box} data-more-above={more.above || undefined} data-more-below={more.below || undefined}>
      {props.children}
    </div>
  );
}

function HistoryList(props: { chat: ChatRecord | null; texts: FrameTexts; records?: (task: SectionTask) => ReactNode }) {
  const t = props.texts;
  const messages = props.chat?.messages ?? [];
  if (!messages.length) return <p className="frame-empty">{t.history.empty}</p>;
  const out: ReactNode[] = [];
  let day = "";
  for (const m of messages) {
    const label = dayLabel(m.createdAt, t.history);
    if (label !== day) {
      day = label;
      out.push(
        <h3 key={`d-${m.id}`} className="frame-day">
          {label}
        </h3>,
      );
    }
    if (m.role === "user") {
      out.push(
        <div key={m.id} className="frame-message frame-user">
          <RequestView text={m.content} />
        </div>,
      );
      continue;
    }
    // An answer without a task (a message of its own) reads as it was written.
    const task = m.task ? sectionTaskOf(m) : null;
    const kind = task ? replyOf(task) : "none";
    out.push(
      <div key={m.id} className="frame-message frame-assistant" data-status={task?.status}>
        {task ? <ReplyBody task={task} kind={kind} texts={t} /> : m.content && <AnswerView text={m.content} compact />}
        {task && props.records?.(task)}
      </div>,
    );
  }
  return <div className="frame-history-list">{out}</div>;
}
