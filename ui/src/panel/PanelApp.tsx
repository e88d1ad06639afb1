// The floating panel's views: boot card, capsule, input, dialogs by status,
// voice, computer access, offline, exit confirmation and the tip. The window
// is sized to whatever this renders.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { AnswerView } from "../answer";
import { useDictionary } from "../i18n/useDictionary";
import { isDesktopShell } from "../ipc/core";
import { fireAndForget } from "../ipc/conventions";
import { outcomeWord, panelOverviewLabel, rowWord } from "../panel-bridge/view";
import { taskStateWord } from "../agent/runtime/outcome";
import type { PanelTaskRow, ShortOutcome } from "../panel-bridge/types";
import { PanelController } from "./controller";
import { MicIcon, SendIcon, StopIcon } from "./icons";
import { contextSuggestions } from "./suggestions";
import { DragTracker, readPopoverSide, SizeReporter, type PopoverSide } from "./windowBehaviour";
import { PanelDictation } from "../voice/pageCapture";
import "./panel.css";

const LIVE = new Set(["understanding", "acting", "queued", "waiting_answer", "waiting_consequence"]);
const FINISHED = new Set(["completed", "failed", "stopped"]);

let shared: PanelController | null = null;
/** The page's one controller; tests make their own. */
export function panelController(): PanelController {
  if (!shared) {
    const capture = new PanelDictation();
    const page = new PanelController(capture);
    capture.observe(page.captureChanged);
    shared = page;
  }
  return shared;
}

