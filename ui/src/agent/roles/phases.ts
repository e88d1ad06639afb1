// What the tool loop asks of the roles and the chat's session log: the
// preparation before the first model step (session history, compaction,
// triage, screen rule, planner, questions before work), the review of a
// final answer (checker and result checks), live checks, and the session
// turn's ending. The loop keeps one phase per run.

import { executeNativeTool, groupsForForeground, groupsOfTools, isGroupId, requestOnlyGroups, type DesktopContext } from "../../catalog";
import { dictionary } from "../../i18n/language";
import { elapsedSince, monotonicNow } from "../../platform/clock";
import { randomUuid } from "../../platform/uuid";
import type { ChatMessage } from "../history";
import type { AgentRuntime, RunOptions } from "../runtime/AgentRuntime";
import type { ToolResult } from "../runtime/task";
import { isStatusQuestion } from "../runtime/status";
import { addUsage } from "../runtime/usage";
import { compactSession, historyMessages, hasHistory, loadSession, TurnLogWriter, type SessionState } from "../session";
import { asksForInPlace } from "../admission/copies";
import { acceptResult } from "./checker";
import type { PlannedCheck } from "./checks";
import { askBeforeWork, briefBlock, planTask } from "./planner";
import { explicitScreen, previousWorkOf, screenFirst, triageTask, type TriageDecision } from "./triage";
import { liveChecks, verifyResult } from "./verify";

export const STATUS_QUESTION_INSTRUCTION =
  "Это вопрос о ходе или итоге твоей работы в этом чате, а не новая задача. Ответь коротко, обычным текстом и без инструментов: что делала и зачем, что уже сделано и что нашла, на чём остановилась и что не получилось. Опирайся только на журнал действий и итоги прошлых ходов выше: называй то, что там есть, и не додумывай; если прежний итог расходится с журналом, верь журналу и прямо скажи, где ошиблась. Работу не продолжай — в конце одной фразой предложи, что делать дальше, и дождись ответа.";

export interface RolePhase {
  options: RunOptions;
  saas: boolean;
  complexity: "simple" | "complex";
  decision: TriageDecision | null;
  /** Groups the roles chose; null leaves the choice to the request rules. */
  groups: string[] | null;
  acceptance: string[];
  preWork: string | null;
  brief: string | null;
  instruction: string | null;
  withoutTools: boolean;
  plannedChecks: PlannedCheck[];
  checkerRound: number;
  plannedReworks: number;
  session: SessionState | null;
  history: ChatMessage[] | null;
  writer: TurnLogWriter | null;
  logged: WeakSet<object>;
  sessionSkills: string[];
  messages?: () => readonly ChatMessage[];
}

const phases = new WeakMap<AgentRuntime, RolePhase>();
export const phaseOf = (rt: AgentRuntime): RolePhase | null => phases.get(rt) ?? null;

function currentRequest(rt: AgentRuntime, options: RunOptions): string {
  const extra = (rt.task?.amendments ?? []).filter((a) => a.kind !== "status").map((a) => a.text);
  return [options.request, ...extra].join("\n\n");
}

