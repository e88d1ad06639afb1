// What the root keeps around the chat list: the chat dialogs (delete, rename),
// the problem report and the application feedback, the notification bell, the
// back-and-forward history, and the rating and report handlers the message
// list is given. One hook, so the title bar, the sidebar, the chat header and
// the timeline all act on the same state.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ChatRecord } from "../chats/types";
import { trackEvent } from "../errors/telemetry";
import { useDictionary } from "../i18n/useDictionary";
import { labelledRatingTasks, sendProblemReport, sendTaskFeedback } from "../submit/finalise";
import { useMainWindowChats } from "../submit/mainWindow";
import {
  AttentionWatcher,
  ConfirmDialog,
  FeedbackDialog,
  NotificationsBell,
  ProblemReportDialog,
  buildNotifications,
  loadSeen,
  readSince,
  recordSent,
  saveSeen,
  sendAppFeedback,
  shownTitle,
  useNavigationHistory,
  type ChatHeaderProps,
  type ChatLike,
  type NotificationItem,
  type TaskLike,
  type Wait,
} from "../workspace";
import type { Reason } from "../workspace/notify/Feedback";

/** The longest chat title a user may give; longer names are refused, not cut behind their back. */
export const TITLE_LIMIT = 80;

type ChatDialog = { kind: "delete" | "rename"; chatId: string } | null;

function visible(chats: readonly ChatRecord[]): ChatRecord[] {
  return chats.filter((c) => !c.section);
}

// One watcher for the page: a card that starts waiting while the window is hidden, minimised or
// not focused brings the window back and asks for attention; the last answered card withdraws it.
const attention = new AttentionWatcher();

// The first time each wait was seen, so its time does not move on every render.
const firstSeen = new Map<string, string>();

function waitsOf(queueState: { permissions: ReadonlyMap<string, unknown>; questions: ReadonlyMap<string, unknown> }, clarification: string): Wait[] {
  const waits: Wait[] = [];
  const callId = (open: unknown) => String((open as { call?: { id?: unknown } }).call?.id ?? "");
  const at = (key: string) => {
    let value = firstSeen.get(key);
    if (!value) {
      value = new Date().toISOString();
      firstSeen.set(key, value);
    }
    return value;
  };
  for (const [chatId, open] of queueState.permissions) {
    const id = callId(open);
    waits.push({ chatId, callId: id, kind: "permission", prompt: String((open as { title?: unknown }).title ?? ""), at: at(`p:${id}`) });
  }
  for (const [chatId, open] of queueState.questions) {
    const id = callId(open);
    const questions = (open as { questions?: { question?: unknown }[] }).questions;
    const first = Array.isArray(questions) && typeof questions[0]?.question === "string" ? questions[0].question : "";
    const step = (open as { step?: unknown }).step;
    waits.push({ chatId, callId: id, kind: "question", prompt: first || clarification, at: at(`q:${id}`), step: typeof step === "number" ? step : null });
  }
  return waits;
}

export interface ChatWiring {
  /** Asks before deleting a chat with messages; refuses while its task runs or waits. */
  requestDelete(chatId: string): void;
  requestRename(chatId: string): void;
  /** The header of the active chat. */
  header: ChatHeaderProps | null;
  bell: ReactNode;
  dialogs: ReactNode;
  /** Any dialog of these is open: the window's shortcuts keep off. */
  dialogOpen: boolean;
  /** The application feedback dialog is open (the browser pane keeps out of its way). */
  feedbackOpen: boolean;
  openFeedback(source?: "menu" | "settings"): void;
  history: { canBack: boolean; canForward: boolean; back(): void; forward(): void };
  timeline: {
    onRate(task: TaskLike, rating: "positive" | "negative", reason?: Reason, comment?: string): Promise<void>;
    onReport(task: TaskLike): void;
    explicitRatingTaskIds: ReadonlySet<string>;
  } | null;
}

