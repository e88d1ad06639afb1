// The active chat's browser pane in the workspace: shown while the native side reports the chat's
// pane open ("browser-panel-state", the agent's browser_show and billing included), with the
// page's own pane laid under the native view.

import { useEffect, useState, type ReactNode } from "react";
import { browserPanelStatus, onBrowserPanelState, type BrowserPanelState } from "../../platform/native/browser";
import { BrowserPane } from "./BrowserPane";

export interface WorkspaceBrowser {
  shown: boolean;
  expanded: boolean;
  overlay: boolean;
  content?: ReactNode;
}

export function useBrowserPane(chatId: string | null, popoverOpen = false): WorkspaceBrowser {
  const [states, setStates] = useState<Record<string, BrowserPanelState>>({});
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void onBrowserPanelState((state) => setStates((all) => ({ ...all, [state.chatId]: state })))
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // A chat opened again picks up a pane the agent or billing opened meanwhile.
  useEffect(() => {
    if (!chatId) return;
    let gone = false;
    void browserPanelStatus(chatId)
      .then((state) => {
        if (!gone) setStates((all) => ({ ...all, [chatId]: state }));
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [chatId]);

  const state = chatId ? states[chatId] : undefined;
  if (!chatId || !state || !state.exists || !state.open) return { shown: false, expanded: false, overlay: false };
  return {
    shown: true,
    expanded,
    overlay: false,
    content: (
      <BrowserPane
        chatId={chatId}
        url={state.url}
        expanded={expanded}
        onToggleExpanded={() => setExpanded((e) => !e)}
        popoverOpen={popoverOpen}
      />
    ),
  };
}