/** Everything before the first model step that the roles and the session log decide. */
export async function prepareRoles(rt: AgentRuntime, options: RunOptions, taskId: string): Promise<RolePhase> {
  const saas = options.mode.kind === "saas";
  const phase: RolePhase = {
    options,
    saas,
    complexity: "complex",
    decision: null,
    groups: null,
    acceptance: [],
    preWork: null,
    brief: null,
    instruction: null,
    withoutTools: false,
    plannedChecks: [],
    checkerRound: 1,
    plannedReworks: 0,
    session: null,
    history: null,
    writer: null,
    logged: new WeakSet(),
    sessionSkills: [],
  };
  phases.set(rt, phase);
  const request = currentRequest(rt, options);
  const conversation = options.conversation ?? [];
  const routing = [...conversation.map((m) => m.content), request];
  const context = (options.desktopContext ?? null) as DesktopContext | null;

  // The chat's session log, and its compaction beside triage.
  let compaction: Promise<void> = Promise.resolve();
  if (options.session) {
    const loaded = await loadSession(options.session);
    phase.session = loaded.state;
    phase.sessionSkills = loaded.state.skills.filter(isGroupId);
    phase.writer = new TurnLogWriter(options.session.store, options.session.chatId, taskId);
    if (hasHistory(loaded.state)) rt.chatHasHistory = true;
    compaction = compactSession(options.session, loaded.state, { taskId, useModel: saas, signal: rt.signal }).then(
      (result) => {
        if (!result) return;
        phase.session = result.state;
        if (result.response) addUsage(rt, result.response);
        const t = dictionary().run.session;
        rt.logService(t.compacted(result.summary), t.compactedDetail(result.before, result.after));
        rt.emit();
      },
      () => undefined,
    );
  }

  const revision = rt.inputRevision;
  let triage: Awaited<ReturnType<typeof triageTask>> | null = null;
  if (rt.chatHasHistory && isStatusQuestion(options.request)) {
    phase.decision = { toolGroups: [], needsScreen: false, complexity: "simple", reason: "single_action" };
    phase.complexity = "simple";
    phase.withoutTools = true;
    phase.instruction = STATUS_QUESTION_INSTRUCTION;
    phase.groups = [];
    rt.logService(dictionary().run.start.statusQuestion);
  } else {
    triage = await triageTask(
      rt,
      {
        request,
        conversation,
        desktopContext: context,
        workspacePath: options.workspacePath ?? null,
        workspaceAutoCreated: options.workspaceAutoCreated ?? false,
        chatSkills: phase.sessionSkills,
        previousWork: previousWorkOf(phase.session),
        features: options.features ?? null,
      },
      { enabled: !!options.triageEnabled && saas, taskId, routingText: routing },
    );
  }
  await compaction;
  rt.throwIfStopped();

  if (triage) {
    // An amendment during triage means the decision was made for another request.
    const decision = rt.inputRevision === revision ? triage.decision : null;
    phase.decision = decision;
    phase.complexity = decision ? triage.complexity : "complex";
    if (decision?.cannot) {
      // A request for what the assistant cannot do is answered at once, without tools.
      phase.complexity = "simple";
      phase.withoutTools = true;
      phase.groups = [];
      decision.needsScreen = false;
      rt.logService(dictionary().run.start.capabilityGap);
    } else if (decision) {
      const groups = new Set(decision.toolGroups);
      if (!decision.needsScreen && screenFirst(request, context, options.features)) {
        decision.needsScreen = true;
        groups.add("computer");
        const t = dictionary().run.start;
        rt.logService(t.screenFirst, dictionary().run.triage.screenFirstReason);
      }
      const asked = explicitScreen(options.request);
      if (asked && (!groups.has("computer") || (asked === "look" && !decision.needsScreen))) {
        groups.add("computer");
        if (asked === "look") decision.needsScreen = true;
        rt.logService(dictionary().run.start.explicitScreen, dictionary().run.triage.explicitScreenReason);
      }
      for (const g of requestOnlyGroups(routing)) groups.add(g);
      phase.groups = [...groups];
    }
  }

  if (phase.complexity === "complex" && options.plannerEnabled && saas && !phase.withoutTools) {
    const groups = new Set([...(phase.groups ?? []), ...requestOnlyGroups(routing), ...groupsForForeground(context)]);
    const plan = await planTask(
      rt,
      {
        request,
        conversation,
        desktopContext: context,
        workspacePath: options.workspacePath ?? null,
        workspaceAutoCreated: options.workspaceAutoCreated ?? false,
        toolGroups: [...groups],
        needsScreen: !!phase.decision?.needsScreen,
        features: options.features ?? null,
      },
      { taskId },
    );
    rt.throwIfStopped();
    if (plan) {
      if (plan.ask) phase.preWork = await askBeforeWork(rt, plan.ask);
      rt.throwIfStopped();
      for (const g of plan.toolGroups) groups.add(g);
      if (plan.needsScreen) groups.add("computer");
      phase.groups = [...groups];
      phase.acceptance = plan.acceptance;
      phase.plannedChecks = plan.checks;
      phase.brief = briefBlock(plan, phase.preWork);
    }
  }
  if (phase.complexity === "complex" && options.complexTier === "max" && rt.model?.adoptInitialTier("max")) {
    const t = dictionary().run.start;
    rt.logService(t.complexTier, t.complexTierDetail);
  }
  if (phase.groups && phase.sessionSkills.length) phase.groups = [...new Set([...phase.groups, ...phase.sessionSkills])];
  if (phase.session && hasHistory(phase.session)) phase.history = historyMessages(phase.session);
  return phase;
}

