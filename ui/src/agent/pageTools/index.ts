// Tools the runner answers in the page: the task's title and plan, more tool
// groups, questions to the user and the help site.

import { elapsedSince, monotonicNow } from "../../platform/clock";
import { apiRequest } from "../../platform/backend";
import { isGroupId, toolGroupOf, toolsForGroups, type ToolDefinition } from "../../catalog";
import type { LoopState } from "../runtime/state";
import { userText } from "./records";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import { stopError, type ToolResult } from "../runtime/task";
import { askUser, type PageToolCall } from "../runtime/ask";
import { applyPlan } from "../plan";

export function cleanTitle(raw: unknown): string | null {
  const text = String(raw ?? "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/[.!?]+$/, "");
  const title = text.split(" ").slice(0, 6).join(" ").slice(0, 80).trim();
  return title.length >= 2 ? title : null;
}

export async function executeInternalTool(
  rt: AgentRuntime,
  call: PageToolCall,
  screenDenied: boolean,
  state?: LoopState,
): Promise<ToolResult> {
  switch (call.name) {
    case "set_task_title": {
      const title = cleanTitle(call.args.title);
      if (!title) return { ok: false, error: "Название пустое: нужно 3–6 слов — действие и объект" };
      rt.patch({ title });
      rt.event("task_title_updated", title);
      rt.callbacks.onTitleChanged?.(title);
      rt.emit();
      return { ok: true, data: { title_updated: true } };
    }
    case "set_plan": {
      const steps = (Array.isArray(call.args.steps) ? call.args.steps : []).filter((s): s is string => typeof s === "string").slice(0, 8);
      const active = typeof call.args.active_step === "string" ? call.args.active_step : steps[0];
      applyPlan(rt, steps, active);
      rt.emit();
      return { ok: true, data: { plan_updated: true, steps: steps.length } };
    }
    case "enable_tools":
      return enableTools(rt, call, screenDenied, state);
    case "ask_user":
      return askUser(rt, call);
    case "memory":
      return memoryTool(rt, call);
    case "email_connect":
      return connectMailbox(rt, call);
    default:
      return { ok: false, error: `Неизвестный внутренний tool: ${call.name}` };
  }
}

const SCREEN_TEXT =
  "Группа computer недоступна: эта задача не про экран, и смотреть на чужие окна нельзя. Если не хватает данных, спроси их у пользователя через ask_user.";

function enableTools(rt: AgentRuntime, call: PageToolCall, screenDenied: boolean, state?: LoopState): ToolResult {
  const asked = (Array.isArray(call.args.categories) ? call.args.categories : [call.args.categories]).filter(
    (c): c is string => typeof c === "string" && isGroupId(c),
  );
  let groups = asked;
  let refused = false;
  if (screenDenied && groups.includes("computer")) {
    rt.logService("Зрение не подключено", "Задача не про экран: недостающие данные надо спросить у человека");
    groups = groups.filter((g) => g !== "computer");
    refused = true;
    if (groups.length === 0) return { ok: false, error: SCREEN_TEXT };
  }
  const known = new Set(rt.activeTools.map((t) => t.name));
  const added: ToolDefinition[] = toolsForGroups(groups).filter((t) => !known.has(t.name));
  rt.activeTools = [...rt.activeTools, ...added];
  const enabled = added.map((t) => t.name);
  state?.skills.noteEnabled(groups, new Set(added.map((t) => toolGroupOf(t.name))));
  rt.logService(enabled.length ? "Набор инструментов расширен" : "Новые инструменты не требуются", enabled.join(", ") || null);
  if (refused) return { ok: true, data: { enabled, refused: ["computer"], note: SCREEN_TEXT } };
  return { ok: true, data: { enabled } };
}

/** The help site's page for the model. */
export async function veloraHelp(rt: AgentRuntime, args: Record<string, unknown>): Promise<ToolResult> {
  try {
    const answer = rt.callbacks.readSitePage
      ? await rt.callbacks.readSitePage(args)
      : await apiRequest("GET", `/site/page?path=${encodeURIComponent(String(args.page ?? ""))}`);
    if (answer && typeof answer === "object" && typeof (answer as { ok?: unknown }).ok === "boolean") return answer as ToolResult;
    return { ok: false, error: "Справка ответила непонятно. Ответь тем, что знаешь точно, и прямо скажи, что не проверила." };
  } catch {
    return { ok: false, error: "Сайт справки сейчас не открывается. Ответь тем, что знаешь точно, и прямо скажи, что не проверила." };
  }
}

const MAIL_UNAVAILABLE =
  "Подключение ящика недоступно в этом окружении. Скажи пользователю, что почту нужно подключить в приложении («Меню → Подключения»), и продолжай без неё.";
const MAIL_PROVIDERS = ["yandex", "mailru", "imap"];

/** A mailbox connection card for the user; an amendment ends it as "other task". */
export async function connectMailbox(rt: AgentRuntime, call: PageToolCall): Promise<ToolResult> {
  const ask = rt.callbacks.onConnect;
  if (!ask) return { ok: false, error: MAIL_UNAVAILABLE };
  const switches = rt.options?.integrations?.providers ?? {};
  const providers = MAIL_PROVIDERS.filter((p) => switches[p]?.enabled !== false);
  if (providers.length === 0) return { ok: false, error: "Подключение почты выключено администратором сервиса. Скажи об этом пользователю." };
  const started = monotonicNow();
  const provider = typeof call.args.provider === "string" && providers.includes(call.args.provider) ? call.args.provider : null;
  rt.patch({ status: "waiting_input" });
  rt.event("answer_required", "Нужно подключить почтовый ящик");
  rt.log("system", "Нужен доступ к почте", "Карточка подключения ящика");
  rt.emit();
  const own = new AbortController();
  const boundary = rt.inputBoundary.signal;
  const end = () => own.abort();
  boundary.addEventListener("abort", end, { once: true });
  rt.signal.addEventListener("abort", end, { once: true });
  const otherTask = { connected: false, reason: "Пользователь поставил другую задачу", code: "other_task" };
  let answer: { connected: boolean; account?: unknown; reason?: string; code?: string };
  try {
    answer = await new Promise((resolve) => {
      own.signal.addEventListener("abort", () => resolve(otherTask), { once: true });
      ask({ call: { id: call.id, name: call.name, args: call.args }, provider, providers }, own.signal).then(
        (a) => resolve(a && typeof a === "object" ? a : { connected: false }),
        () => resolve({ connected: false }),
      );
    });
  } finally {
    boundary.removeEventListener("abort", end);
    rt.signal.removeEventListener("abort", end);
    own.abort();
  }
  if (rt.signal.aborted) throw stopError();
  if (!rt.isFinished()) rt.patch({ status: "running" });
  const durationMs = elapsedSince(started);
  let result: ToolResult;
  if (answer.connected) {
    result = { ok: true, data: { connected: true, account: answer.account ?? null } };
    rt.log("system", "Ящик подключён", typeof answer.account === "string" ? answer.account : null, { durationMs });
  } else {
    const reason = answer.reason || "Ящик не подключён";
    result = {
      ok: false,
      error: `${reason}. Без доступа к ящику почту не проверить: скажи это пользователю и предложи прислать письмо текстом или файлом.`,
      errorCode: answer.code || "not_connected",
    };
    rt.log("system", "Ящик не подключён", answer.code === "other_task" ? "Вы поставили другую задачу" : reason, { durationMs });
  }
  rt.emit();
  return result;
}

const PROVENANCE_LIMIT = 200_000;

/** The memory store's command, with where the task came from and what it saw. */
export async function memoryTool(rt: AgentRuntime, call: PageToolCall): Promise<ToolResult> {
  const memory = rt.options?.memory;
  if (!memory || memory.enabled === false || rt.features.memory !== true) return { ok: false, error: "Память для этой задачи выключена" };
  const task = rt.task;
  let toolText = "";
  for (const e of task?.toolCalls ?? []) {
    if (!e.result.ok || e.call.name === "ask_user" || e.call.name === "memory") continue;
    const piece = JSON.stringify(e.result.data ?? null) ?? "";
    toolText = toolText ? `${toolText}\n${piece}` : piece;
    if (toolText.length >= PROVENANCE_LIMIT) {
      toolText = toolText.slice(0, PROVENANCE_LIMIT);
      break;
    }
  }
  try {
    const answer = await memory.run(call.args, {
      source: { channel: task?.remote?.channel ?? "pc", chatId: rt.options?.browserSessionId ?? null, taskId: task?.id ?? null, title: (task?.title ?? "").slice(0, 200) },
      allowDevice: true,
      provenance: { userText: userText(rt), toolText },
    });
    if (answer.ok) {
      if (answer.change !== undefined && task) rt.patch({ memoryChanges: [...(rt.record.memoryChanges ?? []), answer.change] });
      return { ok: true, data: answer.data };
    }
    return { ok: false, error: answer.error || "Память не ответила", ...(answer.code ? { errorCode: "policy_refusal" } : {}) };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}
