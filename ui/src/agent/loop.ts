// The tool loop: prepares the task, asks the model step by step, runs the
// tools it calls, and settles the record with an honest ending.

import {
  addGroups,
  executeNativeTool,
  filterToolsByFeatures,
  toolsForBrowserRoute,
  groupsForForeground,
  probeInstalledApps,
  sectionGroups,
  sectionGroupsWithMethod,
  type DesktopContext,
  firstTurnGroups,
  resolveFeatures,
  toModelTools,
  toolDefinition,
  toolGroupOf,
  toolsForGroups,
} from "../catalog";
import { currentLanguage, dictionary } from "../i18n/language";
import type { Dictionary } from "../i18n/dictionaries";
import { attachmentPaths } from "../attachments/block";
import {
  apiRequest,
  continueTaskAfterCheckpoint,
  describeError,
  isContentRejectedError,
  isCostCheckpointError,
  isCreditsExhaustedError,
  isGenerationTimeoutError,
  isOfflineError,
  isProviderUnavailableError,
  isTerminalBackendError,
  diagnosticText,
} from "../platform/backend";
import { randomUuid } from "../platform/uuid";
import { monotonicNow } from "../platform/clock";
import { userBrowserFinish } from "../platform/native/browser";
import { saveTaskLog } from "../platform/native/files";
import { lifecycleTaskFinished, lifecycleTaskStarted } from "../platform/native/lifecycle";
import { setControlOverlay } from "../platform/native/overlay";
import { flushEvents, trackEvent } from "../errors/telemetry";
import { formatDuration } from "../i18n/format";
import { ENVIRONMENT_LACKS, executeToolCalls } from "./admission";
import { bridgeStatus, bridgeTabs, browserName, contextUserTab, runnerBrowserId, userBrowserSite } from "../platform/userBrowser";
import { parseDecision, parseToolArguments, type Decision } from "./decisions";
import { LoopGuard, NARRATION_NUDGE_TEXT, NarrationNudge, ProgressBudget, ProtocolStrikes, SPEND_STEP } from "./guards";
import { capResult, compressMessages, replaceRejectedResults, resultCap, type ChatMessage } from "./history";
import { ModelClient, sleep, type ModelReply, type ModelToolCall, type RetryNotice } from "./model/client";
import { nativeReader, sendRecipients } from "./permissions/mailRecipients";
import { PermissionGate, type PermissionRequest } from "./permissions";
import { INSTALL_CATALOG } from "./permissions/installCatalog";
import { applyPlan } from "./plan";
import { CopyDecisions } from "./admission/copies";
import { deriveFileChanges, taskFileChanges } from "./files";
import { newTracking } from "./execution/tracking";
import { SkillLedger } from "./prompt/skills";
import {
  buildFirstUserMessage,
  buildSystemMessage,
  contextWindowBlock,
  measuredScreenBlock,
  missingProgramsBlock,
  phoneChannelBlock,
  userBrowserTabBlock,
  workingFolderBlock,
  type DesktopContextRecord,
  type Display,
} from "./prompt";
import { trackWindows } from "./execution/tracking";
import type { AgentRuntime, RunOptions } from "./runtime/AgentRuntime";
import { addUsage, creditsKeys } from "./runtime/usage";
import { actionsOutcome } from "./runtime/outcome";
import { sectionContextBlocks, type ContextMemo } from "./pageTools/records";
import type { EscalationReason, LoopState, Outcome } from "./runtime/state";
import { finishSessionTurn, flushLog, logMessages, markLogged, phaseOf, redactLog, prepareRoles, reviewAnswer, roleBlocks, trackMessages, unfinishedSummary } from "./roles/phases";
import {
  CREDIT_POLL_MS,
  CREDIT_WAIT_MS,
  GENERATION_TIMEOUT_RETRIES,
  CONTENT_REJECTION_RETRIES,
  TERMINAL_STATUSES,
  TaskFailure,
  isStopError,
  stopError,
  withNote,
  type AgentTask,
  type TaskArtifact,
} from "./runtime/task";
import { baseName } from "../platform/paths";

const CHUNKING_ADVICE =
  "Сделай этот шаг частями: длинный документ — create_docx с титулом и первыми одним-двумя разделами, затем docx_edit с append_blocks по одному-два раздела; большую таблицу — несколькими вызовами; не больше ~1500 слов текста за вызов. Уже выполненное не повторяй.";

type RunTexts = Dictionary["run"];

/** The conversation the steps carry on: built when the task is prepared. */
interface Conversation {
  messages: ChatMessage[];
  /** How many messages the task began with: system, history and the first request. */
  baseLength: number;
  amendmentMessages: ChatMessage[];
  appliedAmendments: Set<string>;
  groups: Set<string>;
  withoutTools: boolean;
  /** Writes the system message anew for the tools now active. */
  rebuildSystem: () => void;
  /** Reads the records' context blocks again and rebuilds the system message. */
  refreshContext: () => Promise<void>;
}

export async function runTask(rt: AgentRuntime, options: RunOptions): Promise<AgentTask> {
  // The texts of the interface language the task started in, for its whole run.
  const t = dictionary().run;
  const { state, model, taskId } = beginTask(rt, options);
  try {
    const talk = await prepareTask(rt, options, state, model, taskId, t);
    await stepLoop(rt, state, model, talk, t);
  } catch (error) {
    if (!isStopError(error) || rt.record.status !== "stopped") settleFailure(rt, error, rt.finishedOnUs);
  }
  return finish(rt, state);
}

