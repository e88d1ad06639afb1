// What a new task of a chat is told about the chat's earlier tasks: the
// conversation turns, the note on an unfinished task, the continue request
// and the history the session log does not know yet.

import { dictionary } from "../../i18n/language";
import { canonicalJson, cutText } from "../history";
import type { AgentTask } from "../runtime/task";
import type { LegacyHistory } from "../session/types";

export interface ConversationTurn {
  role: "user" | "assistant";
  content: string;
}

/** A chat message as the workspace keeps it; only these fields are read. */
export interface ChatLikeMessage {
  role: string;
  content?: string | null;
  task?: Pick<AgentTask, "id" | "request" | "status" | "summary" | "toolCalls" | "amendments" | "artifacts"> &
    Partial<Pick<AgentTask, "stopReason" | "interruptedAt" | "creditsWait">> | null;
}

type NoteTask = NonNullable<ChatLikeMessage["task"]>;

const CUT = "…[truncated]";
const INTERNAL = new Set(["set_task_title", "set_plan", "enable_tools"]);
export const NOTE_LIMIT = 8_000;
const NOTE_STEPS = 30;

export const CONTINUATION_PARAGRAPH =
  "Уже сделанное не повторяй. С тех пор состояние файлов и программ могло измениться, а исход последних действий неизвестен: действие, оборванное на середине, могло не попасть в журнал. Читать и проверять можно снова, а прежде чем повторить действие с последствиями (запись, перенос, удаление, отправку, установку), проверь, не выполнено ли оно уже.";

function isScreenshot(artifact: { name?: string; path?: string; kind?: string }): boolean {
  const path = String(artifact.path ?? "").replace(/\\/g, "/");
  return artifact.kind === "image" && (/\/screenshots\//.test(path) || /^screenshot/i.test(String(artifact.name ?? "")));
}

function argumentsText(args: unknown): string {
  let value = args;
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[k] = typeof v === "string" ? cutText(v, 120, CUT) : v;
    value = out;
  } else if (typeof value === "string") value = cutText(value, 120, CUT);
  return cutText(canonicalJson(value ?? {}), 400, CUT);
}

function reasonOf(task: NoteTask): string {
  if (task.status === "stopped" && (task.stopReason === "credits" || !!task.creditsWait)) return "закончились кредиты";
  if (task.interruptedAt) return "ВЕЛОРУ закрыли посреди работы";
  if (task.status === "stopped") return "её остановили на середине";
  return "работа оборвалась на ошибке";
}

/** The note on a failed or stopped task that did something; null otherwise. */
export function continuationNote(task: NoteTask): string | null {
  if (task.status !== "failed" && task.status !== "stopped") return null;
  const calls = (task.toolCalls ?? []).filter((e) => !INTERNAL.has(e.call.name));
  if (calls.length === 0) return null;
  const request = cutText(String(task.request ?? "").replace(/\s+/g, " ").trim(), 160, CUT);
  const head = `Справка, а не новая просьба: задача «${request}» не завершена — ${reasonOf(task)}.`;
  const files = (task.artifacts ?? []).filter((a) => !isScreenshot(a));
  let filesLine = "";
  if (files.length) {
    const paths = files.slice(0, 10).map((a) => cutText(String(a.path ?? a.name ?? ""), 160, CUT));
    filesLine = `Файлы, которые задача успела сделать: ${paths.join(", ")}${files.length > 10 ? ` и ещё ${files.length - 10}` : ""}.`;
  }
  const recent = calls.slice(-NOTE_STEPS);
  const lines = recent.map((e) => {
    const outcome = e.result.ok ? "ok" : `error=${cutText(String(e.result.error ?? "unknown"), 200, CUT)}`;
    return `- ${e.call.name}(${argumentsText(e.call.args)}): ${outcome}`;
  });
  const budget = NOTE_LIMIT - head.length - filesLine.length - CONTINUATION_PARAGRAPH.length - 120;
  const kept: string[] = [lines[lines.length - 1]];
  let used = kept[0].length;
  for (let i = lines.length - 2; i >= 0; i--) {
    if (used + 1 + lines[i].length > budget) break;
    kept.unshift(lines[i]);
    used += 1 + lines[i].length;
  }
  const omitted = calls.length - kept.length;
  const intro = omitted > 0 ? `До остановки выполнено (показаны последние ${kept.length}, ранних опущено: ${omitted}):` : "До остановки выполнено:";
  const parts = [head, intro, ...kept];
  if (filesLine) parts.push(filesLine);
  parts.push(CONTINUATION_PARAGRAPH);
  const note = parts.join("\n");
  return note.length > NOTE_LIMIT ? cutText(note, NOTE_LIMIT, CUT) : note;
}

function turnsOf(messages: readonly ChatLikeMessage[], noteTaskId: string | null, note: string | null): ConversationTurn[] {
  const out: ConversationTurn[] = [];
  for (const m of messages) {
    if (m.role === "user") {
      out.push({ role: "user", content: String(m.content ?? "") });
      continue;
    }
    if (m.role !== "assistant" || !m.task) continue;
    for (const a of m.task.amendments ?? []) if (a.kind !== "status" && a.text) out.push({ role: "user", content: a.text });
    if (m.task.summary) out.push({ role: "assistant", content: m.task.summary });
    if (note && noteTaskId && m.task.id === noteTaskId) out.push({ role: "user", content: note });
  }
  return out;
}

/** The note of the last unfinished task, scanning back to the first completed one. */
export function findContinuation(messages: readonly ChatLikeMessage[]): { taskId: string; note: string } | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const task = messages[i].task;
    if (messages[i].role !== "assistant" || !task) continue;
    if (task.status === "completed") return null;
    const note = continuationNote(task);
    if (note) return { taskId: task.id, note };
  }
  return null;
}

/** The conversation a new task of the chat receives. */
export function buildConversation(messages: readonly ChatLikeMessage[]): ConversationTurn[] {
  const found = findContinuation(messages);
  return turnsOf(messages, found?.taskId ?? null, found?.note ?? null);
}

/** The chat's turns after the last task the session log knows. */
export function legacyHistoryOf(messages: readonly ChatLikeMessage[], isKnown: (taskId: string) => boolean): LegacyHistory {
  let last = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    const task = messages[i].task;
    if (task && isKnown(task.id)) {
      last = i;
      break;
    }
  }
  const after = messages.slice(last + 1);
  let lastTaskId: string | null = null;
  for (const m of after) if (m.task) lastTaskId = m.task.id;
  const found = findContinuation(messages);
  const noteInside = found && after.some((m) => m.task?.id === found.taskId) ? found : null;
  return { messages: turnsOf(after, noteInside?.taskId ?? null, noteInside?.note ?? null), anyKnown: last >= 0, lastTaskId };
}

/** The request that continues a stopped task, with its note unless the conversation already has it. */
export function continueRequest(task: NoteTask, conversation: readonly ConversationTurn[] = []): string {
  const text = dictionary().agent.continuation.request(task.request, task.summary ?? null);
  const note = continuationNote(task);
  if (!note || conversation.some((turn) => turn.content === note)) return text;
  return `${text}\n\n${note}`;
}
