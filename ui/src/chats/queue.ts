// The main window's one task queue, bound to the chat list: every record a
// task produces lands in the assistant message it was started for (whatever
// chat is on screen), and the queue's cards and task maps are published as
// React state for the screens and the panel bridge.

import { TaskQueue, type OpenConnect, type OpenPermission, type OpenQuestion, type QueueStartOptions, type TaskQueueOptions } from "../agent/queue";
import type { AgentTask, Amendment } from "../agent/runtime/task";
import { randomUuid } from "../platform/uuid";
import { isComputerUseGranted, isEndpointTrusted, grantComputerUse, permissionMode, trustEndpoint } from "../platform/prefs";
import type { ChatList } from "./store";
import type { ChatTask } from "./types";

export interface QueueState {
  permissions: ReadonlyMap<string, OpenPermission>;
  questions: ReadonlyMap<string, OpenQuestion>;
  connects: ReadonlyMap<string, OpenConnect>;
  runningTasks: ReadonlyMap<string, string>;
  queuedTasks: ReadonlyMap<string, string>;
}

export interface SteerRequest {
  chatId: string;
  taskId: string;
  id?: string;
  text: string;
  source: string;
  desktopContext?: unknown;
  onAccepted?: () => void;
  /** When given, the task must still be this chat's current one. */
  verifyChatId?: string;
  rejectedMessage: string;
  continueChat: () => Promise<SteerResult> | SteerResult;
}

export type SteerResult =
  | { status: "accepted"; chatId: string; taskId?: string }
  | { status: "rejected"; message: string };

export class MainQueue {
  readonly queue: TaskQueue;
  private state: QueueState;
  private listeners = new Set<() => void>();

  constructor(
    private readonly list: ChatList,
    options: TaskQueueOptions = {},
  ) {
    this.queue = new TaskQueue({
      settings: {
        currentPermissionMode: permissionMode,
        isComputerUseGranted,
        recordComputerUseGrant: grantComputerUse,
        isExternalEndpointTrusted: isEndpointTrusted,
        addTrustedEndpoint: trustEndpoint,
      },
      ...options,
    });
    this.state = this.capture();
    this.queue.subscribe(() => {
      this.state = this.capture();
      for (const listener of [...this.listeners]) listener();
    });
  }

  private capture(): QueueState {
    const q = this.queue;
    return {
      permissions: new Map(q.permissions),
      questions: new Map(q.questions),
      connects: new Map(q.connects),
      runningTasks: new Map(q.runningTasks),
      queuedTasks: new Map(q.queuedTasks),
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): QueueState => this.state;

  /**
   * Starts a task whose records go into its assistant message. The message is
   * found by chat and message id, never through the active chat.
   */
  start(options: QueueStartOptions & { assistantMessageId: string }): Promise<AgentTask> {
    const { chatId, assistantMessageId } = options;
    const onUpdate = options.onUpdate;
    return this.queue
      .start({
        ...options,
        onUpdate: (task) => {
          this.list.setMessageTask(chatId, assistantMessageId, task as ChatTask);
          onUpdate?.(task);
        },
      })
      .then((final) => {
        // The final record always lands, even when the runtime's last update was an earlier one.
        const message = this.list.getChat(chatId)?.messages.find((m) => m.id === assistantMessageId);
        if (message && message.task !== final && final.id === options.taskId) this.list.setMessageTask(chatId, assistantMessageId, final as ChatTask);
        return final;
      });
  }

  stop(chatId: string): void {
    this.queue.stop(chatId);
  }

  hasTask(chatId: string): boolean {
    return this.queue.hasTask(chatId);
  }

  /** The chat's current task: the queue's last record, else the last task in its messages. */
  currentTaskId(chatId: string): string | null {
    const snapshot = this.queue.getTaskSnapshot(chatId);
    if (snapshot) return snapshot.id;
    const chat = this.list.getChat(chatId);
    if (!chat) return null;
    for (let i = chat.messages.length - 1; i >= 0; i--) {
      const task = chat.messages[i].task;
      if (task) return task.id;
    }
    return null;
  }

  /** A later message to a running or waiting task; a new task when there is none to take it. */
  async steer(request: SteerRequest): Promise<SteerResult> {
    const amendment: Amendment = {
      id: request.id ?? randomUuid(),
      at: new Date().toISOString(),
      text: request.text,
      source: request.source,
      ...(request.desktopContext !== undefined ? { desktopContext: request.desktopContext } : {}),
    } as Amendment;
    if (request.verifyChatId !== undefined && this.currentTaskId(request.verifyChatId) !== request.taskId) {
      return { status: "rejected", message: request.rejectedMessage };
    }
    const verdict = this.queue.amend(request.chatId, amendment, request.taskId);
    if (verdict === "accepted") {
      request.onAccepted?.();
      return { status: "accepted", chatId: request.chatId, taskId: request.taskId };
    }
    if (verdict === "stale") return { status: "rejected", message: request.rejectedMessage };
    return request.continueChat();
  }
}
