// Decides, call by call and in the model's order, whether each tool call of
// a batch may run, and hands the admitted ones to execution.

import {
  applyArgAliases,
  argsForWorkspace,
  coerceToolArgs,
  isToolAllowed,
  nearestToolName,
  refusalMark,
  refusalText,
  toolCallLabel,
  formatToolCallLabel,
  toolDefinition,
  toolGroupOf,
  definitionInForce,
  TOOL_NAMES,
  unknownToolText,
  validateToolArgs,
  type RefusalReason,
  type ToolDefinition,
} from "../../catalog";
import { dictionary } from "../../i18n/language";
import { parseToolArguments } from "../decisions";
import { runAdmitted, type AdmittedCall } from "../execution";
import { canonicalJson, cutText } from "../history";
import {
  SCREEN_COMMAND_TEXT,
  capturesScreenByCommand,
  conversionRefusal,
  missingProgramRefusal,
  moneyRefusal,
} from "../guards";
import { userBrowserSite } from "../../platform/userBrowser";
import { cachedConnections } from "../../connections/client";
import type { ModelToolCall } from "../model/client";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import type { LoopState, Outcome } from "../runtime/state";
import { DECLINED_CODE, PERMISSION_REFUSED_TEXT } from "../runtime/outcome";
import {
  AMENDED_TEXT,
  CALL_FAILURES_END_TASK,
  REPEATED_CALL_REFUSED_AFTER,
  TaskFailure,
  appendToolCall,
  stopError,
  type ToolResult,
} from "../runtime/task";

const SELF_REFUSING = /^(?:finance_|notes_|calendar_|memory$)/;

export const REPEATED_BLOCKED_TEXT = "Идентичный неуспешный вызов заблокирован. Используй другой подход.";
export { PERMISSION_REFUSED_TEXT } from "../runtime/outcome";
export const FULL_ACCESS_PREVIEW_TEXT =
  "Режим «Полный доступ»: пользователь просил ничего не подтверждать. План не показывай и ask_user не вызывай — сразу повтори вызов с apply=true и теми же аргументами.";
export const PLAN_PREVIEW_TEXT =
  "Раскладка не выполнена: сначала вызови apply_file_plan без apply, покажи план пользователю через ask_user (варианты: сделать так / изменить / не надо) и только после ответа повтори с apply=true и тем же списком.";
export const CONNECT_BROWSER_UNAVAILABLE_TEXT =
  "Подключение браузера человека здесь недоступно. Открой страницу во встроенном браузере или через open_url.";
export const USER_BROWSER_MISSING_TEXT =
  "Браузер человека не подключён к этой задаче. Открой страницу во встроенном браузере (browser_open без where) или через open_url.";
export const INSTALL_REPEAT_TEXT =
  "Эта программа в задаче уже не поставилась. Снова ставить — только если человек сам хочет: спроси через ask_user, готов ли он нажать «Да» в окне Windows (оно закрывается само примерно через 2 минуты). Иначе сделай без программы или честно скажи в итоге, чего не хватает.";
const mailActionText = (name: string) =>
  `Действие ${name} временно отключено администратором сервиса. Скажи пользователю, что эта операция с почтой сейчас недоступна, и сделай остальное.`;
const environmentText = (name: string) =>
  `Инструмент ${name} здесь недоступен: компьютера человека в этой задаче нет. Выполни задачу другим способом.`;

/** Tool groups an environment has no use for. */
export const ENVIRONMENT_LACKS: Record<string, readonly string[]> = {
  desktop: [],
  cloud_vm: [],
  cloud_light: ["desktop", "browser", "computer", "video", "convert", "excel_app", "word_app"],
};

export interface Integrations {
  providers?: Record<string, { enabled?: boolean } | undefined>;
  actions?: Record<string, boolean | undefined>;
}

/** The provider of the user's default mailbox as the page last heard it; "yandex" while none is known. */
export function defaultMailProvider(connections: readonly { provider?: unknown; default?: unknown }[] | null = cachedConnections()): string {
  const chosen = connections?.find((c) => c.default === true) ?? null;
  return chosen && typeof chosen.provider === "string" && chosen.provider ? chosen.provider : "yandex";
}

/** A mail action the service switched off for the default provider. */
export function mailActionOff(name: string, integrations: Integrations | null | undefined, provider = "yandex"): boolean {
  if (!name.startsWith("email_") || name === "email_connect" || name === "email_accounts") return false;
  return integrations?.actions?.[`${provider}.${name.slice("email_".length)}`] === false;
}

