// One model client per task: numbers the calls, names the model from the
// tier ladder, retries what the backend marks as retryable and stops the
// native call when the user stops the task.

import { cancelNativeTool } from "../../catalog";
import { trackEvent } from "../../errors/telemetry";
import { chatCompletion } from "../../platform/native/model";
import {
  gatewayChatCompletion,
  isBackendError,
  isBillingPauseError,
  isCallInFlightError,
  isOfflineError,
  isProviderUnavailableError,
  isRateLimitedError,
  isRefundInFlightError,
  retryAfterSeconds,
} from "../../platform/backend";
import { randomUuid } from "../../platform/uuid";
import { stopError } from "../runtime/task";

export type Tier = "flash" | "plus" | "max";
export const TIERS: readonly Tier[] = ["flash", "plus", "max"];

export interface SaasMode {
  kind: "saas";
  model?: string | null;
  autoRouting?: boolean;
  maxOutputTokens?: number | null;
}
export interface ByokMode {
  kind: "byok";
  provider: { id: string; baseUrl: string; apiKey: string; model: string; maxOutputTokens?: number | null };
}
export type ModelMode = SaasMode | ByokMode;

export interface ModelToolCall {
  id: string;
  name: string;
  arguments: string;
}
export interface ModelReply {
  content: string | null;
  reasoning_content?: string | null;
  finish_reason?: string | null;
  tool_calls: ModelToolCall[];
  input_tokens?: number;
  cached_input_tokens?: number;
  output_tokens?: number;
  reasoning_tokens?: number;
  velora?: GatewayUsage | null;
}
export interface GatewayUsage {
  task_credits_used?: number;
  credits_written_off?: number;
  finished_on_us?: boolean;
  soft_limit_exceeded?: boolean;
  [field: string]: unknown;
}

export type RetryReason = "call_in_flight" | "refund_in_flight" | "rate_limited" | "provider_unavailable";
export interface RetryNotice {
  reason: RetryReason;
  seconds: number;
  attempt?: number;
  attempts?: number;
}

export class TierRouter {
  private index: number;
  constructor(start: string) {
    this.index = Math.max(0, TIERS.indexOf(start as Tier));
  }
  get tier(): Tier {
    return TIERS[this.index];
  }
  start(tier: string): void {
    this.index = Math.max(0, TIERS.indexOf(tier as Tier));
  }
  escalate(): { from: Tier; to: Tier } | null {
    if (this.index >= TIERS.length - 1) return null;
    const from = this.tier;
    this.index += 1;
    return { from, to: this.tier };
  }
}

/** Sleeps; a stop ends the sleep with the stop signal. */
export function sleep(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(stopError());
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(stopError());
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

/** Wait before provider retry n without a hint from the provider. */
export function providerBackoffMs(n: number, random: () => number = Math.random): number {
  return Math.round(Math.min(2_000 * 3 ** (n - 1) * (0.8 + 0.4 * random()), 15_000));
}

const CALL_IN_FLIGHT_LIMIT_MS = 180_000;
const REFUND_LIMIT_MS = 120_000;
const PROVIDER_HINT_LIMIT_MS = 15_000;

/** Normalises whatever the gateway answered into a reply the loop can read. */
export function normaliseReply(raw: unknown): ModelReply {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const calls = Array.isArray(r.tool_calls) ? r.tool_calls : [];
  const toolCalls: ModelToolCall[] = [];
  for (const item of calls) {
    if (!item || typeof item !== "object") continue;
    const c = item as Record<string, unknown>;
    const fn = (c.function && typeof c.function === "object" ? c.function : {}) as Record<string, unknown>;
    const name = typeof c.name === "string" ? c.name : typeof fn.name === "string" ? fn.name : "";
    const rawArgs = c.arguments ?? fn.arguments;
    const args = typeof rawArgs === "string" ? rawArgs : rawArgs === undefined || rawArgs === null ? "" : JSON.stringify(rawArgs);
    toolCalls.push({ id: typeof c.id === "string" ? c.id : "", name, arguments: args });
  }
  const content = typeof r.content === "string" ? r.content : Array.isArray(r.content) ? textOfParts(r.content) : null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    content,
    reasoning_content: typeof r.reasoning_content === "string" ? r.reasoning_content : null,
    finish_reason: typeof r.finish_reason === "string" ? r.finish_reason : null,
    tool_calls: toolCalls,
    input_tokens: num(r.input_tokens),
    cached_input_tokens: num(r.cached_input_tokens),
    output_tokens: num(r.output_tokens),
    reasoning_tokens: num(r.reasoning_tokens),
    velora: r.velora && typeof r.velora === "object" ? (r.velora as GatewayUsage) : null,
  };
}

