// Triage: a small fast model call decides before work how hard the task is,
// which tool groups it needs, whether its object is on the screen and whether
// it asks for something the assistant cannot do. Rules decide without it.

import { canonicalJson } from "../history";
import { groupListing, groupsForRequest, isGroupId, memoByText, refersToShownContent, routingParts, type DesktopContext, type RoutingText } from "../../catalog";
import { dictionary } from "../../i18n/language";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import type { SessionState } from "../session/types";
import { addUsage } from "../runtime/usage";
import { callRole, cutRole, extractObject, whyText, type RoleStatus } from "./call";

export type TriageReason = "single_action" | "document_or_table" | "multi_step" | "cross_app" | "analysis" | "unclear";
export type Cannot = "voice_reply" | "other_device" | "wake_word";

export interface TriageDecision {
  toolGroups: string[];
  needsScreen: boolean;
  complexity: "simple" | "complex";
  reason: TriageReason;
  cannot?: Cannot;
}

export interface TriageInput {
  request: string;
  conversation?: Array<{ role: string; content: string }>;
  desktopContext?: DesktopContext | null;
  workspacePath?: string | null;
  workspaceAutoCreated?: boolean;
  chatSkills?: string[];
  previousWork?: string | null;
  features?: Record<string, boolean> | null;
}

export interface TriageResult {
  decision: TriageDecision | null;
  complexity: "simple" | "complex";
  rulesComplex: boolean;
}

export const TRIAGE_DEADLINE_MS = 8_000;
const REASONS: readonly TriageReason[] = ["single_action", "document_or_table", "multi_step", "cross_app", "analysis", "unclear"];
const CANNOT: readonly Cannot[] = ["voice_reply", "other_device", "wake_word"];
const INTERNAL = new Set(["set_task_title", "set_plan", "enable_tools"]);

// Words bounded by explicit classes: \b does not know Cyrillic.
const NOT_WORD = "(?<![0-9a-zа-яё_])";
const DOCUMENT =
  /(?<![0-9a-zа-яё_])(?:pdf|xlsx|xls|docx|excel|word|таблиц[а-яё]*|таблич[а-яё]*|документ[а-яё]*|презентаци[а-яё]*|отч[её]т[а-яё]*|spreadsheets?|tables?|documents?|presentations?|slides?|reports?)(?![0-9a-zа-яё_])(?!\.[a-z0-9]{1,5}(?![a-z0-9]))/iu;
const ANALYSIS = new RegExp(
  `${NOT_WORD}(?:проанализ|анализ|сравни|исследу|статистик|закономерност|вывод|обобщ|summariz|analy[zs]|compare|statistic|research|investigat|insight|conclusion|finding|trend|generali[zs])`,
  "iu",
);

const complexWords = memoByText((text: string) => DOCUMENT.test(text) || ANALYSIS.test(text));

/** Documents, tables, analysis or office knowledge in the text make a task complex whatever triage says. */
export function rulesSayComplex(routingText: RoutingText): boolean {
  if (routingParts(routingText).some(complexWords)) return true;
  const groups = groupsForRequest(routingText);
  return groups.includes("ru_office") || groups.includes("convert");
}

