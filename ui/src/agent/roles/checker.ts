// The checker: a strong model compares the final answer with the evidence
// (the tool log and the files) and accepts it, sends it back once, or marks
// it partial. A checker that fails or is late accepts the answer as it is.

import { dictionary } from "../../i18n/language";
import { isBillingPauseError } from "../../platform/backend";
import { canonicalJson, cutText } from "../history";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import type { ToolCallEntry } from "../runtime/task";
import { addUsage } from "../runtime/usage";
import { stopError } from "../runtime/task";
import { callRole, cutRole, extractObject, whyText, type RoleStatus } from "./call";

export const CHECKER_DEADLINE_MS = 40_000;
const LOG_LIMIT = 60_000;
const CUT = "…[truncated]";
const INTERNAL = new Set(["set_task_title", "set_plan", "enable_tools"]);

export interface CheckerVerdict {
  verdict: "accepted" | "rework" | "partial";
  unmet: Array<{ criterion: string; evidence?: string }>;
  overclaimed: string[];
  noteForUser: string | null;
}

export type Acceptance =
  | { kind: "accepted"; summary: string; settlePlan: true }
  | { kind: "rework"; message: string }
  | { kind: "partial"; summary: string; settlePlan: false };

export interface AcceptOptions {
  enabled: boolean;
  taskId: string;
  request: string;
  clarifications: string | null;
  acceptance: readonly string[];
  round: number;
  artifacts: ReadonlyArray<{ path: string; kind: string; name?: string }>;
}

const text300 = (v: unknown) => (typeof v === "string" ? v.trim().slice(0, 300) : "");

export function parseVerdict(text: string | null | undefined): CheckerVerdict | null {
  const o = extractObject(text);
  if (!o || (o.verdict !== "accepted" && o.verdict !== "rework" && o.verdict !== "partial")) return null;
  const unmet: CheckerVerdict["unmet"] = [];
  for (const u of Array.isArray(o.unmet) ? o.unmet : []) {
    if (unmet.length === 5) break;
    if (typeof u === "string" && u.trim()) unmet.push({ criterion: text300(u) });
    else if (u && typeof u === "object" && text300((u as Record<string, unknown>).criterion)) {
      const evidence = text300((u as Record<string, unknown>).evidence);
      unmet.push({ criterion: text300((u as Record<string, unknown>).criterion), ...(evidence ? { evidence } : {}) });
    }
  }
  const overclaimed = (Array.isArray(o.overclaimed) ? o.overclaimed : []).map(text300).filter(Boolean).slice(0, 5);
  const note = text300(o.note_for_user) || null;
  let verdict = o.verdict as CheckerVerdict["verdict"];
  if (verdict !== "accepted" && !unmet.length && !overclaimed.length && !note) verdict = "accepted";
  return { verdict, unmet, overclaimed, noteForUser: note };
}

/** The tool log for the checker, newest first, within 60,000 characters. */
export function checkerLog(entries: readonly ToolCallEntry[]): string {
  const calls = entries.filter((e) => !INTERNAL.has(e.call.name));
  if (!calls.length) return "- Инструменты не вызывались.";
  const lines: string[] = [];
  let used = 0;
  for (let i = calls.length - 1; i >= 0; i--) {
    const e = calls[i];
    const result = e.result.ok ? `ok ${cutText(JSON.stringify(e.result.data ?? null) ?? "null", 600, CUT)}` : `ошибка: ${cutText(String(e.result.error ?? "unknown"), 300, CUT)}`;
    const files = (e.result.artifacts ?? []).map((a) => a.path);
    const line = `- ${e.call.name}(${cutText(canonicalJson(e.call.args ?? {}), 800, CUT)}) → ${result}${files.length ? `; файлы: ${files.join(", ")}` : ""}`;
    if (lines.length && used + line.length + 1 > LOG_LIMIT) break;
    lines.push(line);
    used += line.length + 1;
  }
  const omitted = calls.length - lines.length;
  if (omitted > 0) lines.unshift(`- (ещё ${omitted} более ранних вызовов опущено)`);
  return lines.join("\n");
}