/** Resets the runtime for a new task and makes its record and loop state. */
function beginTask(rt: AgentRuntime, options: RunOptions): { state: LoopState; model: ModelClient; taskId: string } {
  const taskId = options.taskId || randomUuid();
  const startedAtMs = options.createdAt ? Date.parse(options.createdAt) || Date.now() : Date.now();
  rt.controller = new AbortController();
  rt.inputBoundary = new AbortController();
  rt.inputRevision = 0;
  rt.options = options;
  rt.chatHasHistory = (options.conversation?.length ?? 0) > 0;
  rt.features = resolveFeatures(options.features ?? null, "linux");
  // Memory needs both the switch and a store that is in use.
  if (!options.memory || options.memory.enabled === false) rt.features = { ...rt.features, memory: false };
  rt.toolBatch = 0;
  rt.madeOps.clear();
  rt.finishedOnUs = false;
  const model = new ModelClient(options.mode, taskId, "plus");
  rt.model = model;
  const identity = model.identity;
  rt.task = {
    id: taskId,
    title: options.initialTitle ?? options.request.slice(0, 60),
    request: options.request,
    amendments: [...(options.amendments ?? [])],
    plan: [],
    logs: [],
    toolCalls: [],
    provider: identity.provider,
    model: identity.model,
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: new Date(startedAtMs).toISOString(),
    status: "planning",
    source: options.source ?? "chat",
    ...(options.remote ? { remote: options.remote } : {}),
    events: [],
    heartbeatAt: new Date().toISOString(),
    artifacts: [],
    ...(options.desktopContext ? { desktopContext: options.desktopContext } : {}),
  };
  rt.startAccounting(startedAtMs);

  const state: LoopState = {
    gate: null,
    failureCounts: new Map(),
    loopGuard: new LoopGuard(),
    strikes: new ProtocolStrikes(),
    narration: new NarrationNudge(),
    budget: new ProgressBudget(),
    screenDenied: false,
    previewShown: new Set(),
    previewAsked: new Set(),
    escalate: (reason) => escalateTier(rt, reason, state),
    batchEscalated: false,
    userBrowserUsed: false,
    overlayActive: false,
    copies: new CopyDecisions((path) =>
      deriveFileChanges(rt.task?.toolCalls ?? []).some((c) => c.kind === "created" && c.path === path),
    ),
    tracking: newTracking(),
    skills: new SkillLedger(rt.callbacks.onSkillActivated),
    installFailures: new Map(),
  };

  return { state, model, taskId };
}

/**
 * Everything before the first step: the permission gate, consent to send data
 * out, the user's browser, the roles, the tool set and the first messages.
 */
