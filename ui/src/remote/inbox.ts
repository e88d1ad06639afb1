// The phone inbox: fetches the commands the hub holds for this computer,
// routes each through the panel's command router into the chat workspace and
// acknowledges it with its result. One drain at a time; a signal during a
// drain gives exactly one more pass; a command fetched twice is handled once.

import { phoneMessageText, receivePhoneFiles, remoteLog, type Download, type IncomingPhoneFile, type Log, nativeDownload } from "../attachments/phone";
import { SECTION_IDS } from "../chats/types";
import { dictionary } from "../i18n/language";
import { routePanelIntent, type RouterContext } from "../panel-bridge/router";
import type { PanelIntent, PanelTaskRecord, PermissionRequest, QuestionRequest, ReceiptFields } from "../panel-bridge/types";
import { bindingTask } from "../panel-bridge/view";
import { shortTitle } from "../chats/titles";
import { fixedDesktopContext } from "../submit/fixedContext";
import { CACHE_LIMIT, type PhoneChat, type PhoneStatus } from "./views";
import { failureText, type Hub, type HubChain } from "./hub";

export type CommandStatus = "accepted" | "rejected" | "stale";

export interface CommandResult {
  status: CommandStatus;
  message?: string;
  chatId?: string;
  taskId?: string;
  route?: "new" | "continue" | "steer";
  title?: string;
  tasks?: { taskId: string; chatId: string; title: string; status: PhoneStatus; stage: string | null }[];
}

export interface InboxCommand {
  id: string;
  kind?: unknown;
  text?: unknown;
  files?: unknown;
  section?: unknown;
  target?: { chatId?: unknown; taskId?: unknown } | null;
  via?: { channel?: unknown; linkId?: unknown } | null;
  questionId?: unknown;
  answers?: unknown;
  permissionId?: unknown;
  allowed?: unknown;
  untilTaskEnd?: unknown;
}

type Via = { channel?: string; linkId?: string; [field: string]: unknown };
type Outcome = { status: "accepted"; chatId: string; taskId?: string } | { status: "rejected"; message: string };

/** What the inbox needs of the main window. */
export interface PhoneWorkspace {
  chats(): readonly PhoneChat[];
  /** A new task from the phone: in the chat, the section's chat, or a new chat. */
  submit(request: { chatId: string | null; section: string | null; text: string; via: Via; desktopContext: unknown }): Promise<Outcome>;
  /** An amendment from the phone to the chat's running task. */
  steer(request: { chatId: string; taskId: string; text: string; via: Via; desktopContext: unknown }): Promise<Outcome>;
  stop(chatId: string): void;
  openTasks(): CommandResult["tasks"];
  record(event: string, properties?: Record<string, unknown>): void;
  download?: Download;
  log?: Log;
  now?: () => number;
}

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

function viaOf(command: InboxCommand): Via {
  const via = command.via && typeof command.via === "object" ? command.via : {};
  const out: Via = {};
  if (typeof via.channel === "string") out.channel = via.channel;
  if (typeof via.linkId === "string") out.linkId = via.linkId;
  return out;
}

function filesOf(command: InboxCommand): IncomingPhoneFile[] {
  return Array.isArray(command.files) ? command.files.filter((f): f is IncomingPhoneFile => typeof f === "object" && f !== null) : [];
}

/** The remote side's own refusal of a result the router gave. */
function asResult(receipt: ReceiptFields | void): CommandResult {
  if (!receipt) return { status: "accepted" };
  return receipt.status === "rejected" ? { status: "rejected", message: receipt.message ?? "" } : { ...receipt };
}

export class PhoneInbox {
  private results = new Map<string, CommandResult>();
  private draining: Promise<void> | null = null;
  private again = false;
  private readonly log: Log;

  constructor(
    private readonly hub: Hub,
    private readonly chain: HubChain,
    private readonly workspace: PhoneWorkspace,
    /** Whether the person has accepted the terms on this computer; null while that is not known. */
    private readonly termsAccepted: () => boolean | null = () => true,
  ) {
    this.log = workspace.log ?? remoteLog;
  }

  /** Drains the inbox; during a drain it only asks for one more pass. */
  drain(): Promise<void> {
    if (this.draining) {
      this.again = true;
      return this.draining;
    }
    this.draining = (async () => {
      try {
        do {
          this.again = false;
          await this.pass();
        } while (this.again);
      } finally {
        this.draining = null;
      }
    })();
    return this.draining;
  }

  private async pass(): Promise<void> {
    // Until the account says whether the terms are accepted, the commands wait at the hub.
    if (this.termsAccepted() === null) return;
    const commands = await this.chain.run(() => this.hub.inbox());
    if (!commands) return;
    for (const raw of commands) {
      const command = raw as InboxCommand;
      const id = command && typeof command === "object" ? str(command.id) : null;
      if (id === null) {
        this.log("команда без id пропущена");
        continue;
      }
      let result = this.results.get(id);
      if (!result) {
        try {
          result = await this.handle(command);
        } catch (error) {
          this.log(`команда ${id} упала: ${failureText(error)}`);
          result = { status: "rejected", message: dictionary().chat.remote.commandFailed };
        }
        this.results.delete(id);
        this.results.set(id, result);
        while (this.results.size > CACHE_LIMIT) this.results.delete(this.results.keys().next().value as string);
      }
      const answer = result;
      await this.chain.run(() => this.hub.ack(id, answer));
    }
  }

