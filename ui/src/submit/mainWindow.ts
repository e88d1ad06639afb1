// The chat services of the main window, created once: the chat list, the task
// queue bound to it and submission. The window's root mounts them with
// useMainWindowChats; the program's exit paths ask the page to write its
// pending chat save first.
//
// The queue and submission carry the agent and the tool catalog, more code than
// all the first screens together: the chat list is here from the start, the rest
// loads on its own (loadTaskServices, called once the first screen is on). Until
// then the queue reads as empty, and a task sent in that moment waits for the
// load and then runs as it would have.

import { useSyncExternalStore } from "react";
import type { TaskQueue } from "../agent/queue";
import { mainChatList } from "../chats/mainList";
import type { MainQueue, QueueState } from "../chats/queue";
import type { ChatList, ChatListSnapshot } from "../chats/store";
import { emit, follow } from "../ipc/core";
import { finaliseRepairedTasks } from "./finalise";
import { setSubmitInputs, submitInputs } from "./inputs";
import type { Submitter, SubmitResult } from "./submit";

/** Native code asks for the pending chat save before the program ends; the page answers when written. */
export const CHATS_FLUSH_EVENT = "velora://flush-chats";
export const CHATS_FLUSHED_EVENT = "velora://chats-flushed";

export type MainWindowQueue = Pick<MainQueue, "subscribe" | "getState" | "stop" | "steer"> & {
  readonly queue: Pick<TaskQueue, "resumeCredits">;
};
export type MainWindowSubmitter = Pick<
  Submitter,
  "submit" | "steerFromComposer" | "submitFromPanel" | "clarifyFromPanel" | "submitFromPhone" | "continueAfterCredits" | "retry"
>;

export interface MainWindowChats {
  list: ChatList;
  queue: MainWindowQueue;
  submitter: MainWindowSubmitter;
}

interface TaskServices {
  queue: MainQueue;
  submitter: Submitter;
}

let services: MainWindowChats | null = null;
let repairedReported = false;
let loading: Promise<TaskServices> | null = null;
let loaded: TaskServices | null = null;
const queueListeners = new Set<() => void>();

const NO_TASKS: QueueState = {
  permissions: new Map(),
  questions: new Map(),
  connects: new Map(),
  runningTasks: new Map(),
  queuedTasks: new Map(),
};

function queueChanged(): void {
  for (const listener of [...queueListeners]) listener();
}

let needed: () => Promise<unknown> = () => Promise.resolve();

/**
 * Code that tasks read through their inputs and that the page loads on its own (the records'
 * memory and section stores): the first task waits for it too, so it never runs without them.
 */
export function taskServicesNeed(load: () => Promise<unknown>): void {
  needed = load;
}

/** The queue and submission, loaded once; a failed load is tried again by the next caller. */
export function loadTaskServices(): Promise<TaskServices> {
  if (loading) return loading;
  const list = mainWindowChats().list;
  // A part that fails to load leaves tasks without it rather than without tasks.
  const before = needed().catch(() => undefined);
  loading = Promise.all([import("./services"), before]).then(
    ([m]) => {
      if (!loaded) {
        loaded = m.createTaskServices(list);
        loaded.queue.subscribe(queueChanged);
        queueChanged();
      }
      return loaded;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

// Before the load nothing can run or wait, so the queue answers as an empty one.
function lazyQueue(): MainWindowQueue {
  return {
    subscribe: (listener) => {
      queueListeners.add(listener);
      return () => void queueListeners.delete(listener);
    },
    getState: () => (loaded ? loaded.queue.getState() : NO_TASKS),
    stop: (chatId) => {
      if (loaded) loaded.queue.stop(chatId);
      // A stop pressed while the first task waits for the load reaches it once it exists.
      else if (loading) void loading.then((s) => s.queue.stop(chatId), () => undefined);
    },
    steer: (request) => loadTaskServices().then((s) => s.queue.steer(request)),
    queue: {
      resumeCredits: () => loaded?.queue.queue.resumeCredits(),
    },
  };
}

function lazySubmitter(): MainWindowSubmitter {
  const later =
    <K extends keyof MainWindowSubmitter>(name: K) =>
    (...args: Parameters<MainWindowSubmitter[K]>): Promise<SubmitResult> =>
      loadTaskServices().then((s) => (s.submitter[name] as (...a: typeof args) => Promise<SubmitResult>)(...args));
  return {
    submit: later("submit"),
    steerFromComposer: later("steerFromComposer"),
    submitFromPanel: later("submitFromPanel"),
    clarifyFromPanel: later("clarifyFromPanel"),
    submitFromPhone: later("submitFromPhone"),
    continueAfterCredits: later("continueAfterCredits"),
    retry: later("retry"),
  };
}

export function mainWindowChats(): MainWindowChats {
  if (services) return services;
  const list = mainChatList();
  services = { list, queue: lazyQueue(), submitter: lazySubmitter() };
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