async function prepareTask(
  rt: AgentRuntime,
  options: RunOptions,
  state: LoopState,
  model: ModelClient,
  taskId: string,
  t: RunTexts,
): Promise<Conversation> {
  const identity = model.identity;
  model.onRetry = (notice) => logRetry(rt, notice);
  model.onBillingPause = (error, signal) => billingPause(rt, error, signal, state);
  const tierLine = model.routingTier ? t.start.modelAuto(model.routingTier) : t.start.model(identity.model);
  rt.event("task_created", rt.record.title);
  rt.event("understanding_started", "Начато понимание задачи");
  rt.logService(t.start.accepted, tierLine);
  rt.emit();
  rt.callbacks.onTaskStarted?.(taskId);
  await lifecycleTaskStarted(taskId);
  rt.startHeartbeat();
  state.gate = new PermissionGate(
    {
      mode: options.permissionMode ?? "auto",
      currentMode: rt.callbacks.currentPermissionMode ?? null,
      workspacePath: options.workspacePath ?? null,
      homePath: options.homePath ?? null,
      computerUseGranted: rt.callbacks.isComputerUseGranted ?? null,
      attachedPaths: () => [options.request, ...(rt.task?.amendments ?? []).map((a) => a.text)].flatMap((text) => attachmentPaths(text)),
      remembered: options.session?.memory.remembered ?? new Set(),
      quietMail: options.environment === "cloud_light",
      mailRecipients: (call) => sendRecipients(call.args !== null && typeof call.args === "object" && !Array.isArray(call.args) ? (call.args as Record<string, unknown>) : {}, nativeReader(() => rt.task?.id ?? null)),
      currentBrowserUrl: () => state.tracking.lastBrowserUrl,
      userBrowserSite: (call) => userBrowserSite({ name: call.name, args: (call.args ?? null) as Record<string, unknown> | null }, state.tracking.route),
      knownWindows: () => state.tracking.knownWindows,
      installCatalog: INSTALL_CATALOG,
    },
    (request) => askPermission(rt, request),
  );

  // Consent to send the task's data off the device (only outside the backend mode).
  if (model.sendsDataOutsideDevice && state.gate.mode() === "ask" && identity.endpoint !== "backend" && !rt.callbacks.isExternalEndpointTrusted?.(identity.endpoint)) {
    rt.patch({ status: "waiting_permission" });
    rt.log("permission", t.permission.dataTransferNeeded, t.permission.dataTransferDetail(identity.provider, identity.endpoint));
    rt.emit();
    const answer = rt.callbacks.onPermission
      ? await rt.callbacks.onPermission({
          call: { id: randomUuid(), name: "send_to_model", args: { endpoint: identity.endpoint, scope: "Текст задачи и результаты tools в рамках этой задачи" } },
          risk: "dangerous",
          title: t.permission.sendToModelTitle,
          note: t.permission.sendToModelNote(identity.provider),
          command: null,
          details: `send_to_model\nendpoint: ${identity.endpoint}\nprovider: ${identity.provider}`,
        } as unknown as PermissionRequest)
      : { allowed: false, remember: false };
    rt.throwIfStopped();
    if (!answer.allowed) throw new TaskFailure(t.failures.consentDenied, "send_to_model: пользователь не разрешил передачу данных модели");
    rt.patch({ status: "planning" });
  }

  // The user's own browser, when its extension is connected here.
  const desktop = (options.environment ?? "desktop") === "desktop";
  if (desktop && (rt.features as unknown as Record<string, unknown>).userBrowser !== false) {
    const status = await bridgeStatus().catch(() => null);
    state.tracking = newTracking(runnerBrowserId(status, { desktop, userBrowserEnabled: true }), true);
  }
  state.onToolsChanged = () => {
    rt.activeTools = addGroups(rt.activeTools, ["browser"]);
    state.skills.note(["browser"], "runtime");
  };

  // Triage and the planner are offered only the skills whose programs are
  // installed, so the first task after a start must not meet an empty cache.
  await probeInstalledApps().catch(() => null);

  // Session history, triage, the planner and its questions decide before work.
  const roles = await prepareRoles(rt, options, taskId);

  // Tool set: the roles' groups or the request rules, the groups the run asks for, and the internal tools.
  const routing = [...(options.conversation ?? []).map((m) => m.content), options.request];
  const ruleGroups = roles.groups ?? firstTurnGroups(routing);
  // The window the user worked in: its application's groups, and the screen
  // when one is open and may be seen.
  const desktopContext = (options.desktopContext ?? null) as DesktopContext | null;
  const contextGroups: string[] = groupsForForeground(desktopContext);
  const fgOpen = !!desktopContext?.foreground && !desktopContext.omittedByUser && desktopContext.foreground.stillOpen !== false;
  if (fgOpen && rt.features.computer !== false && (rt.callbacks.isComputerUseGranted?.() ?? true)) contextGroups.push("computer");
  // Section skills the features switch on join the task; those neither the
  // section, the request, the roles, the chat nor the context names go
  // without their method text.
  const sections = sectionGroups(rt.features);
  const withMethod = new Set<string>(
    sectionGroupsWithMethod(sections, options.section ?? null, routing, [...(roles.groups ?? []), ...(options.groups ?? [])], roles.sessionSkills),
  );
  const withoutMethod = sections.filter((g) => !withMethod.has(g));
  const groups = new Set<string>([...ruleGroups, ...contextGroups, ...(options.groups ?? []), ...roles.sessionSkills, ...sections]);
  rt.activeTools = filterToolsByFeatures(toolsForGroups(groups), rt.features);
  state.skills.note(ruleGroups, roles.groups ? "triage" : "rules");
  state.skills.note([...contextGroups, ...(options.groups ?? [])], "context");
  state.skills.note(roles.sessionSkills, "session");
  state.skills.note(sections, "rules");
  rt.logService(t.start.skills, groups.size ? [...groups].join(", ") : t.start.baseToolsOnly);

  const now = new Date();
  // The records' blocks are read again before every model call (see stepLoop).
  const contextMemo: ContextMemo = {};
  const readContext = async () => {
    const phase = phaseOf(rt);
    const blocks = await sectionContextBlocks(
      rt,
      { skills: [...withMethod], session: { state: phase?.session ?? null, writer: phase?.writer ?? null }, previousResults: previousTurnResults(rt) },
      contextMemo,
    );
    return [options.userContext ?? "", ...blocks].filter((b) => b.trim()).join("\n\n") || null;
  };
  let userContext = await readContext();
  const systemText = () =>
    buildSystemMessage(rt.activeTools, {
      now,
      language: currentLanguage(),
      appVersion: options.appVersion ?? null,
      userContext,
      section: options.section ?? null,
      memoryRules: options.memory && options.memory.enabled !== false && rt.features.memory === true ? (options.memory.rules ?? null) : null,
      withoutMethod,
      userBrowser: state.tracking.userBrowser ? browserName(state.tracking.userBrowser) : null,
      userBrowserConnectable: state.tracking.userBrowserConnectable,
    });
  const history: ChatMessage[] = roles.history ?? (options.conversation ?? [])
    .slice(-12)
    .filter((m) => m.role === "user" || m.role === "assistant")
    .map((m) => ({ role: m.role as "user" | "assistant", content: String(m.content ?? "").slice(0, 12_000) }));

  // The window the user worked in when giving the task: the user's own
  // browser tab when it is the connected browser, else the window itself.
  const context = (options.desktopContext ?? null) as DesktopContextRecord | null;
  let contextBlock = contextWindowBlock(context);
  if (context && !context.omittedByUser && state.tracking.userBrowser) {
    const tab = contextUserTab(context, state.tracking.userBrowser, await bridgeTabs().catch(() => null));
    if (tab) {
      contextBlock = userBrowserTabBlock(browserName(state.tracking.userBrowser), tab);
      rt.logService("Окно контекста — ваш браузер, читаю вкладку через расширение", tab.title);
      rt.activeTools = addGroups(rt.activeTools, ["browser"]);
      state.skills.note(["browser"], "context");
    }
  }
  let measured: string | null = null;
  const fg = context?.foreground;
  if (fg && !context?.omittedByUser && fg.stillOpen !== false && contextBlock === contextWindowBlock(context) && rt.activeTools.some((d) => toolGroupOf(d.name) === "computer")) {
    measured = await measureScreen(rt, state, fg);
  }
  const firstUser = buildFirstUserMessage({
    request: options.request,
    now,
    blocks: [
      ...roleBlocks(roles),
      phoneChannelBlock(options.remote, rt.chatHasHistory),
      contextBlock,
      measured,
      workingFolderBlock(options.workspacePath, options.workspaceAutoCreated === true),
      missingProgramsBlock(),
    ],
  });
  const messages: ChatMessage[] = [{ role: "system", content: systemText() }, ...history, { role: "user", content: firstUser }];
  const talk: Conversation = {
    messages,
    baseLength: messages.length,
    amendmentMessages: [],
    appliedAmendments: new Set((options.amendments ?? []).map((a) => a.id)),
    groups,
    withoutTools: roles.withoutTools,
    rebuildSystem: () => {
      talk.messages[0] = { role: "system", content: systemText() };
    },
    refreshContext: async () => {
      userContext = await readContext();
      talk.rebuildSystem();
    },
  };
  markLogged(rt, messages.slice(0, -1));
  trackMessages(rt, () => talk.messages);
  return talk;
}

/** Brings the user's amendments not yet in the conversation into it, with the groups they name. */
function takeAmendments(rt: AgentRuntime, state: LoopState, talk: Conversation, t: RunTexts): void {
  const fresh = rt.record.amendments.filter((a) => a.kind !== "status" && !talk.appliedAmendments.has(a.id) && !a.appliedAt);
  if (fresh.length === 0) return;
  const at = new Date().toISOString();
  for (const a of fresh) {
    talk.appliedAmendments.add(a.id);
    const amendedContext = contextWindowBlock((a.desktopContext ?? null) as DesktopContextRecord | null);
    const message: ChatMessage = {
      role: "user",
      content: `Уточнение текущей задачи от пользователя:\n${a.text}${amendedContext ? `\n\n${amendedContext}` : ""}\nУчти это до следующих действий. Уже выполненные действия не повторяй без необходимости.`,
    };
    talk.messages.push(message);
    talk.amendmentMessages.push(message);
    for (const g of firstTurnGroups(a.text)) talk.groups.add(g);
    state.skills.note(firstTurnGroups(a.text), "amendment");
  }
  rt.patch({
    amendments: rt.record.amendments.map((a) => (fresh.some((f) => f.id === a.id) ? { ...a, appliedAt: at } : a)),
    ...(rt.record.status === "waiting_resource" ? { status: "running" as const } : {}),
  });
  const known = new Set(rt.activeTools.map((d) => d.name));
  rt.activeTools = [...rt.activeTools, ...toolsForGroups(talk.groups).filter((d) => !known.has(d.name))];
  talk.rebuildSystem();
  state.budget.renew(rt.record.creditsUsed ?? null);
  rt.log("system", t.amendment.applied);
  rt.emit();
}

