// Carries out what the panel (or the phone remote) asks of the main window.
// Refusals are answers with a text that tells the user their text was kept.

import { undoPlan, taskFileChanges, changesToReview, type FileChange, type TaskWithChanges } from "../agent/files";
import { asksEveryTime } from "../agent/permissions/asks";
import { dictionary } from "../i18n/language";
import { randomUuid } from "../platform/uuid";
import type { IntentSource, PanelIntent, PanelTaskRecord, PermissionRequest, QuestionRequest, ReceiptFields } from "./types";

export interface ToolAnswer {
  ok: boolean;
  error?: string;
  data?: unknown;
}

export interface RouterContext {
  topChatId: string | null;
  topTask: PanelTaskRecord | null;
  topPermission: PermissionRequest | null;
  topQuestion: QuestionRequest | null;
  tasks: ReadonlyMap<string, PanelTaskRecord | null>;
  permissions: ReadonlyMap<string, PermissionRequest | null>;
  questions: ReadonlyMap<string, QuestionRequest | null>;
  onSubmit(text: string, context: unknown, chatId: string | null, source: IntentSource): Promise<ReceiptFields | void> | ReceiptFields | void;
  onSteer?(intent: Extract<PanelIntent, { kind: "steer" }>): Promise<ReceiptFields | void> | ReceiptFields | void;
  onOpenMain(chatId: string | null): void;
  onInstallUpdate(): void;
  onStop(chatId: string): void;
  onPatchTask(taskId: string, patch: Partial<PanelTaskRecord>): void;
  onComputerAccessDecision(allowed: boolean): void;
  executeTool(request: { id: string; name: string; args: Record<string, unknown> }): Promise<ToolAnswer>;
  onHidden(): void;
  record(event: string, properties?: Record<string, unknown>): void;
}

const rejected = (message: string): ReceiptFields => ({ status: "rejected", message });

// The consent to send data to the model is never remembered, whatever the phone says.
const MODEL_CONSENT_TOOL = "send_to_model";

const isText = (v: unknown): v is string => typeof v === "string";

