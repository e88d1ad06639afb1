import { invoke, isDesktopShell } from "../../ipc/core";
import { fireAndForget } from "../../ipc/conventions";

export function lifecycleUiReady(): Promise<void> {
  return fireAndForget("lifecycle_ui_ready");
}

export function lifecycleTaskStarted(taskId: string): Promise<void> {
  return fireAndForget("lifecycle_task_started", { taskId });
}

export function lifecycleTaskProgress(taskId: string | undefined, calls: number, stage: string): Promise<void> {
  return fireAndForget("lifecycle_task_progress", { taskId, calls, stage });
}

export function lifecycleTaskFinished(taskId: string, status: string): Promise<void> {
  return fireAndForget("lifecycle_task_finished", { taskId, status });
}

export function lifecycleExitIntent(reason: string, detail?: string | null): Promise<void> {
  return fireAndForget("lifecycle_exit_intent", { reason, detail: detail ?? null });
}

/** The verdict on how the previous run ended, or null (also when the call fails). */
export async function lifecyclePreviousExit<T = Record<string, unknown>>(): Promise<T | null> {
  if (!isDesktopShell()) return null;
  try {
    return (await invoke<T | null>("lifecycle_previous_exit")) ?? null;
  } catch {
    return null;
  }
}

/** Ids of the tasks recorded as started and not finished; empty on failure. */
export async function lifecycleLiveTasks(): Promise<string[]> {
  if (!isDesktopShell()) return [];
  try {
    const ids = await invoke<unknown>("lifecycle_live_tasks");
    return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}
