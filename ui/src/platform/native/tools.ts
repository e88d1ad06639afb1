import { invoke } from "../../ipc/core";
import { fireAndForget } from "../../ipc/conventions";
import { randomUuid } from "../uuid";
import { watchCall } from "./trace";

/** One tool call as the native dispatcher takes it (snake_case fields). */
export interface ToolRequest {
  name: string;
  args: Record<string, unknown>;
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

/** Runs a native tool; every call is watched in the native trace log. */
export function executeTool<T = unknown>(request: ToolRequest): Promise<ToolResponse<T>> {
  return watchCall(
    `${request.name} call=${request.call_id}`,
    invoke<ToolResponse<T>>("execute_tool", { request }),
  );
}

export function cancelTool(callId: string): Promise<void> {
  return fireAndForget("cancel_tool", { callId });
}

export interface FileProbe {
  exists: boolean;
  videoProject: boolean;
}

/** Whether a path exists, and whether it is a video project, by the native file_info tool. */
export async function probeFile(path: string, taskId?: string | null): Promise<FileProbe> {
  try {
    const response = await executeTool<Record<string, unknown>>({
      name: "file_info",
      args: { path },
      call_id: randomUuid(),
      task_id: taskId ?? null,
      workspace_guard: null,
      browser_session_id: null,
    });
    const data = response && typeof response.data === "object" && response.data !== null ? response.data : {};
    return {
      exists: typeof data.size === "number",
      videoProject: data.video_project === true,
    };
  } catch {
    return { exists: false, videoProject: false };
  }
}
