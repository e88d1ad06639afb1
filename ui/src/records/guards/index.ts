// What keeps an agent's write from being doubled or invented: record ids made
// from the call that writes them (a replayed call finds its records already
// there), the restart check, and whether the user really answered yes to the
// question a tool asked.

import { randomUuid } from "../../platform/uuid";

export interface OpTag {
  /** "{scope}:{batch}:{call id}" */
  id: string;
  scope: string;
  /** Present only when the task was restarted after a failure. */
  retry?: { mine(op: string): boolean };
}

export interface Confirmation {
  allowed: boolean;
  asked: string;
  answers: string[];
}

export interface TaskToolCall {
  call: { name: string; args?: unknown };
  result: { ok: boolean; data?: unknown; error?: string };
}

/** The public cyrb128 string hash: four 32-bit lanes. */
export function cyrb128(text: string): [number, number, number, number] {
  let h1 = 1779033703;
  let h2 = 3144134277;
  let h3 = 1013904242;
  let h4 = 2773480762;
  for (let i = 0; i < text.length; i++) {
    const k = text.charCodeAt(i);
    h1 = h2 ^ Math.imul(h1 ^ k, 597399067);
    h2 = h3 ^ Math.imul(h2 ^ k, 2869860233);
    h3 = h4 ^ Math.imul(h3 ^ k, 951274213);
    h4 = h1 ^ Math.imul(h4 ^ k, 2716044179);
  }
  h1 = Math.imul(h3 ^ (h1 >>> 18), 597399067);
  h2 = Math.imul(h4 ^ (h2 >>> 22), 2869860233);
  h3 = Math.imul(h1 ^ (h3 >>> 17), 951274213);
  h4 = Math.imul(h2 ^ (h4 >>> 19), 2716044179);
  h1 ^= h2 ^ h3 ^ h4;
  h2 ^= h1;
  h3 ^= h1;
  h4 ^= h1;
  return [h1 >>> 0, h2 >>> 0, h3 >>> 0, h4 >>> 0];
}

/** A UUID-shaped id derived from a text. */
export function hashedUuid(text: string): string {
  const hex = cyrb128(text)
    .map((n) => n.toString(16).padStart(8, "0"))
    .join("")
    .split("");
  hex[12] = "8";
  hex[16] = ((parseInt(hex[16], 16) & 3) | 8).toString(16);
  const h = hex.join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

/** The id of a call's index-th record: fixed by the tag, else a fresh random one. */
export function recordId(tag: OpTag | null | undefined, index: number, fallback: () => string = randomUuid): string {
  return tag ? hashedUuid(`${tag.id}#${index}`) : fallback();
}

/** The record was written by this very call. */
export function alreadyDone(tag: OpTag | null | undefined, op: unknown): boolean {
  return !!tag && typeof op === "string" && op === tag.id;
}

/** The record was written by this task's run that failed before the restart. */
export function doneBeforeRestart(tag: OpTag | null | undefined, op: unknown): boolean {
  if (!tag?.retry || typeof op !== "string") return false;
  return op.startsWith(`${tag.scope}:`) && op !== tag.id && !tag.retry.mine(op);
}

export function restartRefusal(descriptions: readonly string[]): string {
  return `retry — задача прервалась и запущена заново, а это уже сделано до сбоя: ${descriptions.join("; ")}. Второй раз не записываю. Скажи человеку, что это уже сделано; если нужно ещё одно такое же — пусть попросит отдельно.`;
}

const QUESTION_KEYS = ["needs_confirmation", "date_mismatch", "duplicate", "receipt_choices"];

function answersOf(data: unknown): string[] {
  const answers = (data as { answers?: unknown } | null)?.answers;
  if (!answers || typeof answers !== "object") return [];
  const out: string[] = [];
  for (const v of Object.values(answers as Record<string, unknown>)) {
    for (const item of Array.isArray(v) ? v : [v]) if (typeof item === "string" && item.trim()) out.push(item);
  }
  return out;
}

/** Whether the user answered yes after this tool last asked. */
export function confirmationFor(tool: string, calls: readonly TaskToolCall[]): Confirmation {
  let asked: string | null = null;
  let answers: string[] = [];
  for (const e of calls) {
    if (e.call.name === "ask_user") {
      if (e.result.ok) answers.push(...answersOf(e.result.data));
      continue;
    }
    const data = e.result.data;
    if (e.call.name === tool && !e.result.ok && data && typeof data === "object" && !Array.isArray(data) && QUESTION_KEYS.some((k) => k in data)) {
      asked = JSON.stringify(data);
      answers = [];
    }
  }
  if (asked === null) return { allowed: false, asked: "", answers: [] };
  return { allowed: answers.some((a) => !isRefusal(a)), asked, answers };
}

const REFUSAL = /^(?:нет(?![а-яё])|не(?:\s|$)|отмен|ничего\s+не|no(?![a-z])|cancel|don'?t|skip)/i;

/** An answer that says no. */
export function isRefusal(answer: string): boolean {
  return REFUSAL.test(answer.trimStart().toLowerCase());
}

export function confirmed(confirmation: Confirmation | null | undefined, text?: string | null): boolean {
  if (!confirmation) return true;
  if (!confirmation.allowed) return false;
  return text ? confirmation.asked.includes(text) : true;
}
