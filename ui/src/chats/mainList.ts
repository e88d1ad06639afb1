// The one chat list of the main window and its React binding.

import { useSyncExternalStore } from "react";
import { preloadedChats } from "./preload";
import { ChatList, type ChatListSnapshot } from "./store";

let main: ChatList | null = null;

/** The main window's chat list, created on first use from the start-up preload. */
export function mainChatList(): ChatList {
  if (main) return main;
  const list = new ChatList({ preload: preloadedChats() });
  main = list;
  if (typeof window !== "undefined") {
    // The last chance to save: the page is going away.
    window.addEventListener("pagehide", () => void list.saveNow());
    window.addEventListener("beforeunload", () => void list.saveNow());
  }
  return list;
}

/** Drops the main list (tests). */
export function resetMainChatList(): void {
  main = null;
}

/** The chat list as React state; a component re-renders when the list or the active chat changes. */
export function useChatList(list: ChatList = mainChatList()): ChatListSnapshot & { list: ChatList } {
  const snapshot = useSyncExternalStore(list.subscribe, list.getSnapshot);
  return { ...snapshot, list };
}
