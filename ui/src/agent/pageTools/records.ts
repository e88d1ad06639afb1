// The finance, notes and calendar tools run in the page against the page's
// shared copy of the store: loaded and synchronised first, then asked to run
// one operation with an operation id and the task's evidence for confirmations.

import { isToolAllowed } from "../../catalog";
import type { AgentRuntime, RecordStore } from "../runtime/AgentRuntime";
import type { ToolResult } from "../runtime/task";
import type { PageToolCall } from ".";

type Section = "finance" | "notes" | "calendar";

const SWITCHED_OFF: Record<Section, string> = {
  finance: "Учёт финансов для этого аккаунта выключен",
  notes: "Заметки для этого аккаунта недоступны",
  calendar: "Календарь для этого аккаунта недоступен",
};
const NO_ANSWER: Record<Section, string> = {
  finance: "Учёт финансов сейчас не ответил. Скажи человеку, что не вышло, — пусть повторит позже.",
  notes: "Заметки сейчас не ответили. Скажи человеку, что не вышло, — пусть повторит позже.",
  calendar: "Календарь сейчас не ответил. Скажи человеку, что не вышло, — пусть повторит позже.",
};

export function sectionOf(name: string): Section | null {
  if (name.startsWith("finance_")) return "finance";
  if (name.startsWith("notes_")) return "notes";
  if (name.startsWith("calendar_")) return "calendar";
  return null;
}

function storeFor(rt: AgentRuntime, section: Section): RecordStore | null {
  try {
    return (section === "finance" ? rt.callbacks.financeSync?.() : rt.callbacks.vaultSync?.(section)) ?? null;
  } catch {
    return null;
  }
}

let batches = 0;

/** The task's evidence for the store's confirmation rules. */
export function confirmationEvidence(rt: AgentRuntime): unknown[] {
  return (rt.task?.toolCalls ?? []).map((e) =>
    e.call.name === "ask_user" && e.result.ok
      ? { kind: "answer", texts: Object.values(((e.result.data as { answers?: Record<string, unknown> }) ?? {}).answers ?? {}).flat().map(String) }
      : { kind: "tool", name: e.call.name, ok: e.result.ok, data: e.result.data },
  );
}

/** The user's own words in this task: the request, the amendments and every answer given. */
export function userText(rt: AgentRuntime): string {
  const task = rt.task;
  if (!task) return "";
  const answers = confirmationEvidence(rt)
    .filter((e): e is { kind: "answer"; texts: string[] } => (e as { kind: string }).kind === "answer")
    .flatMap((e) => e.texts);
  return [task.request, ...task.amendments.filter((a) => a.kind !== "status").map((a) => a.text), ...answers].join("\n");
}

const pad = (n: number) => String(n).padStart(2, "0");
const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export async function runRecordTool(rt: AgentRuntime, call: PageToolCall, signal: AbortSignal): Promise<ToolResult> {
  const section = sectionOf(call.name);
  if (!section) return { ok: false, error: `Неизвестный внутренний tool: ${call.name}` };
  if (!isToolAllowed(call.name, rt.features)) return { ok: false, error: SWITCHED_OFF[section] };
  // Only the page's shared copy is used: a private copy of a store would need
  // the store itself in the runner, and two copies would drift apart.
  const store = storeFor(rt, section);
  if (!store) return { ok: false, error: NO_ANSWER[section] };
  try {
    if (store.loaded && !store.loaded()) await store.load?.();
    await store.sync?.();
    if (signal.aborted) return { ok: false, error: NO_ANSWER[section] };
    batches += 1;
    const now = new Date();
    const context: Record<string, unknown> = {
      op: `${rt.options?.opScope ?? rt.task?.id ?? "task"}:${batches}:${call.id}`,
      confirmation: confirmationEvidence(rt),
      userText: userText(rt),
      now: now.toISOString(),
    };
    if (section === "finance") {
      context.today = localDate(now);
      const receipts = (rt.task?.toolCalls ?? [])
        .filter((e) => e.call.name === "look_at_image" && e.result.ok)
        .map((e) => (typeof e.result.data === "string" ? e.result.data : JSON.stringify(e.result.data ?? "")));
      if (receipts.length) context.receiptText = receipts.join("\n");
    }
    if (section === "calendar") context.timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
    const answer = await store.runTool(call.name, call.args, context);
    if (!answer || typeof answer !== "object" || typeof answer.ok !== "boolean") return { ok: false, error: NO_ANSWER[section] };
    const out: ToolResult = { ok: answer.ok };
    if (answer.data !== undefined) out.data = answer.data;
    if (!answer.ok) out.error = typeof answer.error === "string" && answer.error ? answer.error : NO_ANSWER[section];
    if (answer.errorCode) out.errorCode = answer.errorCode;
    return out;
  } catch {
    return { ok: false, error: NO_ANSWER[section] };
  }
}