export const CHECKER_PROMPT = `Ты — приёмщик результата ВЕЛОРЫ, локальной ИИ-помощницы на компьютере пользователя. Исполнитель (другая модель) закончил задачу и написал итог пользователю. Ты сверяешь итог с уликами: журналом вызовов инструментов с их результатами и списком созданных файлов. Ты ничего не выполняешь и инструменты не вызываешь.
Правила:
- Считаются только улики. Слова исполнителя («проверила», «все», «каждый», «сходится») без результата инструмента — не доказательство.
- Критерий выполнен, когда его подтверждает результат инструмента или созданный файл; не выполнен, когда подтверждения нет, оно противоречит итогу или значение попало не в ту строку, колонку или файл.
- Числа сверяй с журналом: контрольный итог изменился без просьбы, сумма посчитана не инструментом, серии, строки или файла нет в выводе инструмента — это расхождения.
- Не придирайся к форме, стилю, порядку и лишним проверкам.
- Ответ или отказ пользователя должен быть учтён, а не обойдён.
- Журнал сокращён: аргументы и результаты обрезаны до нескольких сотен знаков (помечено «…»), ранние вызовы могут быть опущены. Обрезанное условие или результат — не улика против исполнителя и не повод для доработки: суди по видимому, недостающее считай непроверенным, но не нарушенным.
Ответь одним JSON-объектом без markdown:
{"verdict":"accepted"|"rework"|"partial","unmet":[{"criterion":"…","evidence":"…"}],"overclaimed":["…"],"note_for_user":null}
- "accepted" — все критерии подтверждены и ничего не заявлено лишнего.
- "rework" — что-то не подтверждено или заявлено лишнее, и исполнитель может исправить это сам (прочитать источник, пересчитать инструментом, записать в нужное место, поправить итог).
- "partial" — сделано не всё, и исполнитель исправить не может (нет источника, пользователь отказал, нет данных); итог должен назвать, чего нет.
- unmet: 0–5 конкретных пунктов (числа, имена файлов, строки); overclaimed: 0–5 заявлений без улик, цитатой или близко к тексту; note_for_user — одна фраза для "partial", иначе null.`;

export function checkerMessages(finalText: string, options: AcceptOptions, toolCalls: readonly ToolCallEntry[]): Array<{ role: string; content: string }> {
  const blocks = [`Задача пользователя:\n${options.request}`];
  if (options.clarifications?.trim()) blocks.push(options.clarifications.trim());
  blocks.push(
    options.acceptance.length
      ? `Критерии готовности из постановки:\n${options.acceptance.map((c, i) => `${i + 1}. ${c}`).join("\n")}`
      : "Критерии готовности не заданы: суди по формулировке пользователя.",
  );
  blocks.push(`Журнал вызовов инструментов (аргументы → результат):\n${checkerLog(toolCalls)}`);
  const files = options.artifacts.filter((a) => !isScreenshotArtifact(a));
  blocks.push(files.length ? `Созданные или изменённые файлы:\n${files.map((a) => `- ${a.path}`).join("\n")}` : "Созданных файлов исполнитель не заявил.");
  blocks.push(`Итог исполнителя пользователю:\n${cutRole(finalText, 4_000)}`);
  if (options.round > 1) blocks.push("Это повторная приёмка после одного круга доработки: второго круга не будет, при недоделках ставь partial.");
  return [
    { role: "system", content: CHECKER_PROMPT },
    { role: "user", content: blocks.join("\n\n") },
  ];
}

export function isScreenshotArtifact(a: { path: string; kind: string; name?: string }): boolean {
  return a.kind === "image" && (/[\\/]screenshots[\\/]/.test(a.path) || /^screenshot/i.test(a.name ?? ""));
}

