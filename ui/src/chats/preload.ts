// The chat history is read from the native store once, before the main
// window's first render. The answer decides for the whole run whether chats
// live on disk: a store that does not answer in time leaves them in page
// storage, even if it answers later.

import { isDesktopShell } from "../ipc/core";
import { chatStoreLoad } from "../platform/native/chatStore";
import { noteStoredText } from "./nameForm";

export const PRELOAD_LIMIT_MS = 3000;
/**
 * Chats read at start; older ones stay on disk, named in the index, until the list asks for them:
 * a long history costs the start no more than its newest chats do.
 */
export const STARTUP_CHATS = 100;

export type StoredChat = Record<string, unknown> & { id: string };

export interface ChatPreload {
  diskStore: boolean;
  chats: StoredChat[];
  /** Chats that could not be read at start: set aside in the store's "removed" folder, not shown. */
  setAside?: number;
  /** Ids of the stored chats not read at start, in the store's order. */
  rest?: string[];
}

let result: ChatPreload = { diskStore: false, chats: [], setAside: 0 };

export function parseChats(texts: unknown): { chats: StoredChat[]; damaged: number } {
  if (!Array.isArray(texts)) return { chats: [], damaged: 0 };
  const chats: StoredChat[] = [];
  let damaged = 0;
  for (const text of texts) {
    try {
      const value = typeof text === "string" ? (JSON.parse(text) as unknown) : null;
      if (value && typeof value === "object" && !Array.isArray(value) && typeof (value as { id?: unknown }).id === "string") {
        noteStoredText(value, text as string);
        chats.push(value as StoredChat);
        continue;
      }
    } catch {
      // counted below
    }
    // A damaged chat is skipped (the others still load); the next save of the list moves its file aside.
    damaged += 1;
  }
  return { chats, damaged };
}

/** Reads the stored chats; resolves when read, failed or out of time, never rejects. */
export function preloadChatStore(limitMs: number = PRELOAD_LIMIT_MS): Promise<ChatPreload> {
  result = { diskStore: false, chats: [], setAside: 0 };
  if (!isDesktopShell()) return Promise.resolve(result);
  return new Promise<ChatPreload>((resolve) => {
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      resolve(result);
    }, limitMs);
    chatStoreLoad(STARTUP_CHATS).then(
      (loaded) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        const parsed = parseChats(loaded.chats);
        result = { diskStore: true, chats: parsed.chats, setAside: parsed.damaged + loaded.setAside.length };
        if (loaded.rest.length > 0) result.rest = loaded.rest;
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
