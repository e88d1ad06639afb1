// The panel bridge fed from the main window's chat services: the bindings are
// built from the chat list and the queue, the operations call submission,
// steering and stop.

import { useMemo } from "react";
import { trackEvent } from "../errors/telemetry";
import { executeNativeTool } from "../platform/native/tools";
import { useMainWindowChats } from "../submit/mainWindow";
import { usePanelBridge, type PanelBridgeProps } from "./bridge";
import type { ChatBinding, PanelTaskRecord, PermissionRequest, QuestionRequest, ReceiptFields } from "./types";

export interface MainPanelBridgeProps {
  enabled?: boolean;
  sessionResolved: boolean;
  onOpenMain?(chatId: string | null): void;
}

/** One call in the main window's root wires the panel to the chats. */
export function useMainWindowPanelBridge(props: MainPanelBridgeProps) {
  const { list, queue, submitter, snapshot, queueState } = useMainWindowChats();
  const bindings = useMemo<ChatBinding[]>(() => {
    const chats = [...snapshot.chats].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
    return chats.map((chat) => ({
      chatId: chat.id,
      title: chat.title,
      updatedAt: chat.updatedAt,
      messages: chat.messages.map((m) => ({ id: m.id, task: (m.task as PanelTaskRecord | undefined) ?? null })),
      runningMessageId: queueState.runningTasks.get(chat.id) ?? null,
      queuedMessageId: queueState.queuedTasks.get(chat.id) ?? null,
      permission: (queueState.permissions.get(chat.id) as unknown as PermissionRequest | undefined) ?? null,
      question: (queueState.questions.get(chat.id) as unknown as QuestionRequest | undefined) ?? null,
    }));
  }, [snapshot, queueState]);

  const open = bindings.find((b) => b.chatId === snapshot.activeChatId);
  const bridgeProps: PanelBridgeProps = {
    enabled: props.enabled ?? false,
    sessionResolved: props.sessionResolved,
    tasks: bindings,
    chatId: snapshot.activeChatId ?? null,
    messages: open?.messages ?? [],
    runningMessageId: open?.runningMessageId ?? null,
    permission: open?.permission ?? null,
    question: open?.question ?? null,
    onSubmit: (text, context, chatId, source) =>
      submitter.submitFromPanel({ chatId, text, voice: source === "voice", desktopContext: context }) as Promise<ReceiptFields>,
    onSteer: (intent) =>
      submitter.clarifyFromPanel({
        chatId: intent.chatId,
        taskId: intent.taskId,
        text: intent.text,
        voice: intent.source === "voice",
        desktopContext: intent.context,
      }) as Promise<ReceiptFields>,
    onOpenMain: (chatId) => {
      if (chatId) list.setActiveChatId(chatId);
      props.onOpenMain?.(chatId);
    },
    onStop: (chatId) => queue.stop(chatId),
    onPatchTask: (taskId, patch) => list.patchTask(taskId, (task) => ({ ...task, ...patch }) as typeof task),
    executeTool: (request) => executeNativeTool({ id: request.id, name: request.name, args: request.args }),
    record: (event, properties) => trackEvent(event, properties ?? null),
  };
  return usePanelBridge(bridgeProps);
}
