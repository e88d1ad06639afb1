// What submission reads from the rest of the main window: the account
// session and balance, the service configuration and its gate, the first-run
// conversation and the user profile, the memory store, the version record,
// the composer's draft and attachments, and a few page services. Each enters
// through a small interface with a neutral default, so that the screens that
// own them fill them in (setSubmitInputs) without submission knowing them.

import type { Attachment } from "../attachments/block";
import type { RunOptions, RuntimeCallbacks } from "../agent/runtime/AgentRuntime";
import type { MessageRecord, SectionId } from "../chats/types";

/** The parts of the service configuration a task start reads. */
export interface ServiceConfig {
  limits?: { maxOutputTokens?: number };
  features?: Record<string, unknown>;
  model?: {
    triage?: { enabled?: boolean };
    planner?: { enabled?: boolean };
    checker?: { enabled?: boolean; scope?: string };
    router?: { enabled?: boolean; complexTier?: string };
  };
  integrations?: RunOptions["integrations"];
}

export interface MemoryStore {
  enabled: boolean;
  /** Time of the last successful sync (ms), or 0. */
  lastSyncAt(): number;
  sync(): Promise<void>;
  /** Runs one memory tool call for the task runner. */
  run: NonNullable<RunOptions["memory"]>["run"];
  /** The memory block of a task's prompt, or null. */
  block?: () => Promise<string | null> | string | null;
  /** The rules for writing the memory, placed among the task's instructions. */
  rules?: string | null;
}

export interface SubmitInputs {
  session: {
    signedIn(): boolean;
    /** The gateway's balance report after a model call. */
    applyGatewayBalance(usage: unknown): void;
    /** A /usage answer read meanwhile (a wait for credits polls it): its balance is the one shown. */
    applyUsage(usage: unknown): void;
    refreshBalance(): void | Promise<void>;
  };
  config: {
    current(): ServiceConfig;
    /** Whether new tasks may start, and the sentence why not. */
    gate(): { allowed: boolean; reason?: string };
  };
  firstRun: {
    /**
     * Lets the first-run conversation answer or end on this request; gives the
     * greeting to record before it when the request is the onboarding answer.
     */
    answer(request: { chatId: string; text: string }): { greeting?: MessageRecord | null } | null;
    /**
     * The user's profile as context for the model; `memory` is the memory store
     * when the task uses one.
     */
    userContext(memory: { enabled: boolean } | null): string | null;
    /** The task of the first-run answer ended: whether its words were about the person is known now. */
    answerEnded(task: unknown): void;
    /** The guest account offer after a finished task. */
    offerGuestAccount(task: unknown): void;
  };
  memory: { store(): MemoryStore | null };
  version: { record(): string | { current: string; previous?: string; updatedAt?: string } | null };
  composer: {
    draft(chatId: string): string;
    attachments(chatId: string): ReadonlyArray<Pick<Attachment, "path" | "kind">>;
    clear(chatId: string): void;
  };
  desktop: {
    /** The user chose not to share the foreground window. */
    omitForeground(): boolean;
    /** The snapshot was used by a request (the chip under the composer goes). */
    markUsed(context: unknown): void;
  };
  workspace: {
    homePath(): Promise<string | null>;
    starterWorkspace(): string | null;
    markBrowserPaneDriven(chatId: string): void;
  };
  records: {
    /** The finance and notes/calendar stores handed to a section's task. */
    sync(section: SectionId | null): Pick<RuntimeCallbacks, "financeSync" | "vaultSync">;
  };
  credits: { requestPendingRefund(task: unknown): void };
}

function neutral(): SubmitInputs {
  return {
    session: { signedIn: () => false, applyGatewayBalance: () => undefined, applyUsage: () => undefined, refreshBalance: () => undefined },
    config: { current: () => ({}), gate: () => ({ allowed: true }) },
    firstRun: { answer: () => null, userContext: () => null, answerEnded: () => undefined, offerGuestAccount: () => undefined },
    memory: { store: () => null },
    version: { record: () => null },
    composer: { draft: () => "", attachments: () => [], clear: () => undefined },
    desktop: { omitForeground: () => false, markUsed: () => undefined },
    workspace: { homePath: async () => null, starterWorkspace: () => null, markBrowserPaneDriven: () => undefined },
    records: { sync: () => ({}) },
    credits: { requestPendingRefund: () => undefined },
  };
}

let inputs: SubmitInputs = neutral();

export function submitInputs(): SubmitInputs {
  return inputs;
}

/** Fills in some of the inputs; groups not given keep what they had. */
export function setSubmitInputs(partial: { [K in keyof SubmitInputs]?: Partial<SubmitInputs[K]> }): void {
  const next = { ...inputs } as Record<string, unknown>;
  for (const [key, group] of Object.entries(partial)) {
    if (group) next[key] = { ...(inputs as unknown as Record<string, object>)[key], ...group };
  }
  inputs = next as unknown as SubmitInputs;
}

/** Back to the neutral inputs (tests). */
export function resetSubmitInputs(): void {
  inputs = neutral();
}
