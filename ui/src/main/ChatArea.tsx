// The workspace's two slots filled from the chat services: the chat list in the
// sidebar, and the active chat with its composer, task timeline and cards. The
// root keeps account, configuration and first-run state; this file joins them
// to the chat list, the task queue and submission.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ChatRecord } from "../chats/types";
import { CreditsRing, TaskCredits, useCreditsActions, wireBilling } from "../billing";
import { providersOf } from "../connections/client";
import { mailConnector } from "../connections/connector";
import { openPath } from "../platform/native/files";
import { permissionMode, setPermissionMode, type StoredPermissionMode } from "../platform/prefs";
import { setSubmitInputs } from "../submit/inputs";
import { useMainWindowChats } from "../submit/mainWindow";
import { joinPhrase } from "../voice/dictation";
import { useVoiceInput } from "../voice/useVoiceInput";
import {
  ChatView,
  SearchDialog,
  Sidebar,
  useAttachments,
  type ChatHeaderProps,
  type MessageListProps,
  type ChatLike,
  type ConnectCardRequest,
  type PendingRequests,
  type PermissionCardRequest,
  type QuestionCardRequest,
  type SectionTile,
  type TaskLike,
} from "../workspace";
import type { FocusRequest } from "../workspace/timeline/MessageList";

function visible(chats: readonly ChatRecord[]): ChatRecord[] {
  return chats.filter((c) => !c.section);
}

/** What the root routes on: the active chat, how many there are, whether any has messages. */
/** What the main window reads of the chat list. */
export interface ChatsView {
  activeChatId: string | null;
  chatCount: number;
  anyMessages: boolean;
  /** Shows a new chat; false when an untouched one was shown instead of making another. */
  newChat(): boolean | void;
}

/**
 * A chat that a new one would only repeat: outside the sections, never asked anything, not named by
 * the user and with nothing typed. "Новая задача" shows it instead of making one more.
 */
export function untouchedChat(chats: readonly ChatRecord[], activeId: string | null): ChatRecord | null {
  const untouched = (c: ChatRecord) => !c.section && c.messages.length === 0 && c.titleSource !== "user" && !(drafts.get(c.id) ?? "").trim();
  const active = chats.find((c) => c.id === activeId);
  if (active && untouched(active)) return active;
  return chats.find(untouched) ?? null;
}

export function useChatsView(): ChatsView {
  const { snapshot, list } = useMainWindowChats();
  return useMemo(
    () => ({
      activeChatId: snapshot.activeChatId || null,
      chatCount: visible(snapshot.chats).length,
      anyMessages: snapshot.chats.some((c) => c.messages.length > 0),
      newChat: () => {
        const current = list.getSnapshot();
        const again = untouchedChat(current.chats, current.activeChatId || null);
        if (again) {
          list.setActiveChatId(again.id);
          return false;
        }
        list.newChat();
        return true;
      },
    }),
    [snapshot, list],
  );
}

export function ChatSidebar(props: {
  resizer?: ReactNode;
  accountLabel?: string | null;
  onAccount?(): void;
  onSettings?(): void;
  onDelete?(id: string): void;
  /** Choosing a chat: the root also leaves an open record section for it. */
  onSelect?(id: string): void;
  /** "Новая задача": the root also leaves an open record section for the new chat. */
  onNew?(): void;
  /** The record sections' tiles; with one of them open no chat is the current one. */
  sections?: SectionTile[];
}) {
  const { snapshot, list, queueState } = useMainWindowChats();
  const running = useMemo(() => new Set([...queueState.runningTasks.keys(), ...queueState.queuedTasks.keys()]), [queueState]);
  const sectionOpen = props.sections?.some((s) => s.active) ?? false;
  return (
    <Sidebar
      chats={visible(snapshot.chats) as unknown as ChatLike[]}
      activeId={sectionOpen ? null : snapshot.activeChatId || null}
      runningChatIds={running}
      accountLabel={props.accountLabel ?? null}
      sections={props.sections}
      onSelect={(id) => (props.onSelect ? props.onSelect(id) : list.setActiveChatId(id))}
      onNew={() => (props.onNew ? props.onNew() : void list.newChat())}
      onDelete={(id) => (props.onDelete ? props.onDelete(id) : list.deleteChat(id))}
      onAccount={props.onAccount}
      onSettings={props.onSettings}
      resizer={props.resizer}
      earlier={{ stored: list.earlierStored, load: () => list.loadEarlier() }}
    />
  );
}

// The message the search picked last: the chat's timeline scrolls to it (drawing it first when the
// chat is long) and marks it.
let focusRequest: FocusRequest | null = null;
const focusListeners = new Set<() => void>();
const focusStore = {
  subscribe(listener: () => void) {
    focusListeners.add(listener);
    return () => focusListeners.delete(listener);
  },
  get: () => focusRequest,
  set(next: FocusRequest) {
    focusRequest = next;
    for (const listener of [...focusListeners]) listener();
  },
};

