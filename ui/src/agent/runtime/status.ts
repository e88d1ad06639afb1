// Later messages of the user to a running task: a question about how the
// work goes is answered beside the loop from the task's log; anything else
// is an amendment that ends the task's waits on the user.

import { gatewayChatCompletion } from "../../platform/backend";
import { trackEvent } from "../../errors/telemetry";
import { dictionary } from "../../i18n/language";
import { formatDuration } from "../../i18n/format";
import { actionLog } from "../history";
import { normaliseReply, type ModelMode } from "../model/client";
import type { AgentTask, Amendment } from "./task";
import { addUsage, type UsageHost } from "./usage";

export type AmendVerdict = "stale" | "inactive" | "accepted";

/**
 * What the answers here need of a task's runtime. The runtime hands itself
 * in, so this file stays below it.
 */
export interface StatusHost extends UsageHost {
  readonly task: AgentTask | null;
  readonly record: AgentTask;
  readonly running: boolean;
  readonly options: { mode: ModelMode } | null;
  inputRevision: number;
  inputBoundary: AbortController;
  isFinished(): boolean;
  patch(fields: Partial<AgentTask>): void;
  emit(): void;
  /** Time since the task's start on the monotonic clock. */
  elapsedMs?(): number;
}

// How long the task has run: the runtime's monotonic count, else the wall clock, never below 0.
const runningFor = (rt: StatusHost): number => rt.elapsedMs?.() ?? Math.max(0, Date.now() - Date.parse(rt.record.startedAt));

export const STATUS_QUESTION_LIMIT = 160;
export const STATUS_ANSWER_LIMIT = 700;
export const STATUS_LOG_LIMIT = 6_000;

// Cyrillic words are bounded by explicit classes: \b knows only ASCII.
const L = "[0-9a-zа-яё_]";
const B = `(?<!${L})`;
const E = `(?!${L})`;
const END = String.raw`(?=$|[\s]*[?!.,;:…)»"'])`;

const ACTION = new RegExp(
  `${B}(?:продолж${L}*|доделай${L}*|делай(?:те)?${E}|сделай(?:те)?${E}|переделай${L}*|почини${L}*|чини${E}|исправь(?:те)?${E}|исправляй${E}|` +
    `запусти${L}*|открой${L}*|найди${L}*|удали${L}*|создай${L}*|напиши${L}*|верни${L}*|повтори${L}*|проверь${L}*|посмотри${L}*|давай${E}|` +
    String.raw`continue${E}|go on${E}|keep going${E}|fix${E}|retry${E}|redo${E}|do it${E}|finish${E})`,
  "iu",
);

const S = String.raw`\s+`;
const opt = (words: string) => `(?:(?:${words})${S})?`;
const TAIL = String.raw`(?:\s+(?:опять|снова|там|теперь|у тебя))?`;

