// The active chat's browser pane in the workspace: shown while the native side reports the chat's
// pane open ("browser-panel-state", the agent's browser_show and billing included), with the
// page's own pane laid under the native view. The chat header's toggle opens and closes it, and
// one chat at a time may have its pane expanded over the whole window.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  browserPanelClose,
  browserPanelCreate,
  browserPanelShow,
  browserPanelStatus,
  onBrowserPanelState,
  type BrowserPanelState,
} from "../../platform/native/browser";
import { BrowserPane } from "./BrowserPane";
import { nativeText } from "../../i18n/native";

export interface WorkspaceBrowser {
  shown: boolean;
  expanded: boolean;
  overlay: boolean;
  content?: ReactNode;
}

export interface BrowserPaneControl extends WorkspaceBrowser {
  /** The active chat's pane is open (whether or not this screen shows it now). */
  open: boolean;
  /** The chat header's toggle: closes an open pane, shows an existing one or creates one. */
  toggle(): void;
  /** Why the toggle's last press did nothing (the program's own sentence), until it is put away. */
  refusal: string | null;
  dismissRefusal(): void;
}

export interface BrowserPaneOptions {
  popoverOpen?: boolean;
  /** Nothing of the window stands in the pane's way (no record section, search or dialog). */
  visible?: boolean;
  /** A payment page is open: the pane is never shown expanded then. */
  paying?: boolean;
}

export function useBrowserPane(chatId: string | null, options: BrowserPaneOptions = {}): BrowserPaneControl {
  const { popoverOpen = false, visible = true, paying = false } = options;
  const [states, setStates] = useState<Record<string, BrowserPanelState>>({});
  const [expandedChat, setExpandedChat] = useState<string | null>(null);
  const toggling = useRef(false);
  // A pane the program could not make (short of open files, say) is said to the user, who pressed for it.
  const [refusal, setRefusal] = useState<string | null>(null);
  const dismissRefusal = useCallback(() => setRefusal(null), []);

  const take = useCallback((state: BrowserPanelState) => {
    // The status answer does not say where «Назад» and «Вперёд» lead; the state events of the same page do.
    setStates((all) => {
      const before = all[state.chatId];
      const same = !!before && before.url === state.url;
      const canGoBack = state.canGoBack ?? (same ? before.canGoBack : undefined);
      const canGoForward = state.canGoForward ?? (same ? before.canGoForward : undefined);
      return {
        ...all,
        [state.chatId]: {
          ...state,
          ...(canGoBack === undefined ? {} : { canGoBack }),
          ...(canGoForward === undefined ? {} : { canGoForward }),
        },
      };
    });
    // A pane reported closed is no longer the expanded one.
    if (!state.open) setExpandedChat((id) => (id === state.chatId ? null : id));
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void onBrowserPanelState(take)
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [take]);

  // A chat opened again picks up a pane the agent or billing opened meanwhile.
  useEffect(() => {
    if (!chatId) return;
    let gone = false;
    void browserPanelStatus(chatId)
      .then((state) => {
        if (!gone) take(state);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [chatId, take]);

  const toggle = useCallback(() => {
    if (!chatId || toggling.current) return;
    toggling.current = true;
    void (async () => {
      try {
        const now = await browserPanelStatus(chatId);
        if (now.open) await browserPanelClose(chatId);
        else if (now.exists) await browserPanelShow(chatId);
        else await browserPanelCreate(chatId);
        // The state event says the same; asking again keeps the header right without one.
        take(await browserPanelStatus(chatId));
        setRefusal(null);
      } catch (error) {
        console.error("Не удалось переключить встроенный браузер", error);
        const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
        setRefusal(text.trim() ? nativeText(text.trim()) : null);
      } finally {
        toggling.current = false;
      }
    })();
  }, [chatId, take]);

  const state = chatId ? states[chatId] : undefined;
  const open = !!state && state.exists && state.open;
  if (!chatId || !open || !visible) return { shown: false, expanded: false, overlay: false, open, toggle, refusal, dismissRefusal };
  const expanded = !paying && expandedChat === chatId;
  return {
    shown: true,
    expanded,
    overlay: false,
    open,
    toggle,
    refusal,
    dismissRefusal,
    content: (
      <BrowserPane
        chatId={chatId}
        url={state.url}
        canGoBack={state.canGoBack !== false}
        canGoForward={state.canGoForward === true}
        expanded={expanded}
        onToggleExpanded={paying ? undefined : () => setExpandedChat((id) => (id === chatId ? null : chatId))}
        popoverOpen={popoverOpen}
      />
    ),
  };
}
