// What one run of the loop keeps between model steps.

import type { PermissionGate } from "../permissions";
import { LoopGuard, NarrationNudge, ProgressBudget, ProtocolStrikes } from "../guards";
import type { ModelToolCall } from "../model/client";
import type { CopyDecisions } from "../admission/copies";
import type { Tracking } from "../execution/tracking";
import type { SkillLedger } from "../prompt/skills";

export type EscalationReason =
  | "empty_response"
  | "unparseable_response"
  | "repeated_failure"
  | "gui_loop"
  | "tool_protocol"
  | "verification_failed";

export interface LoopState {
  gate: PermissionGate | null;
  /** Call key → failures of that exact call (executed or rejected). */
  failureCounts: Map<string, number>;
  loopGuard: LoopGuard;
  strikes: ProtocolStrikes;
  narration: NarrationNudge;
  budget: ProgressBudget;
  screenDenied: boolean;
  /** A plan preview of apply_file_plan / batch_rename waits for an ask_user. */
  previewShown: Set<string>;
  previewAsked: Set<string>;
  escalate: (reason: EscalationReason) => boolean;
  /** The batch already moved the tier up. */
  batchEscalated: boolean;
  userBrowserUsed: boolean;
  overlayActive: boolean;
  copies: CopyDecisions;
  /** Browser address and route, known windows, agent cursor, the user's browser. */
  tracking: Tracking;
  skills: SkillLedger;
  /** install_program ids that failed, with the number of recorded calls at that moment. */
  installFailures: Map<string, number>;
  /** The active tools must be recomputed (the user's browser got connected). */
  onToolsChanged?: () => void;
}

export interface Outcome {
  modelCall: ModelToolCall;
  call: { id: string; name: string; args: unknown };
  result: import("./task").ToolResult;
}