const STATUS_FORMS: RegExp[] = [
  new RegExp(
    `${B}что${S}${opt("же")}${opt("ты")}${opt("сейчас|там|вообще|опять|постоянно|вс[её] время|так долго")}` +
      `(?:делаешь|делала|делали|делал|делаете|сделала|наделала|натворила|творишь|успела|нашла|выяснила)${E}`,
    "iu",
  ),
  new RegExp(`${B}что${S}(?:не|н|ни)${S}так${TAIL}${END}`, "iu"),
  new RegExp(
    `${B}что${S}(?:случилось|происходит|произошло|стряслось|сломалось|с тобой|с задачей|там у тебя|у тебя там|получилось|вышло)${TAIL}${END}`,
    "iu",
  ),
  new RegExp(String.raw`${B}(?:ты\s+)?(?:зависла|зависло|зависли|завис|уснула|заснула|умерла|жива|тут|здесь)\s*\?`, "iu"),
  new RegExp(`${B}(?:ты${S}где(?:${S}(?:лазаешь|ходишь|бродишь|копаешься|пропала))?${E}|где${S}ты${S}(?:лазаешь|ходишь|бродишь|копаешься|пропала)${E})`, "iu"),
  new RegExp(String.raw`${B}(?:ты\s+)?работаешь\s*\?`, "iu"),
  new RegExp(`${B}почему${S}(?:ты${S})?(?:так долго|молчишь|ничего не говоришь|ничего не пишешь|ничего не отвечаешь|не отвечаешь)${E}`, "iu"),
  new RegExp(`${B}(?:ничего${S}не${S}понятно|на${S}ч[её]м${S}(?:ты${S})?остановилась|сколько${S}ещ[её]${S}(?:ждать|осталось))${E}`, "iu"),
  /\b(?:what\s+are\s+you\s+doing|what(?:'s|\s+is)\s+(?:wrong|going\s+on|happening)|what\s+did\s+you\s+(?:do|find)|are\s+you\s+(?:stuck|there|working|frozen)|why\s+is\s+it\s+taking\s+so\s+long|why\s+so\s+slow|why\s+are\s+you\s+silent)\b/i,
];

/** True for a short message that only asks how the task goes. */
export function isStatusQuestion(text: unknown): boolean {
  if (typeof text !== "string") return false;
  const t = text.trim().replace(/\s+/g, " ");
  if (!t || text.trim().length > STATUS_QUESTION_LIMIT) return false;
  if (ACTION.test(t)) return false;
  return STATUS_FORMS.some((form) => form.test(t));
}

// Per runtime: how many status answers were asked for (their call ids count up).
const statusCounts = new WeakMap<StatusHost, number>();

/**
 * The runtime's side of a later message: "stale" for another task's id,
 * "inactive" when nothing runs, else "accepted" (a repeated id too).
 */
export function amendTask(rt: StatusHost, amendment: Amendment, taskId?: string | null): AmendVerdict {
  const task = rt.task;
  if (task && taskId && taskId !== task.id) return "stale";
  if (!task || !rt.running || rt.isFinished()) return "inactive";
  const text = typeof amendment.text === "string" ? amendment.text.trim() : "";
  if (!text) return "inactive";
  if (task.amendments.some((a) => a.id === amendment.id)) return "accepted";
  const t = dictionary().run;
  if (amendment.kind === "status" || isStatusQuestion(text)) {
    const recorded: Amendment = { ...amendment, text, kind: "status", reply: null, repliedAt: null, appliedAt: null };
    rt.patch({ amendments: [...task.amendments, recorded] });
    rt.log("system", t.statusReply.log, text);
    rt.emit();
    void answerStatus(rt, amendment.id, text);
    return "accepted";
  }
  const { kind: _kind, ...rest } = amendment;
  rt.patch({ amendments: [...task.amendments, { ...rest, text, appliedAt: null }] });
  rt.inputRevision += 1;
  const fired = rt.inputBoundary;
  rt.inputBoundary = new AbortController();
  fired.abort();
  rt.log("system", t.amendment.accepted, text);
  rt.emit();
  return "accepted";
}

function statusMessages(rt: StatusHost, question: string): Array<{ role: string; content: string }> {
  const task = rt.record;
  const blocks = [`Задача: ${task.request}`];
  const notes = task.amendments.filter((a) => a.kind !== "status").map((a) => `- ${a.text}`);
  if (notes.length) blocks.push(`Уточнения человека:\n${notes.join("\n")}`);
  if (task.plan.length) blocks.push(`План:\n${task.plan.map((s) => `- [${s.status}] ${s.title}`).join("\n")}`);
  blocks.push(`Работаю: ${formatDuration(runningFor(rt))}.`);
  blocks.push(`Журнал действий:\n${actionLog(task.toolCalls, STATUS_LOG_LIMIT)}`);
  blocks.push(`Вопрос человека: ${question}`);
  return [
    { role: "system", content: STATUS_SYSTEM_PROMPT },
    { role: "user", content: blocks.join("\n\n") },
  ];
}

export const STATUS_SYSTEM_PROMPT =
  "Ты — ВЕЛОРА, ИИ-помощница на компьютере человека. Сейчас ты выполняешь его задачу, и он спрашивает, как идут дела. Ответь 1–3 короткими фразами, на языке вопроса, о себе в женском роде: что делаешь сейчас, что уже сделано, что мешает, если что-то мешает. Опирайся только на журнал действий ниже и ничего не додумывай; сроков, которых нет в журнале, не обещай. Говори обычными словами: без названий инструментов, кода, путей к служебным файлам, моделей и серверов. Работа продолжается — не говори, что остановилась или закончила, и не задавай вопросов.";

/** The answer without the model: time, actions done, the current step. */
export function fallbackStatusText(rt: StatusHost): string {
  const task = rt.record;
  const step = task.plan.find((s) => s.status === "active") ?? task.plan.find((s) => s.status === "pending") ?? null;
  return dictionary().run.statusReply.fallback(formatDuration(runningFor(rt)), task.toolCalls.length, step?.title ?? null);
}

/** Answers one recorded status question; runs beside the loop and touches only the reply fields. */
export async function answerStatus(rt: StatusHost, amendmentId: string, question: string): Promise<void> {
  const task = rt.task;
  if (!task) return;
  const started = Date.now();
  let reply: string | null = null;
  const byModel = rt.options?.mode?.kind === "saas";
  if (byModel) {
    const n = (statusCounts.get(rt) ?? 0) + 1;
    statusCounts.set(rt, n);
    try {
      const raw = await gatewayChatCompletion({
        taskId: task.id,
        callId: `${task.id}-status-${n}`,
        messages: statusMessages(rt, question),
        tools: [],
        maxTokens: 400,
        model: "auto:flash",
      });
      if (rt.task?.id === task.id) {
        const answer = normaliseReply(raw);
        addUsage(rt, answer);
        const text = (answer.content ?? "").trim();
        if (text) reply = text.length > STATUS_ANSWER_LIMIT ? `${text.slice(0, STATUS_ANSWER_LIMIT).trim()}…` : text;
      }
    } catch {
      reply = null;
    }
  }
  const now = rt.task;
  if (!now || now.id !== task.id || rt.isFinished()) return;
  const source = reply ? "model" : "fallback";
  const text = reply ?? fallbackStatusText(rt);
  const at = new Date().toISOString();
  rt.patch({ amendments: now.amendments.map((a) => (a.id === amendmentId ? { ...a, reply: text, repliedAt: at, appliedAt: at } : a)) });
  rt.log("system", dictionary().run.statusReply.answered, text);
  rt.emit();
  trackEvent("task_status_reply", { source, ms: Date.now() - started }, task.id);
}
