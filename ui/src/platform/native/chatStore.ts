// The chat store's callers test for the shell themselves (the disk store is
// only on inside it), so these wrappers pass straight through.
import { invoke } from "../../ipc/core";

export interface ChatStoreLoad {
  chats: string[] | null;
  /** Ids of the chat files the load could not read and moved to "removed". */
  setAside: string[];
}

export function chatStoreLoad(): Promise<ChatStoreLoad> {
  return invoke<unknown>("chat_store_load", { withSetAside: true }).then((answer) => {
    // A shell that answers with the bare list knows nothing of set-aside chats.
    if (answer === null || Array.isArray(answer)) return { chats: answer as string[] | null, setAside: [] };
    const a = answer as { chats?: unknown; setAside?: unknown };
    return {
      chats: Array.isArray(a.chats) ? (a.chats as string[]) : null,
      setAside: Array.isArray(a.setAside) ? a.setAside.filter((id): id is string => typeof id === "string") : [],
    };
  });
}

export function chatStoreWrite(chatId: string, content: string): Promise<void> {
  return invoke("chat_store_write", { chatId, content }).then(() => undefined);
}

export function chatStoreIndex(ids: string[]): Promise<void> {
  return invoke("chat_store_index", { ids }).then(() => undefined);
}
