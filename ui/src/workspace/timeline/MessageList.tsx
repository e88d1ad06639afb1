// The active chat: each request of the user with what the assistant did
// about it, kept in view as the answer grows. A long chat is drawn only around
// where the user looks: the newest messages when it opens, earlier ones as the
// list scrolls up to them, and the part around a message the search jumps to.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AnswerView } from "../../answer";
import { parseAttachmentBlock } from "../../attachments/block";
import { useDictionary } from "../../i18n/useDictionary";
import { ConnectCard, PermissionCard, QuestionCard, type ConnectCardRequest, type DictationContext, type MailConnector, type PermissionCardRequest, type QuestionCardRequest } from "../cards/Cards";
import { Icon } from "../icons";
import { openPath } from "../native";
import { RatingBar, type Reason } from "../notify/Feedback";
import { asArray, asText, isFinal, type ChatLike, type MessageLike, type TaskLike } from "../types";
import { useGreetingSlide } from "./greetingSlide";
import { ScrollController } from "./scroll";
import { TaskView } from "./TaskView";

export const SEARCH_MARK_MS = 1_600;

export interface PendingRequests {
  permission?: PermissionCardRequest | null;
  question?: QuestionCardRequest | null;
  connect?: ConnectCardRequest | null;
}

export interface FocusRequest {
  chatId: string;
  messageId: string;
  nonce: number;
}

export interface MessageListProps {
  chat: ChatLike;
  runningMessageId?: string | null;
  requests?: PendingRequests;
  connector?: MailConnector;
  dictation?: DictationContext | null;
  onStop?(): void;
  onSuggest?(prompt: string): void;
  onAsk?(prompt: string): void;
  onRetry?(task: TaskLike): void;
  onRate?(task: TaskLike, rating: "positive" | "negative", reason?: Reason, comment?: string): Promise<void> | void;
  onReport?(task: TaskLike): void;
  onPatchTask?(messageId: string, patch: Record<string, unknown>): void;
  onContinueCredits?(task: TaskLike): void;
  onOpenMemory?(): void;
  askDisabled?: boolean;
  explicitRatingTaskIds?: ReadonlySet<string>;
  greeting?: ReactNode;
  onboarding?: ReactNode;
  focusRequest?: FocusRequest | null;
  /** Credit cards of a task (pause, finished, low note), from the credits screen. */
  renderCredits?(task: TaskLike): ReactNode;
}

