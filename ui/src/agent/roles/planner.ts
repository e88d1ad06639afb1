// The planner: for a complex task a strong model writes a brief before work
// (criteria, method, traps, questions only the user can answer, machine
// checks the runner runs after the final answer). No brief is no failure.

import { toolsForGroups, type DesktopContext } from "../../catalog";
import { ru } from "../../i18n/dictionaries";
import { dictionary } from "../../i18n/language";
import { russianDateLine } from "../prompt";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import { addUsage } from "../runtime/usage";
import { askUser } from "../runtime/ask";
import { callRole, cutRole, extractObject, whyText, type RoleStatus } from "./call";
import { contextLine, conversationTail, folderLine, screenFirst } from "./triage";
import { parseChecks, type PlannedCheck, describeCheck } from "./checks";
import { isGroupId, groupListing } from "../../catalog";

export interface PlannerQuestion {
  question: string;
  header?: string;
  options: Array<{ label: string; description?: string }>;
  multiSelect: boolean;
}

export interface PlannerDecision {
  ask: PlannerQuestion[] | null;
  acceptance: string[];
  method: string[];
  traps: string[];
  toolGroups: string[];
  needsScreen: boolean | null;
  checks: PlannedCheck[];
  /** Why some checks were dropped; kept for diagnostics, never shown. */
  dropped: string[];
}

export interface PlannerInput {
  request: string;
  conversation?: Array<{ role: string; content: string }>;
  desktopContext?: DesktopContext | null;
  workspacePath?: string | null;
  workspaceAutoCreated?: boolean;
  toolGroups: string[];
  needsScreen: boolean;
  features?: Record<string, boolean> | null;
}

export const PLANNER_DEADLINE_MS = 45_000;
const INTERNAL = new Set(["set_task_title", "set_plan", "enable_tools", "ask_user"]);

function textList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const item of value) {
    if (typeof item !== "string" || !item.trim()) continue;
    out.push(item.trim().slice(0, 300));
    if (out.length === 8) break;
  }
  return out;
}

function parseQuestions(value: unknown): PlannerQuestion[] {
  if (!Array.isArray(value)) return [];
  const out: PlannerQuestion[] = [];
  for (const raw of value.slice(0, 4)) {
    if (!raw || typeof raw !== "object") continue;
    const q = raw as Record<string, unknown>;
    if (typeof q.question !== "string" || !q.question.trim()) continue;
    const options: PlannerQuestion["options"] = [];
    for (const o of Array.isArray(q.options) ? q.options : []) {
      const label = typeof o === "string" ? o.trim() : o && typeof o === "object" && typeof (o as Record<string, unknown>).label === "string" ? String((o as Record<string, unknown>).label).trim() : "";
      if (!label || options.some((x) => x.label === label)) continue;
      const description = o && typeof o === "object" && typeof (o as Record<string, unknown>).description === "string" ? String((o as Record<string, unknown>).description) : undefined;
      options.push(description ? { label, description } : { label });
      if (options.length === 4) break;
    }
    if (options.length < 2) continue;
    const header = typeof q.header === "string" && q.header.trim() ? q.header.trim().slice(0, 12) : undefined;
    out.push({ question: q.question.trim(), ...(header ? { header } : {}), options, multiSelect: q.multiSelect === true || q.multi_select === true });
  }
  return out;
}

export function parsePlan(text: string | null | undefined): PlannerDecision | null {
  const o = extractObject(text);
  if (!o) return null;
  const acceptance = textList(o.acceptance);
  const ask = parseQuestions(o.ask).slice(0, 2);
  if (!acceptance.length && !ask.length) return null;
  const groups: string[] = [];
  for (const g of Array.isArray(o.tool_groups) ? o.tool_groups : []) if (typeof g === "string" && isGroupId(g) && !groups.includes(g)) groups.push(g);
  const { checks, dropped } = parseChecks(o.checks);
  return {
    ask: ask.length ? ask : null,
    acceptance,
    method: textList(o.method),
    traps: textList(o.traps),
    toolGroups: groups,
    needsScreen: typeof o.needs_screen === "boolean" ? o.needs_screen : null,
    checks,
    dropped,
  };
}

