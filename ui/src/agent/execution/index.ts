// Runs the admitted calls of one batch: reads side by side in slices of
// eight, everything else alone in the model's order, each with its time limit.

import {
  addGroups,
  executeNativeTool,
  formatToolCallLabel,
  isReadOnlyTool,
  nativeCompositeStep,
  runCompositeTool,
  toolCallLabel,
  toolExecutor,
  toolGroupOf,
  INTERNAL_TOOLS,
  READING_TOOLS,
  type ToolDefinition,
} from "../../catalog";
import { elapsedSince, monotonicNow } from "../../platform/clock";
import { lifecycleTaskProgress } from "../../platform/native/lifecycle";
import { randomUuid } from "../../platform/uuid";
import { moveAgentCursor, setControlOverlay } from "../../platform/native/overlay";
import { dictionary } from "../../i18n/language";
import { cutText } from "../history";
import { noteMissingProgram } from "../guards";
import type { ModelToolCall } from "../model/client";
import { sleep } from "../model/client";
import { executeInternalTool, veloraHelp } from "../pageTools";
import { runRecordTool } from "../pageTools/records";
import { sendToPhone } from "../pageTools/phone";
import { agentCursor, checkUserBrowser, trackBrowser, trackWindows } from "./tracking";
import { copyCacheKey } from "../admission/copies";
import { refreshLiveChecks } from "../roles/phases";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import type { LoopState, Outcome } from "../runtime/state";
import {
  INPUT_SETTLE_MS,
  OVERLAY_WAIT_MS,
  READ_ONLY_PARALLEL,
  SLOW_TOOL_MS,
  AMENDED_TEXT,
  appendToolCall,
  type TaskArtifact,
  type ToolResult,
} from "../runtime/task";

export interface AdmittedCall {
  index: number;
  modelCall: ModelToolCall;
  call: { id: string; name: string; args: unknown };
  def: ToolDefinition;
  key: string;
  workspaceGuard: string | null;
  notice: string | null;
}

export const STOPPED_BEFORE_TEXT = "Выполнение остановлено пользователем; действие не запускалось";
const OVERLAY_EXCLUDED = new Set(["get_screen_size", "list_windows", "get_active_window"]);

/** The time limit of one call in ms. */
export function timeLimitMs(name: string, args: unknown): number {
  const a = args && typeof args === "object" ? (args as Record<string, unknown>) : {};
  if (name === "run_command") {
    const seconds = typeof a.timeout_seconds === "number" && Number.isFinite(a.timeout_seconds) ? a.timeout_seconds : 180;
    return Math.min(Math.max(seconds * 1000 + 15_000, 30_000), 31 * 60_000);
  }
  if (name === "install_program") return 21 * 60_000;
  if (name === "convert_file") return 61 * 60_000;
  if (name === "send_to_phone") return 15 * 60_000;
  if (name.startsWith("browser_")) return 2 * 60_000;
  if (/^(screen_|computer_|mouse_|keyboard_|focus_)/.test(name) || name === "take_screenshot") return 45_000;
  return 5 * 60_000;
}

export function timeoutText(ms: number): string {
  return `Инструмент не завершился за ${Math.round(ms / 1000)} с`;
}

const isInputTool = (name: string) => name.startsWith("mouse_") || name.startsWith("keyboard_") || name === "focus_window";
const isScreenRead = (name: string) => name === "look_at_screen" || name === "take_screenshot";

export async function runAdmitted(
  rt: AgentRuntime,
  state: LoopState,
  admitted: readonly AdmittedCall[],
  revision: number,
): Promise<Array<{ index: number; outcome: Outcome }>> {
  const out: Array<{ index: number; outcome: Outcome }> = [];
  let pending: AdmittedCall[] = [];
  let inputFinishedAt: number | null = null;
  const flush = async () => {
    for (let i = 0; i < pending.length; i += READ_ONLY_PARALLEL) {
      const slice = pending.slice(i, i + READ_ONLY_PARALLEL);
      const done = await Promise.all(slice.map((c) => runOne(rt, state, c, revision)));
      slice.forEach((c, k) => out.push({ index: c.index, outcome: done[k] }));
    }
    pending = [];
  };
  for (const call of admitted) {
    if (isReadOnlyTool(call.call.name) && !INTERNAL_TOOLS.has(call.call.name)) {
      pending.push(call);
      continue;
    }
    await flush();
    if (isScreenRead(call.call.name) && inputFinishedAt !== null) {
      const wait = inputFinishedAt + INPUT_SETTLE_MS - monotonicNow();
      if (wait > 0) await sleep(wait, rt.signal);
    }
    out.push({ index: call.index, outcome: await runOne(rt, state, call, revision) });
    if (isInputTool(call.call.name)) inputFinishedAt = monotonicNow();
  }
  await flush();
  return out;
}