/** Ctrl+K: the search over every chat; a pick opens the chat, and a message hit goes to the message. */
export function ChatSearch(props: { open: boolean; onClose(): void; onSelect?(id: string): void }) {
  const { snapshot, list } = useMainWindowChats();
  return (
    <SearchDialog
      chats={visible(snapshot.chats) as unknown as ChatLike[]}
      open={props.open}
      onClose={props.onClose}
      onPick={({ chatId, messageId }) => {
        if (props.onSelect) props.onSelect(chatId);
        else list.setActiveChatId(chatId);
        if (messageId) focusStore.set({ chatId, messageId, nonce: Date.now() });
      }}
    />
  );
}

export interface ChatAreaProps {
  composerLock: { locked: boolean; reason: string | null };
  placeholder: string;
  greeting: string | null;
  footer?: ReactNode;
  banner?: ReactNode;
  starterWorkspace?: string | null;
  onOpenBilling?(): void;
  /** Opens the memory settings from a task's "memory updated" mark; absent when memory is off. */
  onOpenMemory?(): void;
  header?: ChatHeaderProps | null;
  timeline?: Pick<MessageListProps, "onRate" | "onReport" | "explicitRatingTaskIds"> | null;
  /** The backend configuration's voice section: whether dictation is offered, and at which rate. */
  voice?: { enabled: boolean; sampleRateHertz: number } | null;
  /** The configuration's `mainWindowSteer`: a message sent while the chat's task runs amends it. */
  steer?: boolean;
}

// Drafts live beside the chat list for the whole page: switching chats keeps each one's text.
const drafts = new Map<string, string>();