/** The blocks the roles add to the first user message, in order. */
export function roleBlocks(phase: RolePhase | null): string[] {
  if (!phase) return [];
  return [phase.brief ?? phase.preWork, phase.instruction].filter((b): b is string => !!b);
}

/**
 * Hands the messages the loop added since the last time to the session log. They are written
 * only once the model has answered (`flushLog`): a text the provider refuses must not reach the
 * log, or the next task of the chat sends it again as history and is refused at once.
 */
export function logMessages(rt: AgentRuntime, messages?: readonly ChatMessage[]): void {
  const phase = phaseOf(rt);
  if (!phase?.writer) return;
  for (const m of messages ?? phase.messages?.() ?? []) {
    if (phase.logged.has(m)) continue;
    phase.logged.add(m);
    if (m.role !== "system") phase.writer.add(m);
  }
}

/** Writes what the session log holds so far: after each model answer and at the turn's end. */
export function flushLog(rt: AgentRuntime): void {
  const phase = phaseOf(rt);
  if (phase?.writer) void phase.writer.flush();
}

/**
 * The provider refused the latest tool results: the log gets the same replacement as the
 * conversation, and the replaced messages count as handed over already.
 */
export function redactLog(rt: AgentRuntime, messages: readonly ChatMessage[]): void {
  const phase = phaseOf(rt);
  if (!phase?.writer) return;
  phase.writer.redactUnseen();
  for (const m of messages) phase.logged.add(m);
}

/** The loop's message list, read when the turn ends. */
export function trackMessages(rt: AgentRuntime, messages: () => readonly ChatMessage[]): void {
  const phase = phaseOf(rt);
  if (phase) phase.messages = messages;
}

/** Marks messages as known to the log without writing them (history, compressed copies). */
export function markLogged(rt: AgentRuntime, messages: readonly ChatMessage[]): void {
  const phase = phaseOf(rt);
  if (!phase) return;
  for (const m of messages) phase.logged.add(m);
}

export type Review =
  | { kind: "rework"; message: string; escalate: boolean; addText: boolean }
  | { kind: "complete"; summary: string; settlePlan: boolean; unfinished: string[] | null };

function inPlaceAllowed(rt: AgentRuntime, options: RunOptions, verdict: string | null): boolean {
  return verdict === "in_place" || asksForInPlace([options.request, ...(rt.task?.amendments ?? []).filter((a) => a.kind !== "status").map((a) => a.text)]);
}

function nativeRunner(rt: AgentRuntime) {
  return async (name: string, args: Record<string, unknown>): Promise<ToolResult> =>
    (await executeNativeTool({ id: randomUuid(), name, args }, null, rt.signal, rt.record.id, rt.options?.browserSessionId ?? null)) as ToolResult;
}