async function runOne(rt: AgentRuntime, state: LoopState, admitted: AdmittedCall, revision: number): Promise<Outcome> {
  const { call, modelCall } = admitted;
  const outcome = (result: ToolResult): Outcome => ({ modelCall, call, result });
  const notRun = (error: string): Outcome => {
    const result: ToolResult = { ok: false, error };
    if (rt.task) rt.patch({ toolCalls: appendToolCall(rt.task.toolCalls, { call, result, durationMs: 0 }) });
    return outcome(result);
  };
  if (rt.signal.aborted || rt.task?.status === "stopped") return notRun(STOPPED_BEFORE_TEXT);
  if (rt.inputRevision !== revision) return notRun(AMENDED_TEXT);
  const browser = call.name.startsWith("browser_");
  if ((browser || !INTERNAL_TOOLS.has(call.name) || call.name === "ask_user") && state.tracking.browserPhase !== browser) {
    state.tracking.browserPhase = browser;
    rt.callbacks.onBrowserPanelActivity?.(browser);
  }
  if (INTERNAL_TOOLS.has(call.name)) {
    const started = monotonicNow();
    const result = await executeInternalTool(rt, { id: call.id, name: call.name, args: argsOf(call.args) }, state.screenDenied, state);
    // A question is kept with its answers, so the record shows what the user chose.
    let recorded = call;
    if (call.name === "ask_user" && result.ok) {
      const data = (result.data ?? {}) as { answers?: unknown; pending?: unknown };
      recorded = { ...call, args: { ...argsOf(call.args), answers: data.answers ?? {}, ...(data.pending ? { pending: true } : {}) } };
    }
    if (rt.task) rt.patch({ toolCalls: appendToolCall(rt.task.toolCalls, { call: recorded, result, durationMs: elapsedSince(started) }) });
    if (admitted.notice && result.ok) result.notice = admitted.notice;
    return outcome(result);
  }
  const result = await executeNativeCall(rt, state, admitted, revision);
  const connect = await checkUserBrowser(state.tracking, call.name, result, (title, detail) => rt.log("system", title, detail));
  if (connect.screenJoined) {
    state.screenDenied = false;
    rt.activeTools = addGroups(rt.activeTools, ["computer"]);
  }
  if (connect.connected) state.onToolsChanged?.();
  if (!result.ok && rt.inputRevision === revision && !rt.signal.aborted) {
    const seen = state.loopGuard.failure(call.name, admitted.key, result.error ?? "");
    if (seen) {
      result.error = `${result.error ?? ""}. ${seen.notice}`;
      if (seen.escalate && !state.batchEscalated && state.escalate("repeated_failure")) state.batchEscalated = true;
    }
  }
  if (result.ok) result.notice = [admitted.notice, result.notice, connect.notice].filter(Boolean).join(" ") || undefined;
  if (result.notice === undefined) delete result.notice;
  return outcome(result);
}

function argsOf(args: unknown): Record<string, unknown> {
  return args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
}

