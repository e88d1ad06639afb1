// The phone remote of the main window: one controller per page, fed with the
// account state and the chat workspace, and the values the title bar and the
// settings section read.

import { useEffect, useSyncExternalStore } from "react";
import { applyPhoneResults } from "../attachments/phone";
import { SECTION_IDS, type SectionId } from "../chats/types";
import { trackEvent } from "../errors/telemetry";
import { dictionary } from "../i18n/language";
import { useMainWindowChats, mainWindowChats } from "../submit/mainWindow";
import type { PanelTaskRecord, PermissionRequest, QuestionRequest } from "../panel-bridge/types";
import type { ChatListSnapshot } from "../chats/store";
import type { QueueState } from "../chats/queue";
import { activeLinks } from "./hub";
import { RemoteController, type RemoteSnapshot } from "./controller";
import type { PhoneWorkspace } from "./inbox";
import type { PhoneChat } from "./views";

let shared: RemoteController | null = null;
// The chats as the phone side reads them are built only when asked (an inbox command, a view to
// publish): most changes of the chat list happen with no phone linked at all.
type ChatSource = { snapshot: ChatListSnapshot; queueState: QueueState } | null;
let latest: ChatSource = null;
let built: { from: ChatSource; chats: readonly PhoneChat[] } = { from: null, chats: [] };
function latestChats(): readonly PhoneChat[] {
  if (built.from !== latest) built = { from: latest, chats: latest ? phoneChats(latest.snapshot, latest.queueState) : [] };
  return built.chats;
}

type ChatServices = Pick<ReturnType<typeof mainWindowChats>, "submitter" | "queue">;

/** The inbox's way into the chat workspace: phone submissions, steering and stops. */
export function phoneWorkspace({ submitter, queue }: ChatServices, chats: () => readonly PhoneChat[], openTasks: () => ReturnType<PhoneWorkspace["openTasks"]>): PhoneWorkspace {
  return {
    chats,
    submit: async ({ chatId, section, text, via, desktopContext }) =>
      submitter.submitFromPhone({
        chatId,
        section: section !== null && SECTION_IDS.has(section) ? (section as SectionId) : null,
        text,
        via,
        desktopContext,
      }),
    steer: ({ chatId, taskId, text, via, desktopContext }) =>
      queue.steer({
        chatId,
        taskId,
        text,
        source: "remote",
        desktopContext,
        verifyChatId: chatId,
        rejectedMessage: dictionary().chat.app.routing.anotherRun,
        continueChat: () => submitter.submitFromPhone({ chatId, text, via, desktopContext }),
      }),
    stop: (chatId) => queue.stop(chatId),
    record: (event, properties) => trackEvent(event, properties ?? null),
    openTasks,
  };
}

/** The chats as the phone side reads them, from the chat list and the queue. */
export function phoneChats(snapshot: ChatListSnapshot, queueState: QueueState): PhoneChat[] {
  return snapshot.chats.map((chat) => ({
    chatId: chat.id,
    title: chat.title,
    updatedAt: chat.updatedAt,
    section: chat.section ?? null,
    messages: chat.messages.map((m) => ({ id: m.id, task: (m.task as PanelTaskRecord | undefined) ?? null })),
    runningMessageId: queueState.runningTasks.get(chat.id) ?? null,
    queuedMessageId: queueState.queuedTasks.get(chat.id) ?? null,
    permission: (queueState.permissions.get(chat.id) as unknown as PermissionRequest | undefined) ?? null,
    question: (queueState.questions.get(chat.id) as unknown as QuestionRequest | undefined) ?? null,
    connectPending: queueState.connects.has(chat.id),
  }));
}

/** The main window's remote controller, made on first use. */
export function pageRemote(): RemoteController {
  if (!shared) {
    shared = new RemoteController({
      workspace: phoneWorkspace(mainWindowChats(), latestChats, () => pageRemote().publisher.openTasks(latestChats())),
      storeResults: (_chatId, taskId, handOver) =>
        mainWindowChats().list.patchTask(taskId, (task) => applyPhoneResults(task as never, handOver) as typeof task),
    });
  }
  return shared;
}

export interface RemoteView extends RemoteSnapshot {
  controller: RemoteController;
  /** Any phone or bot is linked: the button reads "connected". */
  linked: boolean;
  appOffered: boolean;
  appLinked: boolean;
  /** The open chat belongs to a record section. */
  recordSectionOpen: boolean;
}

/** One call in the main window's root: the remote follows the account and the chats. */
export function useMainWindowRemote(input: { signedIn: boolean; cloud: boolean; termsAccepted: boolean | null }): RemoteView {
  const controller = pageRemote();
  const snap = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const { snapshot, queueState } = useMainWindowChats();

  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  useEffect(
    () => controller.setInputs({ signedIn: input.signedIn, cloud: input.cloud, termsAccepted: input.termsAccepted }),
    [controller, input.signedIn, input.cloud, input.termsAccepted],
  );

  useEffect(() => {
    latest = { snapshot, queueState };
    controller.chatsChanged(latestChats);
  }, [controller, snapshot, queueState, snap.socketWanted]);

  const links = activeLinks(snap.state);
  return {
    ...snap,
    controller,
    linked: links.length > 0,
    appOffered: snap.state?.channels.app === true,
    appLinked: links.some((l) => l.channel === "app"),
    recordSectionOpen: snapshot.chats.some((c) => c.id === snapshot.activeChatId && c.section !== undefined),
  };
}
