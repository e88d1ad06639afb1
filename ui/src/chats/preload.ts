// The chat history is read from the native store once, before the main
// window's first render. The answer decides for the whole run whether chats
// live on disk: a store that does not answer in time leaves them in page
// storage, even if it answers later.

import { isDesktopShell } from "../ipc/core";
import { chatStoreLoad } from "../platform/native/chatStore";

export const PRELOAD_LIMIT_MS = 3000;

export type StoredChat = Record<string, unknown> & { id: string };

export interface ChatPreload {
  diskStore: boolean;
  chats: StoredChat[];
}

let result: ChatPreload = { diskStore: false, chats: [] };

function parseChats(texts: unknown): StoredChat[] {
  if (!Array.isArray(texts)) return [];
  const chats: StoredChat[] = [];
  for (const text of texts) {
    if (typeof text !== "string") continue;
    try {
      const value = JSON.parse(text) as unknown;
      if (value && typeof value === "object" && !Array.isArray(value) && typeof (value as { id?: unknown }).id === "string") {
        chats.push(value as StoredChat);
      }
    } catch {
      // a damaged chat file is skipped; the others still load
    }
  }
  return chats;
}

/** Reads the stored chats; resolves when read, failed or out of time, never rejects. */
export function preloadChatStore(limitMs: number = PRELOAD_LIMIT_MS): Promise<ChatPreload> {
  result = { diskStore: false, chats: [] };
  if (!isDesktopShell()) return Promise.resolve(result);
  return new Promise<ChatPreload>((resolve) => {
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      resolve(result);
    }, limitMs);
    chatStoreLoad().then(
      (texts) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        result = { diskStore: true, chats: parseChats(texts) };
        resolve(result);
      },
      (err: unknown) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        console.error("Chat history could not be read from disk", err);
        resolve(result);
      },
    );
  });
}

/** What the start-up preload found. */
export function preloadedChats(): ChatPreload {
  return result;
}