export async function executeNativeCall(rt: AgentRuntime, state: LoopState, admitted: AdmittedCall, revision: number): Promise<ToolResult> {
  const { call } = admitted;
  rt.throwIfStopped();
  if (rt.inputRevision !== revision) return { ok: false, error: AMENDED_TEXT };
  const t = dictionary().run.steps;
  let release: (() => void) | null = null;
  if (rt.callbacks.acquireToolResources && rt.task) {
    try {
      release = await rt.callbacks.acquireToolResources({
        taskId: rt.task.id,
        taskTitle: rt.task.title || rt.task.request.slice(0, 60),
        call,
        browserSessionId: rt.options?.browserSessionId ?? null,
        signal: rt.inputBoundary.signal,
        onWait: (wait: { key: string; label: string; ownerTaskId: string; ownerTitle: string }) => {
          if (rt.isFinished()) return;
          rt.patch({ status: "waiting_resource", resourceWait: wait });
          rt.event("resource_wait_started", wait.label, wait.key);
          rt.log("system", t.resourceWait(wait.label), t.resourceWaitDetail(wait.ownerTitle));
          rt.emit();
        },
      });
    } catch (error) {
      rt.throwIfStopped();
      if (rt.inputRevision !== revision) return { ok: false, error: AMENDED_TEXT };
      throw error;
    }
    if (rt.task?.status === "waiting_resource") rt.patch({ status: "running", resourceWait: null });
  }
  try {
    if (!rt.isFinished()) rt.patch({ status: "running" });
    const started = monotonicNow();
    const label = toolCallLabel(call.name, call.args);
    const ref = { toolCall: { name: call.name, callId: call.id, target: label.target } };
    if (isOverlayTool(admitted.def) && !state.overlayActive) {
      state.overlayActive = true;
      await Promise.race([setControlOverlay(true), sleep(OVERLAY_WAIT_MS).catch(() => undefined)]);
      rt.throwIfStopped();
      if (rt.inputRevision !== revision) return { ok: false, error: AMENDED_TEXT };
    }
    rt.event("tool_started", formatToolCallLabel(label));
    void lifecycleTaskProgress(rt.task?.id, (rt.task?.toolCalls.length ?? 0) + 1, call.name);
    rt.log("tool", formatToolCallLabel(label), cutText(safeJson(call.args), 700, "…[truncated]"), ref);
    rt.emit();

    const limit = timeLimitMs(call.name, call.args);
    const own = new AbortController();
    const onTaskAbort = () => own.abort();
    rt.signal.addEventListener("abort", onTaskAbort, { once: true });
    let timedOut = false;
    const slow = setTimeout(() => {
      rt.log("system", t.slow(SLOW_TOOL_MS / 1000), formatToolCallLabel(label));
      rt.emit();
    }, SLOW_TOOL_MS);
    let timer: ReturnType<typeof setTimeout> | null = null;
    const timeout = new Promise<ToolResult>((resolve) => {
      timer = setTimeout(() => {
        timedOut = true;
        own.abort();
        resolve({ ok: false, error: timeoutText(limit) });
      }, limit);
    });
    let result: ToolResult;
    try {
      result = await Promise.race([dispatch(rt, admitted, own.signal), timeout]);
      if (timedOut) result = { ok: false, error: timeoutText(limit) };
    } catch (error) {
      result = timedOut ? { ok: false, error: timeoutText(limit) } : { ok: false, error: messageOf(error) };
    } finally {
      clearTimeout(slow);
      if (timer !== null) clearTimeout(timer);
      rt.signal.removeEventListener("abort", onTaskAbort);
    }
    if (timedOut) rt.event("tool_timed_out", call.name);
    result = normaliseResult(result);

    const a = argsOf(call.args);
    trackBrowser(state.tracking, call.name, a, result);
    if (state.tracking.route.active) state.userBrowserUsed = true;
    trackWindows(state.tracking, result);
    if (state.overlayActive) {
      const cursor = agentCursor(call.name, a, result);
      if (cursor) {
        state.tracking.lastAgentCursor = { x: cursor.x, y: cursor.y };
        void moveAgentCursor(cursor.x, cursor.y, cursor.kind);
      }
    }
    // What the person reads is the tool's own error; the runner's advice to the model is added
    // to the model's copy only.
    const ownError = result.ok ? null : (result.error ?? null);
    if (call.name === "run_command" && typeof a.command === "string") {
      const text = noteMissingProgram(a.command, result);
      if (text) {
        if (result.ok) result.notice = text;
        else result.error = `${result.error ?? ""}. ${text}`;
      }
    }
    if (result.ok) state.failureCounts.delete(admitted.key);
    else if (!rt.signal.aborted) {
      const n = (state.failureCounts.get(admitted.key) ?? 0) + 1;
      state.failureCounts.set(admitted.key, n);
      let error = result.error ?? "";
      if (READING_TOOLS.has(call.name)) error += ". Файл остаётся непрочитанным: скажи об этом в итоге или спроси пользователя, как быть";
      if (n >= 2) error += ". Этот же вызов уже повторялся — используй другой подход.";
      result.error = error;
    }
    if (call.name === "install_program" && !result.ok) {
      const id = String(a.id ?? "").trim().toLowerCase();
      if (id) state.installFailures.set(id, (rt.task?.toolCalls.length ?? 0) + 1);
    }
    if (result.ok && a.as_copy === true) {
      const saved = (result.data as { saved?: unknown } | undefined)?.saved;
      if (typeof saved === "string" && saved) state.copies.writtenCopies.add(copyCacheKey(saved));
    }
    const durationMs = elapsedSince(started);
    if (rt.task) {
      const artifacts = mergeArtifacts(rt.task.artifacts, result.ok ? result.artifacts : undefined);
      rt.patch({ toolCalls: appendToolCall(rt.task.toolCalls, { call, result, durationMs }), artifacts });
    }
    // The card's checks follow each call: a long batch shows the file it just made, not only at its end.
    refreshLiveChecks(rt, [...state.copies.writtenCopies], state.copies.decided);
    if (result.ok) rt.log("observation", t.done, cutText(safeJson(result.data ?? null), 500, "…"), { ...ref, durationMs, titleKey: "run.steps.done" });
    else rt.log("error", t.failed, ownError, { ...ref, durationMs, titleKey: "run.steps.failed" });
    rt.emit();
    return result;
  } finally {
    release?.();
  }
}