export const TRIAGE_PROMPT = `Ты — маршрутизатор задач ВЕЛОРЫ, локальной ИИ-помощницы на компьютере пользователя. Ты не выполняешь задачу и не планируешь её: ты решаешь, чем и по какому пути её выполнять.
Ответь одним JSON-объектом без markdown и пояснений:
{"complexity":"simple"|"complex","reason":"single_action"|"document_or_table"|"multi_step"|"cross_app"|"analysis"|"unclear","tool_groups":["…"],"needs_screen":true|false,"cannot":null|"voice_reply"|"other_device"|"wake_word"}
Правила:
- complexity: "simple" — только одно короткое действие над объектом, названным в тексте или видным на экране (открыть, ответить, сохранить, переименовать, найти, показать, перевести абзац). Всё, где есть документы, таблицы, расчёты, несколько файлов или программ, сбор данных, анализ или сравнение, — "complex": такие задачи перед работой получают постановку от сильной модели. Непонятная задача — "complex" с reason "unclear": постановка спросит пользователя, ты ничего не спрашиваешь.
- reason: single_action — одно действие; document_or_table — документы, таблицы, расчёты; multi_step — несколько шагов или файлов; cross_app — несколько программ или окон; analysis — анализ, сравнение, выводы; unclear — непонятно, что сделать.
- tool_groups: только нужные группы — каждая лишняя стоит основной модели контекста. Пустой список допустим, когда хватает базовых инструментов (план, поиск файлов, чтение файлов, поиск в интернете web_search, вопрос пользователю). Группа browser не нужна, чтобы найти что-то в интернете, — только чтобы читать сайты или действовать на них.
- needs_screen: true, когда объект задачи — в переписке или окне перед пользователем (прислали, переслали, написали, ссылка или сообщение) или на него указывают словами «эту», «это», «тут», «ему», «здесь», а окно контекста известно и открыто; такой файл на диске не ищут. При needs_screen=true группа computer обязательна. Исключение: уже приложенный файл (его путь в тексте) экрана не требует, а приложенную картинку (png, jpg, webp) читает группа files через look_at_image, без computer.
- Файл назван, но не приложен, и где он лежит, не сказано: скорее всего, его забыли приложить; needs_screen=false, исполнитель спросит.
- Прямая просьба открыть программу или окно, показать в нём что-то или управлять им — включи computer; needs_screen=true только когда пользователь указывает на то, что уже открыто («посмотри, что у меня на экране», «что в этом окне», «возьми управление»). Открыть программу заново — только computer. Задачи, которые делаются файлами, командами, SSH или встроенным браузером, компьютер не требуют.
- Продолжение разговора («тоже», «ещё», «а теперь», «оттуда же») продолжает объект прошлого хода из истории; needs_screen=false, если экран не назван; навыки чата уже включены.
- cannot: почти всегда null. "voice_reply" — когда суть в том, чтобы помощница говорила вслух (принимать задачи голосом она умеет); "other_device" — когда сделать надо на другом устройстве (телефон, телевизор, планшет, другой компьютер; отправить файл на телефон мессенджером или почтой можно); "wake_word" — когда её надо будить по имени или голосовой командой.
Примеры:
1) «открой таблицу, которую прислал коллега» (окно: Telegram — «Иван») → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true,"cannot":null}
2) «ответь ему ок» (окно: WhatsApp — «Мария») → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true,"cannot":null}
3) «переведи договор на английский» (файл приложен, пути нет) → {"complexity":"complex","reason":"document_or_table","tool_groups":["docx"],"needs_screen":false,"cannot":null}
4) «собери счета из папки в таблицу» → {"complexity":"complex","reason":"document_or_table","tool_groups":["pdf","xlsx","files"],"needs_screen":false,"cannot":null}
5) «перебей прайс со скриншота в Excel» (скриншот приложен) → {"complexity":"complex","reason":"document_or_table","tool_groups":["files","xlsx"],"needs_screen":false,"cannot":null}
6) «открой браузер и посмотри погоду» → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":false,"cannot":null}
7) «можешь взять управление?» (окно: браузер) → {"complexity":"simple","reason":"single_action","tool_groups":["computer"],"needs_screen":true,"cannot":null}
8) «поправь nginx.conf на сервере по SSH» → {"complexity":"complex","reason":"multi_step","tool_groups":["shell","files"],"needs_screen":false,"cannot":null}
9) «сделай красиво» (окно неизвестно) → {"complexity":"complex","reason":"unclear","tool_groups":[],"needs_screen":false,"cannot":null}
10) «включи ютуб на телефоне» → {"complexity":"simple","reason":"single_action","tool_groups":[],"needs_screen":false,"cannot":"other_device"}`;

export function windowText(context: DesktopContext | null | undefined): string | null {
  const fg = context?.foreground;
  if (!fg || !fg.appName) return null;
  return fg.windowTitle ? `${fg.appName} — «${fg.windowTitle}»` : String(fg.appName);
}

export function contextLine(context: DesktopContext | null | undefined): string {
  if (context?.omittedByUser) {
    return "Рабочий контекст: пользователь исключил окно из этой задачи — на это окно не опирайся, needs_screen=false. Если задача сама прямо просит открыть программу или управлять окном, группу computer всё равно включи.";
  }
  const window = windowText(context);
  if (!window) return "Рабочий контекст: неизвестен, окно пользователя не определено.";
  const closed = context?.foreground?.stillOpen === false ? " — окно уже закрыто, смотреть в него нельзя" : "";
  return `Рабочий контекст: пользователь работал в окне ${window}${closed}.`;
}