export function ChatArea(props: ChatAreaProps) {
  const { snapshot, list, queue, queueState, submitter } = useMainWindowChats();
  const chat = snapshot.chats.find((c) => c.id === snapshot.activeChatId) ?? null;
  const chatId = chat?.id ?? "";
  const busy = chat ? queueState.runningTasks.has(chatId) || queueState.queuedTasks.has(chatId) : false;
  const steerEnabled = props.steer === true;
  const [, setDraftVersion] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [accessMode, setAccessMode] = useState<StoredPermissionMode>(permissionMode);
  const attachments = useAttachments({ key: chatId, enabled: !props.composerLock.locked, defaultFolder: props.starterWorkspace ?? null });
  const holder = useRef(attachments);
  holder.current = attachments;

  // Submission reads the composer's draft and attachments through its inputs.
  useEffect(() => {
    setSubmitInputs({
      composer: {
        draft: (id) => drafts.get(id) ?? "",
        attachments: (id) => holder.current.listFor(id),
        clear: (id) => {
          drafts.delete(id);
          holder.current.clear(id);
          setDraftVersion((v) => v + 1);
        },
      },
    });
  }, []);

  useEffect(() => setNotice(null), [chatId]);

  useEffect(wireBilling, []);
  const credits = useCreditsActions({
    chats: snapshot.chats,
    openBilling: () => props.onOpenBilling?.(),
    continueTask: (task) => void submitter.continueAfterCredits(task as Parameters<typeof submitter.continueAfterCredits>[0]),
    resumeCredits: () => queue.queue.resumeCredits(),
  });

  const setDraft = useCallback(
    (text: string) => {
      if (!chatId) return;
      if (text) drafts.set(chatId, text);
      else drafts.delete(chatId);
      setDraftVersion((v) => v + 1);
    },
    [chatId],
  );

  // One connector for the life of the area: the card abandons its wait through it when it goes.
  const connector = useMemo(() => mailConnector(), []);

  // Dictation: phrases go to an open question card's answer when it takes them, else into the composer.
  const answerTarget = useRef<((phrase: string) => void) | null>(null);
  const activeChat = useRef(chatId);
  activeChat.current = chatId;
  const voice = useVoiceInput({
    enabled: props.voice?.enabled === true,
    locked: props.composerLock.locked,
    sampleRate: props.voice?.sampleRateHertz ?? 16_000,
    onPhrase: (phrase) => {
      if (answerTarget.current) return answerTarget.current(phrase);
      const id = activeChat.current;
      if (!id) return;
      const next = joinPhrase(drafts.get(id) ?? "", phrase);
      if (next) drafts.set(id, next);
      setDraftVersion((v) => v + 1);
    },
    onOpenPlan: props.onOpenBilling,
  });
  const dictation = useMemo(
    () => ({ voice, setAnswerTarget: (fn: ((phrase: string) => void) | null) => void (answerTarget.current = fn) }),
    [voice],
  );
  // A new task of the chat puts away the note a dictation left behind: it is about what came before.
  const taskMessage = queueState.runningTasks.get(chatId) ?? queueState.queuedTasks.get(chatId) ?? null;
  const dismissVoice = useRef(voice.dismiss);
  dismissVoice.current = voice.recording ? () => undefined : voice.dismiss;
  useEffect(() => {
    if (taskMessage) dismissVoice.current();
  }, [taskMessage]);

  const focus = useSyncExternalStore(focusStore.subscribe, focusStore.get);
  // One function while the credits stay the same, so that the timeline's rows keep theirs.
  const renderCredits = useCallback((task: TaskLike) => <TaskCredits task={task} actions={credits} />, [credits]);

  const requests = useMemo<PendingRequests>(() => {
    const permission = queueState.permissions.get(chatId);
    const question = queueState.questions.get(chatId);
    const connect = queueState.connects.get(chatId);
    return {
      permission: permission
        ? ({ ...permission, resolve: (allowed: boolean, remember: boolean) => permission.resolve(allowed, remember) } as unknown as PermissionCardRequest)
        : null,
      question: question ? (question as unknown as QuestionCardRequest) : null,
      connect: connect
        ? ({ ...connect.request, providers: providersOf(connect.request.providers), resolve: connect.resolve } as unknown as ConnectCardRequest)
        : null,
    };
  }, [queueState, chatId]);

  if (!chat) return <div className="chat-view" />;

  const onSubmit = async (): Promise<boolean> => {
    setNotice(null);
    const result = busy ? await submitter.steerFromComposer(steerEnabled) : await submitter.submit();
    if (result.status === "rejected") {
      setNotice(result.message);
      return false;
    }
    return true;
  };

  const taskOf = (task: TaskLike) => task as unknown as Parameters<typeof submitter.continueAfterCredits>[0];

  return (
    <ChatView
      chat={chat as unknown as ChatLike}
      draft={drafts.get(chatId) ?? ""}
      onDraftChange={setDraft}
      busy={busy}
      steer={busy && steerEnabled}
      disabled={props.composerLock.locked}
      disabledReason={props.composerLock.reason}
      placeholder={props.placeholder}
      onSubmit={onSubmit}
      onStop={() => queue.stop(chatId)}
      attachments={attachments}
      workingFolder={chat.workspacePath ?? null}
      starterWorkspace={props.starterWorkspace ?? null}
      onWorkingFolderChange={(path) => list.patchChat(chatId, { workspacePath: path ?? undefined })}
      onOpenFolder={(path) => void openPath(path).catch(() => undefined)}
      // A task waiting in the queue is live too: its own row stops it, as the running one's does.
      runningMessageId={queueState.runningTasks.get(chatId) ?? queueState.queuedTasks.get(chatId) ?? null}
      requests={requests}
      connector={connector}
      onRetry={(task) => void submitter.retry(chatId, { request: task.request ?? "" })}
      onContinueCredits={(task) => (credits ? credits.continueTask(taskOf(task)) : void submitter.continueAfterCredits(taskOf(task)))}
      credits={<CreditsRing actions={credits} />}
      voice={voice}
      dictation={dictation}
      access={{
        mode: accessMode,
        onChange: (mode) => {
          setPermissionMode(mode);
          setAccessMode(permissionMode());
        },
      }}
      header={props.header ?? null}
      onRate={props.timeline?.onRate}
      onReport={props.timeline?.onReport}
      explicitRatingTaskIds={props.timeline?.explicitRatingTaskIds}
      onOpenMemory={props.onOpenMemory}
      renderCredits={renderCredits}
      focusRequest={focus}
      onPatchTask={(_messageId, patch) => {
        const running = chat.messages.find((m) => m.id === _messageId)?.task;
        if (running?.id) list.patchTask(running.id, (t) => ({ ...t, ...patch }));
      }}
      onSuggest={(prompt) => setDraft(prompt)}
      onAsk={(prompt) => void submitter.submit({ text: prompt, chat: chatId })}
      askDisabled={props.composerLock.locked || busy}
      greeting={
        // The first-run greeting stands over an empty chat only; once asked, it is part of the chat's own messages.
        props.greeting && chat.messages.length === 0 ? (
          <div className="chat-greeting" data-role="assistant">
            {props.greeting.split("\n\n").map((line, i) => (
              <p key={i}>{line}</p>
            ))}
          </div>
        ) : undefined
      }
      onboarding={props.footer}
      banner={
        <>
          {props.banner}
          {notice ? (
            <p className="composer-notice" role="status">
              {notice}
            </p>
          ) : null}
        </>
      }
    />
  );
}