  private context(via: Via): RouterContext {
    const ws = this.workspace;
    const tasks = new Map<string, PanelTaskRecord | null>();
    const permissions = new Map<string, PermissionRequest | null>();
    const questions = new Map<string, QuestionRequest | null>();
    for (const chat of ws.chats()) {
      tasks.set(chat.chatId, bindingTask(chat));
      permissions.set(chat.chatId, chat.permission);
      questions.set(chat.chatId, chat.question);
    }
    const nothing = () => undefined;
    return {
      topChatId: null,
      topTask: null,
      topPermission: null,
      topQuestion: null,
      tasks,
      permissions,
      questions,
      onSubmit: nothing,
      onOpenMain: nothing,
      onInstallUpdate: nothing,
      onStop: (chatId) => ws.stop(chatId),
      onPatchTask: nothing,
      onComputerAccessDecision: nothing,
      executeTool: async () => ({ ok: false, error: "" }),
      onHidden: nothing,
      record: (event, properties) => ws.record(event.replace(/^panel_/, "remote_"), { ...(properties ?? {}), channel: via.channel ?? null }),
    };
  }

  private desktopContext() {
    return fixedDesktopContext(this.workspace.now?.() ?? Date.now());
  }

  private async phoneText(command: InboxCommand): Promise<{ text: string; names: string[] }> {
    const files = filesOf(command);
    const received = await receivePhoneFiles(files, this.workspace.download ?? nativeDownload, this.log);
    const text = phoneMessageText(typeof command.text === "string" ? command.text : "", received);
    return { text, names: received.attachments.map((a) => a.name) };
  }

  private chat(chatId: unknown): PhoneChat | null {
    return typeof chatId === "string" ? (this.workspace.chats().find((c) => c.chatId === chatId) ?? null) : null;
  }

  /** Handles one command; what it answers is acknowledged as is. */
  async handle(command: InboxCommand): Promise<CommandResult> {
    const r = dictionary().chat.remote;
    const via = viaOf(command);
    const ctx = this.context(via);
    const target = command.target && typeof command.target === "object" ? command.target : {};
    const chat = this.chat(target.chatId);
    // Nothing from the phone acts on this computer before the person here has accepted the terms;
    // the phone is told why, and only the list of open tasks is answered meanwhile.
    if (this.termsAccepted() === false && command.kind !== "status") return { status: "rejected", message: r.termsPending };
    switch (command.kind) {
      case "submit": {
        const section = typeof command.section === "string" && SECTION_IDS.has(command.section) ? command.section : null;
        const chatId = section === null && chat && !(chat.section && SECTION_IDS.has(chat.section)) ? chat.chatId : null;
        const { text, names } = await this.phoneText(command);
        const own = typeof command.text === "string" ? command.text.trim() : "";
        const title = shortTitle(own || names.join(", "));
        const route: CommandResult["route"] = chatId !== null ? "continue" : "new";
        let outcome: Outcome | null = null;
        ctx.onSubmit = async () => {
          outcome = await this.workspace.submit({ chatId, section, text, via, desktopContext: this.desktopContext() });
          return outcome.status === "accepted" ? { status: "accepted", chatId: outcome.chatId, taskId: outcome.taskId } : outcome;
        };
        const intent: PanelIntent = { kind: "submit", id: command.id, chatId, text, source: "text", context: this.desktopContext() };
        const result = asResult(await routePanelIntent(intent, ctx));
        return result.status === "accepted" && outcome ? { ...result, route, title } : result;
      }
      case "steer": {
        const taskId = str(target.taskId);
        if (!chat || !taskId || !chat.messages.some((m) => m.task?.id === taskId)) return { status: "rejected", message: r.taskGone };
        // The task is known, but the chat has begun another run since the phone saw it.
        if (bindingTask(chat)?.id !== taskId) return { status: "rejected", message: dictionary().chat.app.routing.anotherRun };
        const { text } = await this.phoneText(command);
        ctx.onSteer = async () => {
          const outcome = await this.workspace.steer({ chatId: chat.chatId, taskId, text, via, desktopContext: this.desktopContext() });
          return outcome.status === "accepted" ? { status: "accepted", chatId: outcome.chatId, taskId: outcome.taskId } : outcome;
        };
        const intent: PanelIntent = { kind: "steer", id: command.id, chatId: chat.chatId, taskId, text, source: "text" };
        const result = asResult(await routePanelIntent(intent, ctx));
        if (result.status !== "accepted") return result;
        return { ...result, route: result.taskId && result.taskId !== taskId ? "continue" : "steer" };
      }
      case "answer": {
        if (!chat) return { status: "rejected", message: r.questionClosed };
        const answers = command.answers && typeof command.answers === "object" && !Array.isArray(command.answers) ? (command.answers as Record<string, string>) : {};
        const intent: PanelIntent = {
          kind: "answer",
          id: command.id,
          chatId: chat.chatId,
          answers,
          ...(typeof command.questionId === "string" ? { questionId: command.questionId } : {}),
        };
        return asResult(await routePanelIntent(intent, ctx));
      }
      case "decision": {
        const pending = chat?.permission ?? null;
        if (!chat || !pending || pending.call.id !== command.permissionId) return { status: "stale", message: r.permissionStale };
        const intent: PanelIntent = {
          kind: "decision",
          id: command.id,
          chatId: chat.chatId,
          permissionId: pending.call.id,
          allowed: command.allowed === true,
          untilTaskEnd: command.untilTaskEnd === true,
          source: "remote",
        };
        await routePanelIntent(intent, ctx);
        return { status: "accepted", chatId: chat.chatId };
      }
      case "stop":
      case "cancel-queue": {
        if (!chat) return { status: "stale" };
        await routePanelIntent({ kind: command.kind, id: command.id, chatId: chat.chatId }, ctx);
        return { status: "accepted", chatId: chat.chatId };
      }
      case "status":
        return { status: "accepted", tasks: this.workspace.openTasks() ?? [] };
      default:
        return { status: "rejected", message: r.unknownCommand };
    }
  }
}
