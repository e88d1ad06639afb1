// The finance, notes and calendar tools run in the page against the page's
// shared copy of the store: loaded and synchronised first, then asked to run
// one operation with an operation id and the task's evidence for confirmations.

import { isToolAllowed } from "../../catalog";
import type { AgentRuntime, RecordStore } from "../runtime/AgentRuntime";
import type { ToolResult } from "../runtime/task";
import type { PageToolCall } from "../runtime/ask";
import { randomUuid } from "../../platform/uuid";
import { confirmationFor, type OpTag, type TaskToolCall } from "../../records/guards";
import { sectionStoreOver } from "../../records/sections";
import { inMemoryStorage } from "../../records/vault/memoryStorage";
import { makeVault } from "../../records/vault/sections";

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

function sharedStore(rt: AgentRuntime, section: Section): RecordStore | null {
  try {
    return (section === "finance" ? rt.callbacks.financeSync?.() : rt.callbacks.vaultSync?.(section)) ?? null;
  } catch {
    return null;
  }
}

// Without a shared copy (a task started where the window made none) the call
// gets a store of its own for the task, kept in memory and dropped after a failure.
const ownStores = new WeakMap<AgentRuntime, Map<Section, RecordStore>>();

function ownStore(rt: AgentRuntime, section: Section): RecordStore | null {
  let mine = ownStores.get(rt);
  if (!mine) {
    mine = new Map();
    ownStores.set(rt, mine);
  }
  let store = mine.get(section);
  if (!store) {
    const vault = makeVault(section, "task", { storage: inMemoryStorage() });
    store = (sectionStoreOver(section, vault) as unknown as RecordStore | null) ?? undefined;
    if (!store) return null;
    mine.set(section, store);
  }
  return store;
}

const isLoaded = (store: RecordStore) => (typeof store.loaded === "function" ? store.loaded() : store.loaded !== false);

/** The operation tag of one call: the same call of the same task always gets the same id. */
export function agentOp(rt: AgentRuntime, call: PageToolCall): OpTag {
  const scope = rt.options?.opScope ?? rt.task?.id ?? randomUuid();
  const id = `${scope}:${Math.max(1, rt.toolBatch)}:${call.id}`;
  rt.madeOps.add(id);
  const tag: OpTag = { id, scope };
  if (rt.options?.retried) tag.retry = { mine: (op: string) => rt.madeOps.has(op) };
  return tag;
}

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
  const shared = sharedStore(rt, section);
  const store = shared ?? ownStore(rt, section);
  if (!store) return { ok: false, error: NO_ANSWER[section] };
  try {
    if (!isLoaded(store)) await store.load?.();
    try {
      await store.sync?.();
    } catch (error) {
      // The shared copy still answers from this device; an own copy has nothing else to offer.
      if (!shared) throw error;
    }
    if (signal.aborted) return { ok: false, error: NO_ANSWER[section] };
    const now = new Date();
    const tag = agentOp(rt, call);
    const context: Record<string, unknown> = {
      op: tag.id,
      tag,
      confirmation: confirmationFor(call.name, (rt.task?.toolCalls ?? []) as TaskToolCall[]),
      evidence: confirmationEvidence(rt),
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
    if (!shared) ownStores.get(rt)?.delete(section);
    return { ok: false, error: NO_ANSWER[section] };
  }
}
