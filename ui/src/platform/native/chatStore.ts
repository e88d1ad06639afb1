// The chat store's callers test for the shell themselves (the disk store is
// only on inside it), so these wrappers pass straight through.
import { invoke } from "../../ipc/core";

export interface ChatStoreLoad {
  chats: string[] | null;
  /** Ids of the chat files the load could not read and moved to "removed". */
  setAside: string[];
  /** Ids of the stored chats the load left unread, in the store's order: read later by id. */
  rest: string[];
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : []);

function readAnswer(answer: unknown): ChatStoreLoad {
  // A shell that answers with the bare list knows nothing of set-aside chats.
  if (answer === null || Array.isArray(answer)) return { chats: answer as string[] | null, setAside: [], rest: [] };
  const a = answer as { chats?: unknown; setAside?: unknown; rest?: unknown };
  return { chats: Array.isArray(a.chats) ? (a.chats as string[]) : null, setAside: texts(a.setAside), rest: texts(a.rest) };
}

/** The store's first `first` chats and the ids of the rest (a shell that reads everything names no rest). */
export function chatStoreLoad(first: number): Promise<ChatStoreLoad> {
  return invoke<unknown>("chat_store_load", { withSetAside: true, first }).then(readAnswer);
}

/** The stored chats of these ids that can be read, in that order. */
export function chatStoreRead(ids: string[]): Promise<ChatStoreLoad> {
  return invoke<unknown>("chat_store_load", { withSetAside: true, ids }).then(readAnswer);
}

export function chatStoreWrite(chatId: string, content: string): Promise<void> {
  return invoke("chat_store_write", { chatId, content }).then(() => undefined);
}

export function chatStoreIndex(ids: string[]): Promise<void> {
  return invoke("chat_store_index", { ids }).then(() => undefined);
}
