// Questions to the user with set answers: a wait on the person that an
// amendment, a stop or the time limit ends. The planner, the copy decisions
// and the model's ask_user tool all ask through it.

import { elapsedSince, monotonicNow } from "../../platform/clock";
import { dictionary } from "../../i18n/language";
import { trackEvent } from "../../errors/telemetry";
import type { AgentRuntime } from "./AgentRuntime";
import { stopError, type ToolResult } from "./task";

/** A tool call answered in the page. */
export interface PageToolCall {
  id: string;
  name: string;
  args: Record<string, unknown>;
}

export const QUESTION_TIMEOUT_MS = 3 * 60_000;
export const PHONE_QUESTION_TIMEOUT_MS = 10 * 60_000;
export const PRESENT_RECHECK_MS = 30_000;

interface Question {
  question: string;
  header?: string;
  options: Array<{ label: string; description?: string }>;
  multiSelect?: boolean;
}

function readQuestions(args: Record<string, unknown>): Question[] {
  const raw = Array.isArray(args.questions) ? args.questions : [];
  const seen = new Set<string>();
  const out: Question[] = [];
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const q = item as Record<string, unknown>;
    if (typeof q.question !== "string" || !q.question.trim() || seen.has(q.question)) continue;
    const options = (Array.isArray(q.options) ? q.options : [])
      .map((o) => (typeof o === "string" ? { label: o } : o && typeof o === "object" ? (o as { label?: unknown; description?: unknown }) : null))
      .filter((o): o is { label: string; description?: string } => !!o && typeof o.label === "string" && o.label.trim() !== "");
    if (options.length < 2 || options.length > 4) continue;
    seen.add(q.question);
    out.push({
      question: q.question,
      header: typeof q.header === "string" ? q.header.slice(0, 12) : undefined,
      options,
      multiSelect: q.multiSelect === true,
    });
    if (out.length === 4) break;
  }
  return out;
}

function minutesWord(n: number): string {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return "минуту";
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return "минуты";
  return "минут";
}

export async function askUser(rt: AgentRuntime, call: PageToolCall): Promise<ToolResult> {
  const questions = readQuestions(call.args);
  if (questions.length === 0) return { ok: false, error: "ask_user требует questions: [{question, options: [{label}, …]}] с 2–4 вариантами на вопрос" };
  const prompt = rt.callbacks.onQuestion;
  if (!prompt) return { ok: false, error: "Интерактивные вопросы недоступны в этом окружении. Выбери разумный вариант сам и продолжай" };
  const started = monotonicNow();
  rt.patch({ status: "waiting_input" });
  rt.event("answer_required", questions[0].question);
  // A single question's line keeps its dictionary path, so it reads in the language of the moment.
  rt.log("question", questions.length === 1 ? dictionary().run.questions.one : dictionary().run.questions.many(questions.length), questions.map((q) => q.question).join(" · "), questions.length === 1 ? { titleKey: "run.questions.one" } : {});
  rt.emit();
  const phone = !!rt.task?.remote;
  const limit = phone ? PHONE_QUESTION_TIMEOUT_MS : QUESTION_TIMEOUT_MS;
  const answers: Record<string, unknown> = {};
  let outcome: "answered" | "amended" | "timeout" = "answered";
  const boundary = rt.inputBoundary.signal;
  for (let i = 0; i < questions.length; i++) {
    rt.throwIfStopped();
    const q = questions[i];
    const own = new AbortController();
    const stop = () => own.abort();
    rt.signal.addEventListener("abort", stop, { once: true });
    boundary.addEventListener("abort", stop, { once: true });
    let timer: ReturnType<typeof setTimeout> | null = null;
    const result = await new Promise<{ kind: "answer"; value: Record<string, unknown> | null } | { kind: "amended" } | { kind: "timeout" }>((resolve) => {
      const arm = (ms: number) => {
        timer = setTimeout(() => {
          if (rt.callbacks.userPresent?.()) arm(PRESENT_RECHECK_MS);
          else resolve({ kind: "timeout" });
        }, ms);
      };
      arm(limit);
      boundary.addEventListener("abort", () => resolve({ kind: "amended" }), { once: true });
      rt.signal.addEventListener("abort", () => resolve({ kind: "amended" }), { once: true });
      prompt({ call: { id: call.id, name: call.name, args: call.args }, questions: [q], step: { index: i, total: questions.length } }, own.signal).then(
        (value) => resolve({ kind: "answer", value }),
        () => resolve({ kind: "amended" }),
      );
    }).finally(() => {
      if (timer !== null) clearTimeout(timer);
      own.abort();
      rt.signal.removeEventListener("abort", stop);
    });
    if (rt.signal.aborted) throw stopError();
    if (result.kind === "answer") Object.assign(answers, result.value ?? {});
    else {
      outcome = result.kind === "timeout" ? "timeout" : "amended";
      break;
    }
  }
  if (!rt.isFinished()) rt.patch({ status: "running" });
  const lines = questions.map((q) => `${q.question} → ${answerText(answers[q.question], dictionary().agent.questions.noAnswer)}`).join("\n");
  let result: ToolResult;
  if (outcome === "timeout") {
    const n = Math.max(1, Math.round(limit / 60_000));
    const unanswered = questions.filter((q) => !answerText(answers[q.question], "")).map((q) => q.question);
    const answeredCount = questions.length - unanswered.length;
    const note =
      `Человек не ответил за ${n} ${minutesWord(n)}${phone ? " в мессенджере" : ""} — возможно, отошёл. Это НЕ разрешение и не выбор варианта. ` +
      "Если у вопроса есть обратимый вариант по умолчанию — он ничего не удаляет, не перезаписывает исходные файлы, ничего не отправляет наружу и не тратит деньги, — продолжай с ним, а в итоге прямо скажи, что выбрала и почему и что это можно поменять. Если такого варианта нет — сделай всё, что от ответа не зависит, и закончи итогом, в котором задай этот вопрос. Тот же вопрос через ask_user повторно не задавай. Если человек ответит позже, ответ придёт уточнением задачи.";
    result = { ok: true, data: { answers, pending: true, unanswered, note } };
    rt.log("question", dictionary().run.questions.timedOut(n), lines, { durationMs: elapsedSince(started) });
    trackEvent(
      "question_timed_out",
      { remote: phone, timeout_ms: limit, question: answeredCount + 1, questions: questions.length, answered: answeredCount },
      rt.task?.id ?? null,
    );
  } else {
    result = { ok: true, data: { answers } };
    const key = outcome === "amended" ? "replaced" : "answered";
    rt.log("question", dictionary().run.questions[key], lines, { durationMs: elapsedSince(started), titleKey: `run.questions.${key}` });
  }
  rt.emit();
  return result;
}

function answerText(value: unknown, none = "без ответа"): string {
  if (Array.isArray(value)) return value.map(String).join(", ") || none;
  if (typeof value === "string" && value.trim()) return value;
  return none;
}
