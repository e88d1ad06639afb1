// One call of a secondary model role (triage, planner, checker): a fixed
// model name, no tools, its own call id and deadline. A late or stopped call
// is cancelled on the native side; no outcome of a role fails the task.

import { elapsedSince, monotonicNow } from "../../platform/clock";
import { cancelNativeTool } from "../../catalog";
import { gatewayChatCompletion } from "../../platform/backend";
import { dictionary } from "../../i18n/language";
import { normaliseReply, type ModelReply } from "../model/client";

export type RoleStatus = "applied" | "timeout" | "invalid" | "error";

export interface RoleCall {
  taskId: string;
  callId: string;
  model: string;
  maxTokens: number;
  messages: Array<{ role: string; content: string }>;
  deadlineMs: number;
  signal?: AbortSignal | null;
}

export type RoleReply = { status: "replied"; reply: ModelReply; durationMs: number } | { status: "timeout" | "error"; error: string; errorValue?: unknown; durationMs: number };

export async function callRole(call: RoleCall): Promise<RoleReply> {
  const started = monotonicNow();
  if (call.signal?.aborted) return { status: "timeout", error: "stopped", durationMs: 0 };
  const sent = gatewayChatCompletion({
    taskId: call.taskId,
    callId: call.callId,
    messages: call.messages,
    tools: [],
    maxTokens: call.maxTokens,
    model: call.model,
  });
  sent.catch(() => undefined);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let onAbort: (() => void) | null = null;
  const late = new Promise<"late">((resolve) => {
    timer = setTimeout(() => resolve("late"), call.deadlineMs);
    onAbort = () => resolve("late");
    call.signal?.addEventListener("abort", onAbort, { once: true });
  });
  try {
    const raw = await Promise.race([sent, late]);
    if (raw === "late") {
      void cancelNativeTool(call.callId);
      return { status: "timeout", error: "timeout", durationMs: elapsedSince(started) };
    }
    return { status: "replied", reply: normaliseReply(raw), durationMs: elapsedSince(started) };
  } catch (error) {
    return { status: "error", error: error instanceof Error ? error.message : JSON.stringify(error), errorValue: error, durationMs: elapsedSince(started) };
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (onAbort) call.signal?.removeEventListener("abort", onAbort);
  }
}

/** The JSON object of a role's reply: fences stripped, first "{" to last "}". */
export function extractObject(text: string | null | undefined): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  let t = text.trim().replace(/^```(?:json)?\s*/i, "").replace(/\s*```$/, "");
  const open = t.indexOf("{");
  const close = t.lastIndexOf("}");
  if (open < 0 || close <= open) return null;
  t = t.slice(open, close + 1);
  try {
    const value = JSON.parse(t);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/** A trimmed text cut to the limit with "…" as its last character. */
export function cutRole(text: unknown, limit: number): string {
  const t = typeof text === "string" ? text.trim() : "";
  return t.length > limit ? `${t.slice(0, limit - 1)}…` : t;
}

export function whyText(status: RoleStatus): string {
  const t = dictionary().run.roleFailure;
  return status === "timeout" ? t.timeout : status === "invalid" ? t.invalid : t.error;
}