export function RequestView({ text }: { text: string }) {
  const t = useDictionary().chat.attachments;
  const parsed = parseAttachmentBlock(text);
  return (
    <div className="request-view">
      {parsed.attachments.length > 0 ? (
        <div className="request-attachments">
          {parsed.attachments.map((a, i) => (
            <button key={i} type="button" className="request-attachment" title={a.path} onClick={() => void openPath(a.path).catch(() => undefined)}>
              <Icon name={a.kind === "directory" ? "folder" : "file"} /> {a.name}
              {a.kind === "directory" ? <span className="muted"> · {t.folder}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
      {parsed.text.trim() ? <p className="request-text">{parsed.text.trim()}</p> : null}
    </div>
  );
}

function EmptyState({ onAsk, onSuggest, askDisabled }: Pick<MessageListProps, "onAsk" | "onSuggest" | "askDisabled">) {
  const t = useDictionary().chat;
  const examples = t.onboarding.examples;
  return (
    <div className="timeline-empty">
      <h2>{t.timeline.emptyTitle}</h2>
      <p>{t.timeline.emptyBody}</p>
      <button type="button" className="small-button primary" disabled={askDisabled} onClick={() => onAsk?.(t.onboarding.intro.prompt)}>
        {t.onboarding.intro.title}
      </button>
      <div className="examples">
        {(["invoices", "tidy", "scrape"] as const).map((k) => (
          <button key={k} type="button" className="small-button" onClick={() => onSuggest?.(examples[k].prompt)}>
            {examples[k].title}
          </button>
        ))}
      </div>
    </div>
  );
}

function Amendments({ task, running }: { task: TaskLike; running: boolean }) {
  const t = useDictionary().chat.timeline;
  const list = asArray<{ id?: string; text?: string; kind?: string; appliedAt?: string | null; reply?: string | null }>(task.amendments).filter((a) => typeof a === "object");
  if (list.length === 0) return null;
  return (
    <div className="amendments">
      {list.map((a, i) => {
        // The user's later message is drawn as the user's, a status answer as the assistant's.
        const reply = a.kind === "status" ? asText(a.reply).trim() : "";
        return (
          <div key={a.id ?? i} className={`amendment${a.kind === "status" ? " status" : ""}`}>
            <div className="amendment-request">
              <RequestView text={asText(a.text)} />
            </div>
            {reply ? (
              <div className="amendment-reply">
                <AnswerView text={reply} />
              </div>
            ) : (
              <p className="amendment-state">
                {a.kind === "status" ? t.statusAnswering : a.appliedAt ? t.amendmentApplied : running ? t.amendmentAccepted : t.amendmentMissed}
              </p>
            )}
          </div>
        );
      })}
    </div>
  );
}

/** Messages drawn when a chat opens: a few screens of the newest ones. */
export const TIMELINE_ROWS_FIRST = 12;
/** How many more each approach to an edge of what is drawn adds. */
export const TIMELINE_ROWS_STEP = 20;
/** At most this many messages are drawn at once; the far side of the list gives way. */
export const TIMELINE_ROWS_MAX = 160;
/** How near an edge of what is drawn (px) the list draws more beyond it. */
export const TIMELINE_EDGE_PX = 900;
/** What is drawn is taller than the view by at least this much, so that scrolling reaches its edges. */
const FILL_MARGIN_PX = 100;
/** Messages drawn before a message the search jumps to. */
const FOCUS_BEFORE = 10;

/** The drawn part of the messages: [start, end), end null meaning up to the newest. */
interface Range {
  chatId: string;
  start: number;
  end: number | null;
}

const newestRange = (chatId: string, total: number): Range => ({ chatId, start: Math.max(0, total - TIMELINE_ROWS_FIRST), end: null });

/** The list's callbacks, the same functions for the list's life: a row need not draw again because its parent did. */
interface RowHandlers {
  stop(): void;
  retry(task: TaskLike): void;
  rate(task: TaskLike, rating: "positive" | "negative", reason?: Reason, comment?: string): Promise<void> | void;
  report(task: TaskLike): void;
  patch(messageId: string, patch: Record<string, unknown>): void;
  continueCredits(task: TaskLike): void;
  openMemory(): void;
}

interface RowProps {
  message: MessageLike;
  running: boolean;
  marked: boolean;
  /** Which of the list's callbacks are there, as one text ("rate,report,…"). */
  can: string;
  explicitRating: boolean;
  handlers: RowHandlers;
  renderCredits?: MessageListProps["renderCredits"];
  /** The running row's alone. */
  requests?: PendingRequests;
  connector?: MailConnector;
  dictation?: DictationContext | null;
}

function AssistantRow({ message, running, can, explicitRating, handlers, renderCredits, requests: pending, connector, dictation }: RowProps) {
  const t = useDictionary().chat.timeline;
  const task = message.task && typeof message.task === "object" ? message.task : null;
  if (!task) {
    const content = asText(message.content);
    return content.trim() ? (
      <AnswerView text={content} />
    ) : (
      <p className="starting">
        <Icon name="spinner" className="spin" /> {t.starting}
      </p>
    );
  }
  const has = (name: string) => can.split(",").includes(name);
  const status = asText(task.status);
  const final = isFinal(status);
  const requests = running ? (pending ?? {}) : {};
  const cards = (
    <>
      {renderCredits?.(task)}
      {requests.permission ? <PermissionCard request={requests.permission} /> : null}
      {requests.question ? <QuestionCard request={requests.question} dictation={dictation} /> : null}
      {requests.connect && connector ? <ConnectCard request={requests.connect} connector={connector} /> : null}
    </>
  );
  return (
    <>
      <Amendments task={task} running={running} />
      <TaskView
        task={task}
        running={running}
        onStop={running && has("stop") ? handlers.stop : undefined}
        onRetry={has("retry") ? () => handlers.retry(task) : undefined}
        onContinueCredits={has("continueCredits") ? () => handlers.continueCredits(task) : undefined}
        patchTask={has("patch") ? (patch) => handlers.patch(message.id, patch) : undefined}
        onOpenMemory={has("openMemory") ? handlers.openMemory : undefined}
        cards={cards}
      />
      {has("rate") && (status === "completed" || status === "failed") && !running ? (
        <RatingBar feedback={task.feedback} explicit={explicitRating} onSubmit={(r, reason, comment) => handlers.rate(task, r, reason, comment)} />
      ) : null}
      {has("report") && final && !running ? (
        task.problemReport ? (
          <p className="report-sent">{t.reportSent}</p>
        ) : (
          <button type="button" className="link report" onClick={() => handlers.report(task)}>
            {t.report}
          </button>
        )
      ) : null}
    </>
  );
}

// A row draws again only when its message, its state or what it is handed changed: a task's progress
// redraws its own row, not the whole history above it.
const MessageRow = memo(function MessageRow(props: RowProps) {
  const m = props.message;
  return (
    <div data-message-id={m.id} className={`message ${m.role === "user" ? "user" : "assistant"}${props.marked ? " search-target" : ""}`}>
      {m.role === "user" ? <RequestView text={asText(m.content)} /> : <AssistantRow {...props} />}
    </div>
  );
});

/** The drawn row of a message, if it is drawn. */
function rowOf(view: HTMLElement | null, messageId: string): HTMLElement | null {
  if (!view) return null;
  for (const row of view.querySelectorAll<HTMLElement>("[data-message-id]")) if (row.dataset.messageId === messageId) return row;
  return null;
}

/** Where an element stands in the scroller's visible area (px from its top). */
function topIn(view: HTMLElement, el: Element): number {
  return el.getBoundingClientRect().top - view.getBoundingClientRect().top;
}

export function MessageList(props: MessageListProps) {
  const { chat, focusRequest } = props;
  const messages = useMemo(() => asArray<MessageLike>(chat.messages).filter((m) => m && typeof m === "object" && typeof m.id === "string"), [chat.messages]);
  const total = messages.length;
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const controller = useRef<ScrollController | null>(null);
  const [marked, setMarked] = useState<string | null>(null);
  const lastUser = useMemo(() => {
    for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "user") return messages[i].id;
    return null;
  }, [messages]);
  const seenUser = useRef<string | null>(null);
  // Whether the user moved the list (wheel, touch, a scroll key, the scroll bar) since the list last
  // placed itself: only then does a scroll near an edge draw more. The list's own scrolling, as it
  // follows an answer or pins a new request, draws nothing, so a task in a long chat costs what it
  // costs in a short one.
  const userMoved = useRef(false);
  const pendingCard = Boolean(props.requests?.permission || props.requests?.question);

  // The drawn part, reset for each chat and for each new request of the user: the list scrolls to
  // the request, so what lay above it gives way, and a chat that gets task after task draws as
  // little as a new one.
  const [range, setRange] = useState<Range>(() => newestRange(chat.id, total));
  const rangeUser = useRef(lastUser);
  let current = range;
  const asked = lastUser !== rangeUser.current;
  if (range.chatId !== chat.id || (asked && (range.end !== null || range.start !== newestRange(chat.id, total).start))) {
    current = newestRange(chat.id, total);
    setRange(current);
  }
  rangeUser.current = lastUser;
  const end = current.end === null ? total : Math.min(current.end, total);
  const start = Math.min(current.start, end);
  const shown = messages.slice(start, end);

  // A change of the drawn part above the view keeps what the user looks at in place: the row at the
  // top of the view is noted before, and the list is scrolled back to it after.
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const noteAnchor = () => {
    const view = scroller.current;
    if (!view) return;
    const rows = view.querySelectorAll<HTMLElement>("[data-message-id]");
    for (const row of rows) {
      if (row.getBoundingClientRect().bottom > view.getBoundingClientRect().top) {
        anchor.current = { id: row.dataset.messageId ?? "", top: topIn(view, row) };
        return;
      }
    }
  };
  const pendingFocus = useRef<FocusRequest | null>(null);

  const latest = useRef(props);
  latest.current = props;
  const handlers = useMemo<RowHandlers>(
    () => ({
      stop: () => latest.current.onStop?.(),
      retry: (task) => latest.current.onRetry?.(task),
      rate: (task, rating, reason, comment) => latest.current.onRate?.(task, rating, reason, comment),
      report: (task) => latest.current.onReport?.(task),
      patch: (messageId, patch) => latest.current.onPatchTask?.(messageId, patch),
      continueCredits: (task) => latest.current.onContinueCredits?.(task),
      openMemory: () => latest.current.onOpenMemory?.(),
    }),
    [],
  );
  const can = [
    props.onStop && "stop",
    props.onRetry && "retry",
    props.onRate && "rate",
    props.onReport && "report",
    props.onPatchTask && "patch",
    props.onContinueCredits && "continueCredits",
    props.onOpenMemory && "openMemory",
  ]
    .filter(Boolean)
    .join(",");

  useLayoutEffect(() => {
    if (!scroller.current) return;
    controller.current = new ScrollController(scroller.current);
    controller.current.open();
    userMoved.current = false;
    seenUser.current = lastUser;
    // A chat switch starts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chat.id]);

  const rememberSlideStart = useGreetingSlide(Boolean(props.greeting), scroller, content, controller);

  useLayoutEffect(() => {
    if (!lastUser || lastUser === seenUser.current) return;
    seenUser.current = lastUser;
    userMoved.current = false;
    const row = rowOf(scroller.current, lastUser);
    if (row) controller.current?.pin(row.offsetTop);
  }, [lastUser]);

  // After the drawn part changed: the row the user looked at back in place, a pending jump made, and
  // more drawn while what is drawn does not fill the view.
  useLayoutEffect(() => {
    const view = scroller.current;
    if (!view) return;
    const kept = anchor.current;
    anchor.current = null;
    if (kept) {
      const row = rowOf(view, kept.id);
      if (row) view.scrollTop += topIn(view, row) - kept.top;
    }
    const focus = pendingFocus.current;
    if (focus) {
      const row = rowOf(view, focus.messageId);
      if (row) {
        pendingFocus.current = null;
        controller.current?.focus(topIn(view, row) + view.scrollTop);
        setMarked(focus.messageId);
      }
      return;
    }
    // What is drawn does not fill the view (no scrolling would reach further): draw more.
    if (start > 0 && view.scrollHeight <= view.clientHeight + FILL_MARGIN_PX) grow(-1);
    // A chat that keeps getting tasks while the user follows its end gives up its oldest rows.
    else if (current.end === null && end - start > TIMELINE_ROWS_MAX && controller.current?.mode === "follow") {
      setRange(newestRange(chat.id, total));
    }
  });

  /** Draws more before (-1) or after (1) what is drawn, giving way on the far side. */
  const grow = (direction: -1 | 1) => {
    if (direction < 0) {
      if (start === 0) return;
      noteAnchor();
      const nextStart = Math.max(0, start - TIMELINE_ROWS_STEP);
      const nextEnd = end - nextStart > TIMELINE_ROWS_MAX ? nextStart + TIMELINE_ROWS_MAX : current.end === null ? null : end;
      setRange({ chatId: chat.id, start: nextStart, end: nextEnd });
      return;
    }
    if (current.end === null || end >= total) return;
    noteAnchor();
    const reach = end + TIMELINE_ROWS_STEP;
    const nextEnd = reach >= total ? null : reach;
    const nextStart = (nextEnd ?? total) - start > TIMELINE_ROWS_MAX ? (nextEnd ?? total) - TIMELINE_ROWS_MAX : start;
    setRange({ chatId: chat.id, start: nextStart, end: nextEnd });
  };

  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => controller.current?.contentChanged());
    observer.observe(el);
    return () => observer.disconnect();
  }, [chat.id]);

  useEffect(() => {
    if (!pendingCard) return;
    const card = scroller.current?.querySelector<HTMLElement>(".permission-card, .question-card");
    const view = scroller.current;
    if (!card || !view || view.clientHeight < 80) return;
    card.scrollIntoView?.({ behavior: "smooth", block: card.offsetHeight > view.clientHeight ? "start" : "nearest" });
  }, [pendingCard]);

  // A jump from the search: the part around the message is drawn when it is not, then the list
  // scrolls to it (above, after the drawing) and marks it for a moment.
  useEffect(() => {
    if (!focusRequest || focusRequest.chatId !== chat.id) return;
    const view = scroller.current;
    const row = rowOf(view ?? null, focusRequest.messageId);
    if (view && row) {
      controller.current?.focus(topIn(view, row) + view.scrollTop);
      setMarked(focusRequest.messageId);
      return;
    }
    const at = messages.findIndex((m) => m.id === focusRequest.messageId);
    if (at < 0) return;
    pendingFocus.current = focusRequest;
    const from = Math.max(0, at - FOCUS_BEFORE);
    const to = from + TIMELINE_ROWS_STEP;
    setRange({ chatId: chat.id, start: from, end: to >= total ? null : to });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusRequest, chat.id]);

  useEffect(() => {
    if (!marked) return;
    const timer = setTimeout(() => setMarked(null), SEARCH_MARK_MS);
    return () => clearTimeout(timer);
  }, [marked, focusRequest]);

  const intent = () => {
    userMoved.current = true;
    controller.current?.userIntent();
  };
  const running = props.runningMessageId ?? null;

  return (
    <div
      className="message-list"
      ref={scroller}
      onWheel={intent}
      onTouchMove={intent}
      onKeyDown={(e) => controller.current?.isIntentKey(e.key) && intent()}
      onMouseDown={(e) => {
        // A press on the scroll bar: right of the content box.
        const el = e.currentTarget;
        if (e.clientX - el.getBoundingClientRect().left >= el.clientWidth) intent();
      }}
      onScroll={() => {
        controller.current?.scrolled();
        rememberSlideStart();
        const view = scroller.current;
        if (!view || !userMoved.current) return;
        if (view.scrollTop < TIMELINE_EDGE_PX) grow(-1);
        else if (view.scrollHeight - view.scrollTop - view.clientHeight < TIMELINE_EDGE_PX) grow(1);
      }}
    >
      <div className="message-content" ref={content} data-first-message={start} data-messages={total}>
        {props.greeting}
        {props.onboarding}
        {messages.length === 0 && !props.greeting ? <EmptyState onAsk={props.onAsk} onSuggest={props.onSuggest} askDisabled={props.askDisabled} /> : null}
        {shown.map((m) => {
          const isRunning = running === m.id;
          return (
            <MessageRow
              key={m.id}
              message={m}
              running={isRunning}
              marked={marked === m.id}
              can={can}
              explicitRating={m.task ? (props.explicitRatingTaskIds?.has(asText(m.task.id)) ?? false) : false}
              handlers={handlers}
              renderCredits={props.renderCredits}
              requests={isRunning ? props.requests : undefined}
              connector={isRunning ? props.connector : undefined}
              dictation={isRunning ? props.dictation : undefined}
            />
          );
        })}
      </div>
    </div>
  );
}