export function folderLine(path: string | null | undefined, autoCreated: boolean | undefined): string {
  if (!path) return "Рабочая папка: не выбрана.";
  return autoCreated
    ? `Рабочая папка: ${path} — создана приложением автоматически, пользователь её не выбирал и файлов задачи там может не быть.`
    : `Рабочая папка: ${path} — выбрана пользователем.`;
}

export function conversationTail(conversation: TriageInput["conversation"]): string | null {
  const tail = (conversation ?? []).slice(-4);
  if (!tail.length) return null;
  return `Хвост диалога:\n${tail.map((m) => `${m.role === "user" ? "Пользователь: " : "ВЕЛОРА: "}${cutRole(m.content, 600)}`).join("\n")}`;
}

/** The previous turn's actions, from the chat's session state. */
export function previousWorkOf(state: SessionState | null | undefined): string | null {
  if (!state) return null;
  for (let i = state.turns.length - 1; i >= 0; i--) {
    const calls = state.turns[i].messages.flatMap((m) => (m.role === "assistant" ? m.tool_calls ?? [] : []));
    if (!calls.length) continue;
    const lines = calls
      .filter((c) => !INTERNAL.has(String(c.function?.name)))
      .slice(-12)
      .map((c) => {
        let args: unknown = c.function?.arguments;
        try {
          args = JSON.parse(String(args));
        } catch {
          // Kept as the text the model sent.
        }
        return `- ${c.function?.name}(${cutRole(canonicalJson(args), 160)})`;
      });
    while (lines.join("\n").length > 1_200 && lines.length > 1) lines.shift();
    return lines.length ? lines.join("\n") : null;
  }
  return null;
}

export function triageMessages(input: TriageInput): Array<{ role: string; content: string }> {
  const blocks: string[] = [`Задача пользователя:\n${input.request.trim()}`];
  const tail = conversationTail(input.conversation);
  if (tail) blocks.push(tail);
  if (input.chatSkills?.length) blocks.push(`Навыки этого чата — уже включены и останутся: ${input.chatSkills.join(", ")}.`);
  if (input.previousWork) blocks.push(`Прошлый ход этого чата сделал:\n${cutRole(input.previousWork, 1_200)}`);
  blocks.push(contextLine(input.desktopContext));
  blocks.push(folderLine(input.workspacePath, input.workspaceAutoCreated));
  blocks.push(`Каталог навыков (групп инструментов):\n${groupListing(input.features as never).map((l) => `- ${l}`).join("\n")}`);
  return [
    { role: "system", content: TRIAGE_PROMPT },
    { role: "user", content: blocks.join("\n\n") },
  ];
}

export function parseTriage(text: string | null | undefined): TriageDecision | null {
  const o = extractObject(text);
  if (!o) return null;
  if (!Array.isArray(o.tool_groups) || typeof o.needs_screen !== "boolean") return null;
  if (o.complexity !== "simple" && o.complexity !== "complex") return null;
  const groups: string[] = [];
  for (const g of o.tool_groups) if (typeof g === "string" && isGroupId(g) && !groups.includes(g)) groups.push(g);
  if (o.needs_screen && !groups.includes("computer")) groups.push("computer");
  const reason = REASONS.includes(o.reason as TriageReason) ? (o.reason as TriageReason) : o.complexity === "simple" ? "single_action" : "multi_step";
  const decision: TriageDecision = { toolGroups: groups, needsScreen: o.needs_screen, complexity: o.complexity, reason };
  if (CANNOT.includes(o.cannot as Cannot)) decision.cannot = o.cannot as Cannot;
  return decision;
}