export function reworkMessage(v: CheckerVerdict): string {
  const lines = ["Приёмка результата не пройдена."];
  if (v.unmet.length) {
    lines.push("Не подтверждено уликами:");
    for (const u of v.unmet) lines.push(`- ${u.criterion}${u.evidence ? ` — ${u.evidence}` : ""}`);
  }
  if (v.overclaimed.length) {
    lines.push("Заявлено без подтверждения:");
    for (const o of v.overclaimed) lines.push(`- ${o}`);
  }
  lines.push("Исправь инструментами то, что можно исправить, и дай новый итог. Что исправить нельзя — прямо назови в итоге как несделанное; не заявляй того, чего не подтверждают результаты инструментов.");
  return lines.join("\n");
}

export async function acceptResult(rt: AgentRuntime, finalText: string, options: AcceptOptions): Promise<Acceptance> {
  if (!options.enabled) return { kind: "accepted", summary: finalText, settlePlan: true };
  const t = dictionary().run.checker;
  rt.logService(t.started, options.round > 1 ? t.startedRepeat : t.startedFirst);
  rt.emit();
  const report = (outcome: RoleStatus, durationMs: number, extra: Record<string, unknown> = {}) => {
    try {
      rt.callbacks.onChecked?.({ outcome, durationMs, round: options.round, ...extra });
    } catch {
      // The page's hook does not decide the task.
    }
  };
  let answer;
  for (;;) {
    answer = await callRole({
      taskId: options.taskId,
      callId: `${options.taskId}-check-${options.round}`,
      model: "auto:checker",
      maxTokens: 700,
      messages: checkerMessages(finalText, options, rt.record.toolCalls),
      deadlineMs: CHECKER_DEADLINE_MS,
      signal: rt.signal,
    });
    if (rt.signal.aborted) throw stopError();
    if (answer.status === "error" && isBillingPauseError(answer.errorValue) && rt.model?.onBillingPause) {
      await rt.model.onBillingPause(answer.errorValue, rt.signal);
      continue;
    }
    break;
  }
  if (answer.status === "replied") addUsage(rt, answer.reply);
  const verdict = answer.status === "replied" ? parseVerdict(answer.reply.content) : null;
  if (answer.status !== "replied" || !verdict) {
    const status: RoleStatus = answer.status === "replied" ? "invalid" : answer.status;
    report(status, answer.durationMs);
    rt.logService(t.failed, t.failedDetail(whyText(status)));
    rt.emit();
    return { kind: "accepted", summary: finalText, settlePlan: true };
  }
  report("applied", answer.durationMs, { verdict: verdict.verdict, unmet: verdict.unmet.length, overclaimed: verdict.overclaimed.length });
  const parts = [verdict.unmet.length ? t.unmet(verdict.unmet.length) : null, verdict.overclaimed.length ? t.overclaimed(verdict.overclaimed.length) : null].filter(Boolean).join(", ");
  const items = [
    ...verdict.unmet.map((u) => `${u.criterion}${u.evidence ? ` — ${u.evidence}` : ""}`),
    ...verdict.overclaimed.map((o) => t.overclaimedItem(o)),
  ].join("; ");
  const title =
    verdict.verdict === "accepted" ? t.accepted : verdict.verdict === "rework" && options.round === 1 ? t.rework(parts || t.seeSummary) : t.partial(parts || t.seeSummary);
  rt.logService(title, [items, dictionary().run.durationMs(answer.durationMs)].filter(Boolean).join(" · "));
  rt.emit();
  if (verdict.verdict === "accepted") return { kind: "accepted", summary: finalText, settlePlan: true };
  if (verdict.verdict === "rework" && options.round === 1) return { kind: "rework", message: reworkMessage(verdict) };
  const what = verdict.noteForUser ?? verdict.unmet[0]?.criterion ?? verdict.overclaimed[0] ?? t.partialFallback;
  return { kind: "partial", summary: t.partialSummary(finalText, what), settlePlan: false };
}