export const PLANNER_PROMPT = `Ты — постановщик задач ВЕЛОРЫ, локальной ИИ-помощницы на компьютере пользователя (Linux). Задачу выполнит другая, быстрая модель с инструментами; ты работу не делаешь и инструменты не вызываешь.
Твоя постановка уберегает исполнителя от типичных промахов: потерять требования формулировки, считать в уме вместо инструмента, выбрать не тот режим расчёта, взять не те строки, не заметить изменившийся итог, заявить сделанным то, что не проверено.
Ответь одним JSON-объектом без markdown:
{"ask":null,"acceptance":["…"],"method":["…"],"traps":["…"],"tool_groups":[],"needs_screen":false,"checks":[]}
Правила:
- acceptance: 2–6 коротких критериев, каждый проверяем результатом инструмента или созданным файлом, а не словами исполнителя: что должно быть в результате, какие числа должны сойтись, что должно остаться нетронутым. Каждое требование формулировки, включая легко теряемые («по каждому», «за август», «в отдельной колонке», «внизу итого», «по порядку номеров», «остальное не трогай»).
- method: 1–5 пунктов: каким инструментом и в каком режиме получить каждое число или действие (структура таблицы — xlsx_inspect; итоги и группировки — table_query, а не в уме; арифметика — calc; НДС — vat_calc; дни отпуска — business_days с vacation_days, праздники не считаются; Word и PDF — read_docx, read_pdf, docx_edit, а не read_file); порядок, когда он важен; куда сохранять (новый файл рядом с исходником, исходник не перезаписывать); чего не делать без подтверждения пользователя (удалять, перезаписывать, отправлять).
- traps: 0–4 ловушки прочтения этой формулировки (шапка не в первой строке, строки «Итого» внутри данных, суммы текстом, праздники внутри отпуска, НДС «в том числе» и «сверху», дата в тексте документа и дата файла, дубли по содержимому, а не по имени).
- tool_groups: группы, которых не хватает среди уже выбранных; пустой список, если хватает.
- checks: 0–6 объектов строго из словаря, имена файлов — относительно рабочей папки или полные пути (результата может ещё не быть):
  {"kind":"artifact_exists","name":"итог.xlsx"}
  {"kind":"totals_match","source":"продажи.xlsx","output":"итог.xlsx","column":"Сумма","where":[{"column":"Месяц","value":"август"}]}
  {"kind":"rows_match","source":"продажи.xlsx","output":"итог.xlsx","where":[{"column":"Регион","value":"Север"}]}
  {"kind":"typed","file":"итог.xlsx","column":"Дата","type":"date"}
  {"kind":"no_text","file":"договор.docx","text":["{{ФИО}}"]}
  {"kind":"tool_used","tool":"vat_calc","args":{"mode":"included"}}
  {"kind":"answer_mentions","values":["20 595 981"]}
  artifact_exists — только когда пользователь просил файл, папку или документ (для ответа в чате, поиска, печати или веб-форм — answer_mentions или tool_used). Проверка отвечает, сделано ли то, что просили. Общие проверки (исходники целы, названные файлы существуют, числа из результатов) рантайм делает сам — не повторяй их.
- needs_screen: true только когда объект задачи виден лишь на экране в окне контекста и исполнитель должен начать с look_at_screen.
- ask: вопросы до работы — только когда задачу нельзя сделать правильно без решения пользователя и никакой инструмент не найдёт ответ (что именно сделать; развилка, где выбор за пользователем: формат, что удалить, чьи данные); не о том, что исполнитель выяснит сам. 1–2 вопроса по 2–4 варианта с короткими описаниями: [{"question":"…","header":"до 12 знаков","options":[{"label":"…","description":"…"}]}]; рекомендуемый вариант первым, с пометкой «(рекомендуется)», и он никогда не необратим. Ясная задача — "ask": null. Названный, но не приложенный файл — не вопрос постановщика. Никаких отказов и инструкций пользователю.`;

export function planMessages(input: PlannerInput, now = new Date()): Array<{ role: string; content: string }> {
  const blocks = [`Задача пользователя:\n${input.request}`];
  const tail = conversationTail(input.conversation);
  if (tail) blocks.push(tail);
  blocks.push(contextLine(input.desktopContext));
  blocks.push(folderLine(input.workspacePath, input.workspaceAutoCreated));
  blocks.push(
    `Триаж выбрал группы инструментов: ${input.toolGroups.length ? input.toolGroups.join(", ") : "только базовые"}${input.needsScreen ? "; задача про экран, исполнитель начнёт с look_at_screen" : ""}.`,
  );
  blocks.push(`Каталог навыков (групп инструментов):\n${groupListing(input.features as never).map((l) => `- ${l}`).join("\n")}`);
  const tools = toolsForGroups(input.toolGroups).filter((d) => !INTERNAL.has(d.name));
  blocks.push(`Инструменты исполнителя в выбранных группах (имя — что делает):\n${tools.map((d) => `- ${d.name} — ${cutRole(d.description, 400)}`).join("\n")}`);
  blocks.push(`Текущая дата: ${russianDateLine(now)}`);
  return [
    { role: "system", content: PLANNER_PROMPT },
    { role: "user", content: blocks.join("\n\n") },
  ];
}

