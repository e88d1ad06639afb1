// Who an email_send call will actually write to, found before the card asks: the addresses the
// call gives, or, where the program takes them from elsewhere, the saved draft's or the answered
// message's, the way the native side fills them in (reply: its author; reply to all: also its
// other recipients but the user's own address). Only read-only mail calls are used.

import { executeNativeTool } from "../../catalog";
import { randomUuid } from "../../platform/uuid";

type Args = Record<string, unknown>;

/** What email_read answers that matters here. */
export interface ReadMessage {
  account?: unknown;
  headers?: { from_address?: unknown; to?: unknown; cc?: unknown };
}

export type ReadMail = (args: Args) => Promise<ReadMessage | null>;

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);

function entries(value: unknown): string[] {
  if (typeof value === "string") return value.trim() ? [value.trim()] : [];
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is string => typeof v === "string" && v.trim() !== "").map((v) => v.trim());
}

/** The address inside the last angle brackets, or the whole text. */
function bare(entry: string): string {
  const lt = entry.lastIndexOf("<");
  const gt = entry.lastIndexOf(">");
  return lt >= 0 && gt > lt ? entry.slice(lt + 1, gt).trim() : entry.trim();
}

/** A message id as the native side reads it: an optional "+", then digits, at most 2^32 - 1. */
function messageId(value: unknown): string | null {
  const t = text(value);
  if (t === null || !/^\+?\d+$/.test(t)) return null;
  const n = Number(t.replace(/^\+/, ""));
  return n <= 4294967295 ? String(n) : null;
}

function sameAddress(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

/**
 * The recipients the call will use, in To, Cc, Bcc order; null when the program takes them from
 * a message that could not be read here, or the call names nobody at all.
 */
export async function sendRecipients(args: Args, read: ReadMail): Promise<string[] | null> {
  const account = text(args.account);
  const withAccount = (a: Args): Args => (account === null ? a : { ...a, account });
  if (typeof args.draft_id === "number" && Number.isFinite(args.draft_id)) {
    const id = Math.trunc(Math.min(Math.max(args.draft_id, 0), 4294967295));
    const draft = await read(withAccount({ id: String(id), folder: "drafts" }));
    if (!draft) return null;
    const found = [...entries(draft.headers?.to), ...entries(draft.headers?.cc)];
    return found.length > 0 ? found : null;
  }
  let to = entries(args.recipients);
  let cc = entries(args.cc);
  const bcc = entries(args.bcc);
  const replyTo = typeof args.reply_to === "string" ? messageId(args.reply_to) : null;
  if (replyTo !== null && (to.length === 0 || (cc.length === 0 && args.reply_all === true))) {
    const answered = await read(withAccount(text(args.folder) === null ? { id: replyTo } : { id: replyTo, folder: args.folder }));
    if (!answered) return null;
    const from = text(answered.headers?.from_address) ?? "";
    const own = text(answered.account) ?? "";
    if (to.length === 0 && from) to = [from];
    if (cc.length === 0 && args.reply_all === true) {
      const others: string[] = [];
      for (const entry of [...entries(answered.headers?.to), ...entries(answered.headers?.cc)]) {
        const address = bare(entry);
        if (!address || sameAddress(address, own) || sameAddress(address, from)) continue;
        if (others.some((o) => sameAddress(o, address))) continue;
        others.push(address);
      }
      cc = others;
    }
  }
  const all = [...to, ...cc, ...bcc];
  return all.length > 0 ? all : null;
}

/** email_read through the native side, for the card only; a refusal counts as unknown. */
export function nativeReader(taskId: () => string | null): ReadMail {
  return async (args) => {
    try {
      const answer = await executeNativeTool<ReadMessage>({ id: randomUuid(), name: "email_read", args }, null, null, taskId());
      return answer.ok && answer.data && typeof answer.data === "object" ? answer.data : null;
    } catch {
      return null;
    }
  };
}