/** Routes one intent; answers the receipt fields, or nothing for intents that get none. */
export async function routePanelIntent(intent: PanelIntent, ctx: RouterContext): Promise<ReceiptFields | void> {
  const t = dictionary().panel.routing;
  if (!intent || typeof intent !== "object") return undefined;
  switch (intent.kind) {
    case "submit": {
      const text = isText(intent.text) ? intent.text.trim() : "";
      if (!text) return rejected(t.writeCommand);
      const chatId = intent.chatId ?? null;
      if (chatId !== null && (!isText(chatId) || !ctx.tasks.has(chatId))) return rejected(t.taskUnavailable);
      const source: IntentSource = intent.source === "voice" ? "voice" : "text";
      ctx.record("panel_task_submitted", { source, target: chatId === null ? "new" : "continue" });
      return (await ctx.onSubmit(text, intent.context, chatId, source)) ?? { status: "accepted" };
    }
    case "steer": {
      const text = isText(intent.text) ? intent.text.trim() : "";
      if (!text) return rejected(t.writeAmendment);
      const task = isText(intent.chatId) ? ctx.tasks.get(intent.chatId) : null;
      if (!task || task.id !== intent.taskId || !ctx.onSteer) return rejected(t.taskChanged);
      return (await ctx.onSteer(intent)) ?? { status: "accepted" };
    }
    case "answer": {
      const chatId = intent.chatId;
      const question =
        (isText(chatId) ? ctx.questions.get(chatId) : null) ?? (chatId === ctx.topChatId ? ctx.topQuestion : null);
      if (!question || (intent.questionId !== undefined && intent.questionId !== question.call.id)) return rejected(t.questionClosed);
      const answers = intent.answers;
      if (!answers || typeof answers !== "object" || Array.isArray(answers)) return rejected(t.questionClosed);
      const clean: Record<string, string> = {};
      for (const [k, v] of Object.entries(answers)) if (isText(v)) clean[k] = v;
      if (question.resolve(clean) === false) return rejected(t.questionAnswered);
      ctx.record("panel_question_answered");
      return { status: "accepted", chatId };
    }
    case "decision": {
      const chatId = intent.chatId;
      const permission =
        (isText(chatId) ? ctx.permissions.get(chatId) : null) ?? (chatId === ctx.topChatId ? ctx.topPermission : null);
      if (!permission) return undefined;
      if (intent.permissionId !== undefined && intent.permissionId !== permission.call.id) return undefined;
      const allowed = intent.allowed === true;
      ctx.record("panel_decision", { allowed });
      const everyTime = asksEveryTime(permission.call);
      if (intent.source === "remote") {
        const rememberable = permission.call.name !== MODEL_CONSENT_TOOL && !everyTime;
        permission.resolve(allowed, allowed && intent.untilTaskEnd === true && rememberable, true);
      } else {
        permission.resolve(allowed, allowed && !everyTime, false);
      }
      return undefined;
    }
    case "computer-access":
      ctx.onComputerAccessDecision(intent.allowed === true);
      return undefined;
    case "stop":
    case "cancel-queue": {
      const chatId = intent.chatId;
      if (!isText(chatId) || !(ctx.tasks.has(chatId) || chatId === ctx.topChatId)) return undefined;
      ctx.record(intent.kind === "stop" ? "panel_stop" : "panel_queue_cancelled");
      ctx.onStop(chatId);
      return undefined;
    }
    case "undo": {
      const chatId = intent.chatId;
      const task = (isText(chatId) ? ctx.tasks.get(chatId) : null) ?? (chatId === ctx.topChatId ? ctx.topTask : null);
      if (!task) return undefined;
      ctx.record("panel_undo");
      await undoTask(task, ctx);
      return undefined;
    }
    case "open-main": {
      ctx.record("panel_opened_main");
      const chatId = "chatId" in intent ? (intent.chatId ?? null) : ctx.topChatId;
      if (chatId === null || (isText(chatId) && ctx.tasks.has(chatId))) ctx.onOpenMain(chatId);
      return undefined;
    }
    case "hidden":
      ctx.record("panel_hidden");
      ctx.onHidden();
      return undefined;
    case "install-update":
      ctx.record("panel_update_install");
      ctx.onInstallUpdate();
      return undefined;
    default:
      return undefined;
  }
}

/** Reverts the task's undoable changes in order; stops at the first failed action. */
async function undoTask(task: PanelTaskRecord, ctx: RouterContext): Promise<void> {
  const record = task as TaskWithChanges;
  const changes: FileChange[] = changesToReview(record);
  const reverted = new Set<string>(task.fileChangesReview?.reverted ?? []);
  for (const change of changes) {
    for (const action of undoPlan(change)) {
      let answer: ToolAnswer;
      try {
        answer = await ctx.executeTool({ id: `undo-${randomUuid()}`, name: action.name, args: action.args });
      } catch (error) {
        answer = { ok: false, error: String(error) };
      }
      if (!answer || answer.ok !== true) return;
    }
    reverted.add(change.key);
    ctx.onPatchTask(task.id, {
      fileChanges: taskFileChanges(record),
      fileChangesReview: { ...(task.fileChangesReview ?? {}), reverted: [...reverted] },
    });
  }
}

export const ROUTED_IDS_KEPT = 500;

/** One routing per intent id: a resent intent gets the first routing's answer. */
export function makeIntentRouter(route: (intent: PanelIntent) => Promise<ReceiptFields | void>) {
  const seen = new Map<string, Promise<ReceiptFields | void>>();
  return (intent: PanelIntent): Promise<ReceiptFields | void> => {
    const id = (intent as { id?: unknown }).id;
    const guarded = () =>
      route(intent).catch((): ReceiptFields => ({ status: "rejected", message: dictionary().panel.routing.acceptFailed }));
    if (!isText(id)) return guarded();
    const known = seen.get(id);
    if (known) return known;
    const routed = guarded();
    seen.set(id, routed);
    while (seen.size > ROUTED_IDS_KEPT) seen.delete(seen.keys().next().value as string);
    return routed;
  };
}