export function useChatWiring(opts: {
  signedIn: boolean;
  accountEmail: string | null;
  onNavigate(entry: string): void;
  activeEntry: string | null;
  sectionEntries: readonly string[];
  onPopoverChange?(open: boolean): void;
}): ChatWiring {
  const d = useDictionary();
  const { snapshot, list, queueState } = useMainWindowChats();
  const [chatDialog, setChatDialog] = useState<ChatDialog>(null);
  const [renameError, setRenameError] = useState<string | null>(null);
  const [reportTaskId, setReportTaskId] = useState<string | null>(null);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [seen, setSeen] = useState<Set<string>>(loadSeen);
  const since = useRef<string | null>(null);
  since.current ??= readSince();

  const chats = useMemo(() => visible(snapshot.chats), [snapshot.chats]);
  const busyChats = useMemo(() => new Set([...queueState.runningTasks.keys(), ...queueState.queuedTasks.keys()]), [queueState]);
  const activeId = snapshot.activeChatId || null;
  const active = chats.find((c) => c.id === activeId) ?? null;

  const deleteNow = useCallback(
    (chatId: string) => {
      if (busyChats.has(chatId)) return;
      list.deleteChat(chatId);
      trackEvent("chat_deleted");
    },
    [busyChats, list],
  );

  const requestDelete = useCallback(
    (chatId: string) => {
      const chat = snapshot.chats.find((c) => c.id === chatId);
      if (!chat || busyChats.has(chatId)) return;
      if (chat.messages.length === 0) deleteNow(chatId);
      else setChatDialog({ kind: "delete", chatId });
    },
    [snapshot.chats, busyChats, deleteNow],
  );

  const requestRename = useCallback((chatId: string) => {
    setRenameError(null);
    setChatDialog({ kind: "rename", chatId });
  }, []);

  // History over the visible chats and the record sections; entries of deleted chats drop out.
  const entries = useMemo(() => [...chats.map((c) => c.id), ...opts.sectionEntries], [chats, opts.sectionEntries]);
  const history = useNavigationHistory({ activeChatId: opts.activeEntry, chatIds: entries, onNavigate: opts.onNavigate });

  // Notifications: the waits of the queue and the finished tasks since the first run of this list.
  const waits = useMemo(() => waitsOf(queueState, d.chat.app.clarification), [queueState, d]);
  useEffect(() => {
    // The panel is off in this build, so a new wait may always bring the window back.
    void attention.update(waits, () => true);
  }, [waits]);
  const items: NotificationItem[] = useMemo(
    // Every chat goes in, so that the waits of the section chats are left to their sections' docks.
    () => buildNotifications(snapshot.chats as unknown as ChatLike[], waits, since.current),
    // The language is part of the texts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [snapshot.chats, waits, d],
  );
  // The open chat's notifications are read by being looked at.
  useEffect(() => {
    if (!activeId) return;
    const mine = items.filter((i) => i.chatId === activeId && !seen.has(i.id));
    if (mine.length > 0) setSeen((s) => new Set([...s, ...mine.map((i) => i.id)]));
  }, [items, activeId, seen]);
  useEffect(() => saveSeen(seen, items), [seen, items]);

  const bell = (
    <NotificationsBell
      items={items}
      seen={seen}
      onMarkSeen={(ids) => setSeen((s) => new Set([...s, ...ids]))}
      onPick={(item) => {
        if (item.action) item.action.run();
        else if (item.chatId) opts.onNavigate(item.chatId);
      }}
      onOpenChange={opts.onPopoverChange}
    />
  );

  const allChats = snapshot.chats;
  const explicitRatingTaskIds = useMemo(() => labelledRatingTasks(allChats), [allChats]);
  const taskById = useCallback(
    (taskId: string | null): TaskLike | null => {
      if (!taskId) return null;
      for (const chat of allChats) for (const m of chat.messages) if (m.task?.id === taskId) return m.task as unknown as TaskLike;
      return null;
    },
    [allChats],
  );

  const timeline = opts.signedIn
    ? {
        onRate: async (task: TaskLike, rating: "positive" | "negative", reason?: Reason, comment?: string) => {
          if (!task.id) return;
          const sent = await sendTaskFeedback(list, task.id, rating, reason ?? null, comment ?? null);
          if (!sent) throw new Error(d.chat.rating.sendFailed);
        },
        onReport: (task: TaskLike) => {
          if (!task.id) return;
          trackEvent("problem_report_opened", {}, task.id);
          setReportTaskId(task.id);
        },
        explicitRatingTaskIds,
      }
    : null;

  const dialogChat = chatDialog ? (snapshot.chats.find((c) => c.id === chatDialog.chatId) ?? null) : null;
  const t = d.chat.app.chatDialog;
  const confirmRequest =
    chatDialog && dialogChat
      ? chatDialog.kind === "delete"
        ? { title: t.deleteTitle, message: t.quoted(shownTitle(dialogChat as unknown as ChatLike)), confirmLabel: t.delete }
        : { title: t.renameTitle, defaultValue: shownTitle(dialogChat as unknown as ChatLike), confirmLabel: t.save, message: renameError ?? undefined }
      : null;

  const reportTask = taskById(reportTaskId);
  const dialogs = (
    <>
      <ConfirmDialog
        request={confirmRequest}
        onCancel={() => setChatDialog(null)}
        onConfirm={(value) => {
          if (!chatDialog) return;
          if (chatDialog.kind === "delete") {
            deleteNow(chatDialog.chatId);
            setChatDialog(null);
            return;
          }
          const name = (value ?? "").replace(/\s+/g, " ").trim();
          if (!name) return setRenameError(d.chat.app.chatDialog.renameEmpty);
          if (name.length > TITLE_LIMIT) return setRenameError(d.chat.app.chatDialog.renameTooLong(TITLE_LIMIT));
          list.renameChat(chatDialog.chatId, name);
          setChatDialog(null);
        }}
      />
      {opts.signedIn ? (
        <ProblemReportDialog
          task={reportTask}
          onClose={() => setReportTaskId(null)}
          onSend={async (task, text) => {
            const record = taskById(task.id ?? null);
            if (!record) return;
            await sendProblemReport(list, record as never, text);
          }}
        />
      ) : null}
      <FeedbackDialog
        open={feedbackOpen && opts.signedIn}
        accountEmail={opts.accountEmail}
        onClose={() => setFeedbackOpen(false)}
        onSubmit={async (input) => {
          const id = await sendAppFeedback(input);
          recordSent(input.kind, input.message);
          return id;
        }}
      />
    </>
  );

  const header: ChatHeaderProps | null = active
    ? {
        title: shownTitle(active as unknown as ChatLike),
        deleteBlockedReason: busyChats.has(active.id) ? d.chat.app.stopFirst : null,
        onRename: () => requestRename(active.id),
        onDelete: () => requestDelete(active.id),
      }
    : null;

  return {
    requestDelete,
    requestRename,
    header,
    bell,
    dialogs,
    dialogOpen: chatDialog !== null || reportTask !== null || (feedbackOpen && opts.signedIn),
    feedbackOpen: feedbackOpen && opts.signedIn,
    openFeedback: (source = "menu") => {
      trackEvent("app_feedback_opened", { source });
      setFeedbackOpen(true);
    },
    history,
    timeline,
  };
}
