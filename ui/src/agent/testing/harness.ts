// A test bench for the agent loop on the fake shell: the model scripted per
// call id, tools in memory, backend routes, and every native call recorded.

import { fail, installFakeShell, ok, type FakeShell, type PostedCall } from "../../testing/fakeShell";
import type { BackendError } from "../../platform/backend";
import { AgentRuntime, type RunOptions, type RuntimeCallbacks } from "../runtime/AgentRuntime";
import { runTask } from "../loop";
import type { AgentTask } from "../runtime/task";

export const NOT_AVAILABLE = (cmd: string) => `command ${cmd} is not available in this build`;

/** One scripted model answer, a backend error, or a call that never answers. */
export type ScriptedReply =
  | { content?: string | null; tool_calls?: unknown; finish_reason?: string; velora?: Record<string, unknown>; [k: string]: unknown }
  | { error: BackendError }
  | { pending: true };

export const reply = (content: string | null, extra: Record<string, unknown> = {}): ScriptedReply => ({ content, finish_reason: "stop", ...extra });
export const toolCall = (name: string, args: unknown, id?: string) => ({
  id: id ?? `c-${name}-${Math.random().toString(36).slice(2, 8)}`,
  type: "function",
  function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
});
export const calls = (...items: ReturnType<typeof toolCall>[]): ScriptedReply => ({ content: "", tool_calls: items, finish_reason: "tool_calls" });
export const backendError = (code: string, message = code, details?: Record<string, unknown>, status?: number): ScriptedReply => ({
  error: { code, message, ...(details ? { details } : {}), ...(status !== undefined ? { status } : {}) },
});

export type ToolHandler = (args: Record<string, unknown>, request: Record<string, unknown>) => unknown | Promise<unknown>;
export type RouteHandler = (body: unknown) => unknown | Promise<unknown>;

// Commands that other parts of the program answer; here they answer as a build without them does.
const ABSENT_COMMANDS = [
  "lifecycle_task_started",
  "lifecycle_task_finished",
  "lifecycle_task_progress",
  "set_control_overlay",
  "move_agent_cursor",
  "bridge_status",
  "user_browser_finish",
  "session_load",
  "session_append",
  "session_write",
];

export interface Harness {
  shell: FakeShell;
  /** Scripted replies by call-id suffix ("-1", "-triage", "-check-1"); "*" serves any call in order. */
  script(suffix: string, ...replies: ScriptedReply[]): void;
  tool(name: string, handler: ToolHandler): void;
  route(method: string, path: string, handler: RouteHandler): void;
  /** Model calls seen, with their call ids and messages. */
  modelCalls(): Array<{ callId: string; messages: Array<Record<string, unknown>>; tools: unknown; model: string }>;
  nativeCalls(cmd?: string): PostedCall[];
  commandLog(): string[];
  runtime(callbacks?: Partial<RuntimeCallbacks>): AgentRuntime;
  run(options: Partial<RunOptions> & { request: string }, callbacks?: Partial<RuntimeCallbacks>): Promise<AgentTask>;
  saveTaskLog(handler: (task: unknown) => unknown): void;
  remove(): void;
}

export function installHarness(): Harness {
  const shell = installFakeShell();
  const scripts = new Map<string, ScriptedReply[]>();
  const tools = new Map<string, ToolHandler>();
  const routes = new Map<string, RouteHandler>();
  const seen: Array<{ callId: string; messages: Array<Record<string, unknown>>; tools: unknown; model: string }> = [];
  let saveLog: (task: unknown) => unknown = () => "/tmp/velora-test/logs/task.json";

  for (const cmd of ABSENT_COMMANDS) shell.on(cmd, () => fail(NOT_AVAILABLE(cmd)));
  shell.on("cancel_tool", () => ok(null));
  shell.on("save_task_log", async (args) => {
    try {
      return ok(await saveLog(args.task));
    } catch (error) {
      return fail(error instanceof Error ? error.message : String(error));
    }
  });
  shell.on("gateway_chat_completion", (args) => {
    const request = (args.request ?? {}) as Record<string, unknown>;
    const callId = String(request.call_id ?? "");
    seen.push({ callId, messages: JSON.parse(JSON.stringify(request.messages ?? [])), tools: request.tools, model: String(request.model ?? "") });
    let queue: ScriptedReply[] | undefined;
    for (const [suffix, list] of scripts) {
      if (suffix !== "*" && callId.endsWith(suffix) && list.length > 0) {
        queue = list;
        break;
      }
    }
    queue ??= scripts.get("*");
    const next = queue?.shift();
    if (!next) return fail({ code: "provider_error", message: `no scripted reply for ${callId}` });
    if ("pending" in next) return "pending";
    if ("error" in next) return fail(next.error);
    return ok(next);
  });
  shell.on("execute_tool", async (args) => {
    const request = (args.request ?? {}) as Record<string, unknown>;
    const handler = tools.get(String(request.name));
    if (!handler) return ok({ ok: false, error: `Неизвестный tool: ${String(request.name)}` });
    try {
      const value = await handler((request.args ?? {}) as Record<string, unknown>, request);
      return value === "pending" ? "pending" : ok(value);
    } catch (error) {
      return fail(error instanceof Error ? error.message : String(error));
    }
  });
  shell.on("api_request", async (args) => {
    const handler = routes.get(`${String(args.method)} ${String(args.path)}`);
    if (!handler) return fail({ code: "not_found", message: "no route", status: 404 });
    try {
      return ok(await handler(args.body));
    } catch (error) {
      return fail(error);
    }
  });

  const makeRuntime = (callbacks: Partial<RuntimeCallbacks> = {}) => new AgentRuntime({ onUpdate: () => undefined, ...callbacks }, runTask);
  return {
    shell,
    script(suffix, ...replies) {
      scripts.set(suffix, [...(scripts.get(suffix) ?? []), ...replies]);
    },
    tool(name, handler) {
      tools.set(name, handler);
    },
    route(method, path, handler) {
      routes.set(`${method} ${path}`, handler);
    },
    modelCalls: () => seen,
    nativeCalls: (cmd) => shell.calls(cmd),
    commandLog: () => shell.calls().map((c) => c.cmd),
    runtime: makeRuntime,
    run(options, callbacks) {
      return makeRuntime(callbacks).run({
        taskId: "t1",
        mode: { kind: "saas", autoRouting: true, maxOutputTokens: 8000 },
        permissionMode: "full",
        homePath: "/home/user",
        ...options,
      });
    },
    saveTaskLog(handler) {
      saveLog = handler;
    },
    remove() {
      shell.remove();
    },
  };
}
