// Records for tasks that never got a runner: waiting in the queue, stopped
// before they started, refused, or ended without a result.

import { dictionary } from "../../i18n/language";
import { randomUuid } from "../../platform/uuid";
import type { AgentTask, Amendment, TaskStatus } from "../runtime/task";
import type { ModelMode } from "../model/client";

export interface PlaceholderInput {
  taskId: string;
  title?: string | null;
  request: string;
  amendments?: Amendment[] | null;
  createdAt?: string | null;
  source?: string | null;
  remote?: AgentTask["remote"];
  desktopContext?: unknown;
  mode?: ModelMode | null;
}

export function modelOfMode(mode: ModelMode | null | undefined): string {
  if (!mode) return "auto";
  if (mode.kind === "saas") return mode.model || "auto";
  return mode.provider?.model || "auto";
}

/** "queued" while waiting; "stopped" or "failed" with the given text otherwise. */
export function placeholderRecord(
  input: PlaceholderInput,
  status: Extract<TaskStatus, "queued" | "stopped" | "failed">,
  text?: string | null,
  diagnostic?: string | null,
): AgentTask {
  const t = dictionary().run.queue;
  const createdAt = input.createdAt && Number.isFinite(Date.parse(input.createdAt)) ? input.createdAt : new Date().toISOString();
  const now = new Date();
  const title = status === "queued" ? t.waiting : text || t.stoppedBeforeStart;
  const record: AgentTask = {
    id: input.taskId,
    title: input.title || input.request.slice(0, 60),
    request: input.request,
    amendments: [...(input.amendments ?? [])],
    plan: [],
    logs: [
      {
        id: randomUuid(),
        at: status === "queued" ? createdAt : now.toISOString(),
        kind: status === "failed" ? "error" : "system",
        title,
      },
    ],
    toolCalls: [],
    provider: "velora",
    model: modelOfMode(input.mode),
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: createdAt,
    status,
    source: input.source || "main",
    ...(input.remote ? { remote: input.remote } : {}),
    events: [
      {
        id: randomUuid(),
        at: createdAt,
        kind: status === "queued" ? "task_created" : status === "stopped" ? "task_stopped" : "task_failed",
        label: status === "queued" ? "Задача поставлена в очередь" : title,
      },
    ],
    heartbeatAt: now.toISOString(),
    artifacts: [],
    summary: title,
    ...(input.desktopContext ? { desktopContext: input.desktopContext } : {}),
  };
  if (diagnostic) record.diagnostic = diagnostic;
  if (status !== "queued") {
    record.finishedAt = now.toISOString();
    record.durationMs = Math.max(0, now.getTime() - Date.parse(createdAt));
  }
  if (status === "stopped") record.stopReason = "before_start";
  return record;
}