export async function planTask(rt: AgentRuntime, input: PlannerInput, options: { taskId: string }): Promise<PlannerDecision | null> {
  const t = dictionary().run.planner;
  rt.logService(t.started, t.startedDetail);
  rt.emit();
  const report = (outcome: RoleStatus, durationMs: number, extra: Record<string, unknown> = {}) => {
    try {
      rt.callbacks.onPlanned?.({ outcome, durationMs, ...extra });
    } catch {
      // The page's hook does not decide the task.
    }
  };
  const notApplied = (status: RoleStatus, durationMs: number) => {
    report(status, durationMs);
    rt.logService(t.failed, t.failedDetail(whyText(status)));
    rt.emit();
    return null;
  };
  const answer = await callRole({
    taskId: options.taskId,
    callId: `${options.taskId}-plan`,
    model: "auto:planner",
    maxTokens: 1_500,
    messages: planMessages(input),
    deadlineMs: PLANNER_DEADLINE_MS,
    signal: rt.signal,
  });
  if (answer.status !== "replied") return notApplied(answer.status, answer.durationMs);
  addUsage(rt, answer.reply);
  const decision = parsePlan(answer.reply.content);
  if (!decision) return notApplied("invalid", answer.durationMs);
  if (decision.ask && screenFirst(input.request, input.desktopContext, input.features)) {
    rt.logService(t.screenFirst, t.screenFirstDetail(decision.ask[0].question.slice(0, 80)));
    decision.ask = null;
    decision.needsScreen = true;
  }
  report("applied", answer.durationMs, { asked: !!decision.ask, criteria: decision.acceptance.length, method: decision.method.length, traps: decision.traps.length });
  const parts = [t.criteria(decision.acceptance.length)];
  if (decision.method.length) parts.push(t.method(decision.method.length));
  if (decision.traps.length) parts.push(t.traps(decision.traps.length));
  if (decision.checks.length) parts.push(t.checks(decision.checks.length));
  if (decision.ask) parts.push(t.ask);
  const criteria = decision.acceptance.map((c, i) => `${i + 1}) ${c}`).join("; ");
  rt.logService(t.ready(parts.join(", ")), [criteria, dictionary().run.durationMs(answer.durationMs)].filter(Boolean).join(" · "));
  rt.emit();
  return decision;
}

/** The brief block of the first user message. */
export function briefBlock(decision: PlannerDecision, preWorkAnswers: string | null): string {
  const lines = ["Постановка задачи (составлена до начала работы; следуй ей):"];
  if (decision.acceptance.length) {
    lines.push("Критерии готовности — перед итогом проверь каждый по результатам инструментов:");
    decision.acceptance.forEach((c, i) => lines.push(`${i + 1}. ${c}`));
  }
  if (decision.method.length) {
    lines.push("Метод:");
    for (const m of decision.method) lines.push(`- ${m}`);
  }
  if (decision.traps.length) {
    lines.push("Ловушки формулировки:");
    for (const m of decision.traps) lines.push(`- ${m}`);
  }
  if (decision.checks.length) {
    lines.push("Проверки после итога (исполнит рантайм по файлам и журналу; провал вернёт работу на доработку):");
    for (const c of decision.checks) lines.push(`- ${describeCheck(c, ru)}`);
  }
  if (preWorkAnswers) lines.push(preWorkAnswers);
  lines.push("Отрази критерии готовности в set_plan. В итоге назови, что подтверждено результатами инструментов; что не выполнено — так и напиши, не заявляй лишнего.");
  return lines.join("\n");
}

/** Asks the brief's questions before the first model step; the answers as text, or null. */
export async function askBeforeWork(rt: AgentRuntime, questions: PlannerQuestion[]): Promise<string | null> {
  if (!rt.callbacks.onQuestion || !questions.length) return null;
  const result = await askUser(rt, {
    id: `${rt.record.id}-ask-before-work`,
    name: "ask_user",
    args: { questions: questions.map((q) => ({ question: q.question, ...(q.header ? { header: q.header } : {}), options: q.options, multi_select: q.multiSelect })) },
  });
  if (rt.record.status === "running") rt.patch({ status: "planning" });
  if (!result.ok) return null;
  const data = (result.data ?? {}) as { answers?: Record<string, unknown>; pending?: boolean; unanswered?: string[]; note?: string };
  const answers = data.answers ?? {};
  const answerOf = (q: PlannerQuestion) => {
    const a = answers[q.question];
    if (Array.isArray(a)) return a.map(String).join(", ") || ru.agent.questions.noAnswer;
    return typeof a === "string" && a.trim() ? a : ru.agent.questions.noAnswer;
  };
  const lines = ["Ответы пользователя на вопросы до начала работы:", ...questions.map((q) => `${q.question} → ${answerOf(q)}`)];
  if (data.pending) {
    const open = (data.unanswered ?? questions.map((q) => q.question)).map((q) => `«${q}»`).join("; ");
    lines.push(`Вопросы до начала работы без ответа: ${open}. ${data.note ?? ""}`.trim());
  }
  return lines.join("\n");
}
