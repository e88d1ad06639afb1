// The chat services of the main window, created once: the chat list, the task
// queue bound to it and submission. The window's root mounts them with
// useMainWindowChats; the program's exit paths ask the page to write its
// pending chat save first.

import { useSyncExternalStore } from "react";
import { mainChatList } from "../chats/mainList";
import { MainQueue, type QueueState } from "../chats/queue";
import type { ChatList, ChatListSnapshot } from "../chats/store";
import { emit, follow } from "../ipc/core";
import { finaliseRepairedTasks } from "./finalise";
import { setSubmitInputs, submitInputs } from "./inputs";
import { Submitter, type SubmitResult } from "./submit";

/** Native code asks for the pending chat save before the program ends; the page answers when written. */
export const CHATS_FLUSH_EVENT = "velora://flush-chats";
export const CHATS_FLUSHED_EVENT = "velora://chats-flushed";

export interface MainWindowChats {
  list: ChatList;
  queue: MainQueue;
  submitter: Submitter;
}

let services: MainWindowChats | null = null;
let repairedReported = false;

export function mainWindowChats(): MainWindowChats {
  if (services) return services;
  const list = mainChatList();
  const queue = new MainQueue(list);
  const submitter = new Submitter(list, queue);
  services = { list, queue, submitter };
  follow(CHATS_FLUSH_EVENT, () => {
    void list.saveNow().finally(() => void emit(CHATS_FLUSHED_EVENT).catch(() => undefined));
  });
  installSubmitTestEntry(services);
  return services;
}

/** Once per run, after sign-in: report the tasks the last run left unfinished. */
export function afterSignIn(): Promise<void> {
  if (repairedReported) return Promise.resolve();
  repairedReported = true;
  return finaliseRepairedTasks(mainWindowChats().list).catch(() => undefined);
}

/** The chat list and the queue's maps as React state. */
export function useMainWindowChats(): MainWindowChats & { snapshot: ChatListSnapshot; queueState: QueueState } {
  const s = mainWindowChats();
  const snapshot = useSyncExternalStore(s.list.subscribe, s.list.getSnapshot);
  const queueState = useSyncExternalStore(s.queue.subscribe, s.queue.getState);
  return { ...s, snapshot, queueState };
}

// ---- automation ----------------------------------------------------------------

interface SubmitTestEntry {
  /** Submits as the given caller would; `signedIn` stands in for the account screens in automation runs. */
  submit(request: { text: string; chatId?: string; signedIn?: boolean }): Promise<SubmitResult>;
  chats(): ChatListSnapshot;
  saveChats(): Promise<void>;
}

function installSubmitTestEntry(s: MainWindowChats): void {
  if (typeof window === "undefined") return;
  const entry = (window as unknown as { __VELORA_E2E__?: Record<string, unknown> }).__VELORA_E2E__;
  if (!entry) return;
  const added: SubmitTestEntry = {
    submit(request) {
      if (request.signedIn && !submitInputs().session.signedIn()) setSubmitInputs({ session: { signedIn: () => true } });
      return s.submitter.submit({ text: request.text, chat: request.chatId ?? null });
    },
    chats: () => s.list.getSnapshot(),
    saveChats: () => s.list.saveNow(),
  };
  Object.assign(entry, added);
}
