// The test entry of automation runs: window.__VELORA_E2E__.runTask runs one
// task through the agent runtime and resolves with its final record. It
// exists only when the shell flagged the run as automation.

import { executeNativeTool } from "../catalog";
import { randomUuid } from "../platform/uuid";
import { TaskQueue } from "./queue";
import type { AgentTask } from "./runtime/task";

export interface E2eTaskRequest {
  text: string;
  /** Tasks with the same chat id share the chat's session log, as in the chat workspace. */
  chatId?: string;
  mode?: string;
  /** Consumed in order: a permission takes {allowed}, a question takes its answers object. */
  answers?: Array<Record<string, unknown> | boolean>;
  /** The result checker reviews every final answer, as the configuration can ask. */
  checker?: boolean;
}

export interface E2eEntry {
  runTask(request: E2eTaskRequest): Promise<AgentTask>;
  stopTask(): void;
  /** A later message to the running task of the chat (the last one started when none is named). */
  amendTask(request: { text: string; chatId?: string }): string;
  /** The running or last task's record as last emitted. */
  last: AgentTask | null;
}

declare global {
  interface Window {
    __VELORA_AUTOMATION__?: unknown;
    __VELORA_E2E__?: E2eEntry;
  }
}

async function homeFolder(): Promise<string | null> {
  try {
    const info = await executeNativeTool<Record<string, unknown>>({ id: `e2e-${Date.now()}`, name: "get_system_info", args: {} });
    const home = info.ok ? info.data?.home ?? info.data?.home_dir : null;
    return typeof home === "string" && home ? home : null;
  } catch {
    return null;
  }
}

export function installAgentTestEntry(target: Window = window): boolean {
  if (target.__VELORA_AUTOMATION__ !== true) return false;
  const modes = new Map<string, string>();
  const answers = new Map<string, Array<Record<string, unknown> | boolean>>();
  const queue = new TaskQueue({
    settings: { currentPermissionMode: () => null },
    userPresent: () => true,
  });
  // Open cards are answered from the task's scripted answers, in order.
  queue.subscribe(() => {
    for (const [chatId, open] of queue.permissions) {
      const a = answers.get(chatId)?.shift();
      const allowed = a === undefined ? true : typeof a === "boolean" ? a : a.allowed !== false;
      open.resolve(allowed, false);
    }
    for (const [chatId, open] of queue.questions) {
      const a = answers.get(chatId)?.shift();
      open.resolve(a && typeof a === "object" ? a : {});
    }
  });
  let current: string | null = null;
  let counter = 0;
  const entry: E2eEntry = {
    last: null,
    async runTask(request) {
      const chatId = request.chatId || `e2e-chat-${Date.now()}-${++counter}`;
      answers.set(chatId, [...(request.answers ?? [])]);
      modes.set(chatId, request.mode ?? "full");
      current = chatId;
      const home = await homeFolder();
      const taskId = randomUuid();
      return queue.start({
        chatId,
        taskId,
        request: String(request.text ?? ""),
        source: "e2e",
        mode: { kind: "saas", autoRouting: true },
        permissionMode: modes.get(chatId),
        ...(request.checker ? { checkerEnabled: true, checkerScope: "all" as const } : {}),
        homePath: home,
        createdAt: new Date().toISOString(),
        // Only named chats keep a session log; their history lives in the log alone.
        legacyHistory: request.chatId ? () => ({ messages: [], anyKnown: true, lastTaskId: null }) : null,
        onUpdate: (task) => {
          entry.last = task;
        },
      });
    },
    stopTask() {
      if (current) queue.stop(current);
    },
    amendTask(request) {
      const chatId = request.chatId || current;
      if (!chatId) return "inactive";
      return queue.amend(chatId, { id: randomUuid(), text: String(request.text ?? ""), source: "e2e" });
    },
  };
  target.__VELORA_E2E__ = entry;
  return true;
}
