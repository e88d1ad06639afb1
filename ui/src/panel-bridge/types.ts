// The contract between the main page and the floating panel page: what the
// panel is shown, what it sends back and how each message is answered.

export type PanelStatus =
  | "idle"
  | "listening"
  | "offline"
  | "queued"
  | "understanding"
  | "acting"
  | "waiting_answer"
  | "waiting_consequence"
  | "done"
  | "error";

export type ConfirmScope = "once" | "task" | "always";

export interface PanelQuestion {
  id: string;
  prompt: string;
  options: string[];
  tooComplex: boolean;
  step: { index: number; total: number } | null;
}

export interface PanelConfirm {
  id: string;
  title: string;
  note: string;
  command: string;
  dangerous: boolean;
  scope: ConfirmScope;
}

export interface PanelView {
  status: PanelStatus;
  capsuleLabel: string;
  taskText: string | null;
  doneStage: string | null;
  currentStage: string | null;
  question: PanelQuestion | null;
  confirm: PanelConfirm | null;
  result: { summary: string; canUndo: boolean } | null;
  error: string | null;
  amendmentStatus?: "answered" | "answering" | "applied" | "accepted";
  statusReply?: string;
  queuedText: string | null;
  /**
   * On a "done" view that is not plainly done: how it ended. Absent when it did what it was
   * asked, so such a task reads exactly as before.
   */
  outcome?: ShortOutcome;
}

/**
 * How a finished task that answered ended when not plainly done: its actions failed in part or
 * all, the person did not allow them, or it waits for the person.
 */
export type ShortOutcome = "partial" | "not_done" | "declined" | "needs_human";

/** The task record as far as the panel reads it; everything may be missing. */
export interface PanelTaskRecord {
  id: string;
  request?: string;
  status?: string;
  plan?: { title: string; status: string }[];
  narration?: { text: string; at: string } | null;
  logs?: { kind: string; toolCall?: { callId: string; name: string } | null; title?: string }[];
  toolCalls?: { call: { name: string; id?: string; args?: unknown } }[];
  summary?: string | null;
  amendments?: { kind?: string; reply?: string | null; appliedAt?: string | null }[];
  resourceWait?: { label: string; ownerTitle: string } | null;
  fileChanges?: unknown[] | null;
  fileChangesReview?: { reverted?: readonly string[] | null; confirmedAt?: string | null } | null;
  [field: string]: unknown;
}

export interface PermissionRequest {
  call: { id: string; name: string; args?: unknown };
  title?: string;
  note?: string;
  command?: string;
  risk?: "safe" | "confirm" | "dangerous";
  resolve(allowed: boolean, rememberUntilTaskEnd: boolean, fromRemote: boolean): void;
}

export interface QuestionRequest {
  call: { id: string };
  questions: { question: string; options?: { label: string }[]; multiSelect?: boolean }[];
  step?: { index: number; total: number } | null;
  resolve(answers: Record<string, string>): boolean | void;
}

export interface PanelViewInput {
  task: PanelTaskRecord | null;
  running: boolean;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
  listening: boolean;
  offline: boolean;
  queuedText?: string | null;
  /** The clock, for the narration's age; tests fix it. */
  now?: number;
}

export interface ChatBinding {
  chatId: string;
  title: string;
  updatedAt: string | number;
  messages: { id: string; task?: PanelTaskRecord | null }[];
  runningMessageId: string | null;
  queuedMessageId: string | null;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
}

export type TaskRowStatus =
  | "waiting_answer"
  | "waiting_permission"
  | "waiting_credits"
  | "waiting_resource"
  | "queued"
  | "running"
  | "completed"
  | "stopped"
  | "failed";

export interface PanelTaskRow {
  chatId: string;
  taskId: string;
  title: string;
  status: TaskRowStatus;
  stage: string | null;
  needsAttention: boolean;
  /** On a "completed" row that is not plainly done: how it ended. */
  outcome?: ShortOutcome;
}

export interface PanelOverview {
  active: number;
  attention: number;
  label: string | null;
}

export interface PanelSnapshot {
  taskViews: Record<string, { taskId: string | null; view: PanelView }>;
  view: PanelView;
  taskId: string | null;
  chatId: string | null;
  tasks: PanelTaskRow[];
  overview: PanelOverview;
  context: { appName: string; windowTitle: string } | null;
  voice: { enabled: boolean; sampleRate: number };
  blockedReason: string | null;
  computerAccessPending: boolean;
  firstRun: boolean;
  update: { version: string; installing: boolean } | null;
  /**
   * False on a snapshot the main window sends only because the panel asked (it is ready, it was
   * shown) while it does not follow the tasks for the panel: its task state is already old when it
   * arrives and nothing will bring it up to date.
   */
  live?: boolean;
}

export type IntentSource = "text" | "voice";

export type PanelIntent =
  | { kind: "submit"; id: string; chatId: string | null; text: string; source: IntentSource; context?: unknown }
  | { kind: "steer"; id: string; chatId: string; taskId: string; text: string; source: IntentSource; context?: unknown }
  | { kind: "answer"; id: string; chatId: string; questionId?: string; answers: Record<string, string> }
  | { kind: "decision"; id?: string; chatId: string; permissionId?: string; allowed: boolean; untilTaskEnd?: boolean; source?: "remote" }
  | { kind: "computer-access"; id?: string; allowed: boolean }
  | { kind: "stop"; id?: string; chatId: string }
  | { kind: "cancel-queue"; id?: string; chatId: string }
  | { kind: "undo"; id?: string; chatId: string }
  | { kind: "open-main"; id?: string; chatId?: string | null }
  | { kind: "hidden"; id?: string }
  | { kind: "install-update"; id?: string };

export interface ReceiptFields {
  status: "accepted" | "rejected";
  message?: string;
  chatId?: string;
  taskId?: string;
}