export function PanelApp({ controller }: { controller?: PanelController } = {}) {
  const page = controller ?? panelController();
  const s = useSyncExternalStore(page.subscribe, page.getState);
  const t = useDictionary();
  const box = useRef<HTMLDivElement>(null);
  const [side, setSide] = useState<PopoverSide>({ side: "above", pinRight: true });

  useEffect(() => {
    void page.mount();
    return () => page.unmount();
  }, [page]);

  useEffect(() => {
    if (s.boot === false) void readPopoverSide().then(setSide);
  }, [s.boot]);

  // Keyboard focus is taken only while the user types; the window gives it back otherwise.
  const setActivatable = (active: boolean) => page.setActivatable(active);
  useEffect(() => {
    if (s.mode !== "input" && s.mode !== "dialog") setActivatable(false);
    if (s.mode === "capsule" && s.menuOpen) page.closeMenu();
  }, [s.mode]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const reporter = new SizeReporter(() => box.current);
    const observer = new ResizeObserver(() => reporter.changed());
    observer.observe(el);
    reporter.changed();
    return () => {
      observer.disconnect();
      reporter.dispose();
    };
  }, [s.boot]);

  const drag = useMemo(
    () =>
      new DragTracker({
        onPress: () => {
          page.dismissTip();
          if (page.state.menuOpen) page.closeMenu();
        },
        onDoubleClick: () => page.openMain(),
        startDrag: () => {
          if (!isDesktopShell()) return;
          void import("../ipc/window").then((w) => w.startDragging().catch(() => undefined));
          watchMoves(drag);
        },
        dragDone: () => {
          void fireAndForget("panel_drag_done").finally(() => void readPopoverSide().then(setSide));
        },
      }),
    [page],
  );

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.ctrlKey && e.altKey && e.shiftKey && e.code === "KeyD") {
        e.preventDefault();
        void page.demoKey();
      } else if (e.key === "Escape" && page.state.mode !== "capsule") {
        page.collapse();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [page]);

  const view = page.view();
  const focusField = () => setActivatable(true);
  const classes = ["panel-root", side.side, side.pinRight ? "pin-right" : "pin-left", s.attention ? "attention" : ""].join(" ");

  let content: ReactNode;
  if (s.boot !== false) {
    content = s.boot ? (
      <div className="boot-card" role="progressbar" aria-label={t.panel.loading}>
        <span className="product-mark" />
        <div className="boot-track"><div className="boot-bar" /></div>
      </div>
    ) : null;
  } else if (s.mode === "capsule" && !s.exitConfirm) {
    const overview = panelOverviewLabel(view, s.snapshot?.overview);
    const label = s.offline ? t.panel.status.offline : (overview ?? (view.status === "idle" ? t.panel.name : view.capsuleLabel));
    const live = LIVE.has(view.status);
    const updateReady = !!s.snapshot?.update && !s.snapshot.taskId;
    content = (
      <>
        {s.tipVisible && side.side === "above" && <Tip page={page} />}
        <div
          className={`capsule status-${s.offline ? "offline" : view.status}`}
          role="button"
          tabIndex={0}
          aria-label={t.panel.capsule.aria(label, updateReady)}
          onClick={() => page.clickCapsule()}
          onKeyDown={(e) => {
            if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
              e.preventDefault();
              page.clickCapsule();
            }
          }}
        >
          <span className="grip" aria-hidden />
          <StatusMark status={s.offline ? "offline" : view.status} outcome={view.outcome} attention={(s.snapshot?.overview.attention ?? 0) > 0} update={updateReady} />
          {(view.status === "idle" || live) && <span className="product-mark" aria-hidden />}
          <span className={`capsule-label${live ? " shimmer" : ""}`}>{label}</span>
          <span className="spacer" />
          {live ? (
            <button type="button" className="round small stop" aria-label={t.panel.capsule.stopTask} onClick={(e) => (e.stopPropagation(), page.stop())}><StopIcon /></button>
          ) : (
            <button
              type="button"
              className={`round mic${s.wakeListening === false ? " muted" : ""}`}
              aria-label={s.wakeListening === false ? t.panel.capsule.dictateMuted : t.panel.capsule.dictate}
              onClick={(e) => (e.stopPropagation(), page.startListening(page.answerRef()))}
            ><MicIcon crossed={s.wakeListening === false} /></button>
          )}
        </div>
        {s.tipVisible && side.side !== "above" && <Tip page={page} />}
      </>
    );
  } else if (s.exitConfirm) {
    content = (
      <Frame page={page} title={t.panel.exit.title} icon="⚠" onCollapse={() => page.stayAfterExit()}>
        <p className="body">{t.panel.exit.body}</p>
        <div className="actions">
          <button type="button" onClick={() => page.stayAfterExit()}>{t.panel.exit.stay}</button>
          <button type="button" className="danger" onClick={() => page.confirmExit()}>{t.panel.exit.confirm}</button>
        </div>
      </Frame>
    );
  } else if (s.offline && s.mode !== "voice") {
    content = (
      <Frame page={page} title={t.panel.offline.title} icon="⌀">
        <p className="body">{t.panel.offline.body}</p>
        <p className="muted">{t.panel.offline.note}</p>
        <div className="actions"><button type="button" onClick={() => page.collapse()}>{t.panel.offline.collapse}</button></div>
      </Frame>
    );
  } else if (s.mode === "voice") {
    content = <VoicePanel page={page} />;
  } else if (s.mode === "input") {
    content =
      s.snapshot?.firstRun && s.snapshot.computerAccessPending ? (
        <Frame page={page} title={t.panel.access.title}>
          <p className="strong">{t.account.computerAccess.title}</p>
          <p className="body">{t.account.computerAccess.body}</p>
          <p className="muted">{t.account.computerAccess.safety}</p>
          <div className="actions">
            <button type="button" onClick={() => page.computerAccess(false)}>{t.account.computerAccess.defer}</button>
            <button type="button" className="primary" onClick={() => page.computerAccess(true)}>{t.account.computerAccess.allow}</button>
          </div>
          <p className="fine">{t.account.computerAccess.fine}</p>
        </Frame>
      ) : (
        <Frame page={page} title={t.panel.name} toolbar={<TaskSelector page={page} onFocus={focusField} />}>
          <Composer page={page} full onFocus={focusField} />
        </Frame>
      );
  } else {
    content = <DialogPanel page={page} onFocus={focusField} />;
  }

  return (
    <div
      className={classes}
      onContextMenu={(e) => {
        e.preventDefault();
        void page.toggleMenu();
      }}
      onPointerDown={(e) => drag.down(e.nativeEvent)}
      onPointerMove={(e) => drag.move(e.nativeEvent)}
      onPointerUp={() => drag.up()}
    >
      <div className="panel-content" ref={box} data-testid="panel-content">
        {content}
      </div>
    </div>
  );
}

// The window shell tells the page nothing while GTK moves the window, so the
// page watches its own screen position during a drag; each change counts as
// a move and the drag ends once it has stood still.
function watchMoves(drag: DragTracker): void {
  let x = window.screenX;
  let y = window.screenY;
  drag.moved();
  const timer = setInterval(() => {
    if (!drag.dragging) {
      clearInterval(timer);
      return;
    }
    if (window.screenX !== x || window.screenY !== y) {
      x = window.screenX;
      y = window.screenY;
      drag.moved();
    }
  }, 100);
}