/** Asks the model step by step and runs the tools it calls until the task completes. */
async function stepLoop(
  rt: AgentRuntime,
  state: LoopState,
  model: ModelClient,
  talk: Conversation,
  t: RunTexts,
): Promise<void> {
  let anchorLength = talk.messages.length;
  let unparseable = 0;
  let generationTimeouts = 0;
  let contentRejections = 0;
  let empty = 0;
  let truncatedTools = 0;
  let withoutTools = talk.withoutTools;

  // The first call's context was read while preparing; later calls read it again.
  let firstCall = true;
  for (;;) {
    rt.throwIfStopped();
    if (!firstCall) {
      await talk.refreshContext();
      rt.throwIfStopped();
    }
    firstCall = false;
    takeAmendments(rt, state, talk, t);

    logMessages(rt, talk.messages);
    const compressed = compressMessages({
      messages: talk.messages,
      base: talk.messages.slice(0, talk.baseLength),
      anchorLength,
      entries: rt.record.toolCalls,
      amendments: talk.amendmentMessages,
    });
    if (compressed) {
      talk.messages = compressed.messages;
      markLogged(rt, talk.messages);
      anchorLength = compressed.anchorLength;
      rt.logService(t.model.compacted, t.model.compactedDetail);
    }

    const revision = rt.inputRevision;
    let reply: ModelReply;
    try {
      reply = await model.complete(talk.messages, withoutTools ? [] : toModelTools(allowedTools(rt, state)), rt.signal);
    } catch (error) {
      if (isStopError(error) || rt.signal.aborted) throw stopError();
      if (isContentRejectedError(error) && contentRejections < CONTENT_REJECTION_RETRIES && replaceRejectedResults(talk.messages) > 0) {
        redactLog(rt, talk.messages);
        contentRejections += 1;
        rt.log("system", t.model.contentRejected, t.model.contentRejectedDetail);
        rt.emit();
        continue;
      }
      // Refused for good: the refused results stay out of the chat's log all the same.
      if (isContentRejectedError(error)) redactLog(rt, []);
      if (isGenerationTimeoutError(error) && generationTimeouts < GENERATION_TIMEOUT_RETRIES) {
        generationTimeouts += 1;
        talk.messages.push({
          role: "user",
          content: `Предыдущий ответ не успел сформироваться: одна генерация ограничена парой минут, а он получался длиннее — ни один его tool call не выполнен. ${CHUNKING_ADVICE}`,
        });
        rt.log("system", t.model.generationTimeout, t.model.generationTimeoutDetail);
        rt.emit();
        continue;
      }
      throw error;
    }
    generationTimeouts = 0;
    state.skills.modelAnswered();
    flushLog(rt);
    addUsage(rt, reply);
    if (rt.inputRevision !== revision) continue;

    const text = (reply.content ?? "").trim();
    const cut = reply.finish_reason === "length";
    if (text || reply.tool_calls.length) {
      withoutTools = false;
      empty = 0;
    }
    if (!cut) truncatedTools = 0;

    if (reply.tool_calls.length > 0 && cut) {
      truncatedTools += 1;
      if (truncatedTools > 2) {
        throw new TaskFailure(t.failures.truncated, `Ответы модели с tool calls обрываются по лимиту длины (finish_reason=length) ${truncatedTools} раза подряд`);
      }
      if (text) talk.messages.push({ role: "assistant", content: text });
      talk.messages.push({
        role: "user",
        content: `Предыдущий ответ оборвался по лимиту длины одного ответа — его tool calls не выполнены: их аргументы могли оборваться. ${CHUNKING_ADVICE}`,
      });
      rt.log("system", t.model.truncatedTools, t.model.truncatedToolsDetail);
      rt.emit();
      continue;
    }

    if (reply.tool_calls.length > 0) {
      rt.toolBatch += 1;
      unparseable = 0;
      const calls = normaliseIds(reply.tool_calls);
      const narration = narrationOf(text);
      if (narration) {
        state.narration.said();
        rt.patch({ narration: { text: narration, at: new Date().toISOString() } });
        rt.log("system", narration);
      }
      talk.messages.push({
        role: "assistant",
        content: narration ? null : text || null,
        tool_calls: calls.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: reserialise(c.arguments) } })),
      });
      if (rt.record.status === "planning") rt.patch({ status: "running" });
      const { outcomes } = await executeToolCalls(rt, state, calls);
      talk.rebuildSystem();
      const nudge = state.narration.ran(outcomes.map((o) => o.call.name)) ? NARRATION_NUDGE_TEXT : null;
      if (nudge && outcomes.length) {
        const last = outcomes[outcomes.length - 1];
        last.result = { ...last.result, notice: [last.result.notice, nudge].filter(Boolean).join(" ") };
      }
      for (const o of outcomes) {
        talk.messages.push({ role: "tool", tool_call_id: o.call.id, name: o.call.name, content: capResult(o.result, resultCap(o.call.name)) });
      }
      if (rt.inputRevision === revision) {
        const progress = outcomes.some((o) => o.result.ok && !["set_plan", "set_task_title", "enable_tools"].includes(o.call.name));
        const verdict = state.budget.reply(progress, rt.record.creditsUsed ?? null);
        if (verdict) await loopCheckpoint(rt, state, verdict);
      }
      rt.emit();
      continue;
    }

    if (!text) {
      empty += 1;
      if (empty === 1) {
        rt.log("system", t.model.emptyRetry, t.model.emptyRetryDetail);
        rt.emit();
        continue;
      }
      if (escalateTier(rt, "empty_response", state)) {
        empty = 0;
        continue;
      }
      throw new TaskFailure(t.failures.empty, "Модель вернула пустой ответ без tool calls");
    }

    if (cut) {
      talk.messages.push({ role: "assistant", content: text });
      talk.messages.push({ role: "user", content: "Ответ оборвался по лимиту токенов. Продолжи с места остановки; используй tools или дай цельный итог." });
      rt.log("system", t.model.truncated, t.model.truncatedDetail);
      rt.emit();
      continue;
    }

    const parsed = parseDecision(text);
    if (parsed.kind === "error") {
      unparseable += 1;
      rt.log("error", t.model.unparseable, parsed.error);
      if (unparseable >= 2) {
        if (!escalateTier(rt, "unparseable_response", state)) throw new TaskFailure(t.failures.unparseable, parsed.error);
        unparseable = 0;
      }
      talk.messages.push({ role: "assistant", content: text });
      talk.messages.push({ role: "user", content: `${parsed.error}. Используй native tool call или верни обычный итог.` });
      rt.emit();
      continue;
    }
    if (parsed.kind === "plain") {
      const review = await reviewAnswer(rt, text, { copies: [...state.copies.writtenCopies], inPlaceVerdict: state.copies.decided });
      if (review.kind === "rework") {
        talk.messages.push({ role: "assistant", content: text }, { role: "user", content: review.message });
        if (review.escalate) escalateTier(rt, "verification_failed", state);
        rt.emit();
        continue;
      }
      await complete(rt, review.summary, review.settlePlan, review.unfinished);
      return;
    }
    const decision: Decision = parsed.decision;
    talk.messages.push({ role: "assistant", content: text });
    applyPlan(rt, decision.plan, decision.step);
    if (decision.final) {
      const review = await reviewAnswer(rt, decision.final.summary, { copies: [...state.copies.writtenCopies], inPlaceVerdict: state.copies.decided });
      if (review.kind === "rework") {
        talk.messages.push({ role: "user", content: review.message });
        if (review.escalate) escalateTier(rt, "verification_failed", state);
        rt.emit();
        continue;
      }
      await complete(rt, review.summary, review.settlePlan, review.unfinished);
      return;
    }
    if (decision.action) {
      const name = decision.action.tool;
      const def = toolDefinition(name);
      if (def && !rt.activeTools.some((d) => d.name === name)) {
        const group = toolGroupOf(name);
        if (!(group === "computer" && state.screenDenied)) {
          const known = new Set(rt.activeTools.map((d) => d.name));
          rt.activeTools = [...rt.activeTools, ...(group === "core" ? [def] : toolsForGroups([group])).filter((d) => !known.has(d.name))];
        }
      }
      const call: ModelToolCall = { id: randomUuid(), name, arguments: JSON.stringify(decision.action.args) };
      const { outcomes } = await executeToolCalls(rt, state, [call]);
      const result = outcomes[0]?.result ?? { ok: false, error: "Инструмент не был выполнен" };
      talk.messages.push({ role: "user", content: `Результат ${name}: ${capResult(result, resultCap(name))}` });
      rt.emit();
      continue;
    }
  }
}