function textOfParts(parts: unknown[]): string {
  return parts
    .map((p) => (typeof p === "string" ? p : p && typeof p === "object" && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : ""))
    .join("");
}

export class ModelClient {
  sequence = 0;
  readonly mode: ModelMode;
  readonly taskId: string;
  readonly tierRouter: TierRouter | null;
  lastGatewayUsage: GatewayUsage | null = null;
  onRetry: ((notice: RetryNotice) => void) | null = null;
  onBillingPause: ((error: unknown, signal: AbortSignal) => Promise<void>) | null = null;
  random: () => number = Math.random;

  constructor(mode: ModelMode, taskId: string, startTier: Tier = "plus") {
    this.mode = mode;
    this.taskId = taskId;
    this.tierRouter = mode.kind === "saas" && mode.autoRouting && !mode.model ? new TierRouter(startTier) : null;
  }

  get identity(): { provider: string; model: string; endpoint: string } {
    if (this.mode.kind === "saas") return { provider: "velora", model: this.mode.model || "auto", endpoint: "backend" };
    return { provider: this.mode.provider.id, model: this.mode.provider.model, endpoint: this.mode.provider.baseUrl };
  }

  get sendsDataOutsideDevice(): boolean {
    if (this.mode.kind === "saas") return true;
    return !/^[a-z]+:\/\/(localhost|127\.0\.0\.1|\[::1\])(?=[:/]|$)/i.test(this.mode.provider.baseUrl);
  }

  get gatewayUsage(): GatewayUsage | null {
    return this.lastGatewayUsage;
  }

  get routingTier(): Tier | null {
    return this.tierRouter?.tier ?? null;
  }

  adoptInitialTier(tier: Tier): boolean {
    if (this.sequence !== 0 || !this.tierRouter || this.tierRouter.tier === tier) return false;
    this.tierRouter.start(tier);
    return true;
  }

  escalateTier(): { from: Tier; to: Tier } | null {
    return this.tierRouter?.escalate() ?? null;
  }

  /** The model name the tool loop sends; null lets the gateway command send "auto". */
  modelName(): string | null {
    if (this.mode.kind !== "saas") return this.mode.provider.model;
    if (this.mode.model) return this.mode.model;
    return this.tierRouter ? `auto:${this.tierRouter.tier}` : null;
  }

  async complete(messages: unknown[], tools: unknown[], signal: AbortSignal): Promise<ModelReply> {
    if (this.mode.kind === "byok") return this.completeByok(messages, tools, signal);
    this.sequence += 1;
    const callId = `${this.taskId}-${this.sequence}`;
    let cancelled = false;
    const onAbort = () => {
      if (cancelled) return;
      cancelled = true;
      void cancelNativeTool(callId);
    };
    signal.addEventListener("abort", onAbort);
    try {
      return await this.completeSaas(messages, tools, signal, callId);
    } finally {
      signal.removeEventListener("abort", onAbort);
    }
  }