/** The checker and the result checks on a final answer. */
export async function reviewAnswer(
  rt: AgentRuntime,
  text: string,
  extra: { copies?: readonly string[]; inPlaceVerdict?: string | null } = {},
): Promise<Review> {
  const phase = phaseOf(rt);
  const options = rt.options as RunOptions;
  const saas = options.mode.kind === "saas";
  const complex = phase ? phase.complexity === "complex" : true;
  const round = phase?.checkerRound ?? 1;
  const clarifications = phase?.preWork ?? null;
  const accepted = await acceptResult(rt, text, {
    enabled: !!options.checkerEnabled && saas && (options.checkerScope === "all" || complex),
    taskId: rt.record.id,
    request: options.request,
    clarifications,
    acceptance: phase?.acceptance ?? [],
    round,
    artifacts: rt.record.artifacts,
  });
  if (accepted.kind === "rework") {
    if (phase) phase.checkerRound += 1;
    return { kind: "rework", message: accepted.message, escalate: false, addText: true };
  }
  rt.throwIfStopped();
  const t = dictionary().run.verify;
  const verifyStarted = monotonicNow();
  const verification = await verifyResult(
    {
      task: rt.record,
      request: currentRequest(rt, options),
      finalText: accepted.summary,
      inPlaceAllowed: inPlaceAllowed(rt, options, extra.inPlaceVerdict ?? null),
      writtenCopies: extra.copies ?? [],
      workingFolder: options.workspacePath ?? null,
      plannedChecks: phase?.plannedChecks ?? [],
      runTool: nativeRunner(rt),
    },
    (title, detail) => rt.logService(title, detail),
  );
  rt.throwIfStopped();
  const shown = verification.checks.filter((c) => !c.quiet);
  if (!shown.length) rt.patch({ checks: [] });
  else {
    rt.patch({ checks: verification.checks });
    const pass = verification.checks.filter((c) => c.status === "pass").length;
    const fail = verification.checks.filter((c) => c.status === "fail").length;
    const unknown = verification.checks.filter((c) => c.status === "unknown").length;
    try {
      rt.callbacks.onVerified?.({ pass, fail, unknown, durationMs: elapsedSince(verifyStarted), failed: verification.checks.filter((c) => c.status === "fail").map((c) => c.id) });
    } catch {
      // The page's hook does not decide the task.
    }
    const marks = verification.checks.map((c) => `${c.status === "pass" ? "✓" : c.status === "fail" ? "✗" : "?"} ${c.title}`).join("; ");
    rt.logService(fail ? t.issues(fail) : t.passed, marks);
  }
  rt.emit();
  if (verification.reworkMessage && phase && phase.plannedReworks === 0) {
    phase.plannedReworks += 1;
    rt.logService(t.plannedRework);
    rt.emit();
    return { kind: "rework", message: verification.reworkMessage, escalate: true, addText: true };
  }
  const unfinished = verification.blocking.length ? verification.blocking.map((c) => c.ask ?? c.title) : null;
  return {
    kind: "complete",
    summary: verification.summary,
    settlePlan: accepted.kind === "accepted" && !verification.failed,
    unfinished,
  };
}

/** The unfinished ending's summary: what the user must supply, then the answer. */
export function unfinishedSummary(needs: readonly string[], answer: string): string {
  return `${dictionary().agent.checks.unfinishedHead}\n${needs.map((n) => `- ${n}`).join("\n")}\n\n${answer}`;
}

/** After every native tool call: the checks on the task card. */
export function refreshLiveChecks(rt: AgentRuntime, copies: readonly string[] = [], inPlaceVerdict: string | null = null): void {
  const options = rt.options;
  if (!options || !rt.task) return;
  const checks = liveChecks(rt.task, currentRequest(rt, options), inPlaceAllowed(rt, options, inPlaceVerdict), copies);
  if (!checks.length) {
    if (rt.task.checks?.length) rt.patch({ checks: [] });
    return;
  }
  rt.patch({ checks });
}

/** Ends the chat's session turn with the task's status, summary and groups. */
export async function finishSessionTurn(rt: AgentRuntime): Promise<void> {
  const phase = phaseOf(rt);
  if (!phase?.writer || !rt.task) return;
  logMessages(rt);
  if (!phase.writer.hasMessages) return;
  const skills = [...new Set([...phase.sessionSkills, ...groupsOfTools(rt.activeTools)])].filter(isGroupId).sort();
  try {
    await phase.writer.finish(rt.task.status, rt.task.summary ?? null, skills);
  } catch {
    // The record stands without its session line.
  }
}