export const RENAME_PREVIEW_TEXT =
  "Переименование не выполнено: сначала вызови batch_rename без apply, покажи план пользователю через ask_user (варианты «Переименовать» и «Не надо») и только после его согласия повтори с apply=true.";

export function callKey(name: string, args: unknown): string {
  return `${name}:${canonicalJson(args)}`;
}

function argsObject(args: unknown): Record<string, unknown> {
  return args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
}

export interface BatchResult {
  outcomes: Outcome[];
}

export async function executeToolCalls(rt: AgentRuntime, state: LoopState, calls: readonly ModelToolCall[]): Promise<BatchResult> {
  const revision = rt.inputRevision;
  const results: Array<Outcome | null> = calls.map(() => null);
  const admitted: AdmittedCall[] = [];
  state.batchEscalated = false;
  const mode = state.gate?.mode() ?? "auto";

  const escalateOnce = (reason: Parameters<LoopState["escalate"]>[0]) => {
    if (state.batchEscalated) return;
    if (state.escalate(reason)) state.batchEscalated = true;
  };

  for (let index = 0; index < calls.length; index++) {
    const modelCall = calls[index];
    const name = modelCall.name;
    const catalogDef = toolDefinition(name);
    const def: ToolDefinition | undefined = catalogDef && definitionInForce(catalogDef, state.tracking.userBrowser !== null);
    const parsed = parseToolArguments(modelCall.arguments);
    let args: unknown = parsed.ok ? parsed.args : {};
    if (def && parsed.ok) {
      args = coerceToolArgs(def, applyArgAliases(def, args));
      if (!def.pathless) args = argsForWorkspace(name, args, rt.options?.workspacePath ?? null);
    }
    const call = { id: modelCall.id, name, args };
    const key = callKey(name, args);
    const reject = (error: string, kind: RefusalReason | null, counted: boolean, extra: Partial<ToolResult> = {}) => {
      const result: ToolResult = { ok: false, error, ...extra };
      results[index] = { modelCall, call, result };
      recordRejection(rt, call, result);
      if (kind) state.strikes.reject(refusalMark(kind));
      if (counted) {
        const rk = `rejected:${key}`;
        const n = (state.failureCounts.get(rk) ?? 0) + 1;
        state.failureCounts.set(rk, n);
        if (n >= CALL_FAILURES_END_TASK) {
          throw new TaskFailure(dictionary().run.failures.repeatedStep, `Модель ${n} раз повторила вызов ${name}, отклонённый до исполнения (${kind})`);
        }
      }
    };

    if (rt.inputRevision !== revision) {
      reject(AMENDED_TEXT, null, false);
      continue;
    }
    if (!def) {
      reject(unknownToolText(name, nearestToolName(name, TOOL_NAMES)), "unknown_tool", true);
      continue;
    }
    if (mailActionOff(name, rt.options?.integrations as Integrations | undefined, defaultMailProvider())) {
      reject(mailActionText(name), "disabled_by_operator", true);
      continue;
    }
    // The record sections and the memory answer a switched-off call with their own words.
    const ownRefusal = SELF_REFUSING.test(name) && !isToolAllowed(name, rt.features);
    if (!isToolAllowed(name, rt.features) && !ownRefusal) {
      reject(refusalText("toolDisabled", name), "disabled_by_operator", true);
      continue;
    }
    if (name === "send_to_phone" && rt.task?.remote?.channel !== "app") {
      reject(refusalText("sendToPhoneOnly", name), "disabled_by_operator", false);
      continue;
    }
    if ((ENVIRONMENT_LACKS[rt.options?.environment ?? "desktop"] ?? []).includes(toolGroupOf(name))) {
      reject(environmentText(name), "disabled_by_operator", false);
      continue;
    }
    if (!ownRefusal && !rt.activeTools.some((t) => t.name === name)) {
      if (state.screenDenied && isScreenTool(name)) {
        rt.logService("Зрение не подключено", "Задача не про экран: недостающие данные надо спросить у человека");
        reject(refusalText("screenDenied", name), "screen_guard", true);
      } else reject(refusalText("notEnabled", name), "not_enabled", true);
      continue;
    }
    const argError = parsed.ok ? validateToolArgs(def, args) : parsed.error;
    if (argError) {
      const n = (state.failureCounts.get(key) ?? 0) + 1;
      state.failureCounts.set(key, n);
      if (n >= CALL_FAILURES_END_TASK) {
        throw new TaskFailure(dictionary().run.failures.repeatedStep, `Модель ${n} раз подряд повторила вызов ${name} с неверными аргументами: ${argError}`);
      }
      if (n > 2) escalateOnce("repeated_failure");
      const text = n >= 2 ? `${argError.replace(/\.$/, "")}. Этот вызов с теми же аргументами уже отклонён ${n - 1} раз: исправь аргументы или выбери другой инструмент.` : argError;
      reject(text, parsed.ok ? "invalid_arguments" : "malformed_arguments", false);
      continue;
    }
    state.strikes.accept();
    const a = argsObject(args);

    const failures = state.failureCounts.get(key) ?? 0;
    if (failures >= REPEATED_CALL_REFUSED_AFTER) {
      const n = failures + 1;
      state.failureCounts.set(key, n);
      if (n >= CALL_FAILURES_END_TASK) {
        throw new TaskFailure(dictionary().run.failures.repeatedStep, `Модель ${n} раз подряд повторила неуспешный вызов ${name}`);
      }
      reject(REPEATED_BLOCKED_TEXT, null, false);
      escalateOnce("repeated_failure");
      continue;
    }
    const block = state.loopGuard.block(name, a);
    if (block) {
      state.failureCounts.set(key, failures + 1);
      rt.log("system", block.stuck ? "Шаг остановлен: работа идёт по кругу" : "Шаг остановлен", block.note);
      reject(block.reason, null, false);
      if (block.stuck) escalateOnce("gui_loop");
      continue;
    }
    if (name === "run_command" && typeof a.command === "string") {
      const missing = missingProgramRefusal(a.command);
      if (missing) {
        state.failureCounts.set(key, failures + 1);
        // The same missing program again and again is a loop like any repeated failure.
        const seen = state.loopGuard.failure(name, key, missing);
        reject(seen ? `${missing} ${seen.notice}` : missing, "missing_program", false);
        if (seen?.escalate) escalateOnce("repeated_failure");
        continue;
      }
      const conversion = conversionRefusal(a.command);
      if (conversion) {
        state.failureCounts.set(key, failures + 1);
        reject(conversion, "conversion_guard", false);
        continue;
      }
    }
    if (state.screenDenied && capturesScreenByCommand(name, a)) {
      state.failureCounts.set(key, failures + 1);
      rt.logService("Зрение не подключено", "Задача не про экран: недостающие данные надо спросить у человека");
      reject(SCREEN_COMMAND_TEXT, "screen_guard", false);
      continue;
    }
    if (name === "connect_browser" && !state.tracking.userBrowserConnectable) {
      reject(CONNECT_BROWSER_UNAVAILABLE_TEXT, null, false);
      continue;
    }
    if (name === "browser_open" && a.where === "user" && !state.tracking.userBrowser) {
      reject(USER_BROWSER_MISSING_TEXT, null, false);
      continue;
    }
    const site = userBrowserSite({ name, args: a }, state.tracking.route);
    const money = moneyRefusal(name, a, site);
    if (money) {
      rt.log("system", "Платежи и банк-клиенты под запретом", formatToolCallLabel(toolCallLabel(name, a)));
      reject(money, null, false);
      continue;
    }
    let notice: string | null = null;
    if ((name === "apply_file_plan" || name === "batch_rename") && mode !== "full") {
      if (a.apply === true) {
        if (!state.previewShown.has(name) || !state.previewAsked.has(name)) {
          if (name === "apply_file_plan") rt.log("system", "Раскладка ждёт подтверждения", "Сначала покажу план и спрошу вас.");
          else rt.log("system", "Переименование ждёт подтверждения", "Сначала покажу новые имена и спрошу вас.");
          reject(name === "apply_file_plan" ? PLAN_PREVIEW_TEXT : RENAME_PREVIEW_TEXT, null, false);
          continue;
        }
      }
    }
    if ((name === "apply_file_plan" || name === "batch_rename") && mode === "full" && a.apply !== true) notice = FULL_ACCESS_PREVIEW_TEXT;
    if (name === "convert_file" && mode === "full" && a.confirm_count === undefined) {
      a.confirm_count = -1;
      call.args = a;
    }
    if (name === "convert_file" && rt.options?.workspaceAutoCreated && rt.options.workspacePath && typeof a.output === "string") {
      const folder = trimSlash(rt.options.workspacePath);
      const inputs = [a.input, a.path, ...(Array.isArray(a.inputs) ? a.inputs : []), ...(Array.isArray(a.paths) ? a.paths : [])].filter((p): p is string => typeof p === "string");
      if (trimSlash(a.output) === folder && inputs.length > 0 && inputs.every((p) => !p.startsWith(`${folder}/`))) {
        // The result goes beside its source, not into a folder the user never chose.
        delete a.output;
        call.args = a;
      }
    }
    if (name === "install_program") {
      const id = String(a.id ?? "").trim().toLowerCase();
      const failedAt = state.installFailures.get(id);
      const askedSince = failedAt !== undefined && (rt.task?.toolCalls ?? []).slice(failedAt).some((e) => e.call.name === "ask_user");
      if (id && failedAt !== undefined && !askedSince) {
        rt.log("system", "Повторная установка ждёт ответа человека", id);
        reject(INSTALL_REPEAT_TEXT, null, false);
        continue;
      }
    }
    if (!def.internal) {
      const redirected = await state.copies.apply(rt, name, a);
      rt.throwIfStopped();
      if (redirected) {
        call.args = redirected.args;
        notice = [notice, redirected.notice].filter(Boolean).join(" ");
      }
    }
    if (!def.internal && state.gate) {
      let allowed: boolean;
      try {
        allowed = await state.gate.authorize(call);
      } catch (error) {
        if (rt.signal.aborted) throw stopError();
        throw error;
      }
      rt.throwIfStopped();
      if (rt.inputRevision !== revision) {
        reject(AMENDED_TEXT, null, false);
        continue;
      }
      if (!allowed) {
        state.failureCounts.set(key, failures + 1);
        reject(PERMISSION_REFUSED_TEXT, null, false, { errorCode: DECLINED_CODE });
        continue;
      }
      if (site && !state.tracking.userSites.has(site)) {
        state.tracking.userSites.add(site);
        rt.log("system", "Работаю в вашем браузере", `${site} — под вашим входом`);
      }
    }
    state.loopGuard.record(name, a, key);
    const warning = state.loopGuard.warning(name, a, key);
    if (warning) notice = [warning, notice].filter(Boolean).join(" ");
    if (name === "apply_file_plan" || name === "batch_rename") {
      if (a.apply !== true) {
        state.previewShown.add(name);
        state.previewAsked.delete(name);
      }
    }
    if (name === "ask_user") for (const k of state.previewShown) state.previewAsked.add(k);
    admitted.push({
      index,
      modelCall,
      call,
      def,
      key,
      workspaceGuard: state.gate && !def.internal ? state.gate.workspaceGuardFor(call) : null,
      notice,
    });
  }
  if (state.strikes.settle()) escalateOnce("tool_protocol");
  const ran = await runAdmitted(rt, state, admitted, revision);
  for (const outcome of ran) results[outcome.index] = outcome.outcome;
  return {
    outcomes: results.map(
      (r, i) => r ?? { modelCall: calls[i], call: { id: calls[i].id, name: calls[i].name, args: {} }, result: { ok: false, error: "Инструмент не был выполнен" } },
    ),
  };
}

