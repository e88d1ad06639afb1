// The chat store's callers test for the shell themselves (the disk store is
// only on inside it), so these wrappers pass straight through.
import { invoke } from "../../ipc/core";

export function chatStoreLoad(): Promise<string[] | null> {
  return invoke<string[] | null>("chat_store_load");
}

export function chatStoreWrite(chatId: string, content: string): Promise<void> {
  return invoke("chat_store_write", { chatId, content }).then(() => undefined);
}

export function chatStoreIndex(ids: string[]): Promise<void> {
  return invoke("chat_store_index", { ids }).then(() => undefined);
}