  private async completeSaas(messages: unknown[], tools: unknown[], signal: AbortSignal, callId: string): Promise<ModelReply> {
    let attempt = 0;
    let inFlightWait = 0;
    let inFlightStep = 0;
    let providerRetries = 0;
    let refundWait = 0;
    let refundStep = 0;
    let lastError: unknown = null;
    const mode = this.mode as SaasMode;
    while (attempt < 2) {
      if (signal.aborted) throw stopError();
      try {
        const raw = await raceStop(
          gatewayChatCompletion({
            taskId: this.taskId,
            callId,
            messages,
            tools,
            maxTokens: mode.maxOutputTokens ?? null,
            model: this.modelName(),
          }),
          signal,
        );
        const reply = normaliseReply(raw);
        this.lastGatewayUsage = reply.velora ?? null;
        if (refundStep > 0) {
          trackEvent("model_refund_wait", { call_id: callId, attempts: refundStep, waited_ms: refundWait * 1000, resolved: true }, this.taskId);
        }
        return reply;
      } catch (error) {
        if (signal.aborted) throw stopError();
        lastError = error;
        if (isCallInFlightError(error) && inFlightWait < CALL_IN_FLIGHT_LIMIT_MS) {
          const r = retryAfterSeconds(error, 2);
          const w = Math.min(r * 2 ** inFlightStep, 30);
          inFlightStep += 1;
          inFlightWait += w * 1000;
          this.onRetry?.({ reason: "call_in_flight", seconds: w });
          await sleep(w * 1000, signal);
          continue;
        }
        if (isRefundInFlightError(error)) {
          const left = Math.floor((REFUND_LIMIT_MS - refundWait * 1000) / 1000);
          if (left > 0) {
            const w = Math.min(3 * 2 ** refundStep, 30, left);
            refundStep += 1;
            refundWait += w;
            this.onRetry?.({ reason: "refund_in_flight", seconds: w });
            await sleep(w * 1000, signal);
            continue;
          }
          trackEvent("model_refund_wait", { call_id: callId, attempts: refundStep, waited_ms: refundWait * 1000, resolved: false }, this.taskId);
          throw error;
        }
        if (isRateLimitedError(error) && attempt === 0) {
          const w = retryAfterSeconds(error, 15);
          this.onRetry?.({ reason: "rate_limited", seconds: w });
          attempt += 1;
          await sleep(w * 1000, signal);
          continue;
        }
        if (isProviderUnavailableError(error) && providerRetries < 2) {
          const hinted = hintSeconds(error);
          const h = hinted * 1000;
          if (h <= PROVIDER_HINT_LIMIT_MS) {
            providerRetries += 1;
            const w = h > 0 ? h : providerBackoffMs(providerRetries, this.random);
            this.onRetry?.({ reason: "provider_unavailable", seconds: Math.max(1, Math.round(w / 1000)), attempt: providerRetries + 1, attempts: 3 });
            await sleep(w, signal);
            continue;
          }
        }
        if (isBillingPauseError(error) && this.onBillingPause) {
          await this.onBillingPause(error, signal);
          continue;
        }
        if (isBackendError(error) && error.code === "bad_response") {
          trackEvent("model_response_unreadable", { status: error.status ?? 0, details: error.details ?? null, call_id: callId }, this.taskId);
        }
        if (isOfflineError(error) && attempt === 0) {
          attempt += 1;
          continue;
        }
        throw error;
      }
    }
    throw lastError;
  }

  private async completeByok(messages: unknown[], tools: unknown[], signal: AbortSignal): Promise<ModelReply> {
    const provider = (this.mode as ByokMode).provider;
    if (!/^https?:\/\//i.test(provider.baseUrl)) throw new Error("API endpoint должен начинаться с http:// или https://");
    const callId = `byok-${randomUuid()}`;
    const onAbort = () => void cancelNativeTool(callId);
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      const raw = await raceStop(
        chatCompletion({
          base_url: provider.baseUrl,
          api_key: provider.apiKey,
          model: provider.model,
          messages,
          tools,
          max_tokens: provider.maxOutputTokens ?? null,
          call_id: callId,
        }),
        signal,
      );
      return normaliseReply(raw);
    } finally {
      signal.removeEventListener("abort", onAbort);
    }
  }
}

function hintSeconds(error: unknown): number {
  const details = isBackendError(error) && error.details && typeof error.details === "object" ? (error.details as Record<string, unknown>) : {};
  const s = details.retryAfterSeconds;
  return typeof s === "number" && Number.isFinite(s) && s > 0 ? s : 0;
}

/** The call's own answer, or the stop signal as soon as the task stops. */
export function raceStop<T>(promise: Promise<T>, signal: AbortSignal): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) {
      promise.catch(() => undefined);
      return reject(stopError());
    }
    const onAbort = () => reject(stopError());
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(e);
      },
    );
  });
}
