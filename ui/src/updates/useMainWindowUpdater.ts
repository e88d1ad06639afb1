// The updater as the main window's root mounts it: the automatic switch from
// the service configuration, the user's activity from the chat workspace, and
// the live session that starts with sign-in.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { submitInputs } from "../submit/inputs";
import { useMainWindowChats } from "../submit/mainWindow";
import { pageDictation } from "../voice/dictation";
import type { ConfigState } from "../config/remoteConfig";
import { LiveSession } from "./liveSession";
import { useUpdater, type UpdaterHandle } from "./useUpdater";

const liveSession = new LiveSession();

export interface MainWindowUpdaterInput {
  signedIn: boolean;
  configState: ConfigState;
  /** A payment being checked; the root knows it. */
  otherwiseBusy?: boolean;
}

export function useMainWindowUpdater(input: MainWindowUpdaterInput): UpdaterHandle {
  const { snapshot, queueState } = useMainWindowChats();
  // Whether any chat holds an unsent draft. Drafts change inside the composer, so
  // every input re-reads them; the listener runs in the bubbling phase, after
  // React's own handler, and re-renders the root only when the answer changes (a
  // re-render before React sees the input would reset a controlled field).
  const draftsNow = (): boolean => {
    if (!input.signedIn) return true;
    const draft = submitInputs().composer.draft;
    return snapshot.chats.some((chat) => draft(chat.id).trim() !== "");
  };
  const draftsRef = useRef(draftsNow);
  draftsRef.current = draftsNow;
  const [typedDraft, setTypedDraft] = useState(false);
  useEffect(() => {
    const onInput = () => setTypedDraft(draftsRef.current());
    document.addEventListener("input", onInput);
    return () => document.removeEventListener("input", onInput);
  }, []);

  const dictating = useSyncExternalStore(pageDictation.subscribe, pageDictation.recording);
  const busy =
    dictating ||
    queueState.runningTasks.size > 0 ||
    queueState.queuedTasks.size > 0 ||
    queueState.permissions.size > 0 ||
    queueState.questions.size > 0 ||
    queueState.connects.size > 0 ||
    input.otherwiseBusy === true;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const typing = useMemo(draftsNow, [input.signedIn, snapshot, typedDraft]);

  const known = input.configState.fetchedAt > 0;
  const automatic = known ? input.configState.config.features.autoInstallUpdates === true : null;

  useEffect(() => {
    if (!input.signedIn) return;
    void liveSession.start();
    const end = () => liveSession.end();
    window.addEventListener("beforeunload", end);
    return () => {
      window.removeEventListener("beforeunload", end);
      end();
    };
  }, [input.signedIn]);

  return useUpdater({ automatic, activity: { busy, typing } });
}
