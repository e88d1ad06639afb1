// A chat's text as the native store keeps it, and its size in the store's own measure.

import { randomUuid } from "../platform/uuid";
import { utf8Length } from "../records/vault/VaultSync";
import { slimTask } from "./slim";
import type { ChatRecord, MessageRecord } from "./types";

/**
 * The largest chat file the native store reads back (bytes of UTF-8): a larger one is set aside at
 * the next start. Up to it, a chat is written whole.
 */
export const STORE_READ_LIMIT_BYTES = 67_108_864;

// Each message's stored text, kept while the message object lives: a save of a long chat joins the
// texts of the messages that did not change instead of writing them out again.
const messageTexts = new WeakMap<MessageRecord, string>();
const MESSAGES_MARK = `\u0000messages-${randomUuid()}\u0000`;

export function messageText(message: MessageRecord): string {
  let text = messageTexts.get(message);
  if (text === undefined) {
    text = JSON.stringify(message.task ? { ...message, task: slimTask(message.task) } : message);
    messageTexts.set(message, text);
  }
  return text;
}

/** The chat's members without its messages, and where they go. */
function headOf(chat: ChatRecord): [string, string] {
  const head = JSON.stringify({ ...chat, messages: MESSAGES_MARK });
  const at = head.indexOf(JSON.stringify(MESSAGES_MARK));
  return [head.slice(0, at), head.slice(at + JSON.stringify(MESSAGES_MARK).length)];
}

/** The chat's JSON text in its stored form: every message, its tasks slimmed for storage. */
export function serialiseForDisk(chat: ChatRecord): string {
  const [before, after] = headOf(chat);
  return `${before}[${chat.messages.map(messageText).join(",")}]${after}`;
}

/** The size of one message in the stored text, in bytes, with its comma. */
export const messageBytes = (message: MessageRecord): number => utf8Length(messageText(message)) + 1;

/** Whether the chat's stored text takes more than `limit` bytes, counted from its parts. */
export function storedOver(chat: ChatRecord, limit: number): boolean {
  const [before, after] = headOf(chat);
  let chars = before.length + after.length + 2;
  for (const m of chat.messages) chars += messageText(m).length + 1;
  // A UTF-16 unit takes one to three bytes (a pair of them four): most chats are decided by their length.
  if (chars > limit) return true;
  if (chars * 3 <= limit) return false;
  let bytes = utf8Length(before) + utf8Length(after) + 2;
  for (const m of chat.messages) bytes += messageBytes(m);
  return bytes > limit;
}

/** The bytes of a chat's members other than its messages. */
export function headBytes(chat: ChatRecord): number {
  const [before, after] = headOf(chat);
  return utf8Length(before) + utf8Length(after) + 2;
}
