// What every model reply of a task costs, whichever role asked: its token
// counts and the backend's usage record. The credits shown for a task and the
// soft-limit warning come from the record, so no reply may bypass this.

import { dictionary } from "../../i18n/language";
import type { Dictionary } from "../../i18n/dictionaries";
import type { ModelReply } from "../model/client";
import type { AgentTask, EventKind, LogEntry, LogKind } from "./task";

type CreditsText = { [K in keyof Dictionary["run"]["credits"]]: Dictionary["run"]["credits"][K] extends string ? K : never }[keyof Dictionary["run"]["credits"]];

/** Log keys of a credits line, so the log can be shown again in the other language. */
export function creditsKeys(title: CreditsText, detail: CreditsText): { titleKey: string; detailKey: string } {
  return { titleKey: `run.credits.${title}`, detailKey: `run.credits.${detail}` };
}

export interface UsageHost {
  readonly task: AgentTask | null;
  /** Whether the backend said it finishes this task at its own expense. */
  finishedOnUs: boolean;
  readonly callbacks: { onGatewayUsage?: (usage: unknown) => void };
  patch(fields: Partial<AgentTask>): void;
  log(kind: LogKind, title: string, detail?: string | null, extra?: Partial<LogEntry>): void;
  event(kind: EventKind, label?: string): void;
}

export type UsageReply = Pick<ModelReply, "input_tokens" | "cached_input_tokens" | "output_tokens" | "reasoning_tokens" | "velora">;

/** Adds one reply's tokens and credits to the running task. */
export function addUsage(rt: UsageHost, reply: UsageReply): void {
  if (!rt.task) return;
  const u = rt.task.usage;
  const input = reply.input_tokens ?? 0;
  const output = reply.output_tokens ?? 0;
  const reasoning = Math.min(output, reply.reasoning_tokens ?? 0);
  rt.patch({
    usage: {
      inputTokens: u.inputTokens + input,
      cachedInputTokens: u.cachedInputTokens + Math.min(input, reply.cached_input_tokens ?? 0),
      outputTokens: u.outputTokens + output,
      ...(u.reasoningTokens !== undefined || reasoning > 0 ? { reasoningTokens: (u.reasoningTokens ?? 0) + reasoning } : {}),
    },
  });
  const v = reply.velora;
  if (!v) return;
  const t = dictionary().run.credits;
  if (typeof v.task_credits_used === "number") rt.patch({ creditsUsed: v.task_credits_used });
  if (typeof v.credits_written_off === "number" && v.credits_written_off > 0) {
    rt.patch({ creditsWrittenOff: (rt.task.creditsWrittenOff ?? 0) + v.credits_written_off });
  }
  if (v.finished_on_us && !rt.finishedOnUs) {
    rt.finishedOnUs = true;
    rt.log("system", t.finishOnUs, t.finishOnUsDetail, creditsKeys("finishOnUs", "finishOnUsDetail"));
    rt.event("credits_finished_on_us", t.finishOnUs);
  }
  if (v.soft_limit_exceeded) rt.log("system", t.softLimit, t.softLimitDetail, creditsKeys("softLimit", "softLimitDetail"));
  rt.callbacks.onGatewayUsage?.(v);
}
