// The page's one client of native tool calls: it sends `execute_tool`,
// follows the wait in the native trace log, and turns a user's stop into a
// `cancel_tool` with a short grace for the native side's own answer. It needs
// nothing of the catalog itself, so the first screens call tools through it
// without loading the catalog (catalog/client.ts adds the catalog's own rules).

import { invoke, isDesktopShell } from "../../ipc/core";
import { fireAndForget } from "../../ipc/conventions";
import { watchCall } from "./trace";
import { randomUuid } from "../uuid";

/** One tool call as the native dispatcher takes it (snake_case fields). */
export interface ToolRequest {
  name: string;
  args: unknown;
  call_id: string;
  task_id: string | null;
  workspace_guard: string | null;
  browser_session_id: string | null;
}

export interface ToolArtifact {
  name: string;
  path: string;
  kind: string;
}

export interface ToolResponse<T = unknown> {
  ok: boolean;
  data?: T;
  error?: string;
  artifacts?: ToolArtifact[];
}

export interface ToolCall {
  id: string;
  name: string;
  args: unknown;
}

export const NOT_IN_SHELL_TEXT =
  "Нативные инструменты есть только в настольном приложении ВЕЛОРА. Для разработчиков: запустите приложение из исходников командой scripts/run — страница в обычном браузере инструменты не вызывает.";
export const STOPPED_BEFORE_START_TEXT = "Выполнение остановлено пользователем; действие не запускалось";
export const STOPPED_NO_ANSWER_TEXT = "Выполнение остановлено пользователем; действие не ответило на отмену";

/** How long a stopped call waits for the native side's own answer. */
export const CANCEL_GRACE_MS = 2_000;

/** Sends a stop for one call id; errors are ignored and nothing happens outside the shell. */
export function cancelNativeTool(callId: string): Promise<void> {
  return fireAndForget("cancel_tool", { callId });
}

/**
 * Runs one tool on the native side. Without a stop signal the IPC result
 * passes through as it comes (a rejection rejects). With one, a stop during
 * the call sends `cancel_tool` at once and, unless the native side answers
 * within the grace, ends the call with the stopped text.
 */
export function executeNativeTool<T = unknown>(
  call: ToolCall,
  workspaceGuard?: string | null,
  signal?: AbortSignal | null,
  taskId?: string | null,
  browserSessionId?: string | null,
): Promise<ToolResponse<T>> {
  if (!isDesktopShell()) return Promise.resolve({ ok: false, error: NOT_IN_SHELL_TEXT });
  if (signal?.aborted) return Promise.resolve({ ok: false, error: STOPPED_BEFORE_START_TEXT });
  const request: ToolRequest = {
    name: call.name,
    args: call.args,
    call_id: call.id,
    task_id: taskId ?? null,
    workspace_guard: workspaceGuard ?? null,
    browser_session_id: browserSessionId ?? null,
  };
  const sent = invoke<ToolResponse<T>>("execute_tool", { request });
  const label = `${call.name} call=${call.id}`;
  if (!signal) return watchCall(label, sent);
  return watchCall(label, raceWithStop(sent, call.id, signal));
}

function raceWithStop<T>(sent: Promise<ToolResponse<T>>, callId: string, signal: AbortSignal): Promise<ToolResponse<T>> {
  return new Promise<ToolResponse<T>>((resolve, reject) => {
    let settled = false;
    let grace: ReturnType<typeof setTimeout> | null = null;
    const finish = () => {
      settled = true;
      signal.removeEventListener("abort", onStop);
      if (grace !== null) clearTimeout(grace);
    };
    const onStop = () => {
      if (settled || grace !== null) return;
      void cancelNativeTool(callId);
      grace = setTimeout(() => {
        if (settled) return;
        finish();
        resolve({ ok: false, error: STOPPED_NO_ANSWER_TEXT });
      }, CANCEL_GRACE_MS);
    };
    signal.addEventListener("abort", onStop);
    sent.then(
      (value) => {
        if (settled) return;
        finish();
        resolve(value);
      },
      (err: unknown) => {
        // After the race has ended a late rejection is swallowed here.
        if (settled) return;
        finish();
        reject(err);
      },
    );
    // The signal may have fired between the check before sending and here.
    if (signal.aborted) onStop();
  });
}

export interface FileExistence {
  exists: boolean;
  videoProject: boolean;
}

/** Whether a path exists, and whether it is a video project, by the native file_info tool. */
export async function fileExists(path: string, taskId?: string | null): Promise<FileExistence> {
  try {
    const response = await executeNativeTool<Record<string, unknown>>(
      { id: randomUuid(), name: "file_info", args: { path } },
      null,
      null,
      taskId ?? null,
      null,
    );
    const data = response && typeof response.data === "object" && response.data !== null ? response.data : {};
    return { exists: typeof data.size === "number", videoProject: data.video_project === true };
  } catch {
    return { exists: false, videoProject: false };
  }
}