function StatusMark({ status, outcome, attention, update }: { status: string; outcome?: ShortOutcome; attention: boolean; update: boolean }) {
  if (status === "waiting_answer") return <span className="dot blue" aria-hidden />;
  if (status === "waiting_consequence" || (status === "idle" && attention)) return <span className="dot amber" aria-hidden />;
  if (status === "idle" && update) return <span className="dot green small" aria-hidden />;
  // A task that answered while its actions failed ended, but not as asked: the warning mark, never the check.
  // One whose action the person did not allow ended as chosen: a neutral mark.
  if (status === "done" && outcome === "declined") return <span className="mark declined" aria-hidden>○</span>;
  if (status === "done" && outcome) return <span className="mark warn" aria-hidden>!</span>;
  if (status === "done") return <span className="mark check" aria-hidden>✓</span>;
  if (status === "error") return <span className="mark error" aria-hidden>!</span>;
  if (status === "offline") return <span className="mark offline" aria-hidden>⌀</span>;
  return null;
}

function Tip({ page }: { page: PanelController }) {
  const t = useDictionary().panel.tip;
  return (
    <div className="tip" data-no-drag>
      <p className="strong">{t.title}</p>
      <p>{t.sayBefore}<em>{t.wakePhrase}</em>{t.sayAfter}</p>
      <p className="muted">{t.drag}</p>
      <button type="button" className="primary" onClick={() => page.dismissTip()}>{t.gotIt}</button>
    </div>
  );
}

function Frame({ page, title, icon, warn, toolbar, children, onCollapse }: { page: PanelController; title: string; icon?: string; warn?: boolean; toolbar?: ReactNode; children: ReactNode; onCollapse?: () => void }) {
  const t = useDictionary().panel.frame;
  return (
    <section className="frame">
      <header className="frame-header">
        {icon && <span className={`frame-icon${warn ? " warn" : ""}`} aria-hidden>{icon}</span>}
        <h1>{title}</h1>
        <span className="spacer" />
        {toolbar}
        <button type="button" className="icon" aria-label={t.expand} title={t.expand} onClick={() => page.openMain()}>⤢</button>
        <button type="button" className="icon" aria-label={t.collapse} title={t.collapse} onClick={() => (onCollapse ? onCollapse() : page.collapse())}>–</button>
      </header>
      <div className="frame-body">{children}</div>
    </section>
  );
}

function TaskSelector({ page, onFocus }: { page: PanelController; onFocus: () => void }) {
  const t = useDictionary().panel;
  const s = page.state;
  const shown = page.shownChat();
  const rows = s.snapshot?.tasks ?? [];
  const ordered = [...rows.filter((r) => r.needsAttention), ...rows.filter((r) => !r.needsAttention)];
  const attention = rows.filter((r) => r.needsAttention);
  return (
    <div className="selector" data-no-drag>
      <select
        aria-label={t.selector.aria}
        value={shown ?? ""}
        onPointerDown={onFocus}
        onChange={(e) => page.chooseTask(e.target.value || null)}
      >
        <option value="">{t.composer.newTask}</option>
        {shown !== null && !rows.some((r) => r.chatId === shown) && <option value={shown}>{page.taskTitle() || t.selector.selected}</option>}
        {ordered.map((r) => (
          <option key={r.chatId} value={r.chatId}>{`${rowWord(r)} · ${r.title}`}</option>
        ))}
      </select>
      <button type="button" className="icon" title={t.composer.newTask} aria-label={t.composer.newTask} onClick={() => page.chooseTask(null)}>+</button>
      {attention.length > 0 && !attention.some((r) => r.chatId === shown) && (
        <button type="button" className="link" onClick={() => page.chooseTask(attention[0].chatId)}>{t.overview.needAttention(attention.length)}</button>
      )}
    </div>
  );
}