export async function triageTask(rt: AgentRuntime, input: TriageInput, options: { enabled: boolean; taskId: string; routingText: RoutingText }): Promise<TriageResult> {
  const rulesComplex = rulesSayComplex(options.routingText);
  const none: TriageResult = { decision: null, complexity: "complex", rulesComplex };
  if (!options.enabled) return none;
  const t = dictionary().run.triage;
  const report = (outcome: RoleStatus, durationMs: number, extra: Record<string, unknown> = {}) => {
    try {
      rt.callbacks.onTriage?.({ outcome, durationMs, ...extra });
    } catch {
      // The page's hook does not decide the task.
    }
  };
  const notApplied = (status: RoleStatus, durationMs: number, error?: string) => {
    report(status, durationMs, error ? { error } : {});
    rt.logService(t.noAnswer, t.noAnswerDetail(whyText(status)));
    rt.emit();
    return none;
  };
  if (rt.signal.aborted || rt.task?.status === "stopped") return notApplied("timeout", 0);
  const answer = await callRole({
    taskId: options.taskId,
    callId: `${options.taskId}-triage`,
    model: "auto:flash",
    maxTokens: 200,
    messages: triageMessages(input),
    deadlineMs: TRIAGE_DEADLINE_MS,
    signal: rt.signal,
  });
  if (answer.status !== "replied") return notApplied(answer.status, answer.durationMs, answer.error);
  addUsage(rt, answer.reply);
  const decision = parseTriage(answer.reply.content);
  if (!decision) return notApplied("invalid", answer.durationMs, String(answer.reply.content ?? "").slice(0, 200));
  const complexity = decision.complexity === "simple" && !rulesComplex ? "simple" : "complex";
  report("applied", answer.durationMs, { groups: decision.toolGroups, needsScreen: decision.needsScreen, complexity, reason: decision.reason, rulesComplex });
  const why = decision.complexity === "simple" && rulesComplex ? t.rulesComplex : t.reasons[decision.reason];
  const complexityText = complexity === "simple" ? t.simple : t.complex(why);
  const groupsText = decision.toolGroups.length ? t.groups(decision.toolGroups.join("+")) : t.baseOnly;
  rt.logService(t.decision(complexityText, groupsText, decision.needsScreen), dictionary().run.durationMs(answer.durationMs));
  rt.emit();
  return { decision, complexity, rulesComplex };
}

/** Screen-first: the wording points at something sent or at "this" in an open context window. */
export function screenFirst(request: string, context: DesktopContext | null | undefined, features: Record<string, boolean> | null | undefined): boolean {
  if (!context || context.omittedByUser || !context.foreground || context.foreground.stillOpen === false) return false;
  if (features?.computer === false || features?.vision === false) return false;
  return refersToShownContent(request);
}

const FORBIDS_SCREEN =
  /(?<![а-яё])не\s+(?:смотри|открывай|трогай|лезь|заглядывай|бери)(?![а-яё])|\b(?:don'?t|do not)\s+(?:look|open|touch|take)\b/iu;
const ASKS_TO_LOOK =
  /(?<![а-яё])(?:возьми|взять|бери|забери)\s+управлени|(?<![а-яё])посмотри\s+(?:на\s+)?(?:мой\s+|на\s+мой\s+)?экран|(?<![а-яё])что\s+(?:у\s+меня\s+)?на\s+экране|(?<![а-яё])в\s+этом\s+(?:окне|приложении|окошке)|\btake\s+(?:over|control)\b|\blook\s+at\s+(?:my\s+|the\s+)?screen\b|\bwhat'?s\s+on\s+(?:my\s+|the\s+)?screen\b|\bin\s+this\s+window\b/iu;
const APPS =
  "браузер[а-яё]*|хром[а-яё]*|chrome|firefox|файрфокс|телеграм[а-яё]*|telegram|whatsapp|ватсап[а-яё]*|вотсап[а-яё]*|slack|слак[а-яё]*|figma|фигм[а-яё]*|photoshop|фотошоп[а-яё]*|vs\\s?code|vscode|visual studio|paint|пейнт[а-яё]*|блокнот[а-яё]*|notepad|проводник[а-яё]*|файловый менеджер|finder|настройки|параметры системы|system settings|диспетчер задач|task manager|steam|стим[а-яё]*|zoom|зум[а-яё]*|skype|скайп[а-яё]*|teams|outlook|аутлук[а-яё]*|blender|блендер[а-яё]*|1с|1c|мой браузер|my browser";
const ASKS_TO_OPEN = new RegExp(
  `(?<![а-яё])(?:открой|запусти|включи|переключись\\s+(?:на|в)|перейди\\s+в|зайди\\s+в)\\s+(?:мне\\s+)?(?:${APPS})(?![а-яёa-z])|\\b(?:open|launch|start|switch\\s+to)\\s+(?:the\\s+|my\\s+)?(?:${APPS})(?![a-zа-яё])`,
  "iu",
);

/** The request itself asks to look at the screen ("look") or to open a named program ("open"). */
export function explicitScreen(request: string): "look" | "open" | null {
  if (FORBIDS_SCREEN.test(request)) return null;
  if (ASKS_TO_LOOK.test(request)) return "look";
  if (ASKS_TO_OPEN.test(request)) return "open";
  return null;
}
