// Credits of tasks that failed on the service's side are asked back, one
// request at a time: two refunds at once would race on the same balance.

import { reportError } from "../errors/telemetry";
import { isBackendError, requestTaskRefund } from "../platform/backend";

export const REFUND_BUSY_WAITS_MS: readonly number[] = [1_500, 3_000, 4_500];

export interface CreditsRefund {
  reason: string;
  state: "refunded" | "refused";
  credits?: number;
  at: string;
}

export interface RefundDeps {
  post(taskId: string, reason: string): Promise<unknown>;
  /** Stores the task's refund result. */
  patch(taskId: string, refund: CreditsRefund): void;
  report(record: { component: string; errorType: string; message: string; taskId: string }): void;
  now(): number;
  sleep(ms: number): Promise<void>;
}

const isBusy = (error: unknown): boolean => {
  if (!isBackendError(error) || error.code !== "conflict") return false;
  const details = (error as { details?: unknown }).details;
  return typeof details === "object" && details !== null && (details as { reason?: unknown }).reason === "refund_busy";
};

export class RefundQueue {
  private tail: Promise<void> = Promise.resolve();
  private asked = new Set<string>();

  constructor(private deps: RefundDeps) {}

  /** Queues the refund of one task; a task already queued is not asked twice. */
  request(taskId: string, reason: string): Promise<void> {
    if (!taskId || !reason || this.asked.has(taskId)) return this.tail;
    this.asked.add(taskId);
    this.tail = this.tail.then(() => this.run(taskId, reason)).finally(() => this.asked.delete(taskId));
    return this.tail;
  }

  private async run(taskId: string, reason: string): Promise<void> {
    let answer: unknown;
    for (let attempt = 0; ; attempt++) {
      try {
        answer = await this.deps.post(taskId, reason);
        break;
      } catch (error) {
        if (isBusy(error) && attempt < REFUND_BUSY_WAITS_MS.length) {
          await this.deps.sleep(REFUND_BUSY_WAITS_MS[attempt]);
          continue;
        }
        // The task keeps its pending refund; it is asked again later.
        const message = error instanceof Error ? error.message : isBackendError(error) ? `${error.code}: ${error.message}` : String(error);
        this.deps.report({ component: "credit_refund", errorType: "refund_failed", message, taskId });
        return;
      }
    }
    const record = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
    const refund: CreditsRefund = {
      reason,
      state: record.refunded === true ? "refunded" : "refused",
      at: new Date(this.deps.now()).toISOString(),
    };
    if (typeof record.credits === "number" && Number.isFinite(record.credits)) refund.credits = record.credits;
    this.deps.patch(taskId, refund);
  }
}

let shared: RefundQueue | null = null;

/** The main window's refund queue; `patch` stores the result in the chat list. */
export function refundQueue(patch: (taskId: string, refund: CreditsRefund) => void): RefundQueue {
  if (!shared) {
    shared = new RefundQueue({
      post: (taskId, reason) => requestTaskRefund(taskId, reason),
      patch: (taskId, refund) => patch(taskId, refund),
      report: (record) => void reportError(record),
      now: () => Date.now(),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    });
  }
  return shared;
}

/** A task record's pending refund reason, if it is owed one. */
export function pendingRefundReason(task: unknown): string | null {
  const refund = (task as { creditsRefund?: { state?: unknown; reason?: unknown } } | null)?.creditsRefund;
  return refund?.state === "pending" && typeof refund.reason === "string" && refund.reason ? refund.reason : null;
}