function trimSlash(path: string): string {
  return path.replace(/[\\/]+$/, "");
}

function isScreenTool(name: string): boolean {
  return /^(mouse_|keyboard_|screen_|computer_)/.test(name) || ["look_at_screen", "take_screenshot", "focus_window", "list_windows", "get_active_window"].includes(name);
}

function recordRejection(rt: AgentRuntime, call: { id: string; name: string; args: unknown }, result: ToolResult): void {
  const label = toolCallLabel(call.name, call.args);
  const ref = { toolCall: { name: call.name, callId: call.id, target: label.target } };
  rt.log("tool", formatToolCallLabel(label), cutText(safeJson(call.args), 700, "…[truncated]"), ref);
  // The refusal text tells the model what to do next; the person sees only that the step was not run,
  // and a step the person did not allow as that choice, not as a fault.
  if (result.errorCode === DECLINED_CODE) rt.log("observation", dictionary().run.steps.declined, null, { ...ref, titleKey: "run.steps.declined" });
  else rt.log("error", dictionary().run.steps.rejected, null, { ...ref, titleKey: "run.steps.rejected" });
  if (rt.task) rt.patch({ toolCalls: appendToolCall(rt.task.toolCalls, { call, result, durationMs: 0 }) });
}

function safeJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "null";
  } catch {
    return "null";
  }
}
