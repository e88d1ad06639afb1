// The finance, notes and calendar tools run in the page against the page's
// shared copy of the store: loaded and synchronised first, then asked to run
// one operation with an operation id and the task's evidence for confirmations.

import { isToolAllowed, sectionAvailable, sectionDef, sectionOfTool, type SectionId } from "../../catalog";
import type { AgentRuntime, RecordStore } from "../runtime/AgentRuntime";
import type { ToolResult } from "../runtime/task";
import type { PageToolCall } from "../runtime/ask";
import { randomUuid } from "../../platform/uuid";
import { confirmationFor, type OpTag, type TaskToolCall } from "../../records/guards";
import { sectionStoreOver } from "../../records/sections";
import { inMemoryStorage } from "../../records/vault/memoryStorage";
import { makeVault } from "../../records/vault/sections";
import { calendarLine } from "../../records/calendar/tools";
import { deviceZone } from "../../records/calendar/zones";
import type { SessionState } from "../session/types";

type Section = SectionId;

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
  return sectionOfTool(name)?.id ?? null;
}

function sharedStore(rt: AgentRuntime, section: Section): RecordStore | null {
  sectionDef(section);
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

/**
 * The section's store ready for use: the shared copy, else the task's own,
 * loaded and (where asked) synchronised. A shared copy whose sync fails still
 * answers from this device; an own copy then has nothing to offer and is dropped.
 */
async function readyStore(rt: AgentRuntime, section: Section, sync: boolean): Promise<RecordStore> {
  const shared = sharedStore(rt, section);
  const store = shared ?? ownStore(rt, section);
  if (!store) throw new Error(NO_ANSWER[section]);
  try {
    if (!isLoaded(store)) await store.load?.();
    if (sync) {
      try {
        await store.sync?.();
      } catch (error) {
        if (!shared) throw error;
      }
    }
  } catch (error) {
    if (!shared) ownStores.get(rt)?.delete(section);
    throw error;
  }
  return store;
}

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
  const def = sectionOfTool(call.name);
  if (!def) return { ok: false, error: `Неизвестный внутренний tool: ${call.name}` };
  const section = def.id;
  if (!sectionAvailable(def, rt.features) || !isToolAllowed(call.name, rt.features)) return { ok: false, error: SWITCHED_OFF[section] };
  let shared = false;
  try {
    shared = sharedStore(rt, section) !== null;
    const store = await readyStore(rt, section, true);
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
    if (section === "calendar") context.timeZone = deviceZone();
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

/** What the blocks of one task keep between its model calls. */
export interface ContextMemo {
  memory?: string | null;
}

/** The chat's session as the blocks use it: its state and the writer of its log. */
export interface ContextSession {
  state: SessionState | null;
  writer: { memory(block: string): Promise<void> | void } | null;
}

export interface ContextRequest {
  /** The section skills whose methods the task carries. */
  skills: readonly string[];
  session: ContextSession;
  /** The tool results of the chat's previous turn. */
  previousResults: readonly { name?: string; content?: unknown }[];
}

/**
 * The records' lines that end the system instructions, read again before
 * every model call so that a call sees what the previous one wrote. A block
 * whose store fails is left out; the calendar keeps its line of today.
 */
export async function sectionContextBlocks(rt: AgentRuntime, request: ContextRequest, memo: ContextMemo): Promise<string[]> {
  const features = rt.features as unknown as Record<string, unknown>;
  const out: string[] = [];
  const add = (block: unknown) => {
    if (typeof block === "string" && block.trim()) out.push(block);
  };
  try {
    const memory = rt.options?.memory;
    if (memory && memory.enabled !== false && features.memory === true && memory.block) {
      // One block per chat session: an entry added during the session shows in the next one.
      const { state, writer } = request.session;
      const stored = state?.memory ?? memo.memory;
      if (typeof stored === "string") add(stored);
      else {
        const block = await memory.block();
        memo.memory = typeof block === "string" ? block : "";
        add(block);
        if (typeof block === "string" && block && state) {
          state.memory = block;
          void writer?.memory(block);
        }
      }
    }
  } catch {
    // No memory block this time.
  }
  const section = rt.options?.section ?? null;
  const { skills, previousResults } = request;
  const blockOptions = { section, skills, previousResults };
  for (const id of ["finance", "notes"] as const) {
    if (!sectionAvailable(sectionDef(id), features)) continue;
    try {
      // Finance reads its shared copy as the screens keep it; only an own copy is fetched.
      const store = await readyStore(rt, id, id === "notes" || sharedStore(rt, id) === null);
      add(store.contextBlock?.(blockOptions));
    } catch {
      // A failing store gives no block.
    }
  }
  if (sectionAvailable(sectionDef("calendar"), features)) {
    const now = Date.now();
    const line = calendarLine(now, deviceZone());
    const wanted = section === "calendar" || skills.includes("calendar") || previousResults.some((r) => r.name === "calendar_add" || r.name === "calendar_edit");
    let block: string | null = null;
    if (wanted) {
      try {
        block = (await readyStore(rt, "calendar", true)).contextBlock?.(blockOptions) ?? null;
      } catch {
        block = null;
      }
    }
    add(block || line);
  }
  return out;
}