function Composer({ page, full, onFocus }: { page: PanelController; full?: boolean; onFocus: () => void }) {
  const d = useDictionary();
  const t = d.panel;
  const s = page.state;
  const view = page.view();
  const target = page.composerTarget();
  const text = page.composerText();
  const blocked = page.taskUnavailable() ? t.send.taskUnavailable : (s.snapshot?.blockedReason ?? null);
  const hold = view.status === "waiting_consequence" ? t.send.holdConfirm : view.status === "waiting_answer" ? t.send.holdAnswer : null;
  const placeholder = LIVE.has(view.status) ? t.composer.placeholderRunning : target.mode === "new" ? t.composer.placeholderNew : t.composer.placeholderContinue;
  const greeting = full && s.snapshot?.firstRun;
  const context = s.snapshot?.context ?? null;
  const suggestions = full && !text && context ? contextSuggestions(context) : [];
  const update = s.snapshot?.update;
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void page.submitCommand();
    }
  };
  return (
    <div className="composer" aria-label={full ? undefined : t.composer.embeddedAria}>
      {greeting && <p className="greeting">{t.composer.greeting}</p>}
      <div className="route" aria-label={t.composer.routeAria}>
        <span className={`chip${target.mode === "new" ? " new" : ""}`}>{page.targetLabel(target)}</span>
        {context && (
          <span className="chip context" title={context.windowTitle}>
            {context.windowTitle ? `${context.appName} · ${context.windowTitle}` : context.appName}
          </span>
        )}
      </div>
      <div className="field-row">
        <textarea
          aria-label={t.composer.fieldAria}
          rows={1}
          value={text}
          placeholder={placeholder}
          disabled={!!blocked || s.sending}
          onPointerDown={onFocus}
          onFocus={onFocus}
          onChange={(e) => page.setComposerText(e.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="round mic" aria-label={t.composer.dictate} disabled={!!blocked || s.sending || !!hold} onClick={() => page.startListening(page.answerRef())}><MicIcon /></button>
        <button type="button" className="round send primary" aria-label={t.composer.send} disabled={!text.trim() || !!blocked || s.sending || !!hold} onClick={() => void page.submitCommand()}><SendIcon /></button>
      </div>
      {suggestions.length > 0 && (
        <div className="suggestions" aria-label={t.composer.suggestionsAria}>
          {suggestions.map((item) => (
            <button type="button" key={item} className="suggestion" onClick={() => page.setComposerText(item)}>{item}</button>
          ))}
        </div>
      )}
      {blocked && <p className="note warn">{blocked}</p>}
      {hold && <p className="note">{hold}</p>}
      {s.sending && <p className="note muted">{t.composer.sending}</p>}
      {s.composerError && (
        <p className="note error">
          {s.composerError}
          {s.pendingKind && <button type="button" className="link" onClick={() => page.retry()}>{t.composer.retrySend}</button>}
        </p>
      )}
      {full && !greeting && !page.taskId() && update && (
        <p className="note update">
          {t.update.ready(update.version)}
          <button type="button" className="link" disabled={update.installing} onClick={() => page.installUpdate()}>{update.installing ? t.update.installing : t.update.install}</button>
        </p>
      )}
    </div>
  );
}

function OtherTasks({ page }: { page: PanelController }) {
  const t = useDictionary().panel;
  const shown = page.shownChat();
  const rows = (page.state.snapshot?.tasks ?? []).filter((r) => !FINISHED.has(r.status) && r.chatId !== shown);
  if (rows.length === 0) return null;
  const line = (r: PanelTaskRow) =>
    r.status === "waiting_answer" ? t.stage.waitingAnswer
      : r.status === "waiting_permission" ? t.stage.waitingPermission
      : r.status === "queued" ? t.stage.waitingSlot
      : r.status === "waiting_resource" ? (r.stage ?? t.stage.waitingResource)
      : r.status === "waiting_credits" ? t.stage.creditsPaused
      : (r.stage ?? t.stage.running);
  const icon = (r: PanelTaskRow) => ({ running: "•", waiting_answer: "?", waiting_permission: "⛨", waiting_resource: "⌛", waiting_credits: "❚❚" } as Record<string, string>)[r.status] ?? "◷";
  return (
    <ul className="other-tasks" aria-label={t.overview.otherTasks} data-no-drag>
      {rows.map((r) => (
        <li key={r.chatId}>
          <button type="button" className="row" onClick={() => page.chooseTask(r.chatId)}>
            <span className="row-icon" aria-hidden>{icon(r)}</span>
            <span className="row-text"><span className="row-title">{r.title}</span><span className="muted">{line(r)}</span></span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function DialogPanel({ page, onFocus }: { page: PanelController; onFocus: () => void }) {
  const d = useDictionary();
  const t = d.panel;
  const s = page.state;
  const view = page.view();
  const toolbar = <TaskSelector page={page} onFocus={onFocus} />;
  const hasDraft = page.composerText() !== "";
  const footer = (show: boolean) => (show ? <footer className="embedded"><Composer page={page} onFocus={onFocus} /></footer> : null);

  // Without a snapshot of the task the panel knows only that the task went to the main window,
  // never how it goes there: it says so, with the way there, rather than a stage that never moves.
  if (!page.hasTaskSnapshot()) {
    const sent = page.sentText();
    // No task selector: it would list only what the panel does not know, and the title needs the row.
    return (
      <Frame page={page} title={t.sent.title} icon="✓">
        {sent && (
          <div className="working">
            <blockquote>{sent}</blockquote>
          </div>
        )}
        <div className="actions">
          <button type="button" className="primary" onClick={() => page.openMain()}>{t.frame.expand}</button>
        </div>
      </Frame>
    );
  }
  if (view.status === "waiting_consequence" && view.confirm) {
    const c = view.confirm;
    return (
      <Frame page={page} title={t.confirm.title} icon="⚠" toolbar={toolbar}>
        <div className={`confirm${c.dangerous ? " dangerous" : ""}`}>
          <p className="strong">{c.title}</p>
          {c.note && <p>{c.note}</p>}
          {c.command && <pre className="command" data-no-drag>{c.command}</pre>}
          <p className="muted">{t.confirm.scope[c.scope]}</p>
        </div>
        <div className="actions">
          <button type="button" disabled={!s.confirmArmed} onClick={() => page.decide(false)}>{t.confirm.deny}</button>
          <button type="button" className="primary" disabled={!s.confirmArmed} onClick={() => page.decide(true)}>{c.scope === "always" ? t.confirm.allowAlways : t.confirm.allow}</button>
        </div>
        {footer(hasDraft)}
      </Frame>
    );
  }
  if (view.status === "waiting_answer" && view.question) {
    const q = view.question;
    const answer = s.answerDrafts[page.answerKey()] ?? "";
    return (
      <Frame page={page} title={t.question.title} icon="?" toolbar={toolbar}>
        {q.step && <p className="muted">{t.question.step(q.step.index, q.step.total)}</p>}
        <p className="strong">{q.prompt}</p>
        {q.tooComplex ? (
          <>
            <p className="muted">{t.question.tooComplex}</p>
            <div className="actions"><button type="button" className="primary" onClick={() => page.openMain()}>{t.question.openTasks}</button></div>
          </>
        ) : (
          <>
            <div className="options">
              {q.options.map((o) => (
                <button type="button" key={o} disabled={s.sending} onClick={() => page.submitAnswer(o)}>{o}</button>
              ))}
            </div>
            <div className="field-row">
              <input
                aria-label={t.question.answerAria}
                placeholder={t.question.placeholder}
                value={answer}
                onPointerDown={onFocus}
                onFocus={onFocus}
                onChange={(e) => page.setAnswerText(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.nativeEvent.isComposing) page.submitAnswer(answer);
                }}
              />
              <button type="button" className="round mic" aria-label={t.question.dictate} onClick={() => page.startListening(page.answerRef())}><MicIcon /></button>
              <button type="button" className="round send primary" aria-label={t.question.send} disabled={!answer.trim() || s.sending} onClick={() => page.submitAnswer(answer)}><SendIcon /></button>
            </div>
            {s.composerError && (
              <p className="note error">
                {s.composerError}
                {s.pendingKind && <button type="button" className="link" onClick={() => page.retry()}>{t.composer.retrySend}</button>}
              </p>
            )}
          </>
        )}
        {footer(hasDraft)}
      </Frame>
    );
  }
  if (view.status === "done" && view.result) {
    return (
      <Frame
        page={page}
        title={view.outcome ? outcomeWord(view.outcome) : taskStateWord("completed")}
        icon={!view.outcome ? "✓" : view.outcome === "declined" ? "○" : "!"}
        warn={view.outcome === "partial" || view.outcome === "not_done"}
        toolbar={toolbar}
      >
        <div className="result" data-no-drag>
          <AnswerView text={view.result.summary} compact />
        </div>
        <OtherTasks page={page} />
        <div className="actions">
          <button type="button" className="primary" onClick={() => page.continueTask()}>{t.done.continue}</button>
          {view.result.canUndo && <button type="button" onClick={() => page.undo()}>↶ {t.done.undo}</button>}
        </div>
        {footer(true)}
      </Frame>
    );
  }
  if (view.status === "error") {
    return (
      <Frame page={page} title={taskStateWord("failed")} icon="!" toolbar={toolbar}>
        <div className="result" data-no-drag>
          <AnswerView text={view.error ?? t.failed.fallback} compact />
        </div>
        <div className="actions">
          <button type="button" onClick={() => page.collapse()}>{t.failed.close}</button>
          {view.taskText && <button type="button" className="primary" onClick={() => page.retryTask()}>{t.failed.retry}</button>}
        </div>
        {footer(true)}
      </Frame>
    );
  }
  const title = view.status === "queued" ? t.working.queued : view.status === "acting" ? t.working.acting : t.working.understanding;
  const amendment =
    view.amendmentStatus === "answered" && view.statusReply ? view.statusReply
      : view.amendmentStatus === "answering" ? t.working.statusAnswering
      : view.amendmentStatus === "applied" ? t.working.amendmentApplied
      : view.amendmentStatus ? t.working.amendmentAccepted
      : null;
  return (
    <Frame page={page} title={title} toolbar={toolbar}>
      <div className="working">
        {view.taskText && <blockquote>{view.taskText}</blockquote>}
        {view.doneStage && <p className="stage done">✓ {view.doneStage}</p>}
        <p className="stage current"><span className="pulse" aria-hidden />{view.currentStage ?? t.stage.planning}</p>
        {amendment && <p className="muted">{amendment}</p>}
        {view.queuedText && (
          <p className="queued">
            {t.working.queuedNext(view.queuedText)}
            <button type="button" className="link" onClick={() => page.cancelQueue()}>{t.working.cancelQueue}</button>
          </p>
        )}
      </div>
      <OtherTasks page={page} />
      <div className="actions">
        <button type="button" onClick={() => page.openMain()}>{t.working.details}</button>
        <button type="button" className="danger" onClick={() => page.stop()}>{t.working.stop}</button>
      </div>
      {footer(true)}
    </Frame>
  );
}

function VoicePanel({ page }: { page: PanelController }) {
  const t = useDictionary().panel;
  const s = page.state;
  const c = page.capture;
  const answering = s.voiceAnswerTarget && !s.voicePrefixHeard;
  const line = s.voicePrefixHeard
    ? t.composer.newTask
    : answering
      ? t.composer.answerTo(s.voiceAnswerTarget!.prompt)
      : s.voiceTarget
        ? page.targetLabel(s.voiceTarget)
        : t.composer.newTask;
  const transcript = `${s.voiceText} ${c.partial}`.trim();
  const note = s.voiceError ?? c.note;
  const noteTone = s.voiceError ? "warning" : c.noteTone ?? "warning";
  // A capture that failed (its note in a warning or error tone) is stopped, not still connecting.
  const failed = !!s.voiceError || (!!c.note && (noteTone === "warning" || noteTone === "error"));
  const status = s.sending ? (answering ? t.voice.sendingAnswer : t.voice.sending) : c.recording ? t.voice.listening : s.voiceText || failed ? t.voice.stopped : t.voice.connecting;
  return (
    <Frame page={page} title={t.voice.title} onCollapse={() => void page.finishDictation(false)}>
      <p className="chip">{line}</p>
      {s.voiceContext && <p className="muted">{t.voice.context(s.voiceContext.appName, s.voiceContext.windowTitle || null)}</p>}
      <p className="voice-status"><span className="pulse" aria-hidden />{status}<span className="bars" aria-hidden><i /><i /><i /><i /></span></p>
      {transcript && <p className="transcript" data-no-drag>{t.voice.transcript(transcript)}</p>}
      {!answering && <p className="muted">{t.voice.newTaskHint}</p>}
      {note && <p className={`note${noteTone === "warning" || noteTone === "error" ? ` ${noteTone === "error" ? "error" : "warn"}` : ""}`}>{note}</p>}
      <div className="actions">
        <button type="button" onClick={() => void page.finishDictation(false)}>{t.voice.cancel}</button>
        {s.pendingKind === "voice" && s.pending?.stale ? (
          <button type="button" className="primary" onClick={() => page.retry()}>{t.voice.retry}</button>
        ) : (
          <button type="button" className="primary" disabled={!transcript || s.sending} onClick={() => void page.finishDictation(true)}>
            {answering ? t.voice.sendAnswer : t.voice.send}
          </button>
        )}
      </div>
    </Frame>
  );
}