async function dispatch(rt: AgentRuntime, admitted: AdmittedCall, signal: AbortSignal): Promise<ToolResult> {
  const { call } = admitted;
  const executor = toolExecutor(call.name);
  if (call.name === "velora_help") return veloraHelp(rt, argsOf(call.args));
  if (call.name === "send_to_phone") return sendToPhone(rt, argsOf(call.args), signal);
  if (executor === "records") return runRecordTool(rt, { id: call.id, name: call.name, args: argsOf(call.args) }, signal);
  if (executor === "page") return { ok: false, error: `Инструмент ${call.name} недоступен в этой сборке.` };
  if (executor === "composite") {
    // Steps of a composite tool go one by one, each with its own call id.
    const step = nativeCompositeStep(admitted.workspaceGuard, signal, rt.task?.id ?? null, rt.options?.browserSessionId ?? null);
    return (await runCompositeTool({ name: call.name, args: call.args }, step, signal)) as ToolResult;
  }
  if (call.name === "create_directory") return createDirectory(rt, admitted, signal);
  return (await executeNativeTool(call, admitted.workspaceGuard, signal, rt.task?.id ?? null, rt.options?.browserSessionId ?? null)) as ToolResult;
}

const FOLDER_EXISTED_NOTICE = "Папка уже была: ничего не создано, не называй её созданной в итоге.";

// The folder's own answer is the same whether it made the folder or found it there. A folder that
// was there before is no result of the task: its answer then carries no folder to show, and the
// model hears that nothing was made.
async function createDirectory(rt: AgentRuntime, admitted: AdmittedCall, signal: AbortSignal): Promise<ToolResult> {
  const { call } = admitted;
  const path = argsOf(call.args).path;
  let existed = false;
  if (typeof path === "string" && path.trim() !== "") {
    try {
      const info = (await executeNativeTool({ id: randomUuid(), name: "file_info", args: { path } }, admitted.workspaceGuard, signal, rt.task?.id ?? null)) as ToolResult;
      existed = info.ok === true && (info.data as { type?: unknown } | undefined)?.type === "directory";
    } catch {
      // Unknown: the folder counts as made, as its answer says.
    }
  }
  const result = (await executeNativeTool(call, admitted.workspaceGuard, signal, rt.task?.id ?? null, rt.options?.browserSessionId ?? null)) as ToolResult;
  if (!existed || !result || result.ok !== true) return result;
  const kept: ToolResult = { ...result, notice: [result.notice, FOLDER_EXISTED_NOTICE].filter(Boolean).join(" ") };
  delete kept.artifacts;
  return kept;
}

function normaliseResult(value: unknown): ToolResult {
  if (!value || typeof value !== "object") return { ok: false, error: "Инструмент вернул пустой ответ" };
  const r = value as Record<string, unknown>;
  const out: ToolResult = { ok: r.ok === true };
  if ("data" in r) out.data = r.data;
  if (typeof r.error === "string") out.error = r.error;
  else if (!out.ok) out.error = "Действие не удалось";
  // A refusal's code goes along with its words: the screens word it for the person from the code.
  if (!out.ok && typeof r.errorCode === "string") out.errorCode = r.errorCode;
  if (Array.isArray(r.artifacts)) out.artifacts = r.artifacts as TaskArtifact[];
  if (typeof r.notice === "string") out.notice = r.notice;
  return out;
}

function mergeArtifacts(existing: readonly TaskArtifact[], add: readonly TaskArtifact[] | undefined): TaskArtifact[] {
  if (!add || add.length === 0) return [...existing];
  const out = [...existing];
  for (const a of add) {
    if (a && typeof a.path === "string" && !out.some((o) => o.path === a.path)) out.push(a);
  }
  return out;
}

export function isOverlayTool(def: ToolDefinition): boolean {
  return toolGroupOf(def.name) === "computer" && !OVERLAY_EXCLUDED.has(def.name);
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return String(error);
}

function safeJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "null";
  } catch {
    return "null";
  }
}