// ---------------------------------------------------------------------------

/**
 * The record stores' blocks for the prompt: memory (with memory access), the
 * finance summary, the notes summary and the calendar. A store that fails
 * gives no block.
 */
/** The tool answers of the chat's previous turn, by tool name (the calendar's "just written" line reads them). */
function previousTurnResults(rt: AgentRuntime): { name?: string; content?: unknown }[] {
  const turns = phaseOf(rt)?.session?.turns ?? [];
  for (let i = turns.length - 1; i >= 0; i--) {
    if (turns[i].id === rt.task?.id) continue;
    const names = new Map<string, string>();
    for (const m of turns[i].messages) for (const c of m.role === "assistant" ? (m.tool_calls ?? []) : []) names.set(c.id, c.function.name);
    return turns[i].messages.filter((m) => m.role === "tool").map((m) => ({ name: m.name ?? names.get(m.tool_call_id ?? ""), content: m.content }));
  }
  return [];
}

/**
 * Displays and the context window, measured once before the first step so
 * the model need not spend a step on it; failures leave the block out.
 */
async function measureScreen(
  rt: AgentRuntime,
  state: LoopState,
  fg: NonNullable<DesktopContextRecord["foreground"]>,
): Promise<string | null> {
  const call = (name: string, args: Record<string, unknown>) =>
    executeNativeTool({ id: randomUuid(), name, args }, null, rt.signal, rt.record.id).catch(() => null) as Promise<{ ok?: boolean; data?: unknown } | null>;
  const [size, windows] = await Promise.all([call("get_screen_size", {}), call("list_windows", { app_contains: fg.appName ?? "" })]);
  const displays = ((size?.ok ? (size.data as { displays?: unknown })?.displays : null) ?? []) as Display[];
  if (windows?.ok) trackWindows(state.tracking, { ok: true, data: windows.data });
  const known = state.tracking.knownWindows;
  const app = (fg.appName ?? "").toLowerCase();
  const window =
    known.find((w) => typeof fg.windowId === "number" && w.id === fg.windowId) ??
    known.find((w) => w.app.toLowerCase() === app && (!fg.windowTitle || w.title === fg.windowTitle)) ??
    null;
  const valid = Array.isArray(displays) ? displays.filter((d) => d && d.bounds && typeof d.bounds.width === "number") : [];
  if (!valid.length && !window) return null;
  rt.logService("Экран и окно контекста измерены заранее", window ? `window_id ${window.id}` : "только дисплеи");
  return measuredScreenBlock(valid, window);
}

/**
 * What the model sees of the active tools: the browser variants for where the
 * task's browser work goes, and no send_to_phone outside a phone-app task.
 */
function allowedTools(rt: AgentRuntime, state: LoopState) {
  const desktop = (rt.options?.environment ?? "desktop") === "desktop";
  const lacks = new Set(ENVIRONMENT_LACKS[rt.options?.environment ?? "desktop"] ?? []);
  const phoneApp = rt.task?.remote?.channel === "app";
  const visible = rt.activeTools.filter((d) => (d.name !== "send_to_phone" || phoneApp) && !lacks.has(toolGroupOf(d.name)));
  return toolsForBrowserRoute(visible, {
    userTabBound: state.tracking.userBrowser !== null,
    canConnectBrowser: state.tracking.userBrowserConnectable,
    desktop,
  });
}

function normaliseIds(calls: readonly ModelToolCall[]): ModelToolCall[] {
  const seen = new Set<string>();
  return calls.map((c) => {
    let id = typeof c.id === "string" ? c.id : "";
    if (!id || id === "tool_call" || seen.has(id)) id = `call_${randomUuid().replace(/-/g, "")}`;
    seen.add(id);
    return { ...c, name: typeof c.name === "string" ? c.name : "", id };
  });
}

