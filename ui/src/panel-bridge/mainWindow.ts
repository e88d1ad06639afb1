// The panel bridge fed from the main window's chat services: the bindings are
// built from the chat list and the queue, the operations call submission,
// steering and stop.

import { useMemo } from "react";
import type { UpdaterView } from "../config/banners";
import { trackEvent } from "../errors/telemetry";
import { executeNativeTool } from "../platform/native/tools";
import { useMainWindowChats } from "../submit/mainWindow";
import { usePanelBridge, type PanelBridgeProps } from "./bridge";
import type { ChatBinding, PanelTaskRecord, PermissionRequest, QuestionRequest, ReceiptFields } from "./types";

export interface MainPanelBridgeProps {
  enabled?: boolean;
  sessionResolved: boolean;
  onOpenMain?(chatId: string | null): void;
  /** The first conversation is on. */
  firstRun?: boolean;
  /** The first-run computer-access question is still open. */
  computerAccessPending?: boolean;
  /** The last foreground window of another application, as the context watch reports it. */
  foreground?: unknown;
  /** The configuration's voice section. */
  voice?: { enabled?: unknown; sampleRateHertz?: unknown } | null;
  /** Why new tasks cannot be sent now (the composer's lock), or null. */
  blockedReason?: string | null;
  updater?: UpdaterView | null;
  onComputerAccessDecision?(allowed: boolean): void;
  onInstallUpdate?(): void;
}

/** The foreground window the panel may offer as context: only one still open, with a name. */
export function contextWindowOf(foreground: unknown): { appName: string; windowTitle: string } | null {
  if (!foreground || typeof foreground !== "object") return null;
  const f = foreground as { appName?: unknown; windowTitle?: unknown; stillOpen?: unknown };
  if (f.stillOpen === false || typeof f.appName !== "string" || !f.appName.trim()) return null;
  return { appName: f.appName, windowTitle: typeof f.windowTitle === "string" ? f.windowTitle : "" };
}

/** Dictation in the panel follows the configuration's voice section; 16 kHz unless it names a rate. */
export function panelVoiceOf(voice: MainPanelBridgeProps["voice"]): { enabled: boolean; sampleRate: number } {
  const rate = voice?.sampleRateHertz;
  return {
    enabled: voice?.enabled === true,
    sampleRate: typeof rate === "number" && Number.isFinite(rate) && rate > 0 ? rate : 16_000,
  };
}

/** The update line of the panel: only while an update is ready or installing. */
export function panelUpdateOf(updater: UpdaterView | null | undefined): { version: string; installing: boolean } | null {
  if (!updater || (updater.phase !== "ready" && updater.phase !== "installing")) return null;
  return { version: updater.version ?? "", installing: updater.phase === "installing" };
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
    firstRun: props.firstRun === true,
    computerAccessPending: props.computerAccessPending === true,
    contextWindow: contextWindowOf(props.foreground),
    voice: panelVoiceOf(props.voice),
    blockedReason: props.blockedReason ?? null,
    update: panelUpdateOf(props.updater),
    onComputerAccessDecision: props.onComputerAccessDecision,
    onInstallUpdate: props.onInstallUpdate,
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
