// The test entry of automation runs: window.__VELORA_E2E__.runTask runs one
// task through the agent runtime and resolves with its final record. It
// exists only when the shell flagged the run as automation.

import { executeNativeTool } from "../catalog";
import type { PermissionAnswer, PermissionRequest } from "./permissions";
import { AgentRuntime } from "./runtime/AgentRuntime";
import type { AgentTask } from "./runtime/task";

export interface E2eTaskRequest {
  text: string;
  chatId?: string;
  mode?: string;
  /** Consumed in order: a permission takes {allowed}, a question takes its answers object. */
  answers?: Array<Record<string, unknown> | boolean>;
}

export interface E2eEntry {
  runTask(request: E2eTaskRequest): Promise<AgentTask>;
  stopTask(): void;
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
  let current: AgentRuntime | null = null;
  const entry: E2eEntry = {
    last: null,
    async runTask(request) {
      const answers = [...(request.answers ?? [])];
      const next = () => answers.shift();
      const runtime = new AgentRuntime({
        onUpdate: (task) => {
          entry.last = task;
        },
        onPermission: async (_req: PermissionRequest): Promise<PermissionAnswer> => {
          const a = next();
          const allowed = a === undefined ? true : typeof a === "boolean" ? a : a.allowed !== false;
          return { allowed, remember: false } as PermissionAnswer;
        },
        onQuestion: async () => {
          const a = next();
          return a && typeof a === "object" ? a : {};
        },
      });
      current = runtime;
      const home = await homeFolder();
      try {
        return await runtime.run({
          request: String(request.text ?? ""),
          source: "e2e",
          mode: { kind: "saas", autoRouting: true },
          permissionMode: request.mode ?? "full",
          homePath: home,
          browserSessionId: request.chatId ?? null,
        });
      } finally {
        if (current === runtime) current = null;
      }
    },
    stopTask() {
      current?.stop();
    },
  };
  target.__VELORA_E2E__ = entry;
  return true;
}