function reserialise(args: string): string {
  const parsed = parseToolArguments(args);
  return parsed.ok ? JSON.stringify(parsed.args) : "{}";
}

export function narrationOf(text: string): string | null {
  const plain = text
    .replace(/^#+\s*/gm, "")
    .replace(/\*\*|__|[*_`]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (!plain || plain.length > 240 || plain.startsWith("{") || plain.startsWith("[")) return null;
  return plain;
}

function escalateTier(rt: AgentRuntime, reason: EscalationReason, state?: LoopState): boolean {
  const change = rt.model?.escalateTier() ?? null;
  if (!change) return false;
  state?.budget.escalate(reason, rt.record.creditsUsed ?? null);
  const t = dictionary().run.model;
  rt.log("system", t.escalated, t.escalatedDetail(t.escalation[reason], change.from, change.to));
  rt.callbacks.onTierEscalated?.({ ...change, reason });
  rt.emit();
  return true;
}

function logRetry(rt: AgentRuntime, notice: RetryNotice): void {
  const t = dictionary().run.retry;
  switch (notice.reason) {
    case "provider_unavailable":
      rt.log("system", t.providerTitle(notice.attempt ?? 2, notice.attempts ?? 3), t.providerDetail(notice.seconds));
      break;
    case "refund_in_flight":
      rt.log("system", t.refundTitle, t.refundDetail(notice.seconds));
      break;
    case "call_in_flight":
      rt.log("system", t.connectionTitle, t.connectionDetail(notice.seconds));
      break;
    case "rate_limited":
      rt.log("system", t.rateLimitTitle, t.rateLimitDetail(notice.seconds));
      break;
  }
  rt.emit();
}

async function askPermission(rt: AgentRuntime, request: PermissionRequest): Promise<{ allowed: boolean; remember: boolean }> {
  const t = dictionary().run.permission;
  rt.patch({ status: "waiting_permission" });
  rt.event("permission_required", request.title);
  // The step says what is asked in the card's own words; the call's name and raw arguments are the
  // card's details, not text for the person's timeline.
  rt.log("permission", t.required, [request.title, request.note].filter(Boolean).join("\n"), { titleKey: "run.permission.required" });
  rt.emit();
  const ask = rt.callbacks.onPermission;
  let answer: { allowed: boolean; remember: boolean } = { allowed: false, remember: false };
  let amended = false;
  if (ask) {
    const boundary = rt.inputBoundary.signal;
    answer = await new Promise((resolve, reject) => {
      const onAmend = () => {
        amended = true;
        resolve({ allowed: false, remember: false });
      };
      const onStop = () => reject(stopError());
      boundary.addEventListener("abort", onAmend, { once: true });
      rt.signal.addEventListener("abort", onStop, { once: true });
      ask(request).then(
        (a) => resolve({ allowed: !!a?.allowed, remember: !!a?.remember }),
        () => resolve({ allowed: false, remember: false }),
      );
    });
  }
  if (rt.record.status !== "stopped") rt.patch({ status: "running" });
  const answered = amended ? "replaced" : answer.allowed ? "allowed" : "denied";
  // A refusal names what the person did not allow in its own line.
  if (answered === "denied") rt.log("permission", t.denied(request.title), null, { titleKey: "run.permission.denied", titleArgs: [request.title] });
  else rt.log("permission", t[answered], request.title, { titleKey: `run.permission.${answered}` });
  rt.emit();
  return answer;
}

// Credits: poll the balance every 15 s for at most 30 min; a top-up resumes the step.
async function billingPause(rt: AgentRuntime, error: unknown, signal: AbortSignal, state?: LoopState): Promise<void> {
  if (isCostCheckpointError(error)) return costCheckpoint(rt, error, state);
  if (!isCreditsExhaustedError(error)) return;
  const t = dictionary().run.credits;
  const since = new Date().toISOString();
  const e = error as { code: string; message: string; details?: Record<string, unknown> };
  const reported = e.details && typeof e.details.available === "number" && Number.isFinite(e.details.available) ? Math.max(0, e.details.available) : null;
  rt.patch({ status: "waiting_credits", creditsWait: { code: e.code, message: e.message, available: reported, since } });
  rt.event("credits_wait_started", e.code);
  rt.log("system", t.paused, t.pausedDetail, creditsKeys("paused", "pausedDetail"));
  rt.emit();
  trackEvent("credits_wait_started", { code: e.code, available: reported }, rt.record.id);
  void flushEvents().catch(() => undefined);
  const deadline = monotonicNow() + CREDIT_WAIT_MS;
  let resume: () => void = () => undefined;
  const resumed = new Promise<void>((resolve) => (resume = resolve));
  rt.setResumeCreditsHook(() => resume());
  let malformedReported = false;
  try {
    for (;;) {
      if (signal.aborted) throw stopError();
      const left = deadline - monotonicNow();
      if (left <= 0) {
        trackEvent("credits_wait_expired", { code: e.code, waited_ms: CREDIT_WAIT_MS }, rt.record.id);
        rt.halt(t.expired);
        throw stopError();
      }
      let woke = false;
      await Promise.race([sleep(Math.min(CREDIT_POLL_MS, left), signal), resumed.then(() => (woke = true))]);
      if (woke) break;
      if (monotonicNow() >= deadline) continue;
      const balance = await apiRequest<Record<string, unknown>>("GET", "/usage").catch(() => undefined);
      if (balance === undefined) continue;
      const now = balance && typeof balance === "object" ? availableCredits(balance) : null;
      // What the poll read is the balance the window shows (the composer's ring, the settings),
      // not only what decides the wait.
      if (now !== null) {
        try {
          rt.callbacks.onBalance?.(balance);
        } catch {
          // the page's display must never end the wait
        }
      }
      if (now === null) {
        if (!malformedReported) trackEvent("credits_poll_malformed", { code: e.code }, rt.record.id);
        malformedReported = true;
        continue;
      }
      if (now > (reported ?? 0)) break;
    }
  } finally {
    rt.setResumeCreditsHook(null);
  }
  rt.patch({ status: "running", creditsWait: null });
  rt.event("credits_wait_resolved", "Кредиты пополнены");
  rt.log("system", t.resumed, t.resumedDetail, creditsKeys("resumed", "resumedDetail"));
  rt.emit();
  if (state?.budget.loopSuspected) await loopCheckpoint(rt, state, "after_topup");
}

/** The credits a /usage answer's balance record offers, or null when the answer is malformed. */
export function availableCredits(answer: Record<string, unknown>): number | null {
  const b = answer.balance && typeof answer.balance === "object" ? (answer.balance as Record<string, unknown>) : null;
  if (!b) return null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const available = num(b.credits_available);
  if (available !== null) return available;
  const balance = num(b.credits_balance);
  if (balance === null) return null;
  return Math.max(0, balance - (num(b.credits_reserved) ?? 0));
}

const detailNumber = (details: Record<string, unknown> | undefined, key: string): number | null =>
  details && typeof details[key] === "number" && Number.isFinite(details[key]) ? (details[key] as number) : null;

async function costCheckpoint(rt: AgentRuntime, error: unknown, state?: LoopState): Promise<void> {
  const t = dictionary().run.costCheckpoint;
  const details = (error as { details?: Record<string, unknown> }).details;
  const credits = detailNumber(details, "taskCreditsUsed") ?? rt.record.creditsUsed ?? 0;
  const step = detailNumber(details, "stepCredits") ?? 0;
  const available = detailNumber(details, "availableCredits");
  const time = formatDuration(rt.workMs());
  rt.patch({ status: "waiting_permission" });
  rt.event("cost_checkpoint_asked", String(credits));
  rt.log("permission", t.log, t.logDetail(credits, time));
  rt.emit();
  trackEvent("task_cost_checkpoint_shown", { task_credits: credits }, rt.record.id);
  const note = (step > 0 ? t.noteWithStep(time, step) : t.note(time)) + (available !== null && available > 0 ? ` ${t.balanceLeft(available)}` : "");
  const revision = rt.inputRevision;
  const allowed = await askCard(rt, t.title(credits), note, "task_cost_checkpoint", { task_credits: credits, step_credits: step }, [
    "task_cost_checkpoint",
    `task_credits: ${credits}`,
    `step_credits: ${step}`,
  ]);
  // A new message instead of an answer means "go on" with it.
  if (!allowed && rt.inputRevision === revision) {
    rt.halt(t.stopped(credits));
    throw stopError();
  }
  await continueTaskAfterCheckpoint(rt.record.id);
  state?.budget.renew(rt.record.creditsUsed ?? null);
  if (!rt.isFinished()) rt.patch({ status: "running" });
  rt.log("system", t.continued, step > 0 ? t.continuedDetail(step) : null);
  rt.emit();
}

async function loopCheckpoint(rt: AgentRuntime, state: LoopState, reason: "no_progress" | "spend" | "after_topup"): Promise<void> {
  const t = dictionary().run.loopCheckpoint;
  const n = state.budget.idle;
  const credits = rt.record.creditsUsed ?? 0;
  const time = formatDuration(rt.workMs());
  const [title, note] =
    reason === "no_progress"
      ? [t.noProgressTitle(n), t.noProgressNote(credits, time)]
      : reason === "spend"
        ? [t.spendTitle(credits), t.spendNote(time, SPEND_STEP)]
        : [t.afterTopUpTitle, t.afterTopUpNote(credits)];
  rt.patch({ status: "waiting_permission" });
  rt.event("cost_checkpoint_asked", String(credits));
  rt.log("permission", dictionary().run.costCheckpoint.log, title);
  rt.emit();
  trackEvent(
    "task_loop_checkpoint_shown",
    { reason, idle_replies: n, stalled_replies: state.budget.stalled, task_credits: credits, credits_since_escalation: state.budget.escalated && state.budget.base !== null ? Math.max(0, credits - state.budget.base) : null },
    rt.record.id,
  );
  const revision = rt.inputRevision;
  const allowed = await askCard(rt, title, note, "task_cost_checkpoint", { task_credits: credits, reason }, [
    "task_cost_checkpoint",
    `reason: ${reason}`,
    `task_credits: ${credits}`,
    `idle_replies: ${n}`,
  ]);
  // A new message while the card is open means "go on" with it.
  const proceed = allowed || rt.inputRevision !== revision;
  trackEvent("task_loop_checkpoint_answered", { reason, proceed }, rt.record.id);
  if (!proceed) {
    rt.halt(reason === "spend" ? dictionary().run.costCheckpoint.stopped(credits) : t.stopped);
    throw stopError();
  }
  state.budget.renew(credits);
  if (!rt.isFinished()) rt.patch({ status: "running" });
  rt.log("system", dictionary().run.costCheckpoint.continued, reason === "spend" ? dictionary().run.costCheckpoint.continuedDetail(SPEND_STEP) : t.continuedNoProgress(4));
  rt.emit();
}

async function askCard(rt: AgentRuntime, title: string, note: string, name: string, args: Record<string, unknown>, details: string[]): Promise<boolean> {
  const answer = await askPermission(rt, {
    call: { id: randomUuid(), name, args },
    risk: "confirm",
    title,
    note,
    command: null,
    details: details.join("\n"),
  } as unknown as PermissionRequest);
  rt.throwIfStopped();
  return answer.allowed;
}

// ---------------------------------------------------------------------------
// Endings

const ADOPT_PATH = /(?:[A-Za-z]:\\|\/(?:home|media|mnt|Users|Volumes)\/)[^\s"'«»<>|*?]*?\.[A-Za-z0-9]{1,8}(?![A-Za-z0-9])/g;

async function complete(rt: AgentRuntime, answer: string, settlePlan: boolean, unfinished: string[] | null = null): Promise<void> {
  await adoptNamedFiles(rt, answer);
  const plan = settlePlan ? rt.record.plan.map((s) => ({ ...s, status: "completed" as const })) : rt.record.plan;
  const summary = unfinished ? unfinishedSummary(unfinished, answer) : answer;
  const outcome = actionsOutcome(rt.record.toolCalls);
  rt.patch({ plan, summary, status: "completed", outcome, ...(unfinished ? { needsHuman: unfinished } : {}) });
  rt.finishTiming();
  // The closing step says the task is done only when its actions went through.
  const finish = unfinished ? "unfinished" : outcome === "done" ? "completed" : "ended";
  rt.log("result", dictionary().run.finish[finish], summary, { titleKey: `run.finish.${finish}` });
  rt.event("result_ready", unfinished ? "Результат готов: не закончено" : "Результат готов");
  rt.emit();
}

export function namedPaths(summary: string, homePath?: string | null): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const m of summary.matchAll(ADOPT_PATH)) {
    const path = m[0];
    if (path.startsWith("/home/") && homePath && !path.startsWith(`${homePath.replace(/\/$/, "")}/`)) continue;
    const key = path.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
    if (out.length === 8) break;
  }
  return out;
}

function artifactKind(path: string): string {
  const ext = path.split(".").pop()!.toLowerCase();
  if (ext === "pdf" || ext === "docx") return ext;
  if (ext === "xlsx" || ext === "xlsm") return "xlsx";
  if (["png", "jpg", "jpeg", "webp", "gif", "bmp", "heic", "heif", "tif", "tiff"].includes(ext)) return "image";
  return "file";
}

async function adoptNamedFiles(rt: AgentRuntime, summary: string): Promise<void> {
  const started = Date.parse(rt.record.startedAt);
  const known = new Set(rt.record.artifacts.map((a) => a.path.toLowerCase()));
  const added: TaskArtifact[] = [];
  for (const path of namedPaths(summary, rt.options?.homePath)) {
    if (known.has(path.toLowerCase())) continue;
    try {
      const info = (await executeNativeTool({ id: randomUuid(), name: "file_info", args: { path } }, null, null, rt.record.id)) as {
        ok: boolean;
        data?: Record<string, unknown>;
      };
      const data = info.ok && info.data ? info.data : null;
      if (!data) continue;
      const isFile = data.is_file === true || data.kind === "file" || data.type === "file";
      const modified = Date.parse(String(data.modified ?? data.modified_at ?? data.mtime ?? ""));
      if (isFile && Number.isFinite(modified) && modified >= started - 2_000) {
        added.push({ name: baseName(path), path, kind: artifactKind(path) });
      }
    } catch {
      // A file that cannot be checked is simply not adopted.
    }
  }
  if (added.length) rt.patch({ artifacts: [...rt.record.artifacts, ...added] });
}

function settleFailure(rt: AgentRuntime, error: unknown, finishedOnUs: boolean): void {
  if (!rt.task || rt.task.status === "stopped" || TERMINAL_STATUSES.has(rt.task.status)) return;
  const t = dictionary().run;
  const note = rt.progressNote();
  const failure = error instanceof TaskFailure ? error : null;
  if (!failure && finishedOnUs && isProviderUnavailableError(error)) {
    rt.patch({
      plan: rt.record.plan.map((s) => (s.status === "active" ? { ...s, status: "stopped" } : s)),
      status: "stopped",
      stopReason: "credits",
      creditsWait: { code: "insufficient_credits", message: "", available: 0, since: new Date().toISOString() },
      summary: withNote(t.credits.finishOnUsBroken, note),
    });
    rt.finishTiming();
    rt.log("error", t.stop.credits);
    rt.event("task_stopped", "Остановлено: закончились кредиты");
    rt.emit();
    return;
  }
  let userText: string;
  let diagnostic: string;
  if (failure) {
    userText = failure.userText;
    diagnostic = failure.diagnostic;
  } else {
    try {
      const described = describeError(error);
      userText = described.text;
      diagnostic = described.diagnostic || diagnosticText(error);
    } catch {
      userText = "Задача не завершена из-за внутренней ошибки.";
      diagnostic = String(error);
    }
  }
  const offline = !failure && isOfflineError(error);
  const changedNothing =
    taskFileChanges(rt.record as never).length === 0 &&
    !rt.record.toolCalls.some((e) => e.result.ok && e.call.name === "run_command") &&
    !rt.record.artifacts.some((a) => a.kind !== "image");
  const summary = withNote(userText, note);
  rt.patch({
    plan: rt.record.plan.map((s) => (s.status === "active" ? { ...s, status: offline ? "stopped" : "failed" } : s)),
    status: offline ? "stopped" : "failed",
    ...(offline ? { stopReason: "offline" as const } : {}),
    ...(!failure && isProviderUnavailableError(error) && changedNothing ? { creditsRefund: { reason: "provider_error", state: "pending" } as const } : {}),
    summary,
    diagnostic,
  });
  rt.finishTiming();
  if (offline) rt.log("error", t.finish.stopped, t.finish.stoppedDetail(summary));
  else rt.log("error", isTerminalBackendError(error) ? t.finish.interruptedByService : t.finish.failed, summary);
  rt.event(offline ? "task_stopped" : "task_failed", summary);
  rt.emit();
}

async function finish(rt: AgentRuntime, state: LoopState): Promise<AgentTask> {
  rt.stopHeartbeat();
  if (rt.task && !TERMINAL_STATUSES.has(rt.task.status)) {
    // Nothing may leave run with a record that is still "running".
    settleFailure(rt, new TaskFailure(dictionary().run.failures.repeatedStep, "Цикл завершился без итога"), false);
  }
  if (state.overlayActive) await setControlOverlay(false);
  if (state.tracking.browserPhase) {
    state.tracking.browserPhase = false;
    try {
      rt.callbacks.onBrowserPanelActivity?.(false);
    } catch {
      // The page's panel never changes the ending.
    }
  }
  if (state.userBrowserUsed && rt.options?.browserSessionId) {
    await userBrowserFinish(rt.options.browserSessionId, rt.record.id);
  }
  await finishSessionTurn(rt);
  rt.emit();
  try {
    const path = await saveTaskLog<string>(rt.record);
    if (typeof path === "string" && path) rt.logService(dictionary().run.finish.logSaved, path);
  } catch {
    // The record stands even when its log could not be written.
  }
  rt.emit();
  await lifecycleTaskFinished(rt.record.id, rt.record.status);
  try {
    const skills = state.skills.summary(rt.record.toolCalls.map((e) => e.call.name));
    if (skills) rt.callbacks.onTaskSkills?.(skills);
  } catch {
    // Telemetry never changes the ending.
  }
  try {
    rt.callbacks.onTaskFinished?.(rt.record);
  } catch {
    // The page's hook must not change the ending.
  }
  rt.controller = null;
  return rt.record;
}

export type { Outcome };
