// The active chat: each request of the user with what the assistant did
// about it, kept in view as the answer grows.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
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
      {list.map((a, i) => (
        <div key={a.id ?? i} className="amendment">
          <RequestView text={asText(a.text)} />
          <p className="amendment-state">
            {a.kind === "status"
              ? asText(a.reply) || t.statusAnswering
              : a.appliedAt
                ? t.amendmentApplied
                : running
                  ? t.amendmentAccepted
                  : t.amendmentMissed}
          </p>
        </div>
      ))}
    </div>
  );
}

function AssistantRow(props: MessageListProps & { message: MessageLike; running: boolean }) {
  const t = useDictionary().chat.timeline;
  const { message, running } = props;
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
  const status = asText(task.status);
  const final = isFinal(status);
  const requests = running ? (props.requests ?? {}) : {};
  const cards = (
    <>
      {props.renderCredits?.(task)}
      {requests.permission ? <PermissionCard request={requests.permission} /> : null}
      {requests.question ? <QuestionCard request={requests.question} dictation={props.dictation} /> : null}
      {requests.connect && props.connector ? <ConnectCard request={requests.connect} connector={props.connector} /> : null}
    </>
  );
  return (
    <>
      <Amendments task={task} running={running} />
      <TaskView
        task={task}
        running={running}
        onStop={running ? props.onStop : undefined}
        onRetry={props.onRetry ? () => props.onRetry?.(task) : undefined}
        onContinueCredits={props.onContinueCredits ? () => props.onContinueCredits?.(task) : undefined}
        patchTask={props.onPatchTask ? (patch) => props.onPatchTask?.(message.id, patch) : undefined}
        onOpenMemory={props.onOpenMemory}
        cards={cards}
      />
      {props.onRate && (status === "completed" || status === "failed") && !running ? (
        <RatingBar feedback={task.feedback} explicit={props.explicitRatingTaskIds?.has(asText(task.id))} onSubmit={(r, reason, comment) => props.onRate?.(task, r, reason, comment)} />
      ) : null}
      {props.onReport && final && !running ? (
        task.problemReport ? (
          <p className="report-sent">{t.reportSent}</p>
        ) : (
          <button type="button" className="link report" onClick={() => props.onReport?.(task)}>
            {t.report}
          </button>
        )
      ) : null}
    </>
  );
}

export function MessageList(props: MessageListProps) {
  const { chat, focusRequest } = props;
  const messages = asArray<MessageLike>(chat.messages).filter((m) => m && typeof m === "object" && typeof m.id === "string");
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const controller = useRef<ScrollController | null>(null);
  const [marked, setMarked] = useState<string | null>(null);
  const lastUser = [...messages].reverse().find((m) => m.role === "user")?.id ?? null;
  const seenUser = useRef<string | null>(null);
  const pendingCard = Boolean(props.requests?.permission || props.requests?.question);

  useLayoutEffect(() => {
    if (!scroller.current) return;
    controller.current = new ScrollController(scroller.current);
    controller.current.open();
    seenUser.current = lastUser;
    // A chat switch starts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chat.id]);

  const rememberSlideStart = useGreetingSlide(Boolean(props.greeting), scroller, content, controller);

  useLayoutEffect(() => {
    if (!lastUser || lastUser === seenUser.current) return;
    seenUser.current = lastUser;
    const row = scroller.current?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(lastUser)}"]`);
    if (row) controller.current?.pin(row.offsetTop);
  }, [lastUser]);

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

  useEffect(() => {
    if (!focusRequest || focusRequest.chatId !== chat.id) return;
    const row = scroller.current?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(focusRequest.messageId)}"]`);
    if (!row) return;
    controller.current?.focus(row.offsetTop);
    setMarked(focusRequest.messageId);
    const timer = setTimeout(() => setMarked(null), SEARCH_MARK_MS);
    return () => clearTimeout(timer);
  }, [focusRequest, chat.id]);

  const intent = () => controller.current?.userIntent();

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
      }}
    >
      <div className="message-content" ref={content}>
        {props.greeting}
        {props.onboarding}
        {messages.length === 0 && !props.greeting ? <EmptyState onAsk={props.onAsk} onSuggest={props.onSuggest} askDisabled={props.askDisabled} /> : null}
        {messages.map((m) => (
          <div key={m.id} data-message-id={m.id} className={`message ${m.role === "user" ? "user" : "assistant"}${marked === m.id ? " search-target" : ""}`}>
            {m.role === "user" ? <RequestView text={asText(m.content)} /> : <AssistantRow {...props} message={m} running={props.runningMessageId === m.id} />}
          </div>
        ))}
      </div>
    </div>
  );
}
