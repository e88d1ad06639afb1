// A chat grown past what the store reads back as one file keeps its newest exchanges; the earlier
// ones move, whole and unchanged, to a chat of their own, and the chat says where they went.
// Nothing of the history is dropped.

import { dictionary } from "../i18n/language";
import { randomUuid } from "../platform/uuid";
import { headBytes, messageBytes } from "./stored";
import { displayTitle } from "./titles";
import type { ChatRecord, MessageRecord } from "./types";

// Room kept for the note that says where the earlier messages went.
const NOTE_ROOM = 4_096;

export interface EarlierSplit {
  /** The chat itself, its id kept: the note first, then its newest exchanges. */
  kept: ChatRecord;
  /** The earlier messages, in a chat of their own. */
  aside: ChatRecord;
}

/**
 * Splits a chat whose stored text is over `limit` bytes: it keeps, from a request of the user on,
 * as many of its newest messages as fill half the limit (at least its last request and what
 * follows), so that it has room to grow before it is split again. Null when even its last
 * exchange alone is over the limit, or there is nothing earlier to move.
 */
export function splitEarlier(chat: ChatRecord, limit: number): EarlierSplit | null {
  const messages = chat.messages;
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  if (lastUser <= 0) return null;
  const room = headBytes(chat) + NOTE_ROOM;
  let kept = room;
  for (let i = lastUser; i < messages.length; i++) kept += messageBytes(messages[i]);
  if (kept > limit) return null;
  let cut = lastUser;
  for (let i = lastUser - 1; i >= 1; i--) {
    kept += messageBytes(messages[i]);
    if (kept > limit / 2) break;
    if (messages[i].role === "user") cut = i;
  }
  const earlier = messages.slice(0, cut);
  const newest = messages.slice(cut);
  const t = dictionary().chat.earlier;
  const title = t.title(displayTitle(chat));
  const aside: ChatRecord = {
    ...chat,
    id: randomUuid(),
    title,
    titleSource: "user",
    updatedAt: lastTime(earlier) ?? chat.createdAt,
    messages: earlier,
  };
  const note: MessageRecord = { id: randomUuid(), role: "assistant", content: t.moved(title), createdAt: newest[0].createdAt };
  return { kept: { ...chat, messages: [note, ...newest] }, aside };
}

function lastTime(messages: readonly MessageRecord[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) if (typeof messages[i].createdAt === "string" && messages[i].createdAt) return messages[i].createdAt;
  return null;
}
